// The extraction client: the exact request body, the reading of replies, and
// real exchanges with a python3 http.server on loopback in every encoding the
// client must decode, over TLS with a test CA, and against servers that fail
// or never answer.
#include "daemon/extractor.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <bit>
#include <chrono>
#include <cstdlib>
#include <tuple>
#include <utility>
#include <vector>

#include "common/json.h"
#include "common/os.h"
#include "daemon/harness.h"
#include "daemon/llm_server.h"

namespace vantrel::extractor {
namespace {

namespace llm = testing::llm;

// A reply holding two candidates. It is the real server's default reply, and expectTwoEntries
// checks it field by field.
const std::string kTwoEntries =
    R"({"entries":[{"kind":"decision","body":"Use SQLite for the cache"},{"kind":"todo","body":"Fix the flaky test"}]})";

TEST(ExtractorRequest, BodyIsTheExactGenerateRequest) {
  // The instruction is pinned at 520 bytes, so any change to it fails here first. The prompt is
  // the instruction followed directly by the transcript. Quotes, newlines and the tab are
  // JSON-escaped, while "é" stays raw UTF-8. The body also fixes the model, streaming off, the
  // output schema with its four kinds, keep_alive and temperature 0.
  EXPECT_EQ(kInstruction.size(), 520u);
  const std::string expected =
      R"({"model":"llama3.2","prompt":"You are extracting durable project memory from the tail of a coding-agent\n)"
      R"(session transcript (JSONL). From the transcript ONLY, extract concrete\n)"
      R"(architectural decisions made, dead ends or rejected approaches (with the\n)"
      R"(reason), explicit todos that remain, and important non-obvious findings.\n)"
      R"(Ignore chit-chat, tool noise, file dumps, and transient details. One\n)"
      R"(concise sentence per entry, in your own words. At most 8 entries. Do not\n)"
      R"(invent entries; if nothing durable stands out, return an empty list.\n)"
      R"(\n)"
      R"(Transcript tail:\n{\"role\":\"user\"}\tcafé","stream":false,)"
      R"("format":{"type":"object","properties":{"entries":{"type":"array","items":{"type":"object",)"
      R"("properties":{"kind":{"type":"string","enum":["decision","rejected","todo","finding"]},)"
      R"("body":{"type":"string"}},"required":["kind","body"]}}},"required":["entries"]},)"
      R"("keep_alive":"5m","options":{"temperature":0}})";
  EXPECT_EQ(requestBody("llama3.2", "{\"role\":\"user\"}\tcaf\xc3\xa9"), expected);
}

TEST(ExtractorRequest, TailCutInsideACharacterStillSendsAStringPrompt) {
  // The last byte of "é" without its lead byte, as a byte-cut tail begins.
  const std::string body = requestBody("m", "\xa9 rest\xff");
  Result<json::Value> v = json::parse(body);
  ASSERT_TRUE(v.ok());
  const json::Value* prompt = v->find("prompt");
  ASSERT_NE(prompt, nullptr);
  ASSERT_TRUE(prompt->isString());
  EXPECT_EQ(prompt->text, std::string(kInstruction) + "\xef\xbf\xbd rest\xef\xbf\xbd");
}

// One raw reply and the number of candidates it should give.
struct ReplyCase {
  const char* name;
  std::string body;
  std::optional<size_t> count;  ///< none: the reply is unusable
};

