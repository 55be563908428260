// The one way any role talks to the daemon: one Unix-domain connection, one
// request line out, one reply line in. With automatic start on it starts the
// daemon when nothing answers, retries a failed exchange once, and replaces a
// daemon of another version. Used by the client commands, the MCP server, the
// hooks, the sweep command, the doctor and a starting daemon.
#pragma once

#include <string>

#include "common/error.h"
#include "daemon/protocol.h"

namespace vantrel::client {

inline constexpr size_t kBufferSize = 262'144;
inline constexpr size_t kMaxSocketPath = 104;

/// One open connection. Movable, not copyable; one request at a time.
struct Client {
  int fd = -1;
  std::string socket_path;
  bool auto_start = false;
  std::string read_buf;  ///< bytes read beyond the last reply line
  /// Receive timeout for exchanges in milliseconds (0: none).
  unsigned recv_timeout_ms = 0;

  Client() = default;
  Client(Client&& o) noexcept;
  Client& operator=(Client&& o) noexcept;
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;
  ~Client();
};

/// Connects without starting anything; writes nothing anywhere.
Result<int> quietConnect(const std::string& socket_path);
/// Wraps a connected socket (takes ownership of fd).
Client finish(int fd, const std::string& socket_path, bool auto_start);
/// Connects, starting the daemon when nothing answers (automatic start on).
Result<Client> connectOrStart(const std::string& socket_path);
/// Starts `<this executable> daemon` detached, streams on /dev/null.
Status spawnDaemon();
/// One exchange on the current connection.
Result<protocol::DaemonResponse> send(Client& c, const protocol::DaemonRequest& req);
/// The exchange every role uses: retry once, version check and replacement.
Result<protocol::DaemonResponse> call(Client& c, const protocol::DaemonRequest& req);
/// Closes the socket.
void deinit(Client& c);

}  // namespace vantrel::client
