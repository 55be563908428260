#include "index/index.h"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <new>
#include <stdexcept>
#include <system_error>
#include <thread>

#include "common/os.h"

namespace vantrel::index {

Result<Index> init() {
  try {
    Index idx;
    idx.rotation.resize(kDim * kDim);
    turboquant::buildRotation(idx.rotation.data());
    idx.rotated.resize(kDim);
    return idx;
  } catch (const std::bad_alloc&) {
    return Error::OutOfMemory;
  }
}

Status add(Index& idx, uint64_t id, std::span<const float> vector) {
  if (vector.size() != kDim) return Error::DimensionMismatch;
  if (idx.id_to_slot.find(id) != nullptr) return Error::DuplicateId;
  turboquant::rotate(idx.rotation.data(), vector.data(), idx.rotated.data());
  return insertRotated(idx, id, idx.rotated);
}

namespace {

/// Links slot == node_count into the graph: reserves, draws the level and
/// inserts. OutOfMemory changes nothing.
Status linkSlot(Index& idx, uint64_t slot, const graph::Code& code) {
  turboquant::Xoshiro256pp rng = idx.level_rng;
  const uint32_t level = graph::levelFor(turboquant::uniform(rng));
  VT_TRY(idx.scratch.ensureCapacity(slot + 1, idx.graph.ef_construction));
  VT_ASSIGN(graph::InsertReservation res, graph::reserveInsert(idx.graph, level));
  // From here on nothing allocates and nothing fails.
  idx.level_rng = rng;
  graph::insert(idx.graph, idx.scratch, std::move(res), slot, code, level);
  return {};
}

/// The sign code of a slot the graph does not hold yet.
const graph::Code& unlinkedCode(const Index& idx, uint64_t slot) {
  return slot < idx.prepared_codes.size() ? idx.prepared_codes[slot]
                                          : idx.late_codes[slot - idx.prepared_codes.size()];
}

}  // namespace

Status insertRotated(Index& idx, uint64_t id, std::span<const float> rotated) {
  if (rotated.size() != kDim) return Error::DimensionMismatch;
  if (idx.id_to_slot.find(id) != nullptr) return Error::DuplicateId;
  const uint64_t slot = idx.payloads.size();

  // Reserve everything first: running out of memory part-way must leave the
  // index exactly as it was, level generator included.
  VT_TRY(graph::reserveFor(idx.payloads, slot + 1));
  VT_TRY(graph::reserveFor(idx.scales, slot + 1));
  VT_TRY(graph::reserveFor(idx.bytes, (slot + 1) * kDim));
  VT_TRY(idx.id_to_slot.reserve(idx.id_to_slot.count + 1));
  if (idx.linking) VT_TRY(graph::reserveFor(idx.late_codes, idx.late_codes.size() + 1));
  const graph::Code code = turboquant::signCode(rotated.data());
  // While the graph is still being linked it is not this thread's to
  // touch: the slot waits its turn, linked after every earlier one.
  if (idx.linking) idx.late_codes.push_back(code);
  else VT_TRY(linkSlot(idx, slot, code));
  idx.payloads.push_back(turboquant::makePayload(id, rotated.data()));
  int8_t copy[kDim];
  idx.scales.push_back(turboquant::makeInt8Copy(rotated.data(), copy));
  idx.bytes.insert(idx.bytes.end(), copy, copy + kDim);
  idx.id_to_slot.insertNew(id, slot);
  idx.live_count += 1;
  return {};
}

namespace {

/// Rotation, payload, 8-bit copy and sign code of vectors[i] into slot i of
/// lists already sized for every vector. Pure per vector, so any thread may
/// do any of them.
void prepareSlot(Index& idx, std::span<const Vector> vectors, size_t i) {
  float rotated[kDim];
  turboquant::rotate(idx.rotation.data(), vectors[i].values.data(), rotated);
  idx.payloads[i] = turboquant::makePayload(vectors[i].id, rotated);
  idx.scales[i] = turboquant::makeInt8Copy(rotated, &idx.bytes[i * kDim]);
  idx.prepared_codes[i] = turboquant::signCode(rotated);
}

/// Back to no entries, the rotation kept.
void clearKeepingRotation(Index& idx) {
  std::vector<float> rotation = std::move(idx.rotation);
  std::vector<float> rotated = std::move(idx.rotated);
  idx = Index();
  idx.rotation = std::move(rotation);
  idx.rotated = std::move(rotated);
}

/// Runs prepareSlot for every vector on up to kMaxBuildWorkers threads and
/// this one, a chunk at a time.
void prepareAll(Index& idx, std::span<const Vector> vectors) {
  constexpr size_t kChunk = 64;
  const size_t chunks = (vectors.size() + kChunk - 1) / kChunk;
  std::atomic<size_t> next_chunk{0};
  auto work = [&] {
    for (size_t c; (c = next_chunk.fetch_add(1, std::memory_order_relaxed)) < chunks;)
      for (size_t i = c * kChunk; i < std::min(vectors.size(), (c + 1) * kChunk); ++i) prepareSlot(idx, vectors, i);
  };
  std::vector<std::thread> workers;
  const unsigned cpus = os::logicalCpuCount();
  const size_t want = std::min<size_t>({cpus > 1 ? cpus - 1 : 0, kMaxBuildWorkers, chunks > 1 ? chunks - 1 : 0});
  for (size_t w = 0; w < want; ++w) {
    try {
      workers.emplace_back(work);
    } catch (const std::system_error&) {
      break;  // fewer helpers; this thread does the rest
    } catch (const std::bad_alloc&) {
      break;
    }
  }
  work();
  for (std::thread& t : workers) t.join();
}

}  // namespace

Status prepare(Index& idx, std::span<const Vector> vectors) {
  if (idx.slotCount() != 0) return Error::Unexpected;
  const size_t n = vectors.size();
  // The first vector with a fault decides the error, as adding them in turn would.
  if (Status st = idx.id_to_slot.reserve(n); !st) {
    clearKeepingRotation(idx);
    return st;
  }
  for (size_t i = 0; i < n; ++i) {
    const Vector& v = vectors[i];
    Status st = v.values.size() != kDim ? Status(Error::DimensionMismatch)
                : idx.id_to_slot.find(v.id) != nullptr ? Status(Error::DuplicateId)
                                                        : Status();
    if (!st) {
      clearKeepingRotation(idx);
      return st;
    }
    idx.id_to_slot.insertNew(v.id, i);
  }
  try {
    idx.payloads.resize(n);
    idx.scales.resize(n);
    idx.bytes.resize(n * kDim);
    idx.prepared_codes.resize(n);
  } catch (const std::bad_alloc&) {
    clearKeepingRotation(idx);
    return Error::OutOfMemory;
  } catch (const std::length_error&) {
    clearKeepingRotation(idx);
    return Error::OutOfMemory;
  }
  prepareAll(idx, vectors);
  idx.live_count = n;
  idx.linking = true;
  return {};
}

Status linkPrepared(Index& idx) {
  for (uint64_t slot = idx.graph.node_count; slot < idx.prepared_codes.size(); ++slot)
    VT_TRY(linkSlot(idx, slot, idx.prepared_codes[slot]));
  return {};
}

Status finishLinking(Index& idx) {
  if (!idx.linking) return {};
  for (uint64_t slot = idx.graph.node_count; slot < idx.slotCount(); ++slot)
    VT_TRY(linkSlot(idx, slot, unlinkedCode(idx, slot)));
  idx.linking = false;
  idx.prepared_codes = std::vector<graph::Code>();
  idx.late_codes = std::vector<graph::Code>();
  return {};
}

Status build(Index& idx, std::span<const Vector> vectors) {
  VT_TRY(prepare(idx, vectors));
  if (Status st = finishLinking(idx); !st) {
    clearKeepingRotation(idx);
    return st;
  }
  return {};
}

Status rebuild(Index& idx, std::span<const Vector> vectors) {
  Index fresh;
  try {
    fresh.rotation = idx.rotation;
    fresh.rotated.resize(kDim);
  } catch (const std::bad_alloc&) {
    return Error::OutOfMemory;
  }
  VT_TRY(build(fresh, vectors));
  idx = std::move(fresh);
  return {};
}

bool wantsRebuild(const Index& idx) {
  if (idx.linking) return false;
  const uint64_t removed = idx.slotCount() - idx.live_count;
  return removed > 0 && removed * 2 >= idx.slotCount();
}

Result<bool> remove(Index& idx, uint64_t id) {
  const uint64_t* found = idx.id_to_slot.find(id);
  if (found == nullptr) return false;
  const uint64_t slot = *found;
  // Grow the tombstones before the id leaves the map, so OutOfMemory leaves
  // the id present rather than neither mapped nor tombstoned.
  if (slot >= idx.tombstone_bits) {
    const uint64_t slots = idx.payloads.size();
    try {
      idx.tombstones.resize((slots + 63) / 64, 0);
    } catch (const std::bad_alloc&) {
      return Error::OutOfMemory;
    }
    idx.tombstone_bits = slots;
  }
  idx.id_to_slot.erase(id);
  idx.tombstones[slot / 64] |= uint64_t(1) << (slot % 64);
  idx.live_count -= 1;
  return true;
}

Result<SearchContext> initSearchContext(const Index& idx, size_t k_init) {
  try {
    SearchContext ctx;
    ctx.rotated_query.resize(kDim);
    ctx.quantized_query.resize(kDim);
    ctx.lut.resize(turboquant::kLutSize);
    ctx.pool.resize(k_init);
    ctx.ef = k_init;
    ctx.rerank_factor = kRerankFactor;
    VT_TRY(ctx.scratch.ensureCapacity(std::max<uint64_t>(idx.slotCount(), 1), k_init));
    return ctx;
  } catch (const std::bad_alloc&) {
    return Error::OutOfMemory;
  } catch (const std::length_error&) {
    return Error::OutOfMemory;
  }
}

namespace {

/// Every live slot scored exactly, the best min(k, pool) kept: what a search
/// answers while the graph is being linked. It needs no graph, and its
/// results are the ones the graph walk approximates.
size_t exactScan(const Index& idx, SearchContext& ctx, std::span<SearchResult> out) {
  const size_t k = std::min(out.size(), ctx.pool.size());
  if (k == 0) return 0;
  LowerScoreHeap best(out.data(), k);
  constexpr size_t kBatch = 16;
  const int8_t* copies[kBatch];
  float copy_scales[kBatch];
  uint64_t slots[kBatch];
  float scores[kBatch];
  auto offer = [&](size_t n) {
    turboquant::exactScores(ctx.rotated_query.data(), copies, copy_scales, n, scores);
    for (size_t i = 0; i < n; ++i) {
      const SearchResult hit{idx.payloads[slots[i]].id, scores[i]};
      if (best.len < k) {
        best.push(hit);
      } else if (hit.score > best.top().score) {
        best.pop();
        best.push(hit);
      }
    }
  };
  size_t pending = 0;
  for (uint64_t slot = 0; slot < idx.slotCount(); ++slot) {
    if (idx.removed(slot)) continue;
    copies[pending] = &idx.bytes[slot * kDim];
    copy_scales[pending] = idx.scales[slot];
    slots[pending++] = slot;
    if (pending == kBatch) {
      offer(pending);
      pending = 0;
    }
  }
  offer(pending);
  return best.drainInPlace();
}

}  // namespace

Result<size_t> search(const Index& idx, SearchContext& ctx, std::span<const float> query,
                      std::span<SearchResult> out) {
  // Hot path: everything it writes lives in the context, so a search
  // allocates nothing. A context made before the index grew cannot hold the
  // walk; that is refused rather than written past.
  if (query.size() != kDim) return Error::DimensionMismatch;
  const uint64_t slots = idx.slotCount();
  if (ctx.scratch.visited_bits < slots || ctx.scratch.candidates.len < slots ||
      ctx.scratch.results.len < ctx.ef || ctx.rotated_query.size() != kDim ||
      ctx.quantized_query.size() != kDim || ctx.lut.size() != turboquant::kLutSize)
    return Error::ContextTooSmall;

  const size_t k = out.size();
  turboquant::rotate(idx.rotation.data(), query.data(), ctx.rotated_query.data());
  if (idx.live_count == 0 || k == 0) return size_t(0);

  if (idx.linking) return exactScan(idx, ctx, out);

  const graph::Code qcode = turboquant::signCode(ctx.rotated_query.data());
  turboquant::quantizeQuery(ctx.rotated_query, ctx.quantized_query);
  const float qsum = turboquant::buildLut(ctx.quantized_query.data(), ctx.lut.data());
  const float total = 0.0f;

  std::span<const graph::Candidate> r;
  const graph::RoutingGraph& g = idx.graph;
  if (g.node_count > 0 && ctx.ef > 0) {
    uint64_t ep = g.entry;
    for (size_t l = g.layers.size() - 1; l >= 1; --l) ep = graph::greedyDescend(g.layers[l], qcode, ep);
    // Removed slots route the walk but take none of its room, so they
    // never crowd live entries out of the candidates.
    r = graph::searchLayer(g.layers[0], qcode, ep, std::min<uint64_t>(ctx.ef, g.node_count),
                           ctx.scratch, graph::SlotFilter{idx.tombstones.data(), idx.tombstone_bits});
  }

  // Approximate pool: the best m by look-up-table score.
  const size_t wide = k > SIZE_MAX / ctx.rerank_factor ? SIZE_MAX : k * ctx.rerank_factor;
  const size_t m = std::min(std::max(wide, k), ctx.pool.size());
  if (m == 0) return size_t(0);
  LowerScoreHeap pool(ctx.pool.data(), m);
  // Scores are computed a batch at a time (pure, so the same values) and
  // then offered to the heap one by one in walk order.
  constexpr size_t kBatch = 16;
  const turboquant::TurboQuantPayload* batch[kBatch];
  uint64_t batch_slots[kBatch];
  float scores[kBatch];
  auto offerApprox = [&](size_t n) {
    turboquant::scoreLutMany(batch, n, ctx.lut, qsum, total, scores);
    for (size_t i = 0; i < n; ++i) {
      const float a = scores[i];
      if (pool.len < m) {
        pool.push({batch_slots[i], a});
      } else if (a > pool.top().score) {
        pool.pop();
        pool.push({batch_slots[i], a});
      }
    }
  };
  size_t pending = 0;
  for (const graph::Candidate& c : r) {
    if (idx.removed(c.slot)) continue;
    batch[pending] = &idx.payloads[c.slot];
    batch_slots[pending++] = c.slot;
    if (pending == kBatch) {
      offerApprox(pending);
      pending = 0;
    }
  }
  offerApprox(pending);
  const size_t pooled = pool.drainInPlace();

  // Exact re-rank of the pool (descending approximate order) into out.
  LowerScoreHeap best(out.data(), k);
  const int8_t* copies[kBatch];
  float copy_scales[kBatch];
  for (size_t start = 0; start < pooled; start += kBatch) {
    const size_t n = std::min(kBatch, pooled - start);
    for (size_t i = 0; i < n; ++i) {
      const uint64_t slot = ctx.pool[start + i].id;  // the pool holds slots, not ids
      copies[i] = &idx.bytes[slot * kDim];
      copy_scales[i] = idx.scales[slot];
    }
    turboquant::exactScores(ctx.rotated_query.data(), copies, copy_scales, n, scores);
    for (size_t i = 0; i < n; ++i) {
      const float e = scores[i];
      const SearchResult hit{idx.payloads[ctx.pool[start + i].id].id, e};
      if (best.len < k) {
        best.push(hit);
      } else if (e > best.top().score) {
        best.pop();
        best.push(hit);
      }
    }
  }
  return best.drainInPlace();
}

}  // namespace vantrel::index
