#include "harness/install.h"

namespace vantrel::install {

Status run(const Env&, const std::vector<std::string>&) { return Error::UnknownCommand; }
Status runUninstall(const Env&, const std::vector<std::string>&) { return Error::UnknownCommand; }
Status runMcpConfig(const Env&, const std::vector<std::string>&) { return Error::UnknownCommand; }

}  // namespace vantrel::install
