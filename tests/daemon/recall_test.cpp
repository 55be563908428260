// Hybrid recall: the list size, BM25 and reciprocal-rank fusion with their
// ties, and whole recalls through the operation, including the weak-match
// warning and the token cache staying in step with the store.
#include "daemon/recall.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <limits>
#include <random>
#include <thread>
#include <unordered_set>

#include "daemon/ops_fixture.h"
#include "daemon/protocol.h"
#include "index/index.h"
#include "store/lexical.h"

namespace vantrel::daemon {
namespace {

using namespace vantrel::testing;

// The table pins the list size as eight times the limit, raised to at least 64 and capped at the
// entry count: limit 9 gives 72, limit 100 gives 800, and limit 5 with only 10 entries gives 10.
// Limits such as 1<<61, whose eightfold does not fit in 64 bits, must still give the entry count
// rather than a wrapped small number.
TEST(ListSize, AtLeast64AtMostTheStoreNeverOverflowing) {
  const struct {
    uint64_t limit, entries, k;
  } cases[] = {
      {5, 10, 10},   {5, 1000, 64},      {8, 1000, 64},       {9, 1000, 72},
      {100, 1000, 800}, {uint64_t{1} << 61, 1000, 1000}, {uint64_t{1} << 62, 1000, 1000},
      {std::numeric_limits<uint64_t>::max(), 1000, 1000}, {std::numeric_limits<uint64_t>::max() / 8 + 1, 70, 70},
  };
  // Both inputs are streamed so a failing row can be told apart from the others.
  for (const auto& c : cases) EXPECT_EQ(listSize(c.limit, c.entries), c.k) << c.limit << " " << c.entries;
}

using Docs = std::vector<std::vector<std::string>>;

TEST(Bm25, TermsInMoreThanHalfTheDocumentsAreIgnored) {
  // A single document holds all its terms: df / N = 1.
  EXPECT_TRUE(bm25RankTokens({{"cache"}}, {"cache"}, 64).empty());
  // Exactly half still counts.
  EXPECT_EQ(bm25RankTokens({{"cache"}, {"other"}}, {"cache"}, 64), (std::vector<uint32_t>{0}));
  // Two of the four documents hold "cache", exactly half. Both match once in equally short bodies,
  // so their scores tie and they come back in document order.
  EXPECT_EQ(bm25RankTokens({{"x"}, {"cache"}, {"cache"}, {"y"}}, {"cache"}, 64), (std::vector<uint32_t>{1, 2}));
  // More than half does not.
  EXPECT_TRUE(bm25RankTokens({{"cache"}, {"cache"}, {"other"}}, {"cache"}, 64).empty());
}

TEST(Bm25, ShorterDocumentsAndRepeatsRankHigherTiesKeepDocumentOrder) {
  const Docs docs = {
      {"parser", "fix", "long", "body", "words", "here"},  // 0: tf 1, long
      {"parser", "parser", "crash"},                       // 1: tf 2
      {"parser", "crash", "x"},                            // 2: tf 1, short
      {"unrelated"}, {"other"}, {"more"}, {"filler"},
      {"parser", "crash", "y"},  // 7: same score as 2
  };
  // Document 1 leads on its two occurrences. Documents 2 and 7 have the same length and count, so
  // they tie and keep their order. Document 0 has one occurrence in the longest body, so it comes
  // last.
  EXPECT_EQ(bm25RankTokens(docs, {"parser"}, 64), (std::vector<uint32_t>{1, 2, 7, 0}));
  // The third argument caps the returned list; only the two best of the four matches remain.
  EXPECT_EQ(bm25RankTokens(docs, {"parser"}, 2), (std::vector<uint32_t>{1, 2}));
  // A rarer term weighs more: "crash" (3 of 8) adds to 1, 2 and 7 only.
  EXPECT_EQ(bm25RankTokens(docs, {"fix", "crash"}, 64), (std::vector<uint32_t>{0, 1, 2, 7}));
  // With no query terms there is nothing to score, so the result is empty rather than every
  // document.
  EXPECT_TRUE(bm25RankTokens(docs, {}, 64).empty());
  // A term found in no document has document frequency zero and adds nothing.
  EXPECT_TRUE(bm25RankTokens(docs, {"absent"}, 64).empty());
}

// Each list position r adds 1/(60 + r) to an id's sum, with r counted from 1, so a first place is
// worth 1/61 and a second place 1/62.
TEST(Fuse, SumsReciprocalRanksAndKeepsFirstMetOrderOnTies) {
  // 1 is first in both lists: 1/61 + 1/61 outranks a single 1/61.
  EXPECT_EQ(fuse({1, 2}, {1, 3}), (std::vector<uint64_t>{1, 2, 3}));
  // Id 1 sums 1/61 + 1/62, id 3 has 1/61 and id 2 has 1/62, which gives the order 1, 3, 2.
  EXPECT_EQ(fuse({1, 2}, {3, 1}), (std::vector<uint64_t>{1, 3, 2}));
  // Equal sums: semantic ids first, then the lexical-only ones.
  EXPECT_EQ(fuse({1, 2}, {3, 4}), (std::vector<uint64_t>{1, 3, 2, 4}));
  // With one list empty, the other comes through in its own order.
  EXPECT_EQ(fuse({}, {3, 4}), (std::vector<uint64_t>{3, 4}));
  EXPECT_EQ(fuse({5, 6}, {}), (std::vector<uint64_t>{5, 6}));
}

// ---- Through the operation -------------------------------------------------------------

class RecallTest : public OpsTest {
 protected:
  // Builds a recall request with scope "repo:/w" by default. A limit or kind left as nullopt is
  // sent unset, so the daemon's defaults apply.
  protocol::DaemonResponse recall(std::string text, std::vector<float> vector,
                                  std::optional<uint64_t> limit = std::nullopt,
                                  std::optional<std::string> kind = std::nullopt, std::string scope = "repo:/w") {
    protocol::DaemonRequest req = request("recall");
    req.text = std::move(text);
    req.embedding = std::move(vector);
    req.limit = limit;
    req.kind = std::move(kind);
    req.scope = std::move(scope);
    return call(req);
  }
  // A reply without a hits field reads as no ids, so tests on failed replies compare against an
  // empty list.
  static std::vector<uint64_t> ids(const protocol::DaemonResponse& r) {
    std::vector<uint64_t> out;
    for (const auto& h : r.hits.value_or(std::vector<protocol::ResponseHit>{})) out.push_back(h.id);
    return out;
  }
};

// The first pass runs on an empty store with no limit. The entry recorded at the end of that pass
// makes the second pass, with limit 0, run on a non-empty store, so the zero limit alone must
// empty the reply.
TEST_F(RecallTest, EmptyStoreAndZeroLimitGiveNoHitsAndNoWarning) {
  for (int pass = 0; pass < 2; ++pass) {
    protocol::DaemonResponse r = recall("anything", basis(0), pass == 0 ? std::nullopt : std::optional<uint64_t>(0));
    EXPECT_TRUE(r.ok);
    EXPECT_EQ(r.count, 0u);
    ASSERT_TRUE(r.hits.has_value());
    EXPECT_TRUE(r.hits->empty());
    EXPECT_FALSE(r.warning.has_value());
    record(EntryKind::note, "anything at all", basis(0));
  }
}

// The three entries get ids 1 to 3. Their dot products with basis(0) are 0.9, 0.8 and 0.7, so the
// semantic order is 1, 2, 3.
TEST_F(RecallTest, LexicalMatchLiftsAnEntryAndScoresAreExactDotProducts) {
  record(EntryKind::decision, "alpha", blend(0, 1, 0.9f));
  record(EntryKind::finding, "beta zeta", blend(0, 2, 0.8f));
  record(EntryKind::note, "gamma", blend(0, 3, 0.7f));
  // "zeta" is only in #2, one of three bodies, so the lexical list is {2}. #2 then sums 1/62 +
  // 1/61, which beats #1's single 1/61.
  protocol::DaemonResponse r = recall("zeta", basis(0));
  ASSERT_TRUE(r.ok);
  EXPECT_EQ(ids(r), (std::vector<uint64_t>{2, 1, 3}));
  EXPECT_EQ(r.count, 3u);
  // The fused order is kept; scores are q . v, not descending.
  EXPECT_EQ((*r.hits)[0].score, 0.8f);
  // The scores are compared exactly, so any rescaling or approximation in the reply would fail
  // here.
  EXPECT_EQ((*r.hits)[1].score, 0.9f);
  EXPECT_EQ((*r.hits)[2].score, 0.7f);
  EXPECT_FALSE(r.warning.has_value());
  // Stop words only: the semantic order alone.
  EXPECT_EQ(ids(recall("the and of", basis(0))), (std::vector<uint64_t>{1, 2, 3}));
  // A limit of 1 keeps only the head of the fused list.
  EXPECT_EQ(ids(recall("zeta", basis(0), 1)), (std::vector<uint64_t>{2}));
}

// The entries get ids 1 to 5. #3 lies in another scope, and #5's body shares no word with the
// queries.
TEST_F(RecallTest, KindScopeAndLivenessFilterBothLists) {
  record(EntryKind::decision, "zeta one", blend(0, 1, 0.9f));
  record(EntryKind::finding, "zeta two", blend(0, 2, 0.8f));
  record(EntryKind::finding, "other", blend(0, 3, 0.7f), "repo:/elsewhere");
  record(EntryKind::todo, "zeta three", blend(0, 4, 0.6f));
  record(EntryKind::note, "filler", basis(9));
  // Only #2 is a finding in scope; #3 is a finding too, but outside "repo:/w".
  EXPECT_EQ(ids(recall("zeta", basis(0), 5, "finding")), (std::vector<uint64_t>{2}));
  // The kind match is case-sensitive, and the spelling "Finding" applies no kind filter, so all
  // four in-scope entries return. "zeta" appears in 3 of those 4, more than half, so the semantic
  // order stands.
  EXPECT_EQ(ids(recall("zeta", basis(0), 5, "Finding")), (std::vector<uint64_t>{1, 2, 4, 5}));
  protocol::DaemonRequest done = request("done");
  done.id = 1;
  // Marking #1 done takes it out of the candidates for both the semantic and the lexical list.
  ASSERT_TRUE(call(done).ok);
  // "zeta" is in 2 of the 3 candidates: ignored, the semantic order stands.
  EXPECT_EQ(ids(recall("zeta", basis(0), 5)), (std::vector<uint64_t>{2, 4, 5}));
  // Every scope: 2 of 4 counts, and lifts #4 above #3.
  EXPECT_EQ(ids(recall("zeta", basis(0), 5, std::nullopt, "")), (std::vector<uint64_t>{2, 4, 3, 5}));
}

// The query is basis(1) with its first component set to cos. Against the entry's basis(0), the dot
// product is therefore exactly cos. Scores below 0.2 trigger the warning, and a negative best is
// reported as 0.00.
TEST_F(RecallTest, WeakMatchWarning) {
  record(EntryKind::note, "n", basis(0));
  const struct {
    float cos;
    std::optional<std::string> warning;
  } cases[] = {
      {0.2f, std::nullopt},
      {0.19f, "no strong match (best score 0.19); these results may be unrelated to the query"},
      {-0.5f, "no strong match (best score 0.00); these results may be unrelated to the query"},
      {0.0f, "no strong match (best score 0.00); these results may be unrelated to the query"},
  };
  for (const auto& c : cases) {
    std::vector<float> q = basis(1);
    q[0] = c.cos;
    protocol::DaemonResponse r = recall("n", q);
    ASSERT_EQ(r.count, 1u);
    // The hit's score is the raw dot product even when it is negative, although the warning text
    // shows 0.00.
    EXPECT_EQ((*r.hits)[0].score, c.cos);
    EXPECT_EQ(r.warning, c.warning) << c.cos;
  }
  // A NaN score is ignored when looking for the best.
  std::vector<float> nan(kDim, std::numeric_limits<float>::quiet_NaN());
  // Every component is NaN, so the only score is NaN. No best is found, and the warning reports
  // 0.00.
  EXPECT_EQ(recall("n", nan).warning,
            "no strong match (best score 0.00); these results may be unrelated to the query");
}

// All 70 bodies contain "entry", more than half, so the lexical list is empty and only the
// semantic list must supply all 70. Both limits would overflow if multiplied by eight.
TEST_F(RecallTest, AHugeLimitReturnsEveryCandidate) {
  for (size_t i = 0; i < 70; ++i) record(EntryKind::note, "entry " + std::to_string(i), basis(i));
  for (uint64_t limit : {uint64_t{1} << 62, std::numeric_limits<uint64_t>::max()}) {
    protocol::DaemonResponse r = recall("entry", basis(0), limit);
    ASSERT_TRUE(r.ok);
    EXPECT_EQ(r.count, 70u);
  }
}

TEST_F(RecallTest, EmbeddingRules) {
  protocol::DaemonRequest req = request("recall");
  // The text check comes first; a request with no text fails before its embedding is looked at.
  EXPECT_EQ(call(req).error, "recall requires query text");
  req.text = "query";
  req.embedding = std::vector<float>(511, 0.0f);
  // A 511-float vector does not match the model's dimension and is refused before any search.
  EXPECT_EQ(call(req).error, "embedding dimension does not match the model");
  // With no embedding sent, the daemon embeds the text itself. The entry was stored with the same
  // model's vector, so it is found.
  req.embedding.reset();
  record(EntryKind::note, "the parser cache", *embed(builtinEmbedder(), "the parser cache"));
  protocol::DaemonResponse r = call(req);  // the query is embedded by the model
  ASSERT_TRUE(r.ok);
  EXPECT_EQ(r.count, 1u);
}

TEST_F(RecallTest, TheTokenCacheFollowsTheStore) {
  // After every change the cached ranking must equal one made from scratch.
  auto agree = [&](const std::string& text) {
    RecallQuery q;
    q.text = text;
    std::vector<float> v = basis(0);
    q.vector = v;
    q.limit = 100;
    RecallCache fresh;
    refs::FileHashes files;
    // The store lock is held shared across both rankings, so the store cannot change between the
    // cached and the fresh run.
    std::shared_lock lock(ctx.store_lock);
    std::vector<Hit> a = *hybridRecall(store, ctx.recall_cache, q, files);
    std::vector<Hit> b = *hybridRecall(store, fresh, q, files);
    ASSERT_EQ(a.size(), b.size()) << text;
    for (size_t i = 0; i < a.size(); ++i) EXPECT_EQ(a[i].id, b[i].id) << text << " at " << i;
  };
  // The entries get ids 1 to 12. Those with i divisible by 3 (ids 1, 4, 7, 10) say "zeta", which
  // is 4 of 12 and so counted. "cache" is in 8 of 12, more than half, so it is ignored. The
  // semantic weight grows as 0.1 × i.
  for (size_t i = 0; i < 12; ++i)
    record(EntryKind::note, i % 3 ? "cache parser " + std::to_string(i) : "zeta", blend(0, i + 1, 0.1f * i));
  agree("zeta cache");
  protocol::DaemonRequest forget = request("forget");
  forget.id = 1;
  // Forgetting #1 removes a "zeta" entry, which must change that term's document frequency in the
  // cache.
  ASSERT_TRUE(call(forget).ok);
  agree("zeta cache");
  // The appended entry gets id 13 and brings the new word "appended".
  record(EntryKind::note, "zeta appended", basis(40));
  agree("zeta");
  agree("appended");
  // Forgetting #13, the entry appended last, checks that the cache drops an entry it has only just
  // added.
  forget.id = 13;
  ASSERT_TRUE(call(forget).ok);
  // The cache may not keep more bodies than there were ids ever handed out.
  EXPECT_TRUE(ctx.recall_cache.docs.size() <= 13u);
  agree("appended zeta");
  EXPECT_EQ(ctx.recall_cache.docs.count(13), 0u);
  EXPECT_EQ(ctx.recall_cache.docs.count(1), 0u);
}


// Four readers recall in a loop while this thread records and forgets. Afterwards, the cached
// ranking must still match a fresh one.
TEST_F(RecallTest, ConcurrentRecallsWhileTheStoreChanges) {
  for (size_t i = 0; i < 20; ++i) record(EntryKind::note, "zeta cache " + std::to_string(i), basis(i));
  std::atomic<bool> stop{false};
  std::atomic<int> failures{0};
  std::vector<std::thread> readers;
  for (int t = 0; t < 4; ++t) {
    readers.emplace_back([&, t] {
      while (!stop) {
        // Odd readers query "zeta" and even readers "cache parser", so both rarely and widely
        // shared terms are exercised.
        protocol::DaemonResponse r = recall(t % 2 ? "zeta" : "cache parser", basis(static_cast<size_t>(t)), 10);
        if (!r.ok) ++failures;
      }
    });
  }
  // The 40 findings get ids 21 to 60. Forgetting id i+1 in each round removes ids 1 to 40: first
  // the 20 originals, then the first 20 findings. Only ids 41 to 60 remain.
  for (size_t i = 0; i < 40; ++i) {
    record(EntryKind::finding, "parser zeta " + std::to_string(i), basis(100 + i));
    protocol::DaemonRequest forget = request("forget");
    forget.id = i + 1;
    ASSERT_TRUE(call(forget).ok);
  }
  // The readers see the flag at their next loop test and exit once their current recall returns.
  stop = true;
  for (std::thread& t : readers) t.join();
  EXPECT_EQ(failures.load(), 0);
  RecallQuery q;
  q.text = "parser zeta";
  std::vector<float> v = basis(120);
  q.vector = v;
  q.limit = 100;
  RecallCache fresh;
  refs::FileHashes files;
  // The readers have been joined, so the store is read without taking the lock. basis(120) points
  // at #41, the first surviving finding.
  std::vector<Hit> a = *hybridRecall(store, ctx.recall_cache, q, files);
  std::vector<Hit> b = *hybridRecall(store, fresh, q, files);
  ASSERT_EQ(a.size(), b.size());
  for (size_t i = 0; i < a.size(); ++i) EXPECT_EQ(a[i].id, b[i].id);
}

// The ranking as its rules state it, with nothing kept between requests:
// every entry's scope compared as text, every candidate body tokenized anew,
// BM25 summed term by term. The recall under test keeps scopes as numbers,
// candidates by tag and tokens and postings across requests; on any store
// its replies must be these, byte for byte.
std::vector<Hit> straightforwardRecall(const store::Store& s, const RecallQuery& q) {
  // Serves as the reference the cached recall is compared against, so every step is kept plain.
  std::vector<Hit> hits;
  // An empty store or a zero limit gives no hits before any search is made.
  if (s.entries.empty() || q.limit == 0) return hits;
  // The same k bounds both the semantic and the lexical list.
  const uint64_t k = listSize(q.limit, s.entries.size());
  // A candidate must be live, within the query's scope and, when a kind is given, of that kind.
  // Both lists use this one test.
  auto candidate = [&](const Entry& e) {
    return e.live() && scopeMatches(q.scope, e.scope) && (!q.kind || e.kind == *q.kind);
  };
  std::vector<uint64_t> semantic;
  // The search context is sized for at least 64 results even when k is smaller.
  index::SearchContext ctx = *index::initSearchContext(s.index, static_cast<size_t>(std::max<uint64_t>(k, 64)));
  // The index returns up to k nearest entries, and the filter is applied only after that, so the
  // semantic list can hold fewer than k candidates.
  std::vector<index::SearchResult> found(static_cast<size_t>(k));
  const size_t n = *index::search(s.index, ctx, q.vector, found);
  for (size_t i = 0; i < n; ++i)
    if (const Entry* e = store::find(s, found[i].id); e && candidate(*e)) semantic.push_back(e->id);

  std::vector<const Entry*> docs;
  for (const Entry& e : s.entries)
    if (candidate(e)) docs.push_back(&e);
  std::vector<std::string> terms;
  for (std::string& t : lexical::tokenize(q.text))
    if (std::find(terms.begin(), terms.end(), t) == terms.end()) terms.push_back(std::move(t));
  std::vector<std::vector<std::string>> tokens;
  uint64_t total = 0;
  for (const Entry* e : docs) {
    tokens.push_back(lexical::tokenize(e->body));
    // The total token count over all candidates gives the average body length used to normalize
    // the scores.
    total += tokens.back().size();
  }
  std::vector<uint64_t> lexical_ids;
  if (!docs.empty() && !terms.empty()) {
    const float nd = static_cast<float>(docs.size());
    // The average length is floored at 1, so candidates whose bodies tokenize to nothing do not
    // cause a division by zero.
    const float avgdl = std::max(static_cast<float>(total) / nd, 1.0f);
    std::vector<float> score(docs.size(), 0.0f);
    std::vector<bool> matched(docs.size(), false);
    for (const std::string& t : terms) {
      uint64_t df = 0;
      for (const auto& d : tokens) df += std::find(d.begin(), d.end(), t) != d.end();
      // Terms absent from every candidate, or found in more than half of them, contribute nothing.
      if (df == 0 || static_cast<float>(df) / nd > 0.5f) continue;
      // Example: with 8 candidates and a document frequency of 3, (5 + 0.5) / 3.5 + 1 ≈ 2.571,
      // whose logarithm is ≈ 0.944.
      const float idf = std::log((static_cast<float>(docs.size() - df) + 0.5f) / (static_cast<float>(df) + 0.5f) + 1.0f);
      for (size_t d = 0; d < docs.size(); ++d) {
        const float tf = static_cast<float>(std::count(tokens[d].begin(), tokens[d].end(), t));
        if (tf == 0) continue;
        // The denominator is tf + 1.2 × (0.25 + 0.75 × length / avgdl). Each float operation is
        // its own statement, in a fixed order, so the rounding follows that order exactly.
        float denom = static_cast<float>(tokens[d].size()) * 0.75f;
        denom = denom / avgdl;
        denom = denom + 0.25f;
        denom = denom * 1.2f;
        denom = denom + tf;
        // 2.2 is 1.2 + 1, the numerator factor that goes with the 1.2 in the denominator.
        float part = tf * 2.2f / denom;
        score[d] += part * idf;
        matched[d] = true;
      }
    }
    std::vector<size_t> order;
    for (size_t d = 0; d < docs.size(); ++d)
      if (matched[d] && score[d] > 0.0f) order.push_back(d);
    // The stable sort keeps candidate order, which is store order, among equal scores.
    std::stable_sort(order.begin(), order.end(), [&](size_t a, size_t b) { return score[a] > score[b]; });
    for (size_t i = 0; i < order.size() && i < k; ++i) lexical_ids.push_back(docs[order[i]]->id);
  }
  // Fusion may yield more ids than the limit asks for, so the loop stops once the limit is
  // reached.
  for (uint64_t id : fuse(semantic, lexical_ids)) {
    if (hits.size() >= q.limit) break;
    const Entry* e = store::find(s, id);
    refs::FileHashes files;
    // Each hit's score is the query's dot product with the stored embedding, taken in sequence
    // over kDim floats.
    hits.push_back(*store::hydrate(s, *e, dotSequential(q.vector.data(), e->embedding.data(), kDim), files));
  }
  return hits;
}

std::string replyBytes(const std::vector<Hit>& hits) {
  // The response is built with the fixed time kT0, so two replies built from equal hits are equal
  // byte for byte.
  protocol::DaemonResponse r = hitsResponse(hits, kT0);
  r.warning = weakMatchWarning(hits);
  std::string out;
  protocol::writeResponse(out, r);
  return out;
}

TEST_F(RecallTest, RepliesEqualTheStraightforwardRankingWhileARandomStoreChanges) {
  // The fixed seed makes every round and query the same on each run, so a failure can be
  // reproduced.
  std::mt19937 rng(2024);
  // The scopes include the empty scope, a parent and its nested branches, and "repo:/wx", which
  // shares a text prefix with "repo:/w" without being inside it.
  const std::vector<std::string> scopes = {"", "repo:/w", "repo:/w/branch/dev", "repo:/w/branch/dev/x", "repo:/wx",
                                           "repo:/other", "repo:/w/branch/main"};
  const std::vector<std::string> words = {"parser", "cache", "index", "socket", "crash", "token", "lock",
                                          "the",    "merge", "graph", "fix",    "retry", "zeta",  "alpha"};
  // Returns a uniformly chosen element of any indexable container.
  auto pick = [&](const auto& v) { return v[std::uniform_int_distribution<size_t>(0, v.size() - 1)(rng)]; };
  // Draws between lo and hi words, each followed by a space. A lo of 0 allows an empty query text.
  auto text = [&](int lo, int hi) {
    std::string t;
    for (int i = std::uniform_int_distribution<int>(lo, hi)(rng); i > 0; --i) t += pick(words) + " ";
    return t;
  };
  // Each vector is kDim independent standard normal draws, so the scores take arbitrary signs and
  // magnitudes.
  auto vec = [&] {
    std::normal_distribution<float> nd;
    std::vector<float> v(kDim);
    for (float& x : v) x = nd(rng);
    return v;
  };
  std::vector<uint64_t> ids;
  // Runs six random queries per round. Odd queries append "/deeper" to their scope, the limit
  // ranges over 0 to 12, and every third query also filters by one of the six kinds.
  auto compare = [&](int round) {
    for (int i = 0; i < 6; ++i) {
      RecallQuery q;
      const std::string qtext = text(0, 4);
      const std::string qscope = pick(scopes) + (i % 2 ? "/deeper" : "");
      std::vector<float> v = vec();
      q.text = qtext;
      q.vector = v;
      q.scope = qscope;
      q.limit = std::uniform_int_distribution<uint64_t>(0, 12)(rng);
      if (i % 3 == 0) q.kind = static_cast<EntryKind>(std::uniform_int_distribution<int>(0, 5)(rng));
      refs::FileHashes files;
      // The store lock is held shared across both rankings, so the store cannot change between the
      // cached recall and the reference.
      std::shared_lock lock(ctx.store_lock);
      Result<std::vector<Hit>> kept = hybridRecall(store, ctx.recall_cache, q, files);
      ASSERT_TRUE(kept.ok());
      // The whole serialized reply is compared, including the scores and the warning, so any
      // difference in order, count or float value fails.
      ASSERT_EQ(replyBytes(*kept), replyBytes(straightforwardRecall(store, q)))
          << "round " << round << " query '" << qtext << "' scope '" << qscope << "' limit " << q.limit;
    }
  };
  for (int round = 0; round < 60; ++round) {
    const int op = std::uniform_int_distribution<int>(0, 9)(rng);
    // Half the rounds, and every round in which no id is tracked, record four random entries.
    if (op < 5 || ids.empty()) {
      for (int i = 0; i < 4; ++i) {
        const uint64_t id = record(static_cast<EntryKind>(std::uniform_int_distribution<int>(0, 5)(rng)), text(1, 9),
                                   vec(), pick(scopes));
        ids.push_back(id);
      }
    } else {
      // Ops 5 to 7 mark done, forget or pin a tracked entry; 8 and 9 record a note that supersedes
      // one.
      protocol::DaemonRequest req = request(op == 5 ? "done" : op == 6 ? "forget" : op == 7 ? "pin" : "record");
      const uint64_t id = pick(ids);
      if (req.op == "record") {
        req.kind = "note";
        req.body = text(1, 6);
        req.scope = pick(scopes);
        req.embedding = vec();
        req.supersedes = id;
      } else {
        req.id = id;
      }
      protocol::DaemonResponse r = call(req);
      ASSERT_TRUE(r.ok) << req.op << " " << r.error.value_or("");
      // The id of an entry recorded by a superseding request joins the pool of targets.
      if (r.id) ids.push_back(*r.id);
      // A forgotten id leaves the pool so it is never targeted again. Done, pinned and superseded
      // ids stay in it.
      if (req.op == "forget") ids.erase(std::find(ids.begin(), ids.end(), id));
    }
    compare(round);
  }
}

}  // namespace
}  // namespace vantrel::daemon
