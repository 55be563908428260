#include "daemon/cleanup.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <limits>
#include <unordered_map>

#include "daemon/recall.h"
#include "daemon/texts.h"

namespace vantrel::daemon {

namespace {

using store::kDim;
constexpr size_t kLanes = 8;                  ///< slots per panel block
constexpr size_t kGroupBlocks = 4;            ///< blocks computed together
constexpr size_t kGroup = kLanes * kGroupBlocks;
constexpr size_t kStretch = 128;              ///< dimensions between bound checks
constexpr size_t kChecks = kDim / kStretch;
constexpr float kNever = std::numeric_limits<float>::infinity();
/// Bound on the rounding of a 512-term float dot product, relative to the
/// product of the norms (twice 512 units in the last place, with room).
constexpr double kRoundingSlack = 1e-4;

using Tails = std::array<double, kChecks>;  ///< norm of dims [c * 128, 512) for each c

Tails tailsOf(const float* v) {
  Tails t{};
  double sum = 0;
  for (size_t c = kChecks; c-- > 0;) {
    for (size_t i = c * kStretch; i < (c + 1) * kStretch; ++i) sum += static_cast<double>(v[i]) * v[i];
    t[c] = std::sqrt(sum);
  }
  return t;
}

std::string duplicateLine(uint64_t a, uint64_t b, float score) {
  char buf[160];
  std::snprintf(buf, sizeof buf, "#%llu and #%llu look like duplicates (score %.2f); consider `supersede`.",
                static_cast<unsigned long long>(std::min(a, b)), static_cast<unsigned long long>(std::max(a, b)),
                static_cast<double>(score));
  return buf;
}

std::string todoLine(uint64_t todo, uint64_t other, EntryKind kind) {
  std::string out = "todo #" + std::to_string(todo) + " may already be addressed by #" + std::to_string(other) + " (";
  out += kindName(kind);
  out += "); verify and `done " + std::to_string(todo) + "`.";
  return out;
}

bool compared(const Entry& e) { return e.embedding.size() == kDim; }

}  // namespace

/// One scope's walk. Slots are the scope's live entries in store order as
/// they were first seen; an entry that stops being live leaves a hole, new
/// ones are appended. The duplicate walk visits slot pairs (a, b), a < b, in
/// order and stops at five finds; the cursor is the next pair to visit, so
/// after a change only pairs with a new slot, and the pairs after the cursor,
/// are visited. The todo walk keeps each todo's best later match.
struct CleanupState {
  std::string scope;
  std::vector<uint64_t> ids;
  std::vector<EntryKind> kinds;
  std::vector<uint8_t> alive;
  std::vector<Tails> tails;
  /// Vectors by blocks of 8 slots, dimension-major within a block, so one
  /// broadcast value meets 8 slots at once: panel[(block * 512 + i) * 8 + lane].
  std::vector<float> panel;
  std::unordered_map<uint64_t, size_t> slot_of;  ///< alive slots only
  size_t alive_count = 0;

  struct Pair {
    size_t a, b;
    float score;
  };
  std::vector<Pair> pairs;  ///< found, in walk order, at most five
  size_t next_a = 0, next_b = 1;

  struct Best {
    size_t slot = 0;
    float score = 0;
    bool found = false;
    bool known = false;  ///< false: to be worked out again
  };
  std::vector<Best> best;  ///< per slot; meaningful for todos below todo_done
  size_t todo_done = 0;

