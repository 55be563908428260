// "hook <Event>" run as agents run it: the real executable, an event record on
// standard input, a daemon of its own on a private socket and state file.
// Golden outputs for every event, the activity reminder on the 4th prompt,
// and silence (nothing printed, status 0) for every failure.
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/un.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstring>

#include "harness/harness_test_util.h"
#include "harness/hooks.h"

namespace vantrel::testing {
namespace {

std::string binary() {
  char buf[4096];
  return ::realpath(VANTREL_BINARY, buf) ? std::string(buf) : std::string(VANTREL_BINARY);
}

/// The JSON string form of a plain text (quotes, backslashes, newlines).
std::string quoted(const std::string& s) {
  std::string out = "\"";
  for (char c : s) {
    if (c == '"' || c == '\\') out.push_back('\\');
    if (c == '\n') {
      out += "\\n";
      continue;
    }
    out.push_back(c);
  }
  return out + "\"";
}

std::string line(const std::string& event, const std::string& context) {
  return "{\"hookSpecificOutput\":{\"hookEventName\":" + quoted(event) + ",\"additionalContext\":" + quoted(context) +
         "}}\n";
}

const std::string kPreamble =
    "agent-vantrel is active. As you work, record decisions, dead ends, and todos (record / supersede / touch / "
    "done), and recall before re-investigating something, so this work carries to later sessions and sub-agents.";
const std::string kReminder4 =
    "agent-vantrel: 4 user prompts since the last state write. If this investigation produced a decision, finding, "
    "rejected path, or todo, record it.";
const std::string kRecallHead = "Possibly relevant prior context from agent-vantrel (recall to confirm):\n";

const std::string kDecision = "Use SQLite with WAL mode for the local cache";
const std::string kTodo = "Rotate the staging credentials before Friday";

class HookProcess : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(dir.path.empty());
    socket = dir / "d.sock";
    env = baseEnv();
    env["HOME"] = dir.path;
    env["AGENT_VANTREL_SOCKET"] = socket;
    env["AGENT_VANTREL_STORE"] = dir / "state.json";
    // Loopback port 9: a sweep started here finds no server and records nothing.
    env["AGENT_VANTREL_EXTRACT_URL"] = "http://127.0.0.1:9/api/generate";
  }
  void TearDown() override { stopDaemon(socket); }

  /// Runs the hook and checks what every run must: status 0, nothing on
  /// standard error. Returns standard output.
  std::string hook(const std::vector<std::string>& args, const std::string& input) {
    std::vector<std::string> argv = {binary(), "hook"};
    argv.insert(argv.end(), args.begin(), args.end());
    RunResult r = run(argv, dir.path, env, input);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, "");
    return r.out;
  }
  std::string hook(const std::string& event, const std::string& input) { return hook(std::vector{event}, input); }

  void record(const std::string& kind, const std::string& body) {
    RunResult r = run({binary(), "record", kind, body}, dir.path, env);
    ASSERT_EQ(r.status, 0) << r.out << r.err;
  }

  std::string cwdRecord(const std::string& extra = "") const {
    return "{\"session_id\":\"s1\",\"cwd\":" + quoted(dir.path) + extra + "}";
  }

  TempDir dir;
  std::string socket;
  std::map<std::string, std::string> env;
};

TEST_F(HookProcess, EmptyStore) {
  // Empty standard input: no keys; the scope comes from the current directory.
  EXPECT_EQ(hook("SessionStart", ""), line("SessionStart", kPreamble));
  EXPECT_EQ(hook("SubagentStart", ""), "");
  EXPECT_EQ(hook("UserPromptSubmit", R"({"prompt":"anything"})"), "");
  EXPECT_EQ(hook("PreCompact", cwdRecord()), "");
}

