/*
 * Tests the vector index through its whole life: adding, removing and searching, building in one
 * call, rebuilding, and linking prepared entries on another thread while this thread keeps
 * working. Synth produces clustered unit vectors from fixed seeds, so every run sees the same
 * data. A replacement global operator new can be armed to throw from the n-th allocation on.
 * stateHash folds every observable field of an Index into one value, which lets the out-of-memory
 * tests retry an operation at each allocation point and demand the exact prior state after each
 * failure. emptyIndex computes the costly rotation once, and freshIndex copies it, so separately
 * built indexes can be compared by hash.
 */
#include "index/index.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <new>
#include <thread>
#include <vector>

#include "common/wyhash.h"

// Allocation failure injection for the whole test binary: when armed, the
// n-th allocation from now and every one after it throw std::bad_alloc.
namespace {
// -1 means disarmed. A value n >= 0 is the number of allocations still allowed to succeed.
long g_allocs_before_failure = -1;
// Counts injected failures, so tests can show the failing paths really ran.
long g_failed_allocs = 0;
}  // namespace

#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif

// When armed at 0 it throws without counting down, so every later allocation fails too until
// disarmed. Armed at 2, two allocations succeed and the third and all after it throw. A zero-size
// request is made 1 byte because malloc(0) may return null, which would look like a failure.
void* operator new(size_t size) {
  if (g_allocs_before_failure >= 0) {
    if (g_allocs_before_failure == 0) {
      ++g_failed_allocs;
      throw std::bad_alloc();
    }
    --g_allocs_before_failure;
  }
  if (void* p = std::malloc(size == 0 ? 1 : size)) return p;
  throw std::bad_alloc();
}
// The deletes pair with the malloc above; the sized form ignores the size.
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, size_t) noexcept { std::free(p); }

namespace vantrel::index {
namespace {

// The destructor disarms at the end of the scope, so stateHash and the assertions after it, which
// allocate, run normally.
struct FailAllocations {
  explicit FailAllocations(long after) { g_allocs_before_failure = after; }
  ~FailAllocations() { g_allocs_before_failure = -1; }
};

/// Clustered synthetic unit vectors: `clusters` random centres, each member
/// the centre plus Gaussian noise of norm about `spread`, normalized.
struct Synth {
  turboquant::Xoshiro256pp rng;
  std::vector<std::vector<float>> centres;

  // The four-word generator state is derived from the seed, so each test's seed gives its own
  // reproducible stream. Each centre is a random unit vector.
  Synth(uint64_t seed, size_t clusters) : rng{{seed, 0x9e3779b97f4a7c15ull ^ seed, 7, 11}} {
    for (size_t c = 0; c < clusters; ++c) centres.push_back(unit(noise(1.0f)));
  }
  std::vector<float> noise(float norm) {
    std::vector<float> v(kDim);
    // Each component has standard deviation norm / sqrt(kDim), so the expected squared length of
    // the vector is norm².
    for (float& x : v) x = turboquant::normal(rng) * norm / std::sqrt(float(kDim));
    return v;
  }
  static std::vector<float> unit(std::vector<float> v) {
    double n = 0;
    for (float x : v) n += double(x) * x;
    for (float& x : v) x = float(x / std::sqrt(n));
    return v;
  }
  // Member i takes centre i mod clusters, so consecutive members cycle through the clusters.
  std::vector<float> member(size_t i, float spread = 0.5f) {
    std::vector<float> v = centres[i % centres.size()];
    std::vector<float> e = noise(spread);
    for (size_t j = 0; j < kDim; ++j) v[j] += e[j];
    return unit(v);
  }
  std::vector<std::vector<float>> members(size_t n) {
    std::vector<std::vector<float>> out;
    for (size_t i = 0; i < n; ++i) out.push_back(member(i));
    return out;
  }
  std::vector<float> near(const std::vector<float>& v, float amount) {
    std::vector<float> q = v, e = noise(amount);
    for (size_t j = 0; j < kDim; ++j) q[j] += e[j];
    return unit(q);
  }
};

// The exact dot product, summed in double, that index scores are checked against.
double trueDot(const std::vector<float>& a, const std::vector<float>& b) {
  double s = 0;
  for (size_t j = 0; j < kDim; ++j) s += double(a[j]) * b[j];
  return s;
}

/// Shared rotation: building it costs tens of milliseconds.
const Index& emptyIndex() {
  // The index is created once and never freed, so it lasts for the whole binary. EXPECT_TRUE is
  // used because gtest's ASSERT can only appear in functions returning void.
  static const Index* idx = [] {
    auto r = init();
    EXPECT_TRUE(r.ok());
    return new Index(std::move(*r));
  }();
  return *idx;
}
Index freshIndex() {
  const Index& e = emptyIndex();
  Index idx;
  // Only the rotation and the kDim-sized rotation scratch are set; every other field keeps the
  // default an empty Index has.
  idx.rotation = e.rotation;
  idx.rotated.resize(kDim);
  return idx;
}

std::vector<SearchResult> query(const Index& idx, const std::vector<float>& q, size_t k,
                                size_t k_init = 64) {
  // The context is sized by k_init, which caps the number of results. out has room for k and is
  // cut down to the count search reports.
  auto ctx = initSearchContext(idx, k_init);
  EXPECT_TRUE(ctx.ok());
  std::vector<SearchResult> out(k);
  auto n = search(idx, *ctx, q, out);
  EXPECT_TRUE(n.ok());
  out.resize(n.ok() ? *n : 0);
  return out;
}

bool sameResults(const std::vector<SearchResult>& a, const std::vector<SearchResult>& b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i)
    if (a[i].id != b[i].id || std::bit_cast<uint32_t>(a[i].score) != std::bit_cast<uint32_t>(b[i].score))
      return false;
  return true;
}

TEST(Index, InitStartsEmpty) {
  auto r = init();
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->rotation.size(), kDim * kDim);
  EXPECT_EQ(r->slotCount(), 0u);
  EXPECT_EQ(r->live_count, 0u);
  EXPECT_EQ(r->graph.layers.size(), 0u);
  EXPECT_EQ(r->graph.ef_construction, 200u);
  // init's rotation matches the one the shared index computed, so the rotation is the same on
  // every call.
  EXPECT_EQ(std::memcmp(r->rotation.data(), emptyIndex().rotation.data(), kDim * kDim * 4), 0);
}

