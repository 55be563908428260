// Forgotten entries never hide live ones: after forgets, recall and the
// record's near-duplicate test find what the same store finds after a
// restart (a store loaded afresh from the state file).
#include <gtest/gtest.h>

#include <algorithm>
#include <random>

#include "daemon/ops_fixture.h"
#include "store/state_file.h"

namespace vantrel::daemon {
namespace {

using namespace vantrel::testing;

class ForgetTest : public OpsTest {
 protected:
  protocol::DaemonResponse recall(DaemonContext& c, std::string text, std::vector<float> vector, uint64_t limit) {
    protocol::DaemonRequest req = request("recall");
    req.text = std::move(text);
    req.embedding = std::move(vector);
    req.limit = limit;
    req.scope = "repo:/w";
    Result<protocol::DaemonResponse> r = daemon::handleRequest(c, req);
    return r ? std::move(*r) : protocol::errorResponse(errorName(r.error()));
  }
  void forget(uint64_t id) {
    protocol::DaemonRequest req = request("forget");
    req.id = id;
    protocol::DaemonResponse r = call(req);
    ASSERT_TRUE(r.ok) << r.error.value_or("");
  }
  static std::vector<uint64_t> ids(const protocol::DaemonResponse& r) {
    std::vector<uint64_t> out;
    for (const auto& h : r.hits.value_or(std::vector<protocol::ResponseHit>{})) out.push_back(h.id);
    return out;
  }
};

// Only stop words: the lexical list stays empty, so every hit is the index's.
constexpr const char* kNoTerms = "the and of";

TEST_F(ForgetTest, ForgottenNeighboursOfTheQueryHideNothing) {
  // 120 entries right at the query fill every search's walk once forgotten;
  // the 10 recorded afterwards lie farther away.
  for (size_t i = 0; i < 120; ++i) record(EntryKind::note, "close " + std::to_string(i), blend(0, 1 + i, 0.95f));
  for (uint64_t id = 1; id <= 120; ++id) forget(id);
  std::vector<uint64_t> later;
  for (size_t i = 0; i < 10; ++i) later.push_back(record(EntryKind::note, "far " + std::to_string(i), blend(0, 200 + i, 0.3f)));

  protocol::DaemonResponse r = recall(ctx, kNoTerms, basis(0), 10);
  ASSERT_TRUE(r.ok);
  std::vector<uint64_t> got = ids(r);
  std::sort(got.begin(), got.end());
  EXPECT_EQ(got, later);

  // The near-duplicate test walks the same index: recording a copy of a
  // later entry is flagged.
  protocol::DaemonRequest again = request("record");
  again.kind = "note";
  again.body = "far copy";
  again.scope = "repo:/w";
  again.embedding = blend(0, 205, 0.3f);
  protocol::DaemonResponse dup = call(again);
  ASSERT_TRUE(dup.ok);
  EXPECT_EQ(dup.warning, "similar to #" + std::to_string(later[5]) + " (note, score 1.000); consider supersede #" +
                             std::to_string(later[5]) + " or touch #" + std::to_string(later[5]));
}

std::vector<float> randomUnit(std::mt19937& rng) {
  std::normal_distribution<float> nd;
  std::vector<float> v(kDim);
  double sum = 0;
  for (float& x : v) {
    x = nd(rng);
    sum += double(x) * x;
  }
  for (float& x : v) x = static_cast<float>(x / std::sqrt(sum));
  return v;
}

TEST_F(ForgetTest, AfterForgettingMostEntriesRecallMatchesARestart) {
  // Random entries written as a state file the store starts from; most of
  // them are then forgotten in random order through the operation.
  constexpr size_t kEntries = 600, kForgotten = 560;
  const char* const words[] = {"cache", "parser", "socket", "index", "branch", "token", "schema", "thread"};
  std::mt19937 rng(7);
  std::string text;
  statefile::appendSnapshotHead(text, kEntries + 1, fingerprint(builtinEmbedder()));
  for (size_t i = 0; i < kEntries; ++i) {
    Entry e;
    e.id = i + 1;
    e.created_at = e.updated_at = kT0;
    e.kind = EntryKind::note;
    e.scope = "repo:/w";
    e.body = std::string(words[rng() % 8]) + " " + words[rng() % 8] + " " + std::to_string(i);
    e.author = "tester";
    e.embedding = randomUnit(rng);
    if (i) text += ',';
    statefile::appendEntryHead(text, e);
    statefile::appendEntryTail(text, e.embedding);
    text += statefile::kEntryClose;
  }
  text += statefile::kSnapshotTail;
  writeFileText(store.state_path, text);
  ASSERT_TRUE(store::load(store, [](std::string_view, float*) -> Status { return Error::Unexpected; }).ok());

  std::vector<uint64_t> order(kEntries);
  for (size_t i = 0; i < kEntries; ++i) order[i] = i + 1;
  std::shuffle(order.begin(), order.end(), rng);
  for (size_t i = 0; i < kForgotten; ++i) forget(order[i]);

  store::Store restarted = std::move(*store::init(store.state_path, fingerprint(builtinEmbedder())));
  ASSERT_TRUE(store::load(restarted, [](std::string_view, float*) -> Status { return Error::Unexpected; }).ok());
  ASSERT_EQ(store::size(restarted), kEntries - kForgotten);
  DaemonContext after;
  after.config = ctx.config;
  after.embedder = ctx.embedder;
  after.store = &restarted;

  size_t hits = 0;
  for (int q = 0; q < 20; ++q) {
    const std::vector<float> v = randomUnit(rng);
    const std::string terms = q % 2 ? kNoTerms : words[q % 8];
    protocol::DaemonResponse live = recall(ctx, terms, v, 10);
    protocol::DaemonResponse fresh = recall(after, terms, v, 10);
    ASSERT_TRUE(live.ok && fresh.ok);
    EXPECT_EQ(ids(live), ids(fresh)) << "query " << q;
    hits += ids(live).size();
  }
  EXPECT_EQ(hits, 200u);
}

}  // namespace
}  // namespace vantrel::daemon
