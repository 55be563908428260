// The MCP server role and its link to the daemon. `run` connects, detects the
// scope and serves MCP on standard input and output until the input ends.
// The Bridge turns each tool call into exactly one daemon request and the
// reply into the text blocks the agent reads; every daemon failure becomes a
// result marked as an error, never a protocol error. Called by the entry
// point ("mcp") and by the tool handlers (tool_pack).
#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "common/config.h"
#include "common/error.h"
#include "daemon/protocol.h"
#include "mcp/types.h"

namespace vantrel::mcp {

/// One per server, living as long as it.
struct Bridge {
  /// One exchange with the daemon: client::call on the server's connection,
  /// which reconnects or restarts the daemon on its own.
  std::function<Result<protocol::DaemonResponse>(const protocol::DaemonRequest&)> call;
  std::string repo_scope;
  std::string branch_scope;
  std::string worktree_root;
  std::string author;  ///< AGENT_VANTREL_AUTHOR, or "claude-code"
};

using types::tools::CallToolResult;

/// Sends a finished "record" request; "Recorded #<id>." and any warning.
CallToolResult doRecord(Bridge& b, const protocol::DaemonRequest& req);
/// Sends a finished "recall" or "timeline" request and renders its hits.
CallToolResult hits(Bridge& b, const protocol::DaemonRequest& req, bool show_score);
CallToolResult done(Bridge& b, int64_t id);
CallToolResult touch(Bridge& b, int64_t id);
CallToolResult pin(Bridge& b, int64_t id, bool unpin);
CallToolResult refs(Bridge& b, const types::RefsArgs& args);
CallToolResult handoff(Bridge& b, const types::HandoffArgs& args);

/// The text of one hit as the agent sees it (no trailing newline).
std::string renderHit(const protocol::ResponseHit& hit, bool show_score);

/// AGENT_VANTREL_AUTHOR when set (even empty), else "claude-code".
std::string authorFromEnv(const Env& env);

/// Serves MCP until end of input (main.runMcp). Fails before reading any
/// input when the daemon can be neither reached nor started.
Status run(const Env& env, const std::string& socket_path);

}  // namespace vantrel::mcp
