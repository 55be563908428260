// Daemon-side latency of the operations, in process through handleRequest
// (parsing and the socket excluded): "recall" (limit 5), "header", "handoff"
// (the first one after start-up separately) and "record", over stores of
// 1,000 and 10,000 entries with bodies made of common project words, vectors
// from the built-in model, times spread over the last 30 days and two scopes.
// Prints p50 and p99 per figure; run it on an idle machine.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "common/os.h"
#include "daemon/ops.h"
#include "embedding/embedder.h"
#include "store/state_file.h"
#include "store/store.h"
#include "state_files.h"

using namespace vantrel;
using namespace vantrel::bench;
using Clock = std::chrono::steady_clock;

namespace {

// Fixed "now" shared by the generated timestamps and the store's clock (set in run), so every
// entry is 0 to 30 days old as the store sees it, whatever the machine's clock reads.
constexpr int64_t kNow = 1'760'000'000;
int64_t benchClock() { return kNow; }

const char* const kWords[] = {
    "parser",   "cache",    "index",     "daemon",   "socket",   "state",    "file",     "write",    "read",
    "entry",    "scope",    "branch",    "repo",     "token",    "vector",   "model",    "embed",    "query",
    "recall",   "header",   "handoff",   "todo",     "decision", "finding",  "artifact", "note",     "bug",
    "crash",    "fix",      "test",      "bench",    "latency",  "memory",   "thread",   "lock",     "mutex",
    "shared",   "exclusive", "json",     "schema",   "field",    "key",      "value",    "array",    "string",
    "number",   "float",    "integer",   "overflow", "limit",    "timeout",  "retry",    "client",   "server",
    "request",  "reply",    "protocol",  "version",  "upgrade",  "install",  "config",   "hook",     "agent",
    "session",  "prompt",   "sweep",     "transcript", "extract", "dedup",   "threshold", "score",   "rank",
    "fusion",   "bm25",     "lexical",   "semantic", "graph",    "rotation", "quantize", "payload",  "rerank",
    "slot",     "tombstone", "remove",   "forget",   "supersede", "confirm", "pin",      "refs",     "hash",
    "wyhash",   "path",     "worktree",  "git",      "commit",   "merge",    "rebase",   "ci",       "linux",
    "macos",    "signal",   "sigterm",   "pidfile",  "startup",  "shutdown", "persist",  "rename",   "fsync",
    "arena",    "allocator", "buffer",   "stream",   "line",     "newline",  "utf8",     "escape",   "unicode",
    "sqlite",   "wal",      "migration", "docs",     "readme",   "example",  "guide",    "api",      "cli",
    "flag",     "option",   "default",   "env",      "variable", "home",     "directory", "symlink", "permission",
};
// Entry i gets kKinds[i % 6], so the six kinds come in turn; entry 7, for example, is a finding.
const EntryKind kKinds[] = {EntryKind::decision, EntryKind::finding, EntryKind::rejected,
                            EntryKind::todo,     EntryKind::artifact, EntryKind::note};

// Binds this file's word list to the shared generator, so callers pass only the word range.
std::string sentence(std::mt19937& rng, int min_words, int max_words) {
  return bench::sentence(rng, kWords, min_words, max_words);
}

struct Percentiles {
  double p50 = 0, p99 = 0;
};
// Sorts its own copy and needs at least one sample. p50 is index size/2 and p99 is index
// size*99/100, capped at the last; with 400 runs these are 200 and 396, and with 30 or 100 runs
// p99 is the maximum.
Percentiles percentiles(std::vector<double> us) {
  std::sort(us.begin(), us.end());
  return {us[us.size() / 2], us[std::min(us.size() - 1, us.size() * 99 / 100)]};
}

// Elapsed time in microseconds, as a double so sub-microsecond parts survive.
double since(Clock::time_point t0) { return std::chrono::duration<double, std::micro>(Clock::now() - t0).count(); }

/// Writes a state file of n entries whose vectors the store will reuse.
void writeState(const std::string& path, size_t n, const Embedder& embedder, uint64_t fingerprint) {
  // Seed 42 and the same draw order (age, then body) make the first 1,000 entries of the 10,000
  // store identical to the 1,000 store.
  std::mt19937 rng(42);
  std::uniform_int_distribution<int64_t> age(0, 30 * 86'400);
  std::string text;
  // Ids run from 1 to n, so n + 1 is one past the largest; the embedder's fingerprint goes in the
  // head so the store can match its vectors.
  statefile::appendSnapshotHead(text, n + 1, fingerprint);
  for (size_t i = 0; i < n; ++i) {
    Entry e;
    e.id = i + 1;
    e.created_at = e.updated_at = kNow - age(rng);
    e.kind = kKinds[i % 6];
    // Entries 0, 4, 8 and so on go to the branch scope: a quarter of the store, 250 of 1,000.
    e.scope = i % 4 == 0 ? "repo:/w/branch/dev" : "repo:/w";
    e.body = sentence(rng, 6, 24);
    e.author = "bench";
    appendEntry(text, e, *embed(embedder, e.body));
  }
  text += statefile::kSnapshotTail;
  // The whole text is one piece, written through a ".tmp" sibling; the result is ignored, so a
  // failed write only shows later as a failed load.
  std::vector<std::string_view> pieces = {text};
  (void)statefile::writeAtomic(path, path + ".tmp", pieces);
}

void report(const char* what, size_t n, const std::vector<double>& us) {
  Percentiles p = percentiles(us);
  std::printf("%-22s %6zu entries  p50 %10.1f us  p99 %10.1f us  (%zu runs)\n", what, n, p.p50, p.p99, us.size());
}

void run(size_t n, const Embedder& embedder) {
  // mkdtemp replaces the X's in tmpl in place, so each run gets a fresh directory.
  char tmpl[] = "/tmp/vt-opsbench-XXXXXX";
  const std::string dir = ::mkdtemp(tmpl);
  const std::string state = dir + "/state.json";
  const uint64_t fp = fingerprint(embedder);
  writeState(state, n, embedder, fp);

  store::Store s = std::move(*store::init(state, fp));
  s.clock = benchClock;
  // The callback embeds a body into out with the same model that wrote the file.
  if (!store::load(s, [&](std::string_view body, float* out) { return embed(embedder, body, out); })) {
    std::printf("load failed\n");
    return;
  }
  daemon::DaemonContext ctx;
  ctx.config.store_path = state;
  ctx.embedder = &embedder;
  ctx.store = &s;
  // A failed operation is reported but still timed, so check the output for "failed" lines before
  // trusting a figure.
  auto call = [&](const protocol::DaemonRequest& req) {
    Result<protocol::DaemonResponse> r = daemon::handleRequest(ctx, req);
    if (!r || !r->ok) std::printf("%s failed\n", req.op.c_str());
  };
  std::mt19937 rng(7);

  // handoff first: the first one after start-up walks every pair afresh.
  protocol::DaemonRequest handoff;
  handoff.op = "handoff";
  handoff.scope = "repo:/w";
  auto t0 = Clock::now();
  // Timed before any other operation, so nothing has warmed the store for it.
  call(handoff);
  std::printf("%-22s %6zu entries  %10.1f us\n", "handoff, first", n, since(t0));

  std::vector<double> us;
  protocol::DaemonRequest recall;
  recall.op = "recall";
  recall.scope = "repo:/w/branch/dev";
  recall.limit = 5;
  // The query text is drawn fresh each time and embedded by the daemon inside the timed window.
  for (int i = 0; i < 400; ++i) {
    recall.text = sentence(rng, 2, 6);
    t0 = Clock::now();
    call(recall);
    us.push_back(since(t0));
  }
  report("recall (limit 5)", n, us);

  // The same with the query embedding given, to show the ranking alone.
  us.clear();
  for (int i = 0; i < 400; ++i) {
    recall.text = sentence(rng, 2, 6);
    // Embedding happens before t0, so only the ranking is timed.
    recall.embedding = *embed(embedder, *recall.text);
    t0 = Clock::now();
    call(recall);
    us.push_back(since(t0));
  }
  // Cleared so the request no longer carries a vector.
  recall.embedding.reset();
  report("recall, vector given", n, us);

  us.clear();
  protocol::DaemonRequest header;
  header.op = "header";
  header.scope = "repo:/w/branch/dev";
  for (int i = 0; i < 200; ++i) {
    t0 = Clock::now();
    call(header);
    us.push_back(since(t0));
  }
  report("header", n, us);

  us.clear();
  for (int i = 0; i < 100; ++i) {
    t0 = Clock::now();
    call(handoff);
    us.push_back(since(t0));
  }
  report("handoff", n, us);

  us.clear();
  std::vector<double> after;
  protocol::DaemonRequest record;
  record.op = "record";
  record.kind = "finding";
  record.scope = "repo:/w";
  // At 10,000 entries only 30 records are made, so their p99 is simply the slowest.
  const int records = n > 5'000 ? 30 : 100;
  for (int i = 0; i < records; ++i) {
    record.body = sentence(rng, 6, 24);
    t0 = Clock::now();
    call(record);
    us.push_back(since(t0));
    // The handoff right after each record is timed separately, showing its cost once the store has
    // changed.
    t0 = Clock::now();
    call(handoff);
    after.push_back(since(t0));
  }
  report("record", n, us);
  report("handoff after a record", n, after);

  std::error_code ec;
  // The error_code overload keeps a failed cleanup from throwing.
  std::filesystem::remove_all(dir, ec);
}

}  // namespace

int main() {
  std::printf("cores: %u\n", std::thread::hardware_concurrency());
  Result<Embedder> embedder = loadEmbedder(std::nullopt);
  if (!embedder) return 1;
  // Both sizes share one loaded model, each in its own temporary directory and store.
  for (size_t n : {size_t{1'000}, size_t{10'000}}) run(n, *embedder);
  return 0;
}
