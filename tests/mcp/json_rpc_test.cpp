/*
 * Tests the JSON-RPC layer. parseMessage classifies one input line as a Request, Notification,
 * Response or ErrorResponse, or fails with a specific Error. The send functions write exact reply
 * bytes through a Sink. LineScan reads a tools/call line fed in pieces, keeping only a bounded id,
 * the tool name and a byte count for the body. The LineScan tests use parseMessage as the oracle:
 * toolCallOf derives what the scan must report from a full parse, and describe reduces both
 * answers to one comparable string.
 */
#include "mcp/json_rpc.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "daemon/protocol.h"
#include "mcp/types.h"

namespace vantrel::mcp::json_rpc {
namespace {

// One input line and the exact Error expected from parsing it; name labels a failing case in the
// test output.
struct Classification {
  const char* name;
  std::string line;
  // The failure, or Error::Unexpected when the line is a valid message.
  Error error;
};

TEST(ParseMessage, ClassificationFailures) {
  // Any syntax fault is InvalidJson, including repeated keys at any depth and invalid UTF-8. A
  // well-formed document that is not an object, or whose members are missing or mistyped, is
  // InvalidRequest. A jsonrpc member that is not the string 2.0 is InvalidVersion. An id that is
  // not a string or an int64 integer is InvalidId, even 1.0 and 1e3. A request may not use a null
  // id.
  const std::vector<Classification> cases = {
      {"empty line", "", Error::InvalidJson},
      {"only whitespace", "   \t", Error::InvalidJson},
      {"not json", "hello", Error::InvalidJson},
      {"trailing garbage", R"({"jsonrpc":"2.0","method":"ping"} x)", Error::InvalidJson},
      {"repeated id", R"({"jsonrpc":"2.0","method":"ping","id":1,"id":2})", Error::InvalidJson},
      {"repeated key nested", R"({"jsonrpc":"2.0","method":"x","params":{"a":1,"a":1}})",
       Error::InvalidJson},
      {"invalid utf-8", "{\"jsonrpc\":\"2.0\",\"method\":\"\xff\"}", Error::InvalidJson},
      {"array", "[1,2]", Error::InvalidRequest},
      {"string", "\"x\"", Error::InvalidRequest},
      {"missing jsonrpc", R"({"method":"ping","id":1})", Error::InvalidRequest},
      {"numeric jsonrpc", R"({"jsonrpc":2.0,"method":"ping","id":1})", Error::InvalidVersion},
      {"wrong jsonrpc", R"({"jsonrpc":"1.0","method":"ping","id":1})", Error::InvalidVersion},
      {"method not string", R"({"jsonrpc":"2.0","method":5,"id":1})", Error::InvalidRequest},
      {"params number", R"({"jsonrpc":"2.0","method":"x","params":5,"id":1})", Error::InvalidRequest},
      {"params string", R"({"jsonrpc":"2.0","method":"x","params":"x"})", Error::InvalidRequest},
      {"null id", R"({"jsonrpc":"2.0","method":"ping","id":null})", Error::InvalidId},
      {"float id", R"({"jsonrpc":"2.0","method":"ping","id":1.5})", Error::InvalidId},
      {"integral float id", R"({"jsonrpc":"2.0","method":"ping","id":1.0})", Error::InvalidId},
      {"exponent id", R"({"jsonrpc":"2.0","method":"ping","id":1e3})", Error::InvalidId},
      {"id beyond i64", R"({"jsonrpc":"2.0","method":"ping","id":9223372036854775808})",
       Error::InvalidId},
      {"id beyond a double", R"({"jsonrpc":"2.0","method":"ping","id":1e400})", Error::InvalidId},
      {"negative id beyond a double", R"({"jsonrpc":"2.0","method":"ping","id":-1e400})", Error::InvalidId},
      {"id of 400 digits", R"({"jsonrpc":"2.0","method":"ping","id":1)" + std::string(399, '0') + "}",
       Error::InvalidId},
      {"bool id", R"({"jsonrpc":"2.0","method":"ping","id":true})", Error::InvalidId},
      {"array id", R"({"jsonrpc":"2.0","method":"ping","id":[1]})", Error::InvalidId},
      {"object id", R"({"jsonrpc":"2.0","method":"ping","id":{}})", Error::InvalidId},
      {"result without id", R"({"jsonrpc":"2.0","result":{}})", Error::InvalidRequest},
      {"response with float id", R"({"jsonrpc":"2.0","result":1,"id":2.5})", Error::InvalidId},
      {"error code beyond i32",
       R"({"jsonrpc":"2.0","error":{"code":4294967296,"message":"m"},"id":1})",
       Error::InvalidRequest},
      {"error code string", R"({"jsonrpc":"2.0","error":{"code":"1","message":"m"},"id":1})",
       Error::InvalidRequest},
      {"error code float", R"({"jsonrpc":"2.0","error":{"code":1.0,"message":"m"},"id":1})",
       Error::InvalidRequest},
      {"error without message", R"({"jsonrpc":"2.0","error":{"code":1},"id":1})",
       Error::InvalidRequest},
      {"error not object", R"({"jsonrpc":"2.0","error":5,"id":1})", Error::InvalidRequest},
      {"error without id", R"({"jsonrpc":"2.0","error":{"code":1,"message":"m"}})",
       Error::InvalidRequest},
      {"error with bad id", R"({"jsonrpc":"2.0","error":{"code":1,"message":"m"},"id":true})",
       Error::InvalidId},
      {"nothing to classify", R"({"jsonrpc":"2.0"})", Error::InvalidRequest},
  };
  // An error response must have an object error with an integer code within int32, a string
  // message, and an id member, or it is InvalidRequest.
  for (const auto& c : cases) {
    auto m = parseMessage(c.line);
    ASSERT_FALSE(m.ok()) << c.name;
    // errorName prints the actual error, so a mismatch shows both values.
    EXPECT_EQ(m.error(), c.error) << c.name << ": got " << errorName(m.error());
  }
}

TEST(ParseMessage, DeepNestingIsAParseErrorNotACrash) {
  // Both depths exceed the nesting limit and must give InvalidJson without crashing the test
  // binary.
  for (size_t depth : {600u, 30000u}) {
    std::string line = R"({"jsonrpc":"2.0","method":"tools/call","id":1,"params":)";
    line += std::string(depth, '[') + std::string(depth, ']') + "}";
    auto m = parseMessage(line);
    ASSERT_FALSE(m.ok()) << depth;
    EXPECT_EQ(m.error(), Error::InvalidJson) << depth;
  }
  // Moderate nesting is an ordinary message.
  std::string line = R"({"jsonrpc":"2.0","method":"x","id":1,"params":)";
  // 100 levels under params parse, so the limit lies between 100 and 600 levels.
  line += std::string(100, '[') + std::string(100, ']') + "}";
  EXPECT_TRUE(parseMessage(line).ok());
}

TEST(ParseMessage, RequestsAndNotifications) {
  // A negative integer id is accepted and absent params stay absent.
  auto m = parseMessage(R"({"jsonrpc":"2.0","method":"ping","id":-7})");
  ASSERT_TRUE(m.ok());
  auto* req = std::get_if<Request>(&*m);
  ASSERT_NE(req, nullptr);
  EXPECT_EQ(req->method, "ping");
  EXPECT_EQ(req->id, Id::ofInteger(-7));
  EXPECT_FALSE(req->params.has_value());

  // An empty string is a valid id, distinct from having no id.
  m = parseMessage(R"({"jsonrpc":"2.0","method":"ping","id":""})");
  ASSERT_TRUE(m.ok());
  EXPECT_EQ(std::get<Request>(*m).id, Id::ofString(""));

  // INT64_MIN is accepted while one past INT64_MAX is InvalidId, so the id range is exactly that
  // of int64_t.
  m = parseMessage(R"({"jsonrpc":"2.0","method":"ping","id":-9223372036854775808})");
  ASSERT_TRUE(m.ok());
  EXPECT_EQ(std::get<Request>(*m).id, Id::ofInteger(INT64_MIN));

  // Without id it is a notification; null params are no params.
  m = parseMessage(R"({"jsonrpc":"2.0","method":"ping","params":null})");
  ASSERT_TRUE(m.ok());
  auto* note = std::get_if<Notification>(&*m);
  ASSERT_NE(note, nullptr);
  EXPECT_FALSE(note->params.has_value());

  // A method wins over result and error; unknown members are ignored.
  m = parseMessage(R"({"jsonrpc":"2.0","method":"m","result":1,"error":5,"extra":[1,1e400],"id":3,"params":[1]})");
  ASSERT_TRUE(m.ok());
  req = std::get_if<Request>(&*m);
  ASSERT_NE(req, nullptr);
  ASSERT_TRUE(req->params.has_value());
  EXPECT_TRUE(req->params->isArray());

  // A "\r" before the newline is trailing whitespace.
  EXPECT_TRUE(parseMessage("{\"jsonrpc\":\"2.0\",\"method\":\"ping\",\"id\":1}\r").ok());
}

TEST(ParseMessage, ResponsesAndErrorResponses) {
  // A result of any value with a string id is a Response.
  auto m = parseMessage(R"({"jsonrpc":"2.0","result":{"a":1},"id":"x"})");
  ASSERT_TRUE(m.ok());
  auto* resp = std::get_if<Response>(&*m);
  ASSERT_NE(resp, nullptr);
  EXPECT_EQ(resp->id, Id::ofString("x"));
  EXPECT_TRUE(resp->result.isObject());

  // An error response may carry id null, which becomes an absent id; data is kept when present.
  m = parseMessage(R"({"jsonrpc":"2.0","error":{"code":-32000,"message":"boom","data":[1]},"id":null})");
  ASSERT_TRUE(m.ok());
  auto* er = std::get_if<ErrorResponse>(&*m);
  ASSERT_NE(er, nullptr);
  EXPECT_FALSE(er->id.has_value());
  EXPECT_EQ(er->code, -32000);
  EXPECT_EQ(er->message, "boom");
  ASSERT_TRUE(er->data.has_value());

  // The code range includes INT32_MIN, and an empty message is allowed.
  m = parseMessage(R"({"jsonrpc":"2.0","error":{"code":-2147483648,"message":""},"id":4})");
  ASSERT_TRUE(m.ok());
  er = std::get_if<ErrorResponse>(&*m);
  ASSERT_NE(er, nullptr);
  EXPECT_EQ(er->id, Id::ofInteger(4));
  EXPECT_EQ(er->code, INT32_MIN);
}

struct Captured {
  std::vector<std::string> lines;
  // A Sink that appends each write to lines and always succeeds; the lambda captures this, so the
  // Captured must outlive the sink.
  Sink sink() {
    return [this](std::string_view s) -> Status {
      lines.emplace_back(s);
      return {};
    };
  }
};

TEST(Writers, ExactReplyBytes) {
  Captured out;
  std::string line;
  // Each writer emits one compact line ending in a newline, with members ordered jsonrpc, then
  // result or error, then id. String ids are escaped, and a missing id is written as null.
  ASSERT_TRUE(sendEmptyResult(Id::ofInteger(-7), line, out.sink()).ok());
  ASSERT_TRUE(sendEmptyResult(Id::ofString("a\"b"), line, out.sink()).ok());
  ASSERT_TRUE(sendError(std::nullopt, ErrorCode::ParseError, line, out.sink()).ok());
  ASSERT_TRUE(sendError(std::nullopt, ErrorCode::InvalidRequest, line, out.sink()).ok());
  // Each error code gets its standard JSON-RPC message, and INT64_MAX survives as an id without
  // loss.
  ASSERT_TRUE(sendError(Id::ofInteger(9223372036854775807), ErrorCode::MethodNotFound, line, out.sink()).ok());
  ASSERT_TRUE(sendError(Id::ofString(""), ErrorCode::InvalidParams, line, out.sink()).ok());
  ASSERT_TRUE(sendError(Id::ofInteger(1), ErrorCode::InternalError, line, out.sink()).ok());
  // sendResult serializes a CallToolResult: text() omits isError and err() adds isError true.
  // sendToolFailed sends an isError result with a fixed text.
  ASSERT_TRUE(sendResult(Id::ofInteger(2), types::tools::CallToolResult::text("hi"), out.sink()).ok());
  ASSERT_TRUE(sendResult(Id::ofInteger(3), types::tools::CallToolResult::err("no"), out.sink()).ok());
  ASSERT_TRUE(sendToolFailed(Id::ofString("t"), line, out.sink()).ok());
  const std::vector<std::string> want = {
      "{\"jsonrpc\":\"2.0\",\"result\":{},\"id\":-7}\n",
      "{\"jsonrpc\":\"2.0\",\"result\":{},\"id\":\"a\\\"b\"}\n",
      "{\"jsonrpc\":\"2.0\",\"error\":{\"code\":-32700,\"message\":\"Parse error\"},\"id\":null}\n",
      "{\"jsonrpc\":\"2.0\",\"error\":{\"code\":-32600,\"message\":\"Invalid Request\"},\"id\":null}\n",
      "{\"jsonrpc\":\"2.0\",\"error\":{\"code\":-32601,\"message\":\"Method not found\"},\"id\":9223372036854775807}\n",
      "{\"jsonrpc\":\"2.0\",\"error\":{\"code\":-32602,\"message\":\"Invalid params\"},\"id\":\"\"}\n",
      "{\"jsonrpc\":\"2.0\",\"error\":{\"code\":-32603,\"message\":\"Internal error\"},\"id\":1}\n",
      "{\"jsonrpc\":\"2.0\",\"result\":{\"content\":[{\"type\":\"text\",\"text\":\"hi\"}]},\"id\":2}\n",
      "{\"jsonrpc\":\"2.0\",\"result\":{\"content\":[{\"type\":\"text\",\"text\":\"no\"}],\"isError\":true},\"id\":3}\n",
      "{\"jsonrpc\":\"2.0\",\"result\":{\"content\":[{\"type\":\"text\",\"text\":\"tool execution failed\"}],"
      "\"isError\":true},\"id\":\"t\"}\n",
  };
  EXPECT_EQ(out.lines, want);
}

TEST(Writers, FailureOfTheSinkIsReturned) {
  // The sink's failure is returned unchanged, not replaced by another error.
  Sink broken = [](std::string_view) -> Status { return Error::WriteFailed; };
  std::string line;
  Status s = sendEmptyResult(Id::ofInteger(1), line, broken);
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(s.error(), Error::WriteFailed);
}

TEST(Writers, ParseFailureCodes) {
  // Only a syntax failure maps to ParseError; InvalidRequest, InvalidId and InvalidVersion all map
  // to InvalidRequest.
  EXPECT_EQ(codeForParseFailure(Error::InvalidJson), ErrorCode::ParseError);
  EXPECT_EQ(codeForParseFailure(Error::InvalidRequest), ErrorCode::InvalidRequest);
  EXPECT_EQ(codeForParseFailure(Error::InvalidId), ErrorCode::InvalidRequest);
  EXPECT_EQ(codeForParseFailure(Error::InvalidVersion), ErrorCode::InvalidRequest);
}

// ---- LineScan --------------------------------------------------------------------

// The scan of a line handed over in pieces of `piece` bytes.
std::optional<SkippedToolCall> scanInPieces(std::string_view line, size_t piece) {
  LineScan scan;
  // Substrings of piece bytes, the last possibly shorter. An empty line feeds nothing, so only
  // end() is called.
  for (size_t at = 0; at < line.size(); at += piece) scan.feed(line.substr(at, piece));
  return scan.end();
}

// What the scan must find in a line that parseMessage can read whole.
std::optional<SkippedToolCall> toolCallOf(std::string_view line) {
  // Any parse failure means the scan must report none as well.
  Result<Message> m = parseMessage(line);
  if (!m) return std::nullopt;
  const auto* req = std::get_if<Request>(&*m);
  // Only a request for tools/call, not a notification, with object params and a string name yields
  // a call.
  if (!req || req->method != "tools/call" || !req->params || !req->params->isObject()) return std::nullopt;
  const json::Value* name = req->params->find("name");
  if (!name || !name->isString()) return std::nullopt;
  SkippedToolCall call{req->id, name->text, std::nullopt};
  const json::Value* args = req->params->find("arguments");
  const json::Value* body = args ? args->find("body") : nullptr;
  // body_bytes is set only for a string body and holds protocol::wireSize of its decoded text, the
  // measure the scan must reach without keeping the body.
  if (body && body->isString()) call.body_bytes = protocol::wireSize(body->text);
  return call;
}

std::string describe(const std::optional<SkippedToolCall>& c) {
  if (!c) return "none";
  std::string out;
  // writeId renders the id in its JSON form, so a string id and an integer id with the same digits
  // describe differently.
  writeId(out, c->id);
  // For example, id 1, tool record and body b give 1 record body=1.
  out += " " + c->tool + " body=" + (c->body_bytes ? std::to_string(*c->body_bytes) : "none");
  return out;
}

// A record call with body b whose arguments end with the given members; the line is valid JSON
// only when members is a valid member list.
std::string call(std::string_view members) {
  return R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":"record","arguments":{"body":"b",)" +
         std::string(members) + "}}}";
}

// Whatever the pieces, the scan reads a line as parseMessage does: the same
// verdict on its syntax, the same id, tool and body size.
TEST(LineScan, AgreesWithParseMessage) {
  // The members every tools/call line needs, spliced into many lines in varying positions.
  const std::string r = R"("jsonrpc":"2.0","method":"tools/call")";
  // Covers valid calls with members in any order, escaped keys and values, surrounding whitespace
  // and leading bytes, ids of every JSON type and range, requests that are not tools/call or place
  // their members wrongly, malformed JSON of many kinds, and valid values the scan must step over
  // without keeping them.
  std::vector<std::string> lines = {
      // What a record or supersede call may look like.
      R"({"jsonrpc":"2.0","id":2,"method":"tools/call","params":{"name":"record","arguments":{"kind":"note","body":"plain"}}})",
      R"({"params":{"arguments":{"body":"b"},"name":"supersede"},"method":"tools/call","jsonrpc":"2.0","id":"x-1"})",
      R"({"params":{"arguments":{"kind":"k","body":"b","refs":["a"]},"name":"record"},"id":-9223372036854775808,)" + r + "}",
      R"({"jsonrpc":"2.0","id":"","method":"tools/call","params":{"name":"record","arguments":{"body":""}}})",
      R"({"jsonrpc":"2.0","id":3,"method":"tools/call","params":{"name":"record","arguments":{"body":"q\"b\\s\/n\n\t\r\b\f\u0000\u001f\u007f\u00e9\u20ac\ud83d\ude00)"
      "\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80 \xf4\x8f\xbf\xbf\xed\x9f\xbf\xee\x80\x80\"}}}",
      R"({"\u006asonrpc":"2.0","i\u0064":7,"method":"tools\/call","params":{"n\u0061me":"rec\u006frd","arguments":{"bo\u0064y":"x"}}})",
      "\xEF\xBB\xBF \t{" + r + R"(,"id":4,"params":{"name":"record","arguments":{"body":"x"}}} )" "\r",
      R"({"jsonrpc":"2.0","id":5,"method":"tools/call","params":{"name":"handoff","_meta":{"name":"record"}}})",
      // Ids.
      "{" + r + R"(,"id":9223372036854775808,"params":{"name":"record","arguments":{"body":"x"}}})",
      "{" + r + R"(,"id":1.0,"params":{"name":"record"}})",
      "{" + r + R"(,"id":1e3,"params":{"name":"record"}})",
      "{" + r + R"(,"id":-0,"params":{"name":"record"}})",
      "{" + r + R"(,"id":null,"params":{"name":"record"}})",
      "{" + r + R"(,"id":true,"params":{"name":"record"}})",
      "{" + r + R"(,"id":[1],"params":{"name":"record"}})",
      "{" + r + R"(,"id":{"a":1},"params":{"name":"record"}})",
      "{" + r + R"(,"params":{"name":"record","arguments":{"body":"x"}}})",
      // Not a tools/call request, or its members of the wrong type or place.
      R"({"jsonrpc":"2.0","id":1,"method":"ping","params":{"name":"record","arguments":{"body":"x"}}})",
      R"({"jsonrpc":"2.0","id":1,"method":5,"params":{"name":"record"}})",
      R"({"jsonrpc":"1.0","id":1,"method":"tools/call","params":{"name":"record"}})",
      R"({"jsonrpc":2.0,"id":1,"method":"tools/call","params":{"name":"record"}})",
      R"({"id":1,"method":"tools/call","params":{"name":"record"}})",
      R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":[{"name":"record"}]})",
      R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":null})",
      R"({"jsonrpc":"2.0","id":1,"method":"tools/call","name":"record"})",
      R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":5}})",
      R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"arguments":{"body":"x"}}})",
      R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":"record","body":"x"}})",
      R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":"record","arguments":[{"body":"x"}]}})",
      R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":"record","arguments":{"x":{"body":"x"}}}})",
      R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":"record","arguments":{"body":5}}})",
      R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":"record","arguments":{"body":null}}})",
      R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":"record","arguments":{"body":["x"]}}})",
      R"([{"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":"record"}}])",
      R"("tools/call")",
      "17",
      // Not one JSON document.
      "",
      "   ",
      "\xEF\xBB\xBF",
      "\xEF\xBB{" + r + R"(,"id":1,"params":{"name":"record"}})",
      " \xEF\xBB\xBF{" + r + R"(,"id":1,"params":{"name":"record"}})",
      "{" + r + R"(,"id":1,"params":{"name":"record"}} x)",
      "{" + r + R"(,"id":1,"params":{"name":"record"}}{})",
      "{" + r + R"(,"id":1,"params":{"name":"record"})",
      "{" + r + R"(,"id":1,"params":{"name":"record","arguments":{"body":"unterminated}}})",
      "{" + r + R"(,"id":1,"params":{"name" "record"}})",
      "{" + r + R"(,"id":1,"params":{"name":"record",}})",
      "{" + r + R"(,"id":1,"params":{"name":"record"},})",
      "{" + r + R"(,"id":1,"id":2,"params":{"name":"record"}})",
      "{" + r + R"(,"id":1,"params":{"name":"record","name":"record"}})",
      "{" + r + R"(,"id":1,"params":{"name":"record"},"params":{}})",
      "{" + r + R"(,"jsonrpc":"2.0","id":1,"params":{"name":"record"}})",
      "{" + r + R"(,"id":1,"params":{"name":"record","arguments":{"body":"a","body":"b"}}})",
      "{" + r + R"(,"id":1,"params":{"name":"record","arguments":{"body":"a"},"arguments":{}}})",
      call(R"("x":01)"), call(R"("x":-)"), call(R"("x":1.)"), call(R"("x":1e)"), call(R"("x":1e+)"),
      call(R"("x":+1)"), call(R"("x":.5)"), call(R"("x":-01)"), call(R"("x":0x1)"), call(R"("x":tru)"),
      call(R"("x":nul)"), call(R"("x":True)"), call(R"("x":truex)"), call(R"("x":[1,])"), call(R"("x":[,1])"),
      call(R"("x":{"a"})"), call(R"("x":{"a":})"), call(R"("x":{1:2})"), call(R"("x":"\x")"),
      call(R"("x":"\u12")"), call(R"("x":"\u12g4")"), call(R"("x":"\udc00")"), call(R"("x":"\ud800x")"),
      call(R"("x":"\ud800\u0041")"), call(R"("x":"\ud800\\")"), call("\"x\":\"a\tb\""),
      call("\"x\":\"\x01\""), call("\"x\":\"\x7f\""), call("\"x\":\"\xff\""), call("\"x\":\"\xc0\x80\""),
      call("\"x\":\"\xc1\xbf\""), call("\"x\":\"\xe0\x80\x80\""), call("\"x\":\"\xe0\x9f\xbf\""),
      call("\"x\":\"\xed\xa0\x80\""), call("\"x\":\"\xf0\x80\x80\x80\""), call("\"x\":\"\xf4\x90\x80\x80\""),
      call("\"x\":\"\xf5\x80\x80\x80\""), call("\"x\":\"\xe2\x82\""), call("\"x\":\"\x80\""),
      call("\"x\":\"\xc3\xa9\xc3\""), call("\"\xff\":1"),
      // Valid values the scan must step over.
      call(R"("x":[0,-0,1.5e+10,1E-5,-0.0e0,1e400,123,[],{},[{}],{"a":[]},true,false,null,"\"]"])"),
      call(R"("x":{"body":"inner","name":"n","id":9})"), call(R"("kind":"decision","refs":["a","b"])"),
      call("\"x\" : [ 1 , 2 ] , \"y\" :\t{ \"a\" : null }"),
  };
  // The nesting bound: the arguments are the third level.
  for (size_t extra : {508u, 509u, 510u, 3000u})
    lines.push_back(call("\"x\":" + std::string(extra, '[') + std::string(extra, ']')));
  // Each line is fed in pieces of 1, 2, 3, 7 and 64 bytes and also as one piece. A token split at
  // any point must still give the same answer as a whole parse.
  for (const std::string& line : lines) {
    const std::string want = describe(toolCallOf(line));
    for (size_t piece : {size_t{1}, size_t{2}, size_t{3}, size_t{7}, size_t{64}, line.size() + 1})
      EXPECT_EQ(describe(scanInPieces(line, piece)), want) << "pieces of " << piece << ": " << line.substr(0, 200);
  }
}

