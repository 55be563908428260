// The daemon socket protocol: one JSON request line in, one reply line out.
// This module owns the request and reply records and their exact wire forms;
// the daemon reads requests and writes replies with it, the client does the
// reverse (src/cli/client).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"
#include "store/entry.h"

namespace vantrel::protocol {

inline constexpr size_t kMaxRequestLine = 524'288;  ///< including the newline
inline constexpr size_t kMaxReplyLine = 262'144;    ///< what clients read

/// One request. Absent and null are the same.
struct DaemonRequest {
  std::string op;
  std::optional<std::string> kind;
  std::optional<std::string> scope;
  std::optional<std::string> worktree_root;
  std::optional<std::string> body;
  std::optional<std::vector<std::string>> refs;
  std::optional<std::string> author;
  std::optional<uint64_t> supersedes;
  std::optional<std::string> text;
  std::optional<std::vector<float>> embedding;
  std::optional<uint64_t> limit;
  std::optional<uint64_t> id;
  std::optional<std::string> action;
  std::optional<std::string> ref_name;
  std::optional<std::string> new_ref;
};

struct ResponseHit {
  uint64_t id = 0;
  float score = 0;
  std::string kind;
  std::string scope;
  std::string body;
  std::vector<std::string> refs;
  std::vector<RefStatus> ref_statuses;
  std::string author;
  std::optional<uint64_t> supersedes;
  int64_t created_at = 0;
  int64_t updated_at = 0;
  std::optional<int64_t> confirmed_at;
  std::string freshness;
  bool stale = false;
};

/// One reply. Every key is always written; absent values as null.
struct DaemonResponse {
  bool ok = false;
  std::optional<std::string> version;  ///< the daemon always sends "0.4.3"
  std::optional<std::string> error;
  std::optional<uint64_t> id;
  std::optional<uint64_t> count;
  std::optional<std::string> text;
  std::optional<std::vector<ResponseHit>> hits;
  std::optional<std::string> warning;
  std::optional<std::string> socket_path;
  std::optional<std::string> store_path;
};

}  // namespace vantrel::protocol
