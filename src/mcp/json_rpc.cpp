#include "mcp/json_rpc.h"

#include <charconv>
#include <new>

#include "mcp/types.h"

namespace vantrel::mcp::json_rpc {

std::optional<int64_t> strictInteger(const json::Value& v) {
  if (!v.isNumber()) return std::nullopt;
  std::string_view s = v.text;
  size_t digits = (!s.empty() && s[0] == '-') ? 1 : 0;
  if (digits == s.size()) return std::nullopt;
  for (size_t i = digits; i < s.size(); ++i)
    if (s[i] < '0' || s[i] > '9') return std::nullopt;
  int64_t out = 0;
  auto r = std::from_chars(s.data(), s.data() + s.size(), out);
  if (r.ec != std::errc() || r.ptr != s.data() + s.size()) return std::nullopt;
  return out;
}

Result<Id> Id::fromJsonValue(const json::Value& v) {
  if (v.isString()) return Id::ofString(v.text);
  if (auto n = strictInteger(v)) return Id::ofInteger(*n);
  return Error::InvalidId;
}

namespace {

// Members are moved out of the parsed document, which is dropped afterwards.
Result<Message> classify(json::Value& doc) {
  if (!doc.isObject()) return Error::InvalidRequest;
  json::Value* version = doc.find("jsonrpc");
  if (!version) return Error::InvalidRequest;
  if (!version->isString() || version->text != "2.0") return Error::InvalidVersion;

  json::Value* method = doc.find("method");
  json::Value* result = doc.find("result");
  json::Value* error = doc.find("error");
  json::Value* id = doc.find("id");

  if (method) {
    if (!method->isString()) return Error::InvalidRequest;
    std::optional<json::Value> params;
    if (json::Value* p = doc.find("params"); p && !p->isNull()) {
      if (!p->isArray() && !p->isObject()) return Error::InvalidRequest;
      params = std::move(*p);
    }
    if (id) {
      VT_ASSIGN(Id rid, Id::fromJsonValue(*id));
      return Message{Request{std::move(rid), std::move(method->text), std::move(params)}};
    }
    return Message{Notification{std::move(method->text), std::move(params)}};
  }
  if (id && result) {
    VT_ASSIGN(Id rid, Id::fromJsonValue(*id));
    return Message{Response{std::move(rid), std::move(*result)}};
  }
  if (error) {
    if (!error->isObject()) return Error::InvalidRequest;
    const json::Value* code = error->find("code");
    if (!code) return Error::InvalidRequest;
    std::optional<int64_t> c = strictInteger(*code);
    if (!c || *c < INT32_MIN || *c > INT32_MAX) return Error::InvalidRequest;
    json::Value* message = error->find("message");
    if (!message || !message->isString()) return Error::InvalidRequest;
    if (!id) return Error::InvalidRequest;
    ErrorResponse er;
    if (!id->isNull()) {
      VT_ASSIGN(er.id, Id::fromJsonValue(*id));
    }
    er.code = static_cast<int32_t>(*c);
    er.message = std::move(message->text);
    if (json::Value* data = error->find("data")) er.data = std::move(*data);
    return Message{std::move(er)};
  }
  return Error::InvalidRequest;
}

}  // namespace

Result<Message> parseMessage(std::string_view line) {
  // Running out of memory while reading a line makes it an unparsable line,
  // never a crash of the session.
  try {
    auto doc = json::parse(line);
    if (!doc) return Error::InvalidJson;
    return classify(*doc);
  } catch (const std::bad_alloc&) {
    return Error::InvalidJson;
  }
}

std::string_view errorMessage(ErrorCode code) {
  switch (code) {
    case ErrorCode::ParseError: return "Parse error";
    case ErrorCode::InvalidRequest: return "Invalid Request";
    case ErrorCode::MethodNotFound: return "Method not found";
    case ErrorCode::InvalidParams: return "Invalid params";
    case ErrorCode::InternalError: return "Internal error";
  }
  return "Internal error";
}

ErrorCode codeForParseFailure(Error e) {
  return e == Error::InvalidJson ? ErrorCode::ParseError : ErrorCode::InvalidRequest;
}

void writeId(std::string& out, const Id& id) {
  if (id.kind == Id::Kind::integer)
    json::writeI64(out, id.integer);
  else
    json::writeStringLossy(out, id.string);
}

namespace {

// Builds a reply line with build(line) and hands it to the sink. Running out
// of memory while building is OutOfMemory, and nothing is sent.
template <class Build>
Status send(std::string& line, const Sink& sink, Build&& build) {
  try {
    line.clear();
    build(line);
    line.push_back('\n');
  } catch (const std::bad_alloc&) {
    return Error::OutOfMemory;
  }
  return sink(line);
}

void appendResult(std::string& line, std::string_view result_json, const Id& id) {
  line.append(R"({"jsonrpc":"2.0","result":)");
  line.append(result_json);
  line.append(R"(,"id":)");
  writeId(line, id);
  line.push_back('}');
}

constexpr std::string_view kToolFailedResult =
    R"({"content":[{"type":"text","text":"tool execution failed"}],"isError":true})";

}  // namespace

Status sendRawResult(const Id& id, std::string_view result_json, const Sink& sink) {
  std::string line;
  return send(line, sink, [&](std::string& out) { appendResult(out, result_json, id); });
}

Status sendResult(const Id& id, const types::tools::CallToolResult& result, const Sink& sink) {
  // Hot path for memory: the reply to a recall of long entries is the largest
  // line the server builds, so it is built once, straight into the line.
  std::string line;
  return send(line, sink, [&](std::string& out) {
    out.append(R"({"jsonrpc":"2.0","result":)");
    types::tools::writeCallToolResult(out, result);
    out.append(R"(,"id":)");
    writeId(out, id);
    out.push_back('}');
  });
}

Status sendEmptyResult(const Id& id, std::string& line, const Sink& sink) {
  return send(line, sink, [&](std::string& out) { appendResult(out, "{}", id); });
}

Status sendToolFailed(const Id& id, std::string& line, const Sink& sink) {
  return send(line, sink, [&](std::string& out) { appendResult(out, kToolFailedResult, id); });
}

Status sendError(const std::optional<Id>& id, ErrorCode code, std::string& line, const Sink& sink) {
  return send(line, sink, [&](std::string& out) {
    out.append(R"({"jsonrpc":"2.0","error":{"code":)");
    json::writeI64(out, static_cast<int32_t>(code));
    out.append(R"(,"message":)");
    json::writeString(out, errorMessage(code));
    out.append(R"(},"id":)");
    if (id)
      writeId(out, *id);
    else
      out.append("null");
    out.push_back('}');
  });
}

}  // namespace vantrel::mcp::json_rpc
