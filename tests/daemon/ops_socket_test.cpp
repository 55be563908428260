// The operations end to end: the real daemon on a private socket, spoken to
// one request line at a time, through every operation and its error
// replies. (A daemon killed while records stream in: crash_test.cpp.)
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <set>

#include "common/config.h"
#include "daemon/harness.h"
#include "daemon/ops_fixture.h"
#include "daemon/protocol.h"

namespace vantrel {
namespace {

using protocol::DaemonRequest;
using protocol::DaemonResponse;
using testing::request;
using testing::TempDir;

// Builds the exact line an error reply is expected to be: ok is false, the version and message are
// filled in, and every other key is written as null in a fixed order. Because tests compare whole
// lines against it, any extra field in an error reply makes the comparison fail.
std::string errorLine(const std::string& message) {
  return std::string("{\"ok\":false,\"version\":\"") + std::string(kVersion) + "\",\"error\":\"" + message +
         "\",\"id\":null,\"count\":null,\"text\":null,\"hits\":null,\"warning\":null,\"socket_path\":null,"
         "\"store_path\":null}";
}

// Builds the exact line for a success reply whose only payload is a count. Touch, confirm, pin,
// unpin, done and forget are each expected to reply in this form.
std::string countLine(uint64_t count) {
  return std::string("{\"ok\":true,\"version\":\"") + std::string(kVersion) +
         "\",\"error\":null,\"id\":null,\"count\":" + std::to_string(count) +
         ",\"text\":null,\"hits\":null,\"warning\":null,\"socket_path\":null,\"store_path\":null}";
}

/// One connection that stays open, as a client's does.
struct Connection {
  // connectRaw can leave fd negative. The line() overloads then return nullopt and call() reports
  // "<no reply>" instead of using a bad descriptor.
  explicit Connection(const std::string& socket_path) : fd(testing::connectRaw(socket_path)) {}
  ~Connection() {
    if (fd >= 0) ::close(fd);
  }
  // The daemon reads one request per newline-terminated line, so the newline is appended here.
  // Replies are read one line at a time on the same open connection, as a client would read them.
  std::optional<std::string> line(const std::string& text) {
    if (fd < 0 || !testing::sendRaw(fd, text + "\n")) return std::nullopt;
    return testing::readLine(fd);
  }
  // Serialises with the same writer a client uses, so the bytes sent are the real wire form of the
  // request.
  std::optional<std::string> line(const DaemonRequest& req) {
    std::string text;
    protocol::writeRequest(text, req);
    return line(text);
  }
  // A missing reply and an unparseable reply both become error responses with a marker text. A
  // failing assertion on ok or error then shows which step broke, instead of dereferencing an
  // empty result.
  DaemonResponse call(const DaemonRequest& req) {
    std::optional<std::string> l = line(req);
    if (!l) return protocol::errorResponse("<no reply>");
    Result<DaemonResponse> r = protocol::parseResponse(*l);
    return r ? std::move(*r) : protocol::errorResponse("<unreadable reply>");
  }
  int fd;
};

// Each test gets its own temporary directory for the socket, the state file and the daemon's
// stderr. Tests therefore never share a daemon or a store.
class OpsSocket : public ::testing::Test {
 protected:
  void SetUp() override { sock = dir.file("d.sock"); }
  // The daemon is first asked to stop through its socket. Then every child pid ever started is
  // killed, including the one from a restart in the middle of a test.
  void TearDown() override {
    testing::stopDaemon(sock);
    for (pid_t p : children) testing::killChild(p);
  }
  // Can be called more than once per test. Each pid is kept so TearDown can kill it.
  pid_t start() {
    pid_t p = testing::startDaemon(testing::daemonEnv(sock, dir.file("state.json")), dir.file("stderr.txt"));
    children.push_back(p);
    return p;
  }
  // The worktree root is the test directory, so refs such as a.txt name files the test writes
  // there.
  DaemonRequest rec(std::string kind, std::string body) {
    DaemonRequest r = request("record");
    r.kind = std::move(kind);
    r.body = std::move(body);
    r.scope = "repo:/w";
    r.worktree_root = dir.path;
    r.author = "tester";
    return r;
  }
  static DaemonRequest withId(std::string op, uint64_t id) {
    DaemonRequest r = request(std::move(op));
    r.id = id;
    return r;
  }
  // Gives hit ids in reply order, or an empty list when the reply has no hits.
  static std::vector<uint64_t> ids(const DaemonResponse& r) {
    std::vector<uint64_t> out;
    for (const auto& h : r.hits.value_or(std::vector<protocol::ResponseHit>{})) out.push_back(h.id);
    return out;
  }