TEST(ExtractorReply, ReadsOnlyWellFormedReplies) {
  // Twelve "note" candidates whose bodies run from "entry 0" to "entry 11".
  std::string twelve = R"({"entries":[)";
  for (int i = 0; i < 12; ++i) twelve += std::string(i ? "," : "") + R"({"kind":"note","body":"entry )" + std::to_string(i) + "\"}";
  twelve += "]}";
  // A reply is usable only if it is JSON whose "response" occurs once and is a string or a number
  // array, with nothing trailing. The response text must be an object whose "entries", if present,
  // is an array. Every candidate needs a string body. A missing key gives 0 entries. Extra keys
  // and unknown kinds are kept, and lists over eight are cut to eight. A bad ninth candidate still
  // rejects the whole reply, so all candidates are checked before the cut.
  const ReplyCase cases[] = {
      {"two entries", llm::replyWith(kTwoEntries), 2},
      {"empty list", llm::replyWith(R"({"entries":[]})"), 0},
      {"no entries key", llm::replyWith(R"({"summary":"nothing"})"), 0},
      {"twelve keep eight", llm::replyWith(twelve), 8},
      {"extra key in a candidate", llm::replyWith(R"({"entries":[{"kind":"finding","body":"b","confidence":0.9}]})"), 1},
      {"kind outside the schema", llm::replyWith(R"({"entries":[{"kind":"risk","body":"b"}]})"), 1},
      {"response as byte array", R"({"response":[123,125]})", 0},
      {"sentence instead of JSON", llm::replyWith("I found nothing durable."), std::nullopt},
      {"reply not JSON", "<html>busy</html>", std::nullopt},
      {"response repeated", R"({"response":"{}","response":"{}"})", std::nullopt},
      {"response missing", R"({"done":true})", std::nullopt},
      {"response a number", R"({"response":7})", std::nullopt},
      {"trailing bytes", llm::replyWith(kTwoEntries) + "x", std::nullopt},
      {"entries null", llm::replyWith(R"({"entries":null})"), std::nullopt},
      {"entries an object", llm::replyWith(R"({"entries":{}})"), std::nullopt},
      {"candidate lacks body", llm::replyWith(R"({"entries":[{"kind":"todo"}]})"), std::nullopt},
      {"body a number", llm::replyWith(R"({"entries":[{"kind":"todo","body":3}]})"), std::nullopt},
      {"bad ninth candidate", llm::replyWith(twelve.substr(0, twelve.size() - 2) + R"(,{"kind":"x"}]})"), std::nullopt},
      {"list not an object", llm::replyWith("[]"), std::nullopt},
  };
  for (const ReplyCase& c : cases) {
    std::optional<std::vector<ExtractedEntry>> got = parseReply(c.body);
    ASSERT_EQ(got.has_value(), c.count.has_value()) << c.name;
    if (got) {
      EXPECT_EQ(got->size(), *c.count) << c.name;
    }
  }
  // The eight kept are the first eight, in order.
  std::optional<std::vector<ExtractedEntry>> kept = parseReply(llm::replyWith(twelve));
  ASSERT_TRUE(kept);
  EXPECT_EQ(kept->front().body, "entry 0");
  EXPECT_EQ(kept->back().body, "entry 7");
  // A kind outside the schema is kept as written.
  std::optional<std::vector<ExtractedEntry>> odd = parseReply(llm::replyWith(R"({"entries":[{"kind":"risk","body":"b"}]})"));
  ASSERT_TRUE(odd);
  EXPECT_EQ(odd->front().kind, "risk");
}

// ---- Against a real server -------------------------------------------------------

class ExtractorHttp : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!llm::havePython()) GTEST_SKIP() << "python3 is needed for the test server";
    // The server serves from dir.path, and its reply starts out as the two-entry text.
    ASSERT_TRUE(server.start(dir.path));
    server.setReply(llm::replyWith(kTwoEntries));
  }

  ExtractSettings settings(const std::string& url) const {
    ExtractSettings s;
    s.url = url;
    s.model = "llama3.2";
    // A 20 s limit, which leaves room for every encoding exchange.
    s.total_timeout_ms = 20'000;
    return s;
  }

  testing::TempDir dir;
  llm::Server server;
};

void expectTwoEntries(const std::vector<ExtractedEntry>& got, const std::string& what) {
  ASSERT_EQ(got.size(), 2u) << what;
  EXPECT_EQ(got[0].kind, "decision") << what;
  EXPECT_EQ(got[0].body, "Use SQLite for the cache") << what;
  EXPECT_EQ(got[1].kind, "todo") << what;
  EXPECT_EQ(got[1].body, "Fix the flaky test") << what;
}

