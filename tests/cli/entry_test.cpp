// The executable's entry point as a user meets it: usage, version, exit
// statuses, argument errors and the form of error lines.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/mman.h>

#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "cli/main.h"
#include "cli/daemon_stop.h"
#include "cli/process.h"
#include "common/os.h"

namespace vantrel::cli {
namespace {

using vantrel::testing::RunResult;
using vantrel::testing::TempDir;

// Compared byte for byte with standard error, and its newlines are counted below, so adding or
// removing a usage line also means changing that count (32).
const std::string kExpectedUsage =
    "agent-vantrel: shared working-state for agent orchestration\n"
    "\n"
    "  agent-vantrel install [--user] [--global-mcp] [--store PATH]\n"
    "                                     register the MCP server + hooks with Claude Code\n"
    "  agent-vantrel install --codex      register the MCP server + hooks with Codex\n"
    "  agent-vantrel uninstall [--user] [--codex] [--global-mcp]\n"
    "                                     remove the MCP server + hooks config (state is kept)\n"
    "  agent-vantrel mcp-config <claude|codex> [--store PATH]\n"
    "                                     print MCP config for an external config manager\n"
    "  agent-vantrel doctor [--json]       check daemon reachability and project config\n"
    "  agent-vantrel --version             print the CLI version\n"
    "  agent-vantrel daemon                run the store owner (auto-started otherwise)\n"
    "  agent-vantrel mcp                   run the MCP bridge over stdio\n"
    "  agent-vantrel hook <Event>          run a hook (reads the event JSON on stdin)\n"
    "\n"
    "  agent-vantrel ping\n"
    "  agent-vantrel record <kind> <body> [--scope S] [--author A] [--supersedes N] [--ref PATH]\n"
    "  agent-vantrel recall <query>        [--scope S] [--kind K] [--limit N]\n"
    "  agent-vantrel timeline              [--scope S] [--kind K] [--limit N]\n"
    "  agent-vantrel header                [--scope S] [--limit N]\n"
    "  agent-vantrel handoff               [--scope S] [--limit N]\n"
    "  agent-vantrel done <id>             mark a todo done (kept for history)\n"
    "  agent-vantrel touch <id>            confirm an entry is still valid\n"
    "  agent-vantrel refs refresh <id>     accept current file-ref hashes\n"
    "  agent-vantrel refs move <id> <old-ref> <new-ref>\n"
    "                                     update a ref after a file rename\n"
    "  agent-vantrel refs dismiss <id> <ref>\n"
    "                                     remove an expected stale ref\n"
    "  agent-vantrel pin <id> | unpin <id> always show an entry in the header\n"
    "  agent-vantrel forget <id>\n"
    "\n"
    "kinds: decision finding rejected todo artifact note\n";

// The coloured form of the "error: " prefix: role errors must start with exactly these bytes when
// colour is on, followed by the plain error name and its newline.
const std::string kColouredPrefix = "\x1b[31m\x1b[1merror\x1b[0m\x1b[2m\x1b[1m: \x1b[0m";

/// Every run gets its own socket and state file, so no test can reach a
/// daemon it did not start; a daemon one of them starts is stopped after.
class Entry : public ::testing::Test {
 protected:
  // Declared before socket on purpose: members are initialised in declaration order, and socket is
  // built from tmp.path.
  TempDir tmp;
  std::string socket = tmp.path + "/d.sock";

