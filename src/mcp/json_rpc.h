// JSON-RPC 2.0 as the MCP server speaks it: one message per line in, one
// compact reply object per line out. Owns message classification, request
// ids and the reply writers with their fixed error texts. Every reply is
// handed to the sink whole, newline included, so it is written and flushed in
// one piece. Used by the session (server) and the tool results (types).
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "common/error.h"
#include "common/json.h"

namespace vantrel::mcp::types::tools {
struct CallToolResult;
}

namespace vantrel::mcp::json_rpc {

/// A request id, echoed unchanged in the reply.
struct Id {
  enum class Kind : uint8_t { string, integer };
  Kind kind = Kind::integer;
  std::string string;   ///< the bytes as received, for Kind::string
  int64_t integer = 0;  ///< for Kind::integer

  static Id ofInteger(int64_t v) { return Id{Kind::integer, {}, v}; }
  static Id ofString(std::string s) { return Id{Kind::string, std::move(s), 0}; }
  /// JSON integers within the signed 64-bit range and JSON strings; anything
  /// else (null, booleans, 1.0, 1e3, 9223372036854775808, arrays, objects)
  /// is InvalidId.
  static Result<Id> fromJsonValue(const json::Value& v);

  bool operator==(const Id&) const = default;
};

/// A JSON integer literal within the signed 64-bit range, else none. Numbers
/// with a fraction or an exponent never count, whatever their value.
std::optional<int64_t> strictInteger(const json::Value& v);

struct Request {
  Id id;
  std::string method;
  std::optional<json::Value> params;  ///< an array or an object when present
};
struct Notification {
  std::string method;
  std::optional<json::Value> params;
};
struct Response {
  Id id;
  json::Value result;
};
struct ErrorResponse {
  std::optional<Id> id;  ///< none for "id": null
  int32_t code = 0;
  std::string message;
  std::optional<json::Value> data;
};
using Message = std::variant<Request, Notification, Response, ErrorResponse>;

/// Classifies one input line. Errors: InvalidJson (not one JSON value, a
/// repeated key, nesting too deep), InvalidRequest, InvalidId, InvalidVersion.
Result<Message> parseMessage(std::string_view line);

/// The only error codes the server sends.
enum class ErrorCode : int32_t {
  ParseError = -32700,
  InvalidRequest = -32600,
  MethodNotFound = -32601,
  InvalidParams = -32602,
  InternalError = -32603,
};
std::string_view errorMessage(ErrorCode code);
/// -32700 for InvalidJson, -32600 for the other classification failures.
ErrorCode codeForParseFailure(Error e);

/// Receives one whole reply line; fails with WriteFailed.
using Sink = std::function<Status(std::string_view)>;

/// Appends an id as it is echoed: integers unquoted, strings as JSON strings.
void writeId(std::string& out, const Id& id);

/// Room for any small reply (an error, an empty result, the failed tool
/// call) with the longest id an input line can carry: an id is echoed in at
/// most as many bytes as it took in the line. A line reserved this large once
/// lets those replies go out when memory has run out.
inline constexpr size_t kSmallReplyCapacity = 65'536 + 256;

// The writers below fail with the sink's error, or with OutOfMemory when the
// reply cannot be built; nothing is written then.

/// {"jsonrpc":"2.0","result":<result_json>,"id":<id>} and a newline.
Status sendRawResult(const Id& id, std::string_view result_json, const Sink& sink);
/// The reply to a tools/call request.
Status sendResult(const Id& id, const types::tools::CallToolResult& result, const Sink& sink);
/// The small replies are built in `line` (its contents are replaced), which
/// never allocates when it holds kSmallReplyCapacity bytes.
/// A reply whose result is an empty object (ping).
Status sendEmptyResult(const Id& id, std::string& line, const Sink& sink);
/// An error reply with the code's fixed message; a null id when none is given.
Status sendError(const std::optional<Id>& id, ErrorCode code, std::string& line, const Sink& sink);
/// The tools/call reply whose result could not be built: the single text
/// block "tool execution failed" with isError true.
Status sendToolFailed(const Id& id, std::string& line, const Sink& sink);

}  // namespace vantrel::mcp::json_rpc