TEST_F(ExtractorHttp, DecodesEveryBodyForm) {
  std::vector<std::string> modes = {"plain", "chunked", "gzip", "gzip-chunked", "deflate"};
  // The zstd mode is tested only when the zstd command can compress dir/reply into dir/reply.zst.
  if (llm::sh("zstd -q -f -o " + dir.file("reply.zst") + " " + dir.file("reply")))
    modes.push_back("zstd");
  else
    std::cerr << "[ note ] zstd command not found: the zstd reply is not tested\n";
  // Every encoding must decode to the same two entries.
  for (const std::string& mode : modes) expectTwoEntries(extract(settings(server.url(mode)), "transcript"), mode);
}

TEST_F(ExtractorHttp, PostsTheRequestAsJsonWithoutExpect) {
  // A 30,000-byte transcript. The request line must be a POST to the mode's path with a JSON
  // content type and no Expect header. The body must equal requestBody exactly.
  const std::string text = "{\"type\":\"assistant\"}\n" + std::string(30'000, 'x');
  expectTwoEntries(extract(settings(server.url("plain")), text), "plain");
  const std::string head = server.lastHead();
  EXPECT_EQ(head.substr(0, head.find('\n')), "POST /plain");
  EXPECT_NE(head.find("content-type: application/json\n"), std::string::npos) << head;
  EXPECT_EQ(head.find("expect:"), std::string::npos) << head;
  EXPECT_EQ(server.lastBody(), requestBody("llama3.2", text));
}

TEST_F(ExtractorHttp, ProxyVariablesAreIgnored) {
  ::setenv("http_proxy", "http://127.0.0.1:9", 1);
  ::setenv("HTTP_PROXY", "http://127.0.0.1:9", 1);
  ::setenv("ALL_PROXY", "http://127.0.0.1:9", 1);
  std::vector<ExtractedEntry> got = extract(settings(server.url("plain")), "t");
  ::unsetenv("http_proxy");
  ::unsetenv("HTTP_PROXY");
  ::unsetenv("ALL_PROXY");
  expectTwoEntries(got, "through a proxy setting");
}

TEST_F(ExtractorHttp, FailuresGiveNoCandidate) {
  // A 500 status, a redirect, an invalid URL, file: and ftp: schemes, and a response that is not
  // JSON all give an empty list. The request counter shows the redirect was not followed.
  EXPECT_TRUE(extract(settings(server.url("status500")), "t").empty());
  const size_t before = server.requests();
  EXPECT_TRUE(extract(settings(server.url("redirect")), "t").empty());
  EXPECT_EQ(server.requests(), before + 1) << "a redirect must not be followed";
  EXPECT_TRUE(extract(settings("not a url"), "t").empty());
  EXPECT_TRUE(extract(settings("file:///etc/hostname"), "t").empty());
  EXPECT_TRUE(extract(settings("ftp://127.0.0.1:" + std::to_string(server.port) + "/"), "t").empty());
  server.setReply("{\"response\": \"I would rather not.\"}");
  EXPECT_TRUE(extract(settings(server.url("plain")), "t").empty());
}

TEST_F(ExtractorHttp, UnreachableServerGivesNoCandidate) {
  const std::string url = server.url("plain");
  // Once the server is stopped, nothing answers at that URL.
  server.stop();
  EXPECT_TRUE(extract(settings(url), "t").empty());
}

TEST_F(ExtractorHttp, SilentServerIsBoundedByTheTimeLimit) {
  ExtractSettings s = settings(server.url("hang"));
  // A 500 ms limit. The 30 s bound and the single counted request show that the limit ended the
  // call and that there was no retry.
  s.total_timeout_ms = 500;
  const auto start = std::chrono::steady_clock::now();
  EXPECT_TRUE(extract(s, "t").empty());
  const auto waited = std::chrono::steady_clock::now() - start;
  // The server holds the request for a minute; only the limit ends it early.
  EXPECT_LT(waited, std::chrono::seconds(30));
  EXPECT_EQ(server.requests(), 1u);
}

TEST_F(ExtractorHttp, DecodedReplyIsCappedAt16MiB) {
  // The 15 MiB decoded body is read in full, while the "bomb" reply is refused and gives no
  // candidate.
  expectTwoEntries(extract(settings(server.url("padded")), "t"), "15 MiB decoded");
  EXPECT_TRUE(extract(settings(server.url("bomb")), "t").empty());
}

TEST(ExtractorTls, VerifiesTheServerCertificate) {
  if (!llm::havePython()) GTEST_SKIP() << "python3 is needed for the test server";
  testing::TempDir dir;
  std::optional<llm::TestCa> ca = llm::makeTestCa(dir.path);
  if (!ca) GTEST_SKIP() << "openssl is needed to make the test CA";
  llm::Server server;
  ASSERT_TRUE(server.start(dir.path, ca));
  server.setReply(llm::replyWith(kTwoEntries));

  ExtractSettings s;
  // The second argument asks for an https URL.
  s.url = server.url("gzip", true);
  s.model = "llama3.2";
  s.total_timeout_ms = 20'000;
  // Against the system roots the test CA is unknown: no exchange.
  EXPECT_TRUE(extract(s, "t").empty());
  // Zero requests: the failed certificate check ended the exchange before any request reached the
  // handler.
  EXPECT_EQ(server.requests(), 0u);
  // With the test CA given as ca_file, the same URL succeeds.
  s.ca_file = ca->ca_cert;
  expectTwoEntries(extract(s, "t"), "https");
}

// ---- Who runs a loopback server -------------------------------------------------------------

TEST(ExtractorServerOwner, LoopbackAddresses) {
  const std::vector<std::pair<const char*, bool>> cases = {
      {"127.0.0.1", true},    {"127.8.9.10", true}, {"::1", true},       {"::ffff:127.0.0.1", true},
      {"128.0.0.1", false},   {"10.0.0.1", false},  {"::2", false},      {"::ffff:10.0.0.1", false},
      {"localhost", false},   {"", false},
  };
  for (const auto& [ip, want] : cases) EXPECT_EQ(isLoopback(ip), want) << ip;
}

TEST(ExtractorServerOwner, OnlyThisUserRootAndSystemAccountsAreTrusted) {
  // With me = 1500, the trusted owners are 1500, 0 and uids below 1000. Every uid from 1000 up
  // other than me is refused.
  const uint32_t me = 1500;
  const std::vector<std::tuple<const char*, uint32_t, bool>> cases = {
      {"this user", me, true},
      {"root", 0, true},
      {"a system account (a packaged service)", 999, true},
      {"the first login account", 1000, false},
      {"another login account", 1501, false},
      {"the last of Debian's login accounts", 60000, false},
      {"just past them", 60001, false},
      {"nobody, also an owner unmapped in a user namespace", 65534, false},
      {"a uid past Debian's range", 70000, false},
      {"a rootless container's subordinate uid", 165536, false},
      {"the largest valid uid", 4294967294u, false},
  };
  for (const auto& [name, uid, want] : cases) EXPECT_EQ(trustedServerOwner(uid, me), want) << name;
  // Root's own server, and system accounts for a daemon run by one.
  EXPECT_TRUE(trustedServerOwner(0, 0));
  EXPECT_TRUE(trustedServerOwner(70000, 70000));
  EXPECT_FALSE(trustedServerOwner(1500, 0));
}

TEST(ExtractorServerOwner, OwnerIsReadFromTheMirroredSocketLine) {
  // The fixtures hold addresses in a little-endian host's order, so they are skipped elsewhere.
  if constexpr (std::endian::native != std::endian::little) GTEST_SKIP() << "the fixtures are a little-endian kernel's";
  // Server 127.0.0.1:11434, client 127.0.0.1:54321, as the kernel writes them;
  // the listener itself and the client's end are listed too, with other uids.
  const std::string v4_head =
      "  sl  local_address rem_address   st tx_queue rx_queue tr tm->when retrnsmt   uid  timeout inode\n"
      "   0: 0100007F:2CAA 00000000:0000 0A 00000000:00000000 00:00000000 00000000  2000        0 11 1 0 100 0 0 10 0\n"
      "   1: 0100007F:D431 0100007F:2CAA 01 00000000:00000000 00:00000000 00000000     0        0 12 1 0 20 4 30 10\n";
  const std::string v4_server = "   2: 0100007F:2CAA 0100007F:D431 01 00000000:00000000 00:00000000 00000000  ";
  const std::string v6_head =
      "  sl  local_address                         remote_address                        st tx_queue rx_queue tr "
      "tm->when retrnsmt   uid  timeout inode\n";
  // A dual-stack listener sees the IPv4 client as ::ffff:127.0.0.1.
  const std::string v6_mapped =
      "   0: 0000000000000000FFFF00000100007F:2CAA 0000000000000000FFFF00000100007F:D431 01 "
      "00000000:00000000 00:00000000 00000000  ";
  const std::string v6_loop =
      "   0: 00000000000000000000000001000000:2CAA 00000000000000000000000001000000:D431 01 "
      "00000000:00000000 00:00000000 00000000  ";
  struct Case {
    const char* name;
    std::string table;
    bool v6;
    const char* ip;
    std::optional<uint32_t> want;
  };
  // The uid is read as a decimal 32-bit number; a final line without a line feed still counts.
  // Text, a sign, a value past 32 bits, a missing field or an address of the wrong family give no
  // owner. Only the server-side line counts, not the listener's or the client's.
  const Case cases[] = {
      {"IPv4 server", v4_head + v4_server + "2000 0 13 1\n", false, "127.0.0.1", 2000},
      {"last line without a line feed", v4_head + v4_server + "165536 0 13 1", false, "127.0.0.1", 165536},
      {"dual-stack server, IPv4 client", v6_head + v6_mapped + "1000 0 13 1\n", true, "127.0.0.1", 1000},
      {"IPv6 server", v6_head + v6_loop + "0 0 13 1\n", true, "::1", 0},
      {"no line for the connection", v4_head, false, "127.0.0.1", std::nullopt},
      {"empty table (an unreadable file)", "", false, "127.0.0.1", std::nullopt},
      {"uid not a number", v4_head + v4_server + "x 0 13 1\n", false, "127.0.0.1", std::nullopt},
      {"uid negative", v4_head + v4_server + "-1 0 13 1\n", false, "127.0.0.1", std::nullopt},
      {"uid beyond 32 bits", v4_head + v4_server + "4294967296 0 13 1\n", false, "127.0.0.1", std::nullopt},
      {"line cut before the uid", v4_head + v4_server + "\n", false, "127.0.0.1", std::nullopt},
      {"IPv6 address in the IPv4 table", v4_head + v4_server + "0\n", false, "::1", std::nullopt},
  };
  // Arguments are the table, the IPv6 flag, then the server's address and port and the client's
  // address and port.
  for (const Case& c : cases)
    EXPECT_EQ(socketOwnerInTable(c.table, c.v6, c.ip, 11434, c.ip, 54321), c.want) << c.name;
}

/// A listener on loopback run by another user, in a child process:
/// it accepts one connection and reports how many bytes it received.
struct ForeignListener {
  // The child's pid, or -1 if the pipes or the fork failed.
  pid_t pid = -1;
  // The port the child listens on; 0 when setup failed.
  uint16_t port = 0;
  // Read end of the pipe that carries the byte count.
  int report = -1;

  explicit ForeignListener(uid_t uid) {
    int ready[2], counted[2];
    // Both pipes are close-on-exec.
    if (::pipe2(ready, O_CLOEXEC) != 0 || ::pipe2(counted, O_CLOEXEC) != 0) return;
    pid = ::fork();
    if (pid == 0) {
      // Only system calls from here: the test process has other threads.
      if (::setgid(uid) != 0 || ::setuid(uid) != 0) ::_exit(2);
      int s = ::socket(AF_INET, SOCK_STREAM, 0);
      sockaddr_in a{};
      a.sin_family = AF_INET;
      // Port 0 lets the kernel choose a port, and getsockname reads the chosen port back.
      a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      socklen_t len = sizeof a;
      if (s < 0 || ::bind(s, reinterpret_cast<sockaddr*>(&a), len) != 0 || ::listen(s, 4) != 0 ||
          ::getsockname(s, reinterpret_cast<sockaddr*>(&a), &len) != 0)
        ::_exit(3);
      const uint16_t p = ntohs(a.sin_port);
      if (::write(ready[1], &p, sizeof p) != sizeof p) ::_exit(4);
      int c = ::accept(s, nullptr, nullptr);
      char buf[4096];
      int64_t total = 0;
      // Counts bytes until the client closes or a read fails.
      for (ssize_t n; (n = ::read(c, buf, sizeof buf)) > 0;) total += n;
      (void)!::write(counted[1], &total, sizeof total);
      ::_exit(0);
    }
    ::close(ready[1]);
    ::close(counted[1]);
    report = counted[0];
    // If the fork failed or the child ended before writing its port, port is 0 and the test's
    // ASSERT stops.
    if (pid < 0 || ::read(ready[0], &port, sizeof port) != sizeof port) port = 0;
    ::close(ready[0]);
  }
  ~ForeignListener() {
    if (report >= 0) ::close(report);
    // SIGKILL and then waitpid, so the child cannot stay blocked in accept or read.
    if (pid > 0) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, nullptr, 0);
    }
  }
  /// Bytes the listener received before the client closed; -1 when unknown.
  int64_t received() const {
    // Blocks until the child writes its count, which happens after the client closed the
    // connection.
    int64_t total = -1;
    return ::read(report, &total, sizeof total) == sizeof total ? total : -1;
  }
};

