// How the daemon's costs follow the store's size: for stores of 1,000 to
// 100,000 entries (bodies of project words, random unit vectors, a dozen
// scopes) it starts `agent-vantrel daemon` on a state file whose vectors are
// reused and reports warm start (spawn to first reply), anonymous and file
// resident memory per entry (RssAnon, RssFile), recall p50/p99 over the
// socket (query text embedded by the daemon, limit 5, a branch scope), and
// record over the socket against `cp` of the same state file. Recall is
// measured once the daemon has linked its graph.
// Usage: scale_bench [entries ...]; prints one line per figure. Run it on an
// idle machine: other builds move every figure.
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "cli/client.h"
#include "daemon_process.h"
#include "state_files.h"
#include "common/os.h"
#include "embedding/embedder.h"
#include "store/state_file.h"

using namespace vantrel;
using namespace vantrel::bench;

namespace {

const char* const kWords[] = {
    "parser",  "cache",   "index",    "daemon",   "socket",  "state",    "file",     "write",   "read",
    "entry",   "scope",   "branch",   "repo",     "token",   "vector",   "model",    "embed",   "query",
    "recall",  "header",  "handoff",  "todo",     "decision", "finding", "artifact", "note",    "bug",
    "crash",   "fix",     "test",     "bench",    "latency", "memory",   "thread",   "lock",    "mutex",
    "shared",  "json",    "schema",   "field",    "key",     "value",    "array",    "string",  "number",
    "float",   "integer", "overflow", "limit",    "timeout", "retry",    "client",   "server",  "request",
    "reply",   "protocol", "version", "upgrade",  "install", "config",   "hook",     "agent",   "session",
    "prompt",  "sweep",   "extract",  "dedup",    "score",   "rank",     "fusion",   "lexical", "semantic",
    "graph",   "rotation", "quantize", "payload", "slot",    "remove",   "forget",   "confirm", "pin",
    "refs",    "hash",    "path",     "worktree", "git",     "commit",   "merge",    "rebase",  "linux",
    "signal",  "pidfile", "startup",  "shutdown", "persist", "rename",   "arena",    "buffer",  "stream",
};

std::string sentence(std::mt19937& rng, int min_words, int max_words) {
  return bench::sentence(rng, kWords, min_words, max_words);
}

std::string scopeOf(size_t i) {
  std::string s = "repo:/home/dev/project" + std::to_string(i % 6);
  if (i % 3 == 0) s += "/branch/feature-" + std::to_string(i % 4);
  return s;
}

std::string stateFile(size_t n, uint64_t fingerprint) {
  std::mt19937 rng(42);
  std::string out;
  statefile::appendSnapshotHead(out, n + 1, fingerprint);
  for (size_t i = 0; i < n; ++i) {
    Entry e = nthEntry(i, scopeOf(i), sentence(rng, 8, 30));
    e.resolved = i % 10 == 7;
    appendEntry(out, e, randomUnit(rng));
  }
  out += statefile::kSnapshotTail;
  return out;
}

// kB of one "Rss..." line of /proc/<pid>/status.
long statusKb(pid_t pid, const std::string& key) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line))
    if (line.rfind(key + ":", 0) == 0) return std::atol(line.c_str() + key.size() + 1);
  return -1;
}

struct Spread {
  double p50, p99;
};
Spread spread(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return {v[v.size() / 2], v[std::min(v.size() - 1, v.size() * 99 / 100)]};
}

