#include "harness/hooks.h"

namespace vantrel::hooks {

Status run(const Env&, const std::string&, std::string_view) { return Error::UnknownCommand; }
Status runSweepFile(const std::string&, const std::vector<std::string>&) { return Error::UnknownCommand; }

}  // namespace vantrel::hooks
