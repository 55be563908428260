/*
 * Serializes tool results into MCP JSON text and reads typed fields out of a tool's arguments
 * object. Writing is done by hand into the caller's string: writeCallToolResult walks the content
 * list, block picks the branch for each variant alternative, and small helpers add keys, lossily
 * escaped strings and annotations, with the commas between members. Reading goes through given,
 * which treats a null member like an absent one. Each reader therefore returns an empty optional
 * (or its fallback) for both, and InvalidParams only for a present value of the wrong type.
 * parseRefsArgs and parseHandoffArgs combine these readers into the two tools' argument records.
 */
#include "mcp/types.h"

#include "mcp/json_rpc.h"

namespace vantrel::mcp::types {

namespace tools {

// is_error true makes the writer add "isError":true after the content.
CallToolResult CallToolResult::err(std::string text) {
  CallToolResult r;
  r.content.emplace_back(TextContent{std::move(text), std::nullopt});
  r.is_error = true;
  return r;
}

// is_error stays unset, so the writer leaves isError out entirely rather than writing false.
CallToolResult CallToolResult::text(std::string text) {
  CallToolResult r;
  r.content.emplace_back(TextContent{std::move(text), std::nullopt});
  return r;
}

namespace {

// The key is appended without escaping, so callers pass only fixed ASCII names.
void key(std::string& out, std::string_view k) {
  out.push_back('"');
  out.append(k);
  out.append("\":");
}

// Always writes a comma first, so it can only follow a member that is already in the object. That
// is why block writes "type" first in every branch.
void str(std::string& out, std::string_view k, std::string_view v) {
  out.push_back(',');
  key(out, k);
  json::writeStringLossy(out, v);
}

void optStr(std::string& out, std::string_view k, const std::optional<std::string>& v) {
  if (v) str(out, k, *v);
}

// audience never gets a leading comma because it is written first, and priority gets one only
// after audience. Annotations that are present with both fields absent give "annotations":{}.
void annotations(std::string& out, const std::optional<Annotations>& a) {
  if (!a) return;
  out.append(",\"annotations\":{");
  bool first = true;
  if (a->audience) {
    key(out, "audience");
    out.push_back('[');
    for (size_t i = 0; i < a->audience->size(); ++i) {
      if (i) out.push_back(',');
      // Role has two values, so anything that is not user is written as assistant.
      out.append((*a->audience)[i] == Role::user ? "\"user\"" : "\"assistant\"");
    }
    out.push_back(']');
    first = false;
  }
  if (a->priority) {
    if (!first) out.push_back(',');
    key(out, "priority");
    json::writeF64(out, *a->priority);
  }
  out.push_back('}');
}

void block(std::string& out, const ContentBlock& b) {
  out.push_back('{');
  if (auto* t = std::get_if<TextContent>(&b)) {
    out.append(R"("type":"text")");
    str(out, "text", t->text);
    annotations(out, t->annotations);
  } else if (auto* im = std::get_if<ImageContent>(&b)) {
    out.append(R"("type":"image")");
    str(out, "data", im->data);
    str(out, "mimeType", im->mime_type);
    annotations(out, im->annotations);
  } else if (auto* au = std::get_if<AudioContent>(&b)) {
    out.append(R"("type":"audio")");
    str(out, "data", au->data);
    str(out, "mimeType", au->mime_type);
    annotations(out, au->annotations);
  } else if (auto* rc = std::get_if<ResourceContent>(&b)) {
    // The nested resource object opens with uri through key rather than str, since no earlier
    // member needs a comma before it. text or blob is chosen by which alternative contents holds.
    // The nested object is closed before the block's own annotations.
    out.append(R"("type":"resource","resource":{)");
    key(out, "uri");
    json::writeStringLossy(out, rc->resource.uri);
    optStr(out, "mimeType", rc->resource.mime_type);
    if (auto* tx = std::get_if<TextResourceContents>(&rc->resource.contents))
      str(out, "text", tx->text);
    else
      str(out, "blob", std::get<BlobResourceContents>(rc->resource.contents).blob);
    out.push_back('}');
    annotations(out, rc->annotations);
  } else {
    // Reaching this branch means none of the four alternatives above matched, so the variant holds
    // a ResourceLink and std::get cannot throw.
    const auto& l = std::get<ResourceLink>(b);
    out.append(R"("type":"resource_link")");
    str(out, "uri", l.uri);
    str(out, "name", l.name);
    optStr(out, "title", l.title);
    optStr(out, "description", l.description);
    optStr(out, "mimeType", l.mime_type);
    annotations(out, l.annotations);
  }
  out.push_back('}');
}

}  // namespace

void writeCallToolResult(std::string& out, const CallToolResult& result) {
  out.append("{\"content\":[");
  for (size_t i = 0; i < result.content.size(); ++i) {
    if (i) out.push_back(',');
    block(out, result.content[i]);
  }
  out.push_back(']');
  // An explicit false is written too; only an unset is_error omits the member. Example:
  // CallToolResult::text("ok") gives {"content":[{"type":"text","text":"ok"}]}.
  if (result.is_error) out.append(*result.is_error ? ",\"isError\":true" : ",\"isError\":false");
  out.push_back('}');
}

}  // namespace tools

namespace json_utils {

namespace {

// The member when it is given (present and not null).
const json::Value* given(const json::Value& args, std::string_view key) {
  const json::Value* v = args.find(key);
  return (v && !v->isNull()) ? v : nullptr;
}

}  // namespace

Result<std::optional<std::string>> optString(const json::Value& args, std::string_view key) {
  const json::Value* v = given(args, key);
  // Not given is a success with an empty optional, not an error.
  if (!v) return std::optional<std::string>();
  if (!v->isString()) return Error::InvalidParams;
  return std::optional<std::string>(v->text);
}

Result<std::optional<int64_t>> optInteger(const json::Value& args, std::string_view key) {
  const json::Value* v = given(args, key);
  if (!v) return std::optional<int64_t>();
  // strictInteger gives no value for anything that is not an in-range JSON integer, so 5.0 or "5"
  // becomes InvalidParams here rather than "not given".
  std::optional<int64_t> n = json_rpc::strictInteger(*v);
  if (!n) return Error::InvalidParams;
  return n;
}

Result<bool> boolOr(const json::Value& args, std::string_view key, bool fallback) {
  const json::Value* v = given(args, key);
  if (!v) return fallback;
  if (!v->isBool()) return Error::InvalidParams;
  return v->boolean;
}

Result<std::vector<std::string>> parseValue(const json::Value& v) {
  // A single non-string item, as in ["a",1], rejects the whole list rather than dropping that
  // item.
  if (!v.isArray()) return Error::InvalidParams;
  std::vector<std::string> out;
  out.reserve(v.items.size());
  for (const json::Value& item : v.items) {
    if (!item.isString()) return Error::InvalidParams;
    out.push_back(item.text);
  }
  return out;
}

Result<std::optional<std::vector<std::string>>> optStringList(const json::Value& args,
                                                              std::string_view key) {
  const json::Value* v = given(args, key);
  if (!v) return std::optional<std::vector<std::string>>();
  // When the value is not an array of strings, the result is parseValue's InvalidParams.
  VT_ASSIGN(std::vector<std::string> list, parseValue(*v));
  return std::optional<std::vector<std::string>>(std::move(list));
}

Result<RefsArgs> parseRefsArgs(const json::Value& args) {
  // Unlike handoff, null arguments are refused, since action and id cannot then be given.
  if (args.isNull()) return Error::InvalidParams;  // action and id are required
  if (!args.isObject()) return Error::InvalidParams;
  RefsArgs out;
  VT_ASSIGN(auto action, optString(args, "action"));
  if (!action) return Error::InvalidParams;
  out.action = std::move(*action);
  VT_ASSIGN(auto id, optInteger(args, "id"));
  if (!id) return Error::InvalidParams;
  // Any integer id is accepted, zero and negatives included. ref_name and new_ref are read as
  // optional for every action and are not checked against it here.
  out.id = *id;
  VT_ASSIGN(out.ref_name, optString(args, "ref_name"));
  VT_ASSIGN(out.new_ref, optString(args, "new_ref"));
  return out;
}

Result<HandoffArgs> parseHandoffArgs(const json::Value& args) {
  HandoffArgs out;
  // Null arguments give the defaults: no scope and a limit of 3.
  if (args.isNull()) return out;
  if (!args.isObject()) return Error::InvalidParams;
  VT_ASSIGN(out.scope, optString(args, "scope"));
  VT_ASSIGN(auto limit, optInteger(args, "limit"));
  // A given limit replaces 3 with no range check, so 0 or 1000 is returned as is.
  if (limit) out.limit = *limit;
  return out;
}

}  // namespace json_utils

}  // namespace vantrel::mcp::types
