// Test support for the daemon and its client: a private temporary directory
// per test, raw socket exchanges, the real executable started as a daemon,
// and a fake "old" daemon (this test binary re-executed) that answers with
// another version and logs what it was asked and whether it got SIGTERM.
#pragma once

#include <sys/types.h>

#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "common/error.h"

namespace vantrel {
/// Test failures name the error instead of dumping its bytes.
inline void PrintTo(Error e, std::ostream* os) { *os << errorName(e); }
}  // namespace vantrel

namespace vantrel::testing {

/// A fresh directory under /tmp, removed with everything in it.
struct TempDir {
  std::string path;
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  std::string file(const std::string& name) const { return path + "/" + name; }
};

/// Connects to a Unix socket; -1 on failure.
int connectRaw(const std::string& socket_path);
bool sendRaw(int fd, const std::string& data);
/// One line without its newline; none on end of stream, error or time-out.
std::optional<std::string> readLine(int fd, int timeout_ms = 10'000);
/// Sends one line and reads one reply line on a new connection.
std::optional<std::string> exchangeLine(const std::string& socket_path, const std::string& line);

/// The exact reply line of the current daemon to "ping".
std::string pongLine();

/// The environment a test daemon runs with: its socket and state file only.
std::vector<std::string> daemonEnv(const std::string& socket_path, const std::string& store_path);

/// Starts `<binary> daemon` as a child with exactly `env` in `cwd` (the
/// test's own when empty); its standard error goes to `stderr_path`.
pid_t startDaemon(const std::vector<std::string>& env, const std::string& stderr_path,
                  const std::string& cwd = "");
/// Runs `<binary> args...` with exactly `env` to its end; its exit status.
/// Standard output goes to `out_path`.
int runBinary(const std::vector<std::string>& args, const std::vector<std::string>& env,
              const std::string& out_path);
/// Waits for a child to exit; its exit status, 128 + signal, or none on time-out.
std::optional<int> waitExit(pid_t pid, int timeout_ms);
/// Polls until a ping on the path gets this version's reply.
bool waitServing(const std::string& socket_path, int timeout_ms = 10'000);
/// Asks whatever daemon of this version serves the path to shut down.
void stopDaemon(const std::string& socket_path);

struct FakeOptions {
  std::string socket_path;
  std::string log_path;
  /// The version it answers with; none writes no "version" key at all.
  std::optional<std::string> version = "0.4.2";
  /// What it writes to its pid file (locked while it lives); none: "<pid>\n".
  std::optional<std::string> pid_text;
  /// Exits when asked to shut down (leaving its pid file behind, unlocked).
  bool exit_on_shutdown = false;
  /// The file name the fake runs under: "agent-vantrel" passes the real
  /// daemon's check of the process it signals; empty runs this test binary.
  std::string exe_name;
  /// Written to `state_path` when asked to shut down, as an old daemon that
  /// finishes a last change would.
  std::string state_path;
  std::string state_text;
};
/// Starts a fake daemon and waits until it listens; its pid.
pid_t startFake(const FakeOptions& opts);
/// The fake's log: one line per op received, "SIGTERM" when signalled.
std::string readLog(const std::string& log_path);
bool alive(pid_t pid);
/// Kills and reaps a child.
void killChild(pid_t pid);

}  // namespace vantrel::testing
