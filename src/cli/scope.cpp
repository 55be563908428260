/*
 * Works out which scope a directory's entries belong to, reading the git layout as plain text. It
 * walks up to the nearest ".git" and follows a ".git" file's gitdir and the commondir to the
 * shared git directory. It then reads HEAD and origin's HEAD. Local helpers join and fold paths
 * textually; only lstat and small file reads touch the file system. detect chains findGitRoot,
 * gitPaths and sharedRepoRoot, and each step that fails returns the widest scope reached so far
 * instead of an error.
 */
#include "cli/scope.h"

#include <sys/stat.h>

#include <vector>

#include "common/os.h"

namespace vantrel::scope {

namespace {

constexpr std::string_view kScopeEnv = "AGENT_VANTREL_SCOPE";
constexpr std::string_view kRepoPrefix = "repo:";
constexpr std::string_view kBranchInfix = "/branch/";
constexpr std::string_view kGitdirPrefix = "gitdir:";
constexpr std::string_view kHeadRefPrefix = "ref: refs/heads/";
constexpr std::string_view kOriginRefPrefix = "ref: refs/remotes/origin/";

std::string_view trim(std::string_view s) {
  auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; };
  while (!s.empty() && blank(s.front())) s.remove_prefix(1);
  while (!s.empty() && blank(s.back())) s.remove_suffix(1);
  return s;
}

// Adds a slash only when base lacks one. An empty base yields name unchanged, so join("", ".git")
// is ".git".
std::string join(std::string_view base, std::string_view name) {
  std::string out(base);
  if (!out.empty() && out.back() != '/') out += '/';
  out += name;
  return out;
}

/// Joins `rel` to `base` (unless absolute) and folds "." and ".." textually,
/// without looking at the file system, the way git's own paths are meant.
std::string resolve(std::string_view base, std::string_view rel) {
  // Base "/a/b" with "../c/./d" gives "/a/b/../c/./d". The loop folds this into a, c, d, and the
  // result is "/a/c/d".
  std::string path = rel.starts_with('/') ? std::string(rel) : join(base, rel);
  const bool absolute = path.starts_with('/');
  std::vector<std::string_view> parts;
  std::string_view rest = path;
  while (!rest.empty()) {
    size_t slash = rest.find('/');
    std::string_view part = rest.substr(0, slash);
    rest = slash == std::string_view::npos ? std::string_view() : rest.substr(slash + 1);
    if (part.empty() || part == ".") continue;
    if (part == "..") {
      // A ".." with nothing left to cancel is kept in a relative path ("x" with "../../y" gives
      // "../y"). At the root of an absolute path it is dropped ("/.." gives "/").
      if (!parts.empty() && parts.back() != "..") {
        parts.pop_back();
      } else if (!absolute) {
        parts.push_back(part);
      }
      continue;
    }
    parts.push_back(part);
  }
  if (!absolute && parts.empty()) return std::string(".");
  std::string out;
  if (absolute) out += '/';
  for (size_t i = 0; i < parts.size(); ++i) {
    if (i) out += '/';
    out += parts[i];
  }
  return out;
}

/// The parent by removing the last component; none for a root or a bare name.
std::optional<std::string> parentDir(std::string_view dir) {
  while (dir.size() > 1 && dir.back() == '/') dir.remove_suffix(1);
  // "/a/b/" gives "/a", "/a" gives "/", "a//b" gives "a", and "name" gives none.
  size_t slash = dir.rfind('/');
  if (slash == std::string_view::npos) return std::nullopt;
  std::string_view parent = dir.substr(0, slash);
  while (parent.size() > 1 && parent.back() == '/') parent.remove_suffix(1);
  if (parent.empty()) parent = "/";
  // Only "/" reaches this case: its parent folds back to "/", so the upward walk ends there.
  if (parent == dir) return std::nullopt;
  return std::string(parent);
}

bool hasControlCharacter(std::string_view s) {
  for (char c : s) {
    auto u = static_cast<unsigned char>(c);
    // Only C0 and DEL count. Bytes from 0x80 up pass, so non-ASCII branch names are kept.
    if (u < 0x20 || u == 0x7F) return true;
  }
  return false;
}

bool entryExists(const std::string& path) {
  struct stat st;
  // lstat does not follow links, so a ".git" symbolic link counts as present even when its target
  // is missing.
  return ::lstat(path.c_str(), &st) == 0;
}

/// A small git file, trimmed; none when unreadable or above the size limit.
std::optional<std::string> readGitFile(const std::string& path) {
  // The bound is one past the limit. Trimming drops the trailing newline git writes, which would
  // otherwise end up in paths and branch names.
  auto r = os::readFile(path, kMaxGitFile + 1);
  if (!r) return std::nullopt;
  return std::string(trim(*r));
}

}  // namespace

std::optional<std::string> findGitRoot(std::string_view dir) {
  std::string cur(dir);
  for (;;) {
    // The loop ends at the root, where parentDir gives none.
    if (entryExists(join(cur, ".git"))) return cur;
    auto parent = parentDir(cur);
    if (!parent || *parent == cur) return std::nullopt;
    cur = std::move(*parent);
  }
}

