// Scope detection: the repo scope, the branch scope and the worktree root of a
// working directory, found by reading the git layout directly (".git", its
// "gitdir:" file, "commondir", HEAD and the origin's HEAD). No git command is
// run and nothing is written; detection never fails, it falls back instead.
// Used by the client commands, the MCP server, the hooks, the doctor and the
// installer (which needs only the three lookups below detect).
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "common/config.h"

namespace vantrel::scope {

/// Git files are read whole; a larger one counts as unreadable.
inline constexpr size_t kMaxGitFile = 4096;

struct DetectedScope {
  /// "repo:" and the shared repository root (the start directory outside a
  /// repository); what every branch and worktree of a repository shares.
  std::string repo_scope;
  /// The repo scope, "/branch/" and the branch, or the repo scope itself on
  /// the default branch and on a detached or unreadable HEAD.
  std::string branch_scope;
  /// The nearest directory upwards holding ".git"; relative file references
  /// are resolved against it.
  std::string worktree_root;
};

/// Where the branch and the shared history of one worktree live.
struct GitPaths {
  std::string head_file;   ///< the worktree's own HEAD
  std::string common_dir;  ///< the common git directory (refs, remotes)
};

/// Detects the scopes for `start_dir`, or for the current directory when none
/// is given. AGENT_VANTREL_SCOPE, when set (even empty), replaces both scopes.
/// All three strings are empty when the current directory cannot be found.
DetectedScope detect(const Env& env, std::optional<std::string_view> start_dir = std::nullopt);

/// The nearest directory, from `dir` upwards (textually), holding an entry
/// named ".git" of any kind.
std::optional<std::string> findGitRoot(std::string_view dir);

/// The HEAD file and common git directory of the worktree rooted at `root`,
/// following a ".git" file's "gitdir:" and the git directory's "commondir".
GitPaths gitPaths(std::string_view root);

/// The directory holding `common_dir` when its last component is ".git";
/// reads no file.
std::optional<std::string> sharedRepoRoot(std::string_view common_dir);

}  // namespace vantrel::scope
