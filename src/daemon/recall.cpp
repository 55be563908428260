/*
 * Answers a recall by building two ranked id lists over the candidate entries, one from the vector
 * index and one from BM25 over cached body tokens. The two lists are fused by reciprocal rank, and
 * the first `limit` fused ids are scored by exact dot product. The cache holds a vocabulary of
 * dense term ids, each entry's term frequencies by id, and postings over entry positions.
 * syncCache must run before bm25Rank reads the postings, because positions only hold for the store
 * order they were built from.
 */
#include "daemon/recall.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <unordered_set>

#include "index/index.h"
#include "store/lexical.h"

namespace vantrel::daemon {

namespace {

constexpr std::string_view kWeakHead = "no strong match (best score ";
constexpr std::string_view kWeakTail = "); these results may be unrelated to the query";

// BM25 constants, as 32-bit floats in the formula's own order.
constexpr float kB = 0.75f;
constexpr float kOneMinusB = 0.25f;
constexpr float kK1 = 1.2f;
constexpr float kK1PlusOne = 2.2f;

// Each new token gets the vocabulary's size as its id, so ids stay dense indexes into postings.
// The (id, 1) pairs are sorted and adjacent equal ids are summed: tokens a b a, with a=0 and b=1,
// become (0,1),(0,1),(1,1) and then (0,2),(1,1). Length counts repeats and saturates at
// UINT32_MAX.
LexicalDoc makeDoc(RecallCache& c, std::string_view body) {
  std::vector<std::string> tokens = lexical::tokenize(body);
  LexicalDoc d;
  d.length = static_cast<uint32_t>(std::min<size_t>(tokens.size(), UINT32_MAX));
  for (std::string& t : tokens) {
    auto [it, added] = c.vocabulary.try_emplace(std::move(t), static_cast<uint32_t>(c.vocabulary.size()));
    (void)added;
    d.terms.emplace_back(it->second, 1);
  }
  std::sort(d.terms.begin(), d.terms.end());
  // Merge repeats into term frequencies.
  size_t out = 0;
  for (size_t i = 0; i < d.terms.size(); ++i) {
    if (out && d.terms[out - 1].first == d.terms[i].first) ++d.terms[out - 1].second;
    else d.terms[out++] = d.terms[i];
  }
  d.terms.resize(out);
  d.terms.shrink_to_fit();
  return d;
}

// The new position is the count of cached ids. Because each call appends, every posting list stays
// in ascending position order. Postings grow to the vocabulary size first, since makeDoc may just
// have added term ids.
void appendPosition(RecallCache& c, uint64_t id, const LexicalDoc* d) {
  const auto pos = static_cast<uint32_t>(c.ids.size());
  c.ids.push_back(id);
  c.by_position.push_back(d);
  c.lengths.push_back(d->length);
  if (c.postings.size() < c.vocabulary.size()) c.postings.resize(c.vocabulary.size());
  for (const auto& [term, tf] : d->terms) c.postings[term].emplace_back(pos, tf);
}

bool sameIds(const std::vector<uint64_t>& ids, const store::Store& s, size_t count) {
  for (size_t i = 0; i < count; ++i)
    if (ids[i] != s.entries[i].id) return false;
  return true;
}

// The candidate test over an entry's tag, with the scope already decided
// per scope number: a request compares each distinct scope once, not each
// entry's.
struct CandidateTest {
  std::vector<uint8_t> scope_ok;  ///< by scope number
  std::optional<EntryKind> kind;

