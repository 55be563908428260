// Every operation in process through handleRequest: the order of its checks
// and their exact messages, what each fills in the reply, the store's errors
// by name, and that failed checks neither change nor wait for the store.
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <limits>

#include "daemon/ops.h"
#include "common/os.h"
#include "daemon/ops_fixture.h"

namespace vantrel::daemon {
namespace {

using namespace vantrel::testing;
using protocol::DaemonRequest;
using protocol::DaemonResponse;

/// An error reply carries nothing but its message.
void expectError(const DaemonResponse& r, std::string_view message, const std::string& what = "") {
  EXPECT_FALSE(r.ok) << what;
  EXPECT_EQ(r.error.value_or("<none>"), message) << what;
  EXPECT_EQ(r.version, std::string(kVersion)) << what;
  EXPECT_FALSE(r.id || r.count || r.text || r.hits || r.warning || r.socket_path || r.store_path) << what;
}

DaemonRequest withId(std::string op, std::optional<uint64_t> id) {
  DaemonRequest r = request(std::move(op));
  r.id = id;
  return r;
}

using OpsChecks = OpsTest;

TEST_F(OpsChecks, UnknownOpsAreCaseSensitive) {
  for (const char* op : {"Ping", "PING", "record ", "", "sweeps", "Confirm"})
    expectError(call(request(op)), "unknown op", op);
}

TEST_F(OpsChecks, RecordChecksInOrder) {
  const struct {
    const char* name;
    std::optional<std::string> kind;
    std::optional<std::string> body;
    std::optional<size_t> dims;
    const char* message;
  } cases[] = {
      {"nothing", std::nullopt, std::nullopt, std::nullopt, "record requires kind"},
      {"body without kind", std::nullopt, "b", std::nullopt, "record requires kind"},
      {"capitalised kind", "Decision", std::nullopt, std::nullopt, "unknown kind"},
      {"kind with a blank", "todo ", "b", std::nullopt, "unknown kind"},
      {"empty kind", "", "b", std::nullopt, "unknown kind"},
      {"no body", "decision", std::nullopt, std::nullopt, "record requires body"},
      {"no body, bad vector", "decision", std::nullopt, 3, "record requires body"},
      {"511 values", "decision", "b", 511, "embedding dimension does not match the model"},
      {"513 values", "note", "b", 513, "embedding dimension does not match the model"},
      {"no values", "note", "b", 0, "embedding dimension does not match the model"},
  };
  for (const auto& c : cases) {
    DaemonRequest req = request("record");
    req.kind = c.kind;
    req.body = c.body;
    if (c.dims) req.embedding = std::vector<float>(*c.dims, 0.5f);
    expectError(call(req), c.message, c.name);
  }
  EXPECT_EQ(store::size(store), 0u);
  EXPECT_EQ(store.next_id, 1u);
  EXPECT_FALSE(os::fileExists(store.state_path));
}

TEST_F(OpsChecks, RecordRepliesIdCountAndTheNearDuplicateWarning) {
  DaemonRequest req = request("record");
  req.kind = "decision";
  req.body = "use sqlite for the cache";
  req.scope = "repo:/w";
  DaemonResponse first = call(req);  // embedded by the model
  ASSERT_TRUE(first.ok);
  EXPECT_EQ(first.id, 1u);
  EXPECT_EQ(first.count, 1u);
  EXPECT_FALSE(first.warning);

  DaemonResponse second = call(req);
  ASSERT_TRUE(second.ok);
  EXPECT_EQ(second.id, 2u);
  EXPECT_EQ(second.count, 2u);
  EXPECT_EQ(second.warning, "similar to #1 (decision, score 1.000); consider supersede #1 or touch #1");

  // Superseding never warns, and the count includes the superseded entry.
  req.supersedes = 2;
  DaemonResponse third = call(req);
  ASSERT_TRUE(third.ok);
  EXPECT_FALSE(third.warning);
  EXPECT_EQ(third.count, 3u);
  EXPECT_EQ(store::find(store, 2)->superseded_by, 3u);

  req.supersedes = 99;
  expectError(call(req), "SupersedesUnknownId");
  EXPECT_EQ(store::size(store), 3u);
}

TEST_F(OpsChecks, BodiesNoReplyCouldCarryAreRefusedAtRecord) {
  const uint64_t kept = record(EntryKind::decision, "keep the cache in sqlite", basis(0));
  const std::string advice = " (at most 32768, escapes counted); record a summary and refer to the file instead";
  const struct {
    const char* name;
    std::string body;
    std::optional<uint64_t> supersedes;
    std::string error;  ///< "" when recorded
  } cases[] = {
      {"at the bound", std::string(32'768, 'a'), std::nullopt, ""},
      {"one byte over", std::string(32'769, 'a'), std::nullopt, "body too large: 32769 bytes" + advice},
      {"a pasted 300 KB build log", std::string(300'000, 'l'), std::nullopt, "body too large: 300000 bytes" + advice},
      {"escapes counted", std::string(6'000, '\x1b'), std::nullopt, "body too large: 36000 bytes" + advice},
      {"not UTF-8, carried as a byte list", std::string(10'000, '\xff'), std::nullopt,
       "body too large: 39999 bytes" + advice},
      {"superseding", std::string(300'000, 'l'), kept, "body too large: 300000 bytes" + advice},
  };
  for (const auto& c : cases) {
    const uint64_t before = store::size(store);
    DaemonRequest req = request("record");
    req.kind = "note";
    req.body = c.body;
    req.supersedes = c.supersedes;
    req.embedding = basis(before + 1);
    DaemonResponse r = call(req);
    if (c.error.empty()) {
      EXPECT_TRUE(r.ok) << c.name << ": " << r.error.value_or("");
    } else {
      expectError(r, c.error, c.name);
      EXPECT_EQ(store::size(store), before) << c.name;
    }
  }
  EXPECT_FALSE(store::find(store, kept)->superseded_by.has_value());
}

TEST_F(OpsChecks, NearDuplicateNeedsTheMarkAndANumber) {
  record(EntryKind::finding, "a", basis(0));
  DaemonRequest req = request("record");
  req.kind = "note";
  req.body = "b";
  req.scope = "repo:/w";
  // The score is the index's (approximate) one: keep clear of the mark.
  req.embedding = blend(0, 1, 0.8f);
  EXPECT_FALSE(call(req).warning);
  req.embedding = blend(0, 2, 0.95f);
  const std::string warning = call(req).warning.value_or("");
  EXPECT_EQ(warning.substr(0, 32), "similar to #1 (finding, score 0.") << warning;
  EXPECT_EQ(warning.substr(35), "); consider supersede #1 or touch #1") << warning;

  // A vector of NaNs scores NaN against everything: never a duplicate.
  req.embedding = std::vector<float>(kDim, std::numeric_limits<float>::quiet_NaN());
  DaemonResponse r = call(req);
  EXPECT_TRUE(r.ok);
  EXPECT_FALSE(r.warning);
  r = call(req);
  EXPECT_TRUE(r.ok);
  EXPECT_FALSE(r.warning);
}

TEST_F(OpsChecks, DuplicateWarningAndRefsTexts) {
  Hit h;
  h.id = 12;
  h.kind = EntryKind::decision;
  h.score = 0.9124f;
  EXPECT_EQ(duplicateWarning(h), "similar to #12 (decision, score 0.912); consider supersede #12 or touch #12");
  h.score = 0.9125f;  // rounds half away in its binary value (0.91250002...)
  EXPECT_EQ(duplicateWarning(h), "similar to #12 (decision, score 0.913); consider supersede #12 or touch #12");

  const store::RefsSummary sum{2, 1, 3};
  EXPECT_EQ(refsText("refresh", 7, "", "", sum), "Refreshed #7: 2 tracked, 1 missing, 3 total.");
  EXPECT_EQ(refsText("move", 7, "a.c", "b.c", {1, 0, 3}), "Moved ref on #7: a.c -> b.c. 3 total.");
  EXPECT_EQ(refsText("dismiss", 7, "a.c", "", {1, 0, 2}), "Dismissed ref on #7: a.c. 2 total.");
  EXPECT_EQ(refsText("other", 7, "", "", sum), "Updated refs on #7.");
}

TEST_F(OpsChecks, IdOperations) {
  const struct {
    const char* op;
    const char* needs_id;
  } ops[] = {{"done", "done requires id"},  {"touch", "touch requires id"}, {"confirm", "touch requires id"},
             {"pin", "pin requires id"},    {"unpin", "pin requires id"},   {"forget", "forget requires id"}};
  record(EntryKind::todo, "t", basis(0));
  for (const auto& o : ops) {
    expectError(call(withId(o.op, std::nullopt)), o.needs_id, o.op);
    expectError(call(withId(o.op, 99)), "unknown id", o.op);
    expectError(call(withId(o.op, std::numeric_limits<uint64_t>::max())), "unknown id", o.op);
  }
  for (const auto& o : ops) {
    if (std::string_view(o.op) == "forget") continue;
    DaemonResponse r = call(withId(o.op, 1));
    EXPECT_TRUE(r.ok) << o.op;
    EXPECT_EQ(r.count, 1u) << o.op;
    EXPECT_FALSE(r.text || r.id || r.hits) << o.op;
  }
  const Entry& e = *store::find(store, 1);
  EXPECT_TRUE(e.resolved);
  EXPECT_FALSE(e.pinned);
  EXPECT_TRUE(e.confirmed_at);
  EXPECT_TRUE(call(withId("done", 1)).ok);  // already resolved: still ok
  record(EntryKind::note, "n", basis(1));
  DaemonResponse gone = call(withId("forget", 1));
  EXPECT_TRUE(gone.ok);
  EXPECT_EQ(gone.count, 1u);  // after the removal
  expectError(call(withId("forget", 1)), "unknown id");
}

TEST_F(OpsChecks, RefsChecksInOrderAndTheirTexts) {
  writeFileText(dir.file("a.txt"), "a");
  writeFileText(dir.file("b.txt"), "b");
  DaemonRequest rec = request("record");
  rec.kind = "decision";
  rec.body = "tracked";
  rec.worktree_root = dir.path;
  rec.refs = std::vector<std::string>{"a.txt", "entry:4"};
  rec.embedding = basis(0);
  ASSERT_TRUE(call(rec).ok);

  auto refs = [&](std::optional<uint64_t> id, std::optional<std::string> action, std::optional<std::string> ref_name,
                  std::optional<std::string> new_ref) {
    DaemonRequest r = withId("refs", id);
    r.action = std::move(action);
    r.ref_name = std::move(ref_name);
    r.new_ref = std::move(new_ref);
    r.worktree_root = dir.path;
    return call(r);
  };
  expectError(refs(std::nullopt, std::nullopt, std::nullopt, std::nullopt), "refs requires id");
  expectError(refs(std::nullopt, "refresh", std::nullopt, std::nullopt), "refs requires id");
  expectError(refs(1, std::nullopt, std::nullopt, std::nullopt), "refs requires action");
  expectError(refs(1, "Refresh", std::nullopt, std::nullopt), "unknown refs action");
  expectError(refs(99, "bogus", std::nullopt, std::nullopt), "unknown refs action");
  expectError(refs(99, "move", std::nullopt, "b.txt"), "refs move requires ref_name");
  expectError(refs(1, "move", "a.txt", std::nullopt), "refs move requires new_ref");
  expectError(refs(1, "dismiss", std::nullopt, std::nullopt), "refs dismiss requires ref_name");
  expectError(refs(99, "refresh", std::nullopt, std::nullopt), "unknown id");
  expectError(refs(99, "move", "a.txt", "b.txt"), "unknown id");
  expectError(refs(1, "move", "nope.txt", "b.txt"), "RefNotFound");
  expectError(refs(1, "move", "a.txt", "missing.txt"), "RefTargetMissing");
  expectError(refs(1, "dismiss", "nope.txt", std::nullopt), "RefNotFound");
  EXPECT_EQ(store::find(store, 1)->refs, (std::vector<std::string>{"a.txt", "entry:4"}));

  DaemonResponse r = refs(1, "refresh", std::nullopt, std::nullopt);
  EXPECT_TRUE(r.ok);
  EXPECT_EQ(r.text, "Refreshed #1: 1 tracked, 1 missing, 2 total.");
  EXPECT_EQ(r.count, 1u);
  r = refs(1, "move", "a.txt", "b.txt");
  EXPECT_EQ(r.text, "Moved ref on #1: a.txt -> b.txt. 2 total.");
  r = refs(1, "dismiss", "entry:4", std::nullopt);
  EXPECT_EQ(r.text, "Dismissed ref on #1: entry:4. 1 total.");
  EXPECT_EQ(r.count, 1u);
}

TEST_F(OpsChecks, TimelineListsNewestFirstWithoutScores) {
  for (int i = 0; i < 25; ++i) {
    g_clock = kT0 + i;
    record(i % 2 ? EntryKind::todo : EntryKind::note, "entry " + std::to_string(i + 1), basis(i));
  }
  g_clock = kT0 + 100;
  DaemonRequest req = request("timeline");
  DaemonResponse r = call(req);
  ASSERT_TRUE(r.ok);
  EXPECT_EQ(r.count, 20u);
  ASSERT_EQ(r.hits->size(), 20u);
  EXPECT_EQ(r.hits->front().id, 25u);
  EXPECT_EQ(r.hits->front().score, 0.0f);
  EXPECT_EQ(r.hits->front().freshness, "created 1m ago");
  EXPECT_FALSE(r.warning);

  req.kind = "todo";
  req.limit = 3;
  r = call(req);
  EXPECT_EQ(r.count, 3u);
  EXPECT_EQ(r.hits->at(0).id, 24u);
  EXPECT_EQ(r.hits->at(2).kind, "todo");
  req.kind = "Todo";  // no kind: no filter
  EXPECT_EQ(call(req).hits->at(0).id, 25u);
  req.limit = 0;
  r = call(req);
  EXPECT_EQ(r.count, 0u);
  EXPECT_TRUE(r.hits && r.hits->empty());
  req.limit = std::numeric_limits<uint64_t>::max();
  EXPECT_EQ(call(req).count, 25u);
}

TEST_F(OpsChecks, HitsCarryFreshnessAndStalenessWhetherPinnedOrNot) {
  g_clock = kT0 - 14 * kDay;
  record(EntryKind::decision, "old", basis(0));
  g_clock = kT0 - 14 * kDay + 1;
  record(EntryKind::decision, "younger", basis(1));
  g_clock = kT0;
  store.entries[0].pinned = true;
  DaemonResponse r = call(request("timeline"));
  ASSERT_EQ(r.count, 2u);
  EXPECT_EQ(r.hits->at(1).freshness, "created 2w ago, stale?");
  EXPECT_TRUE(r.hits->at(1).stale);
  EXPECT_EQ(r.hits->at(0).freshness, "created 1w ago");
  EXPECT_FALSE(r.hits->at(0).stale);
}

TEST_F(OpsChecks, ActivityRemindsAtEveryFourthPrompt) {
  for (int i = 1; i <= 9; ++i) {
    DaemonResponse r = call(request("activity"));
    ASSERT_TRUE(r.ok);
    EXPECT_FALSE(r.count);
    if (i == 4 || i == 8)
      EXPECT_EQ(r.text, "agent-vantrel: " + std::to_string(i) +
                            " user prompts since the last state write. If this investigation produced a decision, "
                            "finding, rejected path, or todo, record it.");
    else
      EXPECT_EQ(r.text, "") << i;
  }
}

TEST_F(OpsChecks, InfoCountsEveryEntry) {
  DaemonResponse r = call(request("info"));
  EXPECT_EQ(r.count, 0u);
  EXPECT_EQ(r.text, "reachable");
  EXPECT_EQ(r.socket_path, ctx.config.socket_path);
  EXPECT_EQ(r.store_path, store.state_path);
  record(EntryKind::note, "a", basis(0));
  ASSERT_TRUE(call(withId("done", 1)).ok);
  EXPECT_EQ(call(request("info")).count, 1u);
}

TEST_F(OpsChecks, AFailedStateWriteIsRepliedByNameAndUndone) {
  record(EntryKind::note, "kept", basis(0));
  store.state_path = dir.file("missing/state.json");
  store.temp_path = store.state_path + ".tmp";
  DaemonRequest req = request("record");
  req.kind = "note";
  req.body = "lost";
  req.embedding = basis(1);
  expectError(call(req), "FileNotFound");
  expectError(call(withId("touch", 1)), "FileNotFound");
  EXPECT_EQ(store::size(store), 1u);
  EXPECT_FALSE(store::find(store, 1)->confirmed_at);
}

TEST_F(OpsChecks, FailedChecksDoNotWaitForTheLock) {
  std::unique_lock writer(ctx.store_lock);  // a writer holds the store
  auto fast = [&](DaemonRequest req) {
    auto reply = std::async(std::launch::async, [&, req] { return call(req); });
    return reply.wait_for(std::chrono::seconds(5)) == std::future_status::ready;
  };
  EXPECT_TRUE(fast(request("ping")));
  EXPECT_TRUE(fast(request("nope")));
  EXPECT_TRUE(fast(request("record")));
  EXPECT_TRUE(fast(request("recall")));
  EXPECT_TRUE(fast(withId("done", std::nullopt)));
  EXPECT_TRUE(fast(withId("refs", 1)));
  DaemonRequest bad = request("record");
  bad.kind = "note";
  bad.body = "x";
  bad.embedding = std::vector<float>(2, 0.0f);
  EXPECT_TRUE(fast(bad));
  // A request that passes its checks does wait (released below).
  auto waiting = std::async(std::launch::async, [&] { return call(withId("done", 1)); });
  EXPECT_EQ(waiting.wait_for(std::chrono::milliseconds(100)), std::future_status::timeout);
  writer.unlock();
  expectError(waiting.get(), "unknown id");
}

}  // namespace
}  // namespace vantrel::daemon
