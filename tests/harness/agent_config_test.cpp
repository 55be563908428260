/*
 * Tests how the installer recognises and edits agent configuration files. The recognition
 * functions decide which hook commands and groups this program wrote. The JSON merge and remove
 * functions use them to replace or take out only those entries and leave everything else in place.
 * Every rewrite goes through writeBytes, or openConfigFile followed by replaceContent, whose tests
 * fix the ".bak" copy of the previous bytes, file modes, symlinks, hard links, permission refusals
 * and a name swapped between check and write. The TOML tests check the table edits both as text
 * and as toml++ reads the result through parseToml.
 */
#include "harness/agent_config.h"

#include <grp.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <functional>
#include <string>

#include "common/json.h"
#include "harness/toml.h"
#include "harness_test_util.h"

namespace vantrel::install {
namespace {

using testing::modeOf;
using testing::slurp;
using testing::spit;
using testing::TempDir;

// kLoc is the state layout the tests expect; kOtherLoc stands for an earlier install whose groups
// must be found and replaced although their text differs.
const StateLocations kLoc{"/p/.agent-vantrel/agent-vantrel-state.json",
                          "/p/.agent-vantrel/agent-vantrel.sock", "/p/.agent-vantrel"};
const StateLocations kOtherLoc{"/q/s.json", "/q/s.json.sock", "/q"};
constexpr const char* kExe = "/opt/bin/agent-vantrel";

// On a parse failure the test is marked failed and an empty value is returned so the test can go
// on.
json::Value parsed(const std::string& path) {
  auto v = json::parse(slurp(path));
  EXPECT_TRUE(v.ok()) << path;
  return v.ok() ? *v : json::Value{};
}

std::string hookCommand(const std::string& event, const StateLocations& loc = kLoc) {
  return stateShellCommand(kExe, "hook " + event, loc);
}

// Collects every command of every group under hooks.event, in file order. Both keys must exist,
// since the results of find are dereferenced.
std::vector<std::string> commandsOf(const json::Value& root, std::string_view event) {
  std::vector<std::string> out;
  const json::Value* arr = root.find("hooks")->find(event);
  for (const auto& g : arr->items)
    for (const auto& h : g.find("hooks")->items) out.push_back(h.find("command")->text);
  return out;
}

// A command is ours in two shapes. In one, a path ending in the name agent-vantrel runs hook with
// an exact, case-sensitive event name. In the other, install's full shape (both state settings,
// exec, then hook and an event) counts whatever the executable is called. Install's bare shape, a
// quoted path followed by hook and an event, counts only with that name mark.
TEST(HookRecognition, OnlyCommandsThatRunTheHookRole) {
  struct Case {
    const char* command;
    bool ours;
  } cases[] = {
      {"agent-vantrel hook SessionStart", true},
      {"/usr/local/bin/agent-vantrel hook PreCompact", true},
      {"mkdir -p '/x' && AGENT_VANTREL_SOCKET='/x/s' AGENT_VANTREL_STORE='/x/f' exec "
       "'/opt/bin/agent-vantrel' hook UserPromptSubmit",
       true},
      {"\"/opt/my tools/agent-vantrel\" hook SubagentStart", true},
      {"agent-vantrel\thook\tSessionStart", true},
      {"agent-vantrel hook 'SessionStart'", true},
      {"agent-vantrel hook SessionStart; echo done", true},
      {"agent-vantrel hook Stop", true},
      // What install writes is ours whatever the executable is called.
      {"mkdir -p '/x' && AGENT_VANTREL_SOCKET='/x/s' AGENT_VANTREL_STORE='/x/f' exec "
       "'/home/u/bin/av' hook SessionStart",
       true},
      {"mkdir -p -m 0700 '/x/.agent-vantrel' && if [ -L '/x/.agent-vantrel' ]; then exit 1; fi && "
       "AGENT_VANTREL_SOCKET='/x/s' AGENT_VANTREL_STORE='/x/f' exec '/opt/agent-vantrel-0.4.3' hook "
       "PreCompact",
       true},
      {"{ mkdir -m 0700 '/x/.agent-vantrel' && printf '*\\n' >'/x/.agent-vantrel/.gitignore'; } "
       "2>/dev/null; mkdir -p -m 0700 '/x/.agent-vantrel' && AGENT_VANTREL_SOCKET='/x/s' "
       "AGENT_VANTREL_STORE='/x/f' exec '/opt/av' hook Stop",
       true},
      {"'/opt/agent-vantrel' hook UserPromptSubmit", true},
      {"'/opt/it'\\''s/agent-vantrel' hook SessionStart", true},
      // Install's bare shape without a mark of this program is another tool's.
      {"'/opt/othertool/bin/othertool' hook SessionStart", false},
      {"'/opt/av' hook UserPromptSubmit", false},
      {"'/opt/it'\\''s/av' hook SessionStart", false},
      {"'/opt/agent-vantrel-tools/bin/other' hook SessionStart", false},
      // The same words in another shape are not what install wrote.
      {"'/opt/av' hook SessionStart; rm -rf ~", false},
      {"'/opt/av' mcp", false},
      {"AGENT_VANTREL_SOCKET='/x/s' '/opt/av' hook SessionStart", false},
      {"AGENT_VANTREL_SOCKET='/x/s' AGENT_VANTREL_STORE='/x/f' exec '/opt/av' mcp", false},
      {"MY_AGENT_VANTREL_SOCKET='/x/s' AGENT_VANTREL_STORE='/x/f' exec '/opt/av' hook SessionStart",
       false},
      {"/opt/av hook SessionStart", false},
      {"'/opt/av' hook sessionstart", false},
      // A user's own hooks that merely mention both words.
      {"/home/u/agent-vantrel/hook.sh", false},
      {"/home/u/agent-vantrel-hooks/hook SessionStart", false},
      {"~/bin/my-agent-vantrel hook SessionStart", false},
      {"python3 hook.py --tag agent-vantrel", false},
      {"agent-vantrel-hook SessionStart", false},
      {"agent-vantrel hook", false},
      {"agent-vantrel hook sessionstart", false},
      {"agent-vantrel hooks SessionStart", false},
      {"agent-vantrel hook SessionStart.sh", false},
      {"agent-vantrel mcp", false},
      {"echo hook", false},
  };
  for (const auto& c : cases) EXPECT_EQ(runsOwnHook(c.command), c.ours) << c.command;
}

// parseInstalledCommand accepts only the exact shapes install writes, either the full one with
// state settings or the bare quoted path. It unquotes the path, including '\'' sequences and
// spaces, and returns the role that follows it; anything after the role, even a blank, is refused.
TEST(HookRecognition, InstalledCommandsTakenApart) {
  struct Case {
    const char* name;
    std::string command;
    std::string exe, role;  ///< empty exe: not an installed command
  } cases[] = {
      {"hook, project state", hookCommand("SessionStart"), kExe, "hook SessionStart"},
      {"mcp, explicit state", stateShellCommand("/o p/it's", "mcp", kOtherLoc), "/o p/it's", "mcp"},
      {"bare quoted path", "'/a b/av' hook PreCompact", "/a b/av", "hook PreCompact"},
      {"state settings inside a quoted path are skipped",
       stateShellCommand(kExe, "hook SubagentStart",
                         {"/s.json", "/s.sock",
                          "/s AGENT_VANTREL_SOCKET='x' AGENT_VANTREL_STORE='y' exec 'z' mcp"}),
       kExe, "hook SubagentStart"},
      {"unterminated quote", "AGENT_VANTREL_SOCKET='/s AGENT_VANTREL_STORE='/f' exec '/av hook X", "", ""},
      {"another role", "'/av' daemon", "", ""},
      {"trailing blank", "'/av' mcp ", "", ""},
  };
  for (const auto& c : cases) {
    auto parsed = parseInstalledCommand(c.command);
    if (c.exe.empty()) {
      EXPECT_FALSE(parsed) << c.name;
      continue;
    }
    ASSERT_TRUE(parsed) << c.name;
    EXPECT_EQ(parsed->exe, c.exe) << c.name;
    EXPECT_EQ(parsed->role, c.role) << c.name;
    // pinned is true exactly for the full shape, which does not start with a quote; the bare
    // quoted path is not pinned.
    EXPECT_EQ(parsed->pinned, c.command[0] != '\'') << c.name;
  }
}

// A group is ours only if it is an object whose "hooks" is an array holding at least one object
// with a command of ours. A string, a missing or non-array hooks value, an empty array and a
// non-string command never match.
TEST(HookRecognition, GroupShapesThatAreNeverOurs) {
  const char* cases[] = {
      R"("agent-vantrel hook SessionStart")",
      R"({"command": "agent-vantrel hook SessionStart"})",
      R"({"hooks": "agent-vantrel hook SessionStart"})",
      R"({"hooks": []})",
      R"({"hooks": ["agent-vantrel hook SessionStart"]})",
      R"({"hooks": [{"type": "command", "command": ["agent-vantrel hook SessionStart"]}]})",
  };
  for (const char* c : cases) EXPECT_FALSE(isOwnHookGroup(*json::parse(c))) << c;
  // Elements of other kinds are skipped rather than refusing the group, so one matching command
  // among them is enough.
  EXPECT_TRUE(isOwnHookGroup(*json::parse(
      R"({"hooks": [1, {"type": "x"}, {"command": "agent-vantrel hook PreCompact"}]})")));
}

TEST(MergeHooks, MissingFileGetsTheFourEvents) {
  TempDir tmp;
  const std::string path = tmp / "settings.json";
  // A missing file is created holding just "hooks", with one key per event in kHookEvents order,
  // each a single group with one command of type "command". With no earlier bytes there is nothing
  // to copy, so no .bak is written.
  ASSERT_TRUE(mergeHooks(path, kExe, kLoc).ok());
  json::Value root = parsed(path);
  ASSERT_EQ(root.members.size(), 1u);
  const json::Value& hooks = *root.find("hooks");
  ASSERT_EQ(hooks.members.size(), 4u);
  for (size_t i = 0; i < 4; ++i) {
    EXPECT_EQ(hooks.members[i].first, kHookEvents[i]);
    EXPECT_EQ(json::dump(hooks.members[i].second),
              "[{\"hooks\":[{\"type\":\"command\",\"command\":" +
                  json::dump(json::Value::fromString(hookCommand(std::string(kHookEvents[i])))) +
                  "}]}]");
  }
  EXPECT_FALSE(testing::exists(path + ".bak"));
}

TEST(MergeHooks, KeepsOtherContentReplacesOurEarlierGroup) {
  TempDir tmp;
  const std::string path = tmp / "settings.json";
  const std::string user_hook = "/home/u/agent-vantrel/hook.sh";
  // The file holds a user group whose path contains both words, an earlier group of ours written
  // for kOtherLoc, and a PreCompact value that is not an array.
  spit(path, R"({
  "model": "opus",
  "hooks": {
    "Stop": [{"hooks": [{"type": "command", "command": "notify"}]}],
    "UserPromptSubmit": [
      {"hooks": [{"type": "command", "command": "first"}]},
      {"hooks": [{"type": "command", "command": ")" + hookCommand("UserPromptSubmit", kOtherLoc) + R"("}]},
      {"matcher": "x", "hooks": [{"type": "command", "command": ")" + user_hook + R"("}]}
    ],
    "PreCompact": {"not": "an array"}
  },
  "z": [1.5, 1e3]
})");
  ASSERT_TRUE(mergeHooks(path, kExe, kLoc).ok());
  json::Value root = parsed(path);
  std::vector<std::string> keys;
  for (const auto& m : root.members) keys.push_back(m.first);
  // Top-level keys keep their order.
  EXPECT_EQ(keys, (std::vector<std::string>{"model", "hooks", "z"}));
  std::vector<std::string> events;
  for (const auto& m : root.find("hooks")->members) events.push_back(m.first);
  // Existing event keys keep their place, and the missing events are appended in kHookEvents
  // order.
  EXPECT_EQ(events, (std::vector<std::string>{"Stop", "UserPromptSubmit", "PreCompact",
                                              "SessionStart", "SubagentStart"}));
  // The earlier group of ours is dropped and the new one goes after the user's groups.
  EXPECT_EQ(commandsOf(root, "UserPromptSubmit"),
            (std::vector<std::string>{"first", user_hook, hookCommand("UserPromptSubmit")}));
  // The non-array PreCompact value is replaced by an array holding only our group.
  EXPECT_EQ(commandsOf(root, "PreCompact"), (std::vector<std::string>{hookCommand("PreCompact")}));
  EXPECT_EQ(commandsOf(root, "Stop"), (std::vector<std::string>{"notify"}));

