// The installer commands run as the real executable in a scratch HOME and
// repository, with python's json and tomllib as the judges of every file.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "common/json.h"
#include "harness/agent_config.h"
#include "harness/install.h"
#include "harness_test_util.h"

namespace vantrel::install {
namespace {

using testing::RunResult;
using testing::slurp;
using testing::spit;
using testing::TempDir;

// The absolute path of the executable under test, so that commands written into the files can be
// compared with those the tests build. If realpath fails, the configured path is used as it
// stands.
std::string binary() {
  char buf[PATH_MAX];
  return ::realpath(VANTREL_BINARY, buf) ? std::string(buf) : std::string(VANTREL_BINARY);
}

// Every uninstall ends its standard error with these two lines, after one line per file.
constexpr const char* kUninstallTail =
    "The daemon, if running, is not stopped: pkill -f 'agent-vantrel daemon'.\n"
    "Recorded entries are kept; delete the .agent-vantrel state directory to remove them.\n";

// A scratch HOME and a repository whose subdirectory is the working directory.
class InstallCli : public ::testing::Test {
 protected:
  // layout can run again with another base, as the link test does once per case.
  void SetUp() override { layout(tmp_.path); }
  // HOME, the repository and the working directory under `base`.
  void layout(const std::string& base) {
    // The repository is marked only by a .git/HEAD file. The working directory is a subdirectory
    // of it, so the commands must walk upward to find the project root.
    home_ = base + "/home";
    repo_ = base + "/repo";
    cwd_ = repo_ + "/sub";
    spit(repo_ + "/.git/HEAD", "ref: refs/heads/main\n");
    std::filesystem::create_directories(cwd_);
    std::filesystem::create_directories(home_);
    env_ = testing::baseEnv();
    env_["HOME"] = home_;
  }
  // Runs the executable with the given arguments from cwd_, under env_.
  RunResult vt(std::vector<std::string> args) {
    args.insert(args.begin(), binary());
    return testing::run(args, cwd_, env_);
  }
  // Resolves a path as the messages print it (relative ones from cwd).
  std::string abs(const std::string& p) const { return p[0] == '/' ? p : cwd_ + "/" + p; }
  // Every written file is judged by python once the test is done.
  void expectValidJson(const std::string& path) {
    // The content is captured now because later steps in the same test overwrite the file. Python
    // judges the collected texts only in TearDown.
    oracle_.json.emplace_back(path, slurp(abs(path)));
  }
  void expectValidToml(const std::string& path) {
    oracle_.toml.emplace_back(path, slurp(abs(path)));
  }
  // Without python the files go unjudged. An empty problems string means every captured file
  // parsed.
  void TearDown() override {
    if (testing::havePython()) {
      EXPECT_EQ(oracle_.problems(), "");
    }
  }