TEST(Index, EmptyAndZeroK) {
  Index idx = freshIndex();
  Synth s(1, 4);
  EXPECT_TRUE(query(idx, s.member(0), 10).empty());

  ASSERT_TRUE(add(idx, 5, s.member(0)).ok());
  // With k = 0 nothing comes back, even though one vector is stored.
  EXPECT_TRUE(query(idx, s.member(1), 0).empty());

  // A single stored vector comes back for any query.
  auto hits = query(idx, s.member(3), 10);
  ASSERT_EQ(hits.size(), 1u);
  EXPECT_EQ(hits[0].id, 5u);
}

TEST(Index, RejectedAddsChangeNothing) {
  Index idx = freshIndex();
  Synth s(2, 4);
  for (uint64_t id = 1; id <= 20; ++id) ASSERT_TRUE(add(idx, id, s.member(id)).ok());
  const std::vector<float> q = s.member(3);
  const auto before = query(idx, q, 10);

  struct Case {
    const char* name;
    uint64_t id;
    std::vector<float> v;
    Error want;
  };
  // The wrong lengths 511, 513 and 0 each fail, and so does id 7, which is already stored. After
  // every rejected case the slot count, the live count and the results for q must be as before.
  const Case cases[] = {
      {"511 values", 100, std::vector<float>(511, 0.1f), Error::DimensionMismatch},
      {"513 values", 101, std::vector<float>(513, 0.1f), Error::DimensionMismatch},
      {"empty vector", 102, {}, Error::DimensionMismatch},
      {"duplicate id", 7, s.member(9), Error::DuplicateId},
  };
  for (const Case& c : cases) {
    Status st = add(idx, c.id, c.v);
    ASSERT_FALSE(st.ok()) << c.name;
    EXPECT_EQ(st.error(), c.want) << c.name;
    EXPECT_EQ(idx.slotCount(), 20u) << c.name;
    EXPECT_EQ(idx.live_count, 20u) << c.name;
    EXPECT_TRUE(sameResults(query(idx, q, 10), before)) << c.name;
  }
  // insertRotated rejects id 3, which is already stored, with DuplicateId.
  EXPECT_EQ(insertRotated(idx, 3, std::vector<float>(kDim, 0.f)).error(), Error::DuplicateId);
}

