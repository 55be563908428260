#include "index/graph.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <initializer_list>
#include <set>
#include <unordered_map>
#include <vector>

namespace vantrel::graph {
namespace {

/// A code with exactly the given bits set.
Code bits(std::initializer_list<int> set) {
  Code c{};
  for (int b : set) c[size_t(b) / 64] |= uint64_t(1) << (b % 64);
  return c;
}
/// A code with the lowest n bits set: hamming(low(a), low(b)) == |a - b|.
Code low(int n) {
  Code c{};
  for (int b = 0; b < n; ++b) c[size_t(b) / 64] |= uint64_t(1) << (b % 64);
  return c;
}

TEST(Hamming, CountsDifferingBits) {
  Code ones;
  ones.fill(~uint64_t(0));
  EXPECT_EQ(hamming(Code{}, ones), 512u);
  EXPECT_EQ(hamming(ones, ones), 0u);
  EXPECT_EQ(hamming(bits({0, 63, 64, 127, 128, 511}), Code{}), 6u);
  EXPECT_EQ(hamming(low(300), low(17)), 283u);

  turboquant::Xoshiro256pp g = turboquant::kRotationSeed;
  for (int i = 0; i < 1000; ++i) {
    Code a, b;
    for (auto& w : a) w = g.next();
    for (auto& w : b) w = g.next();
    uint32_t want = 0;
    for (size_t w = 0; w < a.size(); ++w) want += std::popcount(a[w] ^ b[w]);
    ASSERT_EQ(hamming(a, b), want);
  }
}

TEST(U64Map, AgreesWithStdMapUnderInsertsAndErases) {
  U64Map m;
  std::unordered_map<uint64_t, uint64_t> ref;
  turboquant::Xoshiro256pp g = turboquant::kLevelSeed;
  const uint64_t special[] = {0, ~uint64_t(0), 1, 1ull << 63};
  for (int step = 0; step < 20000; ++step) {
    uint64_t r = g.next();
    uint64_t key = (step % 50 == 0) ? special[(r >> 8) % 4] : (r >> 16) % 700;
    if (r % 3 != 0) {
      if (ref.count(key) == 0) {
        ASSERT_TRUE(m.reserve(m.count + 1).ok());
        m.insertNew(key, uint64_t(step));
        ref[key] = uint64_t(step);
      }
    } else {
      ASSERT_EQ(m.erase(key), ref.erase(key) == 1);
    }
    ASSERT_EQ(m.count, ref.size());
  }
  for (uint64_t key = 0; key < 700; ++key) {
    const uint64_t* v = m.find(key);
    auto it = ref.find(key);
    ASSERT_EQ(v != nullptr, it != ref.end()) << key;
    if (v) {
      EXPECT_EQ(*v, it->second);
    }
  }
}

TEST(Level, GeometricWithCap) {
  EXPECT_EQ(levelFor(0.0), 0u);
  EXPECT_EQ(levelFor(0.96), 0u);    // ln(0.04) / -ln 32 = 0.93
  EXPECT_EQ(levelFor(0.97), 1u);    // 1.01
  EXPECT_EQ(levelFor(0.9995), 2u);  // 2.19
  EXPECT_EQ(levelFor(1.0), 31u);    // infinite, capped
}

// A non-dense layer built by hand: slot -> (code, neighbours).
struct HandLayer {
  Layer layer;
  void node(uint64_t slot, const Code& code, std::initializer_list<uint64_t> links) {
    Node n;
    n.slot = slot;
    n.code = code;
    for (uint64_t l : links) n.neighbours[n.count++] = l;
    ASSERT_TRUE(layer.slot_to_local.reserve(layer.nodes.size() + 1).ok());
    layer.slot_to_local.insertNew(slot, layer.nodes.size());
    layer.nodes.push_back(n);
    layer.codes.push_back(code);
  }
};

TEST(GreedyDescend, MovesOnlyWhenStrictlyNearer) {
  // Query is the empty code, so a node's distance is its bit count.
  HandLayer h;
  h.node(1, low(5), {2, 3, 4});  // start
  h.node(2, low(5), {});         // equal: never taken
  h.node(3, low(4), {6});        // first of the nearer ones: taken
  h.node(4, low(4), {});         // equally near but later in the list
  h.node(6, low(2), {7});        // reached on the second pass
  h.node(7, low(2), {});         // equal to 6: stays at 6
  EXPECT_EQ(greedyDescend(h.layer, Code{}, 1), 6u);
  EXPECT_EQ(greedyDescend(h.layer, Code{}, 2), 2u);  // no neighbours
}

TEST(SearchLayer, EntryWithoutNeighboursReturnsJustIt) {
  HandLayer h;
  h.node(9, low(7), {});
  TraversalScratch s;
  ASSERT_TRUE(s.ensureCapacity(10, 4).ok());
  auto r = searchLayer(h.layer, Code{}, 9, 4, s);
  ASSERT_EQ(r.size(), 1u);
  EXPECT_EQ(r[0].slot, 9u);
  EXPECT_EQ(r[0].distance, 7u);
}

TEST(SearchLayer, AscendingWithTiesInBufferOrderAndWidthBound) {
  HandLayer h;
  h.node(0, low(5), {1, 2, 3});
  h.node(1, low(3), {4});
  h.node(2, low(3), {});
  h.node(3, low(9), {});
  h.node(4, low(1), {});
  TraversalScratch s;
  ASSERT_TRUE(s.ensureCapacity(5, 8).ok());

  auto r = searchLayer(h.layer, Code{}, 0, 8, s);
  std::vector<uint64_t> slots;
  for (const auto& c : r) slots.push_back(c.slot);
  // The far heap's buffer ends as 3 0 2 1 4; the stable sort keeps 2 before 1.
  EXPECT_EQ(slots, (std::vector<uint64_t>{4, 2, 1, 0, 3}));

  // Width 2: the entry and then 1 are pushed out of the kept pair.
  r = searchLayer(h.layer, Code{}, 0, 2, s);
  slots.clear();
  for (const auto& c : r) slots.push_back(c.slot);
  EXPECT_EQ(slots, (std::vector<uint64_t>{4, 2}));
}

TEST(SelectNeighbors, DiversityThenFill) {
  struct Case {
    const char* name;
    std::vector<std::pair<uint64_t, Code>> cands;  // ascending distance to the empty base
    std::vector<uint64_t> want;
  };
  const std::vector<Case> cases = {
      {"identical codes: the later one only comes back in the fill pass",
       {{1, bits({0, 1, 2, 3})}, {2, bits({0, 1, 2, 3})}, {3, bits({100, 101, 102, 103, 104, 105})}},
       {1, 3, 2}},
      {"a chosen slot exactly as far as the base does not exclude",
       {{1, bits({0, 1})}, {2, bits({1, 2})}},
       {1, 2}},
      {"a chosen slot nearer than the base excludes until the fill pass",
       {{1, bits({0, 1})}, {2, bits({0, 1, 2})}, {3, bits({200, 201, 202, 203})}},
       {1, 3, 2}},
  };
  for (const Case& c : cases) {
    HandLayer h;
    std::vector<Candidate> cand;
    for (const auto& [slot, code] : c.cands) {
      h.node(slot, code, {});
      cand.push_back({slot, hamming(code, Code{})});
    }
    uint64_t out[kLinks];
    uint32_t n = selectNeighbors(h.layer, cand, out);
    EXPECT_EQ(std::vector<uint64_t>(out, out + n), c.want) << c.name;
  }
}

TEST(SelectNeighbors, StopsAtThirtyTwo) {
  // 40 codes on one line: every later one is nearer to a chosen one than to
  // the base, so the diversity pass keeps only the first; the fill pass
  // tops up to 32 in candidate order.
  HandLayer h;
  std::vector<Candidate> cand;
  for (int i = 1; i <= 40; ++i) {
    h.node(uint64_t(i), low(i), {});
    cand.push_back({uint64_t(i), uint32_t(i)});
  }
  uint64_t out[kLinks];
  ASSERT_EQ(selectNeighbors(h.layer, cand, out), 32u);
  for (int i = 0; i < 32; ++i) EXPECT_EQ(out[i], uint64_t(i + 1));
}

/// Inserts the next slot with a chosen level, as the index does.
void insertAt(RoutingGraph& g, TraversalScratch& s, const Code& code, uint32_t level) {
  uint64_t slot = g.node_count;
  ASSERT_TRUE(s.ensureCapacity(slot + 1, g.ef_construction).ok());
  auto res = reserveInsert(g, level);
  ASSERT_TRUE(res.ok());
  insert(g, s, std::move(*res), slot, code, level);
}

std::vector<uint64_t> links(const Layer& layer, uint64_t slot) {
  const Node& n = layer.nodePtr(slot);
  return {n.neighbours, n.neighbours + n.count};
}

TEST(Insert, FirstNodesAndEntryPoint) {
  RoutingGraph g;
  TraversalScratch s;
  insertAt(g, s, low(10), 3);
  ASSERT_EQ(g.layers.size(), 4u);
  for (const Layer& l : g.layers) {
    ASSERT_EQ(l.nodes.size(), 1u);
    EXPECT_EQ(l.nodes[0].count, 0u);
  }
  EXPECT_TRUE(g.layers[0].dense);
  EXPECT_FALSE(g.layers[1].dense);
  EXPECT_EQ(g.entry, 0u);
  EXPECT_EQ(g.node_count, 1u);

  // The second node on layer 0 links to the first, which links back.
  insertAt(g, s, low(20), 0);
  EXPECT_EQ(links(g.layers[0], 1), (std::vector<uint64_t>{0}));
  EXPECT_EQ(links(g.layers[0], 0), (std::vector<uint64_t>{1}));
  EXPECT_EQ(g.layers[1].nodes.size(), 1u);
  EXPECT_EQ(g.entry, 0u);  // lower levels never move the entry

  // A node above the top makes the missing layers, alone there, and becomes the entry.
  insertAt(g, s, low(30), 5);
  ASSERT_EQ(g.layers.size(), 6u);
  EXPECT_EQ(g.entry, 2u);
  EXPECT_EQ(g.layers[4].nodes.size(), 1u);
  EXPECT_EQ(g.layers[5].nodes[0].count, 0u);
  EXPECT_EQ(links(g.layers[3], 2), (std::vector<uint64_t>{0}));
  EXPECT_EQ(links(g.layers[0], 2).size(), 2u);
  EXPECT_EQ(g.node_count, 3u);
}

TEST(Insert, InvariantsHoldOnALargerGraph) {
  RoutingGraph g;
  TraversalScratch s;
  turboquant::Xoshiro256pp rng = turboquant::kRotationSeed;
  const int n = 600;
  for (int i = 0; i < n; ++i) {
    // Four families of sparse codes, so that distances tie and lists fill.
    Code c{};
    c[0] = rng.next() % 4;
    for (size_t w = 1; w < c.size(); ++w) c[w] = rng.next() & rng.next() & rng.next();
    insertAt(g, s, c, levelFor(turboquant::uniform(rng)));
  }
  ASSERT_EQ(g.node_count, uint64_t(n));
  const Layer& base = g.layers[0];
  ASSERT_EQ(base.nodes.size(), size_t(n));
  for (size_t i = 0; i < base.nodes.size(); ++i) ASSERT_EQ(base.nodes[i].slot, i);
  ASSERT_GT(g.layers.size(), 1u);
  EXPECT_NE(g.layers.back().slot_to_local.find(g.entry), nullptr);

  auto onLayer = [&](size_t l, uint64_t slot) {
    return g.layers[l].dense ? slot < g.layers[l].nodes.size()
                             : g.layers[l].slot_to_local.find(slot) != nullptr;
  };
  size_t full = 0;
  for (size_t l = 0; l < g.layers.size(); ++l) {
    const Layer& layer = g.layers[l];
    for (size_t i = 0; i < layer.nodes.size(); ++i) {
      const Node& node = layer.nodes[i];
      ASSERT_EQ(layer.codes[i], node.code);
      for (size_t below = 0; below < l; ++below) ASSERT_TRUE(onLayer(below, node.slot));
      std::set<uint64_t> seen;
      for (uint32_t k = 0; k < node.count; ++k) {
        uint64_t m = node.neighbours[k];
        ASSERT_NE(m, node.slot);
        ASSERT_TRUE(seen.insert(m).second) << "duplicate link";
        ASSERT_TRUE(onLayer(l, m));
      }
      if (node.count == kLinks) ++full;
    }
  }
  EXPECT_GT(full, 0u);  // full lists were re-selected and still hold 32
}

}  // namespace
}  // namespace vantrel::graph
