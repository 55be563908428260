// The routing graph of the vector index: a layered proximity graph (HNSW
// style) over 512-bit sign codes with Hamming distance, at most 32 links per
// node and layer. Nodes are slots of the index and are never removed.
// Searches allocate nothing: they work in a caller-owned TraversalScratch.
// An insertion reserves every byte it needs first, so it changes nothing on
// OutOfMemory. Only the index (index.h) uses this module.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <new>
#include <span>
#include <stdexcept>
#include <vector>

#include "common/error.h"
#include "index/heap.h"
#include "index/turboquant.h"

namespace vantrel::graph {

inline constexpr size_t kLinks = 32;
inline constexpr uint32_t kMaxLevel = 31;
inline constexpr size_t kEfConstruction = 200;

using Code = turboquant::SignCode;

/// Room for n elements in v with geometric growth; OutOfMemory leaves v as it
/// was. The graph and the index reserve through this before they change
/// anything, which is how an insertion stays all-or-nothing.
template <class V>
Status reserveFor(V& v, size_t n) {
  if (v.capacity() >= n) return {};
  try {
    v.reserve(std::max(n, v.capacity() * 2));
  } catch (const std::bad_alloc&) {
    return Error::OutOfMemory;
  } catch (const std::length_error&) {
    return Error::OutOfMemory;
  }
  return {};
}

/// Number of bits set in a XOR b over the 64 bytes.
uint32_t hamming(const Code& a, const Code& b);

struct Candidate {
  uint64_t slot;
  uint32_t distance;
};
struct Closer {
  bool operator()(const Candidate& a, const Candidate& b) const { return a.distance < b.distance; }
};
struct Farther {
  bool operator()(const Candidate& a, const Candidate& b) const { return a.distance > b.distance; }
};
using CloserHeap = heap::BinaryHeap<Candidate, Closer>;
using FartherHeap = heap::BinaryHeap<Candidate, Farther>;

/// Open-addressing map from a 64-bit key to a value below 2^63. Inserting
/// after reserve() never allocates, which is what lets an insertion reserve
/// everything before its first change.
struct U64Map {
  struct Slot {
    uint64_t key;
    uint64_t value;  ///< kEmpty marks a free slot
  };
  static constexpr uint64_t kEmpty = ~uint64_t(0);

  std::vector<Slot> table;  ///< power-of-two length, or empty
  size_t count = 0;

  /// Room for n keys without allocating; OutOfMemory leaves the map as it was.
  Status reserve(size_t n);
  /// The value of key, or nullptr.
  const uint64_t* find(uint64_t key) const;
  /// Inserts a key that is not present; needs room (reserve) first.
  void insertNew(uint64_t key, uint64_t value);
  /// Removes key; false when it was absent. Never allocates.
  bool erase(uint64_t key);
};

/// One node of one layer.
struct Node {
  uint64_t slot = 0;
  Code code{};
  uint64_t neighbours[kLinks] = {};
  uint32_t count = 0;  ///< valid neighbours
};

struct Layer {
  std::vector<Node> nodes;   ///< in insertion order; position = local index
  std::vector<Code> codes;   ///< parallel to nodes, scanned for distances
  U64Map slot_to_local;      ///< unused on the dense layer
  bool dense = false;        ///< layer 0: local index == slot

  uint64_t localOf(uint64_t slot) const {
    return dense ? slot : *slot_to_local.find(slot);
  }
  Node& nodePtr(uint64_t slot) { return nodes[localOf(slot)]; }
  const Node& nodePtr(uint64_t slot) const { return nodes[localOf(slot)]; }
  const Code& bitsPtr(uint64_t slot) const { return codes[localOf(slot)]; }
};

struct RoutingGraph {
  std::vector<Layer> layers;  ///< layer 0 first; the last is the top
  uint64_t entry = 0;         ///< a node of the top layer
  uint64_t node_count = 0;
  size_t ef_construction = kEfConstruction;
};

/// Uninitialised buffer that only grows; its contents do not survive growth.
template <class T>
struct ScratchBuffer {
  std::unique_ptr<T[]> data;
  size_t len = 0;
};

/// Per-walk work space: one for the index's insertions, one per search.
struct TraversalScratch {
  ScratchBuffer<uint64_t> visited;       ///< bit set, one bit per slot
  size_t visited_bits = 0;
  ScratchBuffer<Candidate> candidates;   ///< length >= node count
  ScratchBuffer<Candidate> results;      ///< length >= search width

  /// Grows each buffer only when smaller; OutOfMemory leaves it usable.
  Status ensureCapacity(size_t node_count, size_t ef);
};

/// Level of a new node from one uniform draw: min(floor(ln(1-U) * -1/ln 32), 31).
uint32_t levelFor(double uniform);

/// Greedy descent on one upper layer; returns the slot it settles on.
uint64_t greedyDescend(const Layer& layer, const Code& query, uint64_t start);

/// Slots a walk passes through but never returns: the index's removed
/// entries, one bit per slot; slots past `bits` are not in it.
struct SlotFilter {
  const uint64_t* words = nullptr;
  uint64_t bits = 0;
  bool any() const { return bits != 0; }
  bool has(uint64_t slot) const { return slot < bits && (words[slot / 64] >> (slot % 64) & 1u); }
};

/// Best `ef` nodes of the layer reachable from entry, ascending Hamming
/// distance (stable among ties), in scratch.results; valid until the next
/// walk with this scratch. Filtered slots still route the walk but take no
/// room among the ef: the walk goes on until it holds ef others or runs out.
/// Preconditions: 1 <= ef <= results length, the visited set and the
/// candidates cover every slot.
std::span<const Candidate> searchLayer(const Layer& layer, const Code& query, uint64_t entry,
                                       size_t ef, TraversalScratch& scratch,
                                       SlotFilter skip = {});

/// Diverse-first neighbour choice over candidates in ascending distance,
/// their slots distinct. Writes up to 32 slots; returns how many.
uint32_t selectNeighbors(const Layer& layer, std::span<const Candidate> candidates,
                         uint64_t* out);

/// The layers an insertion of the given level will create, built ahead so
/// that the insertion itself cannot fail.
struct InsertReservation {
  std::vector<Layer> new_layers;
};

/// Reserves room for one node of the given level on every layer it joins
/// (and builds the layers above the top). Changes nothing visible.
Result<InsertReservation> reserveInsert(RoutingGraph& g, uint32_t level);

/// Inserts slot == node_count with its code and level. The scratch must cover
/// node_count + 1 slots and ef_construction; `res` comes from reserveInsert
/// with the same level. Never allocates, never fails.
void insert(RoutingGraph& g, TraversalScratch& scratch, InsertReservation&& res, uint64_t slot,
            const Code& code, uint32_t level);

}  // namespace vantrel::graph