TEST(Index, RemoveAndReAdd) {
  Index idx = freshIndex();
  Synth s(3, 8);
  std::vector<std::vector<float>> v;
  for (uint64_t id = 0; id < 50; ++id) {
    v.push_back(s.member(id));
    ASSERT_TRUE(add(idx, id, v.back()).ok());
  }
  // Removing an unknown id succeeds with false. A second remove of the same id also gives false
  // and leaves the live count as it was.
  EXPECT_EQ(*remove(idx, 999), false);
  EXPECT_EQ(idx.live_count, 50u);

  EXPECT_EQ(*remove(idx, 10), true);
  EXPECT_EQ(*remove(idx, 10), false);
  EXPECT_EQ(idx.live_count, 49u);
  EXPECT_EQ(idx.slotCount(), 50u);  // the slot stays as a waypoint
  for (const auto& h : query(idx, v[10], 64)) EXPECT_NE(h.id, 10u);

  // Re-added with another vector: a new slot, returned once, new score.
  const std::vector<float> other = s.member(11);
  // Re-adding id 10 takes slot 50, making 51 slots. Querying with the new vector itself must
  // return id 10 once, scored close to its dot with itself, which is about 1.
  ASSERT_TRUE(add(idx, 10, other).ok());
  EXPECT_EQ(idx.slotCount(), 51u);
  auto hits = query(idx, other, 64);
  int seen = 0;
  for (const auto& h : hits) {
    if (h.id == 10) {
      ++seen;
      EXPECT_NEAR(h.score, trueDot(other, other), 0.005);
    }
  }
  EXPECT_EQ(seen, 1);

  // Fully removed: nothing comes back, whatever the graph holds.
  for (uint64_t id = 0; id < 50; ++id) ASSERT_TRUE(remove(idx, id).ok());
  EXPECT_EQ(idx.live_count, 0u);
  EXPECT_TRUE(query(idx, v[0], 10).empty());
}

TEST(Index, RemovedNodesStillRouteTheWalk) {
  Index idx = freshIndex();
  Synth s(4, 10);
  std::vector<std::vector<float>> v;
  for (uint64_t id = 0; id < 600; ++id) {
    v.push_back(s.member(id));
    ASSERT_TRUE(add(idx, id, v.back()).ok());
  }
  // Keep one in sixty; the entry point and most waypoints are now removed.
  for (uint64_t id = 0; id < 600; ++id) {
    // The ten survivors are ids 7, 67, …, 547. Each must still be found as its own nearest
    // neighbour, although the walk passes through removed nodes.
    if (id % 60 != 7) {
      ASSERT_TRUE(*remove(idx, id));
    }
  }
  ASSERT_TRUE(idx.removed(idx.graph.entry));
  for (uint64_t id = 7; id < 600; id += 60) {
    auto hits = query(idx, v[id], 1);
    ASSERT_EQ(hits.size(), 1u);
    EXPECT_EQ(hits[0].id, id);
  }
}

TEST(Index, ResultCountBounds) {
  Index idx = freshIndex();
  Synth s(5, 4);
  for (uint64_t id = 0; id < 100; ++id) ASSERT_TRUE(add(idx, id, s.member(id)).ok());
  const auto q = s.member(1);
  EXPECT_EQ(query(idx, q, 10).size(), 10u);
  EXPECT_EQ(query(idx, q, 20, 8).size(), 8u);  // never more than k_init
  // 200 results are asked for with k_init 200, but only 100 vectors are stored.
  EXPECT_EQ(query(idx, q, 200, 200).size(), 100u);
  for (uint64_t id = 0; id < 97; ++id) ASSERT_TRUE(remove(idx, id).ok());
  // After 97 of 100 are removed, at most 3 live ids remain to be returned.
  EXPECT_LE(query(idx, q, 10).size(), 3u);

  // Descending scores.
  Index idx2 = freshIndex();
  for (uint64_t id = 0; id < 300; ++id) ASSERT_TRUE(add(idx2, id, s.member(id)).ok());
  auto hits = query(idx2, q, 64);
  ASSERT_EQ(hits.size(), 64u);
  for (size_t i = 1; i < hits.size(); ++i) EXPECT_GE(hits[i - 1].score, hits[i].score);
}

