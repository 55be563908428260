// The daemon's entry store: every entry in insertion order with its vector in
// the index, the next id, the activity-reminder counters and the model
// fingerprint. Every change is written through to the state file before the
// call returns, and a failed write undoes what the operation's rule says
// (a record is undone completely). No lock inside: only the daemon uses it,
// mutations under its exclusive lock, queries under its shared lock.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "common/error.h"
#include "index/index.h"
#include "store/entry.h"
#include "store/refs.h"
#include "store/state_file.h"

namespace vantrel::store {

inline constexpr size_t kDim = 512;

/// Makes a body's vector (kDim floats) when a stored one cannot be reused.
/// The daemon passes the embedder; tests pass their own.
using EmbedFn = std::function<Status(std::string_view body, float* out)>;

/// One semantic neighbour of a vector: what a near-duplicate check needs.
struct Neighbour {
  uint64_t id = 0;
  EntryKind kind = EntryKind::note;
  float score = 0;  ///< the index's similarity
};

/// Result of the three reference operations.
struct RefsSummary {
  uint64_t tracked = 0;
  uint64_t missing = 0;
  uint64_t total = 0;  ///< refs of the entry after the operation
};

/// The state file's text of one entry, kept so that a rewrite formats only
/// what changed: head (every key up to "embedding") is rebuilt when the
/// entry changes, tail (the 512 numbers) never, since a vector never changes.
/// The tail lives in the state file last read or written (Store::kept) and
/// is formatted in memory only from a record until the next write.
struct EntryText {
  std::string head;
  std::string tail;       ///< the embedding array, when formatted here
  uint64_t tail_at = 0;   ///< else its bytes in Store::kept
  size_t tail_len = 0;
};

/// What hybrid recall filters on, one per entry, kept beside the entries so
/// that marking the candidates of a request reads a few bytes per entry
/// instead of each entry and its scope string.
struct EntryTag {
  uint32_t scope = 0;  ///< the entry's scope as an index into Store::scopes
  EntryKind kind = EntryKind::note;
  bool live = true;
};

/// Fields are read by the daemon (entries in order, the index for hybrid
/// recall); only this module's functions change them.
struct Store {
  std::string state_path;  ///< absolute
  std::string temp_path;   ///< state_path + ".tmp"
  index::Index index;
  std::vector<Entry> entries;                        ///< insertion order
  std::unordered_map<uint64_t, size_t> position;     ///< id -> place in entries
  std::vector<EntryText> texts;                      ///< parallel to entries
  std::vector<EntryTag> tags;                        ///< parallel to entries
  /// Every scope an entry has had, numbered in order of first use; a number
  /// is never reused, so a tag stays valid as long as its entry.
  std::vector<std::string> scopes;
  std::unordered_map<std::string, uint32_t> scope_numbers;
  /// Changes whenever an entry joins or leaves `entries`, to a value no store
  /// in this process has had before: a reader that saw the same value has
  /// seen the same ids in the same places.
  uint64_t layout = 0;
  statefile::KeptFile kept;                          ///< the state file last read or written
  uint64_t next_id = 1;
  uint64_t prompts_since_write = 0;
  uint64_t prompts_at_last_reminder = 0;
  std::optional<uint64_t> embedder_fingerprint;
  /// Wall clock in whole Unix seconds; tests substitute their own.
  int64_t (*clock)() = nullptr;
};

/// An empty store (next id 1) for a state path, with its index built.
Result<Store> init(std::string state_path, std::optional<uint64_t> embedder_fingerprint);

/// Whether load() links the index's graph before it returns, or leaves that
/// to index::linkPrepared and finishIndex (searches scan exactly meanwhile).
enum class IndexLinking : uint8_t { Now, Later };

/// Start-up: reads the state file into an empty store. A missing file leaves
/// it empty. A stored vector is reused only when it has 512 finite values and
/// the file's fingerprint equals the store's; other bodies are embedded again
/// and the file is then rewritten once. On failure the store is left empty.
Status load(Store& s, const EmbedFn& embed, IndexLinking linking = IndexLinking::Now);

/// Exclusive lock: after a load with IndexLinking::Later and
/// index::linkPrepared, links what is left and compacts the index when
/// forgets made that due meanwhile. OutOfMemory leaves searches scanning.
Status finishIndex(Store& s);

/// Rewrites the whole state file (through the temporary path).
Status persist(Store& s);

const Entry* find(const Store& s, uint64_t id);
inline size_t size(const Store& s) { return s.entries.size(); }

// ---- Mutations (exclusive lock). An unknown id answers false / none. ----

/// The entry that superseding `id` replaces: the newest member of its chain
/// of supersedes (which may be an id since forgotten); none for an unknown id.
std::optional<uint64_t> newestInChain(const Store& s, uint64_t id);
/// Records a new entry, superseding the newest member of the chain that
/// `supersedes` names. Errors: EmbeddingDimMismatch, SupersedesUnknownId,
/// IdSpaceExhausted, an index error, a write error (then fully undone).
Result<uint64_t> record(Store& s, const NewEntry& e);
/// Builds an entry; its ref states are the given ones, or captured from its refs.
Entry makeEntry(uint64_t id, int64_t now, const NewEntry& e, const std::vector<RefState>* states);
/// "done". Already resolved: true without a write.
Result<bool> resolve(Store& s, uint64_t id);
/// "touch"/"confirm": always writes.
Result<bool> touch(Store& s, uint64_t id);
/// "pin"/"unpin". No change: true without a write.
Result<bool> setPinned(Store& s, uint64_t id, bool pinned);
/// "forget". The entry stays gone when the write fails.
Result<bool> forget(Store& s, uint64_t id);
/// Counts a user prompt; every 4th since the last write or reminder gives the reminder.
std::optional<std::string> promptActivity(Store& s);

Result<std::optional<RefsSummary>> refreshRefs(Store& s, uint64_t id);
/// Errors: RefNotFound, RefTargetMissing, a write error.
Result<std::optional<RefsSummary>> moveRef(Store& s, uint64_t id, std::string_view old_ref, std::string_view new_ref,
                                           const std::optional<std::string>& worktree_root);
/// Errors: RefNotFound, a write error.
Result<std::optional<RefsSummary>> dismissRef(Store& s, uint64_t id, std::string_view ref);

// ---- Queries (shared lock). Only live entries; results are copies. ----

// Each query that makes hits reads the tracked files through `files`, the
// memo of the request it serves: a request making several queries passes the
// same one, so each distinct file is read once per request and never reused
// by the next.

/// A copy of an entry with the problems of its tracked files.
Result<Hit> hydrate(const Store& s, const Entry& e, float score, refs::FileHashes& files);
/// Nearest live, in-scope entries of a vector, best first (the near-duplicate
/// checks): only the single nearest with an empty scope, else up to 64. They
/// run under the exclusive lock and use only the best, so no tracked file is
/// read.
Result<std::vector<Neighbour>> recall(const Store& s, std::span<const float> query, std::string_view scope);
/// Newest first; kind and pinned filter only when given.
Result<std::vector<Hit>> collect(const Store& s, std::string_view scope, std::optional<EntryKind> kind,
                                 std::optional<bool> pinned, uint64_t limit, refs::FileHashes& files);
/// Unpinned entries 14 days old or with a missing or changed tracked file.
Result<std::vector<Hit>> collectNeedsReview(const Store& s, std::string_view scope, uint64_t limit, int64_t now,
                                            refs::FileHashes& files);
/// Live, unpinned, in-scope entries of the kind (any kind when none).
uint64_t countMatching(const Store& s, std::string_view scope, std::optional<EntryKind> kind);
/// Newest-first order: later freshness time first, then the larger id.
bool newerEntry(const Store& s, uint64_t a, uint64_t b);
bool newerEntry(const Entry& a, const Entry& b);

}  // namespace vantrel::store
