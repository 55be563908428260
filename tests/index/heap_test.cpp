#include "index/heap.h"

#include <gtest/gtest.h>

#include <utility>
#include <vector>

#include "index/graph.h"
#include "index/index.h"

namespace vantrel {
namespace {

using graph::Candidate;

std::vector<std::pair<uint64_t, uint32_t>> popAll(auto& h) {
  std::vector<std::pair<uint64_t, uint32_t>> out;
  while (auto x = h.pop()) out.push_back({x->slot, x->distance});
  return out;
}

// The same pushes, traced by hand through the sift rules; ties come out in
// the order the sift moves leave them, not in push order.
const Candidate kPushes[] = {{10, 5}, {11, 3}, {12, 5}, {13, 3}, {14, 1}, {15, 3}};

TEST(Heap, CloserTiesFollowTheSiftOrder) {
  Candidate buf[6];
  graph::CloserHeap h(buf, 6);
  for (const Candidate& c : kPushes) h.push(c);
  EXPECT_TRUE(h.full());
  // After the pushes the array reads 14 11 15 10 13 12.
  const uint64_t layout[] = {14, 11, 15, 10, 13, 12};
  for (int i = 0; i < 6; ++i) EXPECT_EQ(buf[i].slot, layout[i]) << i;
  using P = std::pair<uint64_t, uint32_t>;
  EXPECT_EQ(popAll(h), (std::vector<P>{{14, 1}, {11, 3}, {13, 3}, {15, 3}, {10, 5}, {12, 5}}));
  EXPECT_FALSE(h.pop().has_value());
}

TEST(Heap, FartherTiesFollowTheSiftOrder) {
  Candidate buf[6];
  graph::FartherHeap h(buf, 6);
  for (const Candidate& c : kPushes) h.push(c);
  using P = std::pair<uint64_t, uint32_t>;
  EXPECT_EQ(popAll(h), (std::vector<P>{{10, 5}, {12, 5}, {11, 3}, {13, 3}, {15, 3}, {14, 1}}));
}

TEST(Heap, LowerScoreTopKKeepsTheEarlierOfEqualScores) {
  // A bounded top-3: push while not full, else replace the lowest when
  // strictly greater. Of the two 0.75s both stay; of the 0.5s the one whose
  // heap position puts it on top is the one evicted.
  index::SearchResult buf[3];
  index::LowerScoreHeap h(buf, 3);
  const index::SearchResult in[] = {{1, 0.5f}, {2, 0.25f}, {3, 0.5f}, {4, 0.75f},
                                    {5, 0.25f}, {6, 0.5f}, {7, 0.75f}};
  for (const auto& r : in) {
    if (h.len < h.capacity) {
      h.push(r);
    } else if (r.score > h.top().score) {
      h.pop();
      h.push(r);
    }
  }
  ASSERT_EQ(h.drainInPlace(), 3u);
  EXPECT_EQ(h.len, 0u);
  const uint64_t ids[] = {4, 7, 1};
  const float scores[] = {0.75f, 0.75f, 0.5f};
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(buf[i].id, ids[i]) << i;
    EXPECT_EQ(buf[i].score, scores[i]) << i;
  }
}

TEST(Heap, LowerScorePopOrderWithTies) {
  index::SearchResult buf[7];
  index::LowerScoreHeap h(buf, 7);
  const index::SearchResult in[] = {{1, 0.5f}, {2, 0.25f}, {3, 0.5f}, {4, 0.75f},
                                    {5, 0.25f}, {6, 0.5f}, {7, 0.75f}};
  for (const auto& r : in) h.push(r);
  std::vector<uint64_t> ids;
  while (auto r = h.pop()) ids.push_back(r->id);
  EXPECT_EQ(ids, (std::vector<uint64_t>{2, 5, 6, 1, 3, 4, 7}));
}

}  // namespace
}  // namespace vantrel
