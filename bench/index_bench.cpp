// Vector index figures on clustered synthetic unit vectors, one table row per
// size: build throughput (one thread), search latency p50/p99 for k = 10 and
// k = 64 (context creation included, as a caller pays it per query) and
// recall@10 against exact brute-force search over the same vectors.
// Usage: index_bench [max_vectors]   (default 100000)
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <thread>
#include <vector>

#include "index/index.h"

using namespace vantrel;
using Clock = std::chrono::steady_clock;

namespace {

// The index's dimension, so the synthetic vectors always match what index::add expects.
constexpr size_t kDim = index::kDim;

// A fixed-seed generator drives both the unit cluster centres and the members, so every run sees
// the same data and queries.
struct Synth {
  turboquant::Xoshiro256pp rng{{0x1234567812345678ull, 0x9e3779b97f4a7c15ull, 3, 5}};
  std::vector<float> centres;  // clusters x kDim
  size_t clusters;

  explicit Synth(size_t c) : clusters(c) {
    centres.resize(c * kDim);
    for (size_t i = 0; i < c; ++i) {
      std::vector<float> v = noise(1.0f);
      unit(v);
      std::copy(v.begin(), v.end(), centres.begin() + i * kDim);
    }
  }
  // Each component is a normal draw scaled by norm / sqrt(kDim), so the vector's expected length
  // is about norm. For example, 0.5 gives noise about half as long as a centre.
  std::vector<float> noise(float norm) {
    std::vector<float> v(kDim);
    for (float& x : v) x = turboquant::normal(rng) * norm / std::sqrt(float(kDim));
    return v;
  }
  // Sums the squares in double before dividing, so the norm of a long float vector keeps its
  // precision.
  static void unit(std::vector<float>& v) {
    double n = 0;
    for (float x : v) n += double(x) * x;
    for (float& x : v) x = float(x / std::sqrt(n));
  }
  /// A member of a random cluster: centre plus noise of norm 0.5, normalized.
  std::vector<float> member() {
    // The cluster is picked uniformly by the generator modulo the cluster count.
    size_t c = rng.next() % clusters;
    std::vector<float> v = noise(0.5f);
    for (size_t j = 0; j < kDim; ++j) v[j] += centres[c * kDim + j];
    unit(v);
    return v;
  }
};

double micros(Clock::duration d) { return std::chrono::duration<double, std::micro>(d).count(); }

// Nearest-rank percentile over a copy of the samples, at index ceil(p·n) − 1, clamped to the last
// element. For 1,000 samples, 0.50 gives index 499 and 0.99 gives index 989.
double percentile(std::vector<double> v, double p) {
  std::sort(v.begin(), v.end());
  size_t i = size_t(std::ceil(p * double(v.size()))) - 1;
  return v[std::min(i, v.size() - 1)];
}

struct Row {
  size_t n;
  double build_s, inserts_per_s;
  double p50_10, p99_10, p50_64, p99_64;
  double recall10;
};

Row run(size_t n, size_t queries, size_t recall_queries) {
  // Uses one cluster per 100 vectors, with a minimum of 10. For example, 1,000 vectors give 10
  // clusters and 100,000 give 1,000.
  Synth synth(std::max<size_t>(10, n / 100));
  std::vector<float> data(n * kDim);
  for (size_t i = 0; i < n; ++i) {
    std::vector<float> v = synth.member();
    std::copy(v.begin(), v.end(), data.begin() + i * kDim);
  }
  std::vector<std::vector<float>> qs;
  // Queries come from the same clusters but are fresh draws, not stored vectors.
  for (size_t i = 0; i < queries; ++i) qs.push_back(synth.member());

  auto made = index::init();
  if (!made.ok()) {
    std::fprintf(stderr, "init failed\n");
    std::exit(1);
  }
  index::Index& idx = *made;
  auto t0 = Clock::now();
  // The build time covers only the add calls. The id is always the position plus one, which is the
  // same numbering the brute-force pass uses.
  for (size_t i = 0; i < n; ++i) {
    if (!index::add(idx, i + 1, {data.data() + i * kDim, kDim}).ok()) {
      std::fprintf(stderr, "add failed\n");
      std::exit(1);
    }
  }
  double build = micros(Clock::now() - t0) / 1e6;

  // For each query, a new search context sized max(k, 64) is created inside the timed span. Only
  // the first *got results are kept, since a search may return fewer than k.
  auto latency = [&](size_t k, std::vector<std::vector<index::SearchResult>>* keep) {
    std::vector<double> t;
    std::vector<index::SearchResult> out(k);
    for (size_t qi = 0; qi < qs.size(); ++qi) {
      auto s = Clock::now();
      auto ctx = index::initSearchContext(idx, std::max<size_t>(k, 64));
      auto got = ctx.ok() ? index::search(idx, *ctx, qs[qi], out) : Result<size_t>(ctx.error());
      t.push_back(micros(Clock::now() - s));
      if (!got.ok()) {
        std::fprintf(stderr, "search failed\n");
        std::exit(1);
      }
      if (keep) keep->emplace_back(out.begin(), out.begin() + long(*got));
    }
    return std::pair{percentile(t, 0.50), percentile(t, 0.99)};
  };
  std::vector<std::vector<index::SearchResult>> hits10;
  // Only the k = 10 run keeps its hits, for the recall check; the k = 64 run is timed only.
  auto [p50_10, p99_10] = latency(10, &hits10);
  auto [p50_64, p99_64] = latency(64, nullptr);

  // Exact top-10 by brute force (64-bit sums) for the first recall_queries.
  double found = 0;
  // Scores are negated so that an ascending sort puts the most similar first; equal scores fall
  // back to the lower id. The buffer is reused across queries.
  std::vector<std::pair<double, uint64_t>> all(n);
  for (size_t qi = 0; qi < recall_queries; ++qi) {
    const std::vector<float>& q = qs[qi];
    for (size_t i = 0; i < n; ++i) {
      double s = 0;
      const float* v = data.data() + i * kDim;
      for (size_t j = 0; j < kDim; ++j) s += double(q[j]) * v[j];
      all[i] = {-s, i + 1};
    }
    // Needs n ≥ 10, which holds since the smallest size is 1,000.
    std::partial_sort(all.begin(), all.begin() + 10, all.end());
    // Each index hit found in the exact top ten counts once. Recall is found over 10 per query;
    // for example, 4,900 matches over 500 queries gives 0.98.
    for (const auto& h : hits10[qi])
      for (size_t r = 0; r < 10; ++r)
        if (all[r].second == h.id) found += 1;
  }
  return {n,      build,  double(n) / build, p50_10, p99_10,
          p50_64, p99_64, found / double(10 * recall_queries)};
}

}  // namespace

