// The doctor: a report on the executable, the model, the daemon and the agents' configuration.
#pragma once

#include <string>
#include <vector>

#include "common/config.h"
#include "common/error.h"

namespace vantrel::doctor {

Status run(const Env& env, const DaemonConfig& config, const std::vector<std::string>& args);

}  // namespace vantrel::doctor