GitPaths gitPaths(std::string_view root) {
  GitPaths defaults{join(join(root, ".git"), "HEAD"), join(root, ".git")};
  // An ordinary repository with a ".git" directory holding HEAD. Both paths then lie inside that
  // directory.
  if (os::fileExists(defaults.head_file)) return defaults;

  auto dotgit = readGitFile(join(root, ".git"));
  // A ".git" file without "gitdir:" falls back to defaults whose HEAD was just found missing.
  // detect then reads no branch and keeps the repo scope.
  if (!dotgit || dotgit->size() < kGitdirPrefix.size() || !dotgit->starts_with(kGitdirPrefix)) {
    return defaults;
  }
  // An absolute gitdir is taken as written, like an absolute commondir: folding
  // ".." textually would be wrong past a symbolic link.
  std::string_view named = trim(std::string_view(*dotgit).substr(kGitdirPrefix.size()));
  std::string git_dir = named.starts_with('/') ? std::string(named) : resolve(root, named);

  GitPaths paths;
  paths.common_dir = git_dir;
  // In a linked worktree, git_dir "/repo/.git/worktrees/w" with commondir "../.." resolves to
  // "/repo/.git". Every worktree then shares the repo scope "repo:/repo".
  if (auto common = readGitFile(join(git_dir, "commondir"))) {
    paths.common_dir = common->starts_with('/') ? *common : resolve(git_dir, *common);
  }
  paths.head_file = join(git_dir, "HEAD");
  return paths;
}

std::optional<std::string> sharedRepoRoot(std::string_view common_dir) {
  std::string_view p = common_dir;
  while (p.size() > 1 && p.back() == '/') p.remove_suffix(1);
  size_t slash = p.rfind('/');
  std::string_view last = slash == std::string_view::npos ? p : p.substr(slash + 1);
  // A common directory such as "/srv/x.git" gives none, and detect then uses the worktree root
  // instead.
  if (last != ".git") return std::nullopt;
  if (slash == std::string_view::npos) return std::nullopt;  // ".git" alone names no holder
  std::string_view holder = p.substr(0, slash);
  while (holder.size() > 1 && holder.back() == '/') holder.remove_suffix(1);
  // "/.git" yields "/" as the holder.
  if (holder.empty()) holder = "/";
  return std::string(holder);
}

DetectedScope detect(const Env& env, std::optional<std::string_view> start_dir) {
  std::string start;
  if (start_dir) {
    start = std::string(*start_dir);
  } else {
    auto cwd = os::currentDir();
    // Without a start directory nothing can be detected, so all three strings stay empty.
    if (!cwd) return {};
    start = std::move(*cwd);
  }

  if (auto forced = env.get(kScopeEnv)) {
    // The forced value serves as both scopes, and the worktree root is the start directory itself,
    // not a git root.
    return {std::string(*forced), std::string(*forced), start};
  }

  auto root = findGitRoot(start);
  if (!root) {
    // Outside any repository, start "/tmp/x" gives "repo:/tmp/x" for both scopes.
    std::string repo = std::string(kRepoPrefix) + start;
    return {repo, repo, start};
  }

  GitPaths paths = gitPaths(*root);
  std::string shared = sharedRepoRoot(paths.common_dir).value_or(*root);
  DetectedScope out;
  out.repo_scope = std::string(kRepoPrefix) + shared;
  out.branch_scope = out.repo_scope;
  out.worktree_root = *root;

  auto head = readGitFile(paths.head_file);
  // A detached HEAD holds a commit hash, not "ref: refs/heads/", so only the repo scope applies.
  if (!head || head->size() < kHeadRefPrefix.size() || !head->starts_with(kHeadRefPrefix)) {
    return out;  // detached or unreadable: the repo scope
  }
  std::string_view branch = std::string_view(*head).substr(kHeadRefPrefix.size());
  // Git never writes a control character into a ref name; one here is a
  // forged HEAD, and a newline in it would forge lines wherever the scope is
  // printed. Such a HEAD names no branch.
  if (hasControlCharacter(branch)) return out;

  std::optional<std::string> default_branch;
  // origin's HEAD is read from the common directory, so every worktree of a repository agrees on
  // the default branch.
  auto origin = readGitFile(join(join(join(join(paths.common_dir, "refs"), "remotes"), "origin"), "HEAD"));
  if (origin && origin->size() >= kOriginRefPrefix.size() && origin->starts_with(kOriginRefPrefix)) {
    default_branch = origin->substr(kOriginRefPrefix.size());
  }
  // With origin's HEAD naming "develop", a branch called "main" gets "repo:/repo/branch/main".
  // With no such file, only "main" and "master" count as default.
  const bool on_default =
      default_branch ? branch == *default_branch : (branch == "main" || branch == "master");
  if (!on_default) {
    out.branch_scope = out.repo_scope;
    out.branch_scope += kBranchInfix;
    out.branch_scope += branch;
  }
  return out;
}

}  // namespace vantrel::scope
