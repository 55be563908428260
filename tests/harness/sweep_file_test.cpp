// "sweep-file <transcript> <scope>" and the "PreCompact" hook that starts it,
// end to end: the real executable, a daemon of its own, and a python3
// stand-in for the language-model server that records what it was sent.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "cli/client.h"
#include "common/json.h"
#include "daemon/extractor.h"
#include "daemon/llm_server.h"
#include "harness/harness_test_util.h"
#include "harness/hooks.h"

namespace vantrel::testing {
namespace {

// realpath turns VANTREL_BINARY into an absolute path when it resolves, so argv[0] stays usable
// when the child is started from the temp dir. Otherwise the path is used as given.
std::string binary() {
  char buf[4096];
  return ::realpath(VANTREL_BINARY, buf) ? std::string(buf) : std::string(VANTREL_BINARY);
}

// The server returns this reply for every extraction. The tests expect only the first two entries
// to be stored, with "dead end" coming back as kind "rejected".
const std::string kCandidates =
    R"({"entries":[{"kind":"decision","body":"Keep the importer single-threaded"},)"
    R"({"kind":"dead end","body":"Batching inserts deadlocked the replica"},)"
    R"({"kind":"todo","body":"tiny"}]})";

class SweepFile : public ::testing::Test {
 protected:
  // The environment points HOME, the socket and the store into the temp dir, so runs share no
  // state with each other or with the user. The extraction URL targets the server's "gzip-chunked"
  // path.
  void SetUp() override {
    if (!llm::havePython()) GTEST_SKIP() << "python3 is needed for the test server";
    ASSERT_TRUE(server.start(dir.path));
    server.setReply(llm::replyWith(kCandidates));
    socket = dir / "d.sock";
    env = baseEnv();
    env["HOME"] = dir.path;
    env["AGENT_VANTREL_SOCKET"] = socket;
    env["AGENT_VANTREL_STORE"] = dir / "state.json";
    env["AGENT_VANTREL_EXTRACT_URL"] = server.url("gzip-chunked");
  }
  // Stops the daemon listening on this test's socket so it does not outlive the test.
  void TearDown() override { stopDaemon(socket); }

  // Whatever its arguments, including missing or extra ones, sweep-file is expected to exit with 0
  // and print nothing on either stream.
  void sweepFile(const std::vector<std::string>& args) {
    std::vector<std::string> argv = {binary(), "sweep-file"};
    argv.insert(argv.end(), args.begin(), args.end());
    RunResult r = run(argv, dir.path, env);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "");
  }

  /// The store's entries in a scope, newest first, through the daemon.
  std::vector<protocol::ResponseHit> timeline(const std::string& scope) {
    // An unreachable daemon or an answer without hits gives an empty list, which the callers' size
    // checks then report.
    Result<int> fd = client::quietConnect(socket);
    if (!fd) return {};
    client::Client c = client::finish(*fd, socket, false);
    protocol::DaemonRequest req = protocol::opRequest("timeline");
    req.scope = scope;
    Result<protocol::DaemonResponse> r = client::send(c, req);
    if (!r || !r->hits) return {};
    return *r->hits;
  }

  /// The prompt of the last request the server received.
  std::string lastPrompt() const {
    // Marker strings are returned instead of failing here, so the caller's EXPECT_EQ shows what
    // the server actually received.
    Result<json::Value> body = json::parse(server.lastBody());
    if (!body) return "(unparsable request)";
    const json::Value* p = body->find("prompt");
    return p && p->isString() ? p->text : "(no string prompt)";
  }

  // Every call writes the same file, so a later transcript replaces the earlier one.
  std::string transcript(const std::string& content) {
    spit(dir / "t.jsonl", content);
    return dir / "t.jsonl";
  }

