/*
 * Checks install option parsing, the three ways a state location is derived (an explicit store,
 * HOME, or the current project), and the shell command that pins those paths before exec'ing the
 * program. Table tests feed inputs to parseOptions, customState and isPrivateStateDir and compare
 * fields. ProjectStateTest changes the process working directory around projectState and restores
 * it afterwards. The InstallShell tests run the text from stateShellCommand through sh against
 * temporary trees, so the shell itself judges the result; some rows are skipped, or run as uid
 * 65534, depending on whether the test runs as root.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "common/config.h"
#include "harness/install.h"
#include "harness_test_util.h"

namespace vantrel::install {
namespace {

using testing::TempDir;

// One row: the argument words, the expected store (nullopt when no store option appears) and the
// expected three flags.
struct ParseCase {
  const char* name;
  std::vector<std::string> args;
  std::optional<std::string> store;
  bool user, codex, global_mcp;
};

// The rows pin the rules. A flag only sets true, so a repeat is harmless. The last store option
// wins. The word after a bare --store is taken as the path even when it looks like an option.
// --store= gives a present but empty path. Words that do not start with "--" are skipped.
TEST(InstallOptions, ParsesInRuleOrder) {
  const ParseCase cases[] = {
      {"none", {}, std::nullopt, false, false, false},
      {"flags", {"--user", "--codex", "--global-mcp"}, std::nullopt, true, true, true},
      {"flag twice", {"--user", "--user"}, std::nullopt, true, false, false},
      {"later store wins", {"--store", "a.json", "--store=b.json"}, "b.json", false, false, false},
      {"store takes an option word", {"--store", "--user"}, "--user", false, false, false},
      {"store-path", {"--store-path", "x"}, "x", false, false, false},
      {"empty store= is present", {"--store="}, "", false, false, false},
      {"store-path=", {"--store-path=/a/b.json"}, "/a/b.json", false, false, false},
      {"ignored short and plain words", {"-u", "x", "", "-", "plain", "--codex"}, std::nullopt,
       false, true, false},
  };
  for (const auto& c : cases) {
    auto r = parseOptions(c.args);
    // ASSERT rather than EXPECT, because the field checks below dereference r and need a
    // successful result.
    ASSERT_TRUE(r.ok()) << c.name;
    EXPECT_EQ(r->store, c.store) << c.name;
    EXPECT_EQ(r->user, c.user) << c.name;
    EXPECT_EQ(r->codex, c.codex) << c.name;
    EXPECT_EQ(r->global_mcp, c.global_mcp) << c.name;
  }
}

// Names must match exactly: case matters, a longer word such as --storex is not a prefix match,
// and a lone "--" is unknown. A store option with no word after it is MissingStorePath. In the
// fifth row the unknown --bogus is reported rather than the trailing incomplete --store.
TEST(InstallOptions, RejectsUnknownAndIncomplete) {
  const std::pair<std::vector<std::string>, Error> cases[] = {
      {{"--storex"}, Error::UnknownInstallOption},
      {{"--User"}, Error::UnknownInstallOption},
      {{"--"}, Error::UnknownInstallOption},
      {{"--store-pathx=1"}, Error::UnknownInstallOption},
      {{"--user", "--bogus", "--store"}, Error::UnknownInstallOption},
      {{"--store"}, Error::MissingStorePath},
      {{"--user", "--store-path"}, Error::MissingStorePath},
  };
  for (const auto& [args, err] : cases) {
    auto r = parseOptions(args);
    // args.front() labels the failing row; every row has at least one word.
    ASSERT_FALSE(r.ok()) << args.front();
    EXPECT_EQ(r.error(), err) << args.front();
  }
  // Words before `first` (the harness name of mcp-config) are not options.
  auto r = parseOptions({"--weird-harness", "--user"}, 1);
  ASSERT_TRUE(r.ok());
  EXPECT_TRUE(r->user);
}

// customState keeps the store text as given, adds ".sock" for the socket, and takes dir as the
// text before the last slash, dropping slashes right before it: "a/b//state.json" gives "a/b",
// while inner "a//b" stays. No slash, an empty store, or "/" alone gives "."; "/state.json" gives
// "/". A leading '-' gets "./" prepended to store, socket and dir alike.
TEST(InstallState, CustomStateSplitsTheDirectory) {
  struct Case {
    const char* store;
    const char* want_store;
    const char* dir;
  } cases[] = {
      {"state.json", "state.json", "."},
      {"/state.json", "/state.json", "/"},
      {"a//b/state.json", "a//b/state.json", "a//b"},
      {"a/b//state.json", "a/b//state.json", "a/b"},
      {"/a/b.json", "/a/b.json", "/a"},
      {"", "", "."},
      {"/", "/", "."},
      {"rel/dir/s.json", "rel/dir/s.json", "rel/dir"},
      // A leading "-" must not reach mkdir -p as an option.
      {"-x.json", "./-x.json", "."},
      {"-d/s.json", "./-d/s.json", "./-d"},
  };
  for (const auto& c : cases) {
    StateLocations loc = customState(c.store);
    EXPECT_EQ(loc.store, c.want_store) << c.store;
    EXPECT_EQ(loc.socket, std::string(c.want_store) + ".sock") << c.store;
    EXPECT_EQ(loc.dir, c.dir) << c.store;
  }
}

// With HOME unset, userState fails with NoHomeDir. An empty HOME is accepted and ".agent-vantrel"
// is joined as plain text, so "" gives "/.agent-vantrel" and "/home/u/" keeps the doubled slash.
TEST(InstallState, UserStateJoinsHomeAsText) {
  Env env;
  EXPECT_EQ(userState(env).error(), Error::NoHomeDir);
  env.vars["HOME"] = "";
  auto empty = userState(env);
  ASSERT_TRUE(empty.ok());
  EXPECT_EQ(empty->dir, "/.agent-vantrel");
  EXPECT_EQ(empty->store, "/.agent-vantrel/agent-vantrel-state.json");
  EXPECT_EQ(empty->socket, "/.agent-vantrel/agent-vantrel.sock");
  env.vars["HOME"] = "/home/u/";
  EXPECT_EQ(userState(env)->dir, "/home/u//.agent-vantrel");
}

// Runs projectState with the working directory set to `dir`.
class ProjectStateTest : public ::testing::Test {
 protected:
  // If getcwd fails, for example on a path longer than the buffer, "/" is saved instead.
  void SetUp() override {
    char buf[4096];
    saved_ = ::getcwd(buf, sizeof buf) ? buf : "/";
  }
  // The working directory is process-wide, so without this the later tests would start inside this
  // test's temporary tree.
  void TearDown() override { ASSERT_EQ(::chdir(saved_.c_str()), 0); }
  // A failed chdir is reported, but projectState still runs from whatever directory is current.
  StateLocations from(const std::string& dir) {
    EXPECT_EQ(::chdir(dir.c_str()), 0) << dir;
    return projectState();
  }
  std::string saved_;
  TempDir tmp_;
};

// A .git directory in an ancestor makes that ancestor the root: starting in repo/src/deep still
// places state in repo/.agent-vantrel.
TEST_F(ProjectStateTest, SubdirectoryOfARepositoryUsesTheRoot) {
  testing::spit(tmp_ / "repo/.git/HEAD", "ref: refs/heads/main\n");
  std::filesystem::create_directories(tmp_ / "repo/src/deep");
  StateLocations loc = from(tmp_ / "repo/src/deep");
  EXPECT_EQ(loc.dir, tmp_ / "repo/.agent-vantrel");
  EXPECT_EQ(loc.store, tmp_ / "repo/.agent-vantrel/agent-vantrel-state.json");
  EXPECT_EQ(loc.socket, tmp_ / "repo/.agent-vantrel/agent-vantrel.sock");
}

// wt/.git is a file whose gitdir line names main/.git/worktrees/wt, and that directory's commondir
// "../.." leads to main/.git. State goes to main, so the linked worktree and the main one share a
// single store.
TEST_F(ProjectStateTest, LinkedWorktreeSharesTheMainWorktree) {
  testing::spit(tmp_ / "main/.git/HEAD", "ref: refs/heads/main\n");
  testing::spit(tmp_ / "main/.git/worktrees/wt/HEAD", "ref: refs/heads/feature\n");
  testing::spit(tmp_ / "main/.git/worktrees/wt/commondir", "../..\n");
  testing::spit(tmp_ / "wt/.git", "gitdir: " + (tmp_ / "main/.git/worktrees/wt") + "\n");
  EXPECT_EQ(from(tmp_ / "wt").dir, tmp_ / "main/.agent-vantrel");
}

// Here the common directory is repo.git, not a .git inside a working tree, so the worktree's own
// top directory wt holds the state.
TEST_F(ProjectStateTest, BareStyleCommonDirKeepsItsOwnState) {
  testing::spit(tmp_ / "repo.git/worktrees/wt/HEAD", "ref: refs/heads/x\n");
  testing::spit(tmp_ / "repo.git/worktrees/wt/commondir", "../..\n");
  testing::spit(tmp_ / "wt/.git", "gitdir: " + (tmp_ / "repo.git/worktrees/wt") + "\n");
  EXPECT_EQ(from(tmp_ / "wt").dir, tmp_ / "wt/.agent-vantrel");
}

// With no .git found above, the state sits in the current directory.
TEST_F(ProjectStateTest, OutsideARepositoryUsesTheCurrentDirectory) {
  std::filesystem::create_directories(tmp_ / "plain");
  EXPECT_EQ(from(tmp_ / "plain").dir, tmp_ / "plain/.agent-vantrel");
}

// Each ' becomes '\'' (close the quote, an escaped quote, reopen). Everything else, including $,
// backticks, double quotes and backslashes, is literal inside single quotes; empty text gives ''.
TEST(InstallShell, QuotesEveryTextWithSingleQuotes) {
  EXPECT_EQ(shellQuote("it's"), "'it'\\''s'");
  EXPECT_EQ(shellQuote(""), "''");
  EXPECT_EQ(shellQuote("plain"), "'plain'");
  EXPECT_EQ(shellQuote("$HOME `x` \"y\" \\n"), "'$HOME `x` \"y\" \\n'");
}

// For a private directory the braced group tries a plain mkdir and writes a "*" .gitignore only if
// that mkdir created the directory, with errors silenced. mkdir -p then makes sure the directory
// exists. Next it refuses a symlink, or a directory the effective user does not own ([ -O ]), and
// finally it execs with both paths in the environment. Each path is single-quoted; the subcommand
// text is not.
TEST(InstallShell, PinnedCommandLine) {
  StateLocations loc{"/work/app/.agent-vantrel/agent-vantrel-state.json",
                     "/work/app/.agent-vantrel/agent-vantrel.sock", "/work/app/.agent-vantrel"};
  EXPECT_EQ(stateShellCommand("/usr/local/bin/agent-vantrel", "hook SessionStart", loc),
            "{ mkdir -m 0700 '/work/app/.agent-vantrel' && "
            "printf '*\\n' >'/work/app/.agent-vantrel/.gitignore'; } 2>/dev/null; "
            "mkdir -p -m 0700 '/work/app/.agent-vantrel' && "
            "if [ -L '/work/app/.agent-vantrel' ] || [ ! -O '/work/app/.agent-vantrel' ]; then "
            "printf '%s\\n' 'agent-vantrel: refusing the state directory /work/app/.agent-vantrel: "
            "it is a symbolic link or belongs to another user' >&2; exit 1; fi && "
            "AGENT_VANTREL_SOCKET='/work/app/.agent-vantrel/agent-vantrel.sock' "
            "AGENT_VANTREL_STORE='/work/app/.agent-vantrel/agent-vantrel-state.json' "
            "exec '/usr/local/bin/agent-vantrel' hook SessionStart");
  // An explicit store's directory is the user's choice (/srv, /tmp): only created.
  EXPECT_EQ(stateShellCommand("/usr/local/bin/agent-vantrel", "mcp", customState("/srv/s.json")),
            "mkdir -p -m 0700 '/srv' && AGENT_VANTREL_SOCKET='/srv/s.json.sock' "
            "AGENT_VANTREL_STORE='/srv/s.json' exec '/usr/local/bin/agent-vantrel' mcp");
}

// True only when the last component is exactly ".agent-vantrel", with a trailing slash allowed.
// This decides whether the .gitignore and ownership steps appear in the command.
TEST(InstallShell, PrivateStateDirNames) {
  const std::pair<const char*, bool> cases[] = {
      {"/work/app/.agent-vantrel", true}, {".agent-vantrel", true},
      {"/home/u/.agent-vantrel/", true},  {"/srv", false},
      {".", false},                       {"/work/my.agent-vantrel", false},
  };
  for (const auto& [dir, priv] : cases) EXPECT_EQ(isPrivateStateDir(dir), priv) << dir;
}

// The registered command run by a shell, as an agent runs it: the state
// directory is created private whatever the umask, and a directory that a
// cloned repository made a link, or another user made, stops the command
// before the program starts.
TEST(InstallShell, StateDirectoryIsPrivate) {
  // Only root can chown a directory to another uid, so the "another user's" row is skipped
  // otherwise.
  const bool root = ::geteuid() == 0;
  TempDir tmp;
  const std::string exe = tmp / "ran";
  testing::spit(exe, "#!/bin/sh\necho ran\n");
  ::chmod(exe.c_str(), 0755);
  std::filesystem::create_directories(tmp / "elsewhere");
  struct Case {
    const char* name;
    std::function<void(const std::string& dir)> setup;
    bool runs;
  } cases[] = {
      {"created", [](const std::string&) {}, true},
      {"already there", [](const std::string& dir) { ::mkdir(dir.c_str(), 0700); }, true},
      {"a link to a directory elsewhere",
       [&](const std::string& dir) { ASSERT_EQ(::symlink((tmp / "elsewhere").c_str(), dir.c_str()), 0); },
       false},
      {"another user's",
       [](const std::string& dir) {
         ::mkdir(dir.c_str(), 0777);
         ASSERT_EQ(::chown(dir.c_str(), 65534, 65534), 0);
       },
       false},
  };
  for (const auto& c : cases) {
    if (std::string(c.name) == "another user's" && !root) continue;
    // &c - cases is the row index, so each row gets a fresh repo-N and setups cannot collide.
    const std::string repo = tmp / ("repo-" + std::to_string(&c - cases));
    std::filesystem::create_directories(repo);
    StateLocations loc = customState(repo + "/.agent-vantrel/agent-vantrel-state.json");
    c.setup(loc.dir);
    // Under umask 000 the mode comes only from mkdir -m, so a 0700 result below shows the command
    // sets it explicitly.
    const std::string cmd = "umask 000; " + stateShellCommand(exe, "hook SessionStart", loc);
    auto r = testing::run({"sh", "-c", cmd}, repo, testing::baseEnv());
    if (c.runs) {
      EXPECT_EQ(r.status, 0) << c.name << ": " << r.err;
      EXPECT_EQ(r.out, "ran\n") << c.name;
      EXPECT_EQ(testing::modeOf(loc.dir), 0700u) << c.name;
    } else {
      // Status 1 and no stdout: the refusal exits before exec.
      EXPECT_EQ(r.status, 1) << c.name;
      EXPECT_EQ(r.out, "") << c.name;
      EXPECT_EQ(r.err, "agent-vantrel: refusing the state directory " + loc.dir +
                           ": it is a symbolic link or belongs to another user\n")
          << c.name;
    }
  }
  // Neither the mkdir nor the .gitignore write went through the link into its target.
  EXPECT_TRUE(std::filesystem::is_empty(tmp / "elsewhere"));
}

// The store holds notes and is rewritten on every record: the command keeps
// the state directory out of the next commit, and the user's own choice
// (a .gitignore of theirs, or a link in its place) stands.
TEST(InstallShell, StateDirectoryStaysOutOfGit) {
  const bool root = ::geteuid() == 0;
  TempDir tmp;
  ::chmod(tmp.path.c_str(), 0755);
  const std::string exe = tmp / "store";
  // Stands in for the program: it writes the store, then says it ran.
  testing::spit(exe, "#!/bin/sh\n{ echo note >\"$AGENT_VANTREL_STORE\"; } 2>/dev/null\necho ran\n");
  ::chmod(exe.c_str(), 0755);
  // The target of a planted .gitignore link; it must still read "mine" at the end.
  const std::string outside = tmp / "outside";
  testing::spit(outside, "mine\n");
  struct Case {
    const char* name;
    std::function<void(const std::string& dir)> setup;
    std::string gitignore;  ///< what .gitignore reads after the run
    bool store_written;
  } cases[] = {
      {"created with the directory", [](const std::string&) {}, "*\n", true},
      // One that is there already is left as it is: the user may have
      // deleted the file to commit the store.
      {"an existing directory is left alone",
       [](const std::string& dir) { ::mkdir(dir.c_str(), 0700); }, "", true},
      {"the user's own is kept",
       [](const std::string& dir) { testing::spit(dir + "/.gitignore", "!keep\n"); }, "!keep\n",
       true},
      {"a link at the name is not followed",
       [&](const std::string& dir) {
         ::mkdir(dir.c_str(), 0700);
         // The directory exists, so the first mkdir fails and printf never writes through the
         // link; slurp reads "mine" via the link.
         ASSERT_EQ(::symlink(outside.c_str(), (dir + "/.gitignore").c_str()), 0);
       },
       "mine\n", true},
      {"a dangling link is not followed",
       [&](const std::string& dir) {
         ::mkdir(dir.c_str(), 0700);
         // A redirect through a dangling link would create its target, which the final check rules
         // out.
         ASSERT_EQ(::symlink((tmp / "planted").c_str(), (dir + "/.gitignore").c_str()), 0);
       },
       "", true},
      // The first mkdir fails there: quietly, and the program still runs.
      {"a directory that cannot be written",
       [](const std::string& dir) {
         ::mkdir(dir.c_str(), 0500);
         // Root runs this row as uid 65534 (see below), so that uid must own the 0500 directory to
         // pass the -O check while still being unable to write.
         if (::geteuid() == 0) {
           ASSERT_EQ(::chown(dir.c_str(), 65534, 65534), 0);
         }
       },
       "", false},
  };
  for (const auto& c : cases) {
    const std::string repo = tmp / ("repo-" + std::to_string(&c - cases));
    std::filesystem::create_directories(repo);
    // Each repo is a real git repository, so git add can show what gets staged.
    ASSERT_EQ(testing::run({"git", "init", "-q", repo}, tmp.path, testing::baseEnv()).status, 0);
    StateLocations loc = customState(repo + "/.agent-vantrel/agent-vantrel-state.json");
    c.setup(loc.dir);
    std::vector<std::string> argv = {"sh", "-c", stateShellCommand(exe, "mcp", loc)};
    // Root ignores 0500, so for root the repo is handed to uid 65534 and the command runs as that
    // uid. tmp was set to 0755 so that uid can reach the repo.
    if (!c.store_written && root) {
      // Root writes anywhere: the nobody user meets the read-only directory.
      ::chown(repo.c_str(), 65534, 65534);
      argv.insert(argv.begin(), {"setpriv", "--reuid=65534", "--regid=65534", "--clear-groups"});
    }
    auto r = testing::run(argv, repo, testing::baseEnv());
    // Every row succeeds with empty stderr: none is a link or foreign-owned, and the first mkdir's
    // failure is silenced.
    EXPECT_EQ(r.status, 0) << c.name << ": " << r.err;
    EXPECT_EQ(r.out, "ran\n") << c.name;
    EXPECT_EQ(r.err, "") << c.name;
    const std::string ignore = loc.dir + "/.gitignore";
    EXPECT_EQ(testing::slurp(ignore), c.gitignore) << c.name;
    EXPECT_EQ(testing::exists(loc.store), c.store_written) << c.name;
    // Only where the command wrote its own "*" file: a new source file is staged, but nothing
    // under .agent-vantrel, even though the store was written there.
    if (c.gitignore != "*\n") continue;
    auto git = [&](std::vector<std::string> args) {
      args.insert(args.begin(), "git");
      return testing::run(args, repo, testing::baseEnv());
    };
    testing::spit(repo + "/code.c", "int x;\n");
    ASSERT_EQ(git({"add", "-A"}).status, 0) << c.name;
    EXPECT_EQ(git({"diff", "--cached", "--name-only"}).out, "code.c\n") << c.name;
  }
  // After all rows, neither link target was written or created.
  EXPECT_EQ(testing::slurp(outside), "mine\n");
  EXPECT_FALSE(testing::exists(tmp / "planted"));
}

// The shell itself is the judge: each pinned path must arrive as one word,
// unchanged, whatever blanks, quotes or leading dashes it holds.
TEST(InstallShell, EachPathReachesTheProgramAsOneWord) {
  TempDir tmp;
  // The path holds a quote, blanks, double quotes, $HOME and backticks, each of which single
  // quoting must neutralise.
  const std::string odd = tmp / "it's a \"dir\" $HOME `x`";
  const std::string exe = tmp / "show env";
  // The script prints both variables, the argument count and the first argument, so the output
  // shows each path intact and "mcp" as exactly one word.
  testing::spit(exe,
                "#!/bin/sh\nprintf '%s\\n' \"$AGENT_VANTREL_SOCKET\" \"$AGENT_VANTREL_STORE\" \"$#\" \"$1\"\n");
  ::chmod(exe.c_str(), 0755);
  // Three stores: an odd absolute path that is not private, a relative one starting with "-" that
  // gets "./", and a private directory under the odd path.
  for (const std::string& store : {odd + "/state.json", std::string("-dash/state.json"),
                                   odd + "/.agent-vantrel/state.json"}) {
    StateLocations loc = customState(store);
    auto r = testing::run({"sh", "-c", stateShellCommand(exe, "mcp", loc)}, tmp.path,
                          testing::baseEnv());
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, loc.socket + "\n" + loc.store + "\n1\nmcp\n");
    // The relative dir "./-dash" is resolved against tmp, the run's working directory.
    const std::string dir = loc.dir[0] == '/' ? loc.dir : tmp.path + "/" + loc.dir;
    EXPECT_TRUE(std::filesystem::is_directory(dir));
    // Only the private directory gets a .gitignore, so only the third store has one.
    EXPECT_EQ(testing::exists(dir + "/.gitignore"), isPrivateStateDir(loc.dir)) << dir;
  }
}

}  // namespace
}  // namespace vantrel::install