TEST(Index, SearchRefusesAContextTheIndexOutgrew) {
  Index idx = freshIndex();
  Synth s(6, 4);
  for (uint64_t id = 0; id < 10; ++id) ASSERT_TRUE(add(idx, id, s.member(id)).ok());
  // This context is made while the index has 10 slots. Once the index grows to 200 slots, search
  // refuses the context with ContextTooSmall.
  auto ctx = initSearchContext(idx, 64);
  ASSERT_TRUE(ctx.ok());
  for (uint64_t id = 10; id < 200; ++id) ASSERT_TRUE(add(idx, id, s.member(id)).ok());
  std::vector<SearchResult> out(10);
  auto n = search(idx, *ctx, s.member(0), out);
  ASSERT_FALSE(n.ok());
  EXPECT_EQ(n.error(), Error::ContextTooSmall);

  auto fresh = initSearchContext(idx, 64);
  ASSERT_TRUE(fresh.ok());
  // A context that is large enough still rejects a 100-value query with DimensionMismatch.
  EXPECT_EQ(search(idx, *fresh, std::vector<float>(100, 0.f), out).error(), Error::DimensionMismatch);
  EXPECT_TRUE(search(idx, *fresh, s.member(0), out).ok());
}

TEST(Index, NonFiniteVectorsAreStoredSafely) {
  Index idx = freshIndex();
  Synth s(7, 4);
  for (uint64_t id = 0; id < 20; ++id) ASSERT_TRUE(add(idx, id, s.member(id)).ok());
  std::vector<float> bad = s.member(3);
  const std::vector<float> kept_bad = bad;
  // One component is made NaN, and a second vector is infinite in every component. copy is kept to
  // show that add leaves the caller's data unchanged.
  bad[5] = std::numeric_limits<float>::quiet_NaN();
  std::vector<float> inf(kDim, std::numeric_limits<float>::infinity());
  std::vector<float> copy = bad;
  ASSERT_TRUE(add(idx, 100, bad).ok());
  ASSERT_TRUE(add(idx, 101, inf).ok());
  EXPECT_EQ(std::memcmp(bad.data(), copy.data(), kDim * 4), 0);  // caller's vector unchanged
  // The queries themselves may be non-finite too; the search still answers.
  EXPECT_FALSE(query(idx, s.member(1), 30).empty());
  EXPECT_FALSE(query(idx, bad, 5).empty());
}

TEST(Index, DeterministicAcrossBuilds) {
  Synth s(8, 16);
  std::vector<std::vector<float>> v = s.members(1500);
  Index a = freshIndex();
  // a uses the shared rotation and b computes its own. Bit-identical results for 100 queries show
  // that init, insertion and search give the same outcome on every build.
  auto built = init();  // its own rotation
  ASSERT_TRUE(built.ok());
  Index& b = *built;
  for (size_t i = 0; i < v.size(); ++i) {
    ASSERT_TRUE(add(a, i, v[i]).ok());
    ASSERT_TRUE(add(b, i, v[i]).ok());
  }
  for (size_t i = 0; i < 100; ++i) {
    auto q = s.near(v[i * 7], 0.3f);
    ASSERT_TRUE(sameResults(query(a, q, 64), query(b, q, 64))) << i;
  }
}

TEST(Index, QualityOnClusteredVectors) {
  Index idx = freshIndex();
  Synth s(9, 40);
  const size_t n = 4000;
  std::vector<std::vector<float>> v;
  for (size_t i = 0; i < n; ++i) {
    v.push_back(s.member(i));
    ASSERT_TRUE(add(idx, 1000 + i, v.back()).ok());
  }
  // 1000 queries each lie very close (0.02) to a stored vector. At least 99% must return that
  // vector first, and every returned score must be within 0.005 of the exact dot. Ids start at
  // 1000, so id - 1000 indexes v.
  size_t first = 0, queries = 1000;
  double worst = 0;
  for (size_t qi = 0; qi < queries; ++qi) {
    size_t src = (qi * 37) % n;
    auto q = s.near(v[src], 0.02f);
    auto hits = query(idx, q, 10);
    ASSERT_FALSE(hits.empty());
    if (hits[0].id == 1000 + src) ++first;
    for (const auto& h : hits) worst = std::max(worst, std::fabs(h.score - trueDot(q, v[h.id - 1000])));
  }
  EXPECT_GE(first, queries * 99 / 100);
  EXPECT_LE(worst, 0.005);
}

// --- running out of memory ---------------------------------------------------

