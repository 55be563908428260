/*
 * Turns each MCP tool call into one daemon request through the Bridge and renders the reply as
 * text blocks for the agent. Every operation first goes through exchange, so an unreachable daemon
 * or a refused request becomes a result marked as an error, and only an ok reply reaches the
 * operation's own rendering. done, touch, pin and refs reject a negative id before building any
 * request, and handoff clamps its limit. run connects to the daemon first, then fills the Bridge
 * from the detected scope and the environment and serves standard input and output until the input
 * ends.
 */
#include "mcp/mcp.h"

#include <algorithm>
#include <utility>
#include <variant>

#include "cli/client.h"
#include "cli/print.h"
#include "cli/scope.h"
#include "mcp/server.h"

namespace vantrel::mcp {

using protocol::DaemonRequest;
using protocol::DaemonResponse;
using protocol::ResponseHit;

// ---- Texts the agent sees ------------------------------------------------------
namespace text {
// kUnreachable is used for any failed exchange, whatever its error; the "... failed" texts are
// used only when the daemon refuses without giving its own message.
constexpr std::string_view kUnreachable = "the agent-vantrel daemon is unreachable";
constexpr std::string_view kNegativeId = "id must be non-negative";
constexpr std::string_view kRecordFailed = "record failed";
constexpr std::string_view kQueryFailed = "query failed";
constexpr std::string_view kDoneFailed = "done failed";
constexpr std::string_view kTouchFailed = "touch failed";
constexpr std::string_view kPinFailed = "pin failed";
constexpr std::string_view kRefsFailed = "refs failed";
constexpr std::string_view kHandoffFailed = "handoff failed";
constexpr std::string_view kMoveNeedsRefs = "refs move requires ref_name and new_ref";
constexpr std::string_view kDismissNeedsRef = "refs dismiss requires ref_name";
constexpr std::string_view kUnknownRefsAction = "unknown refs action";
constexpr std::string_view kNoMatches = "No matching entries.";
constexpr std::string_view kUpdatedRefs = "Updated refs.";
constexpr std::string_view kDefaultAuthor = "claude-code";
}  // namespace text

namespace {

std::string dec(uint64_t v) { return std::to_string(v); }

// Steps 1 and 2 of every operation: the exchange, then the daemon's refusal.
// Holds the reply when the daemon answered ok, else the failed result.
using Outcome = std::variant<DaemonResponse, CallToolResult>;

// The failed text is only a fallback: ok=false with error "no such entry" gives err("no such
// entry"), while ok=false with no error gives err(failed_text). Only an ok reply is moved into the
// variant.
Outcome exchange(Bridge& b, const DaemonRequest& req, std::string_view failed_text) {
  Result<DaemonResponse> reply = b.call(req);
  if (!reply) return CallToolResult::err(std::string(text::kUnreachable));
  if (!reply->ok) return CallToolResult::err(reply->error ? *reply->error : std::string(failed_text));
  return std::move(*reply);
}

}  // namespace

std::string authorFromEnv(const Env& env) {
  // A variable that is set but empty yields an empty author, not the default.
  if (auto a = env.get("AGENT_VANTREL_AUTHOR")) return std::string(*a);
  return std::string(text::kDefaultAuthor);
}

CallToolResult doRecord(Bridge& b, const DaemonRequest& req) {
  Outcome o = exchange(b, req, text::kRecordFailed);
  if (auto* failed = std::get_if<CallToolResult>(&o)) return std::move(*failed);
  const DaemonResponse* r = &std::get<DaemonResponse>(o);
  // A reply without an id prints "#0". For example, id 42 with supersedes 7 and warning "stale"
  // gives "Recorded #42 (supersedes #7).\nWarning: stale.".
  std::string out = "Recorded #" + dec(r->id.value_or(0));
  if (req.supersedes)
    out += " (supersedes #" + dec(*req.supersedes) + ").";
  else
    out += ".";
  if (r->warning) out += "\nWarning: " + *r->warning + ".";
  return CallToolResult::text(std::move(out));
}

std::string renderHit(const ResponseHit& h, bool show_score) {
  // The review flag is computed once because it decides both the header marker and the action
  // hints after the body; the id string is reused by those hints.
  bool review = cli::hitNeedsReview(h);
  std::string id = dec(h.id);
  std::string out;
  cli::appendHitHeader(out, h.id, h.kind, h.freshness);
  if (review) out += " needs review";
  if (show_score) {
    out += " (score ";
    cli::appendScore(out, h.score);
    out += ")";
  }
  if (h.supersedes) out += " (supersedes #" + dec(*h.supersedes) + ")";
  if (!h.refs.empty()) {
    out += " refs: ";
    for (size_t i = 0; i < h.refs.size(); ++i) {
      if (i) out += ", ";
      out += h.refs[i];
    }
  }
  if (!h.ref_statuses.empty()) {
    out += " ref-status: ";
    for (size_t i = 0; i < h.ref_statuses.size(); ++i) {
      const RefStatus& s = h.ref_statuses[i];
      if (i) out += ", ";
      out += s.status + " " + s.ref;
      if (s.suggestion) out += " -> " + *s.suggestion;
    }
  }
  // The header line is followed by the body, with no trailing newline after it.
  out += "\n";
  out += h.body;
  if (review) {
    out += "\nactions: touch #" + id + ", supersede #" + id;
    if (h.kind == "todo") out += ", done #" + id;
    if (!h.ref_statuses.empty()) cli::appendReviewRefActions(out, h.id);
  }
  return out;
}

CallToolResult hits(Bridge& b, const DaemonRequest& req, bool show_score) {
  Outcome o = exchange(b, req, text::kQueryFailed);
  if (auto* failed = std::get_if<CallToolResult>(&o)) return std::move(*failed);
  const DaemonResponse* r = &std::get<DaemonResponse>(o);
  // Absent hits and an empty list give the same text, and any warning is dropped in that case.
  if (!r->hits || r->hits->empty()) return CallToolResult::text(std::string(text::kNoMatches));
  CallToolResult out;
  // The warning becomes its own first block, and each hit follows as a separate block.
  if (r->warning)
    out.content.emplace_back(types::tools::TextContent{"Warning: " + *r->warning + ".", std::nullopt});
  for (const ResponseHit& h : *r->hits)
    out.content.emplace_back(types::tools::TextContent{renderHit(h, show_score), std::nullopt});
  return out;
}

CallToolResult done(Bridge& b, int64_t id) {
  // The sign is checked before the cast to uint64_t, so -1 can never be sent as
  // 18446744073709551615.
  if (id < 0) return CallToolResult::err(std::string(text::kNegativeId));
  DaemonRequest req;
  req.op = "done";
  req.id = static_cast<uint64_t>(id);
  Outcome o = exchange(b, req, text::kDoneFailed);
  if (auto* failed = std::get_if<CallToolResult>(&o)) return std::move(*failed);
  // The text echoes the id that was sent, not one read back from the reply.
  return CallToolResult::text("Marked #" + dec(*req.id) + " done.");
}

CallToolResult touch(Bridge& b, int64_t id) {
  if (id < 0) return CallToolResult::err(std::string(text::kNegativeId));
  DaemonRequest req;
  req.op = "touch";
  req.id = static_cast<uint64_t>(id);
  Outcome o = exchange(b, req, text::kTouchFailed);
  if (auto* failed = std::get_if<CallToolResult>(&o)) return std::move(*failed);
  return CallToolResult::text("Confirmed #" + dec(*req.id) + " still valid.");
}

CallToolResult pin(Bridge& b, int64_t id, bool unpin) {
  if (id < 0) return CallToolResult::err(std::string(text::kNegativeId));
  DaemonRequest req;
  req.op = unpin ? "unpin" : "pin";
  req.id = static_cast<uint64_t>(id);
  Outcome o = exchange(b, req, text::kPinFailed);
  if (auto* failed = std::get_if<CallToolResult>(&o)) return std::move(*failed);
  return CallToolResult::text(std::string(unpin ? "Unpinned" : "Pinned") + " #" + dec(*req.id) + ".");
}

CallToolResult refs(Bridge& b, const types::RefsArgs& args) {
  if (args.id < 0) return CallToolResult::err(std::string(text::kNegativeId));
  // The action is checked locally before any exchange. "move" needs both ref_name and new_ref,
  // "dismiss" needs ref_name, and "refresh" needs neither; any other action is refused without
  // contacting the daemon.
  if (args.action == "move") {
    if (!args.ref_name || !args.new_ref) return CallToolResult::err(std::string(text::kMoveNeedsRefs));
  } else if (args.action == "dismiss") {
    if (!args.ref_name) return CallToolResult::err(std::string(text::kDismissNeedsRef));
  } else if (args.action != "refresh") {
    return CallToolResult::err(std::string(text::kUnknownRefsAction));
  }
  DaemonRequest req;
  req.op = "refs";
  req.worktree_root = b.worktree_root;
  req.id = static_cast<uint64_t>(args.id);
  req.action = args.action;
  req.ref_name = args.ref_name;
  req.new_ref = args.new_ref;
  Outcome o = exchange(b, req, text::kRefsFailed);
  if (auto* failed = std::get_if<CallToolResult>(&o)) return std::move(*failed);
  const DaemonResponse* r = &std::get<DaemonResponse>(o);
  return CallToolResult::text(r->text ? *r->text : std::string(text::kUpdatedRefs));
}

CallToolResult handoff(Bridge& b, const types::HandoffArgs& args) {
  DaemonRequest req;
  req.op = "handoff";
  // Without an explicit scope, the handoff uses the branch scope detected at start-up.
  req.scope = args.scope ? *args.scope : b.branch_scope;
  // The limit is kept within 1..10, so 0 or -3 become 1 and 25 becomes 10.
  req.limit = static_cast<uint64_t>(std::clamp<int64_t>(args.limit, 1, 10));
  Outcome o = exchange(b, req, text::kHandoffFailed);
  if (auto* failed = std::get_if<CallToolResult>(&o)) return std::move(*failed);
  const DaemonResponse* r = &std::get<DaemonResponse>(o);
  // When the daemon sends no text, the result is an empty text block.
  return CallToolResult::text(r->text ? *r->text : std::string());
}

namespace {

// Start-up after the connection, then the session.
Status runConnected(const Env& env, client::Client& conn) {
  scope::DetectedScope detected = scope::detect(env);
  Bridge bridge;
  // The lambda captures conn by reference, and srv.pack.bridge points at a stack Bridge. Both stay
  // valid only because serve returns before this function does.
  bridge.call = [&conn](const DaemonRequest& req) { return client::call(conn, req); };
  bridge.repo_scope = std::move(detected.repo_scope);
  bridge.branch_scope = std::move(detected.branch_scope);
  bridge.worktree_root = std::move(detected.worktree_root);
  bridge.author = authorFromEnv(env);

  server::Server srv;
  srv.pack.bridge = &bridge;
  // Requests are read from descriptor 0 and replies are written to descriptor 1.
  server::LineReader in = server::fdReader(0);
  return server::serve(srv, in, server::fdSink(1));
}

}  // namespace

Status run(const Env& env, const std::string& socket_path) {
  // Memory running out in start-up ends it with OutOfMemory, reported like
  // any other error; the session itself answers without it (server.h).
  try {
    // The daemon comes first: without it no input is read at all.
    VT_ASSIGN(client::Client conn, client::connectOrStart(socket_path));
    Status end;
    try {
      // An exhausted allocation inside the session is caught here, so the connection below is
      // still released.
      end = runConnected(env, conn);
    } catch (const std::bad_alloc&) {
      end = Error::OutOfMemory;
    }
    // The connection is released whether runConnected returned or threw, and its status is
    // returned afterwards.
    client::deinit(conn);
    return end;
  } catch (const std::bad_alloc&) {
    return Error::OutOfMemory;
  }
}

}  // namespace vantrel::mcp
