// What tracked files cost a recall, in process through handleRequest: five
// entries with the most refs a record takes, each ref naming a file just
// under the 8 MiB read limit, returned by every "recall" (limit 5), once with
// all five naming the same eight files and once with 40 distinct files. Every
// recall reads each distinct file again, once however many hits name it.
// Then one entry of an older version with 2,000 refs to one such file, which
// a recall reads once. Last, "record" of an unrelated note without refs
// beside 64 entries of 8 refs each, naming 64 such files: its near-duplicate
// check runs under the exclusive lock and reads no tracked file. Prints p50
// and p99; run it on an idle machine.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "common/os.h"
#include "daemon/ops.h"
#include "store/store.h"

using namespace vantrel;
using Clock = std::chrono::steady_clock;

namespace {

constexpr size_t kFileSize = 8'388'607;  // the largest file a ref reads

double since(Clock::time_point t0) { return std::chrono::duration<double, std::milli>(Clock::now() - t0).count(); }

std::vector<float> basis(size_t i) {
  std::vector<float> v(store::kDim, 0.0f);
  v[i % store::kDim] = 1.0f;
  return v;
}

void writeBig(const std::string& path, char fill) {
  std::string data(kFileSize, fill);
  if (!os::writeFile(path, data)) {
    std::printf("cannot write %s\n", path.c_str());
    std::exit(1);
  }
}

struct Figures {
  double p50 = 0, p99 = 0;
};

Figures percentiles(std::vector<double> ms) {
  std::sort(ms.begin(), ms.end());
  return {ms[ms.size() / 2], ms[std::min(ms.size() - 1, ms.size() * 99 / 100)]};
}

/// Times `runs` recalls, each expected to return `want_hits` hits.
Figures time(daemon::DaemonContext& ctx, const protocol::DaemonRequest& req, int runs, size_t want_hits) {
  std::vector<double> ms;
  for (int i = 0; i < runs; ++i) {
    const auto t0 = Clock::now();
    Result<protocol::DaemonResponse> r = daemon::handleRequest(ctx, req);
    ms.push_back(since(t0));
    if (!r || !r->ok || r->hits->size() != want_hits) {
      std::printf("recall failed\n");
      std::exit(1);
    }
  }
  return percentiles(std::move(ms));
}

void recordOrExit(daemon::DaemonContext& ctx, const protocol::DaemonRequest& req) {
  Result<protocol::DaemonResponse> r = daemon::handleRequest(ctx, req);
  if (!r || !r->ok) {
    std::printf("record failed: %s\n", r ? r->error.value_or("").c_str() : errorName(r.error()).data());
    std::exit(1);
  }
}

void report(const char* what, const Figures& f, int runs) {
  std::printf("%-46s p50 %9.3f ms  p99 %9.3f ms  (%d runs)\n", what, f.p50, f.p99, runs);
}

}  // namespace

