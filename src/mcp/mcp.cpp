#include "mcp/mcp.h"

namespace vantrel::mcp {

Status run(const Env&, const std::string&) { return Error::UnknownCommand; }

}  // namespace vantrel::mcp