  // The socket entry sits at index 1, and UnreachableDaemon replaces it by position, so reordering
  // this list breaks that test.
  std::vector<std::string> baseEnv() const {
    return {"PATH=/usr/bin:/bin", "AGENT_VANTREL_SOCKET=" + socket,
            "AGENT_VANTREL_STORE=" + tmp.path + "/state.json"};
  }
  // extra_env is appended after the base entries, which lets a test add colour variables; every
  // process runs with the temporary directory as its working directory.
  RunResult run(const std::vector<std::string>& args, std::vector<std::string> extra_env = {}) const {
    auto env = baseEnv();
    env.insert(env.end(), extra_env.begin(), extra_env.end());
    return vantrel::testing::runProcess(VANTREL_BINARY, args, env, tmp.path);
  }
  // Also runs when no daemon was started; stopDaemon acts only if the socket answers or a pid file
  // can be read.
  void TearDown() override { vantrel::testing::stopDaemon(socket); }
};

TEST_F(Entry, UsageForNoArgumentAndHelp) {
  // "-h x" shows that trailing arguments after a help word are ignored; usage goes to standard
  // error with status 0 and empty standard output.
  for (const std::vector<std::string>& args : {std::vector<std::string>{}, {"--help"}, {"-h"}, {"-h", "x"}}) {
    SCOPED_TRACE(args.empty() ? "no argument" : args[0]);
    RunResult r = run(args);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, kExpectedUsage);
  }
  // Counting newlines catches a usage line added to the constant but not to the program, or the
  // reverse.
  size_t lines = 0;
  for (char c : kExpectedUsage) lines += c == '\n';
  EXPECT_EQ(lines, 32u);
}

TEST_F(Entry, VersionWords) {
  for (const char* word : {"--version", "-V", "version"}) {
    SCOPED_TRACE(word);
    // The extra argument after each version word must change neither the output nor the status.
    RunResult r = run({word, "ignored"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, "agent-vantrel 0.4.3\n");
    EXPECT_EQ(r.err, "");
  }
}

TEST_F(Entry, ArgumentErrorsAreUncolouredAndContactNoDaemon) {
  struct Case {
    std::vector<std::string> args;
    const char* line;
  };
  // Each argument list is rejected before any request is sent; the expected line is the bare error
  // name, e.g. a "--limit" of "-1" gives Overflow while "1x" gives InvalidCharacter.
  const Case cases[] = {
      {{"frobnicate"}, "error: UnknownCommand\n"},
      {{"Record", "note", "x"}, "error: UnknownCommand\n"},
      {{"record", "note"}, "error: RecordNeedsKindAndBody\n"},
      {{"record", "note", "body", "--ref"}, "error: RefNeedsPath\n"},
      {{"recall"}, "error: RecallNeedsQuery\n"},
      {{"recall", "q", "--limit", "-1"}, "error: Overflow\n"},
      {{"recall", "q", "--limit", "1x"}, "error: InvalidCharacter\n"},
      {{"refs", "bogus", "x"}, "error: InvalidCharacter\n"},
      {{"refs", "dismiss", "3"}, "error: RefsDismissNeedsRef\n"},
      {{"confirm"}, "error: TouchNeedsId\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args[0]);
    // Colour forced: argument errors are still written plain.
    RunResult r = run(c.args, {"CLICOLOR_FORCE=1"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, c.line);
  }
  // Neither the socket nor its pid file may exist afterwards, which is how the test shows no
  // daemon was contacted or started.
  EXPECT_FALSE(os::fileExists(socket));
  EXPECT_FALSE(os::fileExists(socket + ".pid"));
}

// Colour rule as applied to a real role error: an empty CLICOLOR_FORCE still forces colour, and
// NO_COLOR, even empty, wins over CLICOLOR_FORCE=1.
TEST_F(Entry, RoleErrorColour) {
  // A daemon whose model cannot be loaded fails its start-up: a role error.
  std::vector<std::string> bad_model = {"AGENT_VANTREL_MODEL_DIR=" + tmp.path + "/no-model"};
  auto with = [&](std::vector<std::string> more) {
    more.insert(more.end(), bad_model.begin(), bad_model.end());
    return more;
  };
  RunResult plain = run({"daemon"}, with({}));
  EXPECT_EQ(plain.status, 1);
  EXPECT_TRUE(plain.err.starts_with("error: ")) << plain.err;
  EXPECT_TRUE(plain.err.ends_with("\n"));
  // substr(7) drops the 7-character "error: " prefix, keeping the error name and its newline for
  // the coloured and plain comparisons.
  std::string name = plain.err.substr(7);

  RunResult forced = run({"daemon"}, with({"CLICOLOR_FORCE="}));
  EXPECT_EQ(forced.status, 1);
  EXPECT_EQ(forced.err, kColouredPrefix + name);

  RunResult no_color = run({"daemon"}, with({"CLICOLOR_FORCE=1", "NO_COLOR="}));
  EXPECT_EQ(no_color.status, 1);
  EXPECT_EQ(no_color.err, "error: " + name);
}

// Neither command is given the input it would normally read, yet both must still exit 0 without
// writing to standard error.
TEST_F(Entry, HookAndSweepFileAlwaysExitZero) {
  RunResult hook = run({"hook"});
  EXPECT_EQ(hook.status, 0);
  EXPECT_EQ(hook.err, "");
  RunResult sweep = run({"sweep-file"});
  EXPECT_EQ(sweep.status, 0);
  EXPECT_EQ(sweep.err, "");
}

TEST_F(Entry, UnreachableDaemon) {
  // The socket's directory does not exist: the started daemon cannot listen
  // there either, so every attempt fails.
  std::string missing = tmp.path + "/missing/d.sock";
  auto env = baseEnv();
  // Overwrites the socket entry by its index in baseEnv; colour is forced so the check below shows
  // this message is still printed plain.
  env[1] = "AGENT_VANTREL_SOCKET=" + missing;
  env.push_back("CLICOLOR_FORCE=1");
  RunResult r = vantrel::testing::runProcess(VANTREL_BINARY, {"ping"}, env, tmp.path);
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "error: could not reach or start the agent-vantrel daemon at " + missing + "\n");
}

TEST(RoleErrorLine, ColourAndPlain) {
  EXPECT_EQ(roleErrorLine(Error::DaemonUnreachable, false), "error: DaemonUnreachable\n");
  EXPECT_EQ(roleErrorLine(Error::WriteFailed, true), kColouredPrefix + "WriteFailed\n");
}

TEST(RoleErrorLine, ColourRule) {
  // Builds an Env holding exactly the given variables, so each check controls which colour
  // variables are present.
  auto env = [](std::vector<std::pair<std::string, std::string>> vars) {
    Env e;
    for (auto& [k, v] : vars) e.vars[k] = v;
    return e;
  };
  // With no colour variables the result follows the second argument; a set CLICOLOR_FORCE turns
  // colour on even when empty, and a set NO_COLOR turns it off, even with value "0" and
  // CLICOLOR_FORCE=1.
  EXPECT_FALSE(colourEnabled(env({}), false));
  EXPECT_TRUE(colourEnabled(env({}), true));
  EXPECT_TRUE(colourEnabled(env({{"CLICOLOR_FORCE", ""}}), false));
  EXPECT_FALSE(colourEnabled(env({{"NO_COLOR", ""}}), true));
  EXPECT_FALSE(colourEnabled(env({{"NO_COLOR", "0"}, {"CLICOLOR_FORCE", "1"}}), true));
}

// The fault handler's messages, one per signal, each followed by a trace.
TEST(FaultHandler, NamesTheSignalAndAddress) {
  // Each death statement installs the handlers itself, so only the child process carries them and
  // the test runner keeps its own.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  struct Case {
    int sig;
    const char* message;
  };
  // Messages end in "0x" because the address differs per run; EXPECT_DEATH matches them as regular
  // expressions against standard error.
  const Case cases[] = {{SIGSEGV, "Segmentation fault at address 0x"},
                        {SIGILL, "Illegal instruction at address 0x"},
                        {SIGBUS, "Bus error at address 0x"},
                        {SIGFPE, "Arithmetic exception at address 0x"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.message);
    EXPECT_DEATH(
        {
          installSignalHandlers();
          ::raise(c.sig);
        },
        c.message);
  }
}

TEST(FaultHandler, ReportsTheFaultingAddress) {
  // "fast" forks without re-executing, so the child faults on the page the
  // parent mapped and the address is known here.
  GTEST_FLAG_SET(death_test_style, "fast");
  // A page with no access rights, so the write below faults with SIGSEGV at exactly this address.
  void* page = ::mmap(nullptr, 4096, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  ASSERT_NE(page, MAP_FAILED);
  char expected[64];
  // Formats the address as %lx, lowercase hex without padding, so the handler must print the
  // address in the same form.
  std::snprintf(expected, sizeof expected, "Segmentation fault at address 0x%lx\n",
                static_cast<unsigned long>(reinterpret_cast<uintptr_t>(page)));
  EXPECT_DEATH(
      {
        installSignalHandlers();
        *static_cast<volatile char*>(page) = 1;
      },
      expected);
  ::munmap(page, 4096);
}

}  // namespace
}  // namespace vantrel::cli
