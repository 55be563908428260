// Daemon figures: ping round trips per second over one connection and over
// 16 concurrent ones, and cold start (spawn of `agent-vantrel daemon` to its
// first reply) with an empty store and with 10,000 entries, whose vectors are
// reused (fingerprint matches) or must all be embedded again (no
// fingerprint). The client's window for a start is 100 x 50 ms = 5 s.
// Prints one line per figure; run it on an idle machine.
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <thread>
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

// Builds the whole state text in memory: a head given n + 1 (the id after the last entry) and the
// fingerprint, then n entries whose bodies differ only in the run number, each with a vector from
// randomUnit, then the fixed tail.
std::string stateFile(size_t n, std::optional<uint64_t> fingerprint) {
  // The fixed seed gives the same vectors on every call, so the reused and the re-embedded cases
  // load the same entries.
  std::mt19937 rng(42);
  std::string out;
  statefile::appendSnapshotHead(out, n + 1, fingerprint);
  for (size_t i = 0; i < n; ++i) {
    Entry e = nthEntry(i, "repo:/home/dev/project",
                       "The parser drops the last token when the input ends without a newline; seen in run " +
                           std::to_string(i) + ".");
    appendEntry(out, e, randomUnit(rng));
  }
  out += statefile::kSnapshotTail;
  return out;
}

// Each run gets a fresh scratch directory, so no run inherits a socket or state left by the one
// before it. An empty state_text writes no file at all, which is the empty-store case. When any
// run gets no reply, the daemon is killed and reaped and no summary line is printed for that
// label.
void coldStart(const char* label, const std::string& state_text, int runs) {
  std::vector<double> times;
  for (int i = 0; i < runs; ++i) {
    Dir dir;
    const std::string sock = dir.path + "/d.sock";
    const std::string state = dir.path + "/state.json";
    if (!state_text.empty()) std::ofstream(state) << state_text;
    // The clock starts before the fork, so the figure includes spawning the process as well as the
    // daemon's own start-up.
    Clock::time_point t0 = Clock::now();
    pid_t pid = spawnDaemon(sock, state);
    // The 30 s bound is far wider than the client's 5 s window, so a start that re-embeds every
    // entry still yields a figure.
    if (!firstReply(sock, 30.0, t0, pid)) {
      std::printf("cold start, %s no reply within 30 s\n", label);
      ::kill(pid, SIGKILL);
      ::waitpid(pid, nullptr, 0);
      return;
    }
    // Taken before stop, so shutdown time never counts toward the start.
    times.push_back(seconds(t0, Clock::now()));
    stop(sock, pid);
  }
  std::printf("cold start, %-42s median %7.1f ms  min %7.1f ms  (%d runs)\n", label, median(times) * 1e3,
              *std::min_element(times.begin(), times.end()) * 1e3, runs);
}

// Every thread opens its own connection and sends its pings back to back, each waiting for its
// reply. The clock spans thread creation to the last join, so connection setup is inside the
// measured time.
void pingRate(const std::string& sock, int connections, int per_connection) {
  std::atomic<int> failures{0};
  Clock::time_point t0 = Clock::now();
  std::vector<std::thread> threads;
  for (int t = 0; t < connections; ++t) {
    // Captures sock, per_connection and failures by reference; all of them outlive the threads
    // because every thread is joined below.
    threads.emplace_back([&] {
      Result<int> fd = client::quietConnect(sock);
      if (!fd) {
        ++failures;
        return;
      }
      client::Client c = client::finish(*fd, sock, false);
      for (int i = 0; i < per_connection; ++i)
        if (!client::send(c, protocol::opRequest("ping"))) ++failures;
    });
  }
  for (auto& th : threads) th.join();
  double s = seconds(t0, Clock::now());
  // For example, 16 connections of 20,000 pings each give 320,000 round trips.
  double total = static_cast<double>(connections) * per_connection;
  std::printf("ping, %2d connection%s: %9.0f round trips/s  (%.0f in %.2f s, %d failures)\n", connections,
              connections == 1 ? " " : "s", total / s, total, s, failures.load());
}

}  // namespace

int main() {
  std::printf("machine: %u logical cores\n", os::logicalCpuCount());
  {
    Dir dir;
    const std::string sock = dir.path + "/d.sock";
    pid_t pid = spawnDaemon(sock, dir.path + "/state.json");
    if (!firstReply(sock, 30.0, Clock::now(), pid)) {
      std::printf("daemon did not start\n");
      return 1;
    }
    pingRate(sock, 1, 50'000);
    pingRate(sock, 16, 20'000);
    stop(sock, pid);
  }

  // The embedder is loaded only to compute the fingerprint for the reused-vectors case; if it
  // fails to load, no cold start is measured.
  Result<Embedder> embedder = loadEmbedder(std::nullopt);
  if (!embedder) {
    std::printf("model: %s\n", std::string(errorName(embedder.error())).c_str());
    return 1;
  }
  coldStart("empty store:", "", 7);
  // A matching fingerprint lets the daemon keep the stored vectors. The slower cases get fewer
  // runs.
  coldStart("10,000 entries, vectors reused:", stateFile(10'000, fingerprint(*embedder)), 5);
  coldStart("10,000 entries, every vector embedded again:", stateFile(10'000, std::nullopt), 3);
  return 0;
}
