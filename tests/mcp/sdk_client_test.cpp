// The official MCP TypeScript SDK client, installed from the npm registry at
// the version pinned in tests/mcp/sdk-client/package-lock.json, drives
// `agent-vantrel mcp` end to end. Skipped (with the reason) when Node.js or
// npm is missing or the package cannot be installed.
#include <gtest/gtest.h>

#include <sys/wait.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <string>

#include "mcp_process.h"

namespace vantrel::mcp::testing {
namespace {

std::string shellQuote(const std::string& s) {
  std::string out = "'";
  for (char c : s) {
    if (c == '\'')
      out += "'\\''";
    else
      out += c;
  }
  return out + "'";
}

// Runs a shell command; returns its exit status and fills `output` with
// standard output and standard error together.
int run(const std::string& command, std::string& output) {
  output.clear();
  FILE* f = ::popen((command + " 2>&1").c_str(), "r");
  if (!f) return -1;
  char buf[4096];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) output.append(buf, n);
  int status = ::pclose(f);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

TEST(SdkClient, DrivesTheServerEndToEnd) {
  const std::string folder = std::string(VANTREL_SOURCE_DIR) + "/tests/mcp/sdk-client";
  std::string out;
  if (run("command -v node && command -v npm", out) != 0)
    GTEST_SKIP() << "Node.js or npm is not installed; the SDK client test needs both";
  if (!std::filesystem::exists(folder + "/node_modules/@modelcontextprotocol/sdk/package.json")) {
    if (run("cd " + shellQuote(folder) + " && timeout 600 npm ci --no-audit --no-fund", out) != 0)
      GTEST_SKIP() << "npm ci failed (registry unreachable?):\n" << out;
  }
  StateDir dir;
  int status = run("cd " + shellQuote(folder) + " && timeout 300 node client.mjs " +
                       shellQuote(VANTREL_BINARY) + " " + shellQuote(dir.path),
                   out);
  EXPECT_EQ(status, 0) << out;
  std::cout << out;
}

}  // namespace
}  // namespace vantrel::mcp::testing