  const std::string first = slurp(path);
  ASSERT_TRUE(mergeHooks(path, kExe, kLoc).ok());
  // A second merge yields the same bytes, and the .bak holds the bytes the file had just before
  // this write, which is the first merge's output.
  EXPECT_EQ(slurp(path), first);
  EXPECT_EQ(slurp(path + ".bak"), first);
}

// A copy of the executable under another name ("av", a versioned file name)
// still finds and replaces its own groups, and uninstall takes them out.
TEST(MergeHooks, RenamedExecutableReplacesItsOwnGroups) {
  TempDir tmp;
  const std::string path = tmp / "settings.json";
  const std::vector<std::string> users = {"~/bin/my-agent-vantrel hook SessionStart",
                                          "/home/u/agent-vantrel/hook.sh"};
  spit(path, R"({"hooks": {"SessionStart": [{"hooks": [{"type": "command", "command": ")" + users[0] +
                 R"("}]}, {"hooks": [{"type": "command", "command": ")" + users[1] + R"("}]}]}})");
  // /tmp/x/av appears twice, so the last run must replace the group written under the other name
  // just before it.
  for (const char* exe : {"/tmp/x/av", "/opt/agent-vantrel-0.4.3", "/tmp/x/av"}) {
    ASSERT_TRUE(mergeHooks(path, exe, kLoc).ok()) << exe;
    json::Value root = parsed(path);
    std::vector<std::string> want = users;
    want.push_back(stateShellCommand(exe, "hook SessionStart", kLoc));
    EXPECT_EQ(commandsOf(root, "SessionStart"), want) << exe;
    // Every other event also ends with exactly one group.
    for (std::string_view e : {"UserPromptSubmit", "SubagentStart", "PreCompact"})
      EXPECT_EQ(commandsOf(root, e).size(), 1u) << exe << " " << e;
  }
  auto removed = removeHooks(path);
  ASSERT_TRUE(removed.ok());
  // true means something was taken out; only the user's two SessionStart groups remain.
  EXPECT_TRUE(*removed);
  EXPECT_EQ(commandsOf(parsed(path), "SessionStart"), users);
}

TEST(MergeHooks, RootOfAnotherTypeIsReplacedAndKeptInBak) {
  TempDir tmp;
  const std::string path = tmp / "hooks.json";
  spit(path, "[1, 2]");
  // The array root is replaced by an object holding only hooks, and the .bak keeps the array.
  ASSERT_TRUE(mergeHooks(path, kExe, kLoc).ok());
  EXPECT_EQ(parsed(path).members.size(), 1u);
  EXPECT_EQ(slurp(path + ".bak"), "[1, 2]");
}

