// The MCP records the server produces and reads: tool results with the
// protocol's whole content model, and the argument readers every tool uses.
// Tool results are written for MCP peers, which take only JSON strings, so a
// text that is not valid UTF-8 is written with U+FFFD in place of its bad
// bytes. Used by json_rpc (writing results), tool_pack and the bridge.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "common/error.h"
#include "common/json.h"

namespace vantrel::mcp::types {

// ---- Tool results -------------------------------------------------------------
namespace tools {

enum class Role : uint8_t { user, assistant };

struct Annotations {
  std::optional<std::vector<Role>> audience;
  std::optional<double> priority;
};

struct TextContent {
  std::string text;
  std::optional<Annotations> annotations;
};
struct ImageContent {
  std::string data;
  std::string mime_type;
  std::optional<Annotations> annotations;
};
struct AudioContent {
  std::string data;
  std::string mime_type;
  std::optional<Annotations> annotations;
};
struct TextResourceContents {
  std::string text;
};
struct BlobResourceContents {
  std::string blob;
};
struct EmbeddedResource {
  std::string uri;
  std::optional<std::string> mime_type;
  std::variant<TextResourceContents, BlobResourceContents> contents;
};
struct ResourceContent {
  EmbeddedResource resource;
  std::optional<Annotations> annotations;
};
struct ResourceLink {
  std::string uri;
  std::string name;
  std::optional<std::string> title;
  std::optional<std::string> description;
  std::optional<std::string> mime_type;
  std::optional<Annotations> annotations;
};

using ContentBlock =
    std::variant<TextContent, ImageContent, AudioContent, ResourceContent, ResourceLink>;

/// The outcome of one tool call. isError absent means the call succeeded.
struct CallToolResult {
  std::vector<ContentBlock> content;
  std::optional<bool> is_error;

  /// One text block marked as an error.
  static CallToolResult err(std::string text);
  /// One text block, not marked.
  static CallToolResult text(std::string text);
};

/// {"content":[...]} and ,"isError":true when set; strings lossy (U+FFFD).
void writeCallToolResult(std::string& out, const CallToolResult& result);

}  // namespace tools

// ---- Arguments -------------------------------------------------------------------

/// The refs tool's arguments.
struct RefsArgs {
  std::string action;
  int64_t id = 0;
  std::optional<std::string> ref_name;
  std::optional<std::string> new_ref;
};

/// The handoff tool's arguments.
struct HandoffArgs {
  std::optional<std::string> scope;
  int64_t limit = 3;
};

namespace json_utils {

// Field readers over a tool's "arguments" object. Absent and null are "not
// given"; a value of the wrong JSON type is InvalidParams. Integers must be
// JSON integers within the signed 64-bit range (5.0 and "5" are wrong).
Result<std::optional<std::string>> optString(const json::Value& args, std::string_view key);
Result<std::optional<int64_t>> optInteger(const json::Value& args, std::string_view key);
/// A boolean, or `fallback` when not given.
Result<bool> boolOr(const json::Value& args, std::string_view key, bool fallback);
/// An array of strings (empty allowed), else InvalidParams.
Result<std::vector<std::string>> parseValue(const json::Value& v);
Result<std::optional<std::vector<std::string>>> optStringList(const json::Value& args,
                                                              std::string_view key);

/// Null counts as no arguments (every field not given); any other
/// non-object, a missing required field or a wrongly typed one is InvalidParams.
Result<RefsArgs> parseRefsArgs(const json::Value& args);
Result<HandoffArgs> parseHandoffArgs(const json::Value& args);

}  // namespace json_utils

}  // namespace vantrel::mcp::types