  TempDir dir;
  std::string sock;
  std::vector<pid_t> children;
};

TEST_F(OpsSocket, EveryOperationOverTheSocket) {
  testing::writeFileText(dir.file("a.txt"), "alpha");
  testing::writeFileText(dir.file("b.txt"), "beta");
  start();
  ASSERT_TRUE(testing::waitServing(sock));
  Connection c(sock);

  // record, a near duplicate, and a supersede.
  DaemonRequest first = rec("decision", "Use SQLite for the cache");
  // The ref ties #1 to a.txt, so editing a.txt later puts #1 under review.
  first.refs = std::vector<std::string>{"a.txt"};
  DaemonResponse r = c.call(first);
  ASSERT_TRUE(r.ok) << r.error.value_or("");
  EXPECT_EQ(r.id, 1u);
  EXPECT_EQ(r.count, 1u);
  EXPECT_FALSE(r.warning);
  // The same body is still stored as #2, but with a warning. Only the first 31 characters are
  // compared, because the similarity score follows them.
  r = c.call(rec("decision", "Use SQLite for the cache"));
  EXPECT_EQ(r.id, 2u);
  EXPECT_EQ(r.warning.value_or("").substr(0, 31), "similar to #1 (decision, score ");
  DaemonRequest newer = rec("decision", "Use SQLite with WAL for the cache");
  // #3 replaces #2. Record's count is 3 here, which still includes the superseded #2.
  newer.supersedes = 2;
  r = c.call(newer);
  EXPECT_EQ(r.id, 3u);
  EXPECT_EQ(r.count, 3u);
  EXPECT_FALSE(r.warning);
  r = c.call(rec("todo", "Write the migration guide"));
  EXPECT_EQ(r.id, 4u);

  // recall and timeline see live entries only.
  DaemonRequest query = request("recall");
  query.text = "sqlite cache";
  // The query scope is a branch below repo:/w, yet entries recorded at repo:/w are expected to
  // match. Superseded #2 must be absent, and #1 must rank first.
  query.scope = "repo:/w/branch/dev";
  r = c.call(query);
  ASSERT_TRUE(r.ok) << r.error.value_or("");
  std::vector<uint64_t> found = ids(r);
  EXPECT_EQ(std::set<uint64_t>(found.begin(), found.end()), (std::set<uint64_t>{1, 3, 4}));
  EXPECT_EQ(found.front(), 1u);
  EXPECT_EQ(r.hits->front().body, "Use SQLite for the cache");
  EXPECT_EQ(r.hits->front().refs, (std::vector<std::string>{"a.txt"}));
  EXPECT_EQ(r.hits->front().author, "tester");
  EXPECT_EQ(r.hits->front().freshness, "created just now");
  query.kind = "todo";
  EXPECT_EQ(ids(c.call(query)), (std::vector<uint64_t>{4}));
  r = c.call(request("timeline"));
  EXPECT_EQ(r.count, 3u);
  // Timeline is newest first and leaves out superseded #2, so its count is 3. The hit at position
  // 1 is #3, which names #2.
  EXPECT_EQ(ids(r), (std::vector<uint64_t>{4, 3, 1}));
  EXPECT_EQ(r.hits->at(1).supersedes, 2u);

  // touch and confirm, pin and unpin.
  EXPECT_EQ(c.line(withId("touch", 1)), countLine(4));
  EXPECT_EQ(c.line(withId("confirm", 1)), countLine(4));
  EXPECT_EQ(c.line(withId("pin", 3)), countLine(4));
  r = c.call(request("header"));
  EXPECT_NE(r.text->find("\nPinned:\n- #3 [decision, "), std::string::npos) << *r.text;
  EXPECT_NE(r.text->find("just now] Use SQLite with WAL for the cache (supersedes #2)\n"), std::string::npos);
  EXPECT_EQ(c.line(withId("unpin", 3)), countLine(4));

  // refs: a changed file puts #1 under review; refresh, move, dismiss.
  testing::writeFileText(dir.file("a.txt"), "alpha, edited");
  DaemonRequest header = request("header");
  header.scope = "repo:/w";
  r = c.call(header);
  // With an explicit scope, the header opens with a 32-character title line naming that scope.
  EXPECT_EQ(r.text->substr(0, 32), "## agent-vantrel state: repo:/w\n");
  EXPECT_NE(r.text->find("\nNeeds review:\n- #1 [decision, confirmed just now, needs review] Use SQLite for the "
                         "cache [refs changed: a.txt] [actions: touch #1, supersede #1, refs refresh #1, refs move "
                         "#1 <old-ref> <new-ref>, refs dismiss #1 <ref>]\n"),
            std::string::npos)
      << *r.text;
  DaemonRequest decisions = request("timeline");
  decisions.kind = "decision";
  r = c.call(decisions);
  ASSERT_EQ(r.count, 2u);
  // The order of the two decisions is not relied on; the hit with id 1 is picked out either way.
  const protocol::ResponseHit& h1 = r.hits->at(0).id == 1 ? r.hits->at(0) : r.hits->at(1);
  EXPECT_EQ(h1.id, 1u);
  ASSERT_EQ(h1.ref_statuses.size(), 1u);
  EXPECT_EQ(h1.ref_statuses[0].ref, "a.txt");
  EXPECT_EQ(h1.ref_statuses[0].status, "changed");
  // An edited file gives no suggested replacement. #1 is not stale, and confirmed_at is set by the
  // earlier confirm.
  EXPECT_FALSE(h1.ref_statuses[0].suggestion);
  EXPECT_FALSE(h1.stale);
  EXPECT_TRUE(h1.confirmed_at);
  DaemonRequest refs = withId("refs", 1);
  // Refresh accepts the current file contents, so "Needs review" leaves the header. The count
  // stays 4.
  refs.action = "refresh";
  r = c.call(refs);
  EXPECT_EQ(r.text, "Refreshed #1: 1 tracked, 0 missing, 1 total.");
  EXPECT_EQ(r.count, 4u);
  EXPECT_EQ(c.call(header).text->find("Needs review"), std::string::npos);
  // Move needs the worktree root so the new ref b.txt can be resolved. #1 keeps 1 ref in total.
  refs.action = "move";
  refs.ref_name = "a.txt";
  refs.new_ref = "b.txt";
  refs.worktree_root = dir.path;
  EXPECT_EQ(c.call(refs).text, "Moved ref on #1: a.txt -> b.txt. 1 total.");
  // Dismissing the only ref leaves #1 with none.
  refs.action = "dismiss";
  refs.ref_name = "b.txt";
  refs.new_ref.reset();
  EXPECT_EQ(c.call(refs).text, "Dismissed ref on #1: b.txt. 0 total.");

  // handoff, activity, done, forget.
  DaemonRequest handoff = request("handoff");
  handoff.scope = "repo:/w";
  r = c.call(handoff);
  EXPECT_EQ(r.text->substr(0, 38), "# For the next agent\n\nScope: repo:/w\n\n");
  EXPECT_NE(r.text->find("\nOpen todos:\n- #4 [todo, created just now] Write the migration guide\n"),
            std::string::npos);
  EXPECT_NE(r.text->find("\nClose loop:\n"), std::string::npos);
  // With nothing to report, activity is expected to give empty text and no count.
  r = c.call(request("activity"));
  EXPECT_EQ(r.text, "");
  EXPECT_FALSE(r.count);
  EXPECT_EQ(c.line(withId("done", 4)), countLine(4));
  EXPECT_EQ(c.line(withId("done", 4)), countLine(4));
  // Forgetting #2 drops the stored count from 4 to 3.
  EXPECT_EQ(c.line(withId("forget", 2)), countLine(3));

  // Error replies carry nothing else, and the connection goes on.
  EXPECT_EQ(c.line(withId("forget", 2)), errorLine("unknown id"));
  // Op and kind names are matched exactly, so "Ping" and "Decision" are refused.
  EXPECT_EQ(c.line(R"({"op":"Ping"})"), errorLine("unknown op"));
  EXPECT_EQ(c.line(R"({"op":"record","body":"b"})"), errorLine("record requires kind"));
  EXPECT_EQ(c.line(R"({"op":"record","kind":"Decision"})"), errorLine("unknown kind"));
  EXPECT_EQ(c.line(R"({"op":"record","kind":"note"})"), errorLine("record requires body"));
  // Three values do not match the model's vector length.
  EXPECT_EQ(c.line(R"({"op":"record","kind":"note","body":"b","embedding":[1,2,3]})"),
            errorLine("embedding dimension does not match the model"));
  // Some errors come back as their error name rather than a sentence, as here and for RefNotFound
  // below.
  EXPECT_EQ(c.line(R"({"op":"record","kind":"note","body":"b","supersedes":77})"), errorLine("SupersedesUnknownId"));
  EXPECT_EQ(c.line(R"({"op":"recall"})"), errorLine("recall requires query text"));
  EXPECT_EQ(c.line(R"({"op":"done"})"), errorLine("done requires id"));
  // Confirm without an id is expected to report the touch message.
  EXPECT_EQ(c.line(R"({"op":"confirm"})"), errorLine("touch requires id"));
  EXPECT_EQ(c.line(R"({"op":"unpin","id":99})"), errorLine("unknown id"));
  EXPECT_EQ(c.line(R"({"op":"refs","id":1})"), errorLine("refs requires action"));
  EXPECT_EQ(c.line(R"({"op":"refs","id":1,"action":"rename"})"), errorLine("unknown refs action"));
  EXPECT_EQ(c.line(R"({"op":"refs","id":1,"action":"move","new_ref":"b.txt"})"),
            errorLine("refs move requires ref_name"));
  EXPECT_EQ(c.line(R"({"op":"refs","id":1,"action":"move","ref_name":"zz","new_ref":"b.txt"})"),
            errorLine("RefNotFound"));
  EXPECT_EQ(c.line(R"({"op":"forget"})"), errorLine("forget requires id"));
  EXPECT_EQ(c.call(request("info")).count, 3u);

  // What was acknowledged survives a restart.
  const std::string before = c.line(request("timeline")).value_or("a");
  // The restart uses the same state file, so the timeline line should come back byte for byte.
  testing::stopDaemon(sock);
  start();
  ASSERT_TRUE(testing::waitServing(sock));
  Connection again(sock);
  EXPECT_EQ(again.line(request("timeline")).value_or("b"), before);
  EXPECT_EQ(again.call(request("info")).count, 3u);
  // Ids are not reused after a restart or a forget. With #1 to #4 used, the next id is 5.
  EXPECT_EQ(again.call(rec("note", "after the restart")).id, 5u);
}

// A limit of 2^64-1 is the largest value the parser accepts. Each of the four listing ops must
// still answer ok rather than fail.
TEST_F(OpsSocket, AHugeLimitAnswersNormally) {
  start();
  ASSERT_TRUE(testing::waitServing(sock));
  Connection c(sock);
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(c.call(rec("decision", "decision number " + std::to_string(i))).ok);
  for (const char* op : {"recall", "timeline", "header", "handoff"}) {
    // The line is sent raw because the value is exactly UINT64_MAX. Text is included so recall,
    // which requires it, is also valid.
    std::string line = std::string(R"({"op":")") + op + R"(","text":"decision","limit":18446744073709551615})";
    Result<DaemonResponse> r = protocol::parseResponse(c.line(line).value_or(""));
    ASSERT_TRUE(r.ok()) << op;
    EXPECT_TRUE(r->ok) << op << " " << r->error.value_or("");
  }
}

}  // namespace
}  // namespace vantrel