  // scope_ok is indexed by a tag's scope number, so every tag's scope must index s.scopes.
  CandidateTest(const store::Store& s, const RecallQuery& q) : scope_ok(s.scopes.size()), kind(q.kind) {
    for (size_t i = 0; i < s.scopes.size(); ++i) scope_ok[i] = scopeMatches(q.scope, s.scopes[i]);
  }
  bool operator()(const store::EntryTag& t) const { return t.live && scope_ok[t.scope] && (!kind || t.kind == *kind); }
};

}  // namespace

float dotSequential(const float* a, const float* b, size_t n) {
  float sum = 0.0f;
  for (size_t i = 0; i < n; ++i) sum += a[i] * b[i];
  return sum;
}

// Saturates instead of overflowing. Limit 5 gives max(64, 40) = 64 and limit 20 gives 160, each
// then capped at the entry count.
uint64_t listSize(uint64_t limit, uint64_t entries) {
  const uint64_t eightfold = limit > UINT64_MAX / 8 ? UINT64_MAX : limit * 8;
  return std::min(std::max(kMinCandidates, eightfold), entries);
}

// An unchanged layout returns at once, and the same ids in the same order need no work. When the
// cached ids are a prefix of the store's, only the new tail is appended. Anything else drops the
// docs of departed ids and rebuilds every position, tokenizing only unseen ids. The vocabulary
// never shrinks, so term ids survive rebuilds.
void syncCache(RecallCache& c, const store::Store& s) {
  if (c.layout == s.layout) return;  // the same ids in the same places
  c.layout = s.layout;
  const size_t n = s.entries.size();
  if (c.ids.size() == n && sameIds(c.ids, s, n)) return;
  // Entries only ever join at the end; anything else (a forget) renumbers
  // the positions, so the postings are laid out again from the kept docs.
  if (!(c.ids.size() <= n && sameIds(c.ids, s, c.ids.size()))) {
    std::unordered_set<uint64_t> present;
    present.reserve(n);
    for (const Entry& e : s.entries) present.insert(e.id);
    for (auto it = c.docs.begin(); it != c.docs.end();) {
      if (present.count(it->first)) ++it;
      else it = c.docs.erase(it);
    }
    c.ids.clear();
    c.by_position.clear();
    c.lengths.clear();
    // The posting vectors are emptied but kept, so postings.size() still covers every term id.
    for (auto& p : c.postings) p.clear();
  }
  for (size_t i = c.ids.size(); i < n; ++i) {
    const Entry& e = s.entries[i];
    auto it = c.docs.find(e.id);
    if (it == c.docs.end()) it = c.docs.emplace(e.id, makeDoc(c, e.body)).first;
    appendPosition(c, e.id, &it->second);
  }
}

// Hot path: runs over every candidate on every recall, so it reads the
// cached postings and lengths instead of tokenizing bodies, and touches only
// the documents that hold a query term.
std::vector<uint32_t> bm25Rank(const std::vector<uint8_t>& candidate, const std::vector<uint32_t>& length,
                               const std::vector<const Postings*>& terms, uint64_t k) {
  // N and the average length count candidates only. avgdl is floored at 1, so candidates that are
  // all empty do not divide by zero.
  std::vector<uint32_t> ranked;
  uint64_t docs = 0, total = 0;
  for (size_t p = 0; p < candidate.size(); ++p) {
    if (!candidate[p]) continue;
    ++docs;
    total += length[p];
  }
  if (docs == 0 || terms.empty()) return ranked;
  const float n = static_cast<float>(docs);
  const float avgdl = std::max(static_cast<float>(total) / n, 1.0f);

  std::vector<float> score(candidate.size(), 0.0f);
  std::vector<uint8_t> touched(candidate.size(), 0);
  for (const Postings* postings : terms) {
    if (!postings) continue;
    uint64_t df = 0;
    for (const auto& [pos, tf] : *postings) df += candidate[pos];
    if (df == 0) continue;
    const float dff = static_cast<float>(df);
    if (dff / n > 0.5f) continue;  // a term in most documents tells nothing
    // The log argument exceeds 1, so idf is positive: N = 10 and df = 2 give ln(8.5 / 2.5 + 1) =
    // ln 4.4 ≈ 1.48. With one candidate, any term it holds has df/n = 1 and is skipped.
    const float idf = std::log((static_cast<float>(docs - df) + 0.5f) / (dff + 0.5f) + 1.0f);
    for (const auto& [pos, tf] : *postings) {
      if (!candidate[pos]) continue;
      const float tff = static_cast<float>(tf);
      // Computes tf·(k1+1) / (tf + k1·(1 − b + b·len/avgdl)) step by step in a fixed order. A
      // document of average length with tf 1 gets 2.2 / 2.2 = 1, times idf.
      float denom = static_cast<float>(length[pos]) * kB;
      denom = denom / avgdl;
      denom = denom + kOneMinusB;
      denom = denom * kK1;
      denom = denom + tff;
      float part = tff * kK1PlusOne / denom;
      part = part * idf;
      score[pos] += part;
      touched[pos] = 1;
    }
  }
  for (size_t p = 0; p < candidate.size(); ++p)
    if (touched[p] && score[p] > 0.0f) ranked.push_back(static_cast<uint32_t>(p));  // NaN drops out too
  // Only the best k are kept: a partial sort by score, then position, gives
  // exactly the first k of a stable sort by score.
  const size_t keep = static_cast<size_t>(std::min<uint64_t>(k, ranked.size()));
  std::partial_sort(ranked.begin(), ranked.begin() + static_cast<ptrdiff_t>(keep), ranked.end(),
                    [&](uint32_t a, uint32_t b) { return score[a] > score[b] || (score[a] == score[b] && a < b); });
  ranked.resize(keep);
  return ranked;
}

// Postings are built in ascending document order by counting each term per document. A term no
// document holds becomes null, as hybridRecall passes it.
std::vector<uint32_t> bm25RankTokens(const std::vector<std::vector<std::string>>& docs,
                                     const std::vector<std::string>& terms, uint64_t k) {
  std::vector<uint8_t> candidate(docs.size(), 1);
  std::vector<uint32_t> length;
  std::vector<Postings> postings(terms.size());
  for (size_t d = 0; d < docs.size(); ++d) {
    length.push_back(static_cast<uint32_t>(docs[d].size()));
    for (size_t t = 0; t < terms.size(); ++t) {
      auto tf = static_cast<uint32_t>(std::count(docs[d].begin(), docs[d].end(), terms[t]));
      if (tf) postings[t].emplace_back(static_cast<uint32_t>(d), tf);
    }
  }
  std::vector<const Postings*> refs;
  for (const Postings& p : postings) refs.push_back(p.empty() ? nullptr : &p);
  return bm25Rank(candidate, length, refs, k);
}

// An id scores the sum of 1/(r + 61) over the lists it is in: rank 0 in semantic and rank 2 in
// lexical give 1/61 + 1/63. The stable sort keeps first-met order on ties, with semantic ids met
// first.
std::vector<uint64_t> fuse(const std::vector<uint64_t>& semantic, const std::vector<uint64_t>& lexical) {
  std::vector<std::pair<uint64_t, float>> table;
  std::unordered_map<uint64_t, size_t> at;
  table.reserve(semantic.size() + lexical.size());
  at.reserve(semantic.size() + lexical.size());
  for (const std::vector<uint64_t>* list : {&semantic, &lexical}) {
    for (size_t r = 0; r < list->size(); ++r) {
      const float add = 1.0f / (static_cast<float>(r) + kRrfRank + 1.0f);
      auto [it, inserted] = at.try_emplace((*list)[r], table.size());
      if (inserted) table.emplace_back((*list)[r], add);
      else table[it->second].second += add;
    }
  }
  std::stable_sort(table.begin(), table.end(), [](const auto& a, const auto& b) { return a.second > b.second; });
  std::vector<uint64_t> order;
  order.reserve(table.size());
  for (const auto& [id, score] : table) order.push_back(id);
  return order;
}

Result<std::vector<Hit>> hybridRecall(const store::Store& s, RecallCache& cache, const RecallQuery& q,
                                      refs::FileHashes& files) {
  std::vector<Hit> hits;
  const uint64_t entries = s.entries.size();
  // An empty store or a zero limit returns before the index or cache is touched.
  if (entries == 0 || q.limit == 0) return hits;
  const uint64_t k = listSize(q.limit, entries);

  const CandidateTest isCandidate(s, q);

  // Semantic list: the index's neighbours that are candidates, in its order.
  std::vector<uint64_t> semantic;
  {
    // The context holds at least kMinCandidates even when k is smaller, and n says how many slots
    // of found were filled. Ids with no store position, or that fail the test, are dropped, so
    // this list can be shorter than k.
    VT_ASSIGN(index::SearchContext ctx,
              index::initSearchContext(s.index, static_cast<size_t>(std::max(k, kMinCandidates))));
    std::vector<index::SearchResult> found(static_cast<size_t>(k));
    VT_ASSIGN(size_t n, index::search(s.index, ctx, q.vector, found));
    for (size_t i = 0; i < n; ++i) {
      auto at = s.position.find(found[i].id);
      if (at != s.position.end() && isCandidate(s.tags[at->second])) semantic.push_back(found[i].id);
    }
  }

  // Lexical list: BM25 over the candidates' cached tokens.
  {
    std::lock_guard guard(cache.mu);
    syncCache(cache, s);
  }
  std::vector<uint64_t> lexical_ids;
  std::vector<uint8_t> candidate(s.entries.size());
  for (size_t p = 0; p < s.tags.size(); ++p) candidate[p] = isCandidate(s.tags[p]);
  std::vector<std::string> tokens = lexical::tokenize(q.text);
  std::vector<const Postings*> terms;
  // Repeated query tokens count once. The views point into tokens, which stays unchanged while
  // seen is used.
  std::unordered_set<std::string_view> seen;
  for (const std::string& t : tokens) {
    if (!seen.insert(t).second) continue;
    auto it = cache.vocabulary.find(t);
    const Postings* p = nullptr;
    // An unknown token, or a term held by no current entry, becomes null, which bm25Rank skips.
    if (it != cache.vocabulary.end() && it->second < cache.postings.size() && !cache.postings[it->second].empty())
      p = &cache.postings[it->second];
    terms.push_back(p);
  }
  for (uint32_t pos : bm25Rank(candidate, cache.lengths, terms, k)) lexical_ids.push_back(s.entries[pos].id);

  // Fusion, then the first `limit` entries as hits scored by exact dot product.
  for (uint64_t id : fuse(semantic, lexical_ids)) {
    if (hits.size() >= q.limit) break;
    const Entry* e = store::find(s, id);
    if (!e) continue;
    const size_t n = std::min(q.vector.size(), e->embedding.size());
    const float score = dotSequential(q.vector.data(), e->embedding.data(), n);
    VT_ASSIGN(Hit h, store::hydrate(s, *e, score, files));
    hits.push_back(std::move(h));
  }
  return hits;
}

std::optional<std::string> weakMatchWarning(const std::vector<Hit>& hits) {
  if (hits.empty()) return std::nullopt;
  float best = 0.0f;
  for (const Hit& h : hits)
    if (h.score > best) best = h.score;  // a NaN never compares greater
  if (!(best < kWeakMatch)) return std::nullopt;
  char buf[32];
  std::snprintf(buf, sizeof buf, "%.2f", static_cast<double>(best));
  std::string text(kWeakHead);
  text += buf;
  text += kWeakTail;
  return text;
}

}  // namespace vantrel::daemon