TEST_F(HookProcess, GoldenOutputOfEveryEvent) {
  record("decision", kDecision);
  record("todo", kTodo);
  const std::string header = "## agent-vantrel state: repo:" + dir.path +
                             "\n"
                             "\n"
                             "Current truth:\n"
                             "- #1 [decision, created just now] " + kDecision + "\n"
                             "\n"
                             "Open todos (1):\n"
                             "- #2 [todo, created just now] " + kTodo + "\n";

  EXPECT_EQ(hook("SessionStart", cwdRecord(R"(,"source":"startup","hook_event_name":"SessionStart")")),
            line("SessionStart", kPreamble + "\n\n" + header));
  EXPECT_EQ(hook("SubagentStart", cwdRecord()), line("SubagentStart", header));
  EXPECT_EQ(hook("PreCompact", cwdRecord()), "");
  EXPECT_EQ(hook("PreCompact", cwdRecord(R"(,"transcript_path":"/nonexistent/t.jsonl")")), "");

  // The command line wins over the record's event name.
  EXPECT_EQ(hook("SessionStart", cwdRecord(R"(,"hook_event_name":"UserPromptSubmit","prompt":"x")")),
            line("SessionStart", kPreamble + "\n\n" + header));
  // Without an argument the record names the event; an empty name takes the header road.
  EXPECT_EQ(hook(std::vector<std::string>{}, cwdRecord(R"(,"hook_event_name":"SubagentStart")")),
            line("SubagentStart", header));
  EXPECT_EQ(hook(std::vector<std::string>{}, cwdRecord(R"(,"hook_event_name":"")")), line("", header));
  // Event names are compared exactly: this is not PreCompact.
  EXPECT_EQ(hook("precompact", cwdRecord()), line("precompact", header));
  EXPECT_EQ(hook("Stop", cwdRecord()), line("Stop", header));

  // Prompts: the reminder comes with the 4th since the last write, also when
  // earlier prompts had no text (they are counted but print nothing).
  env["AGENT_VANTREL_MIN_SCORE"] = "0.5";
  const std::string prompt = cwdRecord(",\"prompt\":" + quoted(kDecision));
  const std::string block = kRecallHead + "- #1 [decision, recalled, created just now] " + kDecision + "\n";
  EXPECT_EQ(hook("UserPromptSubmit", prompt), line("UserPromptSubmit", block));
  EXPECT_EQ(hook("UserPromptSubmit", cwdRecord()), "");
  EXPECT_EQ(hook("UserPromptSubmit", cwdRecord()), "");
  EXPECT_EQ(hook("UserPromptSubmit", prompt), line("UserPromptSubmit", kReminder4 + "\n\n" + block));
  EXPECT_EQ(hook("UserPromptSubmit", prompt), line("UserPromptSubmit", block));
}

TEST_F(HookProcess, RecallOfEntriesThatNeedReview) {
  // A store written by hand: two entries six weeks old, the todo with three
  // tracked files (one changed, one moved, one gone). The model fingerprint
  // is left out, so the daemon embeds the bodies itself.
  spit(dir / "a.txt", "new content");
  spit(dir / "src/fooBarBaz.ts", "moved here");
  const long long old = std::chrono::duration_cast<std::chrono::seconds>(
                            std::chrono::system_clock::now().time_since_epoch())
                            .count() -
                        4'000'000;
  const std::string scope = quoted("repo:" + dir.path);
  auto state = [&](const std::string& ref, const std::string& path) {
    return "{\"ref\":" + quoted(ref) + ",\"path\":" + quoted(dir / path) + ",\"hash\":1}";
  };
  const std::string todo_body = "Migrate the billing cron job to the queue worker";
  const std::string finding_body = "Thumbnails render blurry on retina screens";
  const std::string t = std::to_string(old);
  spit(dir / "state.json",
       "{\"next_id\":3,\"entries\":["
       "{\"id\":1,\"created_at\":" + t + ",\"updated_at\":" + t + ",\"confirmed_at\":null,\"kind\":\"todo\","
       "\"scope\":" + scope + ",\"body\":" + quoted(todo_body) +
       ",\"refs\":[\"a.txt\",\"src/fooBar.ts\",\"gone.c\"],\"ref_states\":[" + state("a.txt", "a.txt") + "," +
       state("src/fooBar.ts", "src/fooBar.ts") + "," + state("gone.c", "gone.c") +
       "],\"author\":\"t\",\"supersedes\":null,\"superseded_by\":null,\"resolved\":false,\"pinned\":false,"
       "\"embedding\":[]},"
       "{\"id\":2,\"created_at\":" + t + ",\"updated_at\":" + t + ",\"confirmed_at\":null,\"kind\":\"finding\","
       "\"scope\":" + scope + ",\"body\":" + quoted(finding_body) +
       ",\"refs\":[],\"ref_states\":[],\"author\":\"t\",\"supersedes\":null,\"superseded_by\":null,"
       "\"resolved\":false,\"pinned\":false,\"embedding\":[]}]}");

  env["AGENT_VANTREL_MIN_SCORE"] = "-1";
  EXPECT_EQ(hook("UserPromptSubmit", cwdRecord(",\"prompt\":" + quoted(todo_body))),
            line("UserPromptSubmit",
                 kRecallHead + "- #1 [todo, recalled, created 6w ago, stale?, needs review, refs changed: a.txt, " +
                     "missing: src/fooBar.ts -> " + dir.path + "/src/fooBarBaz.ts] " + todo_body + "\n" +
                     "  actions: touch #1, supersede #1, done #1, refs refresh #1, refs move #1 <old-ref> "
                     "<new-ref>, refs dismiss #1 <ref>\n" +
                     "- #2 [finding, recalled, created 6w ago, stale?] " + finding_body + "\n" +
                     "  actions: touch #2, supersede #2\n"));
}

TEST_F(HookProcess, InvalidRecordsPrintNothing) {
  record("decision", kDecision);
  const char* records[] = {
      " \n\t ",                                   // white space only
      "not json",                                 //
      R"({"prompt":"a","prompt":"a"})",           // repeated key
      R"({"source":1})",                          // a number where a string belongs
      R"({"cwd":"/tmp"} trailing)",               //
  };
  for (const char* r : records) {
    EXPECT_EQ(hook("SessionStart", r), "") << r;
    EXPECT_EQ(hook("UserPromptSubmit", r), "") << r;
  }
  // No event anywhere.
  EXPECT_EQ(hook(std::vector<std::string>{}, cwdRecord()), "");
  EXPECT_EQ(hook(std::vector<std::string>{}, ""), "");
}