int main(int argc, char** argv) {
  // Sizes above max_n are skipped. An argument that does not parse as a number gives 0, and then
  // no row is printed.
  size_t max_n = argc > 1 ? size_t(std::strtoull(argv[1], nullptr, 10)) : 100000;
  std::printf("vector index, clustered synthetic unit vectors (n/100 clusters, within-cluster cosine ~0.8)\n");
  std::printf("machine: %u hardware threads; everything below runs on one thread\n",
              std::thread::hardware_concurrency());
  std::printf("search latency includes SearchContext init (k_init = 64); 1000 queries per k\n\n");
  std::printf("| vectors | build s | inserts/s | k=10 p50 us | k=10 p99 us | k=64 p50 us | k=64 p99 us | recall@10 |\n");
  std::printf("|--------:|--------:|----------:|------------:|------------:|------------:|------------:|----------:|\n");
  for (size_t n : {size_t(1000), size_t(10000), size_t(100000)}) {
    if (n > max_n) break;
    // At 100,000 vectors fewer queries are checked, because each brute-force pass scores all n
    // vectors.
    Row r = run(n, 1000, n >= 100000 ? 200 : 500);
    std::printf("| %7zu | %7.3f | %9.0f | %11.1f | %11.1f | %11.1f | %11.1f | %9.4f |\n", r.n,
                r.build_s, r.inserts_per_s, r.p50_10, r.p99_10, r.p50_64, r.p99_64, r.recall10);
    // Flushed after every row, so each row shows as soon as its size finishes.
    std::fflush(stdout);
  }
  return 0;
}
