// The records the store keeps and hands out, and the small rules applied to
// them everywhere: liveness, scope match, freshness and the review test.
// No I/O and no locking here; the Store (store.h) owns the entries.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"

namespace vantrel {

enum class EntryKind : uint8_t { decision = 0, finding = 1, rejected = 2, todo = 3, artifact = 4, note = 5 };

inline constexpr int64_t kStaleSeconds = 1'209'600;  // 14 days

/// One tracked file of an entry.
struct RefState {
  std::string ref;   ///< the reference text, byte for byte one of the entry's refs
  std::string path;  ///< the file that was read
  uint64_t hash = 0; ///< wyhash seed 0 of the whole file
};

/// One problem with a tracked file.
struct RefStatus {
  std::string ref;
  std::string status;                     ///< "missing" or "changed"
  std::optional<std::string> suggestion;  ///< probable new location of a missing file
};

struct Entry {
  uint64_t id = 0;
  int64_t created_at = 0;
  int64_t updated_at = 0;
  std::optional<int64_t> confirmed_at;
  EntryKind kind = EntryKind::note;
  std::string scope;
  std::string body;
  std::vector<std::string> refs;
  std::vector<RefState> ref_states;
  std::string author;
  std::optional<uint64_t> supersedes;
  std::optional<uint64_t> superseded_by;
  bool resolved = false;
  bool pinned = false;
  std::vector<float> embedding;

  bool live() const { return !resolved && !superseded_by.has_value(); }
  int64_t freshnessTime() const { return confirmed_at ? *confirmed_at : updated_at; }
};

/// What record takes to make an entry.
struct NewEntry {
  std::string scope;
  std::optional<std::string> worktree_root;
  std::string body;
  std::vector<std::string> refs;
  std::string author;
  std::optional<uint64_t> supersedes;
  std::vector<float> embedding;
  EntryKind kind = EntryKind::note;
};

/// A read-only copy of one entry for one request.
struct Hit {
  uint64_t id = 0;
  std::string scope;
  std::string body;
  std::vector<std::string> refs;
  std::vector<RefStatus> ref_statuses;
  std::string author;
  std::optional<uint64_t> supersedes;
  int64_t created_at = 0;
  int64_t updated_at = 0;
  std::optional<int64_t> confirmed_at;
  float score = 0;
  EntryKind kind = EntryKind::note;
};

std::string_view kindName(EntryKind k);
/// Exact, case-sensitive; none for anything else.
std::optional<EntryKind> kindFromString(std::string_view name);

/// An empty query sees everything, an empty entry scope is seen from
/// everywhere, else equal or the entry scope is a "/"-bounded prefix.
bool scopeMatches(std::string_view query_scope, std::string_view entry_scope);

/// now - t in seconds. Saturates at the 64-bit limits: stored timestamps come
/// from a file and may be anything.
int64_t ageSeconds(int64_t now, int64_t t);
/// The age test: freshness time at least 14 days before now.
inline bool isStale(int64_t freshness_time, int64_t now) { return ageSeconds(now, freshness_time) >= kStaleSeconds; }
inline int64_t freshnessTime(const Hit& h) { return h.confirmed_at ? *h.confirmed_at : h.updated_at; }

/// "updated 3d ago", "confirmed 2w ago, stale?", "created just now".
std::string formatFreshness(int64_t created_at, int64_t updated_at, std::optional<int64_t> confirmed_at, int64_t now);

}  // namespace vantrel