std::optional<RunResult> runWithin(const std::vector<std::string>& argv, const std::string& cwd,
                                   const std::map<std::string, std::string>& env, const std::string& input,
                                   std::chrono::seconds limit, long* max_rss_kb = nullptr);

// Agents send a few KB; a record past the bound is not read, as a malformed
// one is not, even when it would parse.
TEST_F(HookProcess, OversizedInputPrintsNothing) {
  const std::string head = cwdRecord();
  struct Case {
    const char* name;
    size_t size;
    bool prints;
  } cases[] = {
      {"at the bound", hooks::kMaxHookInput, true},
      {"one byte past it", hooks::kMaxHookInput + 1, false},
  };
  for (const auto& c : cases) {
    std::string input = head;
    input.resize(c.size, ' ');  // trailing white space keeps the record valid
    EXPECT_EQ(hook("SessionStart", input), c.prints ? line("SessionStart", kPreamble) : "") << c.name;
  }
}

#ifndef __SANITIZE_ADDRESS__
// An endless standard input ends the hook at the bound instead of eating
// memory. The address-space limit keeps a regression from taking the
// machine's memory (it then peaks near the limit); the sanitizer's shadow
// memory cannot live under such a limit, hence the guard.
TEST_F(HookProcess, EndlessInputEndsAtTheBound) {
  long max_rss_kb = 0;
  std::optional<RunResult> r = runWithin(
      {"/bin/sh", "-c", "ulimit -v 1048576; exec \"$0\" hook SessionStart < /dev/zero", binary()},
      dir.path, env, "", std::chrono::seconds(60), &max_rss_kb);
  ASSERT_TRUE(r.has_value()) << "the hook kept reading /dev/zero";
  EXPECT_EQ(r->status, 0);
  EXPECT_EQ(r->out, "");
  EXPECT_EQ(r->err, "");
  EXPECT_LT(max_rss_kb, 256 * 1024) << "the hook read far past the bound";
}
#endif

TEST_F(HookProcess, UnreachableDaemonPrintsNothing) {
  // No daemon can listen in a directory that does not exist.
  env["AGENT_VANTREL_SOCKET"] = dir / "missing/d.sock";
  EXPECT_EQ(hook("SessionStart", cwdRecord()), "");
  EXPECT_EQ(hook("UserPromptSubmit", cwdRecord(R"(,"prompt":"p")")), "");
}

/// Runs the hook with a time limit; none when it had to be killed.
std::optional<RunResult> runWithin(const std::vector<std::string>& argv, const std::string& cwd,
                                   const std::map<std::string, std::string>& env, const std::string& input,
                                   std::chrono::seconds limit, long* max_rss_kb) {
  std::string io = cwd + "/io";
  spit(io + "/in", input);
  pid_t pid = ::fork();
  if (pid == 0) {
    int in = ::open((io + "/in").c_str(), O_RDONLY);
    int out = ::open((io + "/out").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    int err = ::open((io + "/err").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    ::dup2(in, 0);
    ::dup2(out, 1);
    ::dup2(err, 2);
    std::vector<std::string> envs;
    for (const auto& [k, v] : env) envs.push_back(k + "=" + v);
    std::vector<char*> cargv, cenv;
    for (const auto& a : argv) cargv.push_back(const_cast<char*>(a.c_str()));
    cargv.push_back(nullptr);
    for (auto& e : envs) cenv.push_back(e.data());
    cenv.push_back(nullptr);
    ::execve(cargv[0], cargv.data(), cenv.data());
    ::_exit(127);
  }
  const auto deadline = std::chrono::steady_clock::now() + limit;
  int ws = 0;
  struct rusage usage {};
  while (::wait4(pid, &ws, WNOHANG, &usage) == 0) {
    if (std::chrono::steady_clock::now() > deadline) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, &ws, 0);
      return std::nullopt;
    }
    ::usleep(50'000);
  }
  if (max_rss_kb) *max_rss_kb = usage.ru_maxrss;
  RunResult r;
  r.status = WIFEXITED(ws) ? WEXITSTATUS(ws) : -1;
  r.out = slurp(io + "/out");
  r.err = slurp(io + "/err");
  return r;
}

TEST_F(HookProcess, DaemonThatNeverAnswersPrintsNothing) {
  // Something of this user listens on the socket but never reads or replies.
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(fd, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::strncpy(addr.sun_path, socket.c_str(), sizeof addr.sun_path - 1);
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(::listen(fd, 16), 0);

  // Each exchange waits 10 s for its reply and is tried once more.
  std::optional<RunResult> r =
      runWithin({binary(), "hook", "SessionStart"}, dir.path, env, cwdRecord(), std::chrono::seconds(60));
  ::close(fd);
  ASSERT_TRUE(r.has_value()) << "the hook hung on a silent daemon";
  EXPECT_EQ(r->status, 0);
  EXPECT_EQ(r->out, "");
  EXPECT_EQ(r->err, "");
}

}  // namespace
}  // namespace vantrel::testing
