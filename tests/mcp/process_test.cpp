// `agent-vantrel mcp` as an agent runs it: a child process on pipes, talking
// to a real daemon on a private socket.
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "mcp_process.h"

namespace vantrel::mcp::testing {
namespace {

const std::string kInit =
    R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{"protocolVersion":"2025-06-18","capabilities":{},"clientInfo":{"name":"t","version":"1"}}})";
const std::string kInitialized = R"({"jsonrpc":"2.0","method":"notifications/initialized"})";

// A golden reply may hold "{SCORE}" where the daemon's similarity goes: a
// number with exactly three decimals.
bool matches(std::string_view want, std::string_view got) {
  constexpr std::string_view kScore = "{SCORE}";
  for (;;) {
    size_t at = want.find(kScore);
    if (at == std::string_view::npos) return want == got;
    if (got.substr(0, at) != want.substr(0, at)) return false;
    got.remove_prefix(at);
    want.remove_prefix(at + kScore.size());
    size_t i = (!got.empty() && got[0] == '-') ? 1 : 0;
    size_t digits = i;
    while (digits < got.size() && std::isdigit(static_cast<unsigned char>(got[digits]))) ++digits;
    if (digits == i || digits + 4 > got.size() || got[digits] != '.') return false;
    for (size_t k = digits + 1; k < digits + 4; ++k)
      if (!std::isdigit(static_cast<unsigned char>(got[k]))) return false;
    got.remove_prefix(digits + 4);
  }
}

TEST(McpProcess, GoldenSession) {
  std::ifstream file(std::string(VANTREL_SOURCE_DIR) + "/tests/mcp/golden/session.txt");
  ASSERT_TRUE(file.good());
  StateDir dir;
  McpProcess p;
  p.start(dir, {"AGENT_VANTREL_SCOPE=repo:/golden", "AGENT_VANTREL_AUTHOR=golden-agent"});
  std::string line;
  int n = 0;
  while (std::getline(file, line)) {
    ++n;
    if (line.rfind("> ", 0) == 0) {
      ASSERT_TRUE(p.writeLine(line.substr(2))) << "line " << n;
    } else if (line.rfind("< ", 0) == 0) {
      auto got = p.readLine();
      ASSERT_TRUE(got.has_value()) << "no reply for golden line " << n << "\nstderr: " << p.err_text;
      EXPECT_TRUE(matches(line.substr(2), *got)) << "golden line " << n << "\nwant: " << line.substr(2)
                                                  << "\ngot:  " << *got;
    }
  }
  EXPECT_EQ(p.finish(), 0) << p.err_text;
  EXPECT_EQ(p.out_buf, "");  // nothing beyond the golden replies
}

TEST(McpProcess, ExitStatuses) {
  struct Case {
    const char* name;
    std::string input;
    int status;
  };
  const std::vector<Case> cases = {
      {"no input", "", 1},
      {"end before initialize", "{}\n", 1},
      {"end before initialized", kInit + "\n", 1},
      {"end after the handshake", kInit + "\n" + kInitialized + "\n", 0},
      {"final line without newline", kInit + "\n" + kInitialized + "\n" + R"({"jsonrpc":"2.0","id":2,"method":"ping"})", 0},
      {"line of 65,536 bytes", kInit + "\n" + kInitialized + "\n" + std::string(65536, ' ') + "\n", 0},
  };
  StateDir dir;
  for (const auto& c : cases) {
    McpProcess p;
    p.start(dir);
    ASSERT_TRUE(p.write(c.input)) << c.name;
    EXPECT_EQ(p.finish(), c.status) << c.name << "\nstderr: " << p.err_text;
    if (c.status == 1) {
      EXPECT_EQ(p.err_text.rfind("error: ", 0), 0u) << c.name << ": " << p.err_text;
    }
  }
  // The final line without a newline was answered.
  McpProcess p;
  p.start(dir);
  ASSERT_TRUE(p.write(kInit + "\n" + kInitialized + "\n" + R"({"jsonrpc":"2.0","id":2,"method":"ping"})"));
  EXPECT_EQ(p.finish(), 0);
  EXPECT_NE(p.out_buf.find("{\"jsonrpc\":\"2.0\",\"result\":{},\"id\":2}\n"), std::string::npos) << p.out_buf;
}

