// The one way any role talks to the daemon: one Unix-domain connection, one
// request line out, one reply line in. With automatic start on it starts the
// daemon when nothing answers, retries a failed exchange once, and replaces a
// daemon of another version. Used by the client commands, the MCP server, the
// hooks, the sweep command, the doctor and a starting daemon.
// Both ends must run as the same user: a peer of another user is refused.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "common/error.h"
#include "daemon/protocol.h"

namespace vantrel::client {

inline constexpr size_t kBufferSize = 262'144;
inline constexpr size_t kMaxSocketPath = 104;
/// Attempts to connect after starting a daemon, each after kStartPauseMs.
inline constexpr int kStartAttempts = 100;
inline constexpr unsigned kStartPauseMs = 50;
/// Pause after signalling an old daemon, so it can let go of the socket.
inline constexpr unsigned kTerminatePauseMs = 150;

/// One open connection. Movable, not copyable; one request at a time.
struct Client {
  int fd = -1;
  std::string socket_path;
  bool auto_start = false;
  /// Bytes read beyond the last reply line; replies longer than kBufferSize
  /// cannot be read.
  protocol::LineReader reader{kBufferSize};
  /// Receive timeout for exchanges in milliseconds (0: none).
  unsigned recv_timeout_ms = 0;

  Client() = default;
  Client(Client&& o) noexcept;
  Client& operator=(Client&& o) noexcept;
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;
  ~Client();
};

/// Connects without starting anything; writes nothing anywhere. An empty path
/// is EmptySocketPath (it would name an abstract socket), a path over 104
/// bytes NameTooLong, a peer of another user PeerNotTrusted.
Result<int> quietConnect(const std::string& socket_path);
/// Wraps a connected socket (takes ownership of fd).
Client finish(int fd, const std::string& socket_path, bool auto_start);
/// Connects, starting the daemon when nothing answers (automatic start on).
Result<Client> connectOrStart(const std::string& socket_path);
/// Starts `<this executable> daemon` detached, streams on /dev/null. Returns
/// once the program is running (or failed to start); never waits for it and
/// leaves no zombie behind.
Status spawnDaemon();
/// One exchange on the current connection.
Result<protocol::DaemonResponse> send(Client& c, const protocol::DaemonRequest& req);
/// The exchange every role uses: retry once, version check and replacement.
Result<protocol::DaemonResponse> call(Client& c, const protocol::DaemonRequest& req);
/// Closes the socket.
void deinit(Client& c);

// ---- Daemon replacement (shared with the daemon's own start-up) ------------------

/// The socket path with ".pid" / ".lock" appended.
std::string pidFilePath(std::string_view socket_path);
std::string lockFilePath(std::string_view socket_path);
/// Opens the start-up lock file and waits for its exclusive lock. Returns the
/// open descriptor, or -1 when the file cannot be opened or is not this
/// user's own; callers then go on without the lock.
int acquireSocketLock(const std::string& socket_path);
/// Closes the lock file, which releases the lock (-1 is ignored).
void releaseSocketLock(int fd);
/// Stops the daemon named by the pid file: a file whose lock is free is stale
/// and deleted; otherwise SIGTERM to its process, then a 150 ms pause. Sends
/// nothing unless the file is this user's regular file and the process runs
/// an executable of this program's name. Every failure is ignored.
void terminateDaemonByPidFile(const std::string& socket_path);
/// Deletes the path only when it is a socket; failures are ignored.
void removeSocketFile(const std::string& socket_path);
/// The process id text of a pid file: trimmed, optional sign, digits with
/// "_" between them, signed 32-bit; nothing when it does not parse.
std::optional<int32_t> parsePid(std::string_view text);
/// Whether an op changes the store, so that a reply the old daemon already
/// gave must not be asked for again after a replacement.
bool changesState(std::string_view op);

}  // namespace vantrel::client
