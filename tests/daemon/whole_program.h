// Support for the tests that drive the whole program at once (soak, crash,
// bad input): child processes run with a deadline, so a hang is reported
// instead of waited for; one daemon a test owns by its process id; a
// persistent connection that times every request; the state file read back.
// Builds on harness.h (temporary directories, raw sockets, daemon start).
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "common/config.h"
#include "daemon/harness.h"
#include "daemon/protocol.h"
#include "store/state_file.h"

namespace vantrel::wholeprog {

using Clock = std::chrono::steady_clock;

inline double msSince(Clock::time_point t0) {
  return std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
}

/// How a child process ended.
struct ProcResult {
  int status = -1;     ///< exit status, or 128 + signal
  bool hung = false;   ///< still running at the deadline (then killed)
  std::string out;
  std::string err;
  double ms = 0;       ///< wall time from spawn to exit
};

/// Variables a child passes through from the test's environment: the
/// sanitizers' settings, so an instrumented child reports like the test.
inline std::vector<std::string> passThroughEnv() {
  std::vector<std::string> env = {"PATH=/usr/bin:/bin", "NO_COLOR=1"};
  for (const char* name : {"ASAN_OPTIONS", "UBSAN_OPTIONS", "LSAN_OPTIONS"})
    if (const char* v = std::getenv(name)) env.push_back(std::string(name) + "=" + v);
  return env;
}

/// Runs `VANTREL_BINARY args...` with exactly `env` in `cwd`, feeding `input`
/// on standard input. A child still running after `timeout_ms` is killed (by
/// its own pid) and reported as hung. posix_spawn rather than fork: the test
/// has many threads, and every descriptor it opens is close-on-exec, so one
/// child never holds another's pipes open.
inline ProcResult runProgram(const std::vector<std::string>& args, const std::vector<std::string>& env,
                             const std::string& cwd, const std::string& input, int timeout_ms) {
  ::signal(SIGPIPE, SIG_IGN);
  ProcResult r;
  int in[2], out[2], err[2];
  if (::pipe2(in, O_CLOEXEC) != 0) return r;
  if (::pipe2(out, O_CLOEXEC) != 0) {
    ::close(in[0]), ::close(in[1]);
    return r;
  }
  if (::pipe2(err, O_CLOEXEC) != 0) {
    ::close(in[0]), ::close(in[1]), ::close(out[0]), ::close(out[1]);
    return r;
  }
  const std::string binary = VANTREL_BINARY;
  std::vector<std::string> all = {binary};
  all.insert(all.end(), args.begin(), args.end());
  std::vector<char*> argv, envp;
  for (auto& a : all) argv.push_back(a.data());
  argv.push_back(nullptr);
  std::vector<std::string> env_copy = env;
  for (auto& e : env_copy) envp.push_back(e.data());
  envp.push_back(nullptr);

  posix_spawn_file_actions_t fa;
  ::posix_spawn_file_actions_init(&fa);
  ::posix_spawn_file_actions_adddup2(&fa, in[0], 0);
  ::posix_spawn_file_actions_adddup2(&fa, out[1], 1);
  ::posix_spawn_file_actions_adddup2(&fa, err[1], 2);
  if (!cwd.empty()) ::posix_spawn_file_actions_addchdir_np(&fa, cwd.c_str());
  const Clock::time_point t0 = Clock::now();
  pid_t pid = -1;
  int rc = ::posix_spawn(&pid, binary.c_str(), &fa, nullptr, argv.data(), envp.data());
  ::posix_spawn_file_actions_destroy(&fa);
  ::close(in[0]);
  ::close(out[1]);
  ::close(err[1]);
  if (rc != 0) {
    ::close(in[1]), ::close(out[0]), ::close(err[0]);
    return r;
  }

  int wfd = in[1];
  ::fcntl(wfd, F_SETFL, O_NONBLOCK);
  size_t written = 0;
  if (input.empty()) {
    ::close(wfd);
    wfd = -1;
  }
  int rfd[2] = {out[0], err[0]};
  std::string* sink[2] = {&r.out, &r.err};
  const Clock::time_point deadline = t0 + std::chrono::milliseconds(timeout_ms);
  int wstatus = 0;
  bool exited = false;
  char buf[65536];
  for (;;) {
    pollfd p[3];
    int n = 0;
    for (int i = 0; i < 2; ++i)
      if (rfd[i] >= 0) p[n++] = {rfd[i], POLLIN, 0};
    if (wfd >= 0) p[n++] = {wfd, POLLOUT, 0};
    if (n == 0) {
      if (::waitpid(pid, &wstatus, WNOHANG) == pid) {
        exited = true;
        break;
      }
      if (Clock::now() >= deadline) break;
      ::usleep(2000);
      continue;
    }
    int left = static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count());
    if (left <= 0) break;
    if (::poll(p, static_cast<nfds_t>(n), std::min(left, 100)) < 0 && errno != EINTR) break;
    for (int k = 0; k < n; ++k) {
      if (!p[k].revents) continue;
      if (p[k].fd == wfd) {
        ssize_t w = ::write(wfd, input.data() + written, input.size() - written);
        if (w > 0) written += static_cast<size_t>(w);
        if (w < 0 && errno != EAGAIN && errno != EINTR) written = input.size();
        if (written >= input.size()) {
          ::close(wfd);
          wfd = -1;
        }
        continue;
      }
      for (int i = 0; i < 2; ++i) {
        if (p[k].fd != rfd[i]) continue;
        ssize_t got = ::read(rfd[i], buf, sizeof buf);
        if (got > 0) {
          sink[i]->append(buf, static_cast<size_t>(got));
        } else if (got == 0 || (errno != EINTR && errno != EAGAIN)) {
          ::close(rfd[i]);
          rfd[i] = -1;
        }
      }
    }
  }
  if (!exited) {
    r.hung = true;
    ::kill(pid, SIGKILL);
    ::waitpid(pid, &wstatus, 0);
  }
  r.ms = msSince(t0);
  for (int fd : {wfd, rfd[0], rfd[1]})
    if (fd >= 0) ::close(fd);
  r.status = WIFEXITED(wstatus) ? WEXITSTATUS(wstatus) : 128 + WTERMSIG(wstatus);
  return r;
}

