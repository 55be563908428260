// The daemon as a process: the real executable, started with "daemon" on a
// private socket and state file, spoken to over raw sockets.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <sstream>

#include "common/config.h"
#include "harness.h"

namespace vantrel {
namespace {

using testing::TempDir;

// The uid and gid the forked child takes in the cross-user test; since that test runs only as
// root, it is a different user from the daemon's.
constexpr uid_t kNobody = 65534;

// A missing or unreadable file yields an empty string rather than an error. The pid-file polling
// loop and the stderr checks both depend on that.
std::string readFileText(const std::string& path) {
  std::ifstream in(path);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

/// Permission bits and file type.
mode_t modeOf(const std::string& path) {
  // lstat reports a symlink at the path as itself, not its target. A failed call returns 0, so
  // "nothing there" compares equal to 0u.
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0 ? st.st_mode : 0;
}

// The whole reply to any request the daemon cannot parse. Every field is present, unused ones are
// null, and the order is fixed. The version comes from kVersion, so this expectation follows the
// build.
std::string malformedLine() {
  return std::string("{\"ok\":false,\"version\":\"") + std::string(kVersion) +
         "\",\"error\":\"malformed request\",\"id\":null,\"count\":null,\"text\":null,\"hits\":null,"
         "\"warning\":null,\"socket_path\":null,\"store_path\":null}";
}

// Each test gets a private temp dir for the socket, the state file and the daemon's stderr. Every
// started pid and every extra socket path is recorded, so TearDown can clean up even when an
// assertion ends the test early.
class DaemonProcess : public ::testing::Test {
 protected:
  void SetUp() override { sock = dir.file("d.sock"); }
  void TearDown() override {
    // Daemons are first asked to stop through each recorded socket. Then every recorded pid goes
    // through killChild, including processes that exited on their own or were pushed by a test.
    for (const std::string& s : sockets) testing::stopDaemon(s);
    testing::stopDaemon(sock);
    for (pid_t p : children) testing::killChild(p);
  }
  /// Starts a daemon on `socket_path` (the test's own by default).
  pid_t start(const std::string& socket_path = "") {
    // An empty argument means the fixture's own socket. Only other paths are added to `sockets`,
    // because TearDown already stops `sock` by itself.
    const std::string s = socket_path.empty() ? sock : socket_path;
    if (s != sock) sockets.push_back(s);
    // All daemons in one test are given the same state file path and the same stderr file path.
    pid_t p = testing::startDaemon(testing::daemonEnv(s, dir.file("state.json")), dir.file("stderr.txt"));
    children.push_back(p);
    return p;
  }
  pid_t startServing() {
    pid_t p = start();
    // EXPECT rather than ASSERT, so the test goes on. On a timeout the daemon's stderr is printed
    // with the failure.
    EXPECT_TRUE(testing::waitServing(sock)) << readFileText(dir.file("stderr.txt"));
    return p;
  }
  int connect() {
    int fd = testing::connectRaw(sock);
    EXPECT_GE(fd, 0);
    return fd;
  }
  std::optional<std::string> ask(int fd, const std::string& line) {
    // The newline is added here, so callers pass the bare request. A failed send or a missing
    // reply gives nullopt, and that compares unequal to any expected line.
    if (!testing::sendRaw(fd, line + "\n")) return std::nullopt;
    return testing::readLine(fd);
  }
  std::string stderrText() { return readFileText(dir.file("stderr.txt")); }
  /// Starts a daemon that must first get an old one out of the way; no
  /// ping of ours reaches the old one before the new daemon has taken over.
  pid_t startReplacing() {
    pid_t p = start();
    const std::string mine = std::to_string(p) + "\n";
    // Polls up to 1000 times at 10 ms, about 10 s, until the pid file holds exactly the new pid
    // and a newline. Only then does waitServing ping the socket. If the file never matches, the
    // loop simply ends and waitServing still runs.
    for (int i = 0; i < 1000 && readFileText(sock + ".pid") != mine; ++i) ::usleep(10'000);
    EXPECT_TRUE(testing::waitServing(sock)) << stderrText();
    return p;
  }

  // Holds the socket, state file, stderr file and the fake's logs for one test.
  TempDir dir;
  std::string sock;
  // Extra socket paths given to start(); TearDown stops a daemon on each.
  std::vector<std::string> sockets;
  // Every pid started through the fixture or pushed by a test; each is passed to killChild in
  // TearDown.
  std::vector<pid_t> children;
};

TEST_F(DaemonProcess, PingReplyIsExact) {
  startServing();
  // The reply is checked byte for byte, including field order and nulls. Unlike malformedLine, the
  // version here is a literal and must change together with kVersion.
  EXPECT_EQ(testing::exchangeLine(sock, R"({"op":"ping"})"),
            R"({"ok":true,"version":"0.4.3","error":null,"id":null,"count":null,"text":"pong","hits":null,)"
            R"("warning":null,"socket_path":null,"store_path":null})");
}

TEST_F(DaemonProcess, MalformedRequestsKeepTheConnectionOpen) {
  startServing();
  int fd = connect();
  // Each case must get the malformed reply, and the same connection must still answer a ping
  // afterwards. The nesting case is 524,287 brackets, which makes 524,288 bytes with the newline,
  // exactly the line limit; it is therefore refused for its depth, not its length. The limit value
  // is 2^64, one past the largest uint64.
  const std::vector<std::pair<const char*, std::string>> cases = {
      {"empty line", ""},
      {"repeated key", R"({"op":"ping","op":"ping"})"},
      {"deep nesting", std::string(524'287, '[')},
      {"not an object", "[1,2]"},
      {"limit too big", R"({"op":"recall","text":"x","limit":18446744073709551616})"},
  };
  for (const auto& [name, line] : cases) {
    EXPECT_EQ(ask(fd, line), malformedLine()) << name;
    EXPECT_EQ(ask(fd, R"({"op":"ping"})"), testing::pongLine()) << "after " << name;
  }
  // A case-differing op is still valid JSON, so the reply is "unknown op" rather than "malformed
  // request". Only the prefix of that reply is checked.
  std::optional<std::string> unknown = ask(fd, R"({"op":"Ping"})");
  ASSERT_TRUE(unknown.has_value());
  EXPECT_NE(unknown->find(R"("ok":false,"version":"0.4.3","error":"unknown op","id":null)"), std::string::npos)
      << *unknown;
  EXPECT_EQ(ask(fd, R"({"op":"ping"})"), testing::pongLine());
  ::close(fd);
}

TEST_F(DaemonProcess, RequestLineLimitIsHalfAMebibyte) {
  startServing();
  int fd = connect();
  // A ping padded with an unknown key to exactly 524,288 bytes with its newline.
  const std::string head = R"({"op":"ping","pad":")";
  const std::string tail = "\"}";
  // Pad length is 524,287 minus head and tail, so the line plus the newline from ask comes to
  // exactly 524,288 bytes. The unknown "pad" key is ignored, so the line is an ordinary ping.
  const std::string exact = head + std::string(524'287 - head.size() - tail.size(), 'x') + tail;
  ASSERT_EQ(exact.size() + 1, 524'288u);
  EXPECT_EQ(ask(fd, exact), testing::pongLine());
  // One byte more is answered once as malformed, and its rest is never read as a request.
  const std::string over = head + std::string(524'288 - head.size() - tail.size(), 'x') + tail;
  EXPECT_EQ(ask(fd, over), malformedLine());
  EXPECT_EQ(ask(fd, R"({"op":"ping"})"), testing::pongLine());
  ::close(fd);
}

TEST_F(DaemonProcess, PipelinedRequestsAreAnsweredInOrder) {
  startServing();
  int fd = connect();
  // Three requests go out in a single write. The second ends with CRLF, and it must still be taken
  // as a complete line: its reply is "unknown op", not "malformed request". The third has no line
  // end at all.
  ASSERT_TRUE(testing::sendRaw(fd, "{\"op\":\"ping\"}\n{\"op\":\"nope\"}\r\n{\"op\":\"ping\"}"));
  EXPECT_EQ(testing::readLine(fd), testing::pongLine());
  std::optional<std::string> second = testing::readLine(fd);
  ASSERT_TRUE(second.has_value());
  EXPECT_NE(second->find("unknown op"), std::string::npos);
  // The last request has no newline: closing our side leaves it unanswered.
  ::shutdown(fd, SHUT_WR);
  // After the half-close the daemon sees end of input. The next read must find the end of the
  // stream, not a reply to the unterminated ping.
  EXPECT_EQ(testing::readLine(fd), std::nullopt);
  ::close(fd);
}

TEST_F(DaemonProcess, InfoNamesTheSocketAndTheAbsoluteStatePath) {
  startServing();
  // No state file exists yet, so count is 0. The store path must be reported as the absolute
  // dir.file path.
  std::optional<std::string> r = testing::exchangeLine(sock, R"({"op":"info"})");
  ASSERT_TRUE(r.has_value());
  EXPECT_NE(r->find(R"("ok":true)"), std::string::npos) << *r;
  EXPECT_NE(r->find(R"("text":"reachable")"), std::string::npos) << *r;
  EXPECT_NE(r->find(R"("count":0)"), std::string::npos) << *r;
  EXPECT_NE(r->find("\"socket_path\":\"" + sock + "\""), std::string::npos) << *r;
  EXPECT_NE(r->find("\"store_path\":\"" + dir.file("state.json") + "\""), std::string::npos) << *r;
}

TEST_F(DaemonProcess, RelativeStatePathIsResolvedAgainstTheWorkingDirectory) {
  // The daemon's working directory is dir.path, and its store path passes ".." through a "sub"
  // directory that is never created. The expected absolute dir/state.json, followed by the closing
  // brace, also pins store_path as the last field.
  pid_t p = testing::startDaemon({"AGENT_VANTREL_SOCKET=" + sock, "AGENT_VANTREL_STORE=./sub/../state.json"},
                                 dir.file("stderr.txt"), dir.path);
  children.push_back(p);
  ASSERT_TRUE(testing::waitServing(sock)) << stderrText();
  std::optional<std::string> r = testing::exchangeLine(sock, R"({"op":"info"})");
  ASSERT_TRUE(r.has_value());
  EXPECT_NE(r->find("\"store_path\":\"" + dir.file("state.json") + "\"}"), std::string::npos) << *r;
}

TEST_F(DaemonProcess, ShutdownRepliesAndEndsTheProcess) {
  pid_t p = startServing();
  int fd = connect();
  // The reply arrives before the process ends. The process must then exit with status 0 within
  // 5000 ms.
  std::optional<std::string> r = ask(fd, R"({"op":"shutdown"})");
  ASSERT_TRUE(r.has_value());
  EXPECT_NE(r->find(R"("ok":true,"version":"0.4.3","error":null,"id":null,"count":null,"text":"shutting down")"),
            std::string::npos)
      << *r;
  EXPECT_EQ(testing::waitExit(p, 5000), 0);
  ::close(fd);
}

TEST_F(DaemonProcess, SecondDaemonOnTheSameSocketExitsAtOnce) {
  startServing();
  // The second daemon must exit 0 within 10 s. The first must still answer afterwards, so the
  // second left the live socket alone.
  pid_t second = start();
  EXPECT_EQ(testing::waitExit(second, 10'000), 0);
  EXPECT_TRUE(testing::waitServing(sock, 1000));
}

TEST_F(DaemonProcess, TwoDaemonsStartedTogetherLeaveOneServing) {
  pid_t a = start();
  pid_t b = start();
  // One of them finds the other answering and leaves with status 0.
  std::optional<int> ended;
  // Both pids are polled without waiting, up to 1000 rounds of 10 ms. The first one to exit must
  // have status 0. If neither exits, ended stays nullopt and the check fails.
  for (int i = 0; i < 1000 && !ended; ++i) {
    if ((ended = testing::waitExit(a, 0))) break;
    if ((ended = testing::waitExit(b, 0))) break;
    ::usleep(10'000);
  }
  EXPECT_EQ(ended, 0);
  EXPECT_TRUE(testing::waitServing(sock));
}

TEST_F(DaemonProcess, ClientCommandStartsTheDaemon) {
  const std::vector<std::string> env = testing::daemonEnv(sock, dir.file("state.json"));
  // From a cold state: no daemon, no socket file.
  EXPECT_EQ(testing::runBinary({"ping"}, env, dir.file("out.txt")), 0);
  EXPECT_TRUE(testing::waitServing(sock, 1000));
  testing::stopDaemon(sock);
  // Over the socket file the stopped daemon left behind.
  ASSERT_EQ(modeOf(sock) & S_IFMT, static_cast<mode_t>(S_IFSOCK));
  EXPECT_EQ(testing::runBinary({"ping"}, env, dir.file("out.txt")), 0);
  EXPECT_TRUE(testing::waitServing(sock, 1000));
}

TEST_F(DaemonProcess, SocketPathLengthLimit) {
  const std::string base = dir.path + "/";
  // The temp dir is padded with letters to exactly 104 and 105 bytes. 105 must fail with
  // NameTooLong and exit 1; 104 must serve.
  const std::string p104 = base + std::string(104 - base.size(), 'a');
  const std::string p105 = base + std::string(105 - base.size(), 'b');
  pid_t too_long = start(p105);
  EXPECT_EQ(testing::waitExit(too_long, 10'000), 1);
  EXPECT_EQ(stderrText(), "error: NameTooLong\n");
  start(p104);
  EXPECT_TRUE(testing::waitServing(p104)) << stderrText();
}

TEST_F(DaemonProcess, EmptySocketPathIsRefused) {
  // AGENT_VANTREL_SOCKET is set to an empty value, not unset. The working directory is dir.path,
  // so files named after an empty path would show up there as ".lock" and ".pid".
  pid_t p = testing::startDaemon({"AGENT_VANTREL_SOCKET=", "AGENT_VANTREL_STORE=" + dir.file("state.json")},
                                 dir.file("stderr.txt"), dir.path);
  children.push_back(p);
  EXPECT_EQ(testing::waitExit(p, 10'000), 1);
  EXPECT_EQ(stderrText(), "error: EmptySocketPath\n");
  // Nothing named after the empty path appeared in the working directory.
  for (const char* name : {".lock", ".pid"}) EXPECT_EQ(modeOf(dir.file(name)), 0u) << name;
}

TEST_F(DaemonProcess, FilesArePrivateAndThePidFileHoldsThePid) {
  pid_t p = startServing();
  // The socket is masked with 0777. The pid and lock files are masked with 07777, so setuid,
  // setgid and sticky bits must be clear too.
  EXPECT_EQ(modeOf(sock) & 0777, 0600u);
  EXPECT_EQ(modeOf(sock + ".pid") & 07777, 0600u);
  EXPECT_EQ(modeOf(sock + ".lock") & 07777, 0600u);
  EXPECT_EQ(readFileText(sock + ".pid"), std::to_string(p) + "\n");
}

TEST_F(DaemonProcess, StaleSocketFileIsReplaced) {
  // bind creates the socket file, and close leaves it with no listener behind it. The check is
  // startServing's expectation that the daemon replaces this file.
  int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  ::strncpy(addr.sun_path, sock.c_str(), sizeof addr.sun_path - 1);
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ::close(fd);
  startServing();
}

TEST_F(DaemonProcess, OnlyASocketIsDeletedAtTheSocketPath) {
  // A regular file sits at the socket path. The daemon must exit 1 with AddressInUse and leave the
  // file's content as it was.
  std::ofstream(sock) << "not a socket";
  pid_t p = start();
  EXPECT_EQ(testing::waitExit(p, 10'000), 1);
  EXPECT_EQ(stderrText(), "error: AddressInUse\n");
  EXPECT_EQ(readFileText(sock), "not a socket");
}

TEST_F(DaemonProcess, LongLivedConnectionsDoNotBlockOthers) {
  startServing();
  std::vector<int> held;
  // Twenty connections are each answered once and kept open. A fresh connection must then be
  // served, and every held one must still answer afterwards.
  for (int i = 0; i < 20; ++i) {
    int fd = connect();
    EXPECT_EQ(ask(fd, R"({"op":"ping"})"), testing::pongLine()) << "client " << i;
    held.push_back(fd);
  }
  // The twenty-first is served while all twenty stay open.
  EXPECT_EQ(testing::exchangeLine(sock, R"({"op":"ping"})"), testing::pongLine());
  for (int fd : held) EXPECT_EQ(ask(fd, R"({"op":"ping"})"), testing::pongLine());
  for (int fd : held) ::close(fd);
}

TEST_F(DaemonProcess, AnotherUserIsRefused) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to act as another user";
  startServing();
  // Even with the file opened up, the peer check turns another user away.
  ::chmod(dir.path.c_str(), 0777);
  ::chmod(sock.c_str(), 0777);
  // The child reports a single byte through the pipe: R if a reply came within 5000 ms, N if none
  // did. Exit codes 1 and 2 mark a failed user switch and a failed connect.
  int result[2];
  ASSERT_EQ(::pipe(result), 0);
  pid_t child = ::fork();
  if (child == 0) {
    // The gid is changed first, because once the uid is no longer root the gid can no longer be
    // changed.
    if (::setgid(kNobody) != 0 || ::setuid(kNobody) != 0) ::_exit(1);
    int fd = testing::connectRaw(sock);
    if (fd < 0) ::_exit(2);
    testing::sendRaw(fd, "{\"op\":\"ping\"}\n");
    std::optional<std::string> r = testing::readLine(fd, 5000);
    (void)!::write(result[1], r ? "R" : "N", 1);
    ::_exit(0);
  }
  char c = 0;
  ASSERT_EQ(::read(result[0], &c, 1), 1);
  ::waitpid(child, nullptr, 0);
  EXPECT_EQ(c, 'N');  // no reply: the connection was closed
  // The daemon still serves its own user after turning the other away.
  EXPECT_EQ(testing::exchangeLine(sock, R"({"op":"ping"})"), testing::pongLine());
}

// ---- Replacing an old daemon ------------------------------------------------------------

TEST_F(DaemonProcess, ReplacesAnOldDaemon) {
  // startFake runs a process on the socket that logs each request and signal it receives to
  // log_path. exe_name gives that process the daemon's executable name.
  testing::FakeOptions o;
  o.socket_path = sock;
  o.log_path = dir.file("fake.log");
  o.exe_name = "agent-vantrel";
  pid_t old = testing::startFake(o);
  ASSERT_GT(old, 0);
  children.push_back(old);
  startReplacing();
  // Asked, told to go, then signalled through its pid file.
  EXPECT_EQ(testing::readLog(o.log_path), "ping\nshutdown\nSIGTERM\n");
  EXPECT_EQ(testing::waitExit(old, 1000), 0);
}

/// A state file of `n` entries whose vectors must be computed again.
std::string stateWithEntries(int n) {
  // next_id is one past the highest id; for n = 2 the ids are 1 and 2 and next_id is 3. Every
  // embedding is empty.
  std::string text = "{\"next_id\":" + std::to_string(n + 1) + ",\"entries\":[";
  for (int i = 1; i <= n; ++i) {
    if (i > 1) text += ',';
    text += "{\"id\":" + std::to_string(i) +
            ",\"created_at\":1,\"updated_at\":1,\"kind\":\"note\",\"scope\":\"\",\"body\":\"entry " +
            std::to_string(i) + "\",\"refs\":[],\"author\":\"old\",\"embedding\":[]}";
  }
  return text + "]}";
}

std::optional<uint64_t> infoCount(const std::string& sock) {
  std::optional<std::string> r = testing::exchangeLine(sock, R"({"op":"info"})");
  if (!r) return std::nullopt;
  size_t at = r->find("\"count\":");
  if (at == std::string::npos) return std::nullopt;
  // Skips the 8 characters of "count": and parses the digits that follow; stoull stops at the next
  // comma. The first "count": in the reply is used.
  return std::stoull(r->substr(at + 8));
}

TEST_F(DaemonProcess, LoadsTheStateFileAtStartUp) {
  // Three entries on disk must show up as count 3 once the daemon serves.
  std::ofstream(dir.file("state.json")) << stateWithEntries(3);
  startServing();
  EXPECT_EQ(infoCount(sock), 3u);
}

TEST_F(DaemonProcess, UnreadableStateFileEndsTheStartUp) {
  // With next_id absent, startup must end with status 1 and print MissingField.
  std::ofstream(dir.file("state.json")) << R"({"entries":[]})";
  pid_t p = start();
  EXPECT_EQ(testing::waitExit(p, 10'000), 1);
  EXPECT_EQ(stderrText(), "error: MissingField\n");
}

TEST_F(DaemonProcess, ReadsTheStateAgainAfterReplacing) {
  // The old daemon writes its last change while it is being replaced, after
  // the new one first read the file: that change must not be lost.
  std::ofstream(dir.file("state.json")) << stateWithEntries(1);
  testing::FakeOptions o;
  o.socket_path = sock;
  o.log_path = dir.file("fake.log");
  o.exe_name = "agent-vantrel";
  o.state_path = dir.file("state.json");
  // The fake writes this two-entry text to the state file while it is being replaced, after the
  // new daemon first read the one-entry file. A count of 2 shows the file was read again.
  o.state_text = stateWithEntries(2);
  pid_t old = testing::startFake(o);
  ASSERT_GT(old, 0);
  children.push_back(old);
  startReplacing();
  EXPECT_EQ(testing::readLog(o.log_path), "ping\nshutdown\nSIGTERM\n");
  EXPECT_EQ(infoCount(sock), 2u);
}

TEST_F(DaemonProcess, UnusablePidFilesSendNoSignal) {
  // A zero, a negative and a non-numeric pid. The log name uses the first character ("0", "-",
  // "a"), so each round gets its own log. Each round stops the new daemon and kills the old one
  // before the next round reuses the socket.
  for (const char* text : {"0\n", "-5\n", "abc\n"}) {
    SCOPED_TRACE(text);
    testing::FakeOptions o;
    o.socket_path = sock;
    o.log_path = dir.file(std::string("fake-") + text[0] + ".log");
    o.exe_name = "agent-vantrel";
    o.pid_text = text;
    pid_t old = testing::startFake(o);
    ASSERT_GT(old, 0);
    children.push_back(old);
    pid_t p = startReplacing();
    EXPECT_EQ(testing::readLog(o.log_path), "ping\nshutdown\n");
    EXPECT_TRUE(testing::alive(old));
    testing::stopDaemon(sock);
    EXPECT_EQ(testing::waitExit(p, 5000), 0);
    testing::killChild(old);
  }
}

TEST_F(DaemonProcess, AProcessOfAnotherProgramIsNotSignalled) {
  // The pid file names this test binary under its own name, not the daemon's.
  testing::FakeOptions o;
  o.socket_path = sock;
  o.log_path = dir.file("fake.log");
  // exe_name is left unset. The SIGTERM is missing from the log and the process is still alive, so
  // no signal was sent.
  pid_t old = testing::startFake(o);
  ASSERT_GT(old, 0);
  children.push_back(old);
  startReplacing();
  EXPECT_EQ(testing::readLog(o.log_path), "ping\nshutdown\n");
  EXPECT_TRUE(testing::alive(old));
}

}  // namespace
}  // namespace vantrel
