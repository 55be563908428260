// The agents' own command-line tools read what install wrote. They are not
// part of the build: the tests look for them in VANTREL_CLAUDE_CLI /
// VANTREL_CODEX_CLI or on PATH (npm's @anthropic-ai/claude-code and
// @openai/codex) and skip when they are absent. Neither tool starts the
// server here: the scratch folders are untrusted, so they only read config.
#include <gtest/gtest.h>
#include <unistd.h>

#include <climits>
#include <cstdlib>
#include <string>

#include "common/json.h"
#include "harness/install.h"
#include "harness_test_util.h"

namespace vantrel::install {
namespace {

using testing::RunResult;
using testing::TempDir;

// When the environment variable is set and non-empty, its value is returned without checking the
// file. Otherwise each PATH entry is tried in order and the first executable dir/name is returned.
// An empty entry means the current directory, so "/usr/bin::/bin" tries "./name" second.
std::optional<std::string> findTool(const char* env_name, const char* name) {
  if (const char* p = ::getenv(env_name); p && *p) return std::string(p);
  const char* path = ::getenv("PATH");
  std::string dirs = path ? path : "";
  size_t start = 0;
  // The test is start <= size, not start < size, so that a trailing colon still yields one last,
  // empty entry, which is tried as ".".
  while (start <= dirs.size()) {
    size_t colon = dirs.find(':', start);
    std::string dir = dirs.substr(start, colon == std::string::npos ? std::string::npos : colon - start);
    std::string candidate = (dir.empty() ? "." : dir) + "/" + name;
    // access with X_OK asks whether the caller may execute the file, not merely whether it exists.
    if (::access(candidate.c_str(), X_OK) == 0) return candidate;
    if (colon == std::string::npos) break;
    start = colon + 1;
  }
  return std::nullopt;
}

// Resolves VANTREL_BINARY, which is set at build time, to an absolute path with links resolved. If
// realpath fails, the macro's text is used as it stands.
std::string binary() {
  char buf[PATH_MAX];
  return ::realpath(VANTREL_BINARY, buf) ? std::string(buf) : std::string(VANTREL_BINARY);
}

// Each test gets a scratch tree with a home folder and a project folder. vt runs this program and
// tool runs an agent tool, both in the project folder and with HOME set to the scratch home, so
// the user's real configuration is neither read nor written.
class AgentCli : public ::testing::Test {
 protected:
  void SetUp() override {
    home_ = tmp_ / "home";
    proj_ = tmp_ / "proj";
    // spit creates proj_ and its .git folder on the way, and the HEAD file gives the project the
    // shape of a repository.
    testing::spit(proj_ + "/.git/HEAD", "ref: refs/heads/main\n");
    std::filesystem::create_directories(home_);
    env_ = testing::baseEnv();
    env_["HOME"] = home_;
    // Keep the tools off the network.
    env_["DISABLE_AUTOUPDATER"] = "1";
    env_["DISABLE_TELEMETRY"] = "1";
    env_["CLAUDE_CODE_DISABLE_NONESSENTIAL_TRAFFIC"] = "1";
  }
  RunResult vt(std::vector<std::string> args) {
    args.insert(args.begin(), binary());
    return testing::run(args, proj_, env_);
  }
  RunResult tool(const std::string& exe, std::vector<std::string> args) {
    args.insert(args.begin(), exe);
    return testing::run(args, proj_, env_);
  }
  // Builds the shell command that install is expected to write for the mcp role, with the state
  // file, socket and state folder all under state_dir.
  std::string mcpCommand(const std::string& state_dir) const {
    return stateShellCommand(binary(), "mcp",
                             StateLocations{state_dir + "/agent-vantrel-state.json",
                                            state_dir + "/agent-vantrel.sock", state_dir});
  }