TEST(MergeHooks, UnparsableFileFailsAndStaysUntouched) {
  TempDir tmp;
  // Whitespace only, a duplicate key and trailing bytes each fail with their own parse error.
  const std::pair<const char*, Error> cases[] = {
      {"   \n\t", Error::UnexpectedEndOfInput},
      {"{\"hooks\": {}, \"hooks\": {}}", Error::DuplicateField},
      {"{\"a\": 1} x", Error::SyntaxError},
  };
  for (const auto& [text, err] : cases) {
    const std::string path = tmp / "settings.json";
    spit(path, text);
    Status st = mergeHooks(path, kExe, kLoc);
    ASSERT_FALSE(st.ok()) << text;
    // Errors are compared by name so that a failure prints readable error names.
    EXPECT_EQ(errorName(st.error()), errorName(err)) << text;
    EXPECT_EQ(slurp(path), text);
    EXPECT_FALSE(testing::exists(path + ".bak"));
    // removeHooks on the same unparsable file succeeds, reports nothing removed, and leaves the
    // bytes alone.
    auto removed = removeHooks(path);
    ASSERT_TRUE(removed.ok());
    EXPECT_FALSE(*removed);
    EXPECT_EQ(slurp(path), text);
  }
}

TEST(RemoveHooks, TakesOutOnlyOurGroups) {
  TempDir tmp;
  const std::string path = tmp / "settings.json";
  const std::string user_hook = "~/tools/agent-vantrel-hook.sh";
  // The Stop command is one that runsOwnHook accepts, but Stop is not one of the four events.
  spit(path, R"({"hooks": {"SessionStart": [{"hooks": [{"type": "command", "command": ")" +
                 user_hook + R"("}]}], "Stop": [{"hooks": [{"command": "agent-vantrel hook Stop"}]}]}})");
  ASSERT_TRUE(mergeHooks(path, kExe, kLoc).ok());
  auto removed = removeHooks(path);
  ASSERT_TRUE(removed.ok());
  EXPECT_TRUE(*removed);
  json::Value root = parsed(path);
  EXPECT_EQ(commandsOf(root, "SessionStart"), (std::vector<std::string>{user_hook}));
  // Events other than the four are not ours to clean.
  EXPECT_EQ(commandsOf(root, "Stop"), (std::vector<std::string>{"agent-vantrel hook Stop"}));
  // Events emptied of our groups stay as empty arrays instead of being deleted.
  for (std::string_view e : {"UserPromptSubmit", "SubagentStart", "PreCompact"})
    EXPECT_EQ(json::dump(*root.find("hooks")->find(e)), "[]") << e;
  const std::string after = slurp(path);
  removed = removeHooks(path);
  ASSERT_TRUE(removed.ok());
  // With nothing left to take out the result is false, and the file is not rewritten.
  EXPECT_FALSE(*removed);
  EXPECT_EQ(slurp(path), after);
}

TEST(RemoveHooks, NothingToRemoveLeavesFilesAlone) {
  TempDir tmp;
  // Empty text, an array root, hooks of the wrong type, and an event value that is not an array
  // each give false and leave the same bytes.
  const char* texts[] = {"", "[]", "{}", R"({"hooks": []})", R"({"hooks": {"SessionStart": 3}})"};
  for (const char* text : texts) {
    const std::string path = tmp / "h.json";
    spit(path, text);
    auto r = removeHooks(path);
    ASSERT_TRUE(r.ok()) << text;
    EXPECT_FALSE(*r) << text;
    EXPECT_EQ(slurp(path), text);
  }
  auto missing = removeHooks(tmp / "missing.json");
  ASSERT_TRUE(missing.ok());
  EXPECT_FALSE(*missing);
  // A missing file is not created.
  EXPECT_FALSE(testing::exists(tmp / "missing.json"));
}

TEST(ClaudeMcp, EntryKeepsItsPlaceOrGoesLast) {
  TempDir tmp;
  const std::string path = tmp / ".mcp.json";
  // Our entry sits between two others and carries an extra env field.
  spit(path, R"({"mcpServers": {"a": {"command": "a"}, "agent-vantrel": {"command": "old", "env": {}}, "b": {}}})");
  ASSERT_TRUE(mergeClaudeMcp(path, kExe, kLoc).ok());
  json::Value root = parsed(path);
  const json::Value& servers = *root.find("mcpServers");
  ASSERT_EQ(servers.members.size(), 3u);
  // It is replaced where it stood, as exactly command "sh" and args ["-lc", command]; the old env
  // is not kept.
  EXPECT_EQ(servers.members[1].first, "agent-vantrel");
  EXPECT_EQ(json::dump(servers.members[1].second),
            "{\"command\":\"sh\",\"args\":[\"-lc\"," +
                json::dump(json::Value::fromString(stateShellCommand(kExe, "mcp", kLoc))) + "]}");

  spit(path, R"({"other": 1, "mcpServers": {"a": {}}})");
  ASSERT_TRUE(mergeClaudeMcp(path, kExe, kLoc).ok());
  root = parsed(path);
  // With no entry of ours, the new one goes after the other servers, and other top-level keys keep
  // their place.
  EXPECT_EQ(root.find("mcpServers")->members.back().first, "agent-vantrel");
  EXPECT_EQ(root.members.front().first, "other");

  auto removed = removeClaudeMcp(path);
  ASSERT_TRUE(removed.ok());
  EXPECT_TRUE(*removed);
  // Removal takes out only our entry; a second call finds nothing and returns false.
  EXPECT_EQ(json::dump(parsed(path)), R"({"other":1,"mcpServers":{"a":{}}})");
  removed = removeClaudeMcp(path);
  ASSERT_TRUE(removed.ok());
  EXPECT_FALSE(*removed);
}

TEST(ClaudeMcp, MissingFileBecomesOnlyOurServer) {
  TempDir tmp;
  const std::string path = tmp / ".mcp.json";
  ASSERT_TRUE(mergeClaudeMcp(path, kExe, kLoc).ok());
  json::Value root = parsed(path);
  ASSERT_EQ(root.members.size(), 1u);
  ASSERT_EQ(root.find("mcpServers")->members.size(), 1u);
  EXPECT_TRUE(root.find("mcpServers")->find("agent-vantrel"));
  auto removed = removeClaudeMcp(path);
  ASSERT_TRUE(removed.ok() && *removed);
  // The emptied mcpServers object stays, written with two-space indentation and no final newline.
  EXPECT_EQ(slurp(path), "{\n  \"mcpServers\": {}\n}");
}

// The mended file handling: a token-holding file keeps its private bits in
// the copy and in the rewrite, and no temporary file is left behind.
TEST(WriteBytes, KeepsModeInFileAndBak) {
  TempDir tmp;
  const std::string path = tmp / ".claude.json";
  spit(path, "{\"oauthAccount\": {\"token\": \"secret\"}}");
  ::chmod(path.c_str(), 0600);
  spit(path + ".bak", "stale");
  ::chmod((path + ".bak").c_str(), 0644);
  // The stale 0644 .bak is replaced by a copy carrying the file's own mode, 0600.
  ASSERT_TRUE(mergeClaudeMcp(path, kExe, kLoc).ok());
  EXPECT_EQ(modeOf(path), 0600u);
  EXPECT_EQ(modeOf(path + ".bak"), 0600u);
  EXPECT_EQ(slurp(path + ".bak"), "{\"oauthAccount\": {\"token\": \"secret\"}}");
  ::chmod(path.c_str(), 0640);
  // After a chmod to 0640, a plain writeBytes carries the new mode to both the file and its copy.
  ASSERT_TRUE(writeBytes(path, "x").ok());
  EXPECT_EQ(modeOf(path), 0640u);
  EXPECT_EQ(modeOf(path + ".bak"), 0640u);
  // The folder holds only the file and its copy.
  std::vector<std::string> names;
  for (const auto& e : std::filesystem::directory_iterator(tmp.path))
    names.push_back(e.path().filename());
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{".claude.json", ".claude.json.bak"}));
}

