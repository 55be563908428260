// The client side: connecting, starting a daemon, the retry, the version
// replacement and the pid-file and lock-file rules it relies on. The client
// runs in this process; the daemons it starts are the real executable (this
// binary hands "<self> daemon" over to it), the old daemons are fakes.
#include "cli/client.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <thread>

#include "daemon/daemon.h"
#include "harness.h"

namespace vantrel::client {
namespace {

using testing::TempDir;

constexpr uid_t kNobody = 65534;

// Builds a path of exactly `length` bytes by padding the directory and a slash with 's', so
// `length` must be at least that prefix. With a directory "/tmp/x" (6 bytes) and length 10, the
// result is "/tmp/x/sss".
std::string pathOfLength(const TempDir& dir, size_t length) {
  std::string p = dir.path + "/";
  return p + std::string(length - p.size(), 's');
}

/// A socket file with nothing listening behind it.
void makeStaleSocket(const std::string& path) {
  int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  ::strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
  // Binding creates the socket file; closing without listen() leaves that file on disk with
  // nothing behind it, so a connect to it is refused.
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ::close(fd);
}

// Truncates an existing file or creates a new one; writing through the same inode keeps any flock
// another process holds on it.
void writeText(const std::string& path, const std::string& text) { std::ofstream(path, std::ios::trunc) << text; }

bool exists(const std::string& path) {
  struct stat st {};
  // lstat rather than stat, so a symlink counts as present even when its target is missing; the
  // symlink checks below rely on this.
  return ::lstat(path.c_str(), &st) == 0;
}

// ---- Connecting -------------------------------------------------------------------------

TEST(QuietConnect, Errors) {
  TempDir dir;
  writeText(dir.file("plain"), "x");
  makeStaleSocket(dir.file("stale.sock"));
  // 104 bytes is the longest path accepted (see PathOf104BytesIsUsedWhole), so 105 is one past it;
  // "plain" is a regular file, so a path through it fails as NotDir rather than FileNotFound.
  const std::vector<std::tuple<const char*, std::string, Error>> cases = {
      {"empty path", "", Error::EmptySocketPath},
      {"105 bytes", pathOfLength(dir, 105), Error::NameTooLong},
      {"missing file", dir.file("none.sock"), Error::FileNotFound},
      {"missing directory", dir.file("no/such.sock"), Error::FileNotFound},
      {"file as directory", dir.file("plain/x.sock"), Error::NotDir},
      {"nothing listening", dir.file("stale.sock"), Error::DaemonUnreachable},
  };
  for (const auto& [name, path, want] : cases) {
    Result<int> r = quietConnect(path);
    ASSERT_FALSE(r.ok()) << name;
    EXPECT_EQ(r.error(), want) << name;
  }
}

TEST(QuietConnect, PathOf104BytesIsUsedWhole) {
  TempDir dir;
  const std::string path = pathOfLength(dir, 104);
  Result<int> lfd = daemon::listenOn(path);
  ASSERT_TRUE(lfd.ok()) << errorName(lfd.error());
  // Checks the socket file sits at the full 104-byte path, not at a shortened one.
  EXPECT_TRUE(exists(path));
  Result<int> fd = quietConnect(path);
  ASSERT_TRUE(fd.ok()) << errorName(fd.error());
  ::close(*fd);
  ::close(*lfd);
}

TEST(QuietConnect, RefusesADaemonOfAnotherUser) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to act as another user";
  TempDir dir;
  ::chmod(dir.path.c_str(), 0777);
  const std::string path = dir.file("other.sock");
  // The child writes one byte here once it listens, so the parent waits for that event instead of
  // sleeping.
  int ready[2];
  ASSERT_EQ(::pipe(ready), 0);
  pid_t child = ::fork();
  if (child == 0) {
    // setgid comes first: after setuid has dropped root, setgid would no longer be permitted.
    if (::setgid(kNobody) != 0 || ::setuid(kNobody) != 0) ::_exit(1);
    int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    ::strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
    // The socket must listen so that the connect succeeds and the client gets as far as judging
    // the peer, instead of being refused.
    if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd, 4) != 0) ::_exit(2);
    (void)!::write(ready[1], "r", 1);
    for (;;) ::pause();
  }
  char c;
  ASSERT_EQ(::read(ready[0], &c, 1), 1);
  Result<int> r = quietConnect(path);
  // The child is stopped before the asserts, so a failing assert does not leave it running.
  testing::killChild(child);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), Error::PeerNotTrusted);
}

