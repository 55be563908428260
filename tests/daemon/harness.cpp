/*
 * Provides the process and socket helpers declared in harness.h, and gives this test binary two
 * extra roles chosen before any test runs. A static object's constructor turns the process into a
 * fake daemon when VANTREL_TEST_FAKE_SOCKET is set, or execs the real binary when the only
 * argument is "daemon". startFake relaunches this binary with the fake's variables and waits for a
 * ".ready" file, which the fake writes only after it listens and holds its pid-file lock. The
 * other helpers fork and exec the real executable with an exact environment, exchange
 * newline-terminated lines over Unix sockets, and poll and reap children.
 */
#include "harness.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "common/config.h"
#include "daemon/protocol.h"

namespace vantrel::testing {

namespace {

// readlink does not add a terminating zero, so the returned length n builds the string; a failure
// gives an empty string.
std::string selfExe() {
  char buf[PATH_MAX];
  ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf - 1);
  return n > 0 ? std::string(buf, static_cast<size_t>(n)) : std::string();
}

void sleepMs(int ms) { ::usleep(static_cast<useconds_t>(ms) * 1000); }

// The pointers point into v's strings, so v must outlive the result unchanged; the trailing null
// ends the array as execve requires.
std::vector<char*> cStrings(const std::vector<std::string>& v) {
  std::vector<char*> out;
  for (const auto& s : v) out.push_back(const_cast<char*>(s.c_str()));
  out.push_back(nullptr);
  return out;
}

// ---- The fake old daemon, run when this binary is started with its variables ----

int fake_log_fd = -1;

// Only write and _exit are used, both async-signal-safe; sizeof - 1 leaves out the array's
// terminating zero.
void fakeOnTerm(int) {
  static const char kLine[] = "SIGTERM\n";
  (void)!::write(fake_log_fd, kLine, sizeof kLine - 1);
  ::_exit(0);
}

void fakeLog(const std::string& line) {
  std::string l = line + "\n";
  (void)!::write(fake_log_fd, l.data(), l.size());
}

// Reads its settings from the variables startFake sets. It serves one connection at a time and
// answers each line with "old <op>", where <op> is "?" when the line does not parse.
[[noreturn]] void runFake(const char* socket_path) {
  const char* log = std::getenv("VANTREL_TEST_FAKE_LOG");
  const char* version = std::getenv("VANTREL_TEST_FAKE_VERSION");
  const char* pid_text = std::getenv("VANTREL_TEST_FAKE_PID_TEXT");
  const bool exit_on_shutdown = std::getenv("VANTREL_TEST_FAKE_EXIT_ON_SHUTDOWN") != nullptr;
  const char* state_path = std::getenv("VANTREL_TEST_FAKE_STATE_PATH");
  const char* state_text = std::getenv("VANTREL_TEST_FAKE_STATE_TEXT");
  // Opened for appending, so op lines and a later SIGTERM line collect in one file.
  fake_log_fd = ::open(log, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  struct sigaction sa {};
  sa.sa_handler = fakeOnTerm;
  ::sigaction(SIGTERM, &sa, nullptr);
  ::signal(SIGPIPE, SIG_IGN);

  ::unlink(socket_path);
  int lfd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::strncpy(addr.sun_path, socket_path, sizeof addr.sun_path - 1);
  // Exit status 3 means no ready file is ever written, so startFake gives up after its wait and
  // kills this process.
  if (::bind(lfd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(lfd, 16) != 0)
    ::_exit(3);

  std::string pid_path = std::string(socket_path) + ".pid";
  std::string text = pid_text ? std::string(pid_text) : std::to_string(::getpid()) + "\n";
  {
    // The temporary stream flushes and closes at the end of this statement, before the file is
    // reopened for locking.
    std::ofstream(pid_path, std::ios::trunc) << text;
  }
  int pid_fd = ::open(pid_path.c_str(), O_RDONLY | O_CLOEXEC);
  // pid_fd stays open, so the exclusive lock lasts as long as the process; exit status 4 if
  // another process already holds it.
  if (pid_fd < 0 || ::flock(pid_fd, LOCK_EX | LOCK_NB) != 0) ::_exit(4);
  // Written last: once startFake sees this file, the socket listens and the pid file is locked.
  std::ofstream(std::string(log) + ".ready") << "ready";

  for (;;) {
    int c = ::accept4(lfd, nullptr, nullptr, SOCK_CLOEXEC);
    if (c < 0) continue;
    std::optional<std::string> line;
    // A timeout of -1 skips poll, so the fake blocks until the client closes the connection.
    while ((line = readLine(c, -1))) {
      Result<protocol::DaemonRequest> req = protocol::parseRequest(*line);
      std::string op = req ? req->op : std::string("?");
      fakeLog(op);
      // The state text is written before the reply is sent, so a client that has the reply also
      // finds the file written.
      if (op == "shutdown" && state_path && state_text) std::ofstream(state_path, std::ios::trunc) << state_text;
      std::string reply = "{\"ok\":true,";
      if (version) reply += "\"version\":\"" + std::string(version) + "\",";
      reply += "\"text\":\"old " + op + "\"}\n";
      if (op == "shutdown" && exit_on_shutdown) {
        // Let go of the pid file before answering, as a process that has
        // ended would have by the time anyone looks.
        ::close(pid_fd);
        sendRaw(c, reply);
        ::_exit(0);
      }
      sendRaw(c, reply);
    }
    ::close(c);
  }
}

// "<this binary> daemon" is how the client under test starts a daemon: hand
// that over to the real executable, so in-process clients meet real daemons.
void trampolineToRealDaemon() {
  // Arguments in cmdline each end in a zero byte, so "prog\0daemon\0" gives {"prog", "daemon"}
  // with nothing left over.
  std::ifstream in("/proc/self/cmdline", std::ios::binary);
  std::string all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::vector<std::string> args;
  std::string cur;
  for (char ch : all) {
    if (ch == '\0') {
      args.push_back(cur);
      cur.clear();
    } else {
      cur += ch;
    }
  }
  // Any other command line returns and the test binary runs normally; execv keeps the current
  // environment, and 127 reports a failed exec.
  if (args.size() == 2 && args[1] == "daemon") {
    std::string bin = VANTREL_BINARY;
    char* argv[] = {bin.data(), args[1].data(), nullptr};
    ::execv(bin.c_str(), argv);
    ::_exit(127);
  }
}

// Constructed during static initialization, before the test framework's main runs; runFake never
// returns.
struct EarlyRoles {
  EarlyRoles() {
    if (const char* sock = std::getenv("VANTREL_TEST_FAKE_SOCKET")) runFake(sock);
    trampolineToRealDaemon();
  }
} early_roles;

/// This binary under another file name (a hard link in a private directory).
std::string exeNamed(const std::string& name) {
  // One directory for all calls, removed at exit; a name already linked there is reused.
  static TempDir bin;
  std::string path = bin.file(name);
  if (::access(path.c_str(), X_OK) == 0) return path;
  std::string self = selfExe();
  // Falls back to a copy made executable when a hard link cannot be made.
  if (::link(self.c_str(), path.c_str()) != 0) {
    std::filesystem::copy_file(self, path);
    ::chmod(path.c_str(), 0755);
  }
  return path;
}

}  // namespace

TempDir::TempDir() {
  char tmpl[] = "/tmp/vtd-XXXXXX";
  const char* p = ::mkdtemp(tmpl);
  // When mkdtemp fails, "/tmp" itself is used, and the destructor never removes it.
  path = p ? p : "/tmp";
}

TempDir::~TempDir() {
  std::error_code ec;
  if (path != "/tmp") std::filesystem::remove_all(path, ec);
}

int connectRaw(const std::string& socket_path) {
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // The path is cut to fit sun_path, leaving room for a terminating zero.
  std::memcpy(addr.sun_path, socket_path.data(), std::min(socket_path.size(), sizeof addr.sun_path - 1));
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

bool sendRaw(int fd, const std::string& data) {
  size_t off = 0;
  while (off < data.size()) {
    // MSG_NOSIGNAL makes a closed peer return an error instead of raising SIGPIPE; EINTR is
    // retried, while 0 or another error gives false.
    ssize_t n = ::send(fd, data.data() + off, data.size() - off, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    off += static_cast<size_t>(n);
  }
  return true;
}

std::optional<std::string> readLine(int fd, int timeout_ms) {
  std::string line;
  char ch;
  for (;;) {
    if (timeout_ms >= 0) {
      pollfd p{fd, POLLIN, 0};
      int r = ::poll(&p, 1, timeout_ms);
      if (r < 0 && errno == EINTR) continue;
      if (r <= 0) return std::nullopt;
    }
    // Reading one byte at a time consumes nothing past the newline. Any timeout applies to each
    // byte's wait, not to the whole line.
    ssize_t n = ::recv(fd, &ch, 1, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return std::nullopt;
    if (ch == '\n') return line;
    line += ch;
  }
}

std::optional<std::string> exchangeLine(const std::string& socket_path, const std::string& line) {
  int fd = connectRaw(socket_path);
  if (fd < 0) return std::nullopt;
  std::optional<std::string> reply;
  if (sendRaw(fd, line + "\n")) reply = readLine(fd);
  ::close(fd);
  return reply;
}

// waitServing compares replies with this line byte for byte, so a daemon answering with another
// version never counts as serving.
std::string pongLine() {
  return std::string("{\"ok\":true,\"version\":\"") + std::string(kVersion) +
         "\",\"error\":null,\"id\":null,\"count\":null,\"text\":\"pong\",\"hits\":null,"
         "\"warning\":null,\"socket_path\":null,\"store_path\":null}";
}

std::vector<std::string> daemonEnv(const std::string& socket_path, const std::string& store_path) {
  return {"AGENT_VANTREL_SOCKET=" + socket_path, "AGENT_VANTREL_STORE=" + store_path, "PATH=/usr/bin:/bin"};
}

pid_t startDaemon(const std::vector<std::string>& env, const std::string& stderr_path, const std::string& cwd) {
  std::string bin = VANTREL_BINARY;
  std::vector<std::string> args = {bin, "daemon"};
  auto argv = cStrings(args);
  auto envp = cStrings(env);
  pid_t pid = ::fork();
  // In the child, exit status 126 means chdir failed and 127 means exec failed.
  if (pid == 0) {
    int null = ::open("/dev/null", O_RDWR);
    int err = ::open(stderr_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    ::dup2(null, 0);
    ::dup2(null, 1);
    ::dup2(err, 2);
    if (!cwd.empty() && ::chdir(cwd.c_str()) != 0) ::_exit(126);
    ::execve(bin.c_str(), argv.data(), envp.data());
    ::_exit(127);
  }
  return pid;
}

int runBinary(const std::vector<std::string>& args, const std::vector<std::string>& env,
              const std::string& out_path) {
  std::string bin = VANTREL_BINARY;
  std::vector<std::string> all = {bin};
  all.insert(all.end(), args.begin(), args.end());
  auto argv = cStrings(all);
  auto envp = cStrings(env);
  pid_t pid = ::fork();
  if (pid == 0) {
    int null = ::open("/dev/null", O_RDWR);
    int out = ::open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    ::dup2(null, 0);
    ::dup2(out, 1);
    ::dup2(null, 2);
    ::execve(bin.c_str(), argv.data(), envp.data());
    ::_exit(127);
  }
  // After 60 s the child is killed and -1 is returned.
  std::optional<int> status = waitExit(pid, 60'000);
  if (!status) killChild(pid);
  return status.value_or(-1);
}

std::optional<int> waitExit(pid_t pid, int timeout_ms) {
  // The wait is counted in 10 ms sleeps, not measured time. A signal death maps to 128 + signal,
  // for example 137 for SIGKILL; a waitpid error gives none.
  for (int waited = 0;; waited += 10) {
    int status = 0;
    pid_t r = ::waitpid(pid, &status, WNOHANG);
    if (r == pid) {
      if (WIFEXITED(status)) return WEXITSTATUS(status);
      if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
    }
    if (r < 0) return std::nullopt;
    if (waited >= timeout_ms) return std::nullopt;
    sleepMs(10);
  }
}

bool waitServing(const std::string& socket_path, int timeout_ms) {
  for (int waited = 0; waited < timeout_ms; waited += 20) {
    // Each ping uses a new connection, tried every 20 ms.
    std::optional<std::string> r = exchangeLine(socket_path, "{\"op\":\"ping\"}");
    if (r && *r == pongLine()) return true;
    sleepMs(20);
  }
  return false;
}

void stopDaemon(const std::string& socket_path) {
  int fd = connectRaw(socket_path);
  if (fd < 0) return;
  // Waits up to 2 s for the reply but does not wait for the daemon to exit.
  if (sendRaw(fd, "{\"op\":\"shutdown\"}\n")) (void)readLine(fd, 2000);
  ::close(fd);
}

pid_t startFake(const FakeOptions& o) {
  std::string exe = o.exe_name.empty() ? selfExe() : exeNamed(o.exe_name);
  std::vector<std::string> env = {"VANTREL_TEST_FAKE_SOCKET=" + o.socket_path,
                                  "VANTREL_TEST_FAKE_LOG=" + o.log_path};
  if (o.version) env.push_back("VANTREL_TEST_FAKE_VERSION=" + *o.version);
  if (o.pid_text) env.push_back("VANTREL_TEST_FAKE_PID_TEXT=" + *o.pid_text);
  if (o.exit_on_shutdown) env.push_back("VANTREL_TEST_FAKE_EXIT_ON_SHUTDOWN=1");
  if (!o.state_path.empty()) {
    env.push_back("VANTREL_TEST_FAKE_STATE_PATH=" + o.state_path);
    env.push_back("VANTREL_TEST_FAKE_STATE_TEXT=" + o.state_text);
  }
  std::vector<std::string> args = {exe};
  auto argv = cStrings(args);
  auto envp = cStrings(env);
  std::string ready = o.log_path + ".ready";
  ::unlink(ready.c_str());
  pid_t pid = ::fork();
  if (pid == 0) {
    int null = ::open("/dev/null", O_RDWR);
    ::dup2(null, 0);
    ::dup2(null, 1);
    ::dup2(null, 2);
    ::execve(exe.c_str(), argv.data(), envp.data());
    ::_exit(127);
  }
  // After about 10 s without the ready file, the child is killed and -1 is returned.
  for (int waited = 0; waited < 10'000; waited += 10) {
    if (::access(ready.c_str(), F_OK) == 0) return pid;
    sleepMs(10);
  }
  killChild(pid);
  return -1;
}

std::string readLog(const std::string& log_path) {
  std::ifstream in(log_path);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

bool alive(pid_t pid) {
  int status = 0;
  // A child that has exited is reaped here, so it cannot linger as a zombie that kill(pid, 0)
  // would still find.
  if (::waitpid(pid, &status, WNOHANG) == pid) return false;
  return ::kill(pid, 0) == 0;
}

void killChild(pid_t pid) {
  if (pid <= 0) return;
  ::kill(pid, SIGKILL);
  ::waitpid(pid, nullptr, 0);
}

}  // namespace vantrel::testing