/// Everything observable about an index, hashed.
uint64_t stateHash(const Index& idx) {
  // Each field is appended as a 64-bit word and the list is hashed once at the end. Floats are
  // taken by their bits, so any change, even to a NaN payload, alters the hash.
  std::vector<uint64_t> w;
  auto put = [&](uint64_t x) { w.push_back(x); };
  put(idx.payloads.size());
  for (const auto& p : idx.payloads) {
    put(p.id);
    put(wyhash(p.codes.data(), p.codes.size(), 0));
    put(std::bit_cast<uint32_t>(p.scale));
    put(std::bit_cast<uint32_t>(p.offset));
    put(std::bit_cast<uint32_t>(p.correction));
  }
  put(wyhash(idx.bytes.data(), idx.bytes.size(), 0));
  put(wyhash(idx.scales.data(), idx.scales.size() * 4, 0));
  for (uint64_t x : idx.level_rng.s) put(x);
  put(idx.graph.layers.size());
  put(idx.graph.entry);
  put(idx.graph.node_count);
  for (const auto& layer : idx.graph.layers) {
    put(layer.nodes.size());
    put(layer.codes.size());
    put(layer.slot_to_local.count);
    for (const auto& node : layer.nodes) {
      put(node.slot);
      put(node.count);
      for (uint32_t i = 0; i < node.count; ++i) put(node.neighbours[i]);
      // Looking up every node's local index checks the slot-to-local map entry by entry, not only
      // its count.
      put(layer.localOf(node.slot));
    }
  }
  put(idx.id_to_slot.count);
  for (const auto& p : idx.payloads) {
    const uint64_t* slot = idx.id_to_slot.find(p.id);
    // All ones marks an id that the map does not hold.
    put(slot ? *slot : ~uint64_t(0));
  }
  put(idx.tombstone_bits);
  for (uint64_t t : idx.tombstones) put(t);
  put(idx.live_count);
  return wyhash(w.data(), w.size() * 8, 0);
}

TEST(OutOfMemory, FailedInsertLeavesTheIndexAsItWas) {
  Synth s(10, 8);
  std::vector<std::vector<float>> v = s.members(400);

  Index ref = freshIndex();
  for (size_t i = 0; i < v.size(); ++i) ASSERT_TRUE(add(ref, i, v[i]).ok());

  Index idx = freshIndex();
  g_failed_allocs = 0;
  for (size_t i = 0; i < v.size(); ++i) {
    // For each vector, failure is armed at allocation 0, then 1, 2, … until add succeeds. The
    // state is hashed before arming because stateHash itself allocates.
    for (long n = 0;; ++n) {
      const uint64_t before = stateHash(idx);
      Status st;
      {
        FailAllocations fail(n);
        st = add(idx, i, v[i]);
      }
      if (st.ok()) break;
      ASSERT_EQ(st.error(), Error::OutOfMemory);
      ASSERT_EQ(stateHash(idx), before) << "insert " << i << ", allocation " << n;
    }
  }
  // Across 400 inserts more than 20 failures must have been injected.
  EXPECT_GT(g_failed_allocs, 20);
  // Failed attempts left no trace: the same index as one built without them.
  EXPECT_EQ(stateHash(idx), stateHash(ref));
}

TEST(OutOfMemory, FailedRemoveKeepsTheId) {
  Index idx = freshIndex();
  Synth s(11, 4);
  for (uint64_t id = 0; id < 100; ++id) ASSERT_TRUE(add(idx, id, s.member(id)).ok());
  const uint64_t before = stateHash(idx);
  Result<bool> r = false;
  {
    // Armed at 0, remove's first allocation fails. The test requires that remove allocates,
    // reports OutOfMemory and still maps id 42 afterwards, so a later remove works.
    FailAllocations fail(0);
    r = remove(idx, 42);
  }
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), Error::OutOfMemory);
  EXPECT_EQ(stateHash(idx), before);
  EXPECT_NE(idx.id_to_slot.find(42), nullptr);
  EXPECT_EQ(*remove(idx, 42), true);
}

