/*
 * Tracks files named by entry refs. pathText pulls a path out of a ref, resolve anchors it to a
 * worktree or repository root, and hashFile hashes the file's content. capture combines these when
 * a ref is first recorded. statuses and anyProblem later compare each stored hash with a fresh one
 * taken through the request's FileHashes memo, so each path is read once per request. For a
 * missing file, suggestMove scans the file's directory for the same-extension file whose name
 * shares the most name-token bytes.
 */
#include "store/refs.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>

#include "common/os.h"
#include "common/wyhash.h"

namespace vantrel::refs {

namespace {

constexpr std::string_view kMissing = "missing";
constexpr std::string_view kChanged = "changed";

bool isTrimByte(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }
// Adds \v and \f to the trim bytes. pathText uses it to cut a ref at its first whitespace of any
// kind.
bool isWhitespace(char c) { return isTrimByte(c) || c == '\v' || c == '\f'; }
bool isDigit(char c) { return c >= '0' && c <= '9'; }
bool isLower(char c) { return c >= 'a' && c <= 'z'; }
bool isUpper(char c) { return c >= 'A' && c <= 'Z'; }
bool isAlnum(char c) { return isDigit(c) || isLower(c) || isUpper(c); }

std::string_view trim(std::string_view s) {
  while (!s.empty() && isTrimByte(s.front())) s.remove_prefix(1);
  while (!s.empty() && isTrimByte(s.back())) s.remove_suffix(1);
  return s;
}

// Exactly one "/" between the parts.
std::string join(std::string_view base, std::string_view rel) {
  while (!base.empty() && base.back() == '/') base.remove_suffix(1);
  std::string out(base);
  out += '/';
  out += rel;
  return out;
}

// From the last "." of a file name to its end; none when the only "." opens the name.
std::string_view extensionOf(std::string_view base) {
  size_t dot = base.rfind('.');
  // Example: ".bashrc" has no extension, and "a.tar.gz" gives ".gz".
  if (dot == std::string_view::npos || dot == 0) return {};
  return base.substr(dot);
}

std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (isUpper(c)) c = static_cast<char>(c + 32);
  return out;
}

void appendNameToken(std::vector<std::string>& tokens, std::string_view name, size_t start, size_t end) {
  // Runs shorter than 3 bytes are dropped, so "a", "io" and similar never score.
  if (end - start >= 3) tokens.push_back(lower(name.substr(start, end - start)));
}

}  // namespace

std::optional<std::string> pathText(std::string_view ref) {
  std::string_view t = trim(ref);
  if (t.empty()) return std::nullopt;
  // Links to entries and URLs name no file to track.
  if (t.substr(0, 6) == "entry:" || t.find("://") != std::string_view::npos) return std::nullopt;
  for (size_t i = 0; i < t.size(); ++i) {
    if (isWhitespace(t[i])) {
      t = t.substr(0, i);
      break;
    }
  }
  if (size_t hash = t.find('#'); hash != std::string_view::npos) t = t.substr(0, hash);
  // A trailing ":digits" counts as a line number and is stripped: "src/a.c:12" gives "src/a.c".
  // "x:abc" and a bare trailing ":" are kept.
  if (size_t colon = t.rfind(':'); colon != std::string_view::npos && colon + 1 < t.size()) {
    bool digits = true;
    for (size_t i = colon + 1; i < t.size(); ++i) digits = digits && isDigit(t[i]);
    if (digits) t = t.substr(0, colon);
  }
  t = trim(t);
  // A ref that was only a fragment, such as "#note", ends empty here and names no path.
  if (t.empty()) return std::nullopt;
  return std::string(t);
}

std::string resolve(std::string_view p, std::string_view scope, const std::optional<std::string>& worktree_root) {
  if (!p.empty() && p.front() == '/') return std::string(p);
  if (worktree_root && !worktree_root->empty()) return join(*worktree_root, p);
  if (scope.substr(0, 5) == "repo:") {
    std::string_view root = scope.substr(5);
    // Example: "repo:/home/u/p/branch/main" resolves against "/home/u/p".
    if (size_t b = root.find("/branch/"); b != std::string_view::npos) root = root.substr(0, b);
    if (!root.empty()) return join(root, p);
  }
  // With no usable root the text comes back unchanged.
  return std::string(p);
}

std::optional<uint64_t> hashFile(const std::string& path) {
  // os::readFile opens without blocking and takes regular files only, so a
  // ref naming a FIFO or a device can never stall the daemon.
  auto content = os::readFile(path, kFileLimit);
  if (!content) return std::nullopt;
  return wyhash(*content, 0);
}