  TempDir dir;
  llm::Server server;
  std::string socket;
  std::map<std::string, std::string> env;
};

TEST_F(SweepFile, RecordsTheTranscriptsEntriesOnce) {
  const std::string path = transcript("{\"type\":\"user\",\"text\":\"let us keep it simple\"}\n");
  // Arguments after the scope are ignored.
  sweepFile({path, "repo:/w/app", "ignored", "also ignored"});
  std::vector<protocol::ResponseHit> hits = timeline("repo:/w/app");
  // hits is newest first, so the entry extracted first is at index 1.
  ASSERT_EQ(hits.size(), 2u);
  EXPECT_EQ(hits[1].body, "Keep the importer single-threaded");
  EXPECT_EQ(hits[1].kind, "decision");
  EXPECT_EQ(hits[0].body, "Batching inserts deadlocked the replica");
  EXPECT_EQ(hits[0].kind, "rejected");
  for (const auto& h : hits) {
    EXPECT_EQ(h.author, "agent-vantrel-sweep");
    EXPECT_EQ(h.scope, "repo:/w/app");
  }
  // The transcript is shorter than the tail, so the prompt is the instruction followed by the
  // whole file.
  EXPECT_EQ(lastPrompt(), std::string(extractor::kInstruction) + "{\"type\":\"user\",\"text\":\"let us keep it simple\"}\n");

  // A second sweep of the same file asks the server again, since the request count reaches 2, but
  // the store still holds two entries: the repeated candidates are not added twice.
  sweepFile({path, "repo:/w/app"});
  EXPECT_EQ(server.requests(), 2u);
  EXPECT_EQ(timeline("repo:/w/app").size(), 2u);
}

TEST_F(SweepFile, SendsTheLastBytesOfTheTranscript) {
  // The content is 4 + kSweepTail bytes. The prompt must be exactly the last kSweepTail bytes,
  // which drops "HEAD" and keeps the 'Z' that marks the final byte.
  std::string content = "HEAD" + std::string(hooks::kSweepTail, 'x');
  content[content.size() - 1] = 'Z';
  sweepFile({transcript(content), "repo:/w/app"});
  ASSERT_EQ(server.requests(), 1u);
  EXPECT_EQ(lastPrompt(), std::string(extractor::kInstruction) + content.substr(4));

  // A tail that begins inside a character travels as bytes to the daemon,
  // which sends the server a string with U+FFFD for the broken character.
  std::string cut = "\xc3\xa9" + std::string(hooks::kSweepTail - 1, 'y');
  // cut has kSweepTail + 1 bytes, so the tail starts at 0xa9, the second byte of é. That lone
  // continuation byte becomes EF BF BD, followed by the kSweepTail - 1 'y's.
  sweepFile({transcript(cut), "repo:/w/app"});
  EXPECT_EQ(lastPrompt(), std::string(extractor::kInstruction) + "\xef\xbf\xbd" + cut.substr(2));
}

TEST_F(SweepFile, FilesThatAreNotSwept) {
  // An empty file, a missing file, a path without a scope and no arguments at all each succeed
  // silently without contacting the server.
  sweepFile({transcript(""), "repo:/w/app"});
  sweepFile({dir / "missing.jsonl", "repo:/w/app"});
  sweepFile({transcript("only a path")});
  sweepFile({});
  EXPECT_EQ(server.requests(), 0u);

  // A file of exactly kMaxTranscript bytes is refused. One byte fewer is swept, with its final
  // byte marked 'E' so the prompt is seen to end at the file's end.
  std::string big(hooks::kMaxTranscript, 'b');
  sweepFile({transcript(big), "repo:/w/app"});
  EXPECT_EQ(server.requests(), 0u) << "8,388,608 bytes are too many";
  big.pop_back();
  big.back() = 'E';
  sweepFile({transcript(big), "repo:/w/app"});
  ASSERT_EQ(server.requests(), 1u) << "8,388,607 bytes are swept";
  EXPECT_EQ(lastPrompt(), std::string(extractor::kInstruction) + big.substr(big.size() - hooks::kSweepTail));
}

TEST_F(SweepFile, EmptyScopeIsSentAsIs) {
  // An empty scope argument is stored as the empty scope rather than being replaced.
  sweepFile({transcript("t"), ""});
  std::vector<protocol::ResponseHit> hits = timeline("");
  ASSERT_EQ(hits.size(), 2u);
  EXPECT_EQ(hits[0].scope, "");
}

TEST_F(SweepFile, PreCompactHookStartsTheSweepDetached) {
  const std::string path = transcript("{\"type\":\"assistant\"}\n");
  // The hook reads its event as JSON on stdin: the event name, the working directory and the
  // transcript path.
  const std::string record = "{\"hook_event_name\":\"PreCompact\",\"cwd\":\"" + dir.path +
                             "\",\"transcript_path\":\"" + path + "\",\"trigger\":\"auto\"}";
  RunResult r = run({binary(), "hook", "PreCompact"}, dir.path, env, record);
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "");
  // The sweep runs on after the hook has ended; it records in the repo scope.
  std::vector<protocol::ResponseHit> hits;
  // The hook returns before the sweep finishes, so this waits up to 200 × 50 ms = 10 s for the two
  // entries to appear.
  for (int i = 0; i < 200 && hits.size() < 2; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    hits = timeline("");
  }
  ASSERT_EQ(hits.size(), 2u);
  // The scope is built as "repo:" followed by the record's cwd.
  EXPECT_EQ(hits[0].scope, "repo:" + dir.path);
  EXPECT_EQ(lastPrompt(), std::string(extractor::kInstruction) + "{\"type\":\"assistant\"}\n");
}

}  // namespace
}  // namespace vantrel::testing