TEST(ExtractorServerOwner, AnotherUsersListenerGetsNoTranscript) {
  if (::geteuid() != 0) GTEST_SKIP() << "running a listener as another user needs root";
  // A login account, one past Debian's range, a rootless container's.
  for (const uid_t uid : {1001u, 70000u, 165536u}) {
    ForeignListener listener(uid);
    ASSERT_NE(listener.port, 0) << uid;
    ExtractSettings s;
    s.url = "http://127.0.0.1:" + std::to_string(listener.port) + "/api/generate";
    s.model = "llama3.2";
    s.total_timeout_ms = 5'000;  // were the request sent, no reply would come
    EXPECT_TRUE(extract(s, "the transcript: a deploy key is sk-live-1234").empty()) << uid;
    // 0 means the client connected, refused the owner and closed without sending a byte.
    EXPECT_EQ(listener.received(), 0) << uid;
  }
}

TEST_F(ExtractorHttp, ServerWhoseOwnerCannotBeFoundGetsNoTranscript) {
  // Our own server, but no socket table to prove it: nothing is sent.
  ExtractSettings s = settings(server.url("plain"));
  // A missing table directory means no owner can be shown, and nothing is sent.
  s.proc_net = dir.file("no-such-dir");
  EXPECT_TRUE(extract(s, "t").empty());
  // Tables that can be read but do not list the connection.
  ASSERT_EQ(::mkdir(dir.file("net").c_str(), 0700), 0);
  // Header-only tables can be read but list no connection.
  const std::string head = "  sl  local_address rem_address   st tx_queue rx_queue tr tm->when retrnsmt   uid\n";
  ASSERT_TRUE(os::writeFile(dir.file("net/tcp"), head).ok());
  ASSERT_TRUE(os::writeFile(dir.file("net/tcp6"), head).ok());
  s.proc_net = dir.file("net");
  EXPECT_TRUE(extract(s, "t").empty());
  // Neither attempt reached the server's handler.
  EXPECT_EQ(server.requests(), 0u);
  // With the real tables the owner is this user, and the exchange goes ahead.
  s.proc_net = std::string(kProcNet);
  expectTwoEntries(extract(s, "t"), "with the real tables");
}

}  // namespace
}  // namespace vantrel::extractor
