/*
 * Tests the MCP server's line-based JSON-RPC serving: the handshake, the message loop, readLine,
 * the line-length limit, write failures and failed allocations. Session feeds an in-memory input
 * through a LineReader in small chunks and keeps each sink call as one output line, while a
 * FakeDaemon returns queued replies and records what was sent. Most tests call serve for a whole
 * session. Others run handshake first and then messageLoop, so faults are armed only for the loop.
 * OomSession collects output in a pre-reserved string and arms failing allocations around the call
 * under test.
 */
#include "mcp/server.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "fake_daemon.h"
#include "mcp/failing_alloc.h"

namespace vantrel::mcp::server {
namespace {

using testing::FakeDaemon;

// Serves a session over in-memory input, read in chunks of `chunk` bytes so
// lines straddle reads.
struct Session {
  // Declared before bridge on purpose: members are initialized in declaration order, and bridge is
  // built from daemon.bridge().
  FakeDaemon daemon;
  Bridge bridge = daemon.bridge();
  Server server;
  std::string input;
  // Index of the next input byte to hand out; it only grows.
  size_t pos = 0;
  // Caps every read, so even a short ping line is split over several reads and readLine must join
  // the pieces.
  size_t chunk = 7;
  // When set, a read at the end of input returns ReadFailed instead of zero bytes. Zero bytes is
  // what the tests see as EndOfStream.
  bool read_fails = false;
  // A failed write is not stored in out, so out holds only the lines that got through.
  int writes_to_fail = 0;  // the next this many writes fail
  // One entry per successful sink call. The tests count replies by its size, with index 0 usually
  // being the initialize reply.
  std::vector<std::string> out;

  LineReader reader() {
    LineReader r;
    // Each read hands out the smallest of the caller's buffer size, chunk, and the bytes left.
    // Example: with 100 bytes of input, pos 98 and chunk 7, the read gives 2; the next read gives
    // 0.
    r.read = [this](char* buf, size_t n) -> Result<size_t> {
      // The failure is reported only after every input byte has been handed out, so all lines are
      // served before the error.
      if (pos == input.size() && read_fails) return Error::ReadFailed;
      size_t take = std::min({n, chunk, input.size() - pos});
      std::copy_n(input.data() + pos, take, buf);
      pos += take;
      return take;
    };
    return r;
  }
  json_rpc::Sink sink() {
    // Fails while writes_to_fail is positive, counting it down; otherwise it copies the line into
    // out.
    return [this](std::string_view s) -> Status {
      if (writes_to_fail > 0) {
        --writes_to_fail;
        return Error::WriteFailed;
      }
      out.emplace_back(s);
      return {};
    };
  }
  // Points the server's tool pack at this session's bridge. The pointer refers into this Session,
  // so the Session must outlive the call.
  Status serve(std::string in) {
    input = std::move(in);
    server.pack.bridge = &bridge;
    LineReader r = reader();
    return server::serve(server, r, sink());
  }
};

// Unlike the process test's copy, this one ends in a newline, so it can be joined directly with
// the next line.
const std::string kInit =
    R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{"protocolVersion":"2025-06-18","capabilities":{},"clientInfo":{"name":"t","version":"1"}}})"
    "\n";
const std::string kInitialized = R"({"jsonrpc":"2.0","method":"notifications/initialized"})"
                                 "\n";

// The id is inserted as raw JSON, so string ids need their quotes. err(-32601, "Method not found",
// "\"a\"") gives ...,"id":"a"}\n.
std::string err(int code, std::string_view message, std::string_view id) {
  return R"({"jsonrpc":"2.0","error":{"code":)" + std::to_string(code) + R"(,"message":")" +
         std::string(message) + R"("},"id":)" + std::string(id) + "}\n";
}