  TempDir tmp_;
  std::string home_, proj_;
  std::map<std::string, std::string> env_;
};

TEST_F(AgentCli, ClaudeSeesTheProjectAndUserServer) {
  auto claude = findTool("VANTREL_CLAUDE_CLI", "claude");
  if (!claude) GTEST_SKIP() << "claude (npm @anthropic-ai/claude-code) not installed";

  // Project install comes first: the tool must report project scope and the sh -lc command, with
  // state under the project's .agent-vantrel.
  ASSERT_EQ(vt({"install"}).status, 0);
  RunResult r = tool(*claude, {"mcp", "get", "agent-vantrel"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.out.find("Scope: Project config"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("Command: sh\n"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("Args: -lc " + mcpCommand(proj_ + "/.agent-vantrel") + "\n"),
            std::string::npos) << r.out;
  ASSERT_EQ(vt({"uninstall"}).status, 0);
  r = tool(*claude, {"mcp", "get", "agent-vantrel"});
  // After uninstall the tool no longer finds the server and exits non-zero.
  EXPECT_NE(r.status, 0) << r.out;

  // With --user, both the entry and the state folder move to the scratch home.
  ASSERT_EQ(vt({"install", "--user"}).status, 0);
  r = tool(*claude, {"mcp", "get", "agent-vantrel"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.out.find("Scope: User config"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("Args: -lc " + mcpCommand(home_ + "/.agent-vantrel") + "\n"),
            std::string::npos) << r.out;
  r = tool(*claude, {"mcp", "list"});
  // mcp list prints each server as its name followed by its command line.
  EXPECT_NE(r.out.find("agent-vantrel: sh -lc " + mcpCommand(home_ + "/.agent-vantrel")),
            std::string::npos) << r.out;
}

TEST_F(AgentCli, CodexSeesTheUserServer) {
  auto codex = findTool("VANTREL_CODEX_CLI", "codex");
  if (!codex) GTEST_SKIP() << "codex (npm @openai/codex) not installed";

  // Codex reads a project's .codex/ only once the project is trusted, so the
  // user-level file is the one it shows here.
  testing::spit(home_ + "/.codex/config.toml", "model = \"o3\"\n\n[mcp_servers.other]\ncommand = \"x\"\n");
  // The user file already lists another server, which must survive install.
  ASSERT_EQ(vt({"install", "--codex", "--user"}).status, 0);
  RunResult r = tool(*codex, {"mcp", "list", "--json"});
  ASSERT_EQ(r.status, 0) << r.err;
  auto list = json::parse(r.out);
  ASSERT_TRUE(list.ok()) << r.out;
  const json::Value* ours = nullptr;
  // Our entry is found by its name field; items without a name are skipped.
  for (const auto& s : list->items)
    if (s.find("name") && s.find("name")->text == "agent-vantrel") ours = &s;
  ASSERT_NE(ours, nullptr) << r.out;
  // Exactly two servers remain, the existing one and ours, so install added no second entry.
  EXPECT_EQ(list->items.size(), 2u);
  const json::Value* transport = ours->find("transport");
  ASSERT_NE(transport, nullptr);
  EXPECT_EQ(transport->find("command")->text, "sh");
  const json::Value* args = transport->find("args");
  ASSERT_EQ(args->items.size(), 2u);
  EXPECT_EQ(args->items[0].text, "-lc");
  EXPECT_EQ(args->items[1].text, mcpCommand(home_ + "/.agent-vantrel"));

  ASSERT_EQ(vt({"uninstall", "--codex", "--user"}).status, 0);
  r = tool(*codex, {"mcp", "list", "--json"});
  ASSERT_EQ(r.status, 0) << r.err;
  // The raw output is searched, so a leftover entry is caught whatever shape the JSON has.
  EXPECT_EQ(r.out.find("\"agent-vantrel\""), std::string::npos) << r.out;
}

// Files that Codex reads (TOML 1.1) go through install and uninstall, and
// Codex still reads what they leave.
TEST_F(AgentCli, CodexReadsWhatInstallWroteOverNewerSyntax) {
  auto codex = findTool("VANTREL_CODEX_CLI", "codex");
  if (!codex) GTEST_SKIP() << "codex (npm @openai/codex) not installed";

  // Each text in turn is the whole user config. The loop installs, checks that the tool lists the
  // server, uninstalls, and checks that the server is gone.
  const char* files[] = {
      "x = { a = 1,\n  b = 2, }\n",
      "s = \"\\e[1m\\x41\"\n",
      "t = 07:32\n",
  };
  for (const char* text : files) {
    testing::spit(home_ + "/.codex/config.toml", text);
    RunResult r = vt({"install", "--codex", "--user"});
    ASSERT_EQ(r.status, 0) << text << r.err;
    r = tool(*codex, {"mcp", "list", "--json"});
    ASSERT_EQ(r.status, 0) << text << r.err;
    EXPECT_NE(r.out.find("\"agent-vantrel\""), std::string::npos) << text << r.out;
    r = vt({"uninstall", "--codex", "--user"});
    ASSERT_EQ(r.status, 0) << text << r.err;
    r = tool(*codex, {"mcp", "list", "--json"});
    ASSERT_EQ(r.status, 0) << text << r.err;
    EXPECT_EQ(r.out.find("\"agent-vantrel\""), std::string::npos) << text << r.out;
  }
}

}  // namespace
}  // namespace vantrel::install
