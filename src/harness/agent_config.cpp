#include "harness/agent_config.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <optional>

#include <toml++/toml.h>

#include "common/os.h"
#include "harness/pyjson.h"

namespace vantrel::install {

namespace {

constexpr std::string_view kTrimSet = " \t\r\n";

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
Result<json::Value> readForMerge(const std::string& path) {
  auto bytes = os::readFile(path);
  if (!bytes) {
    if (bytes.error() == Error::FileNotFound) return json::Value::object();
    return bytes.error();
  }
  if (bytes->empty()) return json::Value::object();
  VT_ASSIGN(json::Value root, json::parse(*bytes));
  if (!root.isObject()) return json::Value::object();
  return root;
}

// For a removal: the file's object, or nothing when there is nothing to take
// out of it (missing, empty, unparsable, not an object). Only a read error
// other than a missing file fails.
Result<std::optional<json::Value>> readForRemoval(const std::string& path) {
  auto bytes = os::readFile(path);
  if (!bytes) {
    if (bytes.error() == Error::FileNotFound) return std::optional<json::Value>();
    return bytes.error();
  }
  if (bytes->empty()) return std::optional<json::Value>();
  auto root = json::parse(*bytes);
  if (!root || !root->isObject()) return std::optional<json::Value>();
  return std::optional<json::Value>(std::move(*root));
}

// Writes `bytes` to a fresh file beside `target` and renames it into place.
// The temporary file starts owner-only so a token-holding file is never
// readable by others in between; `mode` (when known) is set before the rename.
Status replaceFile(const std::string& target, std::string_view bytes,
                   std::optional<mode_t> mode, std::optional<std::pair<uid_t, gid_t>> owner) {
  std::string tmp;
  int fd = -1;
  for (unsigned attempt = 0; attempt < 100 && fd < 0; ++attempt) {
    tmp = target + ".tmp-" + std::to_string(::getpid()) + "-" + std::to_string(attempt);
    do {
      fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW,
                  mode ? 0600 : 0666);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0 && errno != EEXIST) return errorFromErrno(errno);
  }
  if (fd < 0) return Error::AccessDenied;
  Status st;
  size_t off = 0;
  while (st && off < bytes.size()) {
    ssize_t n = ::write(fd, bytes.data() + off, bytes.size() - off);
    if (n < 0) {
      if (errno == EINTR) continue;
      st = errorFromErrno(errno);
      break;
    }
    off += static_cast<size_t>(n);
  }
  if (st && owner) {
    // Keep the owner when we may (root editing a user's file); when we may
    // not, the file was ours to begin with.
    [[maybe_unused]] int ignored = ::fchown(fd, owner->first, owner->second);
  }
  if (st && mode && ::fchmod(fd, *mode) != 0) st = errorFromErrno(errno);
  if (st && ::fsync(fd) != 0) st = errorFromErrno(errno);
  if (::close(fd) != 0 && st) st = errorFromErrno(errno);
  if (st && ::rename(tmp.c_str(), target.c_str()) != 0) st = errorFromErrno(errno);
  if (!st) ::unlink(tmp.c_str());
  return st;
}

// A symbolic link (a dotfiles checkout, say) is followed so that the rename
// replaces the file it names and the link stays.
std::string writeTarget(const std::string& path) {
  struct stat lst;
  if (::lstat(path.c_str(), &lst) != 0 || !S_ISLNK(lst.st_mode)) return path;
  char buf[PATH_MAX + 1];
  if (::realpath(path.c_str(), buf) == nullptr) return path;
  return std::string(buf);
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

}  // namespace

json::Value& ensureObject(json::Value& obj, std::string_view key) {
  json::Value* cur = obj.find(key);
  if (cur && cur->isObject()) return *cur;
  return obj.set(key, json::Value::object());
}

bool runsOwnHook(std::string_view cmd) {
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

Status writeBytes(const std::string& path, std::string_view bytes) {
  std::string target = writeTarget(path);
  std::optional<mode_t> mode;
  std::optional<std::pair<uid_t, gid_t>> owner;
  auto old = os::readFile(path);
  if (old) {
    struct stat st;
    if (::stat(target.c_str(), &st) == 0) {
      mode = st.st_mode & 07777;
      owner = std::make_pair(st.st_uid, st.st_gid);
    } else {
      mode = 0600;  // unknown bits: the copy stays private
    }
    VT_TRY(replaceFile(path + ".bak", *old, mode, owner));
  }
  return replaceFile(target, bytes, mode, owner);
}

Status writeObject(const std::string& path, const json::Value& root) {
  return writeBytes(path, pyjson::dump(root));
}

Status mergeHooks(const std::string& path, std::string_view exe, const StateLocations& loc) {
  VT_ASSIGN(json::Value root, readForMerge(path));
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
  return writeObject(path, root);
}

Result<bool> removeHooks(const std::string& path) {
  VT_ASSIGN(std::optional<json::Value> root, readForRemoval(path));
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
  VT_TRY(writeObject(path, *root));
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
  VT_ASSIGN(json::Value root, readForMerge(path));
  putClaudeMcpServer(ensureObject(root, "mcpServers"), exe, loc);
  return writeObject(path, root);
}

Result<bool> removeClaudeMcp(const std::string& path) {
  VT_ASSIGN(std::optional<json::Value> root, readForRemoval(path));
  if (!root) return false;
  json::Value* servers = root->find("mcpServers");
  if (!servers || !servers->isObject() || !servers->erase(kServerName)) return false;
  VT_TRY(writeObject(path, *root));
  return true;
}

std::string removeTomlTable(std::string_view text) {
  const std::string_view header = kCodexTableHeader;
  const std::string_view prefix = header.substr(0, header.size() - 1);
  std::string out;
  bool skip = false;
  size_t start = 0;
  for (;;) {
    size_t nl = text.find('\n', start);
    std::string_view line = text.substr(start, nl == std::string_view::npos ? text.npos : nl - start);
    std::string_view t = trim(line);
    if (!t.empty() && t[0] == '[') {
      skip = t == header || (t.size() > prefix.size() && t.substr(0, prefix.size()) == prefix &&
                             t[prefix.size()] == '.');
    }
    if (!skip) {
      out.append(line);
      out.push_back('\n');
    }
    if (nl == std::string_view::npos) break;
    start = nl + 1;
  }
  return std::string(trim(out));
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
#if TOML_EXCEPTIONS
  try {
    (void)toml::parse(text);
  } catch (...) {
    return Error::InvalidConfigFile;
  }
  return {};
#else
  return toml::parse(text) ? Status{} : Status{Error::InvalidConfigFile};
#endif
}

Status mergeCodexConfig(const std::string& path, std::string_view exe, const StateLocations& loc) {
  std::string existing;
  auto bytes = os::readFile(path);
  if (bytes) existing = std::move(*bytes);
  else if (bytes.error() != Error::FileNotFound) return bytes.error();
  std::string updated = codexMcpConfig(existing, exe, loc);
  // Codex refuses to start on a config it cannot parse; better to refuse here
  // (a second spelling of our table, a comment after its header, a broken file).
  VT_TRY(checkToml(updated));
  return writeBytes(path, updated);
}

Result<bool> removeCodexConfig(const std::string& path) {
  auto bytes = os::readFile(path);
  if (!bytes) {
    if (bytes.error() == Error::FileNotFound) return false;
    return bytes.error();
  }
  std::string updated = removeTomlTable(*bytes);
  if (updated == trim(*bytes)) return false;
  VT_TRY(checkToml(updated));
  VT_TRY(writeBytes(path, updated));
  return true;
}

}  // namespace vantrel::install
