/*
 * Dispatches each daemon request by its op name to a handler that checks the request's fields,
 * takes the store lock (shared for reads, exclusive for changes), calls the store and builds the
 * reply. A missing or out-of-bounds field becomes an error response with a fixed message, while a
 * store failure travels back as the Result's error through VT_ASSIGN. Ping and shutdown answer
 * without touching the lock or the store. The helpers below are shared with other daemon code: the
 * size bounds for scope, author and refs, choosing between a client's vector and the embedder's,
 * turning hits into reply hits, and the message texts.
 */
#include "daemon/ops.h"

#include <cstdio>
#include <mutex>

#include "common/os.h"
#include "daemon/sweep.h"
#include "daemon/texts.h"

namespace vantrel::daemon {

namespace {

using protocol::DaemonRequest;
using protocol::DaemonResponse;

// Every successful reply starts here with ok set and the daemon's version; each handler then adds
// its own fields.
DaemonResponse okResponse() {
  DaemonResponse r;
  r.ok = true;
  r.version = std::string(kVersion);
  return r;
}

DaemonResponse fail(std::string_view message) { return protocol::errorResponse(message); }

// A clock function set on the store takes precedence over the system's seconds; every "now" given
// to freshness and text builders comes from here.
int64_t now(const DaemonContext& ctx) { return ctx.store->clock ? ctx.store->clock() : os::nowSeconds(); }

// The view points into the request's string, so it is valid only while the request lives; an
// absent value reads as empty.
std::string_view orEmpty(const std::optional<std::string>& s) { return s ? std::string_view(*s) : std::string_view(); }

/// The count of replies that carry one: every entry, resolved and superseded included.
DaemonResponse countResponse(const DaemonContext& ctx) {
  // Takes no lock of its own; every caller here already holds the exclusive lock when it reads the
  // size.
  DaemonResponse r = okResponse();
  r.count = store::size(*ctx.store);
  return r;
}

DaemonResponse opShutdown() {
  DaemonResponse r = okResponse();
  r.text = std::string(kShuttingDown);
  return r;
}

// No lock: it answers even while a writer holds the store.
DaemonResponse opPing() {
  DaemonResponse r = okResponse();
  r.text = std::string(kPong);
  return r;
}

Result<DaemonResponse> opInfo(DaemonContext& ctx) {
  DaemonResponse r = okResponse();
  r.text = std::string(kReachable);
  // The socket path comes from the configuration, so it is set before the shared hold, which
  // covers only the store's count and path.
  r.socket_path = ctx.config.socket_path;
  std::shared_lock lock(ctx.store_lock);
  r.count = store::size(*ctx.store);
  r.store_path = ctx.store->state_path;
  return r;
}

Result<DaemonResponse> opRecord(DaemonContext& ctx, const DaemonRequest& req) {
  // Checks run in this order, so a request lacking several fields gets only the first message.
  if (!req.kind) return fail(kRecordNeedsKind);
  const std::optional<EntryKind> kind = kindFromString(*req.kind);
  if (!kind) return fail(kUnknownKind);
  if (!req.body) return fail(kRecordNeedsBody);
  // Refused before the embedding: a body no reply can carry would be cut in
  // every recall of it.
  if (const size_t wire = protocol::wireSize(*req.body); wire > protocol::kMaxBodyBytes)
    return fail(bodyTooLarge(wire));
  // Likewise the rest of the entry: one entry's metadata must not crowd its
  // scope out of a reply, nor its refs make every recall of it slow.
  static const std::vector<std::string> kNoRefs;
  if (auto refused = entryOverBounds(orEmpty(req.scope), orEmpty(req.author), req.refs ? *req.refs : kNoRefs))
    return fail(*refused);
  // The vector is obtained before the exclusive lock is taken, so an embedder call does not keep
  // readers and writers waiting.
  VectorOrMessage v = requestVector(ctx, req.embedding, *req.body);
  if (v.message) return fail(*v.message);

  NewEntry ne;
  ne.scope = req.scope.value_or("");
  ne.worktree_root = req.worktree_root;
  ne.body = *req.body;
  if (req.refs) ne.refs = *req.refs;
  ne.author = req.author.value_or("");
  ne.supersedes = req.supersedes;
  ne.embedding = std::move(v.vector);
  ne.kind = *kind;

  DaemonResponse r = okResponse();
  std::unique_lock lock(ctx.store_lock);
  // Refs inherited from the entry superseded (one stored by an older
  // version may hold any number) are bounded like given ones.
  if (ne.refs.empty() && ne.supersedes) {
    // The check uses the newest entry of the chain that begins at the superseded id; an unknown id
    // skips it and leaves the outcome to store::record.
    const std::optional<uint64_t> target = store::newestInChain(*ctx.store, *ne.supersedes);
    const Entry* te = target ? store::find(*ctx.store, *target) : nullptr;
    std::optional<std::string> refused = te ? refsOverBounds(te->refs) : std::nullopt;
    if (refused) return fail(*refused);
  }
  // The test and the insertion under one hold, so two racing records of
  // the same text cannot both miss each other.
  std::optional<store::Neighbour> duplicate;
  // Only a record that supersedes nothing is tested; a near duplicate does not stop the record, it
  // only adds a warning to the reply.
  if (!ne.supersedes) {
    VT_ASSIGN(duplicate, nearDuplicate(*ctx.store, ne.embedding, ne.scope));
  }
  VT_ASSIGN(r.id, store::record(*ctx.store, ne));
  r.count = store::size(*ctx.store);
  if (duplicate) r.warning = duplicateWarning(*duplicate);
  return r;
}

Result<DaemonResponse> opRecall(DaemonContext& ctx, const DaemonRequest& req) {
  if (!req.text) return fail(kRecallNeedsText);
  VectorOrMessage v = requestVector(ctx, req.embedding, *req.text);
  if (v.message) return fail(*v.message);
  RecallQuery q;
  q.text = *req.text;
  q.vector = v.vector;
  q.scope = orEmpty(req.scope);
  // An unknown kind string turns into no kind filter here, whereas record refuses the same string.
  q.kind = req.kind ? kindFromString(*req.kind) : std::nullopt;
  // With no limit given, at most five hits are asked for.
  q.limit = req.limit.value_or(5);

  refs::FileHashes files;
  std::shared_lock lock(ctx.store_lock);
  VT_ASSIGN(std::vector<Hit> hits, hybridRecall(*ctx.store, ctx.recall_cache, q, files));
  DaemonResponse r = hitsResponse(hits, now(ctx));
  r.warning = weakMatchWarning(hits);
  return r;
}

Result<DaemonResponse> opTimeline(DaemonContext& ctx, const DaemonRequest& req) {
  const std::optional<EntryKind> kind = req.kind ? kindFromString(*req.kind) : std::nullopt;
  refs::FileHashes files;
  std::shared_lock lock(ctx.store_lock);
  VT_ASSIGN(std::vector<Hit> hits, store::collect(*ctx.store, orEmpty(req.scope), kind, std::nullopt,
                                                  req.limit.value_or(kTimelineLimit), files));
  return hitsResponse(hits, now(ctx));
}

Result<DaemonResponse> opHeader(DaemonContext& ctx, const DaemonRequest& req) {
  std::shared_lock lock(ctx.store_lock);
  VT_ASSIGN(std::string text, headerText(*ctx.store, orEmpty(req.scope), req.limit, now(ctx)));
  DaemonResponse r = okResponse();
  r.text = std::move(text);
  return r;
}

Result<DaemonResponse> opHandoff(DaemonContext& ctx, const DaemonRequest& req) {
  std::shared_lock lock(ctx.store_lock);
  VT_ASSIGN(std::string text,
            handoffText(*ctx.store, orEmpty(req.scope), req.limit, now(ctx), &ctx.cleanup_cache));
  DaemonResponse r = okResponse();
  r.text = std::move(text);
  return r;
}

Result<DaemonResponse> opActivity(DaemonContext& ctx) {
  // An exclusive hold, unlike the other reads; no activity gives empty text.
  std::unique_lock lock(ctx.store_lock);
  DaemonResponse r = okResponse();
  r.text = store::promptActivity(*ctx.store).value_or("");
  return r;
}

/// done, touch/confirm, pin/unpin and forget: one id, one store call
/// answering whether the id was known.
template <class Change>
Result<DaemonResponse> opById(DaemonContext& ctx, const DaemonRequest& req, std::string_view needs_id,
                              Change change) {
  // The id is checked before locking. The change gives Result<bool>: an error passes through,
  // false means the id is unknown, and true gives the store's count.
  if (!req.id) return fail(needs_id);
  std::unique_lock lock(ctx.store_lock);
  VT_ASSIGN(bool known, change(*ctx.store, *req.id));
  if (!known) return fail(kUnknownId);
  return countResponse(ctx);
}

Result<DaemonResponse> opRefs(DaemonContext& ctx, const DaemonRequest& req) {
  if (!req.id) return fail(kRefsNeedsId);
  if (!req.action) return fail(kRefsNeedsAction);
  const std::string& action = *req.action;
  const uint64_t id = *req.id;

  std::unique_lock lock(ctx.store_lock);
  // Starts as an empty optional that each known action replaces; an error is passed on, and an
  // empty one means the id is unknown.
  Result<std::optional<store::RefsSummary>> summary = std::optional<store::RefsSummary>();
  if (action == "refresh") {
    summary = store::refreshRefs(*ctx.store, id);
  } else if (action == "move") {
    if (!req.ref_name) return fail(kRefsMoveNeedsRefName);
    if (!req.new_ref) return fail(kRefsMoveNeedsNewRef);
    // The new ref is held to the same bound as refs given to record.
    if (const size_t wire = protocol::wireSize(*req.new_ref); wire > protocol::kMaxRefBytes)
      return fail(tooLarge("ref", wire, protocol::kMaxRefBytes));
    summary = store::moveRef(*ctx.store, id, *req.ref_name, *req.new_ref, req.worktree_root);
  } else if (action == "dismiss") {
    if (!req.ref_name) return fail(kRefsDismissNeedsRefName);
    summary = store::dismissRef(*ctx.store, id, *req.ref_name);
  } else {
    // An unknown action is refused after the lock is taken but before any store call, so nothing
    // changes.
    return fail(kUnknownRefsAction);
  }
  if (!summary) return summary.error();
  if (!*summary) return fail(kUnknownId);
  DaemonResponse r = countResponse(ctx);
  r.text = refsText(action, id, orEmpty(req.ref_name), orEmpty(req.new_ref), **summary);
  return r;
}

void appendU64(std::string& out, uint64_t v) { out += std::to_string(v); }

}  // namespace

// Exact, case-sensitive names; touch and confirm share one handler, and pin and unpin share one
// lambda that captures the flag. An unknown op gives an error response, not a Result error.
Result<DaemonResponse> handleRequest(DaemonContext& ctx, const DaemonRequest& req) {
  const std::string& op = req.op;
  if (op == "shutdown") return opShutdown();
  if (op == "ping") return opPing();
  if (op == "info") return opInfo(ctx);
  if (op == "record") return opRecord(ctx, req);
  if (op == "recall") return opRecall(ctx, req);
  if (op == "timeline") return opTimeline(ctx, req);
  if (op == "header") return opHeader(ctx, req);
  if (op == "handoff") return opHandoff(ctx, req);
  if (op == "activity") return opActivity(ctx);
  if (op == "done") return opById(ctx, req, kDoneNeedsId, store::resolve);
  if (op == "touch" || op == "confirm") return opById(ctx, req, kTouchNeedsId, store::touch);
  if (op == "sweep") return opSweep(ctx, req);
  if (op == "pin" || op == "unpin") {
    const bool pinned = op == "pin";
    return opById(ctx, req, kPinNeedsId,
                  [pinned](store::Store& s, uint64_t id) { return store::setPinned(s, id, pinned); });
  }
  if (op == "refs") return opRefs(ctx, req);
  if (op == "forget") return opById(ctx, req, kForgetNeedsId, store::forget);
  return protocol::errorResponse(kUnknownOp);
}

// Only shutdown ends the process; the reply is still built by opShutdown.
bool endsProcess(const DaemonRequest& req) { return req.op == "shutdown"; }

Result<std::optional<store::Neighbour>> nearDuplicate(const store::Store& s, std::span<const float> vector,
                                                      std::string_view scope, float threshold) {
  // Only the first neighbour is compared: with a threshold of 0.9, a first score of 0.95 gives it,
  // while 0.85 gives none.
  VT_ASSIGN(std::vector<store::Neighbour> near, store::recall(s, vector, scope));
  // `>=` so that a NaN score (a client's vector may hold anything) never counts.
  if (near.empty() || !(near.front().score >= threshold)) return std::optional<store::Neighbour>();
  return std::optional<store::Neighbour>(near.front());
}

// Exactly one of message and vector is set. A given vector must have exactly store::kDim values,
// with no embedder call. Otherwise the embedder computes one, and a missing embedder, a failure or
// a wrong length all give kEmbeddingFailed.
VectorOrMessage requestVector(const DaemonContext& ctx, const std::optional<std::vector<float>>& given,
                              std::string_view text) {
  VectorOrMessage out;
  if (given) {
    if (given->size() != store::kDim) out.message = kEmbeddingDimension;
    else out.vector = *given;
    return out;
  }
  Result<std::vector<float>> v = ctx.embedder ? embed(*ctx.embedder, text) : Result<std::vector<float>>(Error::Unexpected);
  if (!v || v->size() != store::kDim) out.message = kEmbeddingFailed;
  else out.vector = std::move(*v);
  return out;
}

// One reply hit per hit, in the same order; count is their number.
DaemonResponse hitsResponse(const std::vector<Hit>& hits, int64_t now) {
  DaemonResponse r = okResponse();
  std::vector<protocol::ResponseHit> out;
  out.reserve(hits.size());
  for (const Hit& h : hits) {
    protocol::ResponseHit x;
    x.id = h.id;
    x.score = h.score;
    x.kind = std::string(kindName(h.kind));
    x.scope = h.scope;
    x.body = h.body;
    x.refs = h.refs;
    x.ref_statuses = h.ref_statuses;
    // A guess at a path longer than macOS opens is of no use; leaving it out
    // keeps the reply within what the entry bounds were worked out for.
    for (RefStatus& st : x.ref_statuses)
      if (st.suggestion && protocol::wireSize(*st.suggestion) > protocol::kMaxSuggestionBytes)
        st.suggestion.reset();
    x.author = h.author;
    x.supersedes = h.supersedes;
    x.created_at = h.created_at;
    x.updated_at = h.updated_at;
    x.confirmed_at = h.confirmed_at;
    // The freshness text and the stale flag both use the same "now" passed in by the caller.
    x.freshness = formatFreshness(h.created_at, h.updated_at, h.confirmed_at, now);
    x.stale = isStale(freshnessTime(h), now);
    out.push_back(std::move(x));
  }
  r.count = out.size();
  r.hits = std::move(out);
  return r;
}

// For example, tooLarge("ref", 600, 512) gives "ref too large: 600 bytes (at most 512, escapes
// counted)".
std::string tooLarge(std::string_view what, size_t wire_bytes, size_t bound) {
  std::string out(what);
  out += " too large: ";
  out += std::to_string(wire_bytes);
  out += " bytes (at most ";
  out += std::to_string(bound);
  out += ", escapes counted)";
  return out;
}

// The same text as tooLarge for "body", followed by advice on what to record instead.
std::string bodyTooLarge(size_t wire_bytes) {
  return tooLarge("body", wire_bytes, protocol::kMaxBodyBytes) +
         "; record a summary and refer to the file instead";
}

std::string tooManyRefs(size_t count) {
  std::string out = "too many refs: ";
  out += std::to_string(count);
  out += " (at most ";
  out += std::to_string(protocol::kMaxRefs);
  out += ')';
  return out;
}

std::optional<std::string> refsOverBounds(const std::vector<std::string>& refs) {
  // The count is checked first, so an over-long list is refused by its count before any size is
  // measured; otherwise the first oversized ref's message is returned.
  if (refs.size() > protocol::kMaxRefs) return tooManyRefs(refs.size());
  for (const std::string& ref : refs)
    if (const size_t wire = protocol::wireSize(ref); wire > protocol::kMaxRefBytes)
      return tooLarge("ref", wire, protocol::kMaxRefBytes);
  return std::nullopt;
}

std::optional<std::string> entryOverBounds(std::string_view scope, std::string_view author,
                                           const std::vector<std::string>& refs) {
  // Scope, then author, then refs: only the first bound broken is reported.
  if (const size_t wire = protocol::wireSize(scope); wire > protocol::kMaxScopeBytes)
    return tooLarge("scope", wire, protocol::kMaxScopeBytes);
  if (const size_t wire = protocol::wireSize(author); wire > protocol::kMaxAuthorBytes)
    return tooLarge("author", wire, protocol::kMaxAuthorBytes);
  return refsOverBounds(refs);
}

std::string duplicateWarning(const store::Neighbour& hit) {
  char score[64];
  // The score is rounded to three places, so a neighbour with id 42 and score 0.92347 gives
  // "similar to #42 (<kind name>, score 0.923); consider supersede #42 or touch #42".
  std::snprintf(score, sizeof score, "%.3f", static_cast<double>(hit.score));
  std::string out = "similar to #";
  appendU64(out, hit.id);
  out += " (";
  out += kindName(hit.kind);
  out += ", score ";
  out += score;
  out += "); consider supersede #";
  appendU64(out, hit.id);
  out += " or touch #";
  appendU64(out, hit.id);
  return out;
}

std::string refsText(std::string_view action, uint64_t id, std::string_view ref_name, std::string_view new_ref,
                     const store::RefsSummary& summary) {
  std::string out;
  // For example, refreshing id 7 with 3 tracked, 1 missing and 4 in total gives "Refreshed #7: 3
  // tracked, 1 missing, 4 total.".
  if (action == "refresh") {
    out += "Refreshed #";
    appendU64(out, id);
    out += ": ";
    appendU64(out, summary.tracked);
    out += " tracked, ";
    appendU64(out, summary.missing);
    out += " missing, ";
    appendU64(out, summary.total);
    out += " total.";
  } else if (action == "move") {
    out += "Moved ref on #";
    appendU64(out, id);
    out += ": ";
    out += ref_name;
    out += " -> ";
    out += new_ref;
    out += ". ";
    appendU64(out, summary.total);
    out += " total.";
  } else if (action == "dismiss") {
    out += "Dismissed ref on #";
    appendU64(out, id);
    out += ": ";
    out += ref_name;
    out += ". ";
    appendU64(out, summary.total);
    out += " total.";
  } else {
    // opRefs only passes the three known actions, so this generic text is reached only by other
    // callers.
    out += "Updated refs on #";
    appendU64(out, id);
    out += '.';
  }
  return out;
}

}  // namespace vantrel::daemon