TEST(WriteBytes, NewFileFollowsTheUmask) {
  TempDir tmp;
  // 0666 under umask 022 gives 0644. A new file has no earlier bytes, so no copy is made.
  mode_t old = ::umask(022);
  Status st = writeBytes(tmp / "new.json", "{}");
  ::umask(old);
  ASSERT_TRUE(st.ok());
  EXPECT_EQ(modeOf(tmp / "new.json"), 0644u);
  EXPECT_FALSE(testing::exists(tmp / "new.json.bak"));
}

TEST(WriteBytes, ReplacesByRenameAndWritesThroughSymlinks) {
  TempDir tmp;
  const std::string target = tmp / "dotfiles/settings.json";
  const std::string link = tmp / "settings.json";
  spit(target, "old");
  ASSERT_EQ(::symlink(target.c_str(), link.c_str()), 0);
  struct stat before;
  ASSERT_EQ(::stat(target.c_str(), &before), 0);
  // The write goes through the link: the link stays a link, the target gets the new bytes, and the
  // .bak sits beside the target, not beside the link.
  ASSERT_TRUE(writeBytes(link, "new").ok());
  struct stat lst, after;
  ASSERT_EQ(::lstat(link.c_str(), &lst), 0);
  EXPECT_TRUE(S_ISLNK(lst.st_mode));
  EXPECT_EQ(slurp(target), "new");
  EXPECT_EQ(slurp(target + ".bak"), "old");
  EXPECT_FALSE(testing::exists(link + ".bak"));
  // A new inode: a reader holding the old file never saw a partial write.
  ASSERT_EQ(::stat(target.c_str(), &after), 0);
  EXPECT_NE(before.st_ino, after.st_ino);
}

// A repository that commits `.mcp.json -> ../.claude.json` must not get a
// copy of the home file (account tokens) in its work tree.
TEST(WriteBytes, BakStaysBesideTheLinkTarget) {
  TempDir tmp;
  const std::string home_file = tmp / "home/.claude.json";
  const std::string repo_file = tmp / "home/repo/.mcp.json";
  spit(home_file, R"({"oauthAccount": {"accessToken": "secret"}})");
  ::chmod(home_file.c_str(), 0600);
  std::filesystem::create_directories(tmp / "home/repo");
  // The relative link resolves from the repo folder to the home file.
  ASSERT_EQ(::symlink("../.claude.json", repo_file.c_str()), 0);
  ASSERT_TRUE(mergeClaudeMcp(repo_file, kExe, kLoc).ok());
  EXPECT_FALSE(testing::exists(repo_file + ".bak"));
  EXPECT_EQ(slurp(home_file + ".bak"), R"({"oauthAccount": {"accessToken": "secret"}})");
  // The copy carries the file's private mode, 0600.
  EXPECT_EQ(modeOf(home_file + ".bak"), 0600u);
  EXPECT_EQ(modeOf(home_file), 0600u);
  EXPECT_TRUE(parsed(home_file).find("mcpServers"));
}

TEST(WriteBytes, DanglingSymlinkGetsItsTargetCreated) {
  struct Case {
    const char* name;
    const char* link_to;  ///< as the link holds it, relative to its directory
    const char* target;   ///< where the bytes land, from the scratch directory
  } cases[] = {
      {"relative", "dotfiles/settings.json", "dotfiles/settings.json"},
      {"through a second link", "hop", "dotfiles/settings.json"},
  };
  // Both links exist in every case. Only what settings.json points at differs: the missing file
  // directly, or hop, which points at it.
  for (const auto& c : cases) {
    TempDir tmp;
    std::filesystem::create_directories(tmp / "dotfiles");
    ASSERT_EQ(::symlink("dotfiles/settings.json", (tmp / "hop").c_str()), 0);
    const std::string link = tmp / "settings.json";
    ASSERT_EQ(::symlink(c.link_to, link.c_str()), 0);
    mode_t old = ::umask(022);
    Status st = writeBytes(link, "{}");
    ::umask(old);
    ASSERT_TRUE(st.ok()) << c.name << ": " << errorName(st.error());
    struct stat lst;
    ASSERT_EQ(::lstat(link.c_str(), &lst), 0);
    EXPECT_TRUE(S_ISLNK(lst.st_mode)) << c.name;
    // The missing target is created through the chain of links with the umask's mode. With nothing
    // to copy, there is no .bak.
    EXPECT_EQ(slurp(tmp / c.target), "{}") << c.name;
    EXPECT_EQ(modeOf(tmp / c.target), 0644u) << c.name;
    EXPECT_FALSE(testing::exists(tmp / (std::string(c.target) + ".bak"))) << c.name;
  }
}

TEST(WriteBytes, LinksThatCannotBeWrittenThroughFail) {
  struct Case {
    const char* name;
    const char* link_to;
    Error error;
  } cases[] = {
      {"target directory missing", "missing-dir/settings.json", Error::FileNotFound},
      {"a loop", "settings.json", Error::SymLinkLoop},
  };
  // A link into a missing folder fails with FileNotFound without creating the folder, and a link
  // to itself fails with SymLinkLoop.
  for (const auto& c : cases) {
    TempDir tmp;
    const std::string link = tmp / "settings.json";
    ASSERT_EQ(::symlink(c.link_to, link.c_str()), 0);
    Status st = writeBytes(link, "{}");
    ASSERT_FALSE(st.ok()) << c.name;
    EXPECT_EQ(errorName(st.error()), errorName(c.error)) << c.name;
    EXPECT_FALSE(testing::exists(tmp / "missing-dir")) << c.name;
  }
}

TEST(WriteBytes, HardLinkedFileStaysOneFile) {
  TempDir tmp;
  const std::string path = tmp / "settings.json";
  const std::string other = tmp / "dotfiles-settings.json";
  spit(path, "old");
  ::chmod(path.c_str(), 0640);
  ASSERT_EQ(::link(path.c_str(), other.c_str()), 0);
  struct stat before, after;
  ASSERT_EQ(::stat(path.c_str(), &before), 0);
  // The new content is longer than the old, and the later write is shorter, so both growing and
  // shrinking in place are covered.
  ASSERT_TRUE(writeBytes(path, "new, and longer than before").ok());
  ASSERT_EQ(::stat(path.c_str(), &after), 0);
  // The same inode and still two names show the file was rewritten in place rather than replaced,
  // so the other name sees the new bytes.
  EXPECT_EQ(after.st_ino, before.st_ino);
  EXPECT_EQ(after.st_nlink, 2u);
  EXPECT_EQ(slurp(other), "new, and longer than before");
  EXPECT_EQ(slurp(path + ".bak"), "old");
  EXPECT_EQ(modeOf(path + ".bak"), 0640u);
  ASSERT_TRUE(writeBytes(other, "short").ok());
  // The shorter write leaves no tail of the longer content.
  EXPECT_EQ(slurp(path), "short");
}

constexpr uid_t kNobody = 65534;

