#include "harness/agent_config.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "common/json.h"
#include "harness_test_util.h"

namespace vantrel::install {
namespace {

using testing::modeOf;
using testing::slurp;
using testing::spit;
using testing::TempDir;

const StateLocations kLoc{"/p/.agent-vantrel/agent-vantrel-state.json",
                          "/p/.agent-vantrel/agent-vantrel.sock", "/p/.agent-vantrel"};
const StateLocations kOtherLoc{"/q/s.json", "/q/s.json.sock", "/q"};
constexpr const char* kExe = "/opt/bin/agent-vantrel";

json::Value parsed(const std::string& path) {
  auto v = json::parse(slurp(path));
  EXPECT_TRUE(v.ok()) << path;
  return v.ok() ? *v : json::Value{};
}

std::string hookCommand(const std::string& event, const StateLocations& loc = kLoc) {
  return stateShellCommand(kExe, "hook " + event, loc);
}

std::vector<std::string> commandsOf(const json::Value& root, std::string_view event) {
  std::vector<std::string> out;
  const json::Value* arr = root.find("hooks")->find(event);
  for (const auto& g : arr->items)
    for (const auto& h : g.find("hooks")->items) out.push_back(h.find("command")->text);
  return out;
}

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
  EXPECT_TRUE(isOwnHookGroup(*json::parse(
      R"({"hooks": [1, {"type": "x"}, {"command": "agent-vantrel hook PreCompact"}]})")));
}

TEST(MergeHooks, MissingFileGetsTheFourEvents) {
  TempDir tmp;
  const std::string path = tmp / "settings.json";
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
  EXPECT_EQ(keys, (std::vector<std::string>{"model", "hooks", "z"}));
  std::vector<std::string> events;
  for (const auto& m : root.find("hooks")->members) events.push_back(m.first);
  EXPECT_EQ(events, (std::vector<std::string>{"Stop", "UserPromptSubmit", "PreCompact",
                                              "SessionStart", "SubagentStart"}));
  EXPECT_EQ(commandsOf(root, "UserPromptSubmit"),
            (std::vector<std::string>{"first", user_hook, hookCommand("UserPromptSubmit")}));
  EXPECT_EQ(commandsOf(root, "PreCompact"), (std::vector<std::string>{hookCommand("PreCompact")}));
  EXPECT_EQ(commandsOf(root, "Stop"), (std::vector<std::string>{"notify"}));

  const std::string first = slurp(path);
  ASSERT_TRUE(mergeHooks(path, kExe, kLoc).ok());
  EXPECT_EQ(slurp(path), first);
  EXPECT_EQ(slurp(path + ".bak"), first);
}

TEST(MergeHooks, RootOfAnotherTypeIsReplacedAndKeptInBak) {
  TempDir tmp;
  const std::string path = tmp / "hooks.json";
  spit(path, "[1, 2]");
  ASSERT_TRUE(mergeHooks(path, kExe, kLoc).ok());
  EXPECT_EQ(parsed(path).members.size(), 1u);
  EXPECT_EQ(slurp(path + ".bak"), "[1, 2]");
}

TEST(MergeHooks, UnparsableFileFailsAndStaysUntouched) {
  TempDir tmp;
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
    EXPECT_EQ(errorName(st.error()), errorName(err)) << text;
    EXPECT_EQ(slurp(path), text);
    EXPECT_FALSE(testing::exists(path + ".bak"));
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
  for (std::string_view e : {"UserPromptSubmit", "SubagentStart", "PreCompact"})
    EXPECT_EQ(json::dump(*root.find("hooks")->find(e)), "[]") << e;
  const std::string after = slurp(path);
  removed = removeHooks(path);
  ASSERT_TRUE(removed.ok());
  EXPECT_FALSE(*removed);
  EXPECT_EQ(slurp(path), after);
}

TEST(RemoveHooks, NothingToRemoveLeavesFilesAlone) {
  TempDir tmp;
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
  EXPECT_FALSE(testing::exists(tmp / "missing.json"));
}

TEST(ClaudeMcp, EntryKeepsItsPlaceOrGoesLast) {
  TempDir tmp;
  const std::string path = tmp / ".mcp.json";
  spit(path, R"({"mcpServers": {"a": {"command": "a"}, "agent-vantrel": {"command": "old", "env": {}}, "b": {}}})");
  ASSERT_TRUE(mergeClaudeMcp(path, kExe, kLoc).ok());
  json::Value root = parsed(path);
  const json::Value& servers = *root.find("mcpServers");
  ASSERT_EQ(servers.members.size(), 3u);
  EXPECT_EQ(servers.members[1].first, "agent-vantrel");
  EXPECT_EQ(json::dump(servers.members[1].second),
            "{\"command\":\"sh\",\"args\":[\"-lc\"," +
                json::dump(json::Value::fromString(stateShellCommand(kExe, "mcp", kLoc))) + "]}");

  spit(path, R"({"other": 1, "mcpServers": {"a": {}}})");
  ASSERT_TRUE(mergeClaudeMcp(path, kExe, kLoc).ok());
  root = parsed(path);
  EXPECT_EQ(root.find("mcpServers")->members.back().first, "agent-vantrel");
  EXPECT_EQ(root.members.front().first, "other");

  auto removed = removeClaudeMcp(path);
  ASSERT_TRUE(removed.ok());
  EXPECT_TRUE(*removed);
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
  ASSERT_TRUE(mergeClaudeMcp(path, kExe, kLoc).ok());
  EXPECT_EQ(modeOf(path), 0600u);
  EXPECT_EQ(modeOf(path + ".bak"), 0600u);
  EXPECT_EQ(slurp(path + ".bak"), "{\"oauthAccount\": {\"token\": \"secret\"}}");
  ::chmod(path.c_str(), 0640);
  ASSERT_TRUE(writeBytes(path, "x").ok());
  EXPECT_EQ(modeOf(path), 0640u);
  EXPECT_EQ(modeOf(path + ".bak"), 0640u);
  std::vector<std::string> names;
  for (const auto& e : std::filesystem::directory_iterator(tmp.path))
    names.push_back(e.path().filename());
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{".claude.json", ".claude.json.bak"}));
}

