// The MCP message line: the input is what an agent writes to the server's
// standard input, served whole by server::serve (once as it is, once behind
// a completed handshake so the tools are reached), read in small chunks so
// lines straddle reads. The daemon is a stand-in that answers every request
// with a full reply. Checks, beyond not crashing: every line the server
// writes is one JSON document, and every request the bridge sends is one the
// daemon reads.
#include <algorithm>
#include <cstring>
#include <string>

#include "daemon/protocol.h"
#include "fuzz_util.h"
#include "mcp/json_rpc.h"
#include "mcp/mcp.h"
#include "mcp/server.h"

using namespace vantrel;

namespace {

const std::string kHandshake =
    "{\"jsonrpc\":\"2.0\",\"id\":1,\"method\":\"initialize\",\"params\":{\"protocolVersion\":\"2025-06-18\","
    "\"capabilities\":{},\"clientInfo\":{\"name\":\"fuzz\",\"version\":\"1\"}}}\n"
    "{\"jsonrpc\":\"2.0\",\"method\":\"notifications/initialized\"}\n";

protocol::DaemonResponse fullReply(const protocol::DaemonRequest& req) {
  protocol::DaemonResponse r;
  r.ok = req.op != "forget";  // one operation answers with a failure
  r.version = "0.4.3";
  if (!r.ok) r.error = "unknown id";
  r.id = 7;
  r.count = 1;
  r.text = "text for " + req.op;
  r.warning = "similar to #3";
  protocol::ResponseHit h;
  h.id = 3;
  h.score = 0.5f;
  h.kind = "todo";
  h.scope = req.scope.value_or("repo:/r");
  h.body = req.text.value_or("body \xff bytes");
  h.refs = {"src/a.cpp:10", "entry:2"};
  h.ref_statuses = {RefStatus{"src/a.cpp:10", "missing", std::string("src/b.cpp")}};
  h.author = "agent";
  h.supersedes = 2;
  h.created_at = 1'700'000'000;
  h.updated_at = 1'700'000'100;
  h.freshness = "created 2w ago";
  h.stale = true;
  r.hits = std::vector<protocol::ResponseHit>{h, h};
  return r;
}

void serveOnce(std::string_view input) {
  mcp::Bridge bridge;
  bridge.call = [](const protocol::DaemonRequest& req) -> Result<protocol::DaemonResponse> {
    std::string line;
    protocol::writeRequest(line, req);
    FUZZ_CHECK(protocol::parseRequest(line).ok(), "the daemon reads what the bridge sends");
    return fullReply(req);
  };
  bridge.repo_scope = "repo:/r";
  bridge.branch_scope = "repo:/r/branch/feat";
  bridge.worktree_root = "/r/wt";
  bridge.author = "fuzz";

  mcp::server::Server server;
  server.pack.bridge = &bridge;
  size_t pos = 0;
  const size_t chunk = 1 + input.size() % 61;
  mcp::server::LineReader in;
  in.read = [&](char* buf, size_t n) -> Result<size_t> {
    size_t take = std::min({n, chunk, input.size() - pos});
    std::memcpy(buf, input.data() + pos, take);
    pos += take;
    return take;
  };
  mcp::json_rpc::Sink out = [](std::string_view line) -> Status {
    FUZZ_CHECK(!line.empty() && line.back() == '\n', "a reply ends with its newline");
    line.remove_suffix(1);
    FUZZ_CHECK(line.find('\n') == std::string_view::npos, "a reply is one line");
    FUZZ_CHECK(json::parse(line).ok(), "a reply is JSON");
    return {};
  };
  (void)mcp::server::serve(server, in, out);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view input = fuzz::bytes(data, size);
  (void)mcp::json_rpc::parseMessage(input);
  serveOnce(input);
  serveOnce(kHandshake + std::string(input));
  return 0;
}
