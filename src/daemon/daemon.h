// The daemon role: the one process that owns the store for a socket path.
#pragma once

#include "common/config.h"
#include "common/error.h"

namespace vantrel::daemon {

/// Runs the daemon until it is shut down; returns only on a start-up failure.
Status run(const DaemonConfig& config);

}  // namespace vantrel::daemon