TEST(OutOfMemory, SearchAllocatesNothingAndContextFailsCleanly) {
  Index idx = freshIndex();
  Synth s(12, 4);
  for (uint64_t id = 0; id < 300; ++id) ASSERT_TRUE(add(idx, id, s.member(id)).ok());
  const auto q = s.member(5);
  std::vector<SearchResult> out(64);

  Result<SearchContext> ctx = Error::Unexpected;
  {
    // The third allocation of context creation fails and must surface as OutOfMemory.
    FailAllocations fail(2);
    ctx = initSearchContext(idx, 64);
  }
  ASSERT_FALSE(ctx.ok());
  EXPECT_EQ(ctx.error(), Error::OutOfMemory);

  ctx = initSearchContext(idx, 64);
  ASSERT_TRUE(ctx.ok());
  g_failed_allocs = 0;
  Result<size_t> n = Error::Unexpected;
  {
    // Failure is armed at 0, yet no allocation fails and 64 results come back. So search allocates
    // nothing beyond its context.
    FailAllocations fail(0);
    n = search(idx, *ctx, q, out);
  }
  EXPECT_EQ(g_failed_allocs, 0);
  ASSERT_TRUE(n.ok());
  EXPECT_EQ(*n, 64u);
}


// --- building at once and rebuilding ------------------------------------------

std::vector<Vector> asVectors(const std::vector<std::vector<float>>& v, uint64_t first_id = 0) {
  std::vector<Vector> out;
  // Ids run consecutively from first_id.
  for (size_t i = 0; i < v.size(); ++i) out.push_back({first_id + i, v[i]});
  return out;
}

TEST(Build, GivesTheIndexThatAddingInTurnGives) {
  // Sizes around the preparation chunks (64) and one with several layers.
  Synth s(13, 12);
  // 0, 1, 63, 64 and 65 sit around the preparation chunk of 64, and 1300 yields several layers.
  // Equal hashes include the level generator's state.
  for (size_t n : {size_t{0}, size_t{1}, size_t{63}, size_t{64}, size_t{65}, size_t{1300}}) {
    std::vector<std::vector<float>> v = s.members(n);
    Index one = freshIndex();
    for (size_t i = 0; i < n; ++i) ASSERT_TRUE(add(one, 10 + i, v[i]).ok());
    Index all = freshIndex();
    ASSERT_TRUE(build(all, asVectors(v, 10)).ok()) << n;
    EXPECT_EQ(stateHash(all), stateHash(one)) << n;
    // And the index goes on as one: later adds land in the same places.
    const std::vector<float> later = s.member(n + 1);
    ASSERT_TRUE(add(one, 5, later).ok());
    ASSERT_TRUE(add(all, 5, later).ok());
    EXPECT_EQ(stateHash(all), stateHash(one)) << n;
  }
}

TEST(Build, TheFirstFaultyVectorDecidesAndNothingStays) {
  Synth s(14, 4);
  std::vector<std::vector<float>> good;
  for (size_t i = 0; i < 200; ++i) good.push_back(s.member(i));
  const std::vector<float> short_vec(511, 0.1f);
  struct Case {
    const char* name;
    std::vector<std::pair<size_t, Vector>> faults;  // position -> replacement
    Error want;
  };
  // Only the earlier fault in input order decides the error: at positions 90 and 120 the first
  // case gives DuplicateId and the second DimensionMismatch. Ids 3 and 7 repeat earlier good ids.
  // After any failure the index must hash like a fresh one and keep its rotation.
  const Case cases[] = {
      {"511 values", {{150, {150, short_vec}}}, Error::DimensionMismatch},
      {"repeated id", {{150, {3, good[150]}}}, Error::DuplicateId},
      {"repeat before a short vector", {{90, {7, good[90]}}, {120, {120, short_vec}}}, Error::DuplicateId},
      {"short vector before a repeat", {{90, {90, short_vec}}, {120, {7, good[120]}}}, Error::DimensionMismatch},
  };
  for (const Case& c : cases) {
    std::vector<Vector> in = asVectors(good);
    for (const auto& [at, v] : c.faults) in[at] = v;
    Index idx = freshIndex();
    Status st = build(idx, in);
    ASSERT_FALSE(st.ok()) << c.name;
    EXPECT_EQ(st.error(), c.want) << c.name;
    EXPECT_EQ(stateHash(idx), stateHash(freshIndex())) << c.name;
    EXPECT_EQ(idx.rotation, emptyIndex().rotation) << c.name;
  }
}

