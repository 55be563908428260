// The "header" and "handoff" texts: a compact state summary for the start of
// a session and a fuller note for the next agent, with sections by kind,
// cleanup candidates found by comparing the entries' vectors, and closing
// instructions. Read-only over the store; the daemon's operations call them
// under the shared store lock with the clock read once.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"
#include "store/store.h"

namespace vantrel::daemon {

struct CleanupCache;

/// Row limits when "limit" is absent.
inline constexpr uint64_t kHeaderLimit = 5;
inline constexpr uint64_t kHandoffLimit = 3;
/// Pinned and needs-review rows of a header.
inline constexpr uint64_t kHeaderFixedRows = 5;
/// Cleanup lines of a handoff.
inline constexpr size_t kCleanupLines = 5;
/// Two entries at least this similar look like duplicates.
inline constexpr float kCleanupDuplicate = 0.85f;
/// A later entry at least this similar (and below the duplicate mark) may
/// have addressed a todo.
inline constexpr float kCleanupAddressed = 0.55f;

/// The header of a scope (empty: every scope); empty when there is nothing
/// to say. `limit` none means 5.
Result<std::string> headerText(const store::Store& s, std::string_view scope, std::optional<uint64_t> limit,
                               int64_t now);

/// The handoff of a scope; never empty. `limit` none means 3, 0 counts as 1.
/// `cache` may be null (every cleanup pass then starts from scratch).
Result<std::string> handoffText(const store::Store& s, std::string_view scope, std::optional<uint64_t> limit,
                                int64_t now, CleanupCache* cache);

}  // namespace vantrel::daemon
