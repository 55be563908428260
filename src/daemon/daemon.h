// The daemon role: the one process that owns the store for a socket path.
// Start-up loads the model and the state file, makes sure no other daemon of
// this version serves the path (replacing one of another version), listens
// and serves. Each accepted connection gets its own thread (up to
// kMaxConnections at once), so a client that holds its connection for a whole
// session never keeps another waiting. Called by the entry point ("daemon").
#pragma once

#include <string>

#include "common/config.h"
#include "common/error.h"
#include "daemon/ops.h"

namespace vantrel::daemon {

/// Threads that accept connections on the one listening socket.
inline constexpr int kAcceptors = 8;
/// Connections served at once; further clients wait in the listen backlog.
inline constexpr int kMaxConnections = 256;
inline constexpr int kListenBacklog = 128;
/// Pause between asking an old daemon to shut down and signalling it.
inline constexpr unsigned kShutdownPauseMs = 200;
/// The thread that links the index after start-up goes by this name while
/// it runs (benchmarks wait for it to end).
inline constexpr const char* kLinkerThreadName = "vt-link";

/// Runs the daemon. Returns nothing when a daemon of this version already
/// serves the path, or the error that ended the start-up; once serving, the
/// process ends through "shutdown" or a signal.
Status run(const DaemonConfig& config);

/// What follows a StateFileNotOwned error's name when the daemon reports it:
/// ": <absolute state path> belongs to another user; set AGENT_VANTREL_STORE
/// to a file of your own".
std::string notOwnedDetail(const std::string& store_path);

/// Creates the listening socket, readable and writable by this user only.
/// EmptySocketPath for "", NameTooLong above 104 bytes, else the bind or
/// listen error (AddressInUse, ...).
Result<int> listenOn(const std::string& socket_path);

/// Serves the listening socket with kAcceptors accept loops; returns only if
/// they all end (they do not, short of the process ending).
void serve(DaemonContext& ctx, int listen_fd);

/// Serves one accepted connection until the peer closes it, then closes it.
/// A "shutdown" request ends the process after its reply.
void handleConn(DaemonContext& ctx, int fd);

/// Deletes the pid file of a socket path; failures are ignored.
void deletePidFile(const std::string& socket_path);

}  // namespace vantrel::daemon