  size_t slots() const { return ids.size(); }
  float at(size_t slot, size_t i) const { return panel[((slot / kLanes) * kDim + i) * kLanes + slot % kLanes]; }
  void rowOf(size_t slot, float* out) const {
    for (size_t i = 0; i < kDim; ++i) out[i] = at(slot, i);
  }
  void clear() {
    std::string keep = std::move(scope);
    *this = CleanupState();
    scope = std::move(keep);
  }
};

CleanupCache::CleanupCache() = default;
CleanupCache::~CleanupCache() = default;

namespace {

using v4 = float __attribute__((vector_size(16)));
constexpr size_t kHalves = 2;  ///< v4 registers per block of 8 lanes

// Hot loop: the dot products of one vector with up to 32 slots, each lane
// summed in index order in 32-bit floats (the same bits as a plain loop),
// 32 independent sums at once. Every 128 dimensions a lane whose partial
// sum plus the Cauchy-Schwarz bound of the rest cannot reach its mark is
// dropped; when no lane is left the rest is skipped. The block count is a
// template argument so that the sums stay in registers.
template <size_t Blocks>
uint32_t groupDotsOf(const CleanupState& st, const float* x, const Tails& xt, size_t group, uint32_t mask,
                     const float* marks, float* out) {
  const float* base = st.panel.data() + (group / kLanes) * kDim * kLanes;
  v4 acc[Blocks * kHalves] = {};
  for (size_t c = 0; c < kChecks; ++c) {
    const float* p = base + c * kStretch * kLanes;
    for (size_t i = c * kStretch; i < (c + 1) * kStretch; ++i, p += kLanes) {
      const v4 xv = {x[i], x[i], x[i], x[i]};
#pragma GCC unroll 4
      for (size_t b = 0; b < Blocks; ++b) {
#pragma GCC unroll 2
        for (size_t h = 0; h < kHalves; ++h) {
          v4 row;
          std::memcpy(&row, p + b * kDim * kLanes + h * 4, sizeof row);
          acc[b * kHalves + h] = acc[b * kHalves + h] + xv * row;
        }
      }
    }
    if (c + 1 == kChecks) break;
    for (uint32_t m = mask; m; m &= m - 1) {
      const size_t l = static_cast<size_t>(__builtin_ctz(m));
      const Tails& t = st.tails[group + l];
      const double bound = static_cast<double>(acc[l / 4][l % 4]) + xt[c + 1] * t[c + 1] +
                           kRoundingSlack * xt[0] * t[0];
      if (bound < static_cast<double>(marks[l])) mask &= ~(uint32_t{1} << l);  // a NaN bound never drops
    }
    if (!mask) return 0;
  }
  for (size_t l = 0; l < Blocks * kLanes; ++l) out[l] = acc[l / 4][l % 4];
  return mask;
}

uint32_t groupDots(const CleanupState& st, const float* x, const Tails& xt, size_t group, uint32_t mask,
                   const float* marks, float* out) {
  const size_t blocks = std::min(kGroupBlocks, st.panel.size() / (kDim * kLanes) - group / kLanes);
  switch (blocks) {
    case 4: return groupDotsOf<4>(st, x, xt, group, mask, marks, out);
    case 3: return groupDotsOf<3>(st, x, xt, group, mask, marks, out);
    case 2: return groupDotsOf<2>(st, x, xt, group, mask, marks, out);
    default: return groupDotsOf<1>(st, x, xt, group, mask, marks, out);
  }
}

/// Visits slots [lo, hi) in order: mark(slot) gives the least dot product
/// that matters for it (kNever: not wanted); visit(slot, dot) is called for
/// every slot whose dot was computed and returns false to stop the scan.
/// Returns false when stopped.
template <class Mark, class Visit>
bool scan(const CleanupState& st, const float* x, const Tails& xt, size_t lo, size_t hi, Mark mark, Visit visit) {
  hi = std::min(hi, st.slots());
  float marks[kGroup];
  float dots[kGroup];
  for (size_t group = lo / kGroup * kGroup; group < hi; group += kGroup) {
    uint32_t mask = 0;
    for (size_t l = 0; l < kGroup; ++l) {
      const size_t s = group + l;
      marks[l] = kNever;
      if (s < lo || s >= hi || !st.alive[s]) continue;
      marks[l] = mark(s);
      if (marks[l] != kNever) mask |= uint32_t{1} << l;
    }
    if (!mask) continue;
    mask = groupDots(st, x, xt, group, mask, marks, dots);
    for (uint32_t m = mask; m; m &= m - 1) {
      const size_t l = static_cast<size_t>(__builtin_ctz(m));
      if (!visit(group + l, dots[l])) return false;
    }
  }
  return true;
}

void addSlot(CleanupState& st, const Entry& e) {
  const size_t s = st.slots();
  if (s % kLanes == 0) st.panel.resize(st.panel.size() + kDim * kLanes, 0.0f);
  float* block = st.panel.data() + (s / kLanes) * kDim * kLanes;
  for (size_t i = 0; i < kDim; ++i) block[i * kLanes + s % kLanes] = e.embedding[i];
  st.ids.push_back(e.id);
  st.kinds.push_back(e.kind);
  st.alive.push_back(1);
  st.tails.push_back(tailsOf(e.embedding.data()));
  st.best.emplace_back();
  st.slot_of.emplace(e.id, s);
  ++st.alive_count;
}

void insertPair(CleanupState& st, CleanupState::Pair p) {
  auto at = std::find_if(st.pairs.begin(), st.pairs.end(),
                         [&](const CleanupState::Pair& q) { return q.a > p.a || (q.a == p.a && q.b > p.b); });
  st.pairs.insert(at, p);
  if (st.pairs.size() > kCleanupLines) {
    st.pairs.resize(kCleanupLines);
    // Pairs after the fifth were visited but are dropped; walk them again.
    st.next_a = st.pairs.back().a;
    st.next_b = st.pairs.back().b + 1;
  }
}

bool addressesTodo(const CleanupState& st, size_t todo, size_t other) {
  return st.kinds[other] != EntryKind::todo && st.ids[other] > st.ids[todo];
}

bool addressedMark(float d) { return d >= kCleanupAddressed && d < kCleanupDuplicate; }

/// A new entry: its pairs with the slots before the cursor's row, and the
/// todos whose best it may now be.
void append(CleanupState& st, const Entry& e) {
  addSlot(st, e);
  const size_t x = st.slots() - 1;
  const float* v = e.embedding.data();
  const Tails& xt = st.tails[x];
  const bool x_addresses = e.kind != EntryKind::todo;
  auto todo_may_gain = [&](size_t t) {
    return x_addresses && t < st.todo_done && st.kinds[t] == EntryKind::todo && st.best[t].known &&
           st.ids[t] < e.id;
  };
  scan(
      st, v, xt, 0, std::max(std::min(st.next_a, x), std::min(st.todo_done, x)),
      [&](size_t s) {
        if (todo_may_gain(s)) return kCleanupAddressed;
        return s < st.next_a ? kCleanupDuplicate : kNever;
      },
      [&](size_t s, float d) {
        if (s < st.next_a && d >= kCleanupDuplicate) insertPair(st, {s, x, d});
        // The new slot is the last one: it wins a tie.
        if (todo_may_gain(s) && addressedMark(d) && (!st.best[s].found || d >= st.best[s].score))
          st.best[s] = {x, d, true, true};
        return true;
      });
}

void removeSlot(CleanupState& st, size_t s) {
  st.alive[s] = 0;
  st.slot_of.erase(st.ids[s]);
  --st.alive_count;
  std::erase_if(st.pairs, [&](const CleanupState::Pair& p) { return p.a == s || p.b == s; });
}

/// Brings the slots in line with the scope's live entries; false when the
/// entries are not the old ones (minus some) followed by new ones.
bool sync(CleanupState& st, const std::vector<const Entry*>& live) {
  std::vector<uint8_t> seen(st.slots(), 0);
  size_t last = 0;
  bool any_old = false;
  size_t first_new = live.size();
  for (size_t i = 0; i < live.size(); ++i) {
    auto it = st.slot_of.find(live[i]->id);
    if (it == st.slot_of.end()) {
      first_new = std::min(first_new, i);
      continue;
    }
    if (first_new < i || (any_old && it->second <= last)) return false;
    last = it->second;
    any_old = true;
    seen[it->second] = 1;
  }
  bool removed = false;
  for (size_t s = 0; s < st.slots(); ++s) {
    if (st.alive[s] && !seen[s]) {
      removeSlot(st, s);
      removed = true;
    }
  }
  if (removed) {
    for (size_t t = 0; t < st.todo_done; ++t)
      if (st.alive[t] && st.best[t].found && !st.alive[st.best[t].slot]) st.best[t].known = false;
  }
  for (size_t i = first_new; i < live.size(); ++i) append(st, *live[i]);
  return true;
}

/// Continues the duplicate walk from its cursor until five pairs are known.
void walkPairs(CleanupState& st) {
  std::vector<float> row(kDim);
  while (st.pairs.size() < kCleanupLines && st.next_a < st.slots()) {
    const size_t a = st.next_a;
    if (st.alive[a]) {
      st.rowOf(a, row.data());
      const bool finished = scan(
          st, row.data(), st.tails[a], std::max(st.next_b, a + 1), st.slots(),
          [](size_t) { return kCleanupDuplicate; },
          [&](size_t b, float d) {
            if (!(d >= kCleanupDuplicate)) return true;  // `>=`: a NaN never counts
            st.pairs.push_back({a, b, d});
            if (st.pairs.size() < kCleanupLines) return true;
            st.next_b = b + 1;
            return false;
          });
      if (!finished) return;
    }
    st.next_a = a + 1;
    st.next_b = a + 2;
  }
}

/// The best later non-todo match of a todo over every alive slot.
void workOutBest(CleanupState& st, size_t t) {
  std::vector<float> row(kDim);
  st.rowOf(t, row.data());
  CleanupState::Best best;
  best.known = true;
  scan(
      st, row.data(), st.tails[t], 0, st.slots(),
      [&](size_t o) { return addressesTodo(st, t, o) ? kCleanupAddressed : kNever; },
      [&](size_t o, float d) {
        if (addressedMark(d) && (!best.found || d >= best.score)) best = {o, d, true, true};
        return true;
      });
  st.best[t] = best;
}

std::vector<std::string> linesOf(CleanupState& st) {
  walkPairs(st);
  std::vector<std::string> lines;
  for (const CleanupState::Pair& p : st.pairs) lines.push_back(duplicateLine(st.ids[p.a], st.ids[p.b], p.score));
  for (size_t t = 0; t < st.slots() && lines.size() < kCleanupLines; ++t) {
    if (!st.alive[t] || st.kinds[t] != EntryKind::todo) continue;
    if (t >= st.todo_done || !st.best[t].known) workOutBest(st, t);
    st.todo_done = std::max(st.todo_done, t + 1);
    const CleanupState::Best& b = st.best[t];
    if (b.found) lines.push_back(todoLine(st.ids[t], st.ids[b.slot], st.kinds[b.slot]));
  }
  return lines;
}

std::vector<const Entry*> liveInScope(const store::Store& s, std::string_view scope) {
  std::vector<const Entry*> list;
  for (const Entry& e : s.entries)
    if (e.live() && scopeMatches(scope, e.scope)) list.push_back(&e);
  return list;
}

}  // namespace

std::vector<std::string> cleanupReference(const store::Store& s, std::string_view scope) {
  std::vector<std::string> lines;
  const std::vector<const Entry*> list = liveInScope(s, scope);
  for (size_t a = 0; a < list.size() && lines.size() < kCleanupLines; ++a) {
    for (size_t b = a + 1; b < list.size() && lines.size() < kCleanupLines; ++b) {
      const std::vector<float>& va = list[a]->embedding;
      const std::vector<float>& vb = list[b]->embedding;
      if (va.empty() || va.size() != vb.size()) continue;
      const float d = dotSequential(va.data(), vb.data(), va.size());
      if (d >= kCleanupDuplicate) lines.push_back(duplicateLine(list[a]->id, list[b]->id, d));
    }
  }
  for (const Entry* t : list) {
    if (lines.size() >= kCleanupLines) break;
    if (t->kind != EntryKind::todo) continue;
    const Entry* best = nullptr;
    float best_score = 0.0f;
    for (const Entry* o : list) {
      if (o->kind == EntryKind::todo || o->id <= t->id || o->embedding.size() != t->embedding.size()) continue;
      const float d = dotSequential(t->embedding.data(), o->embedding.data(), t->embedding.size());
      if (addressedMark(d) && (!best || d >= best_score)) {
        best = o;
        best_score = d;
      }
    }
    if (best) lines.push_back(todoLine(t->id, best->id, best->kind));
  }
  return lines;
}

std::vector<std::string> cleanupCandidates(const store::Store& s, std::string_view scope, CleanupCache* cache) {
  // Every stored vector has 512 values; a vector of another length could
  // pair with nothing here.
  std::vector<const Entry*> live = liveInScope(s, scope);
  std::erase_if(live, [](const Entry* e) { return !compared(*e); });
  if (!cache) {
    CleanupState st;
    sync(st, live);
    return linesOf(st);
  }
  std::lock_guard guard(cache->mu);
  auto it = std::find_if(cache->scopes.begin(), cache->scopes.end(),
                         [&](const CleanupState& st) { return st.scope == scope; });
  if (it == cache->scopes.end()) {
    cache->scopes.emplace_front();
    cache->scopes.front().scope = std::string(scope);
    if (cache->scopes.size() > kCleanupScopes) cache->scopes.pop_back();
  } else {
    cache->scopes.splice(cache->scopes.begin(), cache->scopes, it);
  }
  CleanupState& st = cache->scopes.front();
  // Start again when the entries were reordered, or when holes would
  // outnumber the entries.
  if (!sync(st, live) || (st.slots() > 64 && st.alive_count * 2 < st.slots())) {
    st.clear();
    sync(st, live);
  }
  return linesOf(st);
}

}  // namespace vantrel::daemon