// What the scan does not keep, and so cannot judge like parseMessage.
TEST(LineScan, FixedStateBoundsWhatItKeeps) {
  // A record call whose string id has the given content.
  auto withId = [](std::string_view id) {
    return R"({"jsonrpc":"2.0","method":"tools/call","params":{"name":"record"},"id":")" + std::string(id) + "\"}";
  };
  // An id of exactly kMaxIdBytes is kept and shown quoted. One byte more gives none, though
  // parseMessage would accept that line.
  const std::string longest(LineScan::kMaxIdBytes, 'i');
  EXPECT_EQ(describe(scanInPieces(withId(longest), 5)), "\"" + longest + "\" record body=none");
  EXPECT_EQ(describe(scanInPieces(withId(longest + "i"), 5)), "none");
  // An id's length is counted decoded.
  EXPECT_EQ(describe(scanInPieces(withId(std::string(LineScan::kMaxIdBytes - 1, 'i') + "\\u00e9"), 5)), "none");
  // The escape decodes to two bytes, so kMaxIdBytes - 2 letters plus it fill the limit exactly,
  // while kMaxIdBytes - 1 letters plus it are one byte over and give none.
  EXPECT_EQ(describe(scanInPieces(withId(std::string(LineScan::kMaxIdBytes - 2, 'i') + "\\u00e9"), 5)),
            "\"" + std::string(LineScan::kMaxIdBytes - 2, 'i') + "\xc3\xa9\" record body=none");

  // The tool name has its own bound, kMaxWordBytes: a name of that length is kept, and one byte
  // longer gives none.
  const std::string name16(LineScan::kMaxWordBytes, 'n');
  auto named = [](std::string_view name) {
    return R"({"jsonrpc":"2.0","method":"tools/call","id":1,"params":{"name":")" + std::string(name) + "\"}}";
  };
  EXPECT_EQ(describe(scanInPieces(named(name16), 3)), "1 " + name16 + " body=none");
  EXPECT_EQ(describe(scanInPieces(named(name16 + "n"), 3)), "none");

  // A key repeated among members it does not follow goes unnoticed.
  const std::string repeated = call(R"("x":1,"x":2)");
  // parseMessage rejects the repeated x, but the scan still reports the call; body=1 is the
  // one-byte body b.
  EXPECT_FALSE(parseMessage(repeated).ok());
  EXPECT_EQ(describe(scanInPieces(repeated, 4)), "1 record body=1");
}

// A body is counted, never kept: its size is exact at any length.
TEST(LineScan, CountsABodyOfAnyLength) {
  // The body grows to about 13 MB across 200 feeds, and only a running count is expected to
  // survive.
  LineScan scan;
  scan.feed(R"({"jsonrpc":"2.0","id":"r","method":"tools/call","params":{"name":"supersede","arguments":{"body":")");
  const std::string piece = std::string(65'000, 'a') + "\\n\\u0001\\ud83d\\ude00";
  for (int i = 0; i < 200; ++i) scan.feed(piece);
  // A member after the body does not disturb the count.
  scan.feed(R"(","supersedes":3}}})");
  std::optional<SkippedToolCall> got = scan.end();
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(got->id, Id::ofString("r"));
  EXPECT_EQ(got->tool, "supersede");
  // Each piece adds 65,012: 65,000 letters plus 2, 6 and 4 for the three escapes as wireSize
  // counts them, so 200 pieces give 13,002,400.
  EXPECT_EQ(got->body_bytes, 200u * (65'000 + 2 + 6 + 4));
}

}  // namespace
}  // namespace vantrel::mcp::json_rpc
