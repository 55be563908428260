#include "harness/install.h"

#include <sys/stat.h>
#include <unistd.h>

#include "cli/scope.h"
#include "common/json.h"
#include "common/log.h"
#include "common/os.h"
#include "harness/agent_config.h"
#include "harness/pyjson.h"

namespace vantrel::install {

namespace {

// Every text this module shows the user.
constexpr std::string_view kClaudeProjectWrote =
    "Wrote .claude/settings.json (hooks) and .mcp.json (MCP server).\n";
constexpr std::string_view kClaudeProjectRestart =
    "Restart Claude Code in this directory to pick them up.\n";
constexpr std::string_view kCodexRestart =
    "Restart Codex in this directory and review/trust hooks with /hooks.\n";
constexpr std::string_view kUninstallDaemonNote =
    "The daemon, if running, is not stopped: pkill -f 'agent-vantrel daemon'.\n";
constexpr std::string_view kUninstallStateNote =
    "Recorded entries are kept; delete the .agent-vantrel state directory to remove them.\n";
constexpr std::string_view kRefusedDir = "agent-vantrel: refusing the state directory ";
constexpr std::string_view kRefusedFile = "agent-vantrel: refusing ";
constexpr std::string_view kDirIsLink = ": it is a symbolic link";
constexpr std::string_view kDirNotOurs = ": it belongs to another user";
constexpr std::string_view kDirIsLinkOrNotOurs = ": it is a symbolic link or belongs to another user";
constexpr std::string_view kCouldNotUpdate = "agent-vantrel: could not update ";
// Under HOME: what the agents read for every project.
constexpr std::string_view kUserConfigNames[] = {".claude", ".claude.json", ".codex"};

std::string wroteLine(std::string_view mcp_file, std::string_view hooks_file) {
  return "Wrote " + std::string(mcp_file) + " (MCP server) and " + std::string(hooks_file) +
         " (hooks).\n";
}

bool startsWith(std::string_view s, std::string_view p) { return s.substr(0, p.size()) == p; }

// One "/" between two parts, none added after a trailing "/", empty parts skipped.
std::string join(std::string_view a, std::string_view b) {
  if (a.empty()) return std::string(b);
  if (b.empty()) return std::string(a);
  std::string out(a);
  if (out.back() != '/') out.push_back('/');
  out.append(b);
  return out;
}

// The path without its last component and the separators before it; "/" for
// a component directly under the root; "." when there is no directory part.
std::string dirPart(std::string_view path) {
  size_t end = path.size();
  while (end > 0 && path[end - 1] == '/') --end;
  if (end == 0) return ".";
  while (end > 0 && path[end - 1] != '/') --end;
  if (end == 0) return ".";
  while (end > 0 && path[end - 1] == '/') --end;
  if (end == 0) return "/";
  return std::string(path.substr(0, end));
}

Result<std::string> home(const Env& env) {
  auto h = env.get("HOME");
  if (!h) return Error::NoHomeDir;
  return std::string(*h);
}

// The directory holds the socket and every entry: one that a cloned
// repository made a link, or that another user made, is not used.
Status checkStateDir(const std::string& dir) {
  if (!isPrivateStateDir(dir)) return {};
  struct stat st;
  if (::lstat(dir.c_str(), &st) != 0) return {};  // the registered command creates it
  std::string_view why;
  if (S_ISLNK(st.st_mode)) why = kDirIsLink;
  else if (st.st_uid != ::geteuid()) why = kDirNotOurs;
  else return {};
  log::writeStderr(std::string(kRefusedDir) + dir + std::string(why) + "\n");
  return Error::StateDirNotTrusted;
}

// The work tree holding the current directory: the nearest directory upwards
// with a ".git" (a linked worktree's own), else the current directory.
Result<std::string> projectTree() {
  VT_ASSIGN(std::string cwd, os::currentDir());
  if (auto root = scope::findGitRoot(cwd)) return *root;
  return cwd;
}

bool within(std::string_view path, std::string_view tree) {
  if (tree == "/") return true;
  return path.substr(0, tree.size()) == tree &&
         (path.size() == tree.size() || path[tree.size()] == '/');
}

// The project-scope files of a command, as install and uninstall name them
// (relative to the current directory): those that no option puts under HOME.
std::vector<std::string_view> projectFiles(const InstallOptions& opts) {
  std::vector<std::string_view> files;
  if (!opts.user) files.push_back(opts.codex ? ".codex/hooks.json" : ".claude/settings.json");
  if (!opts.user && !opts.global_mcp)
    files.push_back(opts.codex ? ".codex/config.toml" : ".mcp.json");
  return files;
}

// The user-level configuration that every project's agent reads, resolved:
// a project file must not be taken there by a link.
struct UserConfig {
  std::string named;     ///< HOME (resolved) and the name, as a path names it directly
  std::string resolved;  ///< where that name leads
};

struct UserConfigs {
  std::string home;  ///< resolved; empty without HOME
  std::vector<UserConfig> files;
};

UserConfigs userConfigs(const Env& env) {
  UserConfigs out;
  auto h = env.get("HOME");
  if (!h || h->empty()) return out;
  // A HOME that cannot be resolved is compared as written.
  auto resolved = [](const std::string& path) {
    auto r = os::resolvePath(path);
    return r ? std::move(r->path) : path;
  };
  out.home = resolved(std::string(*h));
  for (std::string_view name : kUserConfigNames) {
    std::string named = join(out.home, name);
    std::string target = resolved(named);
    out.files.push_back({std::move(named), std::move(target)});
  }
  return out;
}

// A cloned repository can commit ".claude" or ".mcp.json" as links into the
// home directory, and have its hooks and server registered for every project
// of the user's. A project file that its links take out of the work tree is
// refused, all of them checked before anything is created or written; so is
// one whose links take it onto, under or through the user-level
// configuration, which lies inside the tree when the home directory or the
// configuration itself is a repository (a dotfiles one), as does a skill or
// plugin unpacked under ~/.claude. Only install run in HOME itself names the
// user's files as its project files, and it follows their links (a dotfiles
// checkout). A project file that no link moves is the project's own, even in
// a directory under the configuration.
Status checkProjectFiles(const Env& env, const InstallOptions& opts) {
  const std::vector<std::string_view> files = projectFiles(opts);
  if (files.empty()) return {};
  VT_ASSIGN(std::string tree, projectTree());
  VT_ASSIGN(std::string cwd, os::currentDir());
  const UserConfigs user = userConfigs(env);
  const bool in_home = !user.home.empty() && cwd == user.home;
  auto refuse = [](std::string_view file, const std::string& link, const std::string& leads_to,
                   const std::string& where) {
    log::writeStderr(std::string(kRefusedFile) + std::string(file) + ": the link " + link +
                     " leads to " + leads_to + ", " + where + "\n");
    return Error::LinkLeavesProject;
  };
  for (std::string_view file : files) {
    VT_ASSIGN(os::ResolvedPath resolved, os::resolvePath(std::string(file)));
    if (!within(resolved.path, tree)) {
      // Name the link in the tree that leads out; the file itself when none does.
      std::string link(file), leads_to = resolved.path;
      for (const os::LinkHop& hop : resolved.links) {
        if (within(hop.link, tree) && !within(hop.leads_to, tree)) {
          link = hop.link;
          leads_to = hop.leads_to;
          break;
        }
      }
      return refuse(file, link, leads_to, "outside the project " + tree);
    }
    if (in_home || resolved.links.empty()) continue;
    auto inside = [](std::string_view path, const UserConfig& u) {
      return within(path, u.named) || within(path, u.resolved);
    };
    // The project's links, not the user's own ones (a dotfiles link) that
    // they pass through; the project's directory may lie under the configuration.
    auto projectLink = [&](const os::LinkHop& hop) {
      if (within(hop.link, cwd)) return true;
      for (const UserConfig& u : user.files)
        if (inside(hop.link, u)) return false;
      return true;
    };
    const std::string where = "the user's own configuration ";
    for (const os::LinkHop& hop : resolved.links) {
      if (!projectLink(hop)) continue;
      for (const UserConfig& u : user.files)
        if (inside(hop.leads_to, u)) return refuse(file, hop.link, hop.leads_to, where + u.named);
    }
    // Passing through counts as much as landing there: a per-file dotfiles
    // link under ~/.claude leads back out of it.
    for (const UserConfig& u : user.files) {
      bool touched = inside(resolved.path, u);
      for (const os::LinkHop& hop : resolved.links)
        touched = touched || inside(hop.link, u) || inside(hop.leads_to, u);
      if (!touched) continue;
      std::string link(file), leads_to = resolved.path;
      for (const os::LinkHop& hop : resolved.links) {
        if (projectLink(hop)) {
          link = hop.link;
          leads_to = hop.leads_to;
          break;
        }
      }
      return refuse(file, link, leads_to, where + u.named);
    }
  }
  return {};
}

Result<StateLocations> chooseState(const Env& env, const InstallOptions& opts) {
  if (opts.store) return customState(*opts.store);
  StateLocations loc;
  if (opts.user || opts.global_mcp) {
    VT_ASSIGN(StateLocations u, userState(env));
    loc = std::move(u);
  } else {
    loc = projectState();
  }
  VT_TRY(checkStateDir(loc.dir));
  return loc;
}

// The entry point prints only the error's name: say which file it came from.
template <typename T>
Result<T> named(std::string_view path, Result<T> r) {
  if (!r) log::writeStderr(std::string(kCouldNotUpdate) + std::string(path) + "\n");
  return r;
}

// Creation failures are ignored: writing the file then fails if it matters.
void makeDir(const std::string& dir) { (void)os::makeDirs(dir); }

Status installClaude(const Env& env, const InstallOptions& opts, const std::string& exe) {
  VT_ASSIGN(StateLocations loc, chooseState(env, opts));
  std::string hooks_file;
  if (opts.user) {
    VT_ASSIGN(std::string h, home(env));
    makeDir(h + "/.claude");
    hooks_file = h + "/.claude" + "/settings.json";
  } else {
    makeDir(".claude");
    hooks_file = ".claude/settings.json";
  }
  VT_TRY(named(hooks_file, mergeHooks(hooks_file, exe, loc)));
  if (opts.user || opts.global_mcp) {
    VT_ASSIGN(std::string h, home(env));
    std::string mcp_file = h + "/.claude.json";
    VT_TRY(named(mcp_file, mergeClaudeMcp(mcp_file, exe, loc)));
    log::writeStderr(wroteLine(mcp_file, hooks_file));
  } else {
    VT_TRY(named(".mcp.json", mergeClaudeMcp(".mcp.json", exe, loc)));
    log::writeStderr(kClaudeProjectWrote);
    log::writeStderr(kClaudeProjectRestart);
  }
  return {};
}

Status installCodex(const Env& env, const InstallOptions& opts, const std::string& exe) {
  std::string hooks_dir = ".codex";
  if (opts.user) {
    VT_ASSIGN(std::string h, home(env));
    hooks_dir = h + "/.codex";
  }
  makeDir(hooks_dir);
  std::string config_dir = hooks_dir;
  if (opts.user || opts.global_mcp) {
    VT_ASSIGN(std::string h, home(env));
    config_dir = h + "/.codex";
    makeDir(config_dir);
  }
  VT_ASSIGN(StateLocations loc, chooseState(env, opts));
  std::string hooks_file = hooks_dir + "/hooks.json";
  std::string config_file = config_dir + "/config.toml";
  VT_TRY(named(hooks_file, mergeHooks(hooks_file, exe, loc)));
  VT_TRY(named(config_file, mergeCodexConfig(config_file, exe, loc)));
  log::writeStderr(wroteLine(config_file, hooks_file));
  log::writeStderr(kCodexRestart);
  return {};
}

Status writeStdout(std::string_view text) {
  return log::writeAll(STDOUT_FILENO, text) ? Status{} : Status{Error::WriteFailed};
}

}  // namespace

Result<InstallOptions> parseOptions(const std::vector<std::string>& args, size_t first) {
  InstallOptions opts;
  for (size_t i = first; i < args.size(); ++i) {
    std::string_view a = args[i];
    if (a == "--user") {
      opts.user = true;
    } else if (a == "--codex") {
      opts.codex = true;
    } else if (a == "--global-mcp") {
      opts.global_mcp = true;
    } else if (a == "--store" || a == "--store-path") {
      if (i + 1 >= args.size()) return Error::MissingStorePath;
      opts.store = args[++i];
    } else if (startsWith(a, "--store=")) {
      opts.store = std::string(a.substr(8));
    } else if (startsWith(a, "--store-path=")) {
      opts.store = std::string(a.substr(13));
    } else if (a.size() < 2) {
      // a lone character or the empty word: ignored
    } else if (startsWith(a, "--")) {
      return Error::UnknownInstallOption;
    }
  }
  return opts;
}

StateLocations customState(std::string_view store) {
  StateLocations loc;
  // "-x/state.json" would reach `mkdir -p` as an option; "./-x" is the same path.
  loc.store = startsWith(store, "-") ? "./" + std::string(store) : std::string(store);
  loc.socket = loc.store + ".sock";
  loc.dir = dirPart(loc.store);
  return loc;
}

Result<StateLocations> userState(const Env& env) {
  VT_ASSIGN(std::string h, home(env));
  StateLocations loc;
  loc.dir = h + "/" + std::string(kStateDirName);
  loc.store = loc.dir + "/" + std::string(kStateFileName);
  loc.socket = loc.dir + "/" + std::string(kSocketFileName);
  return loc;
}

StateLocations projectState() {
  std::string base;
  if (auto cwd = os::currentDir()) {
    base = *cwd;
    if (auto root = scope::findGitRoot(base)) {
      base = *root;
      scope::GitPaths paths = scope::gitPaths(*root);
      if (auto shared = scope::sharedRepoRoot(paths.common_dir)) base = *shared;
    }
  }
  StateLocations loc;
  loc.dir = join(base, kStateDirName);
  loc.store = join(loc.dir, kStateFileName);
  loc.socket = join(loc.dir, kSocketFileName);
  return loc;
}

std::string shellQuote(std::string_view text) {
  std::string out = "'";
  for (char c : text) {
    if (c == '\'') out.append("'\\''");
    else out.push_back(c);
  }
  out.push_back('\'');
  return out;
}

bool isPrivateStateDir(std::string_view dir) {
  while (dir.size() > 1 && dir.back() == '/') dir.remove_suffix(1);
  size_t slash = dir.find_last_of('/');
  return dir.substr(slash == std::string_view::npos ? 0 : slash + 1) == kStateDirName;
}

std::string stateShellCommand(std::string_view exe, std::string_view role_words,
                              const StateLocations& loc) {
  const std::string dir = shellQuote(loc.dir);
  const bool private_dir = isPrivateStateDir(loc.dir);
  std::string out;
  if (private_dir) {
    // Keeps the store (notes, rewritten on every record) out of `git add -A`.
    // Written only by the mkdir that made the directory, so nobody else can
    // have put anything at the name, and a user who deletes it to commit the
    // store keeps it deleted. Neither part may fail or speak.
    const std::string ignore = shellQuote(join(loc.dir, kGitignoreName));
    out += "{ mkdir -m 0700 " + dir + " && printf '*\\n' >" + ignore + "; } 2>/dev/null; ";
  }
  // Private from the start whatever the umask; an existing one is checked
  // before anything is put in it.
  out += "mkdir -p -m 0700 " + dir;
  if (private_dir) {
    out += " && if [ -L " + dir + " ] || [ ! -O " + dir + " ]; then printf '%s\\n' " +
           shellQuote(std::string(kRefusedDir) + loc.dir + std::string(kDirIsLinkOrNotOurs)) +
           " >&2; exit 1; fi";
  }
  out += " && AGENT_VANTREL_SOCKET=" + shellQuote(loc.socket);
  out += " AGENT_VANTREL_STORE=" + shellQuote(loc.store);
  out += " exec " + shellQuote(exe);
  out += " ";
  out += role_words;
  return out;
}

void reportRemoval(std::string_view path, bool changed) {
  std::string line = changed ? "Removed agent-vantrel entries from " : "No agent-vantrel entries in ";
  line.append(path);
  line.append(".\n");
  log::writeStderr(line);
}

Status run(const Env& env, const std::vector<std::string>& args) {
  VT_ASSIGN(InstallOptions opts, parseOptions(args));
  VT_ASSIGN(std::string exe, os::executablePath());
  VT_TRY(checkProjectFiles(env, opts));
  if (opts.codex) return installCodex(env, opts, exe);
  return installClaude(env, opts, exe);
}

Status runUninstall(const Env& env, const std::vector<std::string>& args) {
  VT_ASSIGN(InstallOptions opts, parseOptions(args));
  std::string hooks_file, mcp_file;
  std::optional<std::string> h;
  if (opts.user || opts.global_mcp) {
    VT_ASSIGN(std::string hv, home(env));
    h = std::move(hv);
  }
  if (!opts.codex) {
    hooks_file = opts.user ? *h + "/.claude/settings.json" : ".claude/settings.json";
    mcp_file = (opts.user || opts.global_mcp) ? *h + "/.claude.json" : ".mcp.json";
  } else {
    hooks_file = opts.user ? *h + "/.codex/hooks.json" : ".codex/hooks.json";
    mcp_file = (opts.user || opts.global_mcp) ? *h + "/.codex/config.toml" : ".codex/config.toml";
  }
  VT_TRY(checkProjectFiles(env, opts));
  VT_ASSIGN(bool hooks_removed, named(hooks_file, removeHooks(hooks_file)));
  reportRemoval(hooks_file, hooks_removed);
  bool mcp_removed = false;
  if (!opts.codex) {
    VT_ASSIGN(bool r, named(mcp_file, removeClaudeMcp(mcp_file)));
    mcp_removed = r;
  } else {
    VT_ASSIGN(bool r, named(mcp_file, removeCodexConfig(mcp_file)));
    mcp_removed = r;
  }
  reportRemoval(mcp_file, mcp_removed);
  log::writeStderr(kUninstallDaemonNote);
  log::writeStderr(kUninstallStateNote);
  return {};
}

Status runMcpConfig(const Env& env, const std::vector<std::string>& args) {
  if (args.empty()) return Error::McpConfigNeedsHarness;
  VT_ASSIGN(std::string exe, os::executablePath());
  VT_ASSIGN(InstallOptions opts, parseOptions(args, 1));
  StateLocations loc;
  if (opts.store) {
    loc = customState(*opts.store);
  } else {
    VT_ASSIGN(StateLocations u, userState(env));
    loc = std::move(u);
  }
  std::string text;
  if (args[0] == "claude") {
    json::Value servers = json::Value::object();
    putClaudeMcpServer(servers, exe, loc);
    json::Value root = json::Value::object();
    root.add("mcpServers", std::move(servers));
    text = pyjson::dump(root);
  } else if (args[0] == "codex") {
    text = codexMcpConfig("", exe, loc);
  } else {
    return Error::UnknownMcpConfigHarness;
  }
  if (text.empty() || text.back() != '\n') text.push_back('\n');
  return writeStdout(text);
}

}  // namespace vantrel::install
