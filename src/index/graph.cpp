#include "index/graph.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>
#include <new>
#include <stdexcept>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace vantrel::graph {

// ---------------------------------------------------------------- distance
//
// Hamming distance is the innermost operation of every walk. The hot
// routines below are written once as templates over the popcount flavour and
// compiled twice: with the popcount instruction where the processor has it
// (chosen at run time, since the baseline ISA lacks it) and with an SSE2 bit
// count otherwise. Both give the same numbers.

#if defined(__x86_64__) && defined(__SSE2__) && !defined(__POPCNT__)
#define VANTREL_POPCNT_DISPATCH 1
#endif

namespace {

#define VT_HOT [[gnu::always_inline]] inline

template <bool kHwPopcnt>
VT_HOT uint32_t distance(const Code& a, const Code& b) {
#ifdef VANTREL_POPCNT_DISPATCH
  if constexpr (!kHwPopcnt) {
    // XOR 16 bytes at a time, count bits per byte, add the four blocks'
    // byte counts (at most 32 each) and sum them with one SAD.
    const __m128i m1 = _mm_set1_epi8(0x55), m2 = _mm_set1_epi8(0x33), m4 = _mm_set1_epi8(0x0f);
    const __m128i* pa = reinterpret_cast<const __m128i*>(a.data());
    const __m128i* pb = reinterpret_cast<const __m128i*>(b.data());
    __m128i total = _mm_setzero_si128();
    for (int i = 0; i < 4; ++i) {
      __m128i x = _mm_xor_si128(_mm_loadu_si128(pa + i), _mm_loadu_si128(pb + i));
      x = _mm_sub_epi8(x, _mm_and_si128(_mm_srli_epi64(x, 1), m1));
      x = _mm_add_epi8(_mm_and_si128(x, m2), _mm_and_si128(_mm_srli_epi64(x, 2), m2));
      x = _mm_and_si128(_mm_add_epi8(x, _mm_srli_epi64(x, 4)), m4);
      total = _mm_add_epi8(total, x);
    }
    __m128i sums = _mm_sad_epu8(total, _mm_setzero_si128());
    return uint32_t(_mm_cvtsi128_si32(sums) + _mm_cvtsi128_si32(_mm_srli_si128(sums, 8)));
  }
#endif
  // Expands to the popcount instruction inside the target("popcnt") clones;
  // unrolled into a tree so the eight counts do not wait on each other.
  static_assert(std::tuple_size_v<Code> == 8);
  auto pc = [&](size_t w) { return uint32_t(__builtin_popcountll(a[w] ^ b[w])); };
  return ((pc(0) + pc(1)) + (pc(2) + pc(3))) + ((pc(4) + pc(5)) + (pc(6) + pc(7)));
}

#ifdef VANTREL_POPCNT_DISPATCH
bool hasPopcnt() {
  static const bool yes = [] {
    __builtin_cpu_init();
    return __builtin_cpu_supports("popcnt") != 0;
  }();
  return yes;
}
#define VT_POPCNT_CLONE __attribute__((target("popcnt")))
#endif

}  // namespace

uint32_t hamming(const Code& a, const Code& b) { return distance<false>(a, b); }

// ---------------------------------------------------------------- U64Map

namespace {

inline uint64_t mix(uint64_t x) {
  x ^= x >> 30;
  x *= 0xbf58476d1ce4e5b9ull;
  x ^= x >> 27;
  x *= 0x94d049bb133111ebull;
  x ^= x >> 31;
  return x;
}

}  // namespace

Status U64Map::reserve(size_t n) {
  // Load factor at most 1/2 keeps linear probes short.
  if (n <= table.size() / 2) return {};
  size_t cap = 16;
  while (cap / 2 < n) cap *= 2;
  std::vector<Slot> fresh;
  try {
    fresh.assign(cap, Slot{0, kEmpty});
  } catch (const std::bad_alloc&) {
    return Error::OutOfMemory;
  } catch (const std::length_error&) {
    return Error::OutOfMemory;
  }
  const size_t mask = cap - 1;
  for (const Slot& s : table) {
    if (s.value == kEmpty) continue;
    size_t i = mix(s.key) & mask;
    while (fresh[i].value != kEmpty) i = (i + 1) & mask;
    fresh[i] = s;
  }
  table.swap(fresh);
  return {};
}

const uint64_t* U64Map::find(uint64_t key) const {
  if (table.empty()) return nullptr;
  const size_t mask = table.size() - 1;
  for (size_t i = mix(key) & mask;; i = (i + 1) & mask) {
    const Slot& s = table[i];
    if (s.value == kEmpty) return nullptr;
    if (s.key == key) return &s.value;
  }
}