// The notification gets no reply, so two lines come back: the initialize reply and the ping reply.
TEST(Session, HandshakeThenLoopToEndOfInput) {
  Session s;
  Status st = s.serve(kInit + kInitialized +
                      R"({"jsonrpc":"2.0","id":2,"method":"ping"})"
                      "\n");
  ASSERT_TRUE(st.ok()) << errorName(st.error());
  ASSERT_EQ(s.out.size(), 2u);
  auto init = json::parse(s.out[0]);
  ASSERT_TRUE(init.ok());
  const json::Value* result = init->find("result");
  ASSERT_NE(result, nullptr);
  // The prefix is compared byte for byte, so member order and the server name and version are
  // fixed by this check.
  EXPECT_EQ(s.out[0].rfind(R"({"jsonrpc":"2.0","result":{"protocolVersion":"2025-06-18","capabilities":{"tools":{}},"serverInfo":{"name":"agent-vantrel","version":"0.4.3"},"instructions":")", 0), 0u);
  // The last ten characters are `},"id":1}` plus the newline: the instructions string closes and
  // the id comes last.
  EXPECT_EQ(s.out[0].substr(s.out[0].size() - 10), "},\"id\":1}\n");
  EXPECT_EQ(result->find("instructions")->text, tool_pack::kInstructions);
  EXPECT_EQ(s.out[1], "{\"jsonrpc\":\"2.0\",\"result\":{},\"id\":2}\n");
}

// Only exact known strings are echoed back. An older version, a trailing space or an empty string
// falls back to 2025-11-25.
TEST(Session, VersionNegotiation) {
  EXPECT_EQ(negotiateVersion("2025-11-25"), "2025-11-25");
  EXPECT_EQ(negotiateVersion("2025-06-18"), "2025-06-18");
  EXPECT_EQ(negotiateVersion("2025-03-26"), "2025-03-26");
  EXPECT_EQ(negotiateVersion("2024-11-05"), "2025-11-25");
  EXPECT_EQ(negotiateVersion("2025-03-26 "), "2025-11-25");
  EXPECT_EQ(negotiateVersion(""), "2025-11-25");
}

// Before the handshake: garbage gets a parse error, an array gets Invalid Request, tools/list is
// unknown, and ping works. The early initialized notification and the response object get nothing.
// A numeric version and missing params are Invalid params. An unknown version string is still
// accepted and answered with 2025-11-25. Seven replies in all.
TEST(Session, FirstPhase) {
  Session s;
  Status st = s.serve(
      "garbage\n"
      "[1]\n"
      R"({"jsonrpc":"2.0","id":"a","method":"tools/list"})" "\n"
      R"({"jsonrpc":"2.0","id":3,"method":"ping"})" "\n"
      R"({"jsonrpc":"2.0","method":"notifications/initialized"})" "\n"
      R"({"jsonrpc":"2.0","result":{},"id":9})" "\n"
      R"({"jsonrpc":"2.0","id":4,"method":"initialize","params":{"protocolVersion":20250618}})" "\n"
      R"({"jsonrpc":"2.0","id":5,"method":"initialize"})" "\n"
      R"({"jsonrpc":"2.0","id":6,"method":"initialize","params":{"protocolVersion":"1999-01-01"}})" "\n" +
      kInitialized);
  ASSERT_TRUE(st.ok());
  ASSERT_EQ(s.out.size(), 7u);
  EXPECT_EQ(s.out[0], err(-32700, "Parse error", "null"));
  EXPECT_EQ(s.out[1], err(-32600, "Invalid Request", "null"));
  EXPECT_EQ(s.out[2], err(-32601, "Method not found", "\"a\""));
  EXPECT_EQ(s.out[3], "{\"jsonrpc\":\"2.0\",\"result\":{},\"id\":3}\n");
  EXPECT_EQ(s.out[4], err(-32602, "Invalid params", "4"));
  EXPECT_EQ(s.out[5], err(-32602, "Invalid params", "5"));
  EXPECT_NE(s.out[6].find(R"("protocolVersion":"2025-11-25")"), std::string::npos);
  EXPECT_NE(s.out[6].find(R"(,"id":6})"), std::string::npos);
}

// Between the initialize reply and notifications/initialized, only ping is answered. Garbage,
// tools/list, a second initialize, a tool call and another notification are all silently dropped.
// The three replies are initialize, ping 5 and, after the handshake, tools/list 6.
TEST(Session, SecondPhaseAnswersOnlyPing) {
  Session s;
  Status st = s.serve(kInit +
                      "garbage\n"
                      R"({"jsonrpc":"2.0","id":2,"method":"tools/list"})" "\n"
                      R"({"jsonrpc":"2.0","id":3,"method":"initialize","params":{"protocolVersion":"2025-11-25"}})" "\n"
                      R"({"jsonrpc":"2.0","id":4,"method":"tools/call","params":{"name":"done","arguments":{"id":1}}})" "\n"
                      R"({"jsonrpc":"2.0","method":"notifications/cancelled"})" "\n"
                      R"({"jsonrpc":"2.0","id":5,"method":"ping"})" "\n" +
                      kInitialized +
                      R"({"jsonrpc":"2.0","id":6,"method":"tools/list"})" "\n");
  ASSERT_TRUE(st.ok());
  ASSERT_EQ(s.out.size(), 3u);
  EXPECT_EQ(s.out[1], "{\"jsonrpc\":\"2.0\",\"result\":{},\"id\":5}\n");
  EXPECT_EQ(s.out[2], R"({"jsonrpc":"2.0","result":)" + tool_pack::listResultJson() + R"(,"id":6})" "\n");
  // The dropped tools/call for done never reached the daemon.
  EXPECT_TRUE(s.daemon.sent.empty());
}

TEST(Session, EndsAndExitStatuses) {
  struct Case {
    const char* name;
    std::string input;
    bool read_fails;
    // When ok is true the error member is not compared; it is checked only for cases expected to
    // fail.
    bool ok;  // a normal end (status 0)
    Error error;
  };
  const std::vector<Case> cases = {
      {"empty input", "", false, false, Error::EndOfStream},
      {"end before initialize", "garbage\n", false, false, Error::EndOfStream},
      {"end before initialized", kInit, false, false, Error::EndOfStream},
      {"read failure in the handshake", kInit, true, false, Error::ReadFailed},
      {"end after the handshake", kInit + kInitialized, false, true, Error::Unexpected},
      {"read failure after the handshake", kInit + kInitialized, true, true, Error::Unexpected},
      // A line too long to hold is skipped, and the input's end decides.
      {"over-long line first", std::string(65536, ' ') + "\n", false, false, Error::EndOfStream},
      {"over-long line later", kInit + kInitialized + std::string(70000, 'x'), false, true, Error::Unexpected},
  };
  for (const auto& c : cases) {
    Session s;
    // With 4096-byte reads the 70,000-byte line takes 18 reads instead of 10,000 reads of 7 bytes.
    s.chunk = 4096;
    s.read_fails = c.read_fails;
    Status st = s.serve(c.input);
    EXPECT_EQ(st.ok(), c.ok) << c.name;
    // The error is compared only when both expected and actual results failed; a mismatch in ok is
    // already reported above.
    if (!c.ok && !st.ok()) {
      EXPECT_EQ(st.error(), c.error) << c.name << ": " << errorName(st.error());
    }
  }
}

TEST(Session, LineLengthLimitAndFinalLine) {
  // A line of exactly 65,535 bytes before its newline is handled.
  std::string ping = R"({"jsonrpc":"2.0","id":7,"method":"ping"})";
  // The padding is spaces after the closing brace. Trailing whitespace is valid JSON, so the
  // 65,535-byte line still parses as ping 7.
  std::string padded = ping + std::string(65535 - ping.size(), ' ');
  ASSERT_EQ(padded.size(), 65535u);
  Session s;
  // With 1000-byte reads the padded line spans 66 reads.
  s.chunk = 1000;
  Status st = s.serve(kInit + kInitialized + padded + "\n" +
                      R"({"jsonrpc":"2.0","id":8,"method":"ping"})");  // no final newline
  ASSERT_TRUE(st.ok()) << errorName(st.error());
  ASSERT_EQ(s.out.size(), 3u);
  EXPECT_EQ(s.out[1], "{\"jsonrpc\":\"2.0\",\"result\":{},\"id\":7}\n");
  EXPECT_EQ(s.out[2], "{\"jsonrpc\":\"2.0\",\"result\":{},\"id\":8}\n");

  // One byte more is too long to hold: skipped as unparsable, and the
  // session goes on.
  Session t;
  t.chunk = 1000;
  // The extra space makes 65,536 bytes before the newline, one over the limit.
  st = t.serve(kInit + kInitialized + padded + " \n" + R"({"jsonrpc":"2.0","id":8,"method":"ping"})");
  ASSERT_TRUE(st.ok()) << errorName(st.error());
  ASSERT_EQ(t.out.size(), 3u);
  // The line holds a valid ping with id 7, yet the reply carries a null id: an over-long line that
  // is not a record call is answered as unparsable.
  EXPECT_EQ(t.out[1], err(-32700, "Parse error", "null"));
  EXPECT_EQ(t.out[2], "{\"jsonrpc\":\"2.0\",\"result\":{},\"id\":8}\n");
}

// A ping with id 3 and its exact reply. It is placed after the line under test to show the loop
// went on reading.
const std::string kPing3 = R"({"jsonrpc":"2.0","id":3,"method":"ping"})" "\n";
const std::string kPong3 = R"({"jsonrpc":"2.0","result":{},"id":3})" "\n";

// The daemon's refusal of an over-bound body, as the record tool passes it on.
std::string bodyTooLarge(size_t bytes, std::string_view id) {
  // The byte count and the 32,768 limit appear verbatim in the tool's error text, which comes back
  // as a result with isError rather than a JSON-RPC error.
  return R"({"jsonrpc":"2.0","result":{"content":[{"type":"text","text":"body too large: )" + std::to_string(bytes) +
         R"( bytes (at most 32768, escapes counted); record a summary and refer to the file instead"}],"isError":true},"id":)" +
         std::string(id) + "}\n";
}

