// Store figures: start-up load (parse, vectors reused, index rebuilt) and
// record latency against a plain `cp` of the same state file, at 1,000 and
// 10,000 entries. Prints one line per figure; run it on an idle machine.
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>
#include <vector>

#include "common/os.h"
#include "store/state_file.h"
#include "store/store.h"
#include "state_files.h"

using namespace vantrel;
using namespace vantrel::bench;

namespace {

constexpr uint64_t kFingerprint = 0x5eed;

double seconds(std::chrono::steady_clock::time_point a, std::chrono::steady_clock::time_point b) {
  return std::chrono::duration<double>(b - a).count();
}

// A state file as a long-running daemon would leave it.
std::string makeStateFile(size_t n, std::mt19937& rng) {
  std::string out;
  statefile::appendSnapshotHead(out, n + 1, kFingerprint);
  for (size_t i = 0; i < n; ++i) {
    Entry e = nthEntry(i, "repo:/home/dev/project",
                       "The parser drops the last token when the input ends without a newline; seen in run " +
                           std::to_string(i) + ".");
    e.refs = {"src/parser.cpp:120"};
    appendEntry(out, e, randomUnit(rng));
  }
  out.append(statefile::kSnapshotTail);
  return out;
}

void run(size_t n, const std::string& dir) {
  std::mt19937 rng(42);
  const std::string path = dir + "/state-" + std::to_string(n) + ".json";
  const std::string text = makeStateFile(n, rng);
  if (!os::writeFile(path, text)) std::exit(1);
  std::printf("entries %zu, state file %.1f MB\n", n, text.size() / 1e6);

  // Parse alone, then the whole start-up load (index rebuild included).
  std::vector<double> parse_t, load_t;
  store::EmbedFn no_embed = [](std::string_view, float*) -> Status { return Error::Unexpected; };
  for (int r = 0; r < 3; ++r) {
    auto t0 = std::chrono::steady_clock::now();
    auto snap = statefile::parse(text);
    auto t1 = std::chrono::steady_clock::now();
    if (!snap) std::exit(1);
    parse_t.push_back(seconds(t0, t1));
  }
  std::optional<store::Store> s;
  for (int r = 0; r < 3; ++r) {
    s.reset();
    auto t0 = std::chrono::steady_clock::now();
    auto made = store::init(path, kFingerprint);
    if (!made) std::exit(1);
    s.emplace(std::move(*made));
    if (!store::load(*s, no_embed)) {
      std::fprintf(stderr, "load failed\n");
      std::exit(1);
    }
    auto t1 = std::chrono::steady_clock::now();
    load_t.push_back(seconds(t0, t1));
  }
  // The index's share of the load: the same vectors added to a fresh index.
  std::vector<double> index_t;
  {
    auto snap = statefile::parse(text);
    for (int r = 0; r < 2; ++r) {
      auto idx = index::init();
      if (!idx) std::exit(1);
      auto t0 = std::chrono::steady_clock::now();
      for (const auto& le : snap->entries)
        if (!index::add(*idx, le.entry.id, le.entry.embedding)) std::exit(1);
      auto t1 = std::chrono::steady_clock::now();
      index_t.push_back(seconds(t0, t1));
    }
  }
  std::printf("  parse            median %8.1f ms\n", median(parse_t) * 1e3);
  std::printf("  index rebuild    median %8.1f ms (index::add of every vector)\n", median(index_t) * 1e3);
  std::printf("  start-up load    median %8.1f ms (read, parse, index rebuild, entry texts)\n", median(load_t) * 1e3);

  // Record latency against cp of the same file, interleaved so both see the
  // same machine state.
  std::vector<double> rec_t, cp_t;
  const int rounds = n >= 10'000 ? 15 : 40;
  for (int r = 0; r < rounds; ++r) {
    cp_t.push_back(timeCp(path, path + ".copy"));
    NewEntry ne;
    ne.scope = "repo:/home/dev/project";
    ne.body = "bench record " + std::to_string(r);
    ne.author = "bench";
    ne.kind = EntryKind::note;
    ne.embedding = randomUnit(rng);
    auto t0 = std::chrono::steady_clock::now();
    auto id = store::record(*s, ne);
    auto t1 = std::chrono::steady_clock::now();
    if (!id) {
      std::fprintf(stderr, "record failed\n");
      std::exit(1);
    }
    rec_t.push_back(seconds(t0, t1));
  }
  double rec = median(rec_t), cp = median(cp_t);
  std::printf("  record           median %8.1f ms\n", rec * 1e3);
  std::printf("  cp of state file median %8.1f ms\n", cp * 1e3);
  std::printf("  record / cp      %.2fx\n", rec / cp);
  ::unlink((path + ".copy").c_str());
  ::unlink(path.c_str());
}

}  // namespace

int main(int argc, char** argv) {
  std::string dir = argc > 1 ? argv[1] : "/tmp";
  std::string tmpl = dir + "/vantrel-store-bench-XXXXXX";
  if (!mkdtemp(tmpl.data())) return 1;
  std::printf("store bench, %u logical cores (the store uses one)\n", os::logicalCpuCount());
  run(1'000, tmpl);
  run(10'000, tmpl);
  ::rmdir(tmpl.c_str());
  return 0;
}