void U64Map::insertNew(uint64_t key, uint64_t value) {
  const size_t mask = table.size() - 1;
  size_t i = mix(key) & mask;
  while (table[i].value != kEmpty) i = (i + 1) & mask;
  table[i] = Slot{key, value};
  ++count;
}

bool U64Map::erase(uint64_t key) {
  if (table.empty()) return false;
  const size_t mask = table.size() - 1;
  size_t i = mix(key) & mask;
  for (;; i = (i + 1) & mask) {
    if (table[i].value == kEmpty) return false;
    if (table[i].key == key) break;
  }
  // Backward-shift deletion: pull later members of the probe run into the
  // hole when their home position does not lie cyclically in (hole, j].
  size_t hole = i;
  for (size_t j = (hole + 1) & mask; table[j].value != kEmpty; j = (j + 1) & mask) {
    size_t home = mix(table[j].key) & mask;
    bool stays = hole <= j ? (home > hole && home <= j) : (home > hole || home <= j);
    if (stays) continue;
    table[hole] = table[j];
    hole = j;
  }
  table[hole].value = kEmpty;
  --count;
  return true;
}

// ---------------------------------------------------------------- scratch

namespace {

template <class T>
bool growBuffer(ScratchBuffer<T>& b, size_t n) {
  if (b.len >= n) return true;
  // Insertions grow the index's scratch by one slot at a time: double it.
  size_t want = std::max(n, b.len * 2);
  T* fresh = new (std::nothrow) T[want];
  if (fresh == nullptr) return false;
  b.data.reset(fresh);
  b.len = want;
  return true;
}

}  // namespace

Status TraversalScratch::ensureCapacity(size_t node_count, size_t ef) {
  size_t words = (node_count + 63) / 64;
  if (!growBuffer(visited, words)) return Error::OutOfMemory;
  visited_bits = std::max(visited_bits, visited.len * 64);
  if (!growBuffer(candidates, node_count)) return Error::OutOfMemory;
  if (!growBuffer(results, ef)) return Error::OutOfMemory;
  return {};
}

// ---------------------------------------------------------------- level

uint32_t levelFor(double u) {
  constexpr double kLevelScale = -0.28853900817779266;  // -1 / ln 32
  double x = std::log(1.0 - u) * kLevelScale;
  if (!(x < double(kMaxLevel))) return kMaxLevel;
  return uint32_t(x);  // truncation toward zero; x >= 0
}

// ---------------------------------------------------------------- walks