TEST(WriteBytes, NewFileFollowsTheUmask) {
  TempDir tmp;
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
  ASSERT_TRUE(writeBytes(link, "new").ok());
  struct stat lst, after;
  ASSERT_EQ(::lstat(link.c_str(), &lst), 0);
  EXPECT_TRUE(S_ISLNK(lst.st_mode));
  EXPECT_EQ(slurp(target), "new");
  EXPECT_EQ(slurp(link + ".bak"), "old");
  // A new inode: a reader holding the old file never saw a partial write.
  ASSERT_EQ(::stat(target.c_str(), &after), 0);
  EXPECT_NE(before.st_ino, after.st_ino);
}

TEST(WriteBytes, DirectoryInTheWayFails) {
  TempDir tmp;
  std::filesystem::create_directories(tmp / "settings.json");
  EXPECT_FALSE(writeBytes(tmp / "settings.json", "{}").ok());
  EXPECT_TRUE(std::filesystem::is_directory(tmp / "settings.json"));
}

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
      {"comment after header is not recognised", "[mcp_servers.agent-vantrel] # mine\nx = 1\n",
       "[mcp_servers.agent-vantrel] # mine\nx = 1"},
      {"array of tables ends the skip", "[mcp_servers.agent-vantrel]\nx=1\n[[p]]\nq=2",
       "[[p]]\nq=2"},
      {"empty", "", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(removeTomlTable(c.in), c.out) << c.name;
}

TEST(CodexToml, ConfigAppendsAFreshTable) {
  const std::string table =
      "[mcp_servers.agent-vantrel]\ncommand = \"sh\"\nargs = [\"-lc\", \"" +
      stateShellCommand(kExe, "mcp", kLoc) + "\"]\nstartup_timeout_sec = 10\ntool_timeout_sec = 60\n";
  EXPECT_EQ(codexMcpConfig("", kExe, kLoc), table);
  EXPECT_EQ(codexMcpConfig("a = 1", kExe, kLoc), "a = 1\n" + table);
  EXPECT_EQ(codexMcpConfig(codexMcpConfig("a = 1\n", kExe, kOtherLoc), kExe, kLoc),
            "a = 1\n" + table);
  // Quotes, backslashes and controls in a path are escaped in the basic string.
  StateLocations odd{"/x/\"q\"\\b\tc\x01.json", "/x/s.sock", "/x"};
  std::string text = codexMcpConfig("", kExe, odd);
  EXPECT_NE(text.find("\\\"q\\\"\\\\b\\tc\\u0001.json"), std::string::npos) << text;
  EXPECT_TRUE(checkToml(text).ok());
}

TEST(CodexToml, ResultThatWouldNotParseIsRefused) {
  TempDir tmp;
  const char* cases[] = {
      "[mcp_servers.\"agent-vantrel\"]\ncommand = \"sh\"\n",
      "[mcp_servers.agent-vantrel] # mine\ncommand = \"sh\"\n",
      "[mcp_servers]\nagent-vantrel = { command = \"sh\" }\n",
      "mcp_servers.agent-vantrel.command = \"sh\"\n",
      "this is = not toml = at all\n",
  };
  for (const char* text : cases) {
    const std::string path = tmp / "config.toml";
    spit(path, text);
    Status st = mergeCodexConfig(path, kExe, kLoc);
    ASSERT_FALSE(st.ok()) << text;
    EXPECT_EQ(st.error(), Error::InvalidConfigFile) << text;
    EXPECT_EQ(slurp(path), text);
    EXPECT_FALSE(testing::exists(path + ".bak"));
  }
}

TEST(CodexToml, InstallAndRemoveRoundTrip) {
  TempDir tmp;
  const std::string path = tmp / "config.toml";
  const std::string original = "model = \"o3\"\n\n[mcp_servers.other]\ncommand = \"x\"\n";
  spit(path, original);
  ::chmod(path.c_str(), 0600);
  ASSERT_TRUE(mergeCodexConfig(path, kExe, kLoc).ok());
  EXPECT_EQ(slurp(path), "model = \"o3\"\n\n[mcp_servers.other]\ncommand = \"x\"\n" +
                             codexMcpConfig("", kExe, kLoc));
  EXPECT_EQ(modeOf(path), 0600u);
  EXPECT_EQ(modeOf(path + ".bak"), 0600u);
  auto removed = removeCodexConfig(path);
  ASSERT_TRUE(removed.ok());
  EXPECT_TRUE(*removed);
  EXPECT_EQ(slurp(path), "model = \"o3\"\n\n[mcp_servers.other]\ncommand = \"x\"");
  removed = removeCodexConfig(path);
  ASSERT_TRUE(removed.ok());
  EXPECT_FALSE(*removed);

  spit(path, "a = 1\n");
  removed = removeCodexConfig(path);
  ASSERT_TRUE(removed.ok());
  EXPECT_FALSE(*removed);
  EXPECT_EQ(slurp(path), "a = 1\n");
  EXPECT_FALSE(*removeCodexConfig(tmp / "none.toml"));
  EXPECT_FALSE(testing::exists(tmp / "none.toml"));
}

}  // namespace
}  // namespace vantrel::install
