#include "mcp/json_rpc.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "mcp/types.h"

namespace vantrel::mcp::json_rpc {
namespace {

struct Classification {
  const char* name;
  std::string line;
  // The failure, or Error::Unexpected when the line is a valid message.
  Error error;
};

TEST(ParseMessage, ClassificationFailures) {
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
  for (const auto& c : cases) {
    auto m = parseMessage(c.line);
    ASSERT_FALSE(m.ok()) << c.name;
    EXPECT_EQ(m.error(), c.error) << c.name << ": got " << errorName(m.error());
  }
}

TEST(ParseMessage, DeepNestingIsAParseErrorNotACrash) {
  for (size_t depth : {600u, 30000u}) {
    std::string line = R"({"jsonrpc":"2.0","method":"tools/call","id":1,"params":)";
    line += std::string(depth, '[') + std::string(depth, ']') + "}";
    auto m = parseMessage(line);
    ASSERT_FALSE(m.ok()) << depth;
    EXPECT_EQ(m.error(), Error::InvalidJson) << depth;
  }
  // Moderate nesting is an ordinary message.
  std::string line = R"({"jsonrpc":"2.0","method":"x","id":1,"params":)";
  line += std::string(100, '[') + std::string(100, ']') + "}";
  EXPECT_TRUE(parseMessage(line).ok());
}

TEST(ParseMessage, RequestsAndNotifications) {
  auto m = parseMessage(R"({"jsonrpc":"2.0","method":"ping","id":-7})");
  ASSERT_TRUE(m.ok());
  auto* req = std::get_if<Request>(&*m);
  ASSERT_NE(req, nullptr);
  EXPECT_EQ(req->method, "ping");
  EXPECT_EQ(req->id, Id::ofInteger(-7));
  EXPECT_FALSE(req->params.has_value());

  m = parseMessage(R"({"jsonrpc":"2.0","method":"ping","id":""})");
  ASSERT_TRUE(m.ok());
  EXPECT_EQ(std::get<Request>(*m).id, Id::ofString(""));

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
  auto m = parseMessage(R"({"jsonrpc":"2.0","result":{"a":1},"id":"x"})");
  ASSERT_TRUE(m.ok());
  auto* resp = std::get_if<Response>(&*m);
  ASSERT_NE(resp, nullptr);
  EXPECT_EQ(resp->id, Id::ofString("x"));
  EXPECT_TRUE(resp->result.isObject());

  m = parseMessage(R"({"jsonrpc":"2.0","error":{"code":-32000,"message":"boom","data":[1]},"id":null})");
  ASSERT_TRUE(m.ok());
  auto* er = std::get_if<ErrorResponse>(&*m);
  ASSERT_NE(er, nullptr);
  EXPECT_FALSE(er->id.has_value());
  EXPECT_EQ(er->code, -32000);
  EXPECT_EQ(er->message, "boom");
  ASSERT_TRUE(er->data.has_value());

  m = parseMessage(R"({"jsonrpc":"2.0","error":{"code":-2147483648,"message":""},"id":4})");
  ASSERT_TRUE(m.ok());
  er = std::get_if<ErrorResponse>(&*m);
  ASSERT_NE(er, nullptr);
  EXPECT_EQ(er->id, Id::ofInteger(4));
  EXPECT_EQ(er->code, INT32_MIN);
}

struct Captured {
  std::vector<std::string> lines;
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
  ASSERT_TRUE(sendEmptyResult(Id::ofInteger(-7), line, out.sink()).ok());
  ASSERT_TRUE(sendEmptyResult(Id::ofString("a\"b"), line, out.sink()).ok());
  ASSERT_TRUE(sendError(std::nullopt, ErrorCode::ParseError, line, out.sink()).ok());
  ASSERT_TRUE(sendError(std::nullopt, ErrorCode::InvalidRequest, line, out.sink()).ok());
  ASSERT_TRUE(sendError(Id::ofInteger(9223372036854775807), ErrorCode::MethodNotFound, line, out.sink()).ok());
  ASSERT_TRUE(sendError(Id::ofString(""), ErrorCode::InvalidParams, line, out.sink()).ok());
  ASSERT_TRUE(sendError(Id::ofInteger(1), ErrorCode::InternalError, line, out.sink()).ok());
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
  Sink broken = [](std::string_view) -> Status { return Error::WriteFailed; };
  std::string line;
  Status s = sendEmptyResult(Id::ofInteger(1), line, broken);
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(s.error(), Error::WriteFailed);
}

TEST(Writers, ParseFailureCodes) {
  EXPECT_EQ(codeForParseFailure(Error::InvalidJson), ErrorCode::ParseError);
  EXPECT_EQ(codeForParseFailure(Error::InvalidRequest), ErrorCode::InvalidRequest);
  EXPECT_EQ(codeForParseFailure(Error::InvalidId), ErrorCode::InvalidRequest);
  EXPECT_EQ(codeForParseFailure(Error::InvalidVersion), ErrorCode::InvalidRequest);
}

}  // namespace
}  // namespace vantrel::mcp::json_rpc