// A line too long for the input buffer is read to its end and answered, and
// the session keeps its tools.
TEST(McpProcess, OverLongLinesAreAnsweredAndTheSessionGoesOn) {
  auto record = [](std::string_view id, std::string_view body) {
    return R"({"jsonrpc":"2.0","id":)" + std::string(id) +
           R"(,"method":"tools/call","params":{"name":"record","arguments":{"kind":"finding","body":")" +
           std::string(body) + "\"}}}";
  };
  auto tooLarge = [](size_t bytes, std::string_view id) {
    return R"({"jsonrpc":"2.0","result":{"content":[{"type":"text","text":"body too large: )" + std::to_string(bytes) +
           R"( bytes (at most 32768, escapes counted); record a summary and refer to the file instead"}],"isError":true},"id":)" +
           std::string(id) + "}";
  };
  const std::string parse_error = R"({"jsonrpc":"2.0","error":{"code":-32700,"message":"Parse error"},"id":null})";
  StateDir dir;
  McpProcess p;
  p.start(dir, {"AGENT_VANTREL_SCOPE=repo:/long"});
  ASSERT_TRUE(p.writeLine(kInit));
  ASSERT_TRUE(p.readLine().has_value());
  ASSERT_TRUE(p.writeLine(kInitialized));
  // Each line gets one reply line, and the next line is read after it.
  auto ask = [&p](const std::string& line) {
    EXPECT_TRUE(p.writeLine(line));
    auto got = p.readLine();
    EXPECT_TRUE(got.has_value()) << p.err_text;
    return got.value_or("");
  };

  EXPECT_EQ(ask(record("2", std::string(70'000, 'a'))), tooLarge(70'000, "2"));
  EXPECT_EQ(ask(R"({"jsonrpc":"2.0","id":3,"method":"ping"})"), R"({"jsonrpc":"2.0","result":{},"id":3})");
  // Not a record call: the parse error.
  EXPECT_EQ(ask(R"({"jsonrpc":"2.0","id":4,"method":"tools/call","params":{"name":"recall","arguments":{"query":")" +
                std::string(70'000, 'q') + "\"}}}"),
            parse_error);
  // 50 MB of garbage, then a 50 MB body with the id last.
  EXPECT_EQ(ask(std::string(50 << 20, '#')), parse_error);
  EXPECT_EQ(ask(R"({"jsonrpc":"2.0","method":"tools/call","params":{"name":"supersede","arguments":{"supersedes":1,"kind":"note","body":")" +
                std::string(50 << 20, 'b') + R"("}},"id":"last"})"),
            tooLarge(50 << 20, "\"last\""));
  // The tools still work.
  EXPECT_EQ(ask(record("5", "the long line was skipped")),
            R"({"jsonrpc":"2.0","result":{"content":[{"type":"text","text":"Recorded #1."}]},"id":5})");
  EXPECT_EQ(p.finish(), 0) << p.err_text;
  EXPECT_EQ(p.out_buf, "");
}

TEST(McpProcess, NoDaemonMeansExitBeforeReadingInput) {
  StateDir dir;
  // A socket in a directory that does not exist: no daemon can listen there.
  McpProcess p;
  p.start(dir, {}, dir.path + "/missing/agent-vantrel.sock");
  ASSERT_TRUE(p.writeLine(kInit));
  EXPECT_EQ(p.finish(), 1);
  EXPECT_EQ(p.out_buf, "");
  EXPECT_NE(p.err_text.find("DaemonUnreachable"), std::string::npos) << p.err_text;
}

TEST(McpProcess, DaemonRestartedBetweenCalls) {
  StateDir dir;
  McpProcess p;
  p.start(dir, {"AGENT_VANTREL_SCOPE=repo:/restart"});
  ASSERT_TRUE(p.writeLine(kInit));
  ASSERT_TRUE(p.readLine().has_value());
  ASSERT_TRUE(p.writeLine(kInitialized));
  ASSERT_TRUE(p.writeLine(
      R"({"jsonrpc":"2.0","id":2,"method":"tools/call","params":{"name":"record","arguments":{"kind":"finding","body":"the flaky test depends on the wall clock"}}})"));
  auto rec = p.readLine();
  ASSERT_TRUE(rec.has_value());
  EXPECT_EQ(*rec, R"({"jsonrpc":"2.0","result":{"content":[{"type":"text","text":"Recorded #1."}]},"id":2})");

  // The daemon goes away; the next call starts a new one, which reads the state file.
  dir.stopDaemon();
  ::usleep(200'000);
  ASSERT_TRUE(p.writeLine(
      R"({"jsonrpc":"2.0","id":3,"method":"tools/call","params":{"name":"timeline","arguments":{}}})"));
  auto tl = p.readLine();
  ASSERT_TRUE(tl.has_value());
  EXPECT_EQ(*tl,
            R"({"jsonrpc":"2.0","result":{"content":[{"type":"text","text":"#1 [finding] (created just now)\nthe flaky test depends on the wall clock"}]},"id":3})");
  EXPECT_EQ(p.finish(), 0) << p.err_text;
}

}  // namespace
}  // namespace vantrel::mcp::testing