namespace {

inline bool testAndSet(uint64_t* bits, uint64_t slot) {
  uint64_t mask = uint64_t(1) << (slot % 64);
  uint64_t& w = bits[slot / 64];
  if (w & mask) return true;
  w |= mask;
  return false;
}

/// Stable ascending sort by distance (0..512) through a counting sort; tmp
/// must hold n elements. Allocates nothing, unlike std::stable_sort.
void stableSortByDistance(Candidate* items, size_t n, Candidate* tmp) {
  if (n < 2) return;
  constexpr size_t kBuckets = turboquant::kDim + 1;
  uint32_t start[kBuckets + 1] = {};
  for (size_t i = 0; i < n; ++i) ++start[items[i].distance + 1];
  for (size_t d = 1; d <= kBuckets; ++d) start[d] += start[d - 1];
  std::memcpy(tmp, items, n * sizeof(Candidate));
  for (size_t i = 0; i < n; ++i) items[start[tmp[i].distance]++] = tmp[i];
}

/// Stable insertion sort for the 33 candidates of a full neighbour list.
void stableSortSmall(Candidate* items, size_t n) {
  for (size_t i = 1; i < n; ++i) {
    Candidate x = items[i];
    size_t j = i;
    while (j > 0 && items[j - 1].distance > x.distance) {
      items[j] = items[j - 1];
      --j;
    }
    items[j] = x;
  }
}

template <bool kHw>
VT_HOT uint64_t greedyDescendT(const Layer& layer, const Code& query, uint64_t start) {
  uint64_t current = start;
  uint32_t best = distance<kHw>(query, layer.bitsPtr(start));
  for (;;) {
    const Node& node = layer.nodePtr(current);
    bool moved = false;
    for (uint32_t i = 0; i < node.count; ++i) {
      uint64_t n = node.neighbours[i];
      uint32_t d = distance<kHw>(query, layer.bitsPtr(n));
      if (d < best) {
        best = d;
        current = n;
        moved = true;
      }
    }
    if (!moved) return current;
  }
}

template <bool kHw, bool kFilter = false>
VT_HOT std::span<const Candidate> searchLayerT(const Layer& layer, const Code& query,
                                               uint64_t entry, size_t ef,
                                               TraversalScratch& scratch, SlotFilter skip = {}) {
  // Hot path of every search and insertion: no allocation (heaps live in the
  // scratch), codes read from the compact codes list and prefetched.
  uint64_t* visited = scratch.visited.data.get();
  std::memset(visited, 0, scratch.visited.len * sizeof(uint64_t));
  CloserHeap c(scratch.candidates.data.get(), scratch.candidates.len);
  FartherHeap w(scratch.results.data.get(), ef);
  const Code* codes = layer.codes.data();

  Candidate first{entry, distance<kHw>(query, layer.bitsPtr(entry))};
  testAndSet(visited, entry);
  c.push(first);
  if (!kFilter || !skip.has(entry)) w.push(first);

  while (auto next = c.pop()) {
    if (w.len == ef && next->distance > w.top().distance) break;
    const Node& node = layer.nodePtr(next->slot);
    const uint32_t count = node.count;
    uint64_t local[kLinks];
    for (uint32_t i = 0; i < count; ++i) {
      local[i] = layer.localOf(node.neighbours[i]);
      __builtin_prefetch(&codes[local[i]]);
    }
    for (uint32_t i = 0; i < count; ++i) {
      uint64_t n = node.neighbours[i];
      if (testAndSet(visited, n)) continue;
      uint32_t d = distance<kHw>(query, codes[local[i]]);
      if (kFilter && skip.has(n)) {
        // A removed node is a waypoint only: walked on when it could lead
        // closer, never kept.
        if (w.len == ef && d >= w.top().distance) continue;
        c.push({n, d});
      } else if (w.len < ef) {
        w.push({n, d});
        c.push({n, d});
      } else if (d < w.top().distance) {
        w.pop();
        w.push({n, d});
        c.push({n, d});
      } else {
        continue;
      }
      // Likely expanded soon: start fetching its links and their count.
      const char* links = reinterpret_cast<const char*>(layer.nodes[local[i]].neighbours);
      for (size_t off = 0; off <= sizeof(Node::neighbours); off += 64) __builtin_prefetch(links + off);
    }
  }
  // The candidates heap is spent; its buffer (>= every slot) is the sort's
  // temporary.
  stableSortByDistance(w.items, w.len, scratch.candidates.data.get());
  return {w.items, w.len};
}

template <bool kHw>
VT_HOT uint32_t selectNeighborsT(const Layer& layer, std::span<const Candidate> candidates,
                                 uint64_t* out) {
  uint32_t chosen = 0;
  const Code* chosen_codes[kLinks];
  size_t diverse_at[kLinks];  // candidate positions the first pass took, ascending
  for (size_t p = 0; p < candidates.size(); ++p) {
    if (chosen == kLinks) return chosen;
    const Candidate& c = candidates[p];
    const Code& code = layer.bitsPtr(c.slot);
    bool keep = true;
    for (uint32_t i = 0; i < chosen; ++i) {
      uint32_t d = distance<kHw>(code, *chosen_codes[i]);
      if (d < c.distance || d == 0) {
        keep = false;
        break;
      }
    }
    if (!keep) continue;
    chosen_codes[chosen] = &code;
    diverse_at[chosen] = p;
    out[chosen++] = c.slot;
  }
  // Fill pass. Candidate slots are distinct, so "slot not chosen yet" is
  // "position not taken by the first pass".
  const uint32_t diverse = chosen;
  uint32_t next_taken = 0;
  for (size_t p = 0; p < candidates.size() && chosen < kLinks; ++p) {
    if (next_taken < diverse && diverse_at[next_taken] == p) {
      ++next_taken;
      continue;
    }
    out[chosen++] = candidates[p].slot;
  }
  return chosen;
}

}  // namespace

uint64_t greedyDescend(const Layer& layer, const Code& query, uint64_t start) {
#ifdef VANTREL_POPCNT_DISPATCH
  if (hasPopcnt()) {
    return [&]() VT_POPCNT_CLONE { return greedyDescendT<true>(layer, query, start); }();
  }
#endif
  return greedyDescendT<false>(layer, query, start);
}

std::span<const Candidate> searchLayer(const Layer& layer, const Code& query, uint64_t entry,
                                       size_t ef, TraversalScratch& scratch, SlotFilter skip) {
#ifdef VANTREL_POPCNT_DISPATCH
  if (hasPopcnt()) {
    return [&]() VT_POPCNT_CLONE {
      return skip.any() ? searchLayerT<true, true>(layer, query, entry, ef, scratch, skip)
                        : searchLayerT<true>(layer, query, entry, ef, scratch);
    }();
  }
#endif
  return skip.any() ? searchLayerT<false, true>(layer, query, entry, ef, scratch, skip)
                    : searchLayerT<false>(layer, query, entry, ef, scratch);
}