/// One daemon a test starts, knows by its pid and stops: "shutdown" when it
/// answers, else SIGKILL to that pid. Its pid file is removed once it is
/// gone, so nothing later signals a recycled process id through it.
struct OwnedDaemon {
  std::string socket_path;
  std::string store_path;
  std::string stderr_path;
  std::vector<std::string> extra_env;
  pid_t pid = -1;

  OwnedDaemon() = default;
  OwnedDaemon(std::string socket, std::string store, std::string err)
      : socket_path(std::move(socket)), store_path(std::move(store)), stderr_path(std::move(err)) {}
  OwnedDaemon(const OwnedDaemon&) = delete;
  OwnedDaemon& operator=(const OwnedDaemon&) = delete;
  ~OwnedDaemon() { stop(); }

  std::vector<std::string> env() const {
    std::vector<std::string> e = testing::daemonEnv(socket_path, store_path);
    for (const std::string& v : passThroughEnv())
      if (v.rfind("PATH=", 0) != 0) e.push_back(v);
    e.insert(e.end(), extra_env.begin(), extra_env.end());
    return e;
  }
  /// Starts the process; does not wait for it to serve.
  void spawn() { pid = testing::startDaemon(env(), stderr_path); }
  /// Starts it and waits until it answers a ping.
  bool start(int timeout_ms = 60'000) {
    spawn();
    return testing::waitServing(socket_path, timeout_ms);
  }
  /// The exit status of a daemon that ends by itself (a failed start-up).
  std::optional<int> waitEnd(int timeout_ms) {
    std::optional<int> s = testing::waitExit(pid, timeout_ms);
    if (s) forgetPid();
    return s;
  }
  /// SIGKILL, as a crash.
  void kill9() {
    if (pid <= 0) return;
    testing::killChild(pid);
    forgetPid();
  }
  /// Clean stop; the exit status, or none when it had to be killed.
  std::optional<int> stop() {
    if (pid <= 0) return std::nullopt;
    testing::stopDaemon(socket_path);
    std::optional<int> s = testing::waitExit(pid, 10'000);
    if (!s) testing::killChild(pid);
    forgetPid();
    return s;
  }

 private:
  void forgetPid() {
    const std::string pid_file = socket_path + ".pid";
    std::string text;
    if (FILE* f = std::fopen(pid_file.c_str(), "r")) {
      char b[64];
      size_t n = std::fread(b, 1, sizeof b, f);
      text.assign(b, n);
      std::fclose(f);
    }
    if (text == std::to_string(pid) + "\n") ::unlink(pid_file.c_str());
    pid = -1;
  }
};

/// One connection that stays open, as an MCP server's does; every exchange
/// is timed, and a reply that does not come within the limit is a hang.
struct TimedConnection {
  explicit TimedConnection(const std::string& socket_path) : fd(testing::connectRaw(socket_path)) {}
  ~TimedConnection() {
    if (fd >= 0) ::close(fd);
  }
  TimedConnection(const TimedConnection&) = delete;
  TimedConnection& operator=(const TimedConnection&) = delete;

