// A stand-in for the daemon connection: records every request the bridge
// sends and answers with queued replies (or an ok reply when none is queued).
#pragma once

#include <deque>
#include <vector>

#include "mcp/mcp.h"

namespace vantrel::mcp::testing {

struct FakeDaemon {
  std::vector<protocol::DaemonRequest> sent;
  std::deque<Result<protocol::DaemonResponse>> replies;

  static protocol::DaemonResponse ok() {
    protocol::DaemonResponse r;
    r.ok = true;
    r.version = "0.4.3";
    return r;
  }

  Bridge bridge() {
    Bridge b;
    b.call = [this](const protocol::DaemonRequest& req) -> Result<protocol::DaemonResponse> {
      sent.push_back(req);
      if (replies.empty()) return ok();
      auto r = replies.front();
      replies.pop_front();
      return r;
    };
    b.repo_scope = "repo:/r";
    b.branch_scope = "repo:/r/branch/feat";
    b.worktree_root = "/r/wt";
    b.author = "tester";
    return b;
  }
};

}  // namespace vantrel::mcp::testing