int main() {
  std::printf("cores: %u\n", std::thread::hardware_concurrency());
  char tmpl[] = "/tmp/vt-refsbench-XXXXXX";
  const std::string dir = ::mkdtemp(tmpl);
  store::Store s = std::move(*store::init(dir + "/state.json", std::nullopt));
  daemon::DaemonContext ctx;
  ctx.config.store_path = s.state_path;
  ctx.store = &s;

  // Five entries at the bound, each ref naming its own file: first every
  // entry names the same eight files, then each entry eight of its own (the
  // most a recall can read: 40 distinct files).
  for (const bool shared : {true, false}) {
    const std::string scope = shared ? "repo:/shared" : "repo:/own";
    for (size_t i = 0; i < 5; ++i) {
      std::vector<std::string> refs;
      for (size_t r = 0; r < protocol::kMaxRefs; ++r) {
        const std::string name =
            "big" + (shared ? std::string() : std::to_string(i) + "-") + std::to_string(r) + ".bin";
        if (!std::filesystem::exists(dir + "/" + name)) writeBig(dir + "/" + name, static_cast<char>('a' + r + i));
        refs.push_back(name + ":" + std::to_string(r + 1));
      }
      protocol::DaemonRequest rec;
      rec.op = "record";
      rec.kind = "finding";
      rec.scope = scope;
      rec.worktree_root = dir;
      rec.body = "entry " + std::to_string(i) + " about the big files";
      rec.refs = refs;
      rec.embedding = basis(i);
      recordOrExit(ctx, rec);
    }
    protocol::DaemonRequest recall;
    recall.op = "recall";
    recall.scope = scope;
    recall.text = "big files";
    recall.limit = 5;
    recall.embedding = basis(0);
    std::printf("5 hits x %zu refs, each naming a file of %zu bytes\n", protocol::kMaxRefs, kFileSize);
    report(shared ? "recall (8 distinct files read)" : "recall (40 distinct files read)",
           time(ctx, recall, 100, 5), 100);
  }

  // An entry of an older version, stored with 2,000 refs to one file.
  NewEntry old;
  old.scope = "repo:/old";
  old.body = "an older entry with very many refs";
  old.worktree_root = dir;
  old.refs.assign(2'000, "big0.bin");
  old.embedding = basis(9);
  if (!store::record(s, old)) {
    std::printf("record of the older entry failed\n");
    return 1;
  }
  protocol::DaemonRequest recall;
  recall.op = "recall";
  recall.scope = "repo:/old";
  recall.text = "big files";
  recall.limit = 5;
  recall.embedding = basis(9);
  std::printf("1 hit x 2,000 refs to one file of %zu bytes (stored by an older version)\n", kFileSize);
  report("recall (the one file read once)", time(ctx, recall, 100, 1), 100);

  // A store of its own holding 64 entries in one scope, the most a
  // near-duplicate check looks at, the i-th naming files i to i+7 of 64.
  // Each timed note is forgotten again, so every check meets the same 64.
  constexpr size_t kNeighbours = 64;
  store::Store near = std::move(*store::init(dir + "/near.json", std::nullopt));
  daemon::DaemonContext near_ctx;
  near_ctx.config.store_path = near.state_path;
  near_ctx.store = &near;
  for (size_t i = 0; i < kNeighbours; ++i)
    writeBig(dir + "/near" + std::to_string(i) + ".bin", static_cast<char>('A' + i % 26));
  for (size_t i = 0; i < kNeighbours; ++i) {
    protocol::DaemonRequest rec;
    rec.op = "record";
    rec.kind = "finding";
    rec.scope = "repo:/near";
    rec.worktree_root = dir;
    rec.body = "neighbour " + std::to_string(i);
    rec.refs.emplace();
    for (size_t r = 0; r < protocol::kMaxRefs; ++r)
      rec.refs->push_back("near" + std::to_string((i + r) % kNeighbours) + ".bin");
    rec.embedding = basis(20 + i);
    recordOrExit(near_ctx, rec);
  }
  constexpr int kRecords = 50;
  std::vector<double> ms;
  for (int i = 0; i < kRecords; ++i) {
    protocol::DaemonRequest note;
    note.op = "record";
    note.kind = "note";
    note.scope = "repo:/near";
    note.body = "an unrelated note " + std::to_string(i);
    note.embedding = basis(200 + i);
    const auto t0 = Clock::now();
    Result<protocol::DaemonResponse> r = daemon::handleRequest(near_ctx, note);
    ms.push_back(since(t0));
    if (!r || !r->ok || r->warning || !store::forget(near, *r->id)) {
      std::printf("record of the note failed\n");
      return 1;
    }
  }
  std::printf("record beside %zu entries x %zu refs, naming %zu files of %zu bytes\n", kNeighbours,
              protocol::kMaxRefs, kNeighbours, kFileSize);
  report("record of a note without refs", percentiles(std::move(ms)), kRecords);

  std::error_code ec;
  std::filesystem::remove_all(dir, ec);
  return 0;
}
