// The daemon's operations: one dispatch on a parsed request's "op", giving
// the one reply to write. Required keys are checked and embeddings computed
// before the store lock is taken; each operation then takes the lock shared
// or exclusive as it needs and releases it before its reply is written.
// Called by the connection loop (daemon.cpp) for every request it reads.
#pragma once

#include <optional>
#include <shared_mutex>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/config.h"
#include "common/error.h"
#include "common/rwlock.h"
#include "daemon/cleanup.h"
#include "daemon/protocol.h"
#include "daemon/recall.h"
#include "embedding/embedder.h"
#include "store/store.h"

namespace vantrel::daemon {

/// What every connection shares; lives in daemon::run's frame, outliving
/// every thread, and is not changed once serving starts (the store is,
/// under store_lock).
struct DaemonContext {
  DaemonConfig config;
  /// Both set before serving starts.
  const Embedder* embedder = nullptr;
  store::Store* store = nullptr;
  /// Guards the store and its index together. Phase-fair, so that no
  /// request waits behind an endless stream of the other kind.
  RwLock store_lock;
  /// What recall and handoff keep between requests (each locks itself).
  RecallCache recall_cache;
  CleanupCache cleanup_cache;
};

/// Texts of the replies, as clients see them.
inline constexpr std::string_view kUnknownOp = "unknown op";
inline constexpr std::string_view kPong = "pong";
inline constexpr std::string_view kReachable = "reachable";
inline constexpr std::string_view kShuttingDown = "shutting down";
inline constexpr std::string_view kRecordNeedsKind = "record requires kind";
inline constexpr std::string_view kUnknownKind = "unknown kind";
inline constexpr std::string_view kRecordNeedsBody = "record requires body";
inline constexpr std::string_view kEmbeddingDimension = "embedding dimension does not match the model";
inline constexpr std::string_view kEmbeddingFailed = "failed to generate embedding";
inline constexpr std::string_view kRecallNeedsText = "recall requires query text";
inline constexpr std::string_view kDoneNeedsId = "done requires id";
inline constexpr std::string_view kTouchNeedsId = "touch requires id";
inline constexpr std::string_view kPinNeedsId = "pin requires id";
inline constexpr std::string_view kRefsNeedsId = "refs requires id";
inline constexpr std::string_view kRefsNeedsAction = "refs requires action";
inline constexpr std::string_view kRefsMoveNeedsRefName = "refs move requires ref_name";
inline constexpr std::string_view kRefsMoveNeedsNewRef = "refs move requires new_ref";
inline constexpr std::string_view kRefsDismissNeedsRefName = "refs dismiss requires ref_name";
inline constexpr std::string_view kUnknownRefsAction = "unknown refs action";
inline constexpr std::string_view kForgetNeedsId = "forget requires id";
inline constexpr std::string_view kUnknownId = "unknown id";

/// A first neighbour scoring at least this makes "record" warn.
inline constexpr float kDuplicateThreshold = 0.85f;
/// Default result sizes when "limit" is absent.
inline constexpr uint64_t kTimelineLimit = 20;

/// The reply to one request. A failure the client caused is an ok reply
/// object with "ok" false and its message; an error returned here (a store
/// failure, OutOfMemory) becomes a reply whose message is the error's name.
Result<protocol::DaemonResponse> handleRequest(DaemonContext& ctx, const protocol::DaemonRequest& req);

/// Whether the process must end once this request's reply is written.
bool endsProcess(const protocol::DaemonRequest& req);

/// The near-duplicate test of "record" and "sweep": the store's first
/// neighbour of the vector in the scope when its score is at least the
/// threshold (a NaN score never is). Call under the exclusive lock, together
/// with the insertion it guards; it reads no tracked file.
Result<std::optional<store::Neighbour>> nearDuplicate(const store::Store& s, std::span<const float> vector,
                                                      std::string_view scope, float threshold = kDuplicateThreshold);

/// The request's vector: its "embedding" when given (exactly 512 values,
/// used as given), else the embedding of `text`. On failure, the message of
/// the error reply. Call without the store lock.
struct VectorOrMessage {
  std::vector<float> vector;
  std::optional<std::string_view> message;
};
VectorOrMessage requestVector(const DaemonContext& ctx, const std::optional<std::vector<float>>& given,
                              std::string_view text);

// ---- Reply builders ------------------------------------------------------------

/// The reply of "recall" and "timeline": one ResponseHit per hit, in order,
/// with its freshness text and staleness at `now`.
protocol::DaemonResponse hitsResponse(const std::vector<Hit>& hits, int64_t now);

/// "body too large: 40213 bytes (at most 32768, escapes counted); record a
/// summary and refer to the file instead": a body no reply could carry whole.
std::string bodyTooLarge(size_t wire_bytes);
/// "scope too large: 1500 bytes (at most 1024, escapes counted)", and the
/// same for "author" and "ref": a part of an entry that would crowd other
/// entries out of a reply.
std::string tooLarge(std::string_view what, size_t wire_bytes, size_t bound);
/// "too many refs: 9 (at most 8)".
std::string tooManyRefs(size_t count);
/// The refusal of a list of refs: too many of them, else the first one too
/// large; none when every bound holds.
std::optional<std::string> refsOverBounds(const std::vector<std::string>& refs);
/// The refusal of an entry's scope, author or refs, checked in that order.
std::optional<std::string> entryOverBounds(std::string_view scope, std::string_view author,
                                           const std::vector<std::string>& refs);

/// "similar to #12 (decision, score 0.912); consider supersede #12 or touch #12".
std::string duplicateWarning(const store::Neighbour& hit);

/// The "text" of a "refs" reply for its action.
std::string refsText(std::string_view action, uint64_t id, std::string_view ref_name, std::string_view new_ref,
                     const store::RefsSummary& summary);

}  // namespace vantrel::daemon
