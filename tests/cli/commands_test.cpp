// Every client command against a real daemon, started on demand by the first
// command: exact output and exit status as a user sees them, from a git
// repository checked out on a feature branch.
#include <gtest/gtest.h>

#include <signal.h>

#include <cctype>
#include <fstream>
#include <string>
#include <vector>

#include "cli/daemon_stop.h"
#include "cli/process.h"

namespace vantrel::cli {
namespace {

using vantrel::testing::RunResult;
using vantrel::testing::TempDir;

void sh(const std::string& cmd) {
  std::string full =
      "export GIT_CONFIG_NOSYSTEM=1 HOME=/nonexistent GIT_AUTHOR_NAME=t GIT_AUTHOR_EMAIL=t@t "
      "GIT_COMMITTER_NAME=t GIT_COMMITTER_EMAIL=t@t; " +
      cmd + " >/dev/null 2>&1";
  ASSERT_EQ(std::system(full.c_str()), 0) << cmd;
}

void writeFile(const std::string& path, const std::string& text) {
  std::ofstream f(path, std::ios::binary | std::ios::trunc);
  f << text;
}

/// Replaces every "%.3f"-shaped number that starts a word ("0.912", "-0.050")
/// with "S", so lines can be compared exactly apart from a score's digits.
std::string maskScores(std::string s) {
  std::string out;
  for (size_t i = 0; i < s.size();) {
    size_t j = i;
    if (s[j] == '-') ++j;
    size_t digits = j;
    while (digits < s.size() && std::isdigit(static_cast<unsigned char>(s[digits]))) ++digits;
    bool score = digits > j && digits + 4 <= s.size() && s[digits] == '.' &&
                 std::isdigit(static_cast<unsigned char>(s[digits + 1])) &&
                 std::isdigit(static_cast<unsigned char>(s[digits + 2])) &&
                 std::isdigit(static_cast<unsigned char>(s[digits + 3])) &&
                 (digits + 4 == s.size() || !std::isdigit(static_cast<unsigned char>(s[digits + 4]))) &&
                 (i == 0 || s[i - 1] == ' ');
    if (score) {
      out += 'S';
      i = digits + 4;
    } else {
      out += s[i++];
    }
  }
  return out;
}

class Commands : public ::testing::Test {
 protected:
  TempDir tmp;
  std::string repo = tmp.path + "/repo";
  std::string socket = tmp.path + "/d.sock";

  void SetUp() override {
    sh("git init -q -b main '" + repo + "' && cd '" + repo +
       "' && git commit -q --allow-empty -m one && git checkout -q -b feat/x && mkdir -p src");
    writeFile(repo + "/src/parserRing.c", "int ring[64];\n");
    writeFile(repo + "/src/other.c", "int other;\n");
  }
  void TearDown() override { vantrel::testing::stopDaemon(socket); }

  RunResult run(const std::vector<std::string>& args, const std::string& cwd = "") const {
    std::vector<std::string> env = {"PATH=/usr/bin:/bin", "HOME=" + tmp.path, "AGENT_VANTREL_SOCKET=" + socket,
                                    "AGENT_VANTREL_STORE=" + tmp.path + "/state.json",
                                    // an address where nothing listens: no sweep ever reaches a model server
                                    "AGENT_VANTREL_EXTRACT_URL=http://127.0.0.1:9/api/generate"};
    return vantrel::testing::runProcess(VANTREL_BINARY, args, env, cwd.empty() ? repo : cwd);
  }