// ---- Pid file, lock file, socket file -------------------------------------------------------

TEST(ParsePid, Forms) {
  // Leading blanks and a trailing newline or CR are trimmed, a leading '+' is allowed, and
  // underscores may sit between digits (even two in a row) but not first, last or right after the
  // sign; the range is int32, so "2147483647" parses and "2147483648" does not.
  const std::vector<std::pair<std::string, std::optional<int32_t>>> cases = {
      {"4242\n", 4242},     {" \t4242\r\n", 4242}, {"+7", 7},          {"1_000", 1000},
      {"1__0", 10},         {"-5", -5},            {"0", 0},           {"2147483647", 2147483647},
      {"-2147483648", INT32_MIN},                  {"2147483648", std::nullopt},
      {"abc", std::nullopt}, {"", std::nullopt},   {"-", std::nullopt}, {"+_1", std::nullopt},
      {"_1", std::nullopt}, {"1_", std::nullopt},  {"12 34", std::nullopt}, {"0x10", std::nullopt},
  };
  for (const auto& [text, want] : cases) EXPECT_EQ(parsePid(text), want) << '"' << text << '"';
}

TEST(ChangesState, OnlyOperationsThatChangeTheStore) {
  for (const char* op : {"record", "activity", "done", "touch", "confirm", "sweep", "pin", "unpin", "refs",
                         "forget", "shutdown"})
    EXPECT_TRUE(changesState(op)) << op;
  // The match is case-sensitive ("Record" is not "record"), and the empty operation changes
  // nothing.
  for (const char* op : {"ping", "info", "recall", "timeline", "header", "handoff", "Record", ""})
    EXPECT_FALSE(changesState(op)) << op;
}

/// A child of this test binary that holds the pid file's lock and waits.
struct LockHolder {
  // Stays -1 when no holder was started or it never reported holding the lock.
  pid_t pid = -1;
  explicit LockHolder(const std::string& pid_path) {
    int ready[2];
    if (::pipe(ready) != 0) return;
    pid = ::fork();
    if (pid == 0) {
      // Opens without O_CREAT, so the caller must create the pid file first; the tests write it
      // empty beforehand.
      int fd = ::open(pid_path.c_str(), O_RDONLY);
      // LOCK_NB makes the child give up at once if someone else holds the lock, instead of
      // blocking.
      if (fd < 0 || ::flock(fd, LOCK_EX | LOCK_NB) != 0) ::_exit(1);
      (void)!::write(ready[1], "r", 1);
      for (;;) ::pause();
    }
    char c;
    // A holder that never wrote its byte is treated as absent.
    if (::read(ready[0], &c, 1) != 1) pid = -1;
    ::close(ready[0]);
    ::close(ready[1]);
  }
  ~LockHolder() { testing::killChild(pid); }
  /// The signal that ended it, or 0 while it still runs.
  int endedBy() {
    // Polls up to 100 times at 5 ms, about half a second: returns the signal that ended the child,
    // -1 if it exited normally, 0 if it still runs.
    int status = 0;
    for (int i = 0; i < 100; ++i) {
      if (::waitpid(pid, &status, WNOHANG) == pid) {
        // The child has been reaped, so the destructor must not act on this pid again.
        pid = -1;
        return WIFSIGNALED(status) ? WTERMSIG(status) : -1;
      }
      ::usleep(5000);
    }
    return 0;
  }
};

TEST(TerminateDaemonByPidFile, StalePidFileIsDeleted) {
  TempDir dir;
  const std::string sock = dir.file("d.sock");
  writeText(pidFilePath(sock), "4242\n");
  // No process holds the file's lock, so the pid in it is not acted on and the file is removed.
  terminateDaemonByPidFile(sock);
  EXPECT_FALSE(exists(pidFilePath(sock)));
}