  TempDir tmp_;
  std::string home_, repo_, cwd_;
  std::map<std::string, std::string> env_;
  testing::OracleBatch oracle_;
};

// One install target. The hooks and MCP paths are compared against the messages as printed, and
// relative ones are resolved from cwd_.
struct Scenario {
  const char* name;
  std::vector<std::string> args;
  bool codex;
  bool user_state;         ///< state under HOME rather than the repository root
  std::string hooks_file;  ///< as printed; "~" stands for HOME
  std::string mcp_file;
  std::string install_message;
};

// The default project state: the state file, socket and directory under the repository root's
// .agent-vantrel, in the order StateLocations takes them.
StateLocations projectStateOf(const std::string& root) {
  const std::string dir = root + "/.agent-vantrel";
  return {dir + "/agent-vantrel-state.json", dir + "/agent-vantrel.sock", dir};
}

// Replaces every '~' in the string with HOME, wherever it stands.
std::string expand(const std::string& s, const std::string& home) {
  std::string out;
  for (char c : s) {
    if (c == '~') out += home;
    else out.push_back(c);
  }
  return out;
}

// --global-mcp keeps the project hooks file but moves both the MCP entry and the state under HOME,
// hence user_state is true. The message order differs between scenarios, and the Claude user one
// prints no restart line.
const Scenario kScenarios[] = {
    {"claude project", {}, false, false, ".claude/settings.json", ".mcp.json",
     "Wrote .claude/settings.json (hooks) and .mcp.json (MCP server).\n"
     "Restart Claude Code in this directory to pick them up.\n"},
    {"claude user", {"--user"}, false, true, "~/.claude/settings.json", "~/.claude.json",
     "Wrote ~/.claude.json (MCP server) and ~/.claude/settings.json (hooks).\n"},
    {"claude global mcp", {"--global-mcp"}, false, true, ".claude/settings.json", "~/.claude.json",
     "Wrote ~/.claude.json (MCP server) and .claude/settings.json (hooks).\n"},
    {"codex project", {"--codex"}, true, false, ".codex/hooks.json", ".codex/config.toml",
     "Wrote .codex/config.toml (MCP server) and .codex/hooks.json (hooks).\n"
     "Restart Codex in this directory and review/trust hooks with /hooks.\n"},
    {"codex user", {"--codex", "--user"}, true, true, "~/.codex/hooks.json", "~/.codex/config.toml",
     "Wrote ~/.codex/config.toml (MCP server) and ~/.codex/hooks.json (hooks).\n"
     "Restart Codex in this directory and review/trust hooks with /hooks.\n"},
};

// Every scenario runs in the same scratch directories, one after another. Each starts by writing
// the user's earlier content, so the files are reset rather than left over from the scenario
// before.
TEST_F(InstallCli, InstallTwiceThenUninstallTwice) {
  for (const Scenario& s : kScenarios) {
    SCOPED_TRACE(s.name);
    const std::string hooks = expand(s.hooks_file, home_), mcp = expand(s.mcp_file, home_);
    // Content the user had before must come through the whole cycle.
    if (s.codex) {
      spit(abs(mcp), "model = \"o3\"\n\n[mcp_servers.other]\ncommand = \"x\"\n");
    } else {
      spit(abs(mcp), R"({"numStartups": 3, "mcpServers": {"mine": {"command": "m"}}})");
    }
    ::chmod(abs(mcp).c_str(), 0600);
    // A foreign hook whose command path contains "agent-vantrel". It must come out of install and
    // uninstall unchanged, as checked after the uninstall below.
    spit(abs(hooks), R"({"hooks": {"SessionStart": [{"hooks": [{"type": "command", "command": "/u/agent-vantrel-notes/hook.sh"}]}]}})");

    std::vector<std::string> inst = {"install"};
    inst.insert(inst.end(), s.args.begin(), s.args.end());
    RunResult r = vt(inst);
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, expand(s.install_message, home_));
    EXPECT_EQ(r.out, "");
    const std::string hooks1 = slurp(abs(hooks)), mcp1 = slurp(abs(mcp));
    expectValidJson(hooks);
    if (s.codex) expectValidToml(mcp);
    else expectValidJson(mcp);
    EXPECT_EQ(testing::modeOf(abs(mcp)), 0600u);
    EXPECT_EQ(testing::modeOf(abs(mcp) + ".bak"), 0600u);

    // Pinned to the right state directory.
    const std::string state_dir = s.user_state ? home_ + "/.agent-vantrel" : repo_ + "/.agent-vantrel";
    StateLocations loc{state_dir + "/agent-vantrel-state.json", state_dir + "/agent-vantrel.sock",
                       state_dir};
    auto root = json::parse(hooks1);
    ASSERT_TRUE(root.ok());
    const json::Value* ss = root->find("hooks")->find("SessionStart");
    // The user's group stays first and ours is appended as the second group of SessionStart.
    ASSERT_EQ(ss->items.size(), 2u);
    EXPECT_EQ(ss->items[1].find("hooks")->items[0].find("command")->text,
              stateShellCommand(binary(), "hook SessionStart", loc));
    if (s.codex) {
      EXPECT_NE(mcp1.find(codexMcpConfig("", binary(), loc)), std::string::npos);
    } else {
      auto m = json::parse(mcp1);
      ASSERT_TRUE(m.ok());
      EXPECT_EQ(m->find("mcpServers")->find("agent-vantrel")->find("args")->items[1].text,
                stateShellCommand(binary(), "mcp", loc));
    }

    // A second install leaves both files byte for byte the same. Each .bak then holds the first
    // install's result, since the backup is taken of what was there before the write.
    r = vt(inst);
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(slurp(abs(hooks)), hooks1);
    EXPECT_EQ(slurp(abs(mcp)), mcp1);
    EXPECT_EQ(slurp(abs(hooks) + ".bak"), hooks1);
    EXPECT_EQ(slurp(abs(mcp) + ".bak"), mcp1);

    std::vector<std::string> un = {"uninstall"};
    un.insert(un.end(), s.args.begin(), s.args.end());
    // Uninstall reports each file as written and leaves only the user's own entries.
    r = vt(un);
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "Removed agent-vantrel entries from " + hooks + ".\n" +
                         "Removed agent-vantrel entries from " + mcp + ".\n" + kUninstallTail);
    expectValidJson(hooks);
    if (s.codex) {
      expectValidToml(mcp);
      EXPECT_EQ(slurp(abs(mcp)), "model = \"o3\"\n\n[mcp_servers.other]\ncommand = \"x\"");
    } else {
      expectValidJson(mcp);
      auto m = json::parse(slurp(abs(mcp)));
      ASSERT_TRUE(m.ok());
      // The comparison uses the minified dump, so only the values and key order matter, not the
      // spacing the user wrote.
      EXPECT_EQ(json::dump(*m), R"({"numStartups":3,"mcpServers":{"mine":{"command":"m"}}})");
    }
    auto after = json::parse(slurp(abs(hooks)));
    ASSERT_TRUE(after.ok());
    EXPECT_EQ(json::dump(*after->find("hooks")->find("SessionStart")),
              R"([{"hooks":[{"type":"command","command":"/u/agent-vantrel-notes/hook.sh"}]}])");
    EXPECT_EQ(testing::modeOf(abs(mcp)), 0600u);