  /// Runs a command that must succeed and returns its standard output.
  std::string ok(const std::vector<std::string>& args, const std::string& cwd = "") const {
    RunResult r = run(args, cwd);
    EXPECT_EQ(r.status, 0) << args[0] << "\nout: " << r.out << "\nerr: " << r.err;
    EXPECT_EQ(r.err, "") << args[0];
    return r.out;
  }
};

TEST_F(Commands, EveryCommandEndToEnd) {
  const std::string repo_scope = "repo:" + repo;
  const std::string branch_scope = repo_scope + "/branch/feat/x";
  const std::string body1 = "the parser keeps a ring buffer of 64 KiB";
  const std::string body2 = "add fuzzing for the tokenizer";

  EXPECT_EQ(ok({"ping"}), "pong\n");

  // Recording defaults to the repo scope; --branch-local narrows it to the branch.
  EXPECT_EQ(ok({"record", "decision", body1, "--ref", "src/parserRing.c"}), "recorded #1 (1 total)\n");
  EXPECT_EQ(ok({"record", "todo", body2, "--branch-local"}), "recorded #2 (2 total)\n");

  // Reads default to the branch scope, which sees both; newest first, no scores.
  EXPECT_EQ(ok({"timeline"}), "#2 [todo] (created just now) " + branch_scope + "\n  " + body2 +
                                  "\n#1 [decision] (created just now) " + repo_scope + "\n  " + body1 + "\n");
  // From the default branch's scope the branch entry is out of sight.
  EXPECT_EQ(ok({"timeline", "--scope", repo_scope}),
            "#1 [decision] (created just now) " + repo_scope + "\n  " + body1 + "\n");

  {
    std::string out = maskScores(ok({"recall", "ring buffer parser", "--limit", "1"}));
    if (out.starts_with("warning: ")) out = out.substr(out.find('\n') + 1);
    EXPECT_EQ(out, "#1 [decision] (created just now) S " + repo_scope + "\n  " + body1 + "\n");
  }
  EXPECT_EQ(ok({"recall", "ring buffer", "--scope", "repo:/nowhere"}), "(no matches)\n");

  // The same body again: recorded, with the near-duplicate warning after the line.
  EXPECT_EQ(maskScores(ok({"record", "decision", body1})),
            "recorded #3 (3 total)\nwarning: similar to #1 (decision, score S); consider supersede #1 or touch #1\n");
  EXPECT_EQ(ok({"forget", "3"}), "ok (2 total)\n");

  // A scope given explicitly still sends the worktree root: the relative ref
  // resolves against the repository's top, not the subdirectory.
  EXPECT_EQ(ok({"record", "note", "kept elsewhere", "--scope", "team:x", "--ref", "src/other.c"}, repo + "/src"),
            "recorded #4 (3 total)\n");
  EXPECT_EQ(ok({"refs", "refresh", "4"}), "Refreshed #4: 1 tracked, 0 missing, 1 total.\n");

  EXPECT_EQ(ok({"done", "2"}), "ok (3 total)\n");
  EXPECT_EQ(ok({"touch", "1"}), "ok (3 total)\n");
  EXPECT_EQ(ok({"confirm", "1"}), "ok (3 total)\n");
  EXPECT_EQ(ok({"pin", "1"}), "ok (3 total)\n");
  EXPECT_EQ(ok({"unpin", "1"}), "ok (3 total)\n");
  EXPECT_EQ(ok({"refs", "refresh", "1"}), "Refreshed #1: 1 tracked, 0 missing, 1 total.\n");

  // A changed file makes the entry need review, with the actions to settle it.
  const std::string actions =
      "  actions: touch #1, supersede #1, refs refresh #1, refs move #1 <old-ref> <new-ref>, refs dismiss #1 <ref>\n";
  writeFile(repo + "/src/parserRing.c", "int ring[128];\n");
  EXPECT_EQ(ok({"timeline", "--kind", "decision"}), "#1 [decision] (confirmed just now) needs review " + repo_scope +
                                                        " refs: changed src/parserRing.c\n  " + body1 + "\n" +
                                                        actions);
  // A vanished file is missing, with its probable new location.
  sh("mv '" + repo + "/src/parserRing.c' '" + repo + "/src/parserRingBuffer.c'");
  EXPECT_EQ(ok({"timeline", "--kind", "decision"}),
            "#1 [decision] (confirmed just now) needs review " + repo_scope + " refs: missing src/parserRing.c -> " +
                repo + "/src/parserRingBuffer.c\n  " + body1 + "\n" + actions);
  EXPECT_EQ(ok({"refs", "move", "1", "src/parserRing.c", "src/parserRingBuffer.c"}),
            "Moved ref on #1: src/parserRing.c -> src/parserRingBuffer.c. 1 total.\n");
  EXPECT_EQ(ok({"timeline", "--kind", "decision"}),
            "#1 [decision] (confirmed just now) " + repo_scope + "\n  " + body1 + "\n");
  EXPECT_EQ(ok({"refs", "dismiss", "1", "src/parserRingBuffer.c"}),
            "Dismissed ref on #1: src/parserRingBuffer.c. 0 total.\n");

  {
    std::string header = ok({"header"});
    EXPECT_TRUE(header.starts_with("## agent-vantrel state: " + branch_scope + "\n")) << header;
    EXPECT_NE(header.find("#1 [decision"), std::string::npos) << header;
    EXPECT_TRUE(header.ends_with("\n\n")) << "the text's own newline, then the printed one";
  }
  EXPECT_EQ(ok({"header", "--scope", "nothing:here"}), "(empty)\n");
  {
    std::string handoff = ok({"handoff", "--limit", "2"});
    EXPECT_TRUE(handoff.starts_with("# For the next agent\n\nScope: " + branch_scope + "\n")) << handoff;
    EXPECT_NE(handoff.find("Current decisions:"), std::string::npos) << handoff;
  }
}

TEST_F(Commands, DaemonRefusalsPrintOnStandardOutputAndExitOne) {
  ASSERT_EQ(ok({"record", "decision", "a first entry to act on"}), "recorded #1 (1 total)\n");
  struct Case {
    std::vector<std::string> args;
    std::string out;
  };
  std::vector<std::string> nine_refs = {"record", "note", "nine refs"};
  for (int i = 0; i < 9; ++i) nine_refs.insert(nine_refs.end(), {"--ref", "src/other.c"});
  const Case cases[] = {
      {{"done", "99"}, "error: unknown id\n"},
      {{"touch", "99"}, "error: unknown id\n"},
      {{"pin", "99"}, "error: unknown id\n"},
      {{"forget", "99"}, "error: unknown id\n"},
      {{"refs", "refresh", "99"}, "error: unknown id\n"},
      {{"record", "Decision", "kinds are case-sensitive"}, "error: unknown kind\n"},
      {{"refs", "move", "1", "not-a-ref.c", "x.c"}, "error: RefNotFound\n"},
      {{"refs", "dismiss", "1", "not-a-ref.c"}, "error: RefNotFound\n"},
      {{"record", "note", "by whom", "--author", std::string(300, 'a')},
       "error: author too large: 300 bytes (at most 256, escapes counted)\n"},
      {{"record", "note", "where", "--scope", std::string(1'100, 's')},
       "error: scope too large: 1100 bytes (at most 1024, escapes counted)\n"},
      {nine_refs, "error: too many refs: 9 (at most 8)\n"},
      {{"record", "note", "which file", "--ref", "src/other.c " + std::string(600, 'r')},
       "error: ref too large: 612 bytes (at most 512, escapes counted)\n"},
      {{"refs", "move", "1", "src/other.c", "src/other.c " + std::string(600, '"')},
       "error: ref too large: 1212 bytes (at most 512, escapes counted)\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args[0] + " " + c.args[1]);
    RunResult r = run(c.args);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, c.out);
    EXPECT_EQ(r.err, "");
  }
  // Nothing above changed the store.
  EXPECT_EQ(ok({"timeline"}), "#1 [decision] (created just now) repo:" + repo + "\n  a first entry to act on\n");
}

}  // namespace
}  // namespace vantrel::cli
