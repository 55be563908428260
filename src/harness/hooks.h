// The hook handler and the background sweep command.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "common/config.h"
#include "common/error.h"

namespace vantrel::hooks {

/// Handles one agent lifecycle event read from standard input.
Status run(const Env& env, const std::string& socket_path, std::string_view event);
/// Sends a transcript tail to the daemon's sweep (args: transcript, scope).
Status runSweepFile(const std::string& socket_path, const std::vector<std::string>& args);

}  // namespace vantrel::hooks
