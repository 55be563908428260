// The daemon's "sweep" operation: candidate entries that a language-model
// server finds in a transcript tail, recorded unless the store already holds
// a near duplicate in the scope. The exchange and the embeddings run without
// the store lock; each candidate's duplicate test and insertion run under one
// exclusive hold, so two sweeps of one transcript never record it twice.
// Called by the operation dispatch (ops.cpp) for "sweep".
#pragma once

#include <cstddef>
#include <string_view>
#include <vector>

#include "common/error.h"
#include "daemon/ops.h"
#include "daemon/protocol.h"
#include "store/entry.h"

namespace vantrel::daemon {

inline constexpr std::string_view kSweepNeedsText = "sweep requires text";
/// The author of every entry a sweep records.
inline constexpr std::string_view kSweepAuthor = "agent-vantrel-sweep";
/// Bodies shorter than this are noise, never entries.
inline constexpr size_t kMinSweepBody = 8;
/// Only this much of a kind word is looked at.
inline constexpr size_t kKindWordPrefix = 40;

/// Maps a loose kind word onto an entry kind: an exact kind name (ASCII case
/// ignored), else the first of reject/dead, todo, deci, find/found found in
/// its first 40 bytes, else note.
EntryKind fuzzyKind(std::string_view word);

/// Records a sweep candidate (author kSweepAuthor, no refs) unless the
/// near-duplicate test finds an entry scoring at least `threshold`; takes the
/// store lock exclusively for both. True when it recorded the entry.
bool recordIfNew(DaemonContext& ctx, std::string_view scope, EntryKind kind, std::string_view body,
                 std::vector<float> vector, float threshold);

/// "sweep": "text" required, a scope no longer than a recorded entry's
/// (protocol::kMaxScopeBytes, else the "scope too large" refusal); extracts
/// with the configured URL and model, skips candidates shorter than kMinSweepBody or larger than a reply can
/// carry (protocol::kMaxBodyBytes), replies "count" = entries recorded (0
/// when the exchange failed).
Result<protocol::DaemonResponse> opSweep(DaemonContext& ctx, const protocol::DaemonRequest& req);

}  // namespace vantrel::daemon
