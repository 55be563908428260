// Forget scenarios, in process through handleRequest, each against the same
// store restarted (loaded afresh from its state file):
//  - 120 entries close to a query recorded and forgotten, 10 more recorded:
//    hits of a limit-10 recall;
//  - 1,500 random entries, 1,400 of them forgotten in random order: hits of
//    20 limit-10 recalls that equal the restarted store's, and what the
//    forgets cost (the ones that rebuilt the index stand out as the slowest);
//  - the cost of one index rebuild at 5,000, 10,000 and 30,000 live entries,
//    paid once per as many forgets as half the index.
// Prints one line per figure; run it on an idle machine.
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "common/os.h"
#include "daemon/ops.h"
#include "embedding/embedder.h"
#include "index/index.h"
#include "store/state_file.h"
#include "store/store.h"
#include "state_files.h"

using namespace vantrel;
using namespace vantrel::bench;
using Clock = std::chrono::steady_clock;

namespace {

// Milliseconds from a to b, as a double.
double ms(Clock::time_point a, Clock::time_point b) { return std::chrono::duration<double, std::milli>(b - a).count(); }

// Returns a unit vector in the plane of axes i and j whose cosine to axis i is cos. It holds
// because cos² + (1 − cos²) = 1. For example, 0.95 puts 0.95 on i and sqrt(1 − 0.9025) ≈ 0.312 on
// j. This needs i ≠ j, both below kDim, and |cos| ≤ 1.
std::vector<float> blend(size_t i, size_t j, float cos) {
  std::vector<float> v(kDim, 0.0f);
  v[i] = cos;
  v[j] = std::sqrt(1.0f - cos * cos);
  return v;
}

// Passed to store::load in place of a model. Every call reports Error::Unexpected, so the loaded
// store gets no vector computed from text.
Status noEmbed(std::string_view, float*) { return Error::Unexpected; }

// Holds one store in a scratch directory and a daemon context whose store and embedder pointers
// aim at this object's own members. A Bench must therefore not be copied or moved, or its ctx
// would point at the old store. Requests go through handleRequest in process, with no socket.
struct Bench {
  std::string dir;
  const Embedder& embedder;
  store::Store store;
  daemon::DaemonContext ctx;