std::optional<uint64_t> FileHashes::hash(const std::string& path) {
  // try_emplace adds an entry only on the first lookup of a path. Failed reads are memoized too,
  // so a missing file is not retried within one request.
  auto [it, added] = by_path.try_emplace(path);
  if (added) {
    ++reads;
    it->second = hashFile(path);
  }
  return it->second;
}

std::optional<RefState> capture(std::string_view scope, const std::optional<std::string>& worktree_root,
                                std::string_view ref) {
  auto p = pathText(ref);
  if (!p) return std::nullopt;
  std::string path = resolve(*p, scope, worktree_root);
  auto h = hashFile(path);
  if (!h) return std::nullopt;
  return RefState{std::string(ref), std::move(path), *h};
}

std::vector<std::string> nameTokens(std::string_view stem) {
  std::vector<std::string> tokens;
  size_t start = 0;
  bool in_token = false;
  for (size_t i = 0; i < stem.size(); ++i) {
    char c = stem[i];
    if (!isAlnum(c)) {
      if (in_token) appendNameToken(tokens, stem, start, i);
      in_token = false;
    } else if (!in_token) {
      start = i;
      in_token = true;
    } else if (isUpper(c) && isLower(stem[i - 1])) {
      appendNameToken(tokens, stem, start, i);
      start = i;
    }
  }
  if (in_token) appendNameToken(tokens, stem, start, stem.size());
  return tokens;
}

Result<std::optional<std::string>> suggestMove(const std::string& path) {
  size_t slash = path.rfind('/');
  // Example: "a.c" lists "." and "/a.c" lists "/".
  std::string dir = slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
  std::string_view base = slash == std::string::npos ? std::string_view(path) : std::string_view(path).substr(slash + 1);
  std::string_view ext = extensionOf(base);
  std::vector<std::string> tokens = nameTokens(base.substr(0, base.size() - ext.size()));
  if (tokens.empty()) return std::optional<std::string>();  // nothing could score

  DIR* d = opendir(dir.c_str());
  if (!d) return std::optional<std::string>();
  std::string best;
  size_t best_score = 0;
  for (;;) {
    // readdir returns null both at the end and on error. Only errno, cleared first, tells the two
    // apart.
    errno = 0;
    struct dirent* de = readdir(d);
    if (!de) {
      if (errno != 0) {
        int err = errno;
        closedir(d);
        return errorFromErrno(err);
      }
      break;
    }
    std::string_view name(de->d_name);
    bool regular = de->d_type == DT_REG;
    // Some filesystems leave the type unknown. fstatat without following links decides, so a
    // symlink never counts as a regular file.
    if (de->d_type == DT_UNKNOWN) {
      struct stat st;
      regular = fstatat(dirfd(d), de->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(st.st_mode);
    }
    // The missing name itself and files with another extension are never suggested.
    if (!regular || name == base || extensionOf(name) != ext) continue;
    std::string lname = lower(name);
    size_t score = 0;
    for (const std::string& t : tokens)
      if (lname.find(t) != std::string::npos) score += t.size();
    // Strict comparison keeps the first of equal scores in directory order.
    if (score > best_score) {
      best_score = score;
      best = std::string(name);
    }
  }
  closedir(d);
  // Every token is at least 3 bytes, so this holds only when no token matched.
  if (best_score < 3) return std::optional<std::string>();
  return std::optional<std::string>(join(dir, best));
}

Result<std::vector<RefStatus>> statuses(const std::vector<RefState>& states, FileHashes& files) {
  std::vector<RefStatus> out;
  for (const RefState& s : states) {
    auto h = files.hash(s.path);
    if (!h) {
      // An error listing the directory fails the whole call, not just this ref.
      VT_ASSIGN(auto suggestion, suggestMove(s.path));
      out.push_back(RefStatus{s.ref, std::string(kMissing), std::move(suggestion)});
    } else if (*h != s.hash) {
      out.push_back(RefStatus{s.ref, std::string(kChanged), std::nullopt});
    }
  }
  return out;
}

bool anyProblem(const std::vector<RefState>& states, FileHashes& files) {
  for (const RefState& s : states) {
    auto h = files.hash(s.path);
    // Stops at the first unreadable or changed file, so later files are not read.
    if (!h || *h != s.hash) return true;
  }
  return false;
}

}  // namespace vantrel::refs
