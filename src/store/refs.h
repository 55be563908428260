// Tracked file references: how a ref text becomes a file path, how a file's
// content hash is taken and compared, and where a vanished file probably went.
// Reading a ref never blocks and never fails the caller: FIFOs, devices,
// directories, files of 8 MiB or more and unreadable paths all count as
// missing. Used by the store's record, refs operations and hydrate.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "common/error.h"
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

/// Wyhash (seed 0) of a readable regular file under the limit, else none.
/// The file is read every time: nothing about a file's metadata proves its
/// content unchanged (a write through a shared mapping moves no time).
std::optional<uint64_t> hashFile(const std::string& path);

/// The hashes of the files one request has looked at, so that a file named
/// by many refs or many hits is read once. It lives for one request only, so
/// a change is always seen by the next one; each request has its own, never
/// shared between threads.
struct FileHashes {
  std::unordered_map<std::string, std::optional<uint64_t>> by_path;
  uint64_t reads = 0;  ///< files looked up on disk, for tests and benchmarks

  /// hashFile(path), read on the first call for the path only.
  std::optional<uint64_t> hash(const std::string& path);
};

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
Result<std::vector<RefStatus>> statuses(const std::vector<RefState>& states, FileHashes& files);

/// True when a tracked file is missing or changed; stops at the first problem.
bool anyProblem(const std::vector<RefState>& states, FileHashes& files);

}  // namespace vantrel::refs