// No trailing newline. Both the id and the body are inserted raw, so the caller supplies JSON text
// that is already escaped.
std::string recordCall(std::string_view id, std::string_view body) {
  return R"({"jsonrpc":"2.0","id":)" + std::string(id) +
         R"(,"method":"tools/call","params":{"name":"record","arguments":{"kind":"note","body":")" + std::string(body) +
         "\"}}}";
}

// A line too long to hold is read to its end and answered; the next line is
// read as usual.
TEST(Session, OverLongLinesInTheLoop) {
  const std::string a70k(70'000, 'a');
  // A line of exactly 65,536 bytes: the shortest that cannot be held.
  std::string shortest = recordCall("2", "");
  // The first call measures the fixed part with an empty body; the body is then padded so the
  // whole line is exactly 65,536 bytes.
  shortest = recordCall("2", std::string(65'536 - shortest.size(), 'b'));
  ASSERT_EQ(shortest.size(), 65'536u);
  // Escapes as a reply carries them: 30,000 plain bytes, 5,000 two-byte
  // escapes, 2,000 six-byte ones, and two- and four-byte characters written
  // as \u escapes count as their UTF-8 bytes.
  const std::string escaped = std::string(30'000, 'c') + [] {
    std::string e;
    for (int i = 0; i < 5000; ++i) e += "\\\"";
    for (int i = 0; i < 2000; ++i) e += "\\u0001";
    for (int i = 0; i < 1000; ++i) e += "\\u00e9\\ud83d\\ude00\\/";
    return e;
  }();
  const size_t escaped_bytes = 30'000 + 5000 * 2 + 2000 * 6 + 1000 * (2 + 4 + 1);
  struct Case {
    const char* name;
    std::string line;
    std::string reply;
  };
  const std::string parse_error = err(-32700, "Parse error", "null");
  // Only a record or supersede call with a string body and a usable id gets the size refusal.
  // Every other over-long line gets the parse error with a null id.
  const std::vector<Case> cases = {
      {"record, body of 70 KB", recordCall("2", a70k), bodyTooLarge(70'000, "2")},
      {"line of 65,536 bytes", shortest, bodyTooLarge(65'536 - recordCall("2", "").size(), "2")},
      {"supersede, id and name after the body, escapes counted",
       R"({"jsonrpc":"2.0","method":"tools/call","params":{"arguments":{"body":")" + escaped +
           R"(","kind":"decision","supersedes":4},"name":"supersede"},"id":"call-7"})",
       bodyTooLarge(escaped_bytes, "\"call-7\"")},
      {"record, string id with escapes", recordCall(R"("a\"\u00e9")", a70k), bodyTooLarge(70'000, "\"a\\\"\u00e9\"")},
      {"record, negative id", recordCall("-9223372036854775808", a70k), bodyTooLarge(70'000, "-9223372036854775808")},
      // Whatever else made the line long, it gets the parse error.
      {"record whose body fits, refs long",
       R"({"jsonrpc":"2.0","id":2,"method":"tools/call","params":{"name":"record","arguments":{"kind":"note","body":"b","refs":[")" +
           a70k + R"("]}}})",
       parse_error},
      {"recall with a long query",
       R"({"jsonrpc":"2.0","id":2,"method":"tools/call","params":{"name":"recall","arguments":{"query":")" + a70k + R"("}}})",
       parse_error},
      {"ping with long params", R"({"jsonrpc":"2.0","id":2,"method":"ping","params":{"x":")" + a70k + R"("}})", parse_error},
      {"record, body an array",
       R"({"jsonrpc":"2.0","id":2,"method":"tools/call","params":{"name":"record","arguments":{"body":[")" + a70k + R"("]}}})",
       parse_error},
      {"record with a null id", recordCall("null", a70k), parse_error},
      {"record without an id",
       R"({"jsonrpc":"2.0","method":"tools/call","params":{"name":"record","arguments":{"body":")" + a70k + R"("}}})",
       parse_error},
      {"record, the line cut short", recordCall("2", a70k).substr(0, 70'050), parse_error},
      {"record, two ids", recordCall("2", a70k).insert(1, R"("id":3,)"), parse_error},
      {"record, invalid UTF-8 in the body", recordCall("2", a70k + "\xff"), parse_error},
      {"garbage", std::string(100'000, '{'), parse_error},
  };
  for (const Case& c : cases) {
    // Three read sizes split the long line at different points; 100,000 hands out the whole line
    // in one read, above the limit.
    for (size_t chunk : {size_t{4096}, size_t{65'536}, size_t{100'000}}) {
      Session s;
      s.chunk = chunk;
      // The three replies are initialize, the reply to the long line and pong 3.
      Status st = s.serve(kInit + kInitialized + c.line + "\n" + kPing3);
      ASSERT_TRUE(st.ok()) << c.name << ": " << errorName(st.error());
      ASSERT_EQ(s.out.size(), 3u) << c.name;
      EXPECT_EQ(s.out[1], c.reply) << c.name << ", chunks of " << chunk;
      EXPECT_EQ(s.out[2], kPong3) << c.name;
      // Every case is answered without contacting the daemon.
      EXPECT_TRUE(s.daemon.sent.empty()) << c.name;
    }
  }
}

// Each phase takes a line too long to hold as it takes an unparsable one.
TEST(Session, OverLongLinesInTheHandshakeAndLast) {
  const std::string record = recordCall("2", std::string(70'000, 'a')) + "\n";
  Session s;
  s.chunk = 10'000;
  // A queued refusal for the one record call whose line fits. The daemon's error text comes back
  // as the same tool error the server builds itself.
  protocol::DaemonResponse refused;
  refused.error = "body too large: 40000 bytes (at most 32768, escapes counted); record a summary and refer to the file instead";
  s.daemon.replies.push_back(refused);
  // A record before initialize, then one between the initialize reply and initialized, then one
  // after the handshake. Then a 40,000-byte body on a line that fits, and a final 90,000-byte call
  // without a newline.
  Status st = s.serve(record + kInit + record + kPing3 + kInitialized + record +
                      recordCall("4", std::string(40'000, 'a')) + "\n" + recordCall("5", std::string(90'000, 'a')));
  ASSERT_TRUE(st.ok()) << errorName(st.error());
  ASSERT_EQ(s.out.size(), 6u);
  // Before initialize: the parse error; between its reply and
  // notifications/initialized: nothing.
  EXPECT_EQ(s.out[0], err(-32700, "Parse error", "null"));
  EXPECT_NE(s.out[1].find("\"protocolVersion\""), std::string::npos);
  EXPECT_EQ(s.out[2], kPong3);
  EXPECT_EQ(s.out[3], bodyTooLarge(70'000, "2"));
  // A line that fits leaves the body to the daemon; the answer is the same.
  EXPECT_EQ(s.out[4], bodyTooLarge(40'000, "4"));
  // The final line, without its newline.
  EXPECT_EQ(s.out[5], bodyTooLarge(90'000, "5"));
  ASSERT_EQ(s.daemon.sent.size(), 1u);
  // The fitting call's body reached the daemon whole; the over-long ones never did.
  EXPECT_EQ(s.daemon.sent[0].body->size(), 40'000u);
}

// In the loop: an empty line gets a parse error and a null id gets Invalid Request. A second
// initialize and resources/list are unknown. A malformed tools/call is Invalid params. The
// case-sensitive name Record and refs without arguments become tool errors. Null arguments plus
// _meta still run timeline, and the response object gets no reply.
TEST(Session, LoopReplies) {
  Session s;
  Status st = s.serve(kInit + kInitialized +
                      "\n"
                      R"({"jsonrpc":"2.0","id":null,"method":"ping"})" "\n"
                      R"({"jsonrpc":"2.0","id":2,"method":"initialize","params":{"protocolVersion":"2025-11-25"}})" "\n"
                      R"({"jsonrpc":"2.0","id":3,"method":"resources/list"})" "\n"
                      R"({"jsonrpc":"2.0","id":4,"method":"tools/call"})" "\n"
                      R"({"jsonrpc":"2.0","id":5,"method":"tools/call","params":[1]})" "\n"
                      R"({"jsonrpc":"2.0","id":6,"method":"tools/call","params":{"name":7}})" "\n"
                      R"({"jsonrpc":"2.0","id":7,"method":"tools/call","params":{"name":"Record","arguments":[1]}})" "\n"
                      R"({"jsonrpc":"2.0","id":8,"method":"tools/call","params":{"name":"refs"}})" "\n"
                      R"({"jsonrpc":"2.0","id":9,"method":"tools/call","params":{"name":"timeline","arguments":null,"_meta":{"progressToken":1}}})" "\n"
                      R"({"jsonrpc":"2.0","result":{},"id":10})" "\n");
  ASSERT_TRUE(st.ok());
  const std::vector<std::string> want = {
      err(-32700, "Parse error", "null"),
      err(-32600, "Invalid Request", "null"),
      err(-32601, "Method not found", "2"),
      err(-32601, "Method not found", "3"),
      err(-32602, "Invalid params", "4"),
      err(-32602, "Invalid params", "5"),
      err(-32602, "Invalid params", "6"),
      R"({"jsonrpc":"2.0","result":{"content":[{"type":"text","text":"unknown tool: Record"}],"isError":true},"id":7})" "\n",
      R"({"jsonrpc":"2.0","result":{"content":[{"type":"text","text":"invalid arguments for tool 'refs'"}],"isError":true},"id":8})" "\n",
      R"({"jsonrpc":"2.0","result":{"content":[{"type":"text","text":"No matching entries."}]},"id":9})" "\n",
  };
  // One extra line for the initialize reply at index 0.
  ASSERT_EQ(s.out.size(), want.size() + 1);
  for (size_t i = 0; i < want.size(); ++i) EXPECT_EQ(s.out[i + 1], want[i]) << i;
  ASSERT_EQ(s.daemon.sent.size(), 1u);
  EXPECT_EQ(s.daemon.sent[0].op, "timeline");
}

// A number beyond a double is still JSON: only where it stands decides what
// it means, and every call gets its answer.
TEST(Session, NumbersBeyondADoubleNeverLoseACall) {
  Session s;
  // The digit 1 followed by 400 zeros, a value no double can hold.
  const std::string huge = "1" + std::string(400, '0');
  Status st = s.serve(kInit + kInitialized +
                      R"({"jsonrpc":"2.0","id":1e400,"method":"ping"})" "\n"
                      R"({"jsonrpc":"2.0","id":-)" + huge + R"(,"method":"ping"})" "\n"
                      R"({"jsonrpc":"2.0","id":2,"method":"tools/call","params":{"name":"recall","arguments":{"query":"q","limit":1e400}}})" "\n"
                      R"({"jsonrpc":"2.0","id":3,"method":"tools/call","params":{"name":"done","arguments":{"id":-)" + huge + R"(}}})" "\n"
                      R"({"jsonrpc":"2.0","id":4,"method":"tools/call","params":{"name":"timeline","arguments":{"x":-1e400},"_meta":{"t":)" + huge + R"(}}})" "\n"
                      R"({"jsonrpc":"2.0","id":5,"method":"ping","x":[1e400]})" "\n");
  ASSERT_TRUE(st.ok());
  // A huge id makes the request invalid with a null id. A huge tool argument becomes a tool error,
  // while huge numbers in ignored places, such as an unknown argument, _meta or an extra member,
  // change nothing.
  const std::vector<std::string> want = {
      err(-32600, "Invalid Request", "null"),
      err(-32600, "Invalid Request", "null"),
      R"({"jsonrpc":"2.0","result":{"content":[{"type":"text","text":"invalid arguments for tool 'recall'"}],"isError":true},"id":2})" "\n",
      R"({"jsonrpc":"2.0","result":{"content":[{"type":"text","text":"invalid arguments for tool 'done'"}],"isError":true},"id":3})" "\n",
      R"({"jsonrpc":"2.0","result":{"content":[{"type":"text","text":"No matching entries."}]},"id":4})" "\n",
      R"({"jsonrpc":"2.0","result":{},"id":5})" "\n",
  };
  ASSERT_EQ(s.out.size(), want.size() + 1);
  for (size_t i = 0; i < want.size(); ++i) EXPECT_EQ(s.out[i + 1], want[i]) << i;
  ASSERT_EQ(s.daemon.sent.size(), 1u);
  EXPECT_EQ(s.daemon.sent[0].op, "timeline");
}

// A recall of four long entries: a reply line of about 240 KB.
protocol::DaemonResponse longHits() {
  protocol::DaemonResponse r = FakeDaemon::ok();
  r.hits.emplace();
  for (uint64_t id = 1; id <= 4; ++id) {
    protocol::ResponseHit h;
    h.id = id;
    h.kind = "note";
    h.body = std::string(60'000, 'a');
    h.freshness = "today";
    r.hits->push_back(h);
  }
  return r;
}

const std::string kRecall =
    R"({"jsonrpc":"2.0","id":2,"method":"tools/call","params":{"name":"recall","arguments":{"query":"q"}}})" "\n";

const std::string kList4 = R"({"jsonrpc":"2.0","id":4,"method":"tools/list"})" "\n";

// The sink keeps the output in memory reserved beforehand, so the test's own
// bookkeeping never meets the failing allocations.
struct OomSession : Session {
  std::string wire;
  bool failure_met = false;  // whether the armed failure happened at all
  OomSession() {
    // Reserving 4 MiB up front lets the 240 KB reply and the rest be appended without the test
    // allocating while failures are armed.
    wire.reserve(4 << 20);
    daemon.sent.reserve(8);
  }
  // arm runs just before serve so only the server's allocations are hit; failure_met is recorded
  // as soon as serve returns.
  Status serveFailing(const std::function<void()>& arm) {
    server.pack.bridge = &bridge;
    LineReader r = reader();
    json_rpc::Sink sink = [this](std::string_view l) -> Status {
      wire.append(l);
      return {};
    };
    arm();
    Status st = server::serve(server, r, sink);
    failure_met = vantrel::testing::stopFailingAllocations();
    return st;
  }
  // Splits the wire at each newline and keeps the newline on each piece, so pieces compare
  // directly with err() and kPong3.
  std::vector<std::string> lines() const {
    std::vector<std::string> out;
    for (size_t at = 0; at < wire.size();) {
      size_t nl = wire.find('\n', at);
      out.push_back(wire.substr(at, nl + 1 - at));
      at = nl + 1;
    }
    return out;
  }
};

TEST(SessionOutOfMemory, AReplyThatCannotBeBuiltAnswersToolExecutionFailed) {
  OomSession s;
  s.daemon.replies.push_back(longHits());
  s.input = kInit + kInitialized + kRecall + kPing3;
  vantrel::testing::FailingAllocations guard;
  // Only the recall reply is expected to exceed the threshold; the initialize and ping replies
  // still come back whole.
  Status st = s.serveFailing([] { vantrel::testing::failAllocationsOver(100'000); });
  ASSERT_TRUE(st.ok()) << errorName(st.error());
  const std::vector<std::string> got = s.lines();
  // Initialize, the tool's failure text with id 2, then pong: the failed reply does not end the
  // session.
  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(got[1],
            R"({"jsonrpc":"2.0","result":{"content":[{"type":"text","text":"tool execution failed"}],"isError":true},"id":2})"
            "\n");
  EXPECT_EQ(got[2], kPong3);
}

// Every allocation of a whole session fails in turn. The session never
// crashes, and each request gets the answer its phase gives: a line that
// could not be read for want of memory counts as unparsable.
TEST(SessionOutOfMemory, AnyFailedAllocationLeavesEveryRequestAnswered) {
  const std::string parse_error = err(-32700, "Parse error", "null");
  // Each counter must end above zero, proving failures landed in the tool call and in both
  // handshake steps.
  size_t tool_failed = 0, initialize_lost = 0, initialized_lost = 0;
  // Run k fails only the k-th allocation of a fresh session. The loop stops at the first k past
  // the session's last allocation; the 100,000 cap stops a runaway loop.
  for (long k = 0;; ++k) {
    ASSERT_LT(k, 100'000) << "the session never completed";
    OomSession s;
    s.daemon.replies.push_back(longHits());
    s.input = kInit + kInitialized + kRecall + kList4 + kPing3;
    Status st = s.serveFailing([k] { vantrel::testing::failAllocation(k); });
    const std::vector<std::string> got = s.lines();
    const std::string at = "k=" + std::to_string(k);
    if (!s.failure_met) {
      // k lies beyond the session's last allocation: every reply is whole.
      ASSERT_TRUE(st.ok()) << at;
      ASSERT_EQ(got.size(), 4u) << at;
      EXPECT_NE(got[1].find("aaaa"), std::string::npos);
      EXPECT_NE(got[2].find("\"tools\":[{"), std::string::npos);
      EXPECT_EQ(got[3], kPong3);
      break;
    }
    // Failing to reserve the reply line ends serve at once with OutOfMemory, before any reply is
    // written.
    if (!st.ok() && st.error() == Error::OutOfMemory) {
      // Only the reply line, reserved before anything is read.
      EXPECT_TRUE(got.empty()) << at;
      continue;
    }
    if (!st.ok()) {
      // The handshake never completed, so the input ended inside it.
      ASSERT_EQ(st.error(), Error::EndOfStream) << at;
      ASSERT_FALSE(got.empty()) << at;
      if (got[0].find("protocolVersion") != std::string::npos) {
        // notifications/initialized could not be read: the second phase
        // drops such a line, stays, and answers only ping.
        EXPECT_EQ(got, (std::vector<std::string>{got[0], kPong3})) << at;
        ++initialized_lost;
      } else {
        // initialize could not be read or answered: the first phase goes on
        // and knows no tool methods.
        EXPECT_TRUE(got[0] == parse_error || got[0] == err(-32603, "Internal error", "1")) << at << ": " << got[0];
        // Still in the first phase, so recall (id 2) and tools/list (id 4) are unknown methods and
        // ping still works. The trailing initialized notification gets nothing.
        EXPECT_EQ(got, (std::vector<std::string>{got[0], err(-32601, "Method not found", "2"),
                                                 err(-32601, "Method not found", "4"), kPong3}))
            << at;
        ++initialize_lost;
      }
      continue;
    }
    // Initialize, recall, tools/list, ping: four answers in order. A reply
    // that could not be built is the tool's failure text or an internal
    // error with the request's id; a line that could not be read gets the
    // parse error.
    ASSERT_EQ(got.size(), 4u) << at;
    const std::string tool_failed_reply =
        R"({"jsonrpc":"2.0","result":{"content":[{"type":"text","text":"tool execution failed"}],"isError":true},"id":2})"
        "\n";
    // Whether each of the four replies came back complete, checked by its content and its closing
    // id.
    const bool whole[] = {got[0].find("\"protocolVersion\"") != std::string::npos,
                          got[1].find("aaaa") != std::string::npos && got[1].ends_with(",\"id\":2}\n"),
                          got[2].find("\"tools\":[{") != std::string::npos && got[2].ends_with(",\"id\":4}\n"),
                          got[3] == kPong3};
    // The reply for each slot when its build fails. Ping's empty alternative never matches,
    // because every piece ends in a newline, so ping must be pong or the parse error.
    const std::string unbuilt[] = {err(-32603, "Internal error", "1"), tool_failed_reply,
                                   err(-32603, "Internal error", "4"), ""};
    for (size_t i = 0; i < 4; ++i)
      EXPECT_TRUE(whole[i] || got[i] == unbuilt[i] || got[i] == parse_error)
          << at << " reply " << i << ": " << got[i].substr(0, 200);
    if (got[1].find("tool execution failed") != std::string::npos) ++tool_failed;
  }
  EXPECT_GT(tool_failed, 0u) << "no failure landed in the tool call";
  EXPECT_GT(initialize_lost, 0u) << "no failure landed in initialize";
  EXPECT_GT(initialized_lost, 0u) << "no failure landed in notifications/initialized";
}

// Skipping a line allocates nothing, however long the line: 50 MB of
// whitespace and 50 MB of a string cost what a short line costs.
TEST(SessionOutOfMemory, SkippingALineAllocatesNothing) {
  // 50 << 20 is 52,428,800 bytes: first plain whitespace, then a recall call whose query string is
  // that long.
  for (const std::string& line : {std::string(50 << 20, ' '),
                                  R"({"jsonrpc":"2.0","id":2,"method":"tools/call","params":{"name":"recall","arguments":{"query":")" +
                                      std::string(50 << 20, 'q') + R"("}}})"}) {
    OomSession s;
    s.chunk = 65'536;
    s.input = kInit + kInitialized + line + "\n";
    // Set up by hand so the handshake runs first and the allocation count covers only messageLoop.
    s.server.pack.bridge = &s.bridge;
    LineReader r = s.reader();
    json_rpc::Sink sink = [&s](std::string_view l) -> Status {
      s.wire.append(l);
      return {};
    };
    // Reserving the reply line beforehand means writing the parse-error reply needs no new
    // allocation either.
    s.server.reply_line.reserve(json_rpc::kSmallReplyCapacity);
    ASSERT_TRUE(handshake(s.server, r, sink).ok());
    // clear keeps the capacity, so only the loop's output is compared and appending it allocates
    // nothing.
    s.wire.clear();
    const long before = vantrel::testing::allocationsAskedFor();
    Status st = messageLoop(s.server, r, sink);
    const long made = vantrel::testing::allocationsAskedFor() - before;
    // The input ends after the skipped line, so the loop ends with EndOfStream.
    EXPECT_EQ(st.error(), Error::EndOfStream);
    EXPECT_EQ(s.wire, err(-32700, "Parse error", "null"));
    EXPECT_EQ(made, 0);
  }
}

// Every allocation of an over-long record call's answer fails in turn: the
// call is still answered, and so is the next line.
TEST(SessionOutOfMemory, AnOverLongRecordCallIsAnsweredWhateverAllocationFails) {
  const std::string id = "\"a string id longer than any inline string\"";
  const std::string too_large = bodyTooLarge(70'000, id);
  const std::string tool_failed =
      R"({"jsonrpc":"2.0","result":{"content":[{"type":"text","text":"tool execution failed"}],"isError":true},"id":)" +
      id + "}\n";
  const std::string parse_error = err(-32700, "Parse error", "null");
  size_t failed = 0, unread = 0;
  for (long k = 0;; ++k) {
    ASSERT_LT(k, 10'000) << "the session never completed";
    OomSession s;
    s.chunk = 8192;
    // 8192-byte reads split the 70,000-byte body over about nine reads.
    s.input = kInit + kInitialized + recordCall(id, std::string(70'000, 'a')) + "\n" + kPing3;
    s.server.pack.bridge = &s.bridge;
    s.server.reply_line.reserve(json_rpc::kSmallReplyCapacity);
    LineReader r = s.reader();
    json_rpc::Sink sink = [&s](std::string_view l) -> Status {
      s.wire.append(l);
      return {};
    };
    ASSERT_TRUE(handshake(s.server, r, sink).ok());
    s.wire.clear();
    vantrel::testing::FailingAllocations guard;
    // Armed after the handshake, so only the loop's allocations are ever failed.
    vantrel::testing::failAllocation(k);
    Status st = messageLoop(s.server, r, sink);
    const bool met = vantrel::testing::stopFailingAllocations();
    const std::string at = "k=" + std::to_string(k);
    // Whatever fails, the final ping's newline is followed by the end of input, so the loop always
    // ends with EndOfStream.
    EXPECT_EQ(st.error(), Error::EndOfStream) << at;
    const std::vector<std::string> got = s.lines();
    ASSERT_EQ(got.size(), 2u) << at;
    if (!met) {
      EXPECT_EQ(got[0], too_large);
      EXPECT_EQ(got[1], kPong3);
      break;
    }
    // The answer could not be built (tool execution failed), or the id could
    // not be kept (the line is then unparsable); a ping that could not be
    // read is unparsable too.
    EXPECT_TRUE(got[0] == too_large || got[0] == tool_failed || got[0] == parse_error) << at << ": " << got[0];
    EXPECT_TRUE(got[1] == kPong3 || got[1] == parse_error) << at << ": " << got[1];
    // Both failure kinds must be seen at least once for the test to pass.
    failed += got[0] == tool_failed;
    unread += got[0] == parse_error;
  }
  EXPECT_GT(failed, 0u);
  EXPECT_GT(unread, 0u);
}

TEST(Session, ToolResultWithInvalidUtf8StaysAString) {
  Session s;
  protocol::DaemonResponse r = FakeDaemon::ok();
  // Two invalid bytes; each becomes U+FFFD (EF BF BD) in the reply, so the text stays a valid JSON
  // string.
  r.text = std::string("bad \xff\xfe byte");
  s.daemon.replies.push_back(r);
  Status st = s.serve(kInit + kInitialized +
                      R"({"jsonrpc":"2.0","id":2,"method":"tools/call","params":{"name":"handoff"}})" "\n");
  ASSERT_TRUE(st.ok());
  ASSERT_EQ(s.out.size(), 2u);
  EXPECT_EQ(s.out[1], "{\"jsonrpc\":\"2.0\",\"result\":{\"content\":[{\"type\":\"text\",\"text\":\"bad "
                      "\xEF\xBF\xBD\xEF\xBF\xBD byte\"}]},\"id\":2}\n");
}

// A failed write during the handshake ends serve with WriteFailed, whether it is the initialize
// reply or a first-phase ping reply.
TEST(Session, WriteFailures) {
  // In the handshake a lost reply ends the server.
  Session a;
  a.writes_to_fail = 1;
  Status st = a.serve(kInit + kInitialized);
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error(), Error::WriteFailed);

  Session b;
  b.writes_to_fail = 1;
  st = b.serve(R"({"jsonrpc":"2.0","id":1,"method":"ping"})" "\n" + kInit + kInitialized);
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error(), Error::WriteFailed);

  // In the loop a lost reply to a request gets one -32603 attempt and the loop goes on.
  Session c;
  // Zero during the handshake, so its reply gets through; the failure is armed only for the loop.
  c.writes_to_fail = 0;
  std::string loop = kInit + kInitialized +
                     R"({"jsonrpc":"2.0","id":2,"method":"tools/list"})" "\n"
                     R"({"jsonrpc":"2.0","id":3,"method":"ping"})" "\n";
  c.input = loop;
  c.server.pack.bridge = &c.bridge;
  LineReader r = c.reader();
  // Each sink() call makes a new sink, but all of them capture the same Session and share
  // writes_to_fail and out.
  ASSERT_TRUE(handshake(c.server, r, c.sink()).ok());
  c.writes_to_fail = 1;
  st = messageLoop(c.server, r, c.sink());
  EXPECT_EQ(st.error(), Error::EndOfStream);
  ASSERT_EQ(c.out.size(), 3u);
  // The tools/list reply is lost, so one -32603 reply with id 2 is sent in its place, and ping 3
  // is still answered.
  EXPECT_EQ(c.out[1], err(-32603, "Internal error", "2"));
  EXPECT_EQ(c.out[2], "{\"jsonrpc\":\"2.0\",\"result\":{},\"id\":3}\n");

  // A lost parse-error reply in the loop ends it.
  Session d;
  d.input = kInit + kInitialized + "oops\n" + R"({"jsonrpc":"2.0","id":3,"method":"ping"})" "\n";
  d.server.pack.bridge = &d.bridge;
  r = d.reader();
  ASSERT_TRUE(handshake(d.server, r, d.sink()).ok());
  d.writes_to_fail = 1;
  st = messageLoop(d.server, r, d.sink());
  // The parse-error reply has no id to retry with, so its loss ends the loop and ping 3 is never
  // read.
  EXPECT_EQ(st.error(), Error::WriteFailed);
}

TEST(Session, DeepNestingInTheLoopIsAParseError) {
  Session s;
  // The line is about 40,000 bytes, under the length limit, so the parse error here comes from the
  // 20,000-deep nesting.
  std::string deep = R"({"jsonrpc":"2.0","id":2,"method":"tools/call","params":{"name":"record","arguments":)" +
                     std::string(20000, '[') + std::string(20000, ']') + "}}\n";
  Status st = s.serve(kInit + kInitialized + deep +
                      R"({"jsonrpc":"2.0","id":3,"method":"ping"})" "\n");
  ASSERT_TRUE(st.ok());
  ASSERT_EQ(s.out.size(), 3u);
  EXPECT_EQ(s.out[1], err(-32700, "Parse error", "null"));
  EXPECT_EQ(s.out[2], "{\"jsonrpc\":\"2.0\",\"result\":{},\"id\":3}\n");
}

TEST(ReadLine, CarriageReturnStaysAndEmptyLinesCount) {
  Session s;
  s.input = "a\r\n\nb";
  // One byte per read checks that line joining works across every boundary.
  s.chunk = 1;
  LineReader r = s.reader();
  auto l = readLine(r);
  ASSERT_TRUE(l.ok());
  // The carriage return is kept as part of the line, and the empty line between the two parts is
  // returned as "".
  EXPECT_EQ(*l, "a\r");
  l = readLine(r);
  ASSERT_TRUE(l.ok());
  EXPECT_EQ(*l, "");
  l = readLine(r);
  ASSERT_TRUE(l.ok());
  // The last line has no newline and is still returned; only the next call reports EndOfStream.
  EXPECT_EQ(*l, "b");
  l = readLine(r);
  ASSERT_FALSE(l.ok());
  EXPECT_EQ(l.error(), Error::EndOfStream);
}

}  // namespace
}  // namespace vantrel::mcp::server