uint32_t selectNeighbors(const Layer& layer, std::span<const Candidate> candidates,
                         uint64_t* out) {
#ifdef VANTREL_POPCNT_DISPATCH
  if (hasPopcnt()) {
    return [&]() VT_POPCNT_CLONE { return selectNeighborsT<true>(layer, candidates, out); }();
  }
#endif
  return selectNeighborsT<false>(layer, candidates, out);
}

// ---------------------------------------------------------------- insertion

Result<InsertReservation> reserveInsert(RoutingGraph& g, uint32_t level) {
  InsertReservation res;
  const size_t have = g.layers.size();
  const size_t want = size_t(level) + 1;
  // Existing layers the node joins: room for one more node each.
  for (size_t l = 0; l < std::min(have, want); ++l) {
    Layer& layer = g.layers[l];
    VT_TRY(reserveFor(layer.nodes, layer.nodes.size() + 1));
    VT_TRY(reserveFor(layer.codes, layer.codes.size() + 1));
    if (!layer.dense) VT_TRY(layer.slot_to_local.reserve(layer.nodes.size() + 1));
  }
  if (want > have) {
    VT_TRY(reserveFor(g.layers, want));
    try {
      res.new_layers.resize(want - have);
    } catch (const std::bad_alloc&) {
      return Error::OutOfMemory;
    }
    for (size_t i = 0; i < res.new_layers.size(); ++i) {
      Layer& layer = res.new_layers[i];
      layer.dense = (have + i == 0);
      VT_TRY(reserveFor(layer.nodes, 1));
      VT_TRY(reserveFor(layer.codes, 1));
      if (!layer.dense) VT_TRY(layer.slot_to_local.reserve(1));
    }
  }
  return res;
}

namespace {

void addNode(Layer& layer, const Node& node) {
  uint64_t local = layer.nodes.size();
  layer.nodes.push_back(node);
  layer.codes.push_back(node.code);
  if (!layer.dense) layer.slot_to_local.insertNew(node.slot, local);
}

/// Links slot n into m's list on this layer, re-selecting a full list.
template <bool kHw>
VT_HOT void linkBack(Layer& layer, uint64_t m, uint64_t n, const Code& q) {
  Node& node = layer.nodePtr(m);
  if (node.count < kLinks) {
    node.neighbours[node.count++] = n;
    return;
  }
  Candidate cands[kLinks + 1];
  for (size_t i = 0; i < kLinks; ++i)
    cands[i] = {node.neighbours[i], distance<kHw>(node.code, layer.bitsPtr(node.neighbours[i]))};
  cands[kLinks] = {n, distance<kHw>(node.code, q)};
  stableSortSmall(cands, kLinks + 1);
  node.count = selectNeighborsT<kHw>(layer, {cands, kLinks + 1}, node.neighbours);
}

template <bool kHw>
VT_HOT void insertT(RoutingGraph& g, TraversalScratch& scratch, InsertReservation& res,
                    uint64_t slot, const Code& code, uint32_t level) {
  Node record;
  record.slot = slot;
  record.code = code;

  const size_t have = g.layers.size();
  auto appendNewLayers = [&] {
    for (Layer& layer : res.new_layers) {
      addNode(layer, record);
      g.layers.push_back(std::move(layer));  // capacity reserved: no allocation
    }
  };

  if (g.node_count == 0) {
    appendNewLayers();
    g.entry = slot;
    g.node_count = 1;
    return;
  }

  const uint32_t top = uint32_t(have - 1);
  uint64_t ep = g.entry;
  for (uint32_t l = top; l > level; --l) ep = greedyDescendT<kHw>(g.layers[l], code, ep);

  for (int l = int(std::min(level, top)); l >= 0; --l) {
    Layer& layer = g.layers[size_t(l)];
    std::span<const Candidate> r = searchLayerT<kHw>(layer, code, ep, g.ef_construction, scratch);
    addNode(layer, record);
    Node& self = layer.nodes.back();
    self.count = selectNeighborsT<kHw>(layer, r, self.neighbours);
    uint64_t chosen[kLinks];
    const uint32_t count = self.count;
    std::copy(self.neighbours, self.neighbours + count, chosen);
    for (uint32_t i = 0; i < count; ++i) linkBack<kHw>(layer, chosen[i], slot, code);
    ep = r[0].slot;
  }

  if (level > top) {
    appendNewLayers();
    g.entry = slot;
  }
  g.node_count += 1;
}

}  // namespace

void insert(RoutingGraph& g, TraversalScratch& scratch, InsertReservation&& res, uint64_t slot,
            const Code& code, uint32_t level) {
#ifdef VANTREL_POPCNT_DISPATCH
  if (hasPopcnt()) {
    [&]() VT_POPCNT_CLONE { insertT<true>(g, scratch, res, slot, code, level); }();
    return;
  }
#endif
  insertT<false>(g, scratch, res, slot, code, level);
}

}  // namespace vantrel::graph
