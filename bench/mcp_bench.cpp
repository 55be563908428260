// Tool-call round trips per second through `agent-vantrel mcp` for recall over
// a store of 10,000 entries: the agent's whole road (JSON-RPC line in, daemon
// exchange with embedding and hybrid ranking, rendered result line out).
//
// usage: mcp_bench [entries] [calls]
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "../tests/mcp/mcp_process.h"
#include "common/json.h"

namespace {

using Clock = std::chrono::steady_clock;
using vantrel::mcp::testing::McpProcess;
using vantrel::mcp::testing::StateDir;

const char* const kWords[] = {
    "cache",   "parser",  "socket",  "daemon", "index",    "token",  "schema",  "retry",
    "timeout", "branch",  "commit",  "config", "session",  "vector", "query",   "thread",
    "lock",    "buffer",  "stream",  "hook",   "install",  "scope",  "handoff", "embedding",
    "sqlite",  "journal", "migrate", "flaky",  "benchmark", "header", "refresh", "rename",
};
// Derived from the table, so the table can grow without other changes.
constexpr size_t kWordCount = sizeof kWords / sizeof kWords[0];
const char* const kKinds[] = {"decision", "finding", "rejected", "todo", "artifact", "note"};

// Xorshift64 update of the caller's state. A nonzero state never becomes zero, and both seeds used
// here are nonzero.
uint64_t next(uint64_t& s) {
  s ^= s << 13;
  s ^= s >> 7;
  s ^= s << 17;
  return s;
}

// Takes the seed by reference, so successive sentences continue one sequence instead of repeating.
std::string sentence(uint64_t& seed, size_t words) {
  std::string out;
  for (size_t i = 0; i < words; ++i) {
    if (i) out += ' ';
    out += kWords[next(seed) % kWordCount];
  }
  return out;
}

// A state file without embeddings: the daemon embeds every body once at start.
void writeState(const std::string& path, size_t entries) {
  // The fingerprint is null and every embedding is empty, with only the fields this file writes.
  std::string s = "{\"next_id\":" + std::to_string(entries + 1) + ",\"embedder_fingerprint\":null,\"entries\":[";
  uint64_t seed = 0x9E3779B97F4A7C15ull;
  for (size_t i = 1; i <= entries; ++i) {
    if (i > 1) s += ',';
    s += "{\"id\":" + std::to_string(i) + ",\"created_at\":1700000000,\"updated_at\":1700000000,\"kind\":\"" +
         kKinds[i % 6] + "\",\"scope\":\"repo:/bench\",\"body\":";
    // The body is "entry i: " followed by 12 drawn words; writeString appends it as an escaped
    // JSON string.
    vantrel::json::writeString(s, "entry " + std::to_string(i) + ": " + sentence(seed, 12));
    s += ",\"refs\":[],\"author\":\"bench\",\"embedding\":[]}";
  }
  s += "]}";
  std::ofstream(path) << s;
}

}  // namespace

int main(int argc, char** argv) {
  size_t entries = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 10'000;
  size_t calls = argc > 2 ? std::strtoull(argv[2], nullptr, 10) : 2'000;

  StateDir dir;
  writeState(dir.store(), entries);
  McpProcess p;
  // The scope given matches the one written on every entry, so recall can see the whole store.
  p.start(dir, {"AGENT_VANTREL_SCOPE=repo:/bench"});
  p.writeLine(R"({"jsonrpc":"2.0","id":0,"method":"initialize","params":{"protocolVersion":"2025-11-25"}})");
  // The clock starts once initialize has been written, so the figure is the wait for its reply.
  auto t0 = Clock::now();
  if (!p.readLine(300'000)) {
    std::fprintf(stderr, "no initialize reply\n");
    return 1;
  }
  std::printf("daemon start with %zu entries (embedding all) and handshake: %.1f ms\n", entries,
              std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
  // A JSON-RPC notification has no id, so no reply is read for it.
  p.writeLine(R"({"jsonrpc":"2.0","method":"notifications/initialized"})");

  uint64_t seed = 42;
  // Each call sends a four-word query drawn from the shared seed with limit 5. The process exits
  // on a missing reply, an error result, or an empty answer.
  auto recall = [&](size_t id) {
    std::string line = "{\"jsonrpc\":\"2.0\",\"id\":" + std::to_string(id) +
                       ",\"method\":\"tools/call\",\"params\":{\"name\":\"recall\",\"arguments\":{\"query\":\"" +
                       sentence(seed, 4) + "\",\"limit\":5}}}";
    p.writeLine(line);
    auto reply = p.readLine(60'000);
    // Every query shares words with the store, so an empty answer means it did not load.
    if (!reply || reply->find("\"isError\"") != std::string::npos ||
        reply->find("No matching entries.") != std::string::npos) {
      std::fprintf(stderr, "recall failed: %s\n", reply ? reply->c_str() : "(no reply)");
      std::exit(1);
    }
  };
  // Warm-up ids start at 1,000,000, apart from the timed ids, which run from 1 to calls.
  for (size_t i = 0; i < 20; ++i) recall(1'000'000 + i);  // warm-up

  std::vector<double> lat;
  lat.reserve(calls);
  // Throughput uses the whole loop's time, including the per-call bookkeeping, whereas each
  // latency sample covers just one call.
  auto start = Clock::now();
  for (size_t i = 0; i < calls; ++i) {
    auto a = Clock::now();
    recall(i + 1);
    lat.push_back(std::chrono::duration<double, std::micro>(Clock::now() - a).count());
  }
  double secs = std::chrono::duration<double>(Clock::now() - start).count();
  std::sort(lat.begin(), lat.end());
  std::printf("recall round trips through agent-vantrel mcp: %zu entries, %zu calls, %u cores\n", entries, calls,
              std::thread::hardware_concurrency());
  // Percentiles are read by index from the sorted samples. For 2,000 calls, p50, p90 and p99 are
  // elements 1,000, 1,800 and 1,980.
  std::printf("  %.0f calls/s; latency p50 %.0f us, p90 %.0f us, p99 %.0f us\n", calls / secs, lat[lat.size() / 2],
              lat[lat.size() * 9 / 10], lat[lat.size() * 99 / 100]);
  p.finish();
  return 0;
}
