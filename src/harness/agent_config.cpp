#include "harness/agent_config.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <optional>

#include "common/os.h"
#include "harness/pyjson.h"
#include "harness/toml.h"
#include "harness/toml_scan.h"

namespace vantrel::install {

namespace {

constexpr std::string_view kTrimSet = " \t\r\n";
/// As the kernel counts them before it gives up with ELOOP.
constexpr int kMaxLinkHops = 40;

Status writeAll(int fd, std::string_view bytes) {
  size_t off = 0;
  while (off < bytes.size()) {
    ssize_t n = ::write(fd, bytes.data() + off, bytes.size() - off);
    if (n < 0) {
      if (errno == EINTR) continue;
      return errorFromErrno(errno);
    }
    off += static_cast<size_t>(n);
  }
  return {};
}

std::string_view trim(std::string_view s) {
  size_t b = s.find_first_not_of(kTrimSet);
  if (b == std::string_view::npos) return {};
  size_t e = s.find_last_not_of(kTrimSet);
  return s.substr(b, e - b + 1);
}

bool isBlank(char c) { return c == ' ' || c == '\t'; }
bool isQuote(char c) { return c == '\'' || c == '"'; }
bool isAlpha(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }
bool isWordChar(char c) {
  return isAlpha(c) || (c >= '0' && c <= '9') || c == '_' || c == '-' || c == '.' || c == '/';
}

// One word as shellQuote writes it, starting at `pos`: '…' pieces joined by
// \' for each quote in the text. Moves `pos` past the word.
std::optional<std::string> readQuoted(std::string_view s, size_t& pos) {
  if (pos >= s.size() || s[pos] != '\'') return std::nullopt;
  std::string out;
  size_t open = pos;
  for (;;) {
    size_t close = s.find('\'', open + 1);
    if (close == std::string_view::npos) return std::nullopt;
    out.append(s.substr(open + 1, close - open - 1));
    if (s.substr(close + 1, 3) != "\\''") {
      pos = close + 1;
      return out;
    }
    out.push_back('\'');
    open = close + 3;
  }
}

bool consume(std::string_view s, size_t& pos, std::string_view word) {
  if (s.substr(pos, word.size()) != word) return false;
  pos += word.size();
  return true;
}

// The role words that end a registered command: "mcp" or "hook <Event>".
bool isRoleWords(std::string_view r) {
  if (r == "mcp") return true;
  if (r.substr(0, 5) != "hook ") return false;
  r.remove_prefix(5);
  if (r.empty() || !(r[0] >= 'A' && r[0] <= 'Z')) return false;
  for (char c : r)
    if (!isAlpha(c)) return false;
  return true;
}

// `'<exe>' <role>` from `pos` to the end.
std::optional<InstalledCommand> readExecAndRole(std::string_view s, size_t pos) {
  std::optional<std::string> exe = readQuoted(s, pos);
  if (!exe || !consume(s, pos, " ") || !isRoleWords(s.substr(pos))) return std::nullopt;
  return InstalledCommand{std::move(*exe), std::string(s.substr(pos))};
}

// An MCP server entry's executable: the one its pinned command line runs, or
// the entry's own absolute "command".
std::optional<std::string> mcpExecutable(std::string_view command,
                                         const std::vector<std::string>& args) {
  if (command == "sh" && !args.empty()) {
    auto parsed = parseInstalledCommand(args.back());
    if (parsed && parsed->role == "mcp") return parsed->exe;
    return std::nullopt;
  }
  if (!command.empty() && command[0] == '/') return std::string(command);
  return std::nullopt;
}

json::Value hookGroup(std::string command) {
  json::Value hook = json::Value::object();
  hook.add("type", json::Value::fromString("command"));
  hook.add("command", json::Value::fromString(std::move(command)));
  json::Value hooks = json::Value::array();
  hooks.push(std::move(hook));
  json::Value group = json::Value::object();
  group.add("hooks", std::move(hooks));
  return group;
}

// A merge starts from the file's object: missing or empty is a fresh object,
// a root of another type is dropped (it survives only in the ".bak").
Result<json::Value> readForMerge(const ConfigFile& file) {
  if (!file.content) {
    if (file.read_error == Error::FileNotFound) return json::Value::object();
    return file.read_error;
  }
  if (file.content->empty()) return json::Value::object();
  VT_ASSIGN(json::Value root, json::parse(*file.content));
  if (!root.isObject()) return json::Value::object();
  return root;
}

// For a removal: the file's object, or nothing when there is nothing to take
// out of it (missing, empty, unparsable, not an object). Only a read error
// other than a missing file fails.
Result<std::optional<json::Value>> readForRemoval(const ConfigFile& file) {
  if (!file.content) {
    if (file.read_error == Error::FileNotFound) return std::optional<json::Value>();
    return file.read_error;
  }
  if (file.content->empty()) return std::optional<json::Value>();
  auto root = json::parse(*file.content);
  if (!root || !root->isObject()) return std::optional<json::Value>();
  return std::optional<json::Value>(std::move(*root));
}

// Writes `bytes` to a fresh file beside `name` in the directory `dir` and
// renames it into place; a link or file already at `name` is replaced, never
// written through. The temporary file is created exclusively and starts
// owner-only so a token-holding file is never readable by others in between;
// `mode` (when known) is set before the rename.
Status replaceAt(int dir, const std::string& name, std::string_view bytes,
                 std::optional<mode_t> mode, std::optional<std::pair<uid_t, gid_t>> owner) {
  std::string tmp;
  int fd = -1;
  for (unsigned attempt = 0; attempt < 100 && fd < 0; ++attempt) {
    tmp = name + ".tmp-" + std::to_string(::getpid()) + "-" + std::to_string(attempt);
    do {
      fd = ::openat(dir, tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW,
                    mode ? 0600 : 0666);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0 && errno != EEXIST) return errorFromErrno(errno);
  }
  if (fd < 0) return Error::AccessDenied;
  Status st = writeAll(fd, bytes);
  if (st && owner) {
    // Keep the owner when we may (root editing a user's file); when we may
    // not, the file was ours to begin with.
    [[maybe_unused]] int ignored = ::fchown(fd, owner->first, owner->second);
  }
  if (st && mode && ::fchmod(fd, *mode) != 0) st = errorFromErrno(errno);
  if (st && ::fsync(fd) != 0) st = errorFromErrno(errno);
  if (::close(fd) != 0 && st) st = errorFromErrno(errno);
  if (st && ::renameat(dir, tmp.c_str(), dir, name.c_str()) != 0) st = errorFromErrno(errno);
  if (!st) ::unlinkat(dir, tmp.c_str(), 0);
  return st;
}

// Why a directory took no new name: one that we may not write, or on a
// read-only file system.
bool cannotCreateIn(Error e) {
  return e == Error::AccessDenied || e == Error::PermissionDenied || e == Error::ReadOnlyFileSystem;
}

// A file that a new inode must not replace gets its new bytes in place,
// truncated first as a plain rewrite would be; its old bytes are in the
// ".bak" by then. The descriptor was read to its end first.
Status rewriteInPlace(int fd, std::string_view bytes) {
  if (::ftruncate(fd, 0) != 0 || ::lseek(fd, 0, SEEK_SET) != 0) return errorFromErrno(errno);
  VT_TRY(writeAll(fd, bytes));
  if (::fsync(fd) != 0) return errorFromErrno(errno);
  return {};
}

std::string dirOf(const std::string& path) {
  size_t slash = path.find_last_of('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

// The last component of a path.
std::string nameOf(const std::string& path) {
  const size_t slash = path.find_last_of('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

// A directory held for the *at calls; -1 with errno set when it cannot be opened.
int openDir(const std::string& dir) {
  int fd;
  do {
    fd = ::open(dir.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  return fd;
}

// The file a write of `path` lands in: the path itself, or, for a symbolic
// link, the file it names, followed link by link (a dotfiles checkout). A
// dangling link names the file to create.
Result<std::string> writeTarget(const std::string& path) {
  std::string cur = path;
  for (int hops = 0; hops < kMaxLinkHops; ++hops) {
    struct stat lst;
    if (::lstat(cur.c_str(), &lst) != 0) {
      if (errno == ENOENT) return cur;
      return errorFromErrno(errno);
    }
    if (!S_ISLNK(lst.st_mode)) return cur;
    char buf[PATH_MAX];
    ssize_t n = ::readlink(cur.c_str(), buf, sizeof buf);
    if (n < 0) return errorFromErrno(errno);
    if (n == 0) return Error::FileNotFound;
    std::string link(buf, static_cast<size_t>(n));
    if (link[0] == '/') {
      cur = std::move(link);
    } else {
      std::string dir = dirOf(cur);
      cur = (dir == "/" ? dir : dir + "/") + link;
    }
  }
  return Error::SymLinkLoop;
}

void appendTomlEscaped(std::string& out, std::string_view s) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  for (unsigned char c : s) {
    switch (c) {
      case '\\': out.append("\\\\"); break;
      case '"': out.append("\\\""); break;
      case '\n': out.append("\\n"); break;
      case '\r': out.append("\\r"); break;
      case '\t': out.append("\\t"); break;
      default:
        // Other controls cannot stand raw in a basic string.
        if (c < 0x20 || c == 0x7f) {
          out.append("\\u00");
          out.push_back(kHex[c >> 4]);
          out.push_back(kHex[c & 15]);
        } else {
          out.push_back(static_cast<char>(c));
        }
    }
  }
}

// A statement of config.toml and whether it belongs to our server.
struct TomlPiece {
  size_t begin, end;
  bool ours;
};

// Whether a key path, in full from the root, lies in our server.
bool inOurServer(const std::vector<std::string>& path) {
  return path.size() >= 2 && path[0] == "mcp_servers" && path[1] == kServerName;
}

// Our server's statements: a table or array of tables under its name with
// everything up to the next header, and a key/value pair whose key reaches
// it from its table (`agent-vantrel.command = ...` under [mcp_servers]).
// Keys compare as TOML reads them, however quoted or spaced. A server inside
// an inline table (`mcp_servers = { ... }`) cannot be taken out line by line
// and is left; install then fails its TOML check rather than break the file.
std::vector<TomlPiece> codexServerPieces(std::string_view text) {
  std::vector<TomlPiece> out;
  bool in_ours = false;
  // The key/value pairs' table; none under an array of tables, whose pairs
  // go into its last element, or under a header that could not be read.
  std::optional<std::vector<std::string>> table = std::vector<std::string>();
  for (TomlStatement& st : tomlStatements(text)) {
    bool ours = in_ours;
    if (st.kind == TomlStatement::Kind::Header) {
      in_ours = ours = st.key_read && inOurServer(st.key);
      table.reset();
      if (st.key_read && !st.array) table = std::move(st.key);
    } else if (st.kind == TomlStatement::Kind::KeyValue && !in_ours && table) {
      std::vector<std::string> path = *table;
      path.insert(path.end(), st.key.begin(), st.key.end());
      ours = inOurServer(path);
    }
    out.push_back({st.begin, st.end, ours});
  }
  return out;
}

}  // namespace

json::Value& ensureObject(json::Value& obj, std::string_view key) {
  json::Value* cur = obj.find(key);
  if (cur && cur->isObject()) return *cur;
  return obj.set(key, json::Value::object());
}

std::optional<InstalledCommand> parseInstalledCommand(std::string_view cmd) {
  if (auto bare = readExecAndRole(cmd, 0)) return bare;
  constexpr std::string_view kSocket = "AGENT_VANTREL_SOCKET=";
  for (size_t p = cmd.find(kSocket); p != std::string_view::npos; p = cmd.find(kSocket, p + 1)) {
    if (p > 0 && !isBlank(cmd[p - 1])) continue;
    size_t pos = p + kSocket.size();
    if (!readQuoted(cmd, pos) || !consume(cmd, pos, " AGENT_VANTREL_STORE=") ||
        !readQuoted(cmd, pos) || !consume(cmd, pos, " exec "))
      continue;
    if (auto parsed = readExecAndRole(cmd, pos)) {
      parsed->pinned = true;
      return parsed;
    }
  }
  return std::nullopt;
}

bool runsOwnHook(std::string_view cmd) {
  // What install wrote is ours whatever the executable was called then: its
  // state settings name this program. The bare shape alone names nobody.
  if (auto parsed = parseInstalledCommand(cmd); parsed && parsed->pinned && parsed->role != "mcp")
    return true;
  constexpr std::string_view kName = "agent-vantrel";
  for (size_t p = cmd.find(kName); p != std::string_view::npos; p = cmd.find(kName, p + 1)) {
    // The name must be a whole path component or word: "my-agent-vantrel" is not us.
    if (p > 0 && !(cmd[p - 1] == '/' || isQuote(cmd[p - 1]) || isBlank(cmd[p - 1]))) continue;
    size_t i = p + kName.size();
    if (i < cmd.size() && isQuote(cmd[i])) ++i;
    size_t b = i;
    while (i < cmd.size() && isBlank(cmd[i])) ++i;
    if (i == b || cmd.substr(i, 4) != "hook") continue;
    i += 4;
    b = i;
    while (i < cmd.size() && isBlank(cmd[i])) ++i;
    if (i == b) continue;
    if (i < cmd.size() && isQuote(cmd[i])) ++i;
    // An event name: a capitalised word of letters, ending the word.
    if (i >= cmd.size() || !(cmd[i] >= 'A' && cmd[i] <= 'Z')) continue;
    while (i < cmd.size() && isAlpha(cmd[i])) ++i;
    if (i < cmd.size() && isWordChar(cmd[i])) continue;
    return true;
  }
  return false;
}

bool isOwnHookGroup(const json::Value& group) {
  const json::Value* hooks = group.find("hooks");
  if (!hooks || !hooks->isArray()) return false;
  for (const json::Value& h : hooks->items) {
    const json::Value* cmd = h.find("command");
    if (cmd && cmd->isString() && runsOwnHook(cmd->text)) return true;
  }
  return false;
}

std::optional<bool> holdsOwnHooks(std::string_view text) {
  auto root = json::parse(text);
  if (!root) return std::nullopt;
  const json::Value* hooks = root->isObject() ? root->find("hooks") : nullptr;
  if (!hooks || !hooks->isObject()) return false;
  for (std::string_view event : kHookEvents) {
    const json::Value* groups = hooks->find(event);
    if (!groups || !groups->isArray()) continue;
    for (const json::Value& g : groups->items)
      if (isOwnHookGroup(g)) return true;
  }
  return false;
}

Result<ConfigFile> openConfigFile(const std::string& path) {
  ConfigFile f;
  auto target = writeTarget(path);
  if (!target) {
    // An empty link names nothing: nothing to read, nothing to create.
    if (target.error() != Error::FileNotFound) return target.error();
    f.target = path;
    f.write_error = Error::FileNotFound;
    return f;
  }
  f.target = std::move(*target);
  if (f.target != path) {
    // The link's directory, in case the target's cannot take a backup.
    f.link_name = nameOf(path);
    f.link_dir = os::OwnedFd(openDir(dirOf(path)));
  }
  f.name = nameOf(f.target);
  // Only the way to the directory is walked by name; from here on every step
  // is relative to the directory that was opened.
  const int dfd = openDir(dirOf(f.target));
  if (dfd < 0) {
    if (errno != ENOENT) return errorFromErrno(errno);
    f.write_error = Error::FileNotFound;
    return f;
  }
  f.dir = os::OwnedFd(dfd);
  // Read and write when allowed; read-only or write-only files are told
  // apart so that a removal can still read, and a rewrite still be refused.
  auto openAs = [&](int access) {
    int fd;
    do {
      fd = ::openat(dfd, f.name.c_str(),
                    access | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    } while (fd < 0 && errno == EINTR);
    return fd;
  };
  bool readable = true;
  int fd = openAs(O_RDWR);
  if (fd < 0 && (errno == EACCES || errno == EPERM || errno == EROFS || errno == ETXTBSY)) {
    const Error write_error = errorFromErrno(errno);
    fd = openAs(O_RDONLY);
    if (fd >= 0) {
      f.write_error = write_error;
    } else if (errno == EACCES || errno == EPERM) {
      const Error read_error = errorFromErrno(errno);
      fd = openAs(O_WRONLY);
      if (fd < 0) return read_error;
      f.read_error = read_error;
      readable = false;
    }
  }
  if (fd < 0) {
    if (errno == ENOENT) return f;
    return errorFromErrno(errno);
  }
  f.file = os::OwnedFd(fd);
  if (::fstat(fd, &f.st) != 0) return errorFromErrno(errno);
  if (!S_ISREG(f.st.st_mode)) return Error::NotRegularFile;
  if (readable) {
    auto bytes = os::readFd(fd);
    if (bytes) f.content = std::move(*bytes);
    else f.read_error = bytes.error();
  }
  return f;
}

Status replaceContent(ConfigFile& f, std::string_view bytes) {
  if (f.write_error) return *f.write_error;
  if (f.file.fd < 0) return replaceAt(f.dir.fd, f.name, bytes, std::nullopt, std::nullopt);
  const mode_t mode = f.st.st_mode & 07777;
  const std::pair<uid_t, gid_t> owner{f.st.st_uid, f.st.st_gid};
  // The copy goes beside the file actually written: a link's target may hold
  // secrets (a home-directory file) that must not land in a work tree. Only
  // this user's own file lends its bits; a copy of anyone else's is private.
  // A target in a directory we may not write (a read-only dotfiles checkout)
  // gets its copy beside the link that named it.
  if (f.content) {
    const mode_t bak_mode = f.st.st_uid == ::geteuid() ? mode : 0600;
    Status st = replaceAt(f.dir.fd, f.name + ".bak", *f.content, bak_mode, owner);
    if (!st && cannotCreateIn(st.error()) && f.link_dir.fd >= 0)
      st = replaceAt(f.link_dir.fd, f.link_name + ".bak", *f.content, bak_mode, owner);
    VT_TRY(st);
  }
  // A rename never leaves half a file, but it puts a new inode under the name:
  // a hard link's other names would keep the old bytes, and a file of another
  // user's that we may write would become ours. Those are rewritten in place,
  // as is a file whose directory takes no new name; its old bytes are in the
  // ".bak" by then.
  const bool in_place = f.st.st_nlink > 1 || (f.st.st_uid != ::geteuid() && ::geteuid() != 0);
  if (in_place) return rewriteInPlace(f.file.fd, bytes);
  Status st = replaceAt(f.dir.fd, f.name, bytes, mode, owner);
  if (!st && cannotCreateIn(st.error())) return rewriteInPlace(f.file.fd, bytes);
  return st;
}

Status writeBytes(const std::string& path, std::string_view bytes) {
  VT_ASSIGN(ConfigFile file, openConfigFile(path));
  return replaceContent(file, bytes);
}

Status mergeHooks(const std::string& path, std::string_view exe, const StateLocations& loc) {
  VT_ASSIGN(ConfigFile file, openConfigFile(path));
  VT_ASSIGN(json::Value root, readForMerge(file));
  json::Value& hooks = ensureObject(root, "hooks");
  for (std::string_view event : kHookEvents) {
    json::Value groups = json::Value::array();
    if (json::Value* cur = hooks.find(event); cur && cur->isArray()) {
      for (json::Value& g : cur->items)
        if (!isOwnHookGroup(g)) groups.push(std::move(g));
    }
    groups.push(hookGroup(stateShellCommand(exe, "hook " + std::string(event), loc)));
    hooks.set(event, std::move(groups));
  }
  return replaceContent(file, pyjson::dump(root));
}

Result<bool> removeHooks(const std::string& path) {
  VT_ASSIGN(ConfigFile file, openConfigFile(path));
  VT_ASSIGN(std::optional<json::Value> root, readForRemoval(file));
  if (!root) return false;
  json::Value* hooks = root->find("hooks");
  if (!hooks || !hooks->isObject()) return false;
  bool removed = false;
  for (std::string_view event : kHookEvents) {
    json::Value* cur = hooks->find(event);
    if (!cur || !cur->isArray()) continue;
    std::vector<json::Value> kept;
    for (json::Value& g : cur->items) {
      if (isOwnHookGroup(g)) removed = true;
      else kept.push_back(std::move(g));
    }
    cur->items = std::move(kept);
  }
  if (!removed) return false;
  VT_TRY(replaceContent(file, pyjson::dump(*root)));
  return true;
}

void putClaudeMcpServer(json::Value& servers, std::string_view exe, const StateLocations& loc) {
  json::Value args = json::Value::array();
  args.push(json::Value::fromString("-lc"));
  args.push(json::Value::fromString(stateShellCommand(exe, "mcp", loc)));
  json::Value entry = json::Value::object();
  entry.add("command", json::Value::fromString("sh"));
  entry.add("args", std::move(args));
  servers.set(kServerName, std::move(entry));
}

Status mergeClaudeMcp(const std::string& path, std::string_view exe, const StateLocations& loc) {
  VT_ASSIGN(ConfigFile file, openConfigFile(path));
  VT_ASSIGN(json::Value root, readForMerge(file));
  putClaudeMcpServer(ensureObject(root, "mcpServers"), exe, loc);
  return replaceContent(file, pyjson::dump(root));
}

Result<bool> removeClaudeMcp(const std::string& path) {
  VT_ASSIGN(ConfigFile file, openConfigFile(path));
  VT_ASSIGN(std::optional<json::Value> root, readForRemoval(file));
  if (!root) return false;
  json::Value* servers = root->find("mcpServers");
  if (!servers || !servers->isObject() || !servers->erase(kServerName)) return false;
  VT_TRY(replaceContent(file, pyjson::dump(*root)));
  return true;
}

std::string removeTomlTable(std::string_view text) {
  std::string out;
  for (const TomlPiece& piece : codexServerPieces(text))
    if (!piece.ours) out.append(text.substr(piece.begin, piece.end - piece.begin));
  return std::string(trim(out));
}

bool holdsCodexServer(std::string_view text) {
  for (const TomlPiece& piece : codexServerPieces(text))
    if (piece.ours) return true;
  return false;
}

std::string codexMcpConfig(std::string_view existing, std::string_view exe,
                           const StateLocations& loc) {
  std::string out = removeTomlTable(existing);
  if (!out.empty() && out.back() != '\n') out.push_back('\n');
  out.append(kCodexTableHeader);
  out.append("\ncommand = \"sh\"\nargs = [\"-lc\", \"");
  appendTomlEscaped(out, stateShellCommand(exe, "mcp", loc));
  out.append("\"]\nstartup_timeout_sec = 10\ntool_timeout_sec = 60\n");
  return out;
}

Status checkToml(std::string_view text) {
  return parseToml(text) ? Status{} : Status{Error::InvalidConfigFile};
}

Status checkTomlEdit(std::string_view before, std::string_view after) {
  // A file our reader cannot follow (syntax newer than it knows, or a broken
  // file) says nothing about the edit: it is made as it stands.
  if (!checkToml(before)) return {};
  return checkToml(after);
}

Status mergeCodexConfig(const std::string& path, std::string_view exe, const StateLocations& loc) {
  VT_ASSIGN(ConfigFile file, openConfigFile(path));
  if (!file.content && file.read_error != Error::FileNotFound) return file.read_error;
  const std::string existing = file.content.value_or(std::string());
  std::string updated = codexMcpConfig(existing, exe, loc);
  // Codex refuses to start on a config it cannot parse: an edit that breaks a
  // file (our server inside an inline table, which stays) is refused.
  VT_TRY(checkTomlEdit(existing, updated));
  return replaceContent(file, updated);
}

Result<bool> removeCodexConfig(const std::string& path) {
  VT_ASSIGN(ConfigFile file, openConfigFile(path));
  if (!file.content) {
    if (file.read_error == Error::FileNotFound) return false;
    return file.read_error;
  }
  const std::string& bytes = *file.content;
  std::string updated = removeTomlTable(bytes);
  if (updated == trim(bytes)) return false;
  VT_TRY(checkTomlEdit(bytes, updated));
  VT_TRY(replaceContent(file, updated));
  return true;
}

std::vector<std::string> registeredExecutables(AgentFile file, std::string_view text) {
  std::vector<std::string> out;
  auto add = [&out](std::optional<std::string> exe) {
    if (exe && std::find(out.begin(), out.end(), *exe) == out.end()) out.push_back(std::move(*exe));
  };
  if (file == AgentFile::CodexConfig) {
    std::optional<toml::table> root = parseToml(text);
    if (!root) return out;
    const toml::node_view server = (*root)["mcp_servers"][kServerName];
    std::vector<std::string> args;
    if (const toml::array* a = server["args"].as_array())
      for (const toml::node& n : *a) args.push_back(n.value_or(std::string()));
    add(mcpExecutable(server["command"].value_or(std::string()), args));
    return out;
  }
  auto root = json::parse(text);
  if (!root || !root->isObject()) return out;
  if (file == AgentFile::ClaudeMcp) {
    const json::Value* servers = root->find("mcpServers");
    const json::Value* entry = servers ? servers->find(kServerName) : nullptr;
    if (!entry) return out;
    const json::Value* command = entry->find("command");
    const json::Value* args = entry->find("args");
    std::vector<std::string> arg_texts;
    if (args && args->isArray())
      for (const json::Value& a : args->items) arg_texts.push_back(a.isString() ? a.text : "");
    add(mcpExecutable(command && command->isString() ? command->text : "", arg_texts));
    return out;
  }
  const json::Value* hooks = root->find("hooks");
  if (!hooks || !hooks->isObject()) return out;
  for (const auto& [event, groups] : hooks->members) {
    if (!groups.isArray()) continue;
    for (const json::Value& g : groups.items) {
      const json::Value* list = g.find("hooks");
      if (!list || !list->isArray()) continue;
      for (const json::Value& h : list->items) {
        const json::Value* cmd = h.find("command");
        if (!cmd || !cmd->isString() || !runsOwnHook(cmd->text)) continue;
        if (auto parsed = parseInstalledCommand(cmd->text); parsed && parsed->role != "mcp")
          add(parsed->exe);
      }
    }
  }
  return out;
}

}  // namespace vantrel::install
