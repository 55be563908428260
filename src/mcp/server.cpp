#include "mcp/server.h"

#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <new>

#include "common/config.h"
#include "common/log.h"
#include "daemon/ops.h"
#include "daemon/protocol.h"

namespace vantrel::mcp::server {

using json_rpc::ErrorCode;
using json_rpc::Message;
using json_rpc::Sink;

namespace text {
constexpr std::string_view kUnknownTool = "unknown tool: ";
}  // namespace text

namespace {

// A line that fills the buffer is read on to its end through the same
// buffer, each piece handed to the scan and dropped: memory stays as it is
// whatever the line's length, and the session goes on after it.
Status skipLongLine(LineReader& r) {
  r.skipped = json_rpc::LineScan{};
  r.skipped.feed(std::string_view(r.buf.data() + r.start, r.end - r.start));
  r.start = r.end = 0;
  for (;;) {
    VT_ASSIGN(size_t n, r.read(r.buf.data(), r.buf.size()));
    if (n == 0) {
      r.eof = true;
      return {};
    }
    if (const void* nl = std::memchr(r.buf.data(), '\n', n)) {
      size_t pos = static_cast<const char*>(nl) - r.buf.data();
      r.skipped.feed(std::string_view(r.buf.data(), pos));
      r.start = pos + 1;
      r.end = n;
      return {};
    }
    r.skipped.feed(std::string_view(r.buf.data(), n));
  }
}

}  // namespace

Result<std::string_view> readLine(LineReader& r) {
  size_t scanned = r.start;
  for (;;) {
    if (const void* nl = std::memchr(r.buf.data() + scanned, '\n', r.end - scanned)) {
      size_t pos = static_cast<const char*>(nl) - r.buf.data();
      std::string_view line(r.buf.data() + r.start, pos - r.start);
      r.start = pos + 1;
      return line;
    }
    if (r.eof) {
      if (r.start == r.end) return Error::EndOfStream;
      std::string_view line(r.buf.data() + r.start, r.end - r.start);
      r.start = r.end;
      return line;
    }
    if (r.start > 0) {
      std::memmove(r.buf.data(), r.buf.data() + r.start, r.end - r.start);
      r.end -= r.start;
      r.start = 0;
    }
    if (r.end == r.buf.size()) {
      VT_TRY(skipLongLine(r));
      return Error::StreamTooLong;
    }
    scanned = r.end;
    VT_ASSIGN(size_t n, r.read(r.buf.data() + r.end, r.buf.size() - r.end));
    if (n == 0)
      r.eof = true;
    else
      r.end += n;
  }
}

std::string_view negotiateVersion(std::string_view requested) {
  for (std::string_view v : kSupportedVersions)
    if (v == requested) return v;
  return kDefaultProtocolVersion;
}

namespace {

std::string initializeResult(const Server& s) {
  std::string out = "{\"protocolVersion\":";
  json::writeStringLossy(out, s.protocol_version);
  out.append(",\"capabilities\":{\"tools\":{}},\"serverInfo\":{\"name\":");
  json::writeStringLossy(out, kServerName);
  out.append(",\"version\":");
  json::writeStringLossy(out, kVersion);
  out.append("},\"instructions\":");
  json::writeStringLossy(out, tool_pack::kInstructions);
  out.push_back('}');
  return out;
}

// Runs the named tool; nothing when memory ran out anywhere in it.
std::optional<CallToolResult> runTool(Server& s, std::string_view name, const json::Value& arguments) {
  try {
    const tool_pack::Tool* tool = tool_pack::find(name);
    if (!tool) return CallToolResult::err(std::string(text::kUnknownTool) + std::string(name));
    return tool->handler(*s.pack.bridge, arguments);
  } catch (const std::bad_alloc&) {
    return std::nullopt;
  }
}

// A tool result, or "tool execution failed" when it could not be built
// (none) or written for want of memory. The result is freed before the
// fallback goes out.
Status sendToolResult(Server& s, const json_rpc::Id& id, std::optional<CallToolResult>&& result,
                      const Sink& out) {
  Status sent = Error::OutOfMemory;
  if (result) {
    sent = json_rpc::sendResult(id, *result, out);
    result.reset();
  }
  if (sent.ok() || sent.error() != Error::OutOfMemory) return sent;
  return json_rpc::sendToolFailed(id, s.reply_line, out);
}

Status toolsCall(Server& s, const json_rpc::Request& req, const Sink& out) {
  if (!req.params || !req.params->isObject())
    return json_rpc::sendError(req.id, ErrorCode::InvalidParams, s.reply_line, out);
  const json::Value* name = req.params->find("name");
  if (!name || !name->isString())
    return json_rpc::sendError(req.id, ErrorCode::InvalidParams, s.reply_line, out);
  const json::Value* args = req.params->find("arguments");
  static const json::Value kEmpty = json::Value::object();
  const json::Value& arguments = (!args || args->isNull()) ? kEmpty : *args;
  return sendToolResult(s, req.id, runTool(s, name->text, arguments), out);
}

// The record or supersede call a line too long to hold was, when its body
// is over the bound: the daemon refuses such a body, so the call gets that
// refusal as one that fit would (its other arguments are not judged). Running
// out of memory while the id is read gives none.
std::optional<json_rpc::SkippedToolCall> overBoundRecord(json_rpc::LineScan& scan) {
  std::optional<json_rpc::SkippedToolCall> call = scan.end();
  if (!call || (call->tool != "record" && call->tool != "supersede")) return std::nullopt;
  if (!call->body_bytes || *call->body_bytes <= protocol::kMaxBodyBytes) return std::nullopt;
  return call;
}

// The daemon's answer to an over-bound body, as the tool would pass it on.
std::optional<CallToolResult> bodyTooLargeResult(size_t body_bytes) {
  try {
    return CallToolResult::err(daemon::bodyTooLarge(body_bytes));
  } catch (const std::bad_alloc&) {
    return std::nullopt;
  }
}

// A reply whose result JSON is built first; OutOfMemory when it cannot be.
template <class Build>
Status sendBuilt(const json_rpc::Id& id, Build&& build, const Sink& out) {
  std::string result;
  try {
    result = build();
  } catch (const std::bad_alloc&) {
    return Error::OutOfMemory;
  }
  return json_rpc::sendRawResult(id, result, out);
}

// A request whose reply could not be built still gets an answer; a writer
// that fails is returned.
Status answerUnbuilt(Server& s, const json_rpc::Id& id, Status sent, const Sink& out) {
  if (sent.ok() || sent.error() != Error::OutOfMemory) return sent;
  return json_rpc::sendError(id, ErrorCode::InternalError, s.reply_line, out);
}

// An unparsable line's reply: one that cannot be built is dropped (the
// channel is sound), one that cannot be written is returned.
Status answerUnparsable(Server& s, Error why, const Sink& out) {
  Status sent = json_rpc::sendError(std::nullopt, json_rpc::codeForParseFailure(why), s.reply_line, out);
  if (!sent.ok() && sent.error() == Error::OutOfMemory) return {};
  return sent;
}

}  // namespace

Status handshake(Server& s, LineReader& in, const Sink& out) {
  // First phase: until a valid initialize is answered.
  for (bool initialized = false; !initialized;) {
    Result<std::string_view> line = readLine(in);
    if (!line && line.error() == Error::StreamTooLong) {
      VT_TRY(answerUnparsable(s, Error::InvalidJson, out));
      continue;
    }
    if (!line) return line.error();
    Result<Message> msg = json_rpc::parseMessage(*line);
    if (!msg) {
      VT_TRY(answerUnparsable(s, msg.error(), out));
      continue;
    }
    auto* req = std::get_if<json_rpc::Request>(&*msg);
    if (!req) continue;
    if (req->method == "ping") {
      VT_TRY(json_rpc::sendEmptyResult(req->id, s.reply_line, out));
    } else if (req->method == "initialize") {
      const json::Value* version =
          (req->params && req->params->isObject()) ? req->params->find("protocolVersion") : nullptr;
      if (!version || !version->isString()) {
        VT_TRY(json_rpc::sendError(req->id, ErrorCode::InvalidParams, s.reply_line, out));
        continue;
      }
      // Without memory for the reply the client hears an internal error at
      // once and may ask again; the first phase goes on.
      Status sent = sendBuilt(req->id, [&] {
        s.protocol_version = std::string(negotiateVersion(version->text));
        return initializeResult(s);
      }, out);
      initialized = sent.ok();
      VT_TRY(answerUnbuilt(s, req->id, sent, out));
    } else {
      VT_TRY(json_rpc::sendError(req->id, ErrorCode::MethodNotFound, s.reply_line, out));
    }
  }
  // Second phase: only ping is answered until the client says it is ready.
  for (;;) {
    Result<std::string_view> line = readLine(in);
    if (!line && line.error() == Error::StreamTooLong) continue;
    if (!line) return line.error();
    Result<Message> msg = json_rpc::parseMessage(*line);
    if (!msg) continue;
    if (auto* req = std::get_if<json_rpc::Request>(&*msg)) {
      if (req->method == "ping") VT_TRY(json_rpc::sendEmptyResult(req->id, s.reply_line, out));
    } else if (auto* note = std::get_if<json_rpc::Notification>(&*msg)) {
      if (note->method == "notifications/initialized") return {};
    }
  }
}

Status messageLoop(Server& s, LineReader& in, const Sink& out) {
  for (;;) {
    Result<std::string_view> line = readLine(in);
    if (!line && line.error() == Error::StreamTooLong) {
      std::optional<json_rpc::SkippedToolCall> call = overBoundRecord(in.skipped);
      if (!call) {
        VT_TRY(answerUnparsable(s, Error::InvalidJson, out));
        continue;
      }
      Status sent = sendToolResult(s, call->id, bodyTooLargeResult(*call->body_bytes), out);
      if (!sent) (void)json_rpc::sendError(call->id, ErrorCode::InternalError, s.reply_line, out);
      continue;
    }
    if (!line) return line.error();
    Result<Message> msg = json_rpc::parseMessage(*line);
    if (!msg) {
      VT_TRY(answerUnparsable(s, msg.error(), out));
      continue;
    }
    auto* req = std::get_if<json_rpc::Request>(&*msg);
    if (!req) continue;
    Status sent;
    if (req->method == "ping")
      sent = json_rpc::sendEmptyResult(req->id, s.reply_line, out);
    else if (req->method == "tools/list")
      sent = sendBuilt(req->id, [] { return tool_pack::listResultJson(); }, out);
    else if (req->method == "tools/call")
      sent = toolsCall(s, *req, out);
    else
      sent = json_rpc::sendError(req->id, ErrorCode::MethodNotFound, s.reply_line, out);
    // One attempt to tell the client its reply was lost; the loop goes on.
    if (!sent) (void)json_rpc::sendError(req->id, ErrorCode::InternalError, s.reply_line, out);
  }
}

Status serve(Server& s, LineReader& in, const Sink& out) {
  try {
    s.reply_line.reserve(json_rpc::kSmallReplyCapacity);
  } catch (const std::bad_alloc&) {
    return Error::OutOfMemory;
  }
  VT_TRY(handshake(s, in, out));
  Status end = messageLoop(s, in, out);
  if (!end.ok() && (end.error() == Error::EndOfStream || end.error() == Error::ReadFailed)) return {};
  return end;
}

LineReader fdReader(int fd) {
  LineReader r;
  r.read = [fd](char* buf, size_t n) -> Result<size_t> {
    for (;;) {
      ssize_t got = ::read(fd, buf, n);
      if (got >= 0) return static_cast<size_t>(got);
      if (errno != EINTR) return Error::ReadFailed;
    }
  };
  return r;
}

Sink fdSink(int fd) {
  return [fd](std::string_view data) -> Status {
    if (!log::writeAll(fd, data)) return Error::WriteFailed;
    return {};
  };
}

}  // namespace vantrel::mcp::server
