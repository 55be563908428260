#include "harness/doctor.h"

namespace vantrel::doctor {

Status run(const Env&, const DaemonConfig&, const std::vector<std::string>&) { return Error::UnknownCommand; }

}  // namespace vantrel::doctor
