#include "daemon/daemon.h"

namespace vantrel::daemon {

Status run(const DaemonConfig&) { return Error::UnknownCommand; }

}  // namespace vantrel::daemon
