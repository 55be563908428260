// The daemon's in-memory approximate nearest-neighbour index over entry
// vectors (512 floats), keyed by entry id. Vectors pass a fixed rotation and
// are kept as 3-bit payloads, 8-bit copies and sign codes in a routing graph;
// results come out by descending (re-ranked, exact 8-bit) dot product.
// Deterministic: same vectors, same order -> same index and same results.
// No lock inside: the store owns one Index and guards it with its lock
// (add/remove exclusive, search shared). Nothing is written to disk.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "common/error.h"
#include "index/graph.h"
#include "index/heap.h"
#include "index/turboquant.h"

namespace vantrel::index {

inline constexpr size_t kDim = turboquant::kDim;
inline constexpr size_t kRerankFactor = 4;
/// Threads that rotate and quantize ahead of graph insertion in build().
inline constexpr size_t kMaxBuildWorkers = 7;

/// One hit: the entry id and its score (approximate dot product with the query).
struct SearchResult {
  uint64_t id = 0;
  float score = 0.0f;
};
struct LowerScore {
  bool operator()(const SearchResult& a, const SearchResult& b) const { return a.score < b.score; }
};
using LowerScoreHeap = heap::BinaryHeap<SearchResult, LowerScore>;

struct Index {
  std::vector<float> rotation;  ///< 512 x 512, row-major, fixed at init
  std::vector<turboquant::TurboQuantPayload> payloads;  ///< position = slot
  graph::RoutingGraph graph;
  turboquant::Xoshiro256pp level_rng = turboquant::kLevelSeed;
  graph::TraversalScratch scratch;  ///< used by insertions only
  std::vector<float> rotated;       ///< add() rotates into this
  std::vector<int8_t> bytes;        ///< 8-bit copies, 512 per slot
  std::vector<float> scales;        ///< one per slot
  graph::U64Map id_to_slot;         ///< exactly the ids currently in the index
  std::vector<uint64_t> tombstones; ///< bit per removed slot; may be shorter than the slots
  uint64_t tombstone_bits = 0;
  uint64_t live_count = 0;
  /// Between prepare() and finishLinking(): slots from graph.node_count on
  /// are not in the graph yet, and searches scan every live slot instead.
  bool linking = false;
  std::vector<graph::Code> prepared_codes;  ///< codes of the prepared slots
  std::vector<graph::Code> late_codes;      ///< codes of slots added while linking

  uint64_t slotCount() const { return payloads.size(); }
  bool removed(uint64_t slot) const {
    return slot < tombstone_bits && (tombstones[slot / 64] >> (slot % 64) & 1u);
  }
};

/// An empty index with its rotation built. OutOfMemory only.
Result<Index> init();

/// Adds a vector under an entry id. DimensionMismatch (not 512 values),
/// DuplicateId (id present), OutOfMemory; on any error nothing changed.
Status add(Index& idx, uint64_t id, std::span<const float> vector);

/// One vector to build from: an entry id and its values.
struct Vector {
  uint64_t id = 0;
  std::span<const float> values;
};

/// Adds the vectors in order to an empty index: the index is exactly the one
/// add() of each in turn makes (rotation and quantization run on several
/// threads, graph insertion in order on the caller's). Errors as add(), for
/// the first vector that has one; on any error the index is left empty.
Status build(Index& idx, std::span<const Vector> vectors);

/// build() in three steps, so that start-up can answer before the graph is
/// done. prepare() (errors as build) stores every vector's payload, copy and
/// code and maps the ids; searches then scan every live slot exactly, and
/// add() and remove() work as usual, added slots waiting for the graph.
/// linkPrepared() inserts the prepared slots into the graph in order; it
/// touches only the graph, the level generator, the insertion scratch and the
/// prepared codes, so it may run on its own thread while searches, add() and
/// remove() run under the store's lock. finishLinking(), with exclusive
/// access, links what is left (slots added meanwhile, in order) and ends the
/// scanning: the index is then the one adding everything in turn gives.
/// OutOfMemory from either leaves the slots still to link for a next call.
Status prepare(Index& idx, std::span<const Vector> vectors);
Status linkPrepared(Index& idx);
Status finishLinking(Index& idx);

/// Replaces the index with one built from the vectors (the live entries in
/// their order): the very index a restart would build from them, so removed
/// slots stop taking room in searches. OutOfMemory leaves the index as it was.
Status rebuild(Index& idx, std::span<const Vector> vectors);

/// True once removed slots make up half of all slots or more (never while
/// linking); a rebuild then costs at most one insertion per removal since
/// the last one.
bool wantsRebuild(const Index& idx);

/// The insertion proper, for an already rotated vector of 512 values.
Status insertRotated(Index& idx, uint64_t id, std::span<const float> rotated);

/// Takes an id out. true when it was present, false when not; OutOfMemory
/// leaves it present. The slot stays in the graph as a waypoint.
Result<bool> remove(Index& idx, uint64_t id);

/// Per-query work space, sized for the index as it is when made.
struct SearchContext {
  graph::TraversalScratch scratch;
  std::vector<float> rotated_query;    ///< 512
  std::vector<float> quantized_query;  ///< 512
  std::vector<float> lut;              ///< 4,096
  std::vector<SearchResult> pool;      ///< k_init
  size_t ef = 0;                       ///< layer-0 search width (k_init)
  size_t rerank_factor = kRerankFactor;
};

/// Makes a context for searches of this index (as it is now) with pool k_init.
Result<SearchContext> initSearchContext(const Index& idx, size_t k_init);

/// Writes up to out.size() results, descending score, and returns their
/// count (0 for k = 0 or no live entries). Allocates nothing. Errors:
/// DimensionMismatch (query not 512 values), ContextTooSmall (the index grew
/// past what the context was made for).
Result<size_t> search(const Index& idx, SearchContext& ctx, std::span<const float> query,
                      std::span<SearchResult> out);

}  // namespace vantrel::index