TEST(TerminateDaemonByPidFile, SignalsTheHolderNamedInTheFile) {
  TempDir dir;
  const std::string sock = dir.file("d.sock");
  writeText(pidFilePath(sock), "");
  LockHolder holder(pidFilePath(sock));
  ASSERT_GT(holder.pid, 0);
  // The pid is written into the same file the holder has locked; the truncating write keeps the
  // inode, so the lock stays.
  writeText(pidFilePath(sock), std::to_string(holder.pid) + "\n");
  auto t0 = std::chrono::steady_clock::now();
  terminateDaemonByPidFile(sock);
  auto waited = std::chrono::steady_clock::now() - t0;
  EXPECT_EQ(holder.endedBy(), SIGTERM);
  // Sending the signal is followed by a pause of at least 150 ms.
  EXPECT_GE(waited, std::chrono::milliseconds(150));  // the pause after the signal
}

TEST(TerminateDaemonByPidFile, SendsNothingForUnusableContent) {
  TempDir dir;
  const std::string sock = dir.file("d.sock");
  // Zero and negative pids would address process groups, the padded file exceeds 64 bytes although
  // its number is valid, and "<sleep>" is replaced by the pid of a running /bin/sleep of this user
  // that does not hold the lock.
  const std::vector<std::pair<const char*, std::string>> cases = {
      {"zero (the whole process group)", "0\n"},
      {"negative", "-5\n"},
      {"text", "abc\n"},
      {"over 64 bytes", std::string(70, ' ') + "1\n"},
      {"this user's process of another program", "<sleep>"},
  };
  // The child becomes /bin/sleep, or exits with 127 if the exec fails.
  pid_t sleeper = ::fork();
  if (sleeper == 0) {
    ::execl("/bin/sleep", "sleep", "30", nullptr);
    ::_exit(127);
  }
  ::usleep(50'000);  // let it become "sleep"
  for (const auto& [name, text] : cases) {
    writeText(pidFilePath(sock), "");
    LockHolder holder(pidFilePath(sock));
    ASSERT_GT(holder.pid, 0) << name;
    writeText(pidFilePath(sock), text == "<sleep>" ? std::to_string(sleeper) + "\n" : text);
    terminateDaemonByPidFile(sock);
    // 0 means the holder was not signalled; the file stays because a live process still has it
    // locked.
    EXPECT_EQ(holder.endedBy(), 0) << name;
    EXPECT_TRUE(exists(pidFilePath(sock))) << name;
  }
  EXPECT_TRUE(testing::alive(sleeper));
  testing::killChild(sleeper);
}

TEST(TerminateDaemonByPidFile, IgnoresFilesThatAreNotThisUsersOwn) {
  TempDir dir;
  const std::string sock = dir.file("d.sock");
  // A symlink is not followed: its target stays and nothing is signalled.
  writeText(dir.file("target"), "1\n");
  // The pid file is a symlink to a file naming pid 1.
  ASSERT_EQ(::symlink(dir.file("target").c_str(), pidFilePath(sock).c_str()), 0);
  terminateDaemonByPidFile(sock);
  EXPECT_TRUE(exists(pidFilePath(sock)));
  EXPECT_TRUE(exists(dir.file("target")));

  // The rest needs root to give the file to another user.
  if (::geteuid() != 0) return;
  // Another user's unlocked pid file is not ours to delete.
  const std::string sock2 = dir.file("e.sock");
  writeText(pidFilePath(sock2), "4242\n");
  ASSERT_EQ(::chown(pidFilePath(sock2).c_str(), kNobody, kNobody), 0);
  terminateDaemonByPidFile(sock2);
  EXPECT_TRUE(exists(pidFilePath(sock2)));
}

TEST(RemoveSocketFile, DeletesOnlySockets) {
  TempDir dir;
  makeStaleSocket(dir.file("s.sock"));
  writeText(dir.file("plain"), "keep");
  // The link points at a live socket file, so refusing to delete it shows that links are not
  // followed.
  ASSERT_EQ(::symlink(dir.file("s.sock").c_str(), dir.file("link").c_str()), 0);
  removeSocketFile(dir.file("plain"));
  removeSocketFile(dir.file("link"));
  EXPECT_TRUE(exists(dir.file("plain")));
  EXPECT_TRUE(exists(dir.file("link")));
  // The link is checked before this removal so that at that time it still points at a socket.
  removeSocketFile(dir.file("s.sock"));
  EXPECT_FALSE(exists(dir.file("s.sock")));
}

TEST(AcquireSocketLock, PrivateFileNoSymlinks) {
  TempDir dir;
  const std::string sock = dir.file("d.sock");
  int fd = acquireSocketLock(sock);
  ASSERT_GE(fd, 0);
  struct stat st {};
  ASSERT_EQ(::stat(lockFilePath(sock).c_str(), &st), 0);
  // Only the owner may read or write the lock file.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // Held: nobody else gets it until it is released.
  int other = ::open(lockFilePath(sock).c_str(), O_RDONLY);
  // The lock is exclusive: a second descriptor cannot take it while the first one holds it.
  EXPECT_NE(::flock(other, LOCK_EX | LOCK_NB), 0);
  releaseSocketLock(fd);
  EXPECT_EQ(::flock(other, LOCK_EX | LOCK_NB), 0);
  ::close(other);

  const std::string sock2 = dir.file("e.sock");
  ASSERT_EQ(::symlink(dir.file("elsewhere").c_str(), lockFilePath(sock2).c_str()), 0);
  // A symlink at the lock path makes acquisition fail, and its target is not created.
  EXPECT_EQ(acquireSocketLock(sock2), -1);
  EXPECT_FALSE(exists(dir.file("elsewhere")));
}

// ---- One exchange ---------------------------------------------------------------------------

/// A reply of `size` bytes with its newline, "ok" true and padding in an unknown key.
std::string replyOfSize(size_t size) {
  const std::string head = R"({"ok":true,"version":"0.4.3","pad":")";
  const std::string tail = "\"}";
  // The size includes the newline. The head is 36 bytes and the tail 2, so for 262,144 the padding
  // is 262,144 - 1 - 36 - 2 = 262,105 bytes.
  return head + std::string(size - 1 - head.size() - tail.size(), 'p') + tail + "\n";
}