TEST(Rebuild, WantedOnceRemovedSlotsAreHalf) {
  const struct {
    uint64_t slots, removed;
    bool want;
  } cases[] = {{0, 0, false}, {1, 0, false}, {1, 1, true},  {2, 1, true},
               {3, 1, false}, {3, 2, true},  {10, 4, false}, {10, 5, true}};
  Synth s(15, 4);
  for (const auto& c : cases) {
    Index idx = freshIndex();
    for (uint64_t id = 0; id < c.slots; ++id) ASSERT_TRUE(add(idx, id, s.member(id)).ok());
    for (uint64_t id = 0; id < c.removed; ++id) ASSERT_TRUE(*remove(idx, id));
    EXPECT_EQ(wantsRebuild(idx), c.want) << c.slots << " slots, " << c.removed << " removed";
  }
}

TEST(Rebuild, GivesTheIndexARestartWouldBuild) {
  // Removed nodes close to the query fill the walk and hide live entries;
  // after the rebuild the index is the one built from the live vectors alone.
  Synth s(16, 6);
  std::vector<std::vector<float>> v = s.members(600);
  Index idx = freshIndex();
  ASSERT_TRUE(build(idx, asVectors(v)).ok());
  std::vector<std::vector<float>> kept;
  std::vector<Vector> live;
  for (uint64_t id = 0; id < v.size(); ++id) {
    // Every third id stays, 200 of 600, so 400 removed slots are well over half.
    if (id % 3 == 0) {
      kept.push_back(v[id]);
      continue;
    }
    ASSERT_TRUE(*remove(idx, id));
  }
  for (uint64_t id = 0; id < v.size(); id += 3) live.push_back({id, v[id]});
  ASSERT_TRUE(wantsRebuild(idx));
  ASSERT_TRUE(rebuild(idx, live).ok());
  EXPECT_FALSE(wantsRebuild(idx));
  Index restart = freshIndex();
  ASSERT_TRUE(build(restart, live).ok());
  // The rebuilt index must equal, field for field, one built from the 200 live vectors alone.
  EXPECT_EQ(stateHash(idx), stateHash(restart));
  for (size_t i = 0; i < 50; ++i) {
    auto q = s.near(v[i * 11], 0.3f);
    EXPECT_TRUE(sameResults(query(idx, q, 64), query(restart, q, 64))) << i;
  }
}

TEST(OutOfMemory, FailedBuildLeavesAnEmptyIndexAndRebuildTheOldOne) {
  Synth s(17, 4);
  std::vector<std::vector<float>> v = s.members(150);
  const std::vector<Vector> all = asVectors(v);
  Index ref = freshIndex();
  ASSERT_TRUE(build(ref, all).ok());

  g_failed_allocs = 0;
  // Failure is armed at allocation n = 0, 1, 2, … until build succeeds. Every failed build must
  // leave an index that hashes like a fresh one, and the build that finally succeeds must equal
  // ref.
  for (long n = 0;; ++n) {
    Index idx = freshIndex();
    Status st;
    {
      FailAllocations fail(n);
      st = build(idx, all);
    }
    if (st.ok()) {
      EXPECT_EQ(stateHash(idx), stateHash(ref));
      break;
    }
    ASSERT_EQ(st.error(), Error::OutOfMemory);
    ASSERT_EQ(stateHash(idx), stateHash(freshIndex())) << "allocation " << n;
  }
  EXPECT_GT(g_failed_allocs, 5);

  Index idx = freshIndex();
  ASSERT_TRUE(build(idx, all).ok());
  for (uint64_t id = 0; id < 100; ++id) ASSERT_TRUE(*remove(idx, id));
  const uint64_t before = stateHash(idx);
  const std::vector<Vector> live(all.begin() + 100, all.end());
  // Rebuild is expected to fail when failure is armed at each of allocations 0, 1, 3 and 10. Each
  // time, the old index, with its 100 removed slots, must be left exactly as it was.
  for (long n : {0L, 1L, 3L, 10L}) {
    Status st;
    {
      FailAllocations fail(n);
      st = rebuild(idx, live);
    }
    ASSERT_FALSE(st.ok()) << n;
    EXPECT_EQ(stateHash(idx), before) << n;
  }
}


// --- answering while the graph is linked ---------------------------------------

/// The best k live slots by exact score, scored outside the index.
std::vector<uint64_t> exactTopIds(const Index& idx, const std::vector<float>& q, size_t k) {
  std::vector<float> rq(kDim);
  // q is rotated with the index's own rotation, every live slot is scored with exactScore from its
  // stored bytes and scale, and the scores are sorted in descending order.
  turboquant::rotate(idx.rotation.data(), q.data(), rq.data());
  std::vector<std::pair<float, uint64_t>> all;
  for (uint64_t slot = 0; slot < idx.slotCount(); ++slot)
    if (!idx.removed(slot))
      all.push_back({turboquant::exactScore(rq.data(), &idx.bytes[slot * kDim], idx.scales[slot]), idx.payloads[slot].id});
  std::sort(all.begin(), all.end(), [](const auto& a, const auto& b) { return a.first > b.first; });
  std::vector<uint64_t> ids;
  for (size_t i = 0; i < std::min(k, all.size()); ++i) ids.push_back(all[i].second);
  return ids;
}

