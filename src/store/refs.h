// Tracked file references: how a ref text becomes a file path, how a file's
// content hash is taken and compared, and where a vanished file probably went.
// Reading a ref never blocks and never fails the caller: FIFOs, devices,
// directories, files of 8 MiB or more and unreadable paths all count as
// missing. Used by the store's record, refs operations and hydrate.
#pragma once

#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "common/error.h"
#include "common/os.h"
#include "store/entry.h"

namespace vantrel::refs {

/// Files of this size or larger are not read (they count as unreadable).
inline constexpr uint64_t kFileLimit = 8'388'608;

/// The path text inside a ref ("src/a.c:12 # note" gives "src/a.c"), or none
/// for links to entries, URLs and refs that are empty after trimming.
std::optional<std::string> pathText(std::string_view ref);

/// Resolves a path text: absolute as is, else against the worktree root, else
/// against the repository root of a "repo:" scope, else left relative.
std::string resolve(std::string_view path_text, std::string_view scope,
                    const std::optional<std::string>& worktree_root);

/// Paths whose hash is kept at most; past that an arbitrary one makes room.
inline constexpr size_t kHashCacheEntries = 4'096;
/// How long ago a file's ctime must lie, when it is read, for its hash to be
/// kept: any later change then moves ctime on, even on a file system that
/// keeps times in whole seconds or in steps of two.
inline constexpr int64_t kSettledNanos = 2'000'000'000;

/// The hashes of files already read, each with the identity its file had
/// when read, reused while the file keeps that identity. A hash is the same
/// as reading again would give: a file cannot change without moving its
/// ctime, and a hash read while the ctime was recent is not kept. So an entry
/// listed again and again does not read its files each time. Queries run
/// side by side under the daemon's shared lock: the mutex guards the map,
/// never a file read.
struct HashCache {
  struct Kept {
    os::FileIdentity identity;
    uint64_t hash = 0;
  };
  std::mutex mu;
  std::unordered_map<std::string, Kept> by_path;
  size_t capacity = kHashCacheEntries;
  int64_t (*now_ns)() = os::nowNanos;  ///< tests move the clock
  uint64_t reads = 0;                  ///< files read whole, for tests
};

/// The one every hash of this process goes through.
HashCache& sharedHashCache();

/// Wyhash (seed 0) of a readable regular file under the limit, else none.
std::optional<uint64_t> hashFile(const std::string& path);
std::optional<uint64_t> hashFile(const std::string& path, HashCache& cache);

/// The state of one ref, or none when it names no readable file.
std::optional<RefState> capture(std::string_view scope, const std::optional<std::string>& worktree_root,
                                std::string_view ref);

/// Lowercased name tokens of a file stem: letter/digit runs, split at a
/// lower-to-upper change, at least 3 bytes each.
std::vector<std::string> nameTokens(std::string_view stem);

/// Probable new location of a missing file: the same-extension regular file
/// beside it sharing the most name-token bytes (at least 3). An error only
/// when the directory opened but listing it failed.
Result<std::optional<std::string>> suggestMove(const std::string& path);

/// One status per tracked file that is missing or changed, in state order.
Result<std::vector<RefStatus>> statuses(const std::vector<RefState>& states);

/// True when a tracked file is missing or changed; stops at the first problem.
bool anyProblem(const std::vector<RefState>& states);

}  // namespace vantrel::refs