TEST(Send, ReadsRepliesUpTo256KiB) {
  // 262,144 bytes (256 KiB, newline included) is the largest reply read; one byte more fails.
  for (const auto& [size, ok] : {std::pair<size_t, bool>{262'144, true}, {262'145, false}}) {
    int fds[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
    // size is copied into the capture explicitly, because a structured binding cannot be captured
    // directly before C++20.
    std::thread server([fd = fds[1], size = size] {
      std::string reply = replyOfSize(size);
      char buf[4096];
      (void)!::read(fd, buf, sizeof buf);  // the request
      testing::sendRaw(fd, reply);
      ::close(fd);
    });
    // With auto_start false a failed exchange is returned as it is, and the socket path is never
    // used.
    Client c = finish(fds[0], "unused", false);
    Result<protocol::DaemonResponse> r = send(c, protocol::opRequest("ping"));
    server.join();
    EXPECT_EQ(r.ok(), ok) << size;
    if (!ok) {
      EXPECT_EQ(r.error(), Error::StreamTooLong) << size;
    }
  }
}

TEST(Send, PeerClosingBeforeTheReplyIsEndOfStream) {
  int fds[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
  std::thread server([fd = fds[1]] {
    char buf[4096];
    (void)!::read(fd, buf, sizeof buf);
    // Without the newline the reply is incomplete, and the close makes the read end there.
    testing::sendRaw(fd, R"({"ok":true})");  // no newline
    ::close(fd);
  });
  Client c = finish(fds[0], "unused", false);
  Result<protocol::DaemonResponse> r = send(c, protocol::opRequest("ping"));
  server.join();
  ASSERT_FALSE(r.ok());
  // A partial line counts as end of stream and is not parsed.
  EXPECT_EQ(r.error(), Error::EndOfStream);
}

// ---- Exchanges with real and fake daemons ---------------------------------------------------

/// Points the daemons this process starts at a private socket and state file.
class ClientTest : public ::testing::Test {
 protected:
  void SetUp() override {
    sock = dir.file("d.sock");
    ::setenv("AGENT_VANTREL_SOCKET", sock.c_str(), 1);
    ::setenv("AGENT_VANTREL_STORE", dir.file("state.json").c_str(), 1);
  }
  void TearDown() override {
    // Stops any real daemon a test started; the fakes are killed one by one.
    testing::stopDaemon(sock);
    for (pid_t p : fakes) testing::killChild(p);
    ::unsetenv("AGENT_VANTREL_SOCKET");
    ::unsetenv("AGENT_VANTREL_STORE");
  }
  pid_t fake(testing::FakeOptions o) {
    // Every fake listens on the test's socket and logs to one file, which fakeLog reads back.
    o.socket_path = sock;
    o.log_path = dir.file("fake.log");
    pid_t p = testing::startFake(o);
    fakes.push_back(p);
    return p;
  }
  std::string fakeLog() { return testing::readLog(dir.file("fake.log")); }

  TempDir dir;
  std::string sock;
  std::vector<pid_t> fakes;
};

TEST_F(ClientTest, StartsTheDaemonFromColdState) {
  Result<Client> c = connectOrStart(sock);
  ASSERT_TRUE(c.ok()) << errorName(c.error());
  // A client that started the daemon itself may start one again later.
  EXPECT_TRUE(c->auto_start);
  Result<protocol::DaemonResponse> r = call(*c, protocol::opRequest("ping"));
  ASSERT_TRUE(r.ok()) << errorName(r.error());
  EXPECT_EQ(r->text, "pong");
  // "0.4.3" is what the daemon started here reports; the fakes answer "0.4.2" unless told
  // otherwise.
  EXPECT_EQ(r->version, "0.4.3");
}

TEST_F(ClientTest, StartsTheDaemonOverAStaleSocketFile) {
  makeStaleSocket(sock);
  Result<Client> c = connectOrStart(sock);
  ASSERT_TRUE(c.ok()) << errorName(c.error());
  Result<protocol::DaemonResponse> r = call(*c, protocol::opRequest("ping"));
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->text, "pong");
}

TEST_F(ClientTest, EmptySocketPathFailsAtOnce) {
  Result<Client> c = connectOrStart("");
  ASSERT_FALSE(c.ok());
  EXPECT_EQ(c.error(), Error::EmptySocketPath);
}

TEST_F(ClientTest, GivesUpWhenNoDaemonCanListen) {
  // The daemon starts but cannot listen in a missing directory.
  const std::string nowhere = dir.file("missing/d.sock");
  ::setenv("AGENT_VANTREL_SOCKET", nowhere.c_str(), 1);
  auto t0 = std::chrono::steady_clock::now();
  Result<Client> c = connectOrStart(nowhere);
  ASSERT_FALSE(c.ok());
  EXPECT_EQ(c.error(), Error::DaemonUnreachable);
  // The client keeps trying for at least five seconds before it reports the daemon unreachable.
  EXPECT_GE(std::chrono::steady_clock::now() - t0, std::chrono::seconds(5));
}

TEST_F(ClientTest, ReconnectsAfterTheDaemonWentAway) {
  Result<Client> c = connectOrStart(sock);
  ASSERT_TRUE(c.ok());
  Result<protocol::DaemonResponse> bye = call(*c, protocol::opRequest("shutdown"));
  ASSERT_TRUE(bye.ok());
  EXPECT_EQ(bye->text, "shutting down");
  // Until the old process is gone its socket still accepts, and the one
  // retry could land there; the case under test is nothing listening.
  for (int i = 0; i < 500; ++i) {
    // Up to 500 probes at 10 ms each, about five seconds, until the old socket refuses.
    Result<int> probe = quietConnect(sock);
    if (!probe.ok()) break;
    ::close(*probe);
    ::usleep(10'000);
  }
  // The old connection is dead and nothing listens: a new daemon answers.
  Result<protocol::DaemonResponse> r = call(*c, protocol::opRequest("ping"));
  ASSERT_TRUE(r.ok()) << errorName(r.error());
  EXPECT_EQ(r->text, "pong");
}

TEST_F(ClientTest, WithoutAutomaticStartAFailedExchangeIsReturned) {
  Result<Client> c = connectOrStart(sock);
  ASSERT_TRUE(c.ok());
  ASSERT_TRUE(call(*c, protocol::opRequest("shutdown")).ok());
  c->auto_start = false;
  // With auto_start off, the dead connection's failure is returned and no daemon is started.
  Result<protocol::DaemonResponse> r = call(*c, protocol::opRequest("ping"));
  EXPECT_FALSE(r.ok());
  // Waits 300 ms for a daemon on the socket.
  EXPECT_FALSE(testing::waitServing(sock, 300));  // nothing was started
}

TEST_F(ClientTest, ReplacesADaemonOfAnotherVersion) {
  pid_t old = fake({});
  ASSERT_GT(old, 0);
  Result<int> fd = quietConnect(sock);
  ASSERT_TRUE(fd.ok());
  // auto_start true enables the replacement when the version differs.
  Client c = finish(*fd, sock, true);
  Result<protocol::DaemonResponse> r = call(c, protocol::opRequest("info"));
  ASSERT_TRUE(r.ok()) << errorName(r.error());
  // A read-only request is asked again, of the new daemon.
  EXPECT_EQ(r->version, "0.4.3");
  EXPECT_EQ(r->text, "reachable");
  // The fake received the info, then a ping, then shutdown, and finally SIGTERM, after which the
  // new daemon answered the same info request.
  EXPECT_EQ(fakeLog(), "info\nping\nshutdown\nSIGTERM\n");
  EXPECT_TRUE(testing::waitServing(sock));
}

TEST_F(ClientTest, ReplacesADaemonThatGivesNoVersion) {
  testing::FakeOptions o;
  // The fake sends no version, which counts as a different version.
  o.version.reset();
  ASSERT_GT(fake(o), 0);
  Result<int> fd = quietConnect(sock);
  ASSERT_TRUE(fd.ok());
  Client c = finish(*fd, sock, true);
  Result<protocol::DaemonResponse> r = call(c, protocol::opRequest("ping"));
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->version, "0.4.3");
  EXPECT_EQ(r->text, "pong");
}

TEST_F(ClientTest, DoesNotRepeatAChangeTheOldDaemonMade) {
  ASSERT_GT(fake({}), 0);
  Result<int> fd = quietConnect(sock);
  ASSERT_TRUE(fd.ok());
  Client c = finish(*fd, sock, true);
  protocol::DaemonRequest record = protocol::opRequest("record");
  record.kind = "note";
  record.body = "written once";
  Result<protocol::DaemonResponse> r = call(c, record);
  ASSERT_TRUE(r.ok());
  // The old daemon's answer stands; the new one never saw the record.
  EXPECT_EQ(r->version, "0.4.2");
  EXPECT_EQ(r->text, "old record");
  // The old daemon is pinged and shut down as before, but the new one is never asked to record.
  EXPECT_EQ(fakeLog(), "record\nping\nshutdown\nSIGTERM\n");
  // The client is now connected to the new daemon.
  Result<protocol::DaemonResponse> next = call(c, protocol::opRequest("ping"));
  ASSERT_TRUE(next.ok());
  EXPECT_EQ(next->version, "0.4.3");
}

TEST_F(ClientTest, OldDaemonThatHonoursShutdownLeavesAStalePidFile) {
  testing::FakeOptions o;
  o.exit_on_shutdown = true;
  ASSERT_GT(fake(o), 0);
  Result<int> fd = quietConnect(sock);
  ASSERT_TRUE(fd.ok());
  Client c = finish(*fd, sock, true);
  Result<protocol::DaemonResponse> r = call(c, protocol::opRequest("ping"));
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->version, "0.4.3");
  // No SIGTERM is logged: the fake exited on shutdown, leaving a pid file whose lock nobody holds.
  EXPECT_EQ(fakeLog(), "ping\nping\nshutdown\n");
}

TEST_F(ClientTest, NoReplacementWithoutAutomaticStart) {
  ASSERT_GT(fake({}), 0);
  Result<int> fd = quietConnect(sock);
  ASSERT_TRUE(fd.ok());
  Client c = finish(*fd, sock, false);
  Result<protocol::DaemonResponse> r = call(c, protocol::opRequest("ping"));
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->version, "0.4.2");
  // Without auto_start the old version's reply is accepted and nothing follows the single ping.
  EXPECT_EQ(fakeLog(), "ping\n");
}

}  // namespace
}  // namespace vantrel::client