std::vector<uint64_t> idsOf(const std::vector<SearchResult>& r) {
  std::vector<uint64_t> ids;
  for (const SearchResult& h : r) ids.push_back(h.id);
  return ids;
}

TEST(Linking, SearchesScanExactlyAndTheGraphEndsAsAddingInTurnMakesIt) {
  // Start-up: 400 entries prepared, linked on another thread while this one
  // searches, records and forgets, as the daemon's connections would.
  Synth s(18, 10);
  std::vector<std::vector<float>> v = s.members(480);
  const std::vector<Vector> all = asVectors(v);
  const std::vector<Vector> loaded(all.begin(), all.begin() + 400);

  // What happens during the window, replayed on the reference in order.
  struct Step {
    bool add;
    uint64_t id;
  };
  std::vector<Step> steps;
  // Ids 400–479 are added in order. An id ending in 3 also removes id - 350, and an id ≡ 7 (mod
  // 20) removes id - 2. For example, 403 removes 53 and 407 removes 405.
  for (uint64_t id = 400; id < 480; ++id) {
    steps.push_back({true, id});
    if (id % 10 == 3) steps.push_back({false, id - 350});
    if (id % 20 == 7) steps.push_back({false, id - 2});
  }

  Index idx = freshIndex();
  // prepare maps the 400 ids and counts them live while setting linking. It returns before any
  // graph links are made.
  ASSERT_TRUE(prepare(idx, loaded).ok());
  EXPECT_TRUE(idx.linking);
  EXPECT_EQ(idx.live_count, 400u);
  // linkPrepared runs on its own thread while this thread adds, removes and searches.
  std::thread linker([&] { EXPECT_TRUE(linkPrepared(idx).ok()); });
  size_t q = 0;
  for (const Step& st : steps) {
    if (st.add) ASSERT_TRUE(add(idx, st.id, v[st.id]).ok());
    else ASSERT_TRUE(*remove(idx, st.id));
    const std::vector<float> query_vec = s.near(v[(q++ * 37) % 480], 0.4f);
    // During linking the top 10 must equal an exact scan over all live slots.
    EXPECT_EQ(idsOf(query(idx, query_vec, 10)), exactTopIds(idx, query_vec, 10));
  }
  EXPECT_EQ(add(idx, 3, v[3]).error(), Error::DuplicateId);  // the ids are mapped before any linking
  linker.join();
  EXPECT_TRUE(idx.linking);  // the late slots wait for finishLinking
  ASSERT_TRUE(finishLinking(idx).ok());
  EXPECT_FALSE(idx.linking);

  // The reference adds everything one by one in the same order. An equal hash shows that
  // concurrent linking ends in the graph that sequential adds make.
  Index ref = freshIndex();
  for (const Vector& x : loaded) ASSERT_TRUE(add(ref, x.id, x.values).ok());
  for (const Step& st : steps) {
    if (st.add) ASSERT_TRUE(add(ref, st.id, v[st.id]).ok());
    else ASSERT_TRUE(*remove(ref, st.id));
  }
  EXPECT_EQ(stateHash(idx), stateHash(ref));
}

TEST(Linking, NoRebuildWhileLinking) {
  Synth s(19, 4);
  std::vector<std::vector<float>> v = s.members(40);
  Index idx = freshIndex();
  ASSERT_TRUE(prepare(idx, asVectors(v)).ok());
  for (uint64_t id = 0; id < 30; ++id) ASSERT_TRUE(*remove(idx, id));
  EXPECT_FALSE(wantsRebuild(idx));  // the graph is not this thread's yet
  ASSERT_TRUE(linkPrepared(idx).ok());
  ASSERT_TRUE(finishLinking(idx).ok());
  // Once linking has finished, 30 removed of 40 slots is enough to want a rebuild.
  EXPECT_TRUE(wantsRebuild(idx));
}

}  // namespace
}  // namespace vantrel::index