    // A second uninstall finds nothing, says so for each file, and changes neither file.
    const std::string hooks2 = slurp(abs(hooks)), mcp2 = slurp(abs(mcp));
    r = vt(un);
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "No agent-vantrel entries in " + hooks + ".\n" + "No agent-vantrel entries in " +
                         mcp + ".\n" + kUninstallTail);
    EXPECT_EQ(slurp(abs(hooks)), hooks2);
    EXPECT_EQ(slurp(abs(mcp)), mcp2);
  }
  // Nothing created the state directory: only the registered commands do.
  EXPECT_FALSE(testing::exists(repo_ + "/.agent-vantrel"));
  EXPECT_FALSE(testing::exists(home_ + "/.agent-vantrel"));
}

TEST_F(InstallCli, FreshInstallWritesPythonShapedFiles) {
  RunResult r = vt({"install"});
  ASSERT_EQ(r.status, 0) << r.err;
  // With --store, the socket is the store path plus ".sock", here /srv/s.json.sock.
  r = vt({"install", "--codex", "--store", "/srv/s.json"});
  ASSERT_EQ(r.status, 0) << r.err;
  for (const char* f : {".claude/settings.json", ".mcp.json", ".codex/hooks.json"}) expectValidJson(f);
  expectValidToml(".codex/config.toml");
  EXPECT_EQ(slurp(abs(".codex/config.toml")),
            codexMcpConfig("", binary(), customState("/srv/s.json")));
  EXPECT_NE(slurp(abs(".codex/hooks.json")).find("AGENT_VANTREL_SOCKET='/srv/s.json.sock'"),
            std::string::npos);
  // A file that did not exist before gets no .bak.
  EXPECT_FALSE(testing::exists(abs(".mcp.json.bak")));
}

