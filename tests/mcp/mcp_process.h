// Runs `agent-vantrel mcp` as a child process with its standard streams on
// pipes, in a private directory with its own socket and state file, and stops
// the daemon it started when the test ends.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

extern char** environ;

namespace vantrel::mcp::testing {

/// A private directory holding the socket and the state file; the daemon
/// serving that socket is stopped through its pid file on destruction.
struct StateDir {
  std::string path;

  StateDir() {
    char tmpl[] = "/tmp/vantrel-mcp-XXXXXX";
    path = ::mkdtemp(tmpl);
  }
  ~StateDir() {
    stopDaemon();
    std::error_code ec;
    std::filesystem::remove_all(path, ec);
  }
  StateDir(const StateDir&) = delete;
  StateDir& operator=(const StateDir&) = delete;

  std::string socket() const { return path + "/agent-vantrel.sock"; }
  std::string store() const { return path + "/agent-vantrel-state.json"; }

  void stopDaemon() const {
    std::ifstream pidfile(socket() + ".pid");
    long pid = 0;
    if (pidfile >> pid && pid > 0) ::kill(static_cast<pid_t>(pid), SIGTERM);
  }
};

struct McpProcess {
  pid_t pid = -1;
  int in = -1, out = -1, err = -1;
  std::string out_buf;
  std::string err_text;

  /// Starts `binary mcp` in `dir` with the directory's socket and store and
  /// the given extra variables ("NAME=value").
  McpProcess() = default;
  McpProcess(const McpProcess&) = delete;
  McpProcess& operator=(const McpProcess&) = delete;

  void start(const StateDir& dir, std::vector<std::string> extra_env = {},
             std::optional<std::string> socket_override = std::nullopt) {
    std::vector<std::string> env;
    for (char** e = environ; *e; ++e) {
      std::string_view v(*e);
      if (v.rfind("AGENT_VANTREL_", 0) == 0) continue;
      env.emplace_back(v);
    }
    env.push_back("AGENT_VANTREL_SOCKET=" + socket_override.value_or(dir.socket()));
    env.push_back("AGENT_VANTREL_STORE=" + dir.store());
    for (auto& e : extra_env) env.push_back(std::move(e));

    int pin[2], pout[2], perr[2];
    if (::pipe2(pin, O_CLOEXEC) || ::pipe2(pout, O_CLOEXEC) || ::pipe2(perr, O_CLOEXEC)) std::abort();
    pid = ::fork();
    if (pid == 0) {
      ::dup2(pin[0], 0);
      ::dup2(pout[1], 1);
      ::dup2(perr[1], 2);
      if (::chdir(dir.path.c_str()) != 0) ::_exit(127);
      std::vector<char*> envp;
      for (auto& e : env) envp.push_back(e.data());
      envp.push_back(nullptr);
      char arg0[] = VANTREL_BINARY;
      char arg1[] = "mcp";
      char* argv[] = {arg0, arg1, nullptr};
      ::execve(VANTREL_BINARY, argv, envp.data());
      ::_exit(127);
    }
    ::close(pin[0]);
    ::close(pout[1]);
    ::close(perr[1]);
    in = pin[1];
    out = pout[0];
    err = perr[0];
    ::signal(SIGPIPE, SIG_IGN);
  }

  bool write(std::string_view data) {
    while (!data.empty()) {
      ssize_t n = ::write(in, data.data(), data.size());
      if (n < 0) {
        if (errno == EINTR) continue;
        return false;
      }
      data.remove_prefix(static_cast<size_t>(n));
    }
    return true;
  }
  bool writeLine(std::string_view line) { return write(std::string(line) + "\n"); }
  void closeInput() {
    if (in >= 0) ::close(in);
    in = -1;
  }

  /// The next reply line (without its newline), or none when the output ends
  /// or nothing arrives within the timeout.
  std::optional<std::string> readLine(int timeout_ms = 60'000) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    for (;;) {
      if (size_t nl = out_buf.find('\n'); nl != std::string::npos) {
        std::string line = out_buf.substr(0, nl);
        out_buf.erase(0, nl + 1);
        return line;
      }
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) return std::nullopt;
      pollfd pfd{out, POLLIN, 0};
      if (::poll(&pfd, 1, static_cast<int>(left.count())) <= 0) continue;
      char buf[65536];
      ssize_t n = ::read(out, buf, sizeof buf);
      if (n <= 0) return std::nullopt;
      out_buf.append(buf, static_cast<size_t>(n));
    }
  }

  /// Closes the input, collects the rest of the output and standard error,
  /// and returns the exit status (-1 when killed after the timeout).
  int finish(int timeout_ms = 60'000) {
    closeInput();
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    int status = 0;
    for (;;) {
      drain(out, out_buf);
      drain(err, err_text);
      pid_t r = ::waitpid(pid, &status, WNOHANG);
      if (r == pid) break;
      if (std::chrono::steady_clock::now() > deadline) {
        ::kill(pid, SIGKILL);
        ::waitpid(pid, &status, 0);
        status = -1;
        break;
      }
      ::usleep(10'000);
    }
    drain(out, out_buf);
    drain(err, err_text);
    ::close(out);
    ::close(err);
    pid = -1;
    if (status == -1 || !WIFEXITED(status)) return -1;
    return WEXITSTATUS(status);
  }

  ~McpProcess() {
    if (pid > 0) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, nullptr, 0);
    }
  }

 private:
  static void drain(int fd, std::string& into) {
    if (fd < 0) return;
    for (;;) {
      pollfd pfd{fd, POLLIN, 0};
      if (::poll(&pfd, 1, 0) <= 0) return;
      char buf[65536];
      ssize_t n = ::read(fd, buf, sizeof buf);
      if (n <= 0) return;
      into.append(buf, static_cast<size_t>(n));
    }
  }
};

}  // namespace vantrel::mcp::testing
