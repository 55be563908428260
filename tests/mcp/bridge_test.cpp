/*
 * Checks the text each bridge operation returns, using a FakeDaemon whose call closure records
 * every request in sent and answers from the replies queue, or with FakeDaemon::ok() when the
 * queue is empty. Each test queues replies in the order the operation will send its requests, then
 * compares the rendered content blocks and the is_error flag. Some tests also read d.sent to show
 * how many requests an operation sent, or that argument checks refused it before any request. Hit
 * rendering is tested both through hits and directly through renderHit.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "fake_daemon.h"
#include "mcp/mcp.h"

namespace vantrel::mcp {
namespace {

using protocol::DaemonRequest;
using protocol::DaemonResponse;
using protocol::ResponseHit;
using testing::FakeDaemon;

// Collects the text of every content block in order; std::get throws std::bad_variant_access on a
// block that is not TextContent, which fails the test instead of skipping that block.
std::vector<std::string> texts(const CallToolResult& r) {
  std::vector<std::string> out;
  for (const auto& b : r.content) out.push_back(std::get<types::tools::TextContent>(b).text);
  return out;
}

// Builds a refused reply; with error empty the bridge has no daemon text and must fall back to the
// operation's own message.
DaemonResponse refused(std::optional<std::string> error) {
  DaemonResponse r;
  r.ok = false;
  r.error = std::move(error);
  return r;
}

// A minimal decision record where only supersedes varies, since it alone changes the success text.
DaemonRequest recordRequest(std::optional<uint64_t> supersedes) {
  DaemonRequest req;
  req.op = "record";
  req.kind = "decision";
  req.body = "b";
  req.supersedes = supersedes;
  return req;
}

TEST(BridgeRecord, Texts) {
  FakeDaemon d;
  // The Bridge's call closure captures d's this pointer, so d is declared before b and must
  // outlive every call made through b.
  Bridge b = d.bridge();

  DaemonResponse r = FakeDaemon::ok();
  r.id = 40;
  d.replies.push_back(r);
  // The number after Recorded comes from the reply's id (40), while the superseded number is the
  // request's own value (12).
  EXPECT_EQ(texts(doRecord(b, recordRequest(12))), std::vector<std::string>{"Recorded #40 (supersedes #12)."});

  d.replies.push_back(FakeDaemon::ok());  // no id in the reply
  // A reply without an id still succeeds and renders as #0.
  EXPECT_EQ(texts(doRecord(b, recordRequest(std::nullopt))), std::vector<std::string>{"Recorded #0."});

  r.id = 41;
  r.warning = "near-duplicate of #3 (score 0.912)";
  d.replies.push_back(r);
  CallToolResult warned = doRecord(b, recordRequest(std::nullopt));
  // The daemon's warning goes on its own line with a period added, and a warning alone leaves
  // is_error unset.
  EXPECT_EQ(texts(warned), std::vector<std::string>{"Recorded #41.\nWarning: near-duplicate of #3 (score 0.912)."});
  EXPECT_FALSE(warned.is_error.has_value());
}

TEST(BridgeFailures, ReplyErrorsAndFallbackTexts) {
  struct Case {
    const char* name;
    std::function<CallToolResult(Bridge&)> op;
    std::string fallback;
  };
  const std::vector<Case> cases = {
      {"record", [](Bridge& b) { return doRecord(b, recordRequest(std::nullopt)); }, "record failed"},
      {"recall", [](Bridge& b) { DaemonRequest q; q.op = "recall"; return hits(b, q, true); }, "query failed"},
      {"timeline", [](Bridge& b) { DaemonRequest q; q.op = "timeline"; return hits(b, q, false); }, "query failed"},
      {"done", [](Bridge& b) { return done(b, 1); }, "done failed"},
      {"touch", [](Bridge& b) { return touch(b, 1); }, "touch failed"},
      {"pin", [](Bridge& b) { return pin(b, 1, false); }, "pin failed"},
      {"refs", [](Bridge& b) { return refs(b, types::RefsArgs{"refresh", 1, {}, {}}); }, "refs failed"},
      {"handoff", [](Bridge& b) { return handoff(b, types::HandoffArgs{}); }, "handoff failed"},
  };
  // Each case gets a fresh daemon with four replies queued and consumed one per call: a refusal
  // without text, a refusal with text, then two transport errors.
  for (const auto& c : cases) {
    FakeDaemon d;
    Bridge b = d.bridge();
    d.replies.push_back(refused(std::nullopt));
    d.replies.push_back(refused("unknown id"));
    d.replies.push_back(Error::DaemonUnreachable);
    d.replies.push_back(Error::StreamTooLong);

    CallToolResult r = c.op(b);
    // A refusal with no error string yields the operation's fallback text, flagged as an error.
    EXPECT_EQ(texts(r), std::vector<std::string>{c.fallback}) << c.name;
    EXPECT_EQ(r.is_error, std::optional<bool>(true)) << c.name;
    // A refusal's error string is passed through verbatim as the only block.
    EXPECT_EQ(texts(c.op(b)), std::vector<std::string>{"unknown id"}) << c.name;
    // DaemonUnreachable and StreamTooLong both collapse to the same unreachable message.
    for (int i = 0; i < 2; ++i) {
      r = c.op(b);
      EXPECT_EQ(texts(r), std::vector<std::string>{"the agent-vantrel daemon is unreachable"}) << c.name;
      EXPECT_EQ(r.is_error, std::optional<bool>(true)) << c.name;
    }
    // Four calls sent exactly four requests, so no operation retries after a failure.
    EXPECT_EQ(d.sent.size(), 4u) << c.name;
  }
}

TEST(BridgeSimpleOps, SuccessTexts) {
  FakeDaemon d;
  Bridge b = d.bridge();
  // Nothing is queued here, so every call gets FakeDaemon::ok() and these are the built-in success
  // texts; pin's bool chooses unpin.
  EXPECT_EQ(texts(done(b, 5)), std::vector<std::string>{"Marked #5 done."});
  EXPECT_EQ(texts(touch(b, 6)), std::vector<std::string>{"Confirmed #6 still valid."});
  EXPECT_EQ(texts(pin(b, 7, false)), std::vector<std::string>{"Pinned #7."});
  EXPECT_EQ(texts(pin(b, 7, true)), std::vector<std::string>{"Unpinned #7."});
  // Without reply text refs falls back to a fixed message; once the daemon supplies text, that
  // text replaces it.
  EXPECT_EQ(texts(refs(b, types::RefsArgs{"refresh", 8, {}, {}})), std::vector<std::string>{"Updated refs."});
  DaemonResponse withText = FakeDaemon::ok();
  withText.text = "refreshed 2 refs on #8";
  d.replies.push_back(withText);
  EXPECT_EQ(texts(refs(b, types::RefsArgs{"refresh", 8, {}, {}})), std::vector<std::string>{"refreshed 2 refs on #8"});
  // handoff has no fallback: an ok reply without text yields one empty block.
  EXPECT_EQ(texts(handoff(b, types::HandoffArgs{})), std::vector<std::string>{""});
  withText.text = "Handoff\n";
  d.replies.push_back(withText);
  EXPECT_EQ(texts(handoff(b, types::HandoffArgs{})), std::vector<std::string>{"Handoff\n"});
  // Only handoff requests carry a scope; every other operation leaves it unset.
  for (const auto& req : d.sent) EXPECT_EQ(req.scope.has_value(), req.op == "handoff") << req.op;
}

TEST(BridgeRefs, RefusedBeforeAnyRequest) {
  struct Case {
    types::RefsArgs args;
    std::string text;
  };
  // Action names match case-sensitively, so Move fails, and an empty action is unknown. move needs
  // both names; dismiss needs ref_name even when new_ref is given. The bogus action with id -1
  // reports the id, so the id check runs before the action check.
  const Case cases[] = {
      {{"Move", 1, "a", "b"}, "unknown refs action"},
      {{"", 1, {}, {}}, "unknown refs action"},
      {{"move", 1, "a", {}}, "refs move requires ref_name and new_ref"},
      {{"move", 1, {}, "b"}, "refs move requires ref_name and new_ref"},
      {{"dismiss", 1, {}, "b"}, "refs dismiss requires ref_name"},
      {{"bogus", -1, {}, {}}, "id must be non-negative"},
  };
  for (const auto& c : cases) {
    FakeDaemon d;
    Bridge b = d.bridge();
    CallToolResult r = refs(b, c.args);
    EXPECT_EQ(texts(r), std::vector<std::string>{c.text}) << c.args.action;
    EXPECT_EQ(r.is_error, std::optional<bool>(true));
    // Every refusal happens locally: no request reaches the daemon.
    EXPECT_TRUE(d.sent.empty());
  }
  FakeDaemon d;
  Bridge b = d.bridge();
  // touch and pin also reject a negative id before contacting the daemon.
  EXPECT_EQ(texts(touch(b, -1)), std::vector<std::string>{"id must be non-negative"});
  EXPECT_EQ(texts(pin(b, -1, true)), std::vector<std::string>{"id must be non-negative"});
  EXPECT_TRUE(d.sent.empty());
  (void)refs(b, types::RefsArgs{"dismiss", 2, "x", {}});
  // A valid dismiss sends exactly one request, with ref_name passed on and new_ref left unset.
  ASSERT_EQ(d.sent.size(), 1u);
  EXPECT_EQ(d.sent[0].ref_name, std::optional<std::string>("x"));
  EXPECT_EQ(d.sent[0].new_ref, std::nullopt);
}

// A hit with every display field filled; each test sets score, stale, supersedes, refs or
// ref_statuses only where it needs them.
ResponseHit hit(uint64_t id, std::string kind) {
  ResponseHit h;
  h.id = id;
  h.kind = std::move(kind);
  h.scope = "repo:/r";
  h.body = "the body";
  h.freshness = "updated 2h ago";
  h.author = "a";
  return h;
}

TEST(BridgeHits, Rendering) {
  FakeDaemon d;
  Bridge b = d.bridge();
  DaemonRequest recall;
  recall.op = "recall";

  // No hits: one block, no warning shown.
  DaemonResponse r = FakeDaemon::ok();
  r.warning = "no strong match";
  d.replies.push_back(r);
  // An absent hits list and an empty one render the same single block, and the warning is dropped
  // when nothing matched.
  EXPECT_EQ(texts(hits(b, recall, true)), std::vector<std::string>{"No matching entries."});
  r.hits.emplace();
  d.replies.push_back(r);
  EXPECT_EQ(texts(hits(b, recall, true)), std::vector<std::string>{"No matching entries."});

  // Warning first, then one block per hit.
  ResponseHit plain = hit(3, "decision");
  // 0.8406 is expected as 0.841, so scores are rounded to three decimals.
  plain.score = 0.8406f;
  plain.supersedes = 1;
  plain.refs = {"src/a.cpp", "entry:1"};
  ResponseHit todo = hit(4, "todo");
  todo.score = 0.5f;
  todo.stale = true;
  todo.freshness = "updated 3w ago, stale?";
  r.hits = std::vector<ResponseHit>{plain, todo};
  d.replies.push_back(r);
  CallToolResult out = hits(b, recall, true);
  EXPECT_EQ(texts(out), (std::vector<std::string>{
                            "Warning: no strong match.",
                            "#3 [decision] (updated 2h ago) (score 0.841) (supersedes #1) refs: src/a.cpp, entry:1\nthe body",
                            "#4 [todo] (updated 3w ago, stale?) needs review (score 0.500)\nthe body\nactions: touch #4, supersede #4, done #4",
                        }));
  EXPECT_FALSE(out.is_error.has_value());
}

TEST(BridgeHits, ReviewTailAndScores) {
  ResponseHit h = hit(9, "finding");
  h.ref_statuses = {RefStatus{"src/old.cpp", "missing", "src/new.cpp"}, RefStatus{"b.h", "changed", std::nullopt}};
  EXPECT_EQ(renderHit(h, false),
            "#9 [finding] (updated 2h ago) needs review ref-status: missing src/old.cpp -> src/new.cpp, changed b.h\n"
            "the body\n"
            "actions: touch #9, supersede #9, refs refresh #9, refs move #9 <old-ref> <new-ref>, refs dismiss #9 <ref>");

  // A stale todo in a timeline: no score, done action, no refs tail.
  ResponseHit t = hit(2, "todo");
  t.stale = true;
  EXPECT_EQ(renderHit(t, false), "#2 [todo] (updated 2h ago) needs review\nthe body\nactions: touch #2, supersede #2, done #2");

  struct Score {
    float value;
    const char* text;
  };
  // Three decimals with the sign kept, except that NaN prints as nan whatever its sign bit.
  const Score scores[] = {{0.0f, "0.000"}, {-0.25f, "-0.250"}, {1.0f, "1.000"}, {NAN, "nan"}, {-NAN, "nan"}};
  for (const auto& s : scores) {
    ResponseHit x = hit(1, "note");
    x.score = s.value;
    // With the flag true and a score set, the score follows the freshness in parentheses.
    EXPECT_EQ(renderHit(x, true), std::string("#1 [note] (updated 2h ago) (score ") + s.text + ")\nthe body");
  }
}

TEST(BridgeAuthor, FromEnvironment) {
  Env env;
  // With no variable set the author is a built-in default; a variable set to empty stays empty
  // instead of falling back to that default.
  EXPECT_EQ(authorFromEnv(env), "claude-code");
  env.vars["AGENT_VANTREL_AUTHOR"] = "";
  EXPECT_EQ(authorFromEnv(env), "");
  env.vars["AGENT_VANTREL_AUTHOR"] = "codex";
  EXPECT_EQ(authorFromEnv(env), "codex");
}

}  // namespace
}  // namespace vantrel::mcp