void run(size_t n, uint64_t fingerprint) {
  char tmpl[] = "/tmp/vt-scale-XXXXXX";
  const std::string dir = ::mkdtemp(tmpl);
  const std::string sock = dir + "/d.sock", state = dir + "/state.json";
  const std::string text = stateFile(n, fingerprint);
  std::ofstream(state) << text;
  std::printf("%zu entries, state file %.1f MB (%.1f KB per entry)\n", n, text.size() / 1e6,
              text.size() / 1e3 / static_cast<double>(n));

  const Clock::time_point t0 = Clock::now();
  const pid_t pid = spawnDaemon(sock, state);
  if (!firstReply(sock, 300.0, t0, pid)) {
    std::printf("  daemon did not start\n");
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
    return;
  }
  std::printf("  warm start           %8.1f ms\n", seconds(t0, Clock::now()) * 1e3);
  // Recall is measured on the linked graph; until then searches scan every entry.
  if (linked(pid, 600.0))
    std::printf("  graph linked after   %8.1f ms\n", seconds(t0, Clock::now()) * 1e3);
  else
    std::printf("  graph still linking after 600 s\n");

  Result<int> fd = client::quietConnect(sock);
  if (!fd) return;
  client::Client c = client::finish(*fd, sock, false);
  std::mt19937 rng(7);
  protocol::DaemonRequest recall = protocol::opRequest("recall");
  recall.scope = scopeOf(3) + "/sub";
  recall.limit = 5;
  std::vector<double> ms;
  for (int i = 0; i < 400; ++i) {
    recall.text = sentence(rng, 2, 6);
    const Clock::time_point a = Clock::now();
    Result<protocol::DaemonResponse> r = client::send(c, recall);
    ms.push_back(seconds(a, Clock::now()) * 1e3);
    if (!r || !r->ok) std::printf("  recall failed\n");
  }
  Spread sr = spread(ms);
  std::printf("  recall p50 %7.3f ms  p99 %7.3f ms  (socket, text embedded by the daemon)\n", sr.p50, sr.p99);
  const long anon = statusKb(pid, "RssAnon"), file = statusKb(pid, "RssFile");
  std::printf("  RssAnon %7.1f MiB = %5.2f KB per entry;  RssFile %7.1f MiB\n", anon / 1024.0,
              anon * 1.024 / static_cast<double>(n), file / 1024.0);

  std::vector<double> rec, cp;
  protocol::DaemonRequest record = protocol::opRequest("record");
  record.kind = "finding";
  record.scope = scopeOf(1);
  record.author = "bench";
  for (int i = 0; i < (n >= 30'000 ? 7 : 15); ++i) {
    cp.push_back(timeCp(state, state + ".copy"));
    record.body = sentence(rng, 8, 30) + " " + std::to_string(i);
    const Clock::time_point a = Clock::now();
    Result<protocol::DaemonResponse> r = client::send(c, record);
    rec.push_back(seconds(a, Clock::now()));
    if (!r || !r->ok) std::printf("  record failed\n");
  }
  const double rm = spread(rec).p50, cm = spread(cp).p50;
  std::printf("  record %7.1f ms  cp %7.1f ms  record/cp %.2fx\n", rm * 1e3, cm * 1e3, rm / cm);
  const long anon2 = statusKb(pid, "RssAnon");
  std::printf("  RssAnon after records %7.1f MiB = %5.2f KB per entry\n", anon2 / 1024.0,
              anon2 * 1.024 / static_cast<double>(n));

  (void)client::send(c, protocol::opRequest("shutdown"));
  ::waitpid(pid, nullptr, 0);
  std::error_code ec;
  std::filesystem::remove_all(dir, ec);
}

}  // namespace

int main(int argc, char** argv) {
  std::setvbuf(stdout, nullptr, _IOLBF, 0);  // figures show as they come, also into a file
  std::printf("machine: %u logical cores\n", os::logicalCpuCount());
  Result<Embedder> embedder = loadEmbedder(std::nullopt);
  if (!embedder) return 1;
  const uint64_t fp = fingerprint(*embedder);
  std::vector<size_t> sizes;
  for (int i = 1; i < argc; ++i) sizes.push_back(static_cast<size_t>(std::atol(argv[i])));
  if (sizes.empty()) sizes = {1'000, 10'000, 30'000, 100'000};
  for (size_t n : sizes) run(n, fp);
  return 0;
}
