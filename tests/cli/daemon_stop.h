// Stops the daemon a test started on its own socket, so no test leaves a
// process behind: "shutdown" when it answers, else SIGTERM through its pid file.
#pragma once

#include <signal.h>

#include <fstream>
#include <string>

#include "cli/client.h"

namespace vantrel::testing {

inline void stopDaemon(const std::string& socket) {
  if (auto fd = client::quietConnect(socket)) {
    client::Client c = client::finish(*fd, socket, false);
    protocol::DaemonRequest req;
    req.op = "shutdown";
    (void)client::send(c, req);
    client::deinit(c);
  }
  std::ifstream pid_file(socket + ".pid");
  long pid = 0;
  if (pid_file >> pid && pid > 0) ::kill(static_cast<pid_t>(pid), SIGTERM);
}

}  // namespace vantrel::testing
