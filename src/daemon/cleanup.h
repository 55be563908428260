// Cleanup candidates of a handoff: duplicate-looking pairs of live entries and
// todos a later, similar entry may have addressed. The lines are exactly those
// of the plain quadratic walk (cleanupReference), found faster by pruning pairs
// that provably miss a mark and by keeping each scope's walk between requests.
// Called by the handoff text under the shared store lock.
#pragma once

#include <cstdint>
#include <list>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "store/store.h"

namespace vantrel::daemon {

struct CleanupState;

/// Walk states of the scopes asked for most recently. Locks itself.
struct CleanupCache {
  std::mutex mu;
  std::list<CleanupState> scopes;  ///< most recently used first
  CleanupCache();
  ~CleanupCache();
  CleanupCache(const CleanupCache&) = delete;
  CleanupCache& operator=(const CleanupCache&) = delete;
};

/// Scopes whose walk state is kept (each holds a copy of its entries' vectors).
inline constexpr size_t kCleanupScopes = 4;

/// At most five lines (without their "- "), in the order found: duplicate
/// pairs first, then todos that may be done. `cache` may be null.
std::vector<std::string> cleanupCandidates(const store::Store& s, std::string_view scope, CleanupCache* cache);

/// The same lines by the plain walk over every pair; the yardstick of tests.
std::vector<std::string> cleanupReference(const store::Store& s, std::string_view scope);

}  // namespace vantrel::daemon
