// Warm start of the daemon: spawn of `agent-vantrel daemon` to its first
// reply, over state files of 10,000 and 30,000 entries whose vectors are
// reused (the fingerprint matches), on every core and pinned to cores 0 and 1
// (as `taskset -c 0,1`). Bodies are sentences of the Debian documentation on
// this machine (/usr/share/doc/*/copyright, /usr/share/common-licenses), so
// the vectors cluster as real notes do; vectors come from the built-in model.
// Beside it, the in-process share of the index: every vector added one by one
// against what start-up waits for (index::prepare) and the linking that
// follows while the daemon serves. The client waits 5 s for a
// daemon it started. Usage: startup_bench [runs] (default 3); run it on an
// idle machine.
#include <fcntl.h>
#include <sched.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "cli/client.h"
#include "daemon_process.h"
#include "state_files.h"
#include "common/os.h"
#include "embedding/embedder.h"
#include "index/index.h"
#include "store/state_file.h"

using namespace vantrel;
using namespace vantrel::bench;

namespace {

/// Sentences of 40 to 400 bytes from the documentation on this machine, in a
/// fixed order (sorted paths), cycled with a counter when there are too few.
std::vector<std::string> sentences(size_t n) {
  std::vector<std::string> files;
  std::error_code ec;
  for (const char* root : {"/usr/share/common-licenses", "/usr/share/doc"}) {
    for (auto it = std::filesystem::recursive_directory_iterator(root, ec);
         !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
      const std::string p = it->path().string();
      if (it->is_regular_file(ec) && (p.find("common-licenses") != std::string::npos || p.ends_with("/copyright")))
        files.push_back(p);
    }
  }
  std::sort(files.begin(), files.end());
  std::vector<std::string> out;
  std::string cur;
  for (const std::string& f : files) {
    std::ifstream in(f);
    std::string word;
    while (in >> word && out.size() < n) {
      if (!cur.empty()) cur += ' ';
      cur += word;
      const bool end = word.back() == '.' || word.back() == ';' || cur.size() >= 400;
      if (end) {
        if (cur.size() >= 40) out.push_back(cur);
        cur.clear();
      }
    }
    if (out.size() >= n) break;
  }
  for (size_t i = 0, base = out.size(); out.size() < n; ++i)
    out.push_back(out[i % std::max<size_t>(base, 1)] + " (" + std::to_string(i) + ")");
  return out;
}

struct StateFile {
  std::string text;
  std::vector<std::vector<float>> vectors;
};

StateFile makeState(size_t n, const Embedder& embedder) {
  StateFile sf;
  const std::vector<std::string> bodies = sentences(n);
  statefile::appendSnapshotHead(sf.text, n + 1, fingerprint(embedder));
  for (size_t i = 0; i < n; ++i) {
    Entry e =
        nthEntry(i, i % 4 == 0 ? "repo:/home/dev/project/branch/dev" : "repo:/home/dev/project", bodies[i]);
    e.embedding = *embed(embedder, e.body);
    appendEntry(sf.text, e, e.embedding);
    sf.vectors.push_back(std::move(e.embedding));
  }
  sf.text += statefile::kSnapshotTail;
  return sf;
}

void warmStart(size_t n, const std::string& text, bool two_cores, int runs) {
  std::vector<double> times;
  for (int i = 0; i < runs; ++i) {
    Dir dir;
    const std::string sock = dir.path + "/d.sock";
    const std::string state = dir.path + "/state.json";
    std::ofstream(state) << text;
    Clock::time_point t0 = Clock::now();
    pid_t pid = spawnDaemon(sock, state, two_cores);
    if (!firstReply(sock, 60.0, t0, pid)) {
      std::printf("warm start, %zu entries: no reply\n", n);
      ::kill(pid, SIGKILL);
      ::waitpid(pid, nullptr, 0);
      return;
    }
    times.push_back(seconds(t0, Clock::now()));
    stop(sock, pid);
  }
  std::printf("warm start %6zu entries, %-9s median %7.0f ms  min %7.0f ms  (%d runs)\n", n,
              two_cores ? "2 cores:" : "all cores:", median(times) * 1e3,
              *std::min_element(times.begin(), times.end()) * 1e3, runs);
  std::fflush(stdout);
}

void indexShare(size_t n, const std::vector<std::vector<float>>& vectors) {
  auto one = index::init();
  auto all = index::init();
  if (!one || !all) std::exit(1);
  Clock::time_point t0 = Clock::now();
  for (size_t i = 0; i < n; ++i)
    if (!index::add(*one, i + 1, vectors[i])) std::exit(1);
  Clock::time_point t1 = Clock::now();
  std::vector<index::Vector> in;
  for (size_t i = 0; i < n; ++i) in.push_back({i + 1, vectors[i]});
  if (!index::prepare(*all, in)) std::exit(1);
  Clock::time_point t2 = Clock::now();
  if (!index::linkPrepared(*all) || !index::finishLinking(*all)) std::exit(1);
  Clock::time_point t3 = Clock::now();
  std::printf("index %6zu entries: one by one %7.0f ms; start-up waits for prepare %6.0f ms, "
              "linking follows while serving %7.0f ms\n",
              n, seconds(t0, t1) * 1e3, seconds(t1, t2) * 1e3, seconds(t2, t3) * 1e3);
}

}  // namespace

int main(int argc, char** argv) {
  const int runs = argc > 1 ? std::max(1, std::atoi(argv[1])) : 3;
  std::printf("machine: %u logical cores\n", os::logicalCpuCount());
  Result<Embedder> embedder = loadEmbedder(std::nullopt);
  if (!embedder) return 1;
  for (size_t n : {size_t{10'000}, size_t{30'000}}) {
    StateFile sf = makeState(n, *embedder);
    std::printf("state file %6zu entries: %.1f MB\n", n, sf.text.size() / 1e6);
    warmStart(n, sf.text, false, runs);
    warmStart(n, sf.text, true, runs);
    indexShare(n, sf.vectors);
  }
  return 0;
}