// Runs `body` in a child process as an unprivileged user (as the nobody
// user when the test runs as root, who passes every permission check) and
// returns its result: 0 for success, else 1 + the error's value.
int unprivileged(const std::function<Status()>& body) {
  // Only the forked child changes user; the test process keeps its own identity.
  pid_t pid = ::fork();
  if (pid == 0) {
    // Supplementary groups are cleared first and the group is set before the user, because after
    // the uid is dropped the process may no longer change its groups. Any failure exits with 255.
    if (::geteuid() == 0 &&
        (::setgroups(0, nullptr) != 0 || ::setgid(kNobody) != 0 || ::setuid(kNobody) != 0))
      ::_exit(255);
    // The body runs as that user, and its Status becomes the exit code: 0, or 1 plus the error's
    // value. _exit skips the exit handlers and the stdio buffers copied from the parent.
    Status st = body();
    ::_exit(st.ok() ? 0 : 1 + static_cast<int>(st.error()));
  }
  int ws = 0;
  ::waitpid(pid, &ws, 0);
  // A child ended by a signal gives -1, which matches no case.
  return WIFEXITED(ws) ? WEXITSTATUS(ws) : -1;
}

// Read-only is refused as a plain rewrite would refuse it; a file of another
// user's that we may write is written in place, so it stays theirs, and its
// copy is private to us whatever its own bits.
TEST(WriteBytes, PermissionsAreThoseOfAPlainRewrite) {
  // Only root can give the file another owner; without root the other-owner case is skipped.
  const bool root = ::geteuid() == 0;
  struct Case {
    const char* name;
    unsigned mode;
    bool owned_by_other;  ///< needs root to set up
    int result;           ///< of unprivileged()
    const char* content;  ///< afterwards
    unsigned bak_mode;    ///< 0: no copy
  } cases[] = {
      {"read-only", 0444, false, 1 + static_cast<int>(Error::AccessDenied), "locked", 0},
      {"another user's, writable", 0666, true, 0, "new", 0600},
  };
  for (const auto& c : cases) {
    if (c.owned_by_other && !root) continue;
    TempDir tmp;
    const std::string path = tmp / "settings.json";
    spit(path, "locked");
    ::chmod(path.c_str(), c.mode);
    if (root) {
      // The scratch folder is given to nobody so the child may create files in it. The read-only
      // file is nobody's too, so its refusal comes from its mode alone.
      ASSERT_EQ(::chown(tmp.path.c_str(), kNobody, kNobody), 0);
      if (!c.owned_by_other) {
        ASSERT_EQ(::chown(path.c_str(), kNobody, kNobody), 0);
      }
    }
    struct stat before, after;
    ASSERT_EQ(::stat(path.c_str(), &before), 0);
    // The read-only file is refused with AccessDenied, keeps its content and gets no copy. Another
    // user's writable file is written in place, stays theirs, and gets a copy with mode 0600.
    EXPECT_EQ(unprivileged([&] { return writeBytes(path, "new"); }), c.result) << c.name;
    EXPECT_EQ(slurp(path), c.content) << c.name;
    EXPECT_EQ(testing::exists(path + ".bak"), c.bak_mode != 0) << c.name;
    if (c.bak_mode) {
      EXPECT_EQ(modeOf(path + ".bak"), c.bak_mode) << c.name;
      EXPECT_EQ(slurp(path + ".bak"), "locked") << c.name;
    }
    ASSERT_EQ(::stat(path.c_str(), &after), 0);
    // In both cases the file keeps its inode, owner and mode.
    EXPECT_EQ(after.st_ino, before.st_ino) << c.name;
    EXPECT_EQ(after.st_uid, before.st_uid) << c.name;
    EXPECT_EQ(modeOf(path), c.mode) << c.name;
  }
}

// A file that can be read but not written is still read: a removal with
// nothing to take out succeeds, one that would rewrite it is refused whole.
TEST(WriteBytes, ReadOnlyFileIsReadButNotRewritten) {
  const bool root = ::geteuid() == 0;
  // other holds only a foreign hook, and ours holds one that runsOwnHook accepts.
  const std::string other =
      R"({"hooks": {"SessionStart": [{"hooks": [{"type": "command", "command": "other"}]}]}})";
  const std::string ours =
      R"({"hooks": {"SessionStart": [{"hooks": [{"type": "command", "command": "agent-vantrel hook SessionStart"}]}]}})";
  for (const std::string& text : {other, ours}) {
    TempDir tmp;
    const std::string path = tmp / "settings.json";
    spit(path, text);
    ::chmod(path.c_str(), 0444);
    if (root) {
      ASSERT_EQ(::chown(tmp.path.c_str(), kNobody, kNobody), 0);
      ASSERT_EQ(::chown(path.c_str(), kNobody, kNobody), 0);
    }
    // other has nothing to remove, so the call succeeds; ours would need a rewrite, which is
    // refused with AccessDenied.
    const int want = text == other ? 0 : 1 + static_cast<int>(Error::AccessDenied);
    EXPECT_EQ(unprivileged([&]() -> Status {
                auto removed = removeHooks(path);
                if (!removed) return removed.error();
                // A removal that reports true becomes Error::Unexpected, so it cannot pass as the
                // expected 0.
                return *removed ? Status{Error::Unexpected} : Status{};
              }),
              want);
    EXPECT_EQ(slurp(path), text);
    // Neither case leaves a .bak.
    EXPECT_FALSE(testing::exists(path + ".bak"));
  }
}

// A user file linked into a directory the user may not write (a read-only
// dotfiles checkout): the copy goes beside the link, and the file is rewritten
// in place through the link. Where no copy can be written, nothing changes.
TEST(WriteBytes, LinkIntoAReadOnlyDirectory) {
  const bool root = ::geteuid() == 0;
  const std::string old_text = R"({"theme": "dark"})";
  struct Case {
    const char* name;
    std::string link_at, link_to;  ///< from the scratch directory / as the link holds it
    std::string path;              ///< written, from the scratch directory
    std::string target;            ///< the file behind the link
    bool home_writable;
    int result;
    std::string bak;  ///< where the copy lands; empty: none anywhere
  } cases[] = {
      {"file link", "home/.claude.json", "../dotfiles/claude.json", "home/.claude.json",
       "dotfiles/claude.json", true, 0, "home/.claude.json.bak"},
      {"file link, its own directory read-only too", "home/.claude.json", "../dotfiles/claude.json",
       "home/.claude.json", "dotfiles/claude.json", false, 1 + static_cast<int>(Error::AccessDenied),
       ""},
      {"directory link", "home/.claude", "../dotfiles", "home/.claude/claude.json",
       "dotfiles/claude.json", true, 1 + static_cast<int>(Error::AccessDenied), ""},
  };
  // dotfiles holds the real file and is made read-only (0555), and the link sits in home. In the
  // second case home is read-only as well, and in the third the file's own folder is a link into
  // dotfiles.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir tmp;
    std::filesystem::create_directories(tmp / "home");
    spit(tmp / c.target, old_text);
    ::chmod((tmp / c.target).c_str(), 0644);
    ASSERT_EQ(::symlink(c.link_to.c_str(), (tmp / c.link_at).c_str()), 0);
    // As root, the tree is handed to nobody so that the mode bits decide.
    if (root) {
      for (const std::string& p : {tmp.path, tmp / "home", tmp / "dotfiles", tmp / c.target})
        ASSERT_EQ(::chown(p.c_str(), kNobody, kNobody), 0);
    }
    ::chmod((tmp / "dotfiles").c_str(), 0555);
    if (!c.home_writable) ::chmod((tmp / "home").c_str(), 0555);
    struct stat before, after;
    ASSERT_EQ(::stat((tmp / c.target).c_str(), &before), 0);
    // Only the plain file link with a writable home succeeds; the other two are refused with
    // AccessDenied.
    EXPECT_EQ(unprivileged([&] { return mergeClaudeMcp(tmp / c.path, kExe, kLoc); }), c.result);
    ::chmod((tmp / "dotfiles").c_str(), 0755);
    ::chmod((tmp / "home").c_str(), 0755);
    // In every case the target keeps its inode and its 0644 mode, and the link stays a link.
    ASSERT_EQ(::stat((tmp / c.target).c_str(), &after), 0);
    EXPECT_EQ(after.st_ino, before.st_ino);
    EXPECT_EQ(modeOf(tmp / c.target), 0644u);
    struct stat lst;
    ASSERT_EQ(::lstat((tmp / c.link_at).c_str(), &lst), 0);
    EXPECT_TRUE(S_ISLNK(lst.st_mode));
    // No case puts a copy beside the target inside the read-only dotfiles.
    EXPECT_FALSE(testing::exists(tmp / (c.target + ".bak")));
    if (c.result != 0) {
      EXPECT_EQ(slurp(tmp / c.target), old_text);
      EXPECT_FALSE(testing::exists(tmp / (c.path + ".bak")));
      continue;
    }
    json::Value root_value = parsed(tmp / c.target);
    EXPECT_EQ(root_value.find("theme")->text, "dark");
    EXPECT_TRUE(root_value.find("mcpServers")->find(kServerName));
    // On success the copy lands beside the link in home, with the old bytes and the 0644 mode, and
    // the target keeps its other keys.
    EXPECT_EQ(slurp(tmp / c.bak), old_text);
    EXPECT_EQ(modeOf(tmp / c.bak), 0644u);
  }
}