// Nothing installed still means status 0 and a report for each file, and no .claude directory is
// created.
TEST_F(InstallCli, UninstallWithNothingInstalled) {
  RunResult r = vt({"uninstall"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.err, std::string("No agent-vantrel entries in .claude/settings.json.\n"
                               "No agent-vantrel entries in .mcp.json.\n") + kUninstallTail);
  EXPECT_FALSE(testing::exists(abs(".claude")));
}

// Our server inside an inline table is not taken apart: a table beside it
// would break the file.
TEST_F(InstallCli, RefusedCodexConfigIsLeftUntouched) {
  // Our server is defined inside an inline table. Install fails with status 1, leaves the text
  // unchanged and makes no backup.
  const std::string text = "mcp_servers = { \"agent-vantrel\" = { command = \"mine\" } }\n";
  spit(abs(".codex/config.toml"), text);
  RunResult r = vt({"install", "--codex"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "agent-vantrel: could not update .codex/config.toml\nerror: InvalidConfigFile\n");
  EXPECT_EQ(slurp(abs(".codex/config.toml")), text);
  EXPECT_FALSE(testing::exists(abs(".codex/config.toml.bak")));
}

// The executable copied under other names, installed twice: one group per
// event, and uninstall finds them.
TEST_F(InstallCli, RenamedExecutableInstallsOnce) {
  // The same executable under the name "av". Two installs must still leave a single group per
  // event, and uninstall must recognise the groups written under that name.
  const std::string av = tmp_ / "av";
  ASSERT_TRUE(testing::copyExecutable(binary(), av));
  for (const std::vector<std::string>& inst :
       {std::vector<std::string>{"install"}, std::vector<std::string>{"install", "--codex"}}) {
    const std::string hooks = inst.size() == 1 ? ".claude/settings.json" : ".codex/hooks.json";
    for (int round = 0; round < 2; ++round) {
      std::vector<std::string> argv = inst;
      argv.insert(argv.begin(), av);
      RunResult r = testing::run(argv, cwd_, env_);
      ASSERT_EQ(r.status, 0) << r.err;
    }
    auto root = json::parse(slurp(abs(hooks)));
    ASSERT_TRUE(root.ok());
    for (std::string_view e : kHookEvents) EXPECT_EQ(root->find("hooks")->find(e)->items.size(), 1u) << e;
    std::vector<std::string> un = {av, "uninstall"};
    if (inst.size() > 1) un.push_back("--codex");
    RunResult r = testing::run(un, cwd_, env_);
    ASSERT_EQ(r.status, 0) << r.err;
    // The first line is "Removed agent-vantrel entries from " (35 bytes), the path and a period,
    // hence 36 + hooks.size().
    EXPECT_EQ(r.err.substr(0, 36 + hooks.size()), "Removed agent-vantrel entries from " + hooks + ".");
    root = json::parse(slurp(abs(hooks)));
    ASSERT_TRUE(root.ok());
    for (std::string_view e : kHookEvents) EXPECT_EQ(root->find("hooks")->find(e)->items.size(), 0u) << e;
  }
}

// A cloned repository may commit .agent-vantrel as a link to a directory
// another user controls; install refuses before it writes any file.
TEST_F(InstallCli, UntrustedStateDirectoryIsRefused) {
  // Giving a directory to another user needs root, so that case is skipped for other users.
  const bool root = ::geteuid() == 0;
  std::filesystem::create_directories(tmp_ / "theirs");
  struct Case {
    const char* name;
    std::vector<std::string> args;
    std::string dir;
    bool link;  ///< else a directory of another user's (needs root)
    std::string why;
  } cases[] = {
      {"project link", {"install"}, repo_ + "/.agent-vantrel", true, "it is a symbolic link"},
      {"user link", {"install", "--user"}, home_ + "/.agent-vantrel", true, "it is a symbolic link"},
      {"project, another user's", {"install"}, repo_ + "/.agent-vantrel", false,
       "it belongs to another user"},
  };
  for (const auto& c : cases) {
    if (!c.link && !root) continue;
    if (c.link) {
      ASSERT_EQ(::symlink((tmp_ / "theirs").c_str(), c.dir.c_str()), 0) << c.name;
    } else {
      std::filesystem::create_directories(c.dir);
      // Hands the directory to an id other than root's, the id the test runs under in this case.
      ASSERT_EQ(::chown(c.dir.c_str(), 65534, 65534), 0);
    }
    RunResult r = vt(c.args);
    EXPECT_EQ(r.status, 1) << c.name;
    EXPECT_EQ(r.err, "agent-vantrel: refusing the state directory " + c.dir + ": " + c.why +
                         "\nerror: StateDirNotTrusted\n")
        << c.name;
    EXPECT_FALSE(testing::exists(abs(".claude/settings.json"))) << c.name;
    EXPECT_FALSE(testing::exists(home_ + "/.claude/settings.json")) << c.name;
    // Each case is removed afterward so that the next one starts with no state directory.
    std::filesystem::remove_all(c.dir);
  }
  // Every refusal came before any write through the link.
  EXPECT_TRUE(std::filesystem::is_empty(tmp_ / "theirs"));
  // An explicit store path is the user's own choice and is not judged.
  ASSERT_EQ(::symlink((tmp_ / "theirs").c_str(), (repo_ + "/.agent-vantrel").c_str()), 0);
  // The same link is present, yet an explicit --store is accepted.
  EXPECT_EQ(vt({"install", "--store", tmp_ / "theirs/s.json"}).status, 0);
}

// Every entry under a directory, links not followed: what it is and holds.
std::map<std::string, std::string> treeOf(const std::string& dir) {
  // Keys are paths relative to dir, each beginning with '/'. Links are recorded by their target
  // text and not entered. File modes are included, so a change of permissions also makes two trees
  // differ.
  std::map<std::string, std::string> out;
  for (const auto& e : std::filesystem::recursive_directory_iterator(dir)) {
    const std::string key = e.path().string().substr(dir.size());
    if (e.is_symlink()) out[key] = "-> " + std::filesystem::read_symlink(e.path()).string();
    else if (e.is_directory()) out[key] = "dir";
    else out[key] = slurp(e.path()) + " mode " + std::to_string(testing::modeOf(e.path()));
  }
  return out;
}

// A cloned repository can commit ".claude" or ".mcp.json" as links into the
// home directory. A project file whose links leave the work tree is refused
// by install and uninstall alike, before anything is created or changed,
// whichever of the command's files it is. Files under HOME follow links.
TEST_F(InstallCli, ProjectFilesLinkedOutOfTheTreeAreRefused) {
  // One symbolic link to create before the commands run.
  struct Link {
    std::string at;  ///< from the case's base directory
    std::string to;  ///< as the link holds it; a leading "@" stands for the base
  };
  // With file empty, both commands must succeed. Otherwise both must print the same refusal and
  // leave the tree unchanged. git names another repository root whose .git/HEAD is created. A
  // non-empty user_file switches the refusal's wording to the user's own configuration.
  struct Case {
    const char* name;
    std::vector<std::string> args;
    std::vector<Link> links;
    std::vector<std::string> dirs;  ///< made beforehand, from the base
    std::string file;               ///< the refused project file; empty when accepted
    std::string link, leads_to;     ///< named in the refusal, from the base
    std::string cwd = "repo/sub";   ///< from the base
    std::string git = {};           ///< from the base: another repository (a dotfiles one)
    std::string user_file = {};  ///< from the base: the user's file it would land on; empty: outside
  } cases[] = {
      {"directory link out", {}, {{"repo/sub/.claude", "../../home/.claude"}}, {},
       ".claude/settings.json", "repo/sub/.claude", "home/.claude"},
      {"absolute file link out", {}, {{"repo/sub/.mcp.json", "@/home/.claude.json"}}, {},
       ".mcp.json", "repo/sub/.mcp.json", "home/.claude.json"},
      {"dangling file link out", {}, {{"repo/sub/.mcp.json", "../../home/new.json"}}, {},
       ".mcp.json", "repo/sub/.mcp.json", "home/new.json"},
      {"dangling directory link out", {}, {{"repo/sub/.claude", "../../home/none/.claude"}}, {},
       ".claude/settings.json", "repo/sub/.claude", "home/none/.claude"},
      {"chain ending outside",
       {},
       {{"repo/sub/.claude", "hop"}, {"repo/sub/hop", "../../home/.claude"}},
       {},
       ".claude/settings.json",
       "repo/sub/hop",
       "home/.claude"},
      {"codex directory link out", {"--codex"}, {{"repo/sub/.codex", "../../home/.codex"}}, {},
       ".codex/hooks.json", "repo/sub/.codex", "home/.codex"},
      {"codex config out, hooks inside",
       {"--codex"},
       {{"repo/sub/.codex", "../codex"}, {"repo/codex/config.toml", "@/home/.codex/config.toml"}},
       {"repo/codex"},
       ".codex/config.toml",
       "repo/codex/config.toml",
       "home/.codex/config.toml"},
      {"global MCP, project hooks out", {"--global-mcp"},
       {{"repo/sub/.claude", "../../home/.claude"}}, {}, ".claude/settings.json",
       "repo/sub/.claude", "home/.claude"},
      // Accepted: where the links lead stays in the tree, or the files are the user's.
      {"link within the tree", {}, {{"repo/sub/.claude", "../shared/claude"}}, {"repo/shared/claude"},
       "", "", ""},
      {"absolute link through another name of the tree",
       {},
       {{"alias", "@/repo"}, {"repo/sub/.mcp.json", "@/alias/sub/real.json"}},
       {},
       "",
       "",
       ""},
      {"user files follow links",
       {"--user"},
       {{"home/.claude", "../dotfiles/claude"}, {"home/.claude.json", "@/dotfiles/claude.json"}},
       {"dotfiles/claude"},
       "",
       "",
       ""},
      // An unpacked archive without a repository of its own, under a HOME
      // kept in git: the tree is HOME, and its links lead onto the user's files.
      {"HOME in git: directory link onto ~/.claude", {},
       {{"home/Downloads/proj/.claude", "../../.claude"}}, {}, ".claude/settings.json",
       "home/Downloads/proj/.claude", "home/.claude", "home/Downloads/proj", "home", "home/.claude"},
      {"HOME in git: .mcp.json onto ~/.claude.json", {},
       {{"home/Downloads/proj/.mcp.json", "@/home/.claude.json"}}, {}, ".mcp.json",
       "home/Downloads/proj/.mcp.json", "home/.claude.json", "home/Downloads/proj", "home",
       "home/.claude.json"},
      {"HOME in git: chain onto ~/.codex", {"--codex"},
       {{"home/Downloads/proj/.codex", "hop"}, {"home/Downloads/proj/hop", "../../.codex"}}, {},
       ".codex/hooks.json", "home/Downloads/proj/hop", "home/.codex", "home/Downloads/proj", "home",
       "home/.codex"},
      {"HOME in git: onto a dotfiles-linked ~/.claude", {"--global-mcp"},
       {{"home/.claude", "dotfiles/claude"}, {"home/Downloads/proj/.claude", "../../.claude"}},
       {"home/dotfiles/claude"}, ".claude/settings.json", "home/Downloads/proj/.claude",
       "home/dotfiles/claude", "home/Downloads/proj", "home", "home/.claude"},
      {"HOME not in git: the same layout", {}, {{"home/Downloads/proj/.claude", "../../.claude"}},
       {}, ".claude/settings.json", "home/Downloads/proj/.claude", "home/.claude",
       "home/Downloads/proj", "", ""},
      // Install run in HOME itself names the user's files directly.
      {"HOME in git: install in HOME", {}, {}, {}, "", "", "", "home", "home", ""},
      {"HOME in git: install in HOME, ~/.claude a dotfiles link", {},
       {{"home/.claude", "dotfiles/claude"}}, {"home/dotfiles/claude"}, "", "", "", "home", "home", ""},
      // A skill or plugin unpacked under the user's configuration, which the
      // work tree holds (a dotfiles repository there, or HOME kept in git).
      {"~/.claude in git: a skill's .claude onto ~/.claude", {},
       {{"home/.claude/skills/pack/.claude", "../.."}}, {}, ".claude/settings.json",
       "home/.claude/skills/pack/.claude", "home/.claude", "home/.claude/skills/pack", "home/.claude",
       "home/.claude"},
      {"HOME in git: a skill's .mcp.json onto ~/.claude.json", {},
       {{"home/.claude/skills/pack/.mcp.json", "../../../.claude.json"}}, {}, ".mcp.json",
       "home/.claude/skills/pack/.mcp.json", "home/.claude.json", "home/.claude/skills/pack", "home",
       "home/.claude.json"},
      {"HOME in git: ~/.codex/x/.codex onto ~/.codex", {"--codex"}, {{"home/.codex/x/.codex", "../../.codex"}},
       {}, ".codex/hooks.json", "home/.codex/x/.codex", "home/.codex", "home/.codex/x", "home", "home/.codex"},
      // Through ~/.claude to a settings file that a per-file dotfiles link keeps elsewhere.
      {"HOME in git: onto ~/.claude whose settings.json is a dotfiles link", {},
       {{"home/.claude/settings.json", "../dotfiles/settings.json"},
        {"home/Downloads/proj/.claude", "../../.claude"}},
       {"home/dotfiles"}, ".claude/settings.json", "home/Downloads/proj/.claude", "home/.claude",
       "home/Downloads/proj", "home", "home/.claude"},
      {"HOME in git: .mcp.json onto that ~/.claude/settings.json", {},
       {{"home/.claude/settings.json", "../dotfiles/settings.json"},
        {"home/Downloads/proj/.mcp.json", "../../.claude/settings.json"}},
       {"home/dotfiles"}, ".mcp.json", "home/Downloads/proj/.mcp.json", "home/dotfiles/settings.json",
       "home/Downloads/proj", "home", "home/.claude"},
      // Accepted: a skill's own files, which no link moves.
      {"~/.claude in git: a skill's own files", {}, {}, {}, "", "", "", "home/.claude/skills/pack",
       "home/.claude", ""},
  };
  // What install would register, and uninstall would take out, under HOME.
  const std::string ours_hooks =
      R"({"hooks": {"SessionStart": [{"hooks": [{"type": "command", "command": "agent-vantrel hook SessionStart"}]}]}})";
  // These are placed under HOME in every case. A refused command that wrote through a link would
  // change these files, and treeOf would show it.
  const std::string ours_mcp = R"({"mcpServers": {"agent-vantrel": {"command": "agent-vantrel"}}})";
  const std::string ours_toml = std::string(kCodexTableHeader) + "\ncommand = \"agent-vantrel\"\n";
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case gets its own base, named by its index, which the checks after the loop rely on;
    // for example case8 is the in-tree link.
    const std::string base = tmp_ / ("case" + std::to_string(n++));
    // layout resets home_, repo_, cwd_ and env_ for this base before the case's own working
    // directory is set.
    layout(base);
    cwd_ = base + "/" + c.cwd;
    std::filesystem::create_directories(cwd_);
    if (!c.git.empty()) spit(base + "/" + c.git + "/.git/HEAD", "ref: refs/heads/main\n");
    for (const auto& d : c.dirs) std::filesystem::create_directories(base + "/" + d);
    for (const auto& l : c.links) {
      const std::string at = base + "/" + l.at;
      // A leading "@" is replaced by the base, giving an absolute target. Other targets are
      // written as given and resolve relative to the link's directory.
      const std::string to = l.to[0] == '@' ? base + l.to.substr(1) : l.to;
      std::filesystem::create_directories(std::filesystem::path(at).parent_path());
      ASSERT_EQ(::symlink(to.c_str(), at.c_str()), 0) << at;
    }
    spit(home_ + "/.claude/settings.json", ours_hooks);
    spit(home_ + "/.claude.json", ours_mcp);
    spit(home_ + "/.codex/hooks.json", ours_hooks);
    spit(home_ + "/.codex/config.toml", ours_toml);
    std::vector<std::string> inst = {"install"}, un = {"uninstall"};
    inst.insert(inst.end(), c.args.begin(), c.args.end());
    un.insert(un.end(), c.args.begin(), c.args.end());
    // Accepted cases must also give an uninstall that found entries to remove, proving that
    // install wrote where uninstall looks.
    if (c.file.empty()) {
      RunResult r = vt(inst);
      EXPECT_EQ(r.status, 0) << r.err;
      r = vt(un);
      EXPECT_EQ(r.status, 0) << r.err;
      EXPECT_EQ(r.err.find("No agent-vantrel entries"), std::string::npos) << r.err;
      continue;
    }
    const auto before = treeOf(base);
    // The project named in the refusal is the repository root when the case runs in repo/sub.
    // Otherwise it is the working directory, as in "HOME not in git", where no repository encloses
    // it.
    const std::string where = c.user_file.empty()
                                  ? "outside the project " + (c.cwd == "repo/sub" ? repo_ : cwd_)
                                  : "the user's own configuration " + base + "/" + c.user_file;
    // For case0 this reads: refusing .claude/settings.json: the link <base>/repo/sub/.claude leads
    // to <base>/home/.claude, outside the project <base>/repo.
    const std::string refusal = "agent-vantrel: refusing " + c.file + ": the link " + base + "/" +
                                c.link + " leads to " + base + "/" + c.leads_to + ", " + where +
                                "\nerror: LinkLeavesProject\n";
    // Install and uninstall must refuse alike, with identical text, and the snapshot taken
    // beforehand must still match.
    for (const auto& args : {inst, un}) {
      RunResult r = vt(args);
      EXPECT_EQ(r.status, 1) << args[0];
      EXPECT_EQ(r.err, refusal) << args[0];
      EXPECT_EQ(treeOf(base), before) << args[0];
    }
  }
  // The accepted ones wrote where their links lead.
  EXPECT_NE(slurp(tmp_ / "case8/repo/shared/claude/settings.json").find("hooks"), std::string::npos);
  EXPECT_TRUE(testing::exists(tmp_ / "case9/repo/sub/real.json"));
  EXPECT_TRUE(testing::exists(tmp_ / "case10/dotfiles/claude/settings.json"));
  EXPECT_TRUE(testing::exists(tmp_ / "case10/dotfiles/claude.json"));
  // Case16 ran in HOME, where HOME is the work tree. The backup that uninstall leaves holds
  // install's output, which runs the absolute binary through exec. The project .mcp.json there
  // lands at HOME/.mcp.json.
  EXPECT_NE(slurp(tmp_ / "case16/home/.claude/settings.json.bak").find("exec '" + binary()),
            std::string::npos);
  EXPECT_TRUE(testing::exists(tmp_ / "case16/home/.mcp.json"));
  EXPECT_TRUE(testing::exists(tmp_ / "case17/home/dotfiles/claude/settings.json.bak"));
  EXPECT_TRUE(testing::exists(tmp_ / "case23/home/.claude/skills/pack/.claude/settings.json.bak"));
  EXPECT_TRUE(testing::exists(tmp_ / "case23/home/.claude/skills/pack/.mcp.json"));
}

// What Codex 0.172 reads (TOML 1.1) installs and uninstalls through the CLI.
TEST_F(InstallCli, CodexConfigInNewerSyntax) {
  // The text uses a multi-line inline table with a trailing comma, the \e and \x escapes, and a
  // time without seconds. Install must keep it byte for byte and append our table after it.
  const std::string text =
      "x = { a = 1,\n  b = 2, }\ns = \"\\e\\x41\"\nt = 07:32\n\n[mcp_servers.other]\ncommand = \"x\"\n";
  spit(abs(".codex/config.toml"), text);
  RunResult r = vt({"install", "--codex"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(slurp(abs(".codex/config.toml")),
            text + codexMcpConfig("", binary(), projectStateOf(repo_)));
  r = vt({"uninstall", "--codex"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err, "Removed agent-vantrel entries from .codex/hooks.json.\n"
                   "Removed agent-vantrel entries from .codex/config.toml.\n" + std::string(kUninstallTail));
  EXPECT_EQ(slurp(abs(".codex/config.toml")), text.substr(0, text.size() - 1));
}

// Each case fails with status 1, exactly one error line on standard error, and nothing on standard
// output. "mcp-config vim" reports NoHomeDir without HOME but UnknownMcpConfigHarness with it, so
// HOME is looked up first.
TEST_F(InstallCli, ErrorsAndMissingHome) {
  struct Case {
    std::vector<std::string> args;
    bool with_home;
    std::string err;
  } cases[] = {
      {{"install", "--storex"}, true, "error: UnknownInstallOption\n"},
      {{"install", "--store"}, true, "error: MissingStorePath\n"},
      {{"install", "--user"}, false, "error: NoHomeDir\n"},
      {{"install", "--codex", "--user"}, false, "error: NoHomeDir\n"},
      {{"uninstall", "--global-mcp"}, false, "error: NoHomeDir\n"},
      {{"mcp-config"}, true, "error: McpConfigNeedsHarness\n"},
      {{"mcp-config", "claude", "--bogus"}, true, "error: UnknownInstallOption\n"},
      {{"mcp-config", "vim"}, true, "error: UnknownMcpConfigHarness\n"},
      {{"mcp-config", "vim"}, false, "error: NoHomeDir\n"},
      {{"mcp-config", "claude"}, false, "error: NoHomeDir\n"},
  };
  for (const auto& c : cases) {
    auto env = env_;
    if (!c.with_home) env.erase("HOME");
    std::vector<std::string> argv = c.args;
    argv.insert(argv.begin(), binary());
    RunResult r = testing::run(argv, cwd_, env);
    EXPECT_EQ(r.status, 1) << c.args[0] << " " << c.err;
    EXPECT_EQ(r.err, c.err) << c.args[0];
    EXPECT_EQ(r.out, "");
  }
  // None of them touched anything.
  EXPECT_TRUE(std::filesystem::is_empty(cwd_));
  EXPECT_TRUE(std::filesystem::is_empty(home_));
}

// A failure late in a command keeps what was already written, and prints no "Wrote".
TEST_F(InstallCli, MissingHomeLateInTheCommand) {
  // The project hooks are written before the HOME lookup fails, and .mcp.json is never reached.
  auto env = env_;
  env.erase("HOME");
  RunResult r = testing::run({binary(), "install", "--global-mcp", "--store", "s.json"}, cwd_, env);
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "error: NoHomeDir\n");
  EXPECT_TRUE(testing::exists(abs(".claude/settings.json")));
  EXPECT_FALSE(testing::exists(abs(".mcp.json")));

  // For Codex the .codex directory is already made when HOME is found missing, but no file inside
  // it is written.
  r = testing::run({binary(), "install", "--codex", "--global-mcp"}, cwd_, env);
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "error: NoHomeDir\n");
  EXPECT_TRUE(std::filesystem::is_directory(abs(".codex")));
  EXPECT_TRUE(std::filesystem::is_empty(abs(".codex")));
}

TEST_F(InstallCli, McpConfigSnippets) {
  StateLocations user{home_ + "/.agent-vantrel/agent-vantrel-state.json",
                      home_ + "/.agent-vantrel/agent-vantrel.sock", home_ + "/.agent-vantrel"};
  // With no --store, the snippets use the user state under HOME. The Claude output ends in "}\n",
  // and python judges it without the final newline.
  RunResult r = vt({"mcp-config", "claude"});
  ASSERT_EQ(r.status, 0) << r.err;
  ASSERT_FALSE(r.out.empty());
  EXPECT_EQ(r.out.substr(r.out.size() - 2), "}\n");
  oracle_.json.emplace_back("mcp-config claude", r.out.substr(0, r.out.size() - 1));
  auto v = json::parse(r.out);
  ASSERT_TRUE(v.ok());
  json::Value servers = json::Value::object();
  putClaudeMcpServer(servers, binary(), user);
  json::Value want = json::Value::object();
  want.add("mcpServers", servers);
  EXPECT_EQ(*v, want);

  r = vt({"mcp-config", "codex"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, codexMcpConfig("", binary(), user));
  // The Codex snippet is exactly five lines. --user changes nothing, since the user state is
  // already the default, while --store=path switches to the custom state.
  EXPECT_EQ(std::count(r.out.begin(), r.out.end(), '\n'), 5);
  EXPECT_EQ(vt({"mcp-config", "codex", "--user"}).out, r.out);
  EXPECT_EQ(vt({"mcp-config", "codex", "--store=/x/y.json"}).out,
            codexMcpConfig("", binary(), customState("/x/y.json")));
  // mcp-config only prints and writes no file in the working directory.
  EXPECT_TRUE(std::filesystem::is_empty(cwd_));
}

// The registered SessionStart command, run by a shell as the agent would,
// starts a daemon on the pinned socket and prints the session preamble.
TEST_F(InstallCli, RegisteredHookCommandPrintsThePreamble) {
  ASSERT_EQ(vt({"install"}).status, 0);
  auto root = json::parse(slurp(abs(".claude/settings.json")));
  ASSERT_TRUE(root.ok());
  // The file was fresh, so our group is the first and only SessionStart entry.
  const std::string command =
      root->find("hooks")->find("SessionStart")->items[0].find("hooks")->items[0].find("command")->text;
  const std::string socket = repo_ + "/.agent-vantrel/agent-vantrel.sock";
  auto env = env_;
  // The socket pinned in the command must take precedence over this unreachable one taken from the
  // environment.
  env["AGENT_VANTREL_SOCKET"] = "/nonexistent/elsewhere.sock";  // the pinned one must win
  RunResult r = testing::run({"sh", "-c", command}, cwd_, env,
                             R"({"hook_event_name":"SessionStart","cwd":")" + repo_ + R"("})");
  // The hook started a daemon on the pinned socket, which is stopped before the checks so that a
  // failing assertion cannot leave it running.
  testing::stopDaemon(socket);
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.err, "");
  auto out = json::parse(r.out);
  ASSERT_TRUE(out.ok()) << r.out;
  const json::Value* hso = out->find("hookSpecificOutput");
  ASSERT_NE(hso, nullptr) << r.out;
  EXPECT_EQ(hso->find("hookEventName")->text, "SessionStart");
  const std::string preamble =
      "agent-vantrel is active. As you work, record decisions, dead ends, and todos (record / "
      "supersede / touch / done), and recall before re-investigating something, so this work "
      "carries to later sessions and sub-agents.";
  EXPECT_EQ(hso->find("additionalContext")->text.substr(0, preamble.size()), preamble);
  // Running the registered command is what creates the project state directory.
  EXPECT_TRUE(std::filesystem::is_directory(repo_ + "/.agent-vantrel"));
}

}  // namespace
}  // namespace vantrel::install
