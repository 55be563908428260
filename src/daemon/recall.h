// Hybrid recall: index neighbours fused by reciprocal rank with exact-token
// BM25, each hit scored by its exact dot product with the query. Every number
// is a 32-bit float in a fixed order, so the same store and query give the
// same bytes; the token cache is the only state kept between requests.
// Called by the "recall" operation under the shared store lock.
#pragma once

#include <cstdint>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "common/error.h"
#include "store/entry.h"
#include "store/refs.h"
#include "store/store.h"

namespace vantrel::daemon {

/// Fusion constant: an entry at 0-based rank r in a list gets 1/(r + 60 + 1).
inline constexpr float kRrfRank = 60.0f;
/// Neither ranked list is shorter than this (store permitting).
inline constexpr uint64_t kMinCandidates = 64;
/// A best hit score below this adds the weak-match warning.
inline constexpr float kWeakMatch = 0.2f;

/// One body's lexical tokens as BM25 needs them. A body never changes, so
/// this is computed once per entry id.
struct LexicalDoc {
  uint32_t length = 0;  ///< tokens, repeats counted
  /// (term id, term frequency), one per distinct token.
  std::vector<std::pair<uint32_t, uint32_t>> terms;
};

/// What recall keeps between requests so that no body is tokenized twice:
/// each entry's tokens by id (dropped when the id leaves the store) and
/// postings over the store's current entry order. It is brought in line with
/// the store under its own mutex while the caller holds the shared store
/// lock; after that, nothing changes it until the store itself has changed,
/// which needs the exclusive lock, so readers use it without the mutex.
struct RecallCache {
  std::mutex mu;
  /// The store's layout when last brought in line (0: never).
  uint64_t layout = 0;
  std::unordered_map<std::string, uint32_t> vocabulary;
  std::unordered_map<uint64_t, LexicalDoc> docs;
  /// The store's ids in entry order when last brought in line.
  std::vector<uint64_t> ids;
  /// docs of `ids`, position by position (map nodes do not move).
  std::vector<const LexicalDoc*> by_position;
  /// term id -> (position, tf), positions ascending.
  std::vector<std::vector<std::pair<uint32_t, uint32_t>>> postings;
  /// Token counts by position.
  std::vector<uint32_t> lengths;
};

/// Brings the cache in line with the store (call under the shared lock).
void syncCache(RecallCache& cache, const store::Store& s);

struct RecallQuery {
  std::string_view text;             ///< source of the lexical terms
  std::span<const float> vector;     ///< 512 values
  std::string_view scope;            ///< empty: every scope
  std::optional<EntryKind> kind;     ///< none: every kind
  uint64_t limit = 5;
};

/// The hits of a recall, in fused order (their scores need not descend).
/// Their tracked files are read through `files`, the request's memo.
Result<std::vector<Hit>> hybridRecall(const store::Store& s, RecallCache& cache, const RecallQuery& q,
                                      refs::FileHashes& files);

/// k = min(max(64, 8 x limit), entries), without overflow for any limit.
uint64_t listSize(uint64_t limit, uint64_t entries);

/// "no strong match (best score 0.14); these results may be unrelated to the
/// query" when the best score (at least 0, NaN ignored) is below 0.2; none
/// when there are no hits or the match is strong.
std::optional<std::string> weakMatchWarning(const std::vector<Hit>& hits);

/// Dot product summed in 32-bit floats in index order (0 .. n-1).
float dotSequential(const float* a, const float* b, size_t n);

// ---- The pieces, exposed for tests ------------------------------------------------

/// Postings of one term: (position, tf), positions ascending.
using Postings = std::vector<std::pair<uint32_t, uint32_t>>;

/// BM25 (k1 1.2, b 0.75) over the candidate positions: `length` holds every
/// position's token count, `terms` the postings of each distinct query term
/// in term order (null for a term no document holds). The positions scoring
/// above 0, best first, equal scores in position order, at most k.
std::vector<uint32_t> bm25Rank(const std::vector<uint8_t>& candidate, const std::vector<uint32_t>& length,
                               const std::vector<const Postings*>& terms, uint64_t k);

/// The same over plain token lists (every document a candidate); for tests.
std::vector<uint32_t> bm25RankTokens(const std::vector<std::vector<std::string>>& docs,
                                     const std::vector<std::string>& terms, uint64_t k);

/// Reciprocal-rank fusion of two id lists: ids by summed 1/(r + 61), highest
/// first, equal sums in first-met order (the first list before the second).
std::vector<uint64_t> fuse(const std::vector<uint64_t>& semantic, const std::vector<uint64_t>& lexical);

}  // namespace vantrel::daemon