// What is read, copied to the ".bak" and rewritten is the file that was
// opened and checked, whatever is put under its name afterwards: a link to a
// file with tokens is neither copied nor written through.
TEST(WriteBytes, NameSwappedAfterTheCheckChangesNothing) {
  // The test runs twice: once with the file alone, which is replaced by rename, and once with a
  // second hard link, which is rewritten in place.
  for (bool hard_linked : {false, true}) {
    SCOPED_TRACE(hard_linked ? "rewritten in place" : "replaced by rename");
    TempDir tmp;
    const std::string path = tmp / "settings.json";
    const std::string secret = tmp / "secret.json";
    spit(path, "checked");
    ::chmod(path.c_str(), 0640);
    if (hard_linked) {
      ASSERT_EQ(::link(path.c_str(), (tmp / "other-name").c_str()), 0);
    }
    spit(secret, "token");
    ::chmod(secret.c_str(), 0600);
    // openConfigFile reads the file and keeps hold of it, and replaceContent then works on that
    // opened file rather than on the name.
    auto file = openConfigFile(path);
    ASSERT_TRUE(file.ok()) << errorName(file.error());
    ASSERT_TRUE(file->content);
    EXPECT_EQ(*file->content, "checked");
    ASSERT_EQ(::unlink(path.c_str()), 0);
    // Between the check and the write, the name becomes a link to a private file.
    ASSERT_EQ(::symlink(secret.c_str(), path.c_str()), 0);
    ASSERT_TRUE(replaceContent(*file, "new").ok());
    // The private file keeps its bytes and mode, and the .bak holds the checked content with the
    // checked file's 0640 mode.
    EXPECT_EQ(slurp(secret), "token");
    EXPECT_EQ(modeOf(secret), 0600u);
    EXPECT_EQ(slurp(path + ".bak"), "checked");
    EXPECT_EQ(modeOf(path + ".bak"), 0640u);
    if (hard_linked) {
      EXPECT_EQ(slurp(tmp / "other-name"), "new");  // the checked file itself
    } else {
      struct stat lst;
      ASSERT_EQ(::lstat(path.c_str(), &lst), 0);
      // The planted link is replaced by a regular file with the new content.
      EXPECT_TRUE(S_ISREG(lst.st_mode));
      EXPECT_EQ(slurp(path), "new");
    }
  }
}

// A link planted at the ".bak" name is replaced by the copy, never written
// through, and an ordinary earlier copy is simply replaced.
TEST(WriteBytes, BakNameIsNeverFollowed) {
  struct Case {
    const char* name;
    bool dangling;
  } cases[] = {{"link to a file", false}, {"dangling link", true}};
  for (const auto& c : cases) {
    TempDir tmp;
    const std::string path = tmp / "settings.json";
    const std::string victim = tmp / "victim";
    spit(path, "old");
    ::chmod(path.c_str(), 0600);
    if (!c.dangling) spit(victim, "victim's");
    // The .bak name is a link, either to an existing victim file or to a missing one.
    ASSERT_EQ(::symlink(victim.c_str(), (path + ".bak").c_str()), 0);
    ASSERT_TRUE(writeBytes(path, "new").ok()) << c.name;
    // A dangling target is not created, and an existing one keeps its bytes.
    EXPECT_EQ(testing::exists(victim), !c.dangling) << c.name;
    if (!c.dangling) {
      EXPECT_EQ(slurp(victim), "victim's") << c.name;
    }
    struct stat lst;
    ASSERT_EQ(::lstat((path + ".bak").c_str(), &lst), 0);
    // The copy is a regular file carrying the source's mode, 0600.
    EXPECT_TRUE(S_ISREG(lst.st_mode)) << c.name;
    EXPECT_EQ(lst.st_mode & 07777, 0600u) << c.name;
    EXPECT_EQ(slurp(path + ".bak"), "old") << c.name;
    ASSERT_TRUE(writeBytes(path, "newer").ok()) << c.name;
    // A second write replaces the ordinary copy with the bytes the file held just before.
    EXPECT_EQ(slurp(path + ".bak"), "new") << c.name;
  }
}

TEST(WriteBytes, DirectoryInTheWayFails) {
  TempDir tmp;
  std::filesystem::create_directories(tmp / "settings.json");
  // A folder at the name makes the write fail, and the folder is left in place.
  EXPECT_FALSE(writeBytes(tmp / "settings.json", "{}").ok());
  EXPECT_TRUE(std::filesystem::is_directory(tmp / "settings.json"));
}

