// End-to-end wall time of `agent-vantrel recall <query>` against a warm daemon
// holding 10,000 entries, next to `agent-vantrel --version` measured in the
// same run: the process floor every command pays. Target: recall within 3x
// of the floor. Beside them a bare spawn (/bin/true), the floor's own floor:
// what --version costs beyond it is the executable's loading and start-up.
//
// The store is written as a state file before the daemon starts (recording
// 10,000 entries one by one would rewrite the file 10,000 times); the daemon
// embeds every body at start-up.
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "common/json.h"
#include "common/os.h"

namespace {

constexpr int kEntries = 10'000;
constexpr int kRuns = 200;

const char* const kWords[] = {
    "parser",   "buffer",  "socket",  "index",   "cache",   "lock",     "thread",  "daemon",   "token",
    "scope",    "branch",  "commit",  "header",  "handoff", "recall",   "record",  "vector",   "graph",
    "quantize", "rotate",  "embed",   "model",   "config",  "install",  "hook",    "sweep",    "transcript",
    "timeout",  "retry",   "version", "replace", "state",   "snapshot", "refresh", "missing",  "changed",
    "decision", "finding", "todo",    "note",    "artifact", "rejected", "latency", "memory",  "allocator",
    "arena",    "json",    "utf8",    "escape",  "overflow", "limit",    "score",   "rank",    "fusion",
};

std::string body(int i) {
  std::string b = "entry " + std::to_string(i) + ":";
  unsigned x = static_cast<unsigned>(i) * 2654435761u + 12345u;
  for (int w = 0; w < 12; ++w) {
    x = x * 1103515245u + 12345u;
    b += ' ';
    b += kWords[(x >> 8) % (sizeof kWords / sizeof kWords[0])];
  }
  return b;
}

void writeState(const std::string& path) {
  const char* const kinds[] = {"decision", "finding", "rejected", "todo", "artifact", "note"};
  std::string out = "{\"next_id\":" + std::to_string(kEntries + 1) + ",\"embedder_fingerprint\":null,\"entries\":[";
  for (int i = 1; i <= kEntries; ++i) {
    if (i > 1) out += ',';
    out += "{\"id\":" + std::to_string(i) + ",\"created_at\":1700000000,\"updated_at\":1700000000,";
    out += "\"confirmed_at\":null,\"kind\":\"" + std::string(kinds[i % 6]) + "\",\"scope\":\"repo:/bench\",";
    out += "\"body\":";
    vantrel::json::writeString(out, body(i));
    out += ",\"refs\":[],\"ref_states\":[],\"author\":\"bench\",\"supersedes\":null,\"superseded_by\":null,";
    out += "\"resolved\":false,\"pinned\":false,\"embedding\":[]}";
  }
  out += "]}";
  std::ofstream(path, std::ios::binary | std::ios::trunc) << out;
}

/// Runs the executable once with stdout and stderr on /dev/null; returns the
/// wall time in microseconds, or -1 when it failed.
double timeRun(const std::vector<std::string>& args, const std::vector<std::string>& env) {
  std::vector<char*> argv;
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  std::vector<char*> envp;
  for (const auto& e : env) envp.push_back(const_cast<char*>(e.c_str()));
  envp.push_back(nullptr);
  auto start = std::chrono::steady_clock::now();
  pid_t pid = ::fork();
  if (pid == 0) {
    int devnull = ::open("/dev/null", O_RDWR);
    ::dup2(devnull, 0);
    ::dup2(devnull, 1);
    ::dup2(devnull, 2);
    ::execve(argv[0], argv.data(), envp.data());
    ::_exit(127);
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  auto end = std::chrono::steady_clock::now();
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return -1;
  return std::chrono::duration<double, std::micro>(end - start).count();
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

}  // namespace

int main() {
  char tmpl[] = "/tmp/vantrel-bench-XXXXXX";
  if (!::mkdtemp(tmpl)) return 1;
  const std::string dir = tmpl;
  const std::string socket = dir + "/d.sock";
  writeState(dir + "/state.json");
  const std::vector<std::string> env = {"PATH=/usr/bin:/bin", "AGENT_VANTREL_SOCKET=" + socket,
                                        "AGENT_VANTREL_STORE=" + dir + "/state.json",
                                        "AGENT_VANTREL_SCOPE=repo:/bench"};
  const std::string bin = VANTREL_BINARY;

  // Starts the daemon (it embeds the 10,000 bodies) and warms it.
  auto t0 = std::chrono::steady_clock::now();
  if (timeRun({bin, "ping"}, env) < 0) {
    std::fprintf(stderr, "the daemon did not start\n");
    return 1;
  }
  double startup = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  for (int i = 0; i < 10; ++i) timeRun({bin, "recall", "parser buffer overflow in the socket"}, env);

  std::vector<double> bare, version, recall;
  for (int i = 0; i < kRuns; ++i) {
    double b = timeRun({"/bin/true"}, env);
    double v = timeRun({bin, "--version"}, env);
    double r = timeRun({bin, "recall", "parser buffer overflow in the socket"}, env);
    if (b < 0 || v < 0 || r < 0) {
      std::fprintf(stderr, "a run failed\n");
      return 1;
    }
    bare.push_back(b);
    version.push_back(v);
    recall.push_back(r);
  }

  std::ifstream pid_file(socket + ".pid");
  long pid = 0;
  if (pid_file >> pid && pid > 0) ::kill(static_cast<pid_t>(pid), SIGTERM);
  std::string rm = "rm -rf '" + dir + "'";
  (void)!std::system(rm.c_str());

  const double b = median(bare), v = median(version), r = median(recall);
  std::printf("cores: %u\n", vantrel::os::logicalCpuCount());
  std::printf("daemon start with %d entries: %.2f s\n", kEntries, startup);
  std::printf("bare spawn median: %.0f us\n", b);
  std::printf("--version median: %.0f us (%.2fx a bare spawn)\n", v, v / b);
  std::printf("recall median:    %.0f us\n", r);
  std::printf("ratio: %.2fx (target: at most 3x)\n", r / v);
  return 0;
}
