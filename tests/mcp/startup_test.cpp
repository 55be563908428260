// Start-up of the "mcp" role when memory runs out: the role ends with
// OutOfMemory, reported like any other start-up error, before it reads a
// byte of input and without a crash. Each run is a forked child of this test
// (standard streams replaced), talking to a socket that only listens.
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "cli/main.h"
#include "mcp/failing_alloc.h"
#include "mcp/mcp.h"

namespace vantrel::mcp {
namespace {

const std::string kInit =
    R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{"protocolVersion":"2025-06-18"}})"
    "\n";

// A directory with a socket that accepts connections into its backlog and
// never answers: connecting succeeds, no daemon is started.
struct Listener {
  std::string dir;
  std::string path;
  int fd = -1;
  Listener() {
    char tmpl[] = "/tmp/vtr-mcp-oom-XXXXXX";
    dir = ::mkdtemp(tmpl);
    path = dir + "/s.sock";
    fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
    if (::bind(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd, 64) != 0)
      std::abort();
    ::fcntl(fd, F_SETFL, O_NONBLOCK);
  }
  // Takes the connections of finished runs off the backlog, so the next run
  // can still connect.
  void dropPending() const {
    for (int c; (c = ::accept(fd, nullptr, nullptr)) >= 0;) ::close(c);
  }
  ~Listener() {
    ::close(fd);
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
  }
};

struct ChildRun {
  int status = -1;  // the raw wait status
  std::string out, err;
  std::string unread_input;  // what the child left in its standard input
};

std::string drain(int fd) {
  std::string s;
  char buf[4096];
  for (ssize_t n; (n = ::read(fd, buf, sizeof buf)) > 0;) s.append(buf, static_cast<size_t>(n));
  ::close(fd);
  return s;
}

// Runs body in a forked child whose standard input is a pipe holding input
// (closed after it) and whose standard output and error are captured.
ChildRun inChild(const std::string& input, const std::function<int()>& body) {
  int in[2], out[2], err[2];
  if (::pipe(in) || ::pipe(out) || ::pipe(err)) std::abort();
  if (::write(in[1], input.data(), input.size()) != static_cast<ssize_t>(input.size())) std::abort();
  ::close(in[1]);
  pid_t pid = ::fork();
  if (pid == 0) {
    ::dup2(in[0], 0);
    ::dup2(out[1], 1);
    ::dup2(err[1], 2);
    // An exception that escapes ends the child as it ends the program:
    // std::terminate, SIGABRT.
    ::_exit([&]() noexcept { return body(); }());
  }
  ::close(out[1]);
  ::close(err[1]);
  ChildRun r;
  r.out = drain(out[0]);
  r.err = drain(err[0]);
  ::waitpid(pid, &r.status, 0);
  ::fcntl(in[0], F_SETFL, O_NONBLOCK);
  r.unread_input = drain(in[0]);
  return r;
}

TEST(McpStartUp, OutOfMemoryIsReportedBeforeAnyInputIsRead) {
  Listener daemon;
  const std::string socket_var = "AGENT_VANTREL_SOCKET=" + daemon.path;
  ChildRun r = inChild(kInit, [&] {
    std::vector<std::string> env_text = {socket_var, "NO_COLOR=1"};
    char* envp[] = {env_text[0].data(), env_text[1].data(), nullptr};
    char arg0[] = "agent-vantrel", arg1[] = "mcp";
    char* argv[] = {arg0, arg1, nullptr};
    // Larger than anything before the role runs, smaller than the buffers
    // the role allocates once connected.
    vantrel::testing::failAllocationsOver(60'000);
    return cli::main(2, argv, envp);
  });
  ASSERT_TRUE(WIFEXITED(r.status)) << "killed by signal " << WTERMSIG(r.status) << "\n" << r.err;
  EXPECT_EQ(WEXITSTATUS(r.status), 1);
  EXPECT_EQ(r.err, "error: OutOfMemory\n");
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.unread_input, kInit);
}

// Each allocation of the role's start-up fails in turn. Past start-up the
// empty input ends the handshake at once.
TEST(McpStartUp, AnyFailedAllocationEndsItWithOutOfMemory) {
  Listener daemon;
  Env env;
  env.vars["AGENT_VANTREL_AUTHOR"] = "tester";
  size_t out_of_memory = 0;
  for (int k = 0;; ++k) {
    ASSERT_LT(k, 100'000) << "start-up never completed";
    int verdict[2];
    ASSERT_EQ(::pipe(verdict), 0);
    ChildRun r = inChild("", [&] {
      vantrel::testing::failAllocation(k);
      Status st = run(env, daemon.path);
      const bool met = vantrel::testing::stopFailingAllocations();
      std::string line = met ? "met " : "missed ";
      line += st.ok() ? std::string_view("ok") : errorName(st.error());
      return ::write(verdict[1], line.data(), line.size()) == static_cast<ssize_t>(line.size()) ? 0 : 3;
    });
    ::close(verdict[1]);
    daemon.dropPending();
    const std::string got = drain(verdict[0]);
    ASSERT_TRUE(WIFEXITED(r.status) && WEXITSTATUS(r.status) == 0)
        << "k=" << k << " wait status " << r.status << "\n" << r.err;
    EXPECT_EQ(r.out, "") << "k=" << k;
    if (got == "missed EndOfStream") break;  // k lies beyond start-up
    if (got == "met OutOfMemory") {
      ++out_of_memory;
      continue;
    }
    // Scope detection falls back on failures of its own instead of failing.
    EXPECT_EQ(got, "met EndOfStream") << "k=" << k;
  }
  EXPECT_GT(out_of_memory, 0u);
}

}  // namespace
}  // namespace vantrel::mcp
