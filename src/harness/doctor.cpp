/*
 * Gathers the doctor's checks and writes them to standard output as one report. run makes the
 * checks in a fixed order: executable, socket, store, scope, embedding, daemon, then the four
 * agent files in kConfigFiles order. Each check is a name, a detail and a status. For a config
 * check, configSource probes the project file and the user file with the same recognisers install
 * uses, and brokenCommands then checks that each executable a found file registers exists and can
 * be run. The daemon is probed with automatic start off, asking "info" first and falling back to
 * "ping"; the report is text, or JSON with "--json".
 */
#include "harness/doctor.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "cli/client.h"
#include "cli/scope.h"
#include "common/json.h"
#include "common/log.h"
#include "common/os.h"
#include "daemon/protocol.h"
#include "embedding/embedder.h"
#include "harness/agent_config.h"

namespace vantrel::doctor {

namespace {

// Every text of the report lives here.
constexpr std::string_view kTitle = "agent-vantrel doctor\n";
// The model compiled into the executable, by its own name.
constexpr std::string_view kBuiltinModelName = "vantrel-static-63k";
// The built embedding dimension as text, formatted once at static initialisation and shared by
// every embedding detail.
const std::string kBuiltDim = std::to_string(kDim);
constexpr std::string_view kConnectHint = "; normal clients will auto-start it";
constexpr std::string_view kUpgradeHint = "); restart the daemon after upgrading";
constexpr std::string_view kRuns = " runs ";
constexpr std::string_view kExeMissing = ", which does not exist";
constexpr std::string_view kExeNotRunnable = ", which cannot be run";
// Follows the hint in a broken-command failure, giving e.g. "run agent-vantrel install again".
constexpr std::string_view kRunAgain = " again";

std::string errText(Error e) { return std::string(errorName(e)); }

Check check(std::string_view name, CheckStatus status, std::string detail) {
  return Check{std::string(name), std::move(detail), status};
}

// A successful load reports where the model came from and the built dimension. A dimension
// mismatch gets its own Fail detail; any other load error gets the generic one, naming the
// directory or "(bundled)".
Check embeddingCheck(const std::optional<std::string>& model_dir) {
  auto loaded = loadEmbedder(model_dir);
  if (loaded) {
    if (model_dir)
      return check("embedding", CheckStatus::Ok,
                   "model2vec model from " + *model_dir + " (" + kBuiltDim + "d)");
    return check("embedding", CheckStatus::Ok,
                 "bundled " + std::string(kBuiltinModelName) + " (" + kBuiltDim +
                     "d, in-process)");
  }
  std::string where = model_dir ? *model_dir : "(bundled)";
  if (loaded.error() == Error::EmbeddingDimMismatch)
    return check("embedding", CheckStatus::Fail,
                 "model in " + where + " does not match the built dimension (" +
                     kBuiltDim + ")");
  return check("embedding", CheckStatus::Fail, "could not load embedding model from " + where);
}

// The doctor's own table row, separate from install::ConfigFile. project_path is relative to the
// working directory and user_rel to HOME. marker is the plain substring used when no recogniser
// decides, and hint is the command the detail tells the user to run.
struct ConfigFile {
  std::string_view name;
  std::string_view project_path;
  std::string_view user_rel;
  std::string_view marker;
  std::string_view hint;
  install::AgentFile file;
};

// The row order is the report order. The Claude MCP marker is quoted so that it matches the JSON
// key, not any mention of the name. The hooks rows share one path for project and user.
constexpr ConfigFile kConfigFiles[] = {
    {"Claude MCP", ".mcp.json", ".claude.json", "\"agent-vantrel\"", "agent-vantrel install",
     install::AgentFile::ClaudeMcp},
    {"Claude hooks", ".claude/settings.json", ".claude/settings.json", "agent-vantrel",
     "agent-vantrel install", install::AgentFile::Hooks},
    {"Codex MCP", ".codex/config.toml", ".codex/config.toml", "[mcp_servers.agent-vantrel]",
     "agent-vantrel install --codex", install::AgentFile::CodexConfig},
    {"Codex hooks", ".codex/hooks.json", ".codex/hooks.json", "agent-vantrel",
     "agent-vantrel install --codex", install::AgentFile::Hooks},
};

// Why an executable that a configuration file registers would not start,
// or nothing when it would: the agent's shell would fail with status 127 or 126.
std::optional<std::string_view> unrunnable(const std::string& exe) {
  // stat follows links, so a dangling link counts as missing. Other stat errors, a directory, and
  // a file that access refuses to execute all count as "cannot be run".
  struct stat st;
  if (::stat(exe.c_str(), &st) != 0)
    return errno == ENOENT || errno == ENOTDIR ? kExeMissing : kExeNotRunnable;
  if (!S_ISREG(st.st_mode) || ::access(exe.c_str(), X_OK) != 0) return kExeNotRunnable;
  return std::nullopt;
}

// One detail per registered executable that cannot run, in the found files.
std::vector<std::string> brokenCommands(const std::vector<ConfigProbe>& probes,
                                        install::AgentFile file) {
  // Each found file is read again here; a read that now fails skips that file without a detail. A
  // detail reads like "project .mcp.json runs /x/agent-vantrel, which does not exist".
  std::vector<std::string> out;
  for (const ConfigProbe& p : probes) {
    if (p.state != ConfigProbe::State::Found) continue;
    auto bytes = os::readFile(p.path, kMaxConfigBytes);
    if (!bytes) continue;
    for (const std::string& exe : install::registeredExecutables(file, *bytes))
      if (auto why = unrunnable(exe))
        out.push_back(p.label + " " + p.path + std::string(kRuns) + exe + std::string(*why));
  }
  return out;
}

}  // namespace

std::string_view statusWord(CheckStatus s) {
  switch (s) {
    case CheckStatus::Ok: return "ok";
    case CheckStatus::Warn: return "warn";
    case CheckStatus::Fail: return "fail";
  }
  // Reached only for a value outside the three enumerators.
  return "fail";
}

CheckStatus worst(const std::vector<Check>& checks) {
  // Relies on the numeric order Ok < Warn < Fail, so the highest value seen wins.
  CheckStatus w = CheckStatus::Ok;
  for (const Check& c : checks)
    if (static_cast<uint8_t>(c.status) > static_cast<uint8_t>(w)) w = c.status;
  return w;
}

ConfigProbe configSource(std::string_view label, const std::string& path, std::string_view marker,
                         std::optional<install::AgentFile> file) {
  ConfigProbe p;
  p.label = std::string(label);
  p.path = path;
  auto bytes = os::readFile(path, kMaxConfigBytes);
  if (bytes) {
    // What counts is what install and uninstall take for ours: Codex's table
    // under any spelling, and not where the header only stands in a comment
    // or string; a hook group whose command is ours, not another tool's that
    // merely mentions the name. A hooks file that does not parse has no
    // groups to look at, and the marker decides.
    std::optional<bool> ours;
    // Only Codex configs and hooks files have a recogniser. Claude MCP, and a call with no file
    // kind, leave ours empty so the marker search decides.
    if (file == install::AgentFile::CodexConfig)
      ours = install::holdsCodexServer(*bytes);
    else if (file == install::AgentFile::Hooks)
      ours = install::holdsOwnHooks(*bytes);
    p.found = ours ? *ours : bytes->find(marker) != std::string::npos;
    p.state = p.found ? ConfigProbe::State::Found : ConfigProbe::State::Absent;
  } else if (bytes.error() == Error::FileNotFound) {
    p.state = ConfigProbe::State::Absent;
  } else {
    p.state = ConfigProbe::State::Unreadable;
    p.detail = "could not read " + p.label + " " + path + " (" + errText(bytes.error()) + ")";
  }
  return p;
}

std::string joinDetails(const std::vector<std::string>& details) {
  std::string out;
  for (size_t i = 0; i < details.size(); ++i) {
    if (i) out.append("; ");
    out.append(details[i]);
  }
  return out;
}

Check configCheck(std::string_view name, const std::string& project_path,
                  const std::optional<std::string>& user_path, std::string_view marker,
                  std::string_view hint, std::optional<install::AgentFile> file) {
  // Found beats unreadable. An unreadable user file next to a found project file still gives Ok,
  // or Fail when a registered executable is broken. Unreadable files fail the check only when
  // nothing was found, and no file at all gives Warn with the install hint.
  std::vector<ConfigProbe> probes;
  probes.push_back(configSource("project", project_path, marker, file));
  if (user_path) probes.push_back(configSource("user", *user_path, marker, file));
  std::vector<std::string> found, unreadable;
  for (const ConfigProbe& p : probes) {
    if (p.state == ConfigProbe::State::Found) found.push_back(p.label + " " + p.path);
    if (p.state == ConfigProbe::State::Unreadable) unreadable.push_back(p.detail);
  }
  if (!found.empty()) {
    // A file that names us is not enough: what it registers must be able to run.
    std::vector<std::string> broken;
    // Without a file kind the registered executables are not examined, so a found file is Ok.
    if (file) broken = brokenCommands(probes, *file);
    if (!broken.empty())
      return check(name, CheckStatus::Fail,
                   joinDetails(broken) + "; run " + std::string(hint) + std::string(kRunAgain));
    return check(name, CheckStatus::Ok, joinDetails(found));
  }
  if (!unreadable.empty()) return check(name, CheckStatus::Fail, joinDetails(unreadable));
  std::string detail = "not configured in project " + project_path;
  if (user_path) detail += " or user " + *user_path;
  detail += "; run ";
  detail += hint;
  return check(name, CheckStatus::Warn, std::move(detail));
}

std::optional<std::string> homePath(const Env& env, std::string_view rel) {
  auto h = env.get("HOME");
  if (!h) return std::nullopt;
  return std::string(*h) + "/" + std::string(rel);
}

// A failed connect is only Warn, because normal clients start the daemon themselves. After
// connecting, every path reaches deinit.
std::vector<Check> daemonChecks(const std::string& socket_path) {
  std::vector<Check> out;
  auto fd = client::quietConnect(socket_path);
  if (!fd) {
    out.push_back(check("daemon", CheckStatus::Warn,
                        "not reachable (" + errText(fd.error()) + ")" + std::string(kConnectHint)));
    return out;
  }
  // Automatic start off: no start, no retry, no version replacement.
  client::Client c = client::finish(*fd, socket_path, false);
  protocol::DaemonRequest info;
  info.op = "info";
  auto r = client::call(c, info);
  if (!r) {
    out.push_back(check("daemon", CheckStatus::Fail,
                        "connected but info failed (" + errText(r.error()) + ")"));
  } else if (r->ok && r->text == "reachable") {
    out.push_back(check("daemon", CheckStatus::Ok, "reachable"));
    out.push_back(check("daemon store", CheckStatus::Ok,
                        r->store_path.value_or("unknown") + " (" +
                            std::to_string(r->count.value_or(0)) + " entries)"));
  } else if (r->ok) {
    out.push_back(check("daemon", CheckStatus::Fail, r->error.value_or("unexpected info response")));
  } else {
    // An older daemon without "info" may still answer "ping".
    std::string info_error = r->error.value_or("info unavailable");
    protocol::DaemonRequest ping;
    ping.op = "ping";
    auto p = client::call(c, ping);
    if (!p) {
      out.push_back(check("daemon", CheckStatus::Fail,
                          "connected but ping failed (" + errText(p.error()) + ")"));
    } else if (p->ok && p->text == "pong") {
      out.push_back(check("daemon", CheckStatus::Ok, "reachable"));
      out.push_back(check("daemon store", CheckStatus::Warn,
                          "unknown (" + info_error + std::string(kUpgradeHint)));
    } else {
      out.push_back(
          check("daemon", CheckStatus::Fail, p->error.value_or("unexpected ping response")));
    }
  }
  client::deinit(c);
  return out;
}

std::string textReport(const std::vector<Check>& checks) {
  std::string out(kTitle);
  for (const Check& c : checks) {
    std::string_view w = statusWord(c.status);
    // The longest status word has four letters, so the words end in the same column, e.g. "  ok
    // binary: /path" and "warn  daemon: …".
    out.append(4 - w.size(), ' ');
    out.append(w);
    out.append("  ");
    out.append(c.name);
    out.append(": ");
    out.append(c.detail);
    out.push_back('\n');
  }
  return out;
}

// The top-level status is the worst one. "ok" is false only on a Fail, so warnings alone still
// give true.
std::string jsonReport(const std::vector<Check>& checks) {
  CheckStatus w = worst(checks);
  std::string out = "{\"status\":";
  json::writeStringLossy(out, statusWord(w));
  out.append(",\"ok\":");
  out.append(w == CheckStatus::Fail ? "false" : "true");
  out.append(",\"checks\":[");
  for (size_t i = 0; i < checks.size(); ++i) {
    if (i) out.push_back(',');
    out.append("{\"status\":");
    json::writeStringLossy(out, statusWord(checks[i].status));
    out.append(",\"name\":");
    json::writeStringLossy(out, checks[i].name);
    out.append(",\"detail\":");
    json::writeStringLossy(out, checks[i].detail);
    out.push_back('}');
  }
  out.append("]}\n");
  return out;
}

// Apart from a write failure, the only error is not finding the executable's own path, which
// VT_ASSIGN returns before any check runs. Failing checks still return success.
vantrel::Status run(const Env& env, const DaemonConfig& config, const std::vector<std::string>& args) {
  std::vector<Check> checks;
  VT_ASSIGN(std::string exe, os::executablePath());
  checks.push_back(check("binary", CheckStatus::Ok, std::move(exe)));
  checks.push_back(check("socket", CheckStatus::Ok, config.socket_path));
  checks.push_back(check("store", CheckStatus::Ok, config.store_path));
  checks.push_back(check("scope", CheckStatus::Ok, scope::detect(env).branch_scope));
  checks.push_back(embeddingCheck(config.model_dir));
  for (Check& c : daemonChecks(config.socket_path)) checks.push_back(std::move(c));
  for (const ConfigFile& f : kConfigFiles)
    checks.push_back(configCheck(f.name, std::string(f.project_path), homePath(env, f.user_rel),
                                 f.marker, f.hint, f.file));

  bool as_json = false;
  // "--json" anywhere in the arguments selects JSON; every other argument is ignored.
  for (const std::string& a : args)
    if (a == "--json") as_json = true;
  std::string report = as_json ? jsonReport(checks) : textReport(checks);
  if (!log::writeAll(STDOUT_FILENO, report)) return Error::WriteFailed;
  return {};
}

}  // namespace vantrel::doctor
