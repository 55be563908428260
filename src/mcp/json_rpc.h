// JSON-RPC 2.0 as the MCP server speaks it: one message per line in, one
// compact reply object per line out. Owns message classification, the scan
// of lines too long to hold, request ids and the reply writers with their
// fixed error texts. Every reply is handed to the sink whole, newline
// included, so it is written and flushed in one piece. Used by the session
// (server) and the tool results (types).
#pragma once

#include <array>
#include <bitset>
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

/// A tools/call request read from a line too long to hold (LineScan).
struct SkippedToolCall {
  Id id;
  std::string tool;  ///< params.name
  /// params.arguments.body as a reply writes it, escapes counted
  /// (protocol::wireSize); none when it is not a string.
  std::optional<size_t> body_bytes;
};

/// Reads a line too long for the input buffer front to back, in pieces of
/// any size, keeping none of it: it checks that the line is one JSON
/// document as parseMessage would read it, and follows the few members that
/// tell a tools/call request ("jsonrpc", "method", "id", params.name and the
/// body argument) in whatever order they come. What it holds is fixed,
/// whatever the line's length; in exchange a key repeated elsewhere than
/// among those members goes unnoticed, a string id is kept up to
/// kMaxIdBytes and the tool name up to kMaxWordBytes.
struct LineScan {
  static constexpr size_t kMaxIdBytes = 1024;
  static constexpr size_t kMaxWordBytes = 16;

  /// The next bytes of the line (never its newline).
  void feed(std::string_view bytes);
  /// At the line's end: the tools/call request it was, when it was one JSON
  /// document holding "jsonrpc": "2.0", "method": "tools/call", a valid id,
  /// and params with a string "name"; else none. Never throws: running out
  /// of memory gives none.
  std::optional<SkippedToolCall> end();

  // The scan's state: a pushdown reader of JSON with one bit per level, and
  // the members it follows.
 private:
  enum class Expect : uint8_t { Value, ValueOrClose, KeyOrClose, Key, Colon, CommaOrClose, Done };
  enum class Token : uint8_t { None, String, Number, Literal };
  enum class Escape : uint8_t { None, Backslash, Hex, LowBackslash, LowU, LowHex };
  enum class Number : uint8_t { Sign, Zero, Int, Dot, Frac, Exp, ExpSign, ExpDigits };
  // The containers followed: the message, its params and their arguments.
  enum class Role : uint8_t { None, Message, Params, Arguments };
  enum Slot : uint8_t { kNoSlot, kJsonRpc, kMethod, kId, kParams, kName, kArguments, kBody, kSlots };
  enum class Kind : uint8_t { Absent, String, Number, Object, Array, Literal };
  struct Word {
    std::array<char, kMaxWordBytes> bytes{};
    uint8_t size = 0;
    bool over = false;
    void add(char c);
    bool is(std::string_view w) const { return !over && std::string_view(bytes.data(), size) == w; }
  };

  bool bad = false;
  uint8_t bom = 0;       ///< bytes of a leading byte-order mark met
  bool started = false;  ///< a byte other than the mark was met
  Expect expect = Expect::Value;
  int depth = 0;
  std::bitset<json::kMaxDepth + 1> is_object;  ///< by depth
  std::array<Role, 4> role{};                   ///< by depth, up to the arguments
  Token token = Token::None;
  bool in_key = false;
  Slot slot = kNoSlot;  ///< the member whose key or value is being read
  Escape escape = Escape::None;
  uint8_t utf8_need = 0;  ///< continuation bytes still due
  uint8_t utf8_lo = 0x80, utf8_hi = 0xBF;
  uint8_t hex_digits = 0;
  uint32_t hex = 0, high = 0;
  Number number = Number::Sign;
  std::string_view literal;
  uint8_t literal_at = 0;
  Word key, jsonrpc, method, name;
  std::array<char, kMaxIdBytes> id{};
  size_t id_size = 0;
  bool id_over = false;
  size_t body_bytes = 0;
  std::array<Kind, kSlots> kinds{};

  void byte(unsigned char c);
  void startValue(unsigned char c);
  void open(bool object);
  void valueDone();
  void keyDone();
  void stringByte(unsigned char c);
  void keepId(char c);
  void decoded(unsigned char b);
  void codePoint(uint32_t cp);
  bool numberByte(unsigned char c);
};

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
