// What the daemon benchmarks share: a scratch directory, a daemon started on
// a socket and state file, the wait for its first reply and its shutdown.
#pragma once

#include <fcntl.h>
#include <sched.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "cli/client.h"
#include "daemon/daemon.h"

namespace vantrel::bench {

using Clock = std::chrono::steady_clock;

inline double seconds(Clock::time_point a, Clock::time_point b) {
  return std::chrono::duration<double>(b - a).count();
}

/// A directory under /tmp, removed with everything in it.
struct Dir {
  std::string path;
  Dir() {
    char t[] = "/tmp/vtbench-XXXXXX";
    path = ::mkdtemp(t);
  }
  ~Dir() {
    std::error_code ec;
    std::filesystem::remove_all(path, ec);
  }
  Dir(const Dir&) = delete;
  Dir& operator=(const Dir&) = delete;
};

/// `agent-vantrel daemon` on the socket and state file, optionally pinned to
/// cores 0 and 1 (as `taskset -c 0,1`); its stderr is kept only when
/// VANTREL_BENCH_STDERR is set.
inline pid_t spawnDaemon(const std::string& sock, const std::string& state, bool two_cores = false) {
  std::string bin = VANTREL_BINARY;
  std::string env_sock = "AGENT_VANTREL_SOCKET=" + sock;
  std::string env_store = "AGENT_VANTREL_STORE=" + state;
  char* argv[] = {bin.data(), const_cast<char*>("daemon"), nullptr};
  char* envp[] = {env_sock.data(), env_store.data(), nullptr};
  pid_t pid = ::fork();
  if (pid == 0) {
    if (two_cores) {
      cpu_set_t set;
      CPU_ZERO(&set);
      CPU_SET(0, &set);
      CPU_SET(1, &set);
      if (::sched_setaffinity(0, sizeof set, &set) != 0) ::_exit(126);
    }
    int null = ::open("/dev/null", O_RDWR);
    ::dup2(null, 0);
    ::dup2(null, 1);
    ::dup2(std::getenv("VANTREL_BENCH_STDERR") ? 2 : null, 2);
    ::execve(bin.c_str(), argv, envp);
    ::_exit(127);
  }
  return pid;
}

/// Polls with pings, as a starting client does (but without its 50 ms
/// pauses, so the figure is the daemon's own start-up time).
inline bool firstReply(const std::string& sock, double timeout_s, Clock::time_point t0, pid_t pid) {
  while (seconds(t0, Clock::now()) < timeout_s) {
    int status = 0;
    if (::waitpid(pid, &status, WNOHANG) == pid) {
      std::printf("daemon exited with status %d\n", WIFEXITED(status) ? WEXITSTATUS(status) : -1);
      return false;
    }
    if (Result<int> fd = client::quietConnect(sock)) {
      client::Client c = client::finish(*fd, sock, false);
      Result<protocol::DaemonResponse> r = client::send(c, protocol::opRequest("ping"));
      if (r && r->text == "pong") return true;
    }
    ::usleep(200);
  }
  return false;
}

/// Waits until the daemon's index linking thread has ended (searches use the
/// graph from then on); false when it still runs after timeout_s.
inline bool linked(pid_t pid, double timeout_s) {
  const Clock::time_point t0 = Clock::now();
  const std::string tasks = "/proc/" + std::to_string(pid) + "/task";
  while (seconds(t0, Clock::now()) < timeout_s) {
    bool running = false;
    std::error_code ec;
    for (const auto& task : std::filesystem::directory_iterator(tasks, ec)) {
      std::FILE* f = std::fopen((task.path() / "comm").c_str(), "r");
      if (!f) continue;
      char name[32] = {};
      if (std::fgets(name, sizeof name, f)) running |= std::string(name) == std::string(daemon::kLinkerThreadName) + "\n";
      std::fclose(f);
    }
    if (!running && !ec) return true;
    ::usleep(2000);
  }
  return false;
}

inline void stop(const std::string& sock, pid_t pid) {
  if (Result<int> fd = client::quietConnect(sock)) {
    client::Client c = client::finish(*fd, sock, false);
    (void)client::send(c, protocol::opRequest("shutdown"));
  }
  ::waitpid(pid, nullptr, 0);
}

}  // namespace vantrel::bench