  Bench(const Embedder& e) : embedder(e) {
    char tmpl[] = "/tmp/vt-forgetbench-XXXXXX";
    dir = ::mkdtemp(tmpl);
    // The store starts with the embedder's fingerprint, and its state path is copied into the
    // context config for the daemon operations.
    store = std::move(*store::init(dir + "/state.json", fingerprint(e)));
    ctx.config.store_path = store.state_path;
    ctx.embedder = &embedder;
    ctx.store = &store;
  }
  ~Bench() {
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
  }
  // A failed handleRequest becomes an error response named after the error, so callers always get
  // a response. A recall that fails this way yields no hits.
  protocol::DaemonResponse call(daemon::DaemonContext& c, const protocol::DaemonRequest& req) {
    Result<protocol::DaemonResponse> r = daemon::handleRequest(c, req);
    return r ? std::move(*r) : protocol::errorResponse(errorName(r.error()));
  }
  // Records a note in scope repo:/w with the given vector, so no embedding is computed. The
  // response is discarded.
  void record(std::string body, std::vector<float> v) {
    protocol::DaemonRequest req;
    req.op = "record";
    req.kind = "note";
    req.scope = "repo:/w";
    req.body = std::move(body);
    req.embedding = std::move(v);
    (void)call(ctx, req);
  }
  void forget(uint64_t id) {
    protocol::DaemonRequest req;
    req.op = "forget";
    req.id = id;
    (void)call(ctx, req);
  }
  // Returns the ids of a limit-10 recall that carries both text and a vector. It takes the context
  // as a parameter so the same query can run against the live store or a restarted one.
  std::vector<uint64_t> recall(daemon::DaemonContext& c, std::string text, std::vector<float> v) {
    protocol::DaemonRequest req;
    req.op = "recall";
    req.scope = "repo:/w";
    req.text = std::move(text);
    req.embedding = std::move(v);
    req.limit = 10;
    std::vector<uint64_t> ids;
    for (const auto& h : call(c, req).hits.value_or(std::vector<protocol::ResponseHit>{})) ids.push_back(h.id);
    return ids;
  }
  /// The same state file loaded into a second store, as a restart would.
  struct Restarted {
    store::Store store;
    daemon::DaemonContext ctx;
  };
  // Loads the same state file into a second store. It is returned by unique_ptr so the heap
  // address of r->store, which r->ctx points to, stays fixed. A failed load ends the program.
  std::unique_ptr<Restarted> restart() {
    auto r = std::make_unique<Restarted>();
    r->store = std::move(*store::init(store.state_path, fingerprint(embedder)));
    if (!store::load(r->store, noEmbed)) std::exit(1);
    r->ctx.config = ctx.config;
    r->ctx.embedder = &embedder;
    r->ctx.store = &r->store;
    return r;
  }
};

// Records 120 entries at cosine 0.95 to axis 0, each leaning toward its own second axis from 1 to
// 120. It forgets ids 1 to 120, then records 10 entries at cosine 0.3 on axes 200 to 209. The
// query is exactly axis 0. It prints the hit counts of the live store and of the restarted one
// side by side.
void closeThenForgotten(const Embedder& e) {
  Bench b(e);
  for (size_t i = 0; i < 120; ++i) b.record("close " + std::to_string(i), blend(0, 1 + i, 0.95f));
  for (uint64_t id = 1; id <= 120; ++id) b.forget(id);
  for (size_t i = 0; i < 10; ++i) b.record("far " + std::to_string(i), blend(0, 200 + i, 0.3f));
  std::vector<float> q(kDim, 0.0f);
  q[0] = 1.0f;
  auto r = b.restart();
  std::printf("120 close forgotten, 10 recorded: limit-10 recall %zu hits, after a restart %zu\n",
              b.recall(b.ctx, "the and of", q).size(), b.recall(r->ctx, "the and of", q).size());
}

void mostForgotten(const Embedder& e) {
  constexpr size_t kEntries = 1'500, kForgotten = 1'400;
  const char* const words[] = {"cache", "parser", "socket", "index", "branch", "token", "schema", "thread"};
  Bench b(e);
  std::mt19937 rng(7);
  std::string text;
  // The 1,500 entries are written as one state file and loaded, instead of being recorded one by
  // one through requests.
  statefile::appendSnapshotHead(text, kEntries + 1, fingerprint(e));
  for (size_t i = 0; i < kEntries; ++i) {
    Entry en;
    en.id = i + 1;
    en.created_at = en.updated_at = 1'760'000'000;
    en.kind = EntryKind::note;
    en.scope = "repo:/w";
    // Two of the eight words drawn at random, plus the index, so every body is distinct.
    en.body = std::string(words[rng() % 8]) + " " + words[rng() % 8] + " " + std::to_string(i);
    en.author = "bench";
    appendEntry(text, en, randomUnit(rng));
  }
  text += statefile::kSnapshotTail;
  // Loads into b.store, which replaces the empty store it began with. A write or load failure ends
  // the program.
  if (!os::writeFile(b.store.state_path, text) || !store::load(b.store, noEmbed)) std::exit(1);

  std::vector<uint64_t> order(kEntries);
  for (size_t i = 0; i < kEntries; ++i) order[i] = i + 1;
  // Shuffled with the same generator after the bodies are drawn, so the forget order is the same
  // on every run.
  std::shuffle(order.begin(), order.end(), rng);
  std::vector<double> t;
  // Each forget is timed on its own, so the few that rebuild the index show up at the top of the
  // sorted times.
  for (size_t i = 0; i < kForgotten; ++i) {
    Clock::time_point t0 = Clock::now();
    b.forget(order[i]);
    t.push_back(ms(t0, Clock::now()));
  }
  double total = 0;
  for (double x : t) total += x;
  std::vector<double> sorted = t;
  std::sort(sorted.begin(), sorted.end());
  // With 1,400 times, the median is element 700, and the five slowest are the last five of the
  // ascending sort.
  std::printf("1,400 of 1,500 forgotten: forget median %.2f ms, slowest five %.1f %.1f %.1f %.1f %.1f ms, total %.0f ms\n",
              sorted[sorted.size() / 2], sorted[sorted.size() - 1], sorted[sorted.size() - 2],
              sorted[sorted.size() - 3], sorted[sorted.size() - 4], sorted[sorted.size() - 5], total);

  auto r = b.restart();
  size_t same = 0, restart_hits = 0;
  for (int q = 0; q < 20; ++q) {
    const std::vector<float> v = randomUnit(rng);
    // Odd queries use "the and of"; even queries use words 0, 2, 4 or 6, since q % 8 is even for
    // them.
    const std::string terms = q % 2 ? "the and of" : words[q % 8];
    std::vector<uint64_t> live = b.recall(b.ctx, terms, v), fresh = b.recall(r->ctx, terms, v);
    restart_hits += fresh.size();
    // Counts the live store's ids that also appear among the restarted store's hits. With 20
    // queries of at most 10 hits, both counts are at most 200.
    for (uint64_t id : live) same += std::count(fresh.begin(), fresh.end(), id);
  }
  std::printf("1,400 of 1,500 forgotten: 20 limit-10 recalls share %zu of the restarted store's %zu hits\n", same,
              restart_hits);
}

// For each size, an index is built from n random unit vectors with ids 1 to n, and then only a
// rebuild over the same input is timed.
void rebuildCost() {
  std::mt19937 rng(3);
  for (size_t n : {size_t{5'000}, size_t{10'000}, size_t{30'000}}) {
    std::vector<std::vector<float>> v;
    for (size_t i = 0; i < n; ++i) v.push_back(randomUnit(rng));
    std::vector<index::Vector> in;
    for (size_t i = 0; i < n; ++i) in.push_back({i + 1, v[i]});
    auto idx = index::init();
    if (!idx || !index::build(*idx, in)) std::exit(1);
    Clock::time_point t0 = Clock::now();
    if (!index::rebuild(*idx, in)) std::exit(1);
    const double t = ms(t0, Clock::now());
    std::printf("index rebuild, %6zu live entries: %7.0f ms, %.3f ms per forget that led to it\n", n, t,
                t / double(n));
  }
}

}  // namespace

int main() {
  std::printf("machine: %u logical cores\n", os::logicalCpuCount());
  Result<Embedder> embedder = loadEmbedder(std::nullopt);
  if (!embedder) return 1;
  closeThenForgotten(*embedder);
  mostForgotten(*embedder);
  rebuildCost();
  return 0;
}