  bool open() const { return fd >= 0; }
  /// The reply line, or none (closed, or no reply within `timeout_ms`).
  std::optional<std::string> line(const std::string& text, int timeout_ms = 30'000) {
    last_ms = 0;
    if (fd < 0) return std::nullopt;
    const Clock::time_point t0 = Clock::now();
    std::optional<std::string> reply;
    if (testing::sendRaw(fd, text + "\n")) reply = testing::readLine(fd, timeout_ms);
    last_ms = msSince(t0);
    if (!reply) {
      ::close(fd);
      fd = -1;
    }
    return reply;
  }
  std::optional<protocol::DaemonResponse> call(const protocol::DaemonRequest& req, int timeout_ms = 30'000) {
    std::string text;
    protocol::writeRequest(text, req);
    std::optional<std::string> l = line(text, timeout_ms);
    if (!l) return std::nullopt;
    Result<protocol::DaemonResponse> r = protocol::parseResponse(*l);
    if (!r) return protocol::errorResponse("<unreadable reply: " + *l + ">");
    return std::move(*r);
  }

  int fd;
  double last_ms = 0;  ///< time of the last exchange
};

/// The state file as the daemon wrote it.
struct StateOnDisk {
  statefile::FileBytes bytes;
  statefile::Snapshot snapshot;
  std::map<uint64_t, const Entry*> by_id;
};

/// Reads and parses the state file; the error names what is wrong with it.
inline Result<StateOnDisk> readState(const std::string& path) {
  StateOnDisk s;
  VT_ASSIGN(s.bytes, statefile::readWhole(path));
  VT_ASSIGN(s.snapshot, statefile::parse(s.bytes.view()));
  return s;
}

/// Builds by_id (after the struct has reached its final place in memory).
inline void indexState(StateOnDisk& s) {
  s.by_id.clear();
  for (const statefile::LoadedEntry& e : s.snapshot.entries) s.by_id[e.entry.id] = &e.entry;
}

/// Latencies of one kind of exchange, gathered from many threads.
struct Latencies {
  std::mutex m;
  std::vector<double> ms;
  double worst = 0;
  std::string worst_what;

  void add(double v, const std::string& what) {
    std::lock_guard<std::mutex> g(m);
    ms.push_back(v);
    if (v > worst) {
      worst = v;
      worst_what = what;
    }
  }
  /// "n=…, median …, p99 …, max … (what)".
  std::string summary() {
    std::lock_guard<std::mutex> g(m);
    if (ms.empty()) return "n=0";
    std::vector<double> s = ms;
    std::sort(s.begin(), s.end());
    auto at = [&](double q) { return s[std::min(s.size() - 1, static_cast<size_t>(q * static_cast<double>(s.size())))]; };
    char buf[256];
    std::snprintf(buf, sizeof buf, "n=%zu, median %.1f ms, p99 %.1f ms, max %.1f ms (%s)", s.size(), at(0.5),
                  at(0.99), s.back(), worst_what.c_str());
    return buf;
  }
};

/// A whole number from the environment, or the default.
inline long envNumber(const char* name, long fallback) {
  const char* v = std::getenv(name);
  if (!v || !*v) return fallback;
  char* end = nullptr;
  long n = std::strtol(v, &end, 10);
  return (end && *end == '\0' && n > 0) ? n : fallback;
}

/// Whether this test binary was built with AddressSanitizer (everything then
/// runs several times slower, so the timed loads are scaled down).
inline constexpr bool kSanitized =
#if defined(VANTREL_SANITIZED) || defined(__SANITIZE_ADDRESS__)
    true;
#else
    false;
#endif

}  // namespace vantrel::wholeprog
