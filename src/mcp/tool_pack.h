// The nine tools agents see: names, descriptions, input schemas and
// annotations exactly as listed by tools/list, the instructions text of the
// initialize reply, and the handlers that read a call's "arguments" strictly
// and hand one daemon request to the Bridge. A wrong argument is a tool
// result marked as an error, never a protocol error. Used by the server.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "common/json.h"
#include "mcp/mcp.h"
#include "mcp/types.h"

namespace vantrel::mcp::tool_pack {

struct ToolAnnotations {
  std::optional<std::string_view> title;
  std::optional<bool> read_only_hint;
  std::optional<bool> destructive_hint;
  std::optional<bool> idempotent_hint;
  std::optional<bool> open_world_hint;
};

/// A handler reads the call's "arguments" (an empty object when the call had
/// none) and returns the tool's result.
using Handler = CallToolResult (*)(Bridge& bridge, const json::Value& arguments);

struct Tool {
  std::string_view name;
  std::string_view description;
  std::string_view input_schema;  ///< compact JSON text, written unquoted
  std::optional<ToolAnnotations> annotations;
  Handler handler;
};

/// The nine tools, in listing order.
std::span<const Tool> tools();

/// The "instructions" of the initialize reply.
extern const std::string_view kInstructions;

/// The tools/list result object: {"tools":[...]}.
const std::string& listResultJson();

/// The tool pack the server runs: the tool table over one Bridge.
struct StatefulToolPack {
  Bridge* bridge = nullptr;
};

/// The tool whose name equals `name` byte for byte, or nullptr.
const Tool* find(std::string_view name);

}  // namespace vantrel::mcp::tool_pack