// removeTomlTable drops our table under mcp_servers, its sub-tables and arrays of tables, and any
// pairs that define it through dotted keys or an inline table. A header ends the skip only outside
// multi-line strings. Trailing line breaks are trimmed, so "a = 1\n\n" becomes "a = 1", and CRLF
// lines that remain are kept as they were.
TEST(CodexToml, RemoveTableCases) {
  struct Case {
    const char* name;
    const char* in;
    const char* out;
  } cases[] = {
      {"table, sub-table, then another",
       "model = \"o3\"\n\n[mcp_servers.agent-vantrel]\ncommand = \"sh\"\n\n"
       "[mcp_servers.agent-vantrel.env]\nA = \"1\"\n[mcp_servers.other]\ncommand = \"x\"\n",
       "model = \"o3\"\n\n[mcp_servers.other]\ncommand = \"x\""},
      {"no table", "a = 1\n\n", "a = 1"},
      {"only the table", "[mcp_servers.agent-vantrel]\ncommand = \"sh\"\n", ""},
      {"indented header", "  [mcp_servers.agent-vantrel]  \r\nx=1\r\n[b]\r\ny=2\r\n", "[b]\r\ny=2"},
      {"name continues with -", "[mcp_servers.agent-vantrel-2]\nx = 1\n",
       "[mcp_servers.agent-vantrel-2]\nx = 1"},
      {"array of tables ends the skip", "[mcp_servers.agent-vantrel]\nx=1\n[[p]]\nq=2",
       "[[p]]\nq=2"},
      {"empty", "", ""},
      // Headers and keys compare as TOML keys, not as text.
      {"comment after the header", "[mcp_servers.agent-vantrel]\t# mine\nx = 1\n[b]\n", "[b]"},
      {"quoted sub-table", "[mcp_servers.\"agent-vantrel\".env]\nA = \"1\"\n[b]\n", "[b]"},
      {"blanks before a dot", "[mcp_servers.agent-vantrel  .env]\nA = \"1\"\n[b]\n", "[b]"},
      {"literal-quoted sub-table", "[mcp_servers.'agent-vantrel'.env]\nA = \"1\"\n[b]\n", "[b]"},
      {"array of tables under it", "[[mcp_servers.agent-vantrel.list]]\nA = 1\n[b]\n", "[b]"},
      {"our table quoted and spaced", "[ mcp_servers . \"agent-vantrel\" ]\nx = 1\n[b]\n", "[b]"},
      {"escapes in quoted keys", "[\"mcp\\u005Fservers\".\"agent\\x2Dvantrel\"]\nx = 1\n[b]\n",
       "[b]"},
      {"dotted keys under [mcp_servers]",
       "[mcp_servers]\nother = 1\nagent-vantrel.command = \"sh\"\n\"agent-vantrel\" . args = [\n"
       "  \"-lc\",\n  \"[b]\",\n] # ours\nkeep = 2\n",
       "[mcp_servers]\nother = 1\nkeep = 2"},
      {"an inline table under [mcp_servers]",
       "[mcp_servers]\n'agent-vantrel' = { command = \"sh\" }\nkeep = 2\n", "[mcp_servers]\nkeep = 2"},
      {"dotted keys at the root", "a = 1\nmcp_servers.agent-vantrel.command = \"sh\"\nb = 2\n",
       "a = 1\nb = 2"},
      // Names that only look like ours.
      {"a quoted name holding a dot", "[mcp_servers.\"agent-vantrel.env\"]\nx = 1\n",
       "[mcp_servers.\"agent-vantrel.env\"]\nx = 1"},
      {"our name deeper down", "[x.mcp_servers.agent-vantrel]\ny = 1\nmcp_servers.agent-vantrel = 1\n",
       "[x.mcp_servers.agent-vantrel]\ny = 1\nmcp_servers.agent-vantrel = 1"},
      {"a pair under an array of tables", "[[mcp_servers]]\nagent-vantrel.command = \"sh\"\n",
       "[[mcp_servers]]\nagent-vantrel.command = \"sh\""},
      {"an escape TOML does not know", "[mcp_servers.\"agent\\-vantrel\"]\nx = 1\n",
       "[mcp_servers.\"agent\\-vantrel\"]\nx = 1"},
      // Lines inside a value are not headers.
      {"headers inside another table's multi-line strings",
       "[mcp_servers.agent-vantrel]\ncommand = \"sh\"\n[notes]\ntext = \"\"\"\n"
       "[mcp_servers.agent-vantrel.env]\n\"\"\"\nlit = '''\n[mcp_servers.agent-vantrel]\n'''\n",
       "[notes]\ntext = \"\"\"\n[mcp_servers.agent-vantrel.env]\n\"\"\"\nlit = '''\n"
       "[mcp_servers.agent-vantrel]\n'''"},
      {"header-like lines inside our table's values",
       "[mcp_servers.agent-vantrel]\nnote = \"\"\"\n[b]\n\\\"\"\"\"\"\nargs = [\n  [\"x\"], # [c]\n]\n"
       "[d]\nz = 1\n",
       "[d]\nz = 1"},
      // A string left open at the end: every line counts as it stands.
      {"an unclosed multi-line string", "[mcp_servers.agent-vantrel]\nx = \"\"\"\n[b]\ny = 1\n",
       "[b]\ny = 1"},
  };
  for (const auto& c : cases) EXPECT_EQ(removeTomlTable(c.in), c.out) << c.name;
}

// The table as TOML holds it: the command line escaped in a basic string.
std::string expectedTable(const StateLocations& loc) {
  std::string args;
  // Only backslashes and double quotes are escaped, which is all the command built from kLoc
  // needs.
  for (char c : stateShellCommand(kExe, "mcp", loc)) {
    if (c == '\\' || c == '"') args.push_back('\\');
    args.push_back(c);
  }
  // The table has command sh, args -lc and the command, and fixed startup and tool timeouts of 10
  // and 60.
  return "[mcp_servers.agent-vantrel]\ncommand = \"sh\"\nargs = [\"-lc\", \"" + args +
         "\"]\nstartup_timeout_sec = 10\ntool_timeout_sec = 60\n";
}

TEST(CodexToml, ConfigAppendsAFreshTable) {
  const std::string table = expectedTable(kLoc);
  EXPECT_EQ(codexMcpConfig("", kExe, kLoc), table);
  // Text without a final newline gets one before the table.
  EXPECT_EQ(codexMcpConfig("a = 1", kExe, kLoc), "a = 1\n" + table);
  // A table written for other state is removed before the new one is appended, so only one table
  // remains.
  EXPECT_EQ(codexMcpConfig(codexMcpConfig("a = 1\n", kExe, kOtherLoc), kExe, kLoc),
            "a = 1\n" + table);
  // Quotes, backslashes and controls in a path are escaped in the basic string.
  StateLocations odd{"/x/\"q\"\\b\tc\x01.json", "/x/s.sock", "/x"};
  std::string text = codexMcpConfig("", kExe, odd);
  EXPECT_NE(text.find("\\\"q\\\"\\\\b\\tc\\u0001.json"), std::string::npos) << text;
  EXPECT_TRUE(checkToml(text).ok());
}

// An edit that would break a file that parses is refused: Codex would not
// start on the result. A server inside an inline table is not taken apart.
TEST(CodexToml, EditThatWouldBreakAFileIsRefused) {
  TempDir tmp;
  // Our server sits in an inline table as the value of mcp_servers, so it cannot be taken out, and
  // appending the table would leave a file that fails the check.
  const std::string text = "mcp_servers = { agent-vantrel = { command = \"sh\" } }\n";
  const std::string path = tmp / "config.toml";
  spit(path, text);
  Status st = mergeCodexConfig(path, kExe, kLoc);
  ASSERT_FALSE(st.ok());
  // The file keeps every byte and no .bak is made.
  EXPECT_EQ(st.error(), Error::InvalidConfigFile);
  EXPECT_EQ(slurp(path), text);
  EXPECT_FALSE(testing::exists(path + ".bak"));
}

// Every spelling of our server, or of a table under it, is ours: install
// replaces it with the one table Codex then finds, and uninstall leaves no
// server of ours, as toml++ reads the files. Servers whose names only look
// like ours, and the rest of the file, stay.
TEST(CodexToml, OurServerUnderAnySpellingIsReplacedAndRemoved) {
  struct Case {
    const char* name;
    const char* text;
    const char* kept = "";  ///< what uninstall leaves of it
  } cases[] = {
      {"quoted sub-table", "[mcp_servers.\"agent-vantrel\".env]\nA = \"1\"\n"},
      {"blanks before a dot", "[mcp_servers.agent-vantrel  .env]\nA = \"1\"\n"},
      {"literal-quoted sub-table", "[mcp_servers.'agent-vantrel'.env]\nA = \"1\"\n"},
      {"array of tables under it", "[[mcp_servers.agent-vantrel.list]]\nA = \"1\"\n"},
      {"our table quoted and spaced", "[ mcp_servers . \"agent-vantrel\" ]\ncommand = \"old\"\n"},
      {"comment after our header", "[mcp_servers.agent-vantrel] # mine\ncommand = \"old\"\n"},
      {"escaped name", "[mcp_servers.\"agent\\u002Dvantrel\"]\ncommand = \"old\"\n"},
      {"dotted keys under [mcp_servers]", "[mcp_servers]\nagent-vantrel.command = \"old\"\n",
       "[mcp_servers]\n"},
      {"inline table under [mcp_servers]",
       "[mcp_servers]\n\"agent-vantrel\" = { command = \"old\", args = [\n  \"x\",\n] }\n",
       "[mcp_servers]\n"},
      {"dotted keys at the root", "mcp_servers.agent-vantrel.command = \"old\"\n"},
      {"a header-like line in our multi-line string",
       "[mcp_servers.agent-vantrel]\nnote = \"\"\"\n[mcp_servers.x]\n\"\"\"\n"},
  };
  // Near-miss names, agent-vantrel-x and a quoted name holding a dot, must survive both install
  // and uninstall.
  const std::string others =
      "[mcp_servers.agent-vantrel-x]\ncommand = \"x\"\n[mcp_servers.\"agent-vantrel.env\"]\n"
      "command = \"y\"\n";
  TempDir tmp;
  for (const auto& c : cases) {
    const std::string original = "model = \"o3\"\n" + std::string(c.text) + others;
    // Each input is valid TOML, and holdsCodexServer finds our server in it.
    ASSERT_TRUE(checkToml(original).ok()) << c.name;
    EXPECT_TRUE(holdsCodexServer(original)) << c.name;
    const std::string path = tmp / "config.toml";
    spit(path, original);
    Status st = mergeCodexConfig(path, kExe, kLoc);
    ASSERT_TRUE(st.ok()) << c.name << ": " << errorName(st.error());
    auto keptOthers = [&](const toml::table& root) {
      EXPECT_EQ(root["model"].value_or(std::string()), "o3") << c.name;
      EXPECT_EQ(root["mcp_servers"]["agent-vantrel-x"]["command"].value_or(std::string()), "x")
          << c.name;
      EXPECT_EQ(root["mcp_servers"]["agent-vantrel.env"]["command"].value_or(std::string()), "y")
          << c.name;
    };
    auto installed = parseToml(slurp(path));
    ASSERT_TRUE(installed) << c.name << ":\n" << slurp(path);
    const toml::node_view server = (*installed)["mcp_servers"]["agent-vantrel"];
    ASSERT_TRUE(server.is_table()) << c.name;
    // Exactly four keys, command, args and the two timeouts, so nothing from the old spelling
    // (env, list, note) was merged in.
    EXPECT_EQ(server.as_table()->size(), 4u) << c.name;
    EXPECT_EQ(server["command"].value_or(std::string()), "sh") << c.name;
    EXPECT_EQ(server["args"][1].value_or(std::string()), stateShellCommand(kExe, "mcp", kLoc))
        << c.name;
    keptOthers(*installed);

    auto removed = removeCodexConfig(path);
    ASSERT_TRUE(removed.ok()) << c.name << ": " << errorName(removed.error());
    EXPECT_TRUE(*removed) << c.name;
    auto after = parseToml(slurp(path));
    ASSERT_TRUE(after) << c.name << ":\n" << slurp(path);
    EXPECT_FALSE((*after)["mcp_servers"]["agent-vantrel"]) << c.name << ":\n" << slurp(path);
    EXPECT_FALSE(holdsCodexServer(slurp(path))) << c.name;
    keptOthers(*after);
    // What uninstall took is all install put in: the file is back to the rest.
    spit(path, original);
    // Removing straight from the original leaves only the rest. The "\n" is added back because
    // removal trims the final line break. kept is the [mcp_servers] header that remains when our
    // keys were its only ones.
    ASSERT_TRUE(removeCodexConfig(path).ok());
    EXPECT_EQ(slurp(path) + "\n", "model = \"o3\"\n" + std::string(c.kept) + others) << c.name;
  }
}

// Codex reads TOML 1.1, and the file is the user's: whatever the checker
// makes of it, install and uninstall go through, leaving the rest as it was.
TEST(CodexToml, FilesInNewerSyntaxInstallAndUninstall) {
  struct Case {
    const char* name;
    const char* text;
  } cases[] = {
      {"inline table over lines, trailing comma", "x = { a = 1,\n  b = 2, }\n"},
      {"\\e and \\x escapes", "s = \"\\e[1m\\x41\"\n"},
      {"local time without seconds", "t = 07:32\n"},
      {"all of them before another table",
       "x = { a = 1,\n  b = 2, }\ns = \"\\e\\x41\"\nt = 07:32\n\n[mcp_servers.other]\ncommand = \"x\"\n"},
      {"not TOML at all", "this is = not toml = at all\n"},
      {"control character after a bracket", "[\x01" "abc]\n"},
  };
  TempDir tmp;
  for (const auto& c : cases) {
    const std::string path = tmp / "config.toml";
    spit(path, c.text);
    Status st = mergeCodexConfig(path, kExe, kLoc);
    ASSERT_TRUE(st.ok()) << c.name << ": " << errorName(st.error());
    // trimmed is the text without its final newline. Install appends a newline and the table to
    // it, and uninstall gives trimmed back, even for text the checker refuses.
    const std::string trimmed = std::string(c.text).substr(0, std::strlen(c.text) - 1);
    EXPECT_EQ(slurp(path), trimmed + "\n" + expectedTable(kLoc)) << c.name;
    auto removed = removeCodexConfig(path);
    ASSERT_TRUE(removed.ok()) << c.name << ": " << errorName(removed.error());
    EXPECT_TRUE(*removed) << c.name;
    EXPECT_EQ(slurp(path), trimmed) << c.name;
  }
}

TEST(CodexToml, InstallAndRemoveRoundTrip) {
  TempDir tmp;
  const std::string path = tmp / "config.toml";
  const std::string original = "model = \"o3\"\n\n[mcp_servers.other]\ncommand = \"x\"\n";
  spit(path, original);
  ::chmod(path.c_str(), 0600);
  ASSERT_TRUE(mergeCodexConfig(path, kExe, kLoc).ok());
  // The table is appended after the file's own text, which already ends in a newline.
  EXPECT_EQ(slurp(path), "model = \"o3\"\n\n[mcp_servers.other]\ncommand = \"x\"\n" +
                             codexMcpConfig("", kExe, kLoc));
  // Mode 0600 is kept on the file and on its .bak.
  EXPECT_EQ(modeOf(path), 0600u);
  EXPECT_EQ(modeOf(path + ".bak"), 0600u);
  auto removed = removeCodexConfig(path);
  ASSERT_TRUE(removed.ok());
  EXPECT_TRUE(*removed);
  // Removal trims the final newline.
  EXPECT_EQ(slurp(path), "model = \"o3\"\n\n[mcp_servers.other]\ncommand = \"x\"");
  removed = removeCodexConfig(path);
  ASSERT_TRUE(removed.ok());
  EXPECT_FALSE(*removed);

  spit(path, "a = 1\n");
  removed = removeCodexConfig(path);
  ASSERT_TRUE(removed.ok());
  EXPECT_FALSE(*removed);
  // With nothing removed the bytes are untouched, final newline included.
  EXPECT_EQ(slurp(path), "a = 1\n");
  EXPECT_FALSE(*removeCodexConfig(tmp / "none.toml"));
  // A missing file gives false and is not created.
  EXPECT_FALSE(testing::exists(tmp / "none.toml"));
}

}  // namespace
}  // namespace vantrel::install
