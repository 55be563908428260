// The doctor: a report on the executable, the socket and state paths, the
// scope, the embedding model, the daemon and the agents' configuration files.
// It changes nothing and never starts, replaces or retries a daemon; whatever
// its checks find, it succeeds. Called by the entry point ("doctor", "--doctor").
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/config.h"
#include "common/error.h"
#include "harness/agent_config.h"

namespace vantrel::doctor {

enum class CheckStatus : uint8_t { Ok = 0, Warn = 1, Fail = 2 };

/// One line of the report, in the order the checks were made.
struct Check {
  std::string name;
  std::string detail;
  CheckStatus status = CheckStatus::Ok;
};

/// The result of searching one configuration file for a marker.
struct ConfigProbe {
  enum class State : uint8_t { Found = 0, Absent = 1, Unreadable = 2 };
  std::string label;   ///< "project" or "user"
  std::string path;
  std::string detail;  ///< the read error text, only when unreadable
  State state = State::Absent;
  bool found = false;
};

/// Probes are read whole below this size; a larger file cannot be read.
inline constexpr uint64_t kMaxConfigBytes = 16u << 20;

std::string_view statusWord(CheckStatus s);
/// "fail" if any check failed, else "warn" if any warned, else "ok".
CheckStatus worst(const std::vector<Check>& checks);

/// Searches one file for `marker` as a plain substring. With the kind of
/// file given, Codex's table is looked for as install finds it
/// (holdsCodexServer), and a hooks file's groups as install and uninstall
/// recognise them (holdsOwnHooks), the marker deciding only when the file
/// does not parse.
ConfigProbe configSource(std::string_view label, const std::string& path, std::string_view marker,
                         std::optional<install::AgentFile> file = std::nullopt);
/// Probes the project file, then the user file when there is one, and decides.
/// With the kind of agent file given, a found file whose entries of ours run
/// an executable that is missing or cannot be run fails the check, naming it.
Check configCheck(std::string_view name, const std::string& project_path,
                  const std::optional<std::string>& user_path, std::string_view marker,
                  std::string_view hint, std::optional<install::AgentFile> file = std::nullopt);
/// Details joined with "; ".
std::string joinDetails(const std::vector<std::string>& details);
/// HOME "/" rel, or nothing when HOME is unset.
std::optional<std::string> homePath(const Env& env, std::string_view rel);

/// The daemon probe: "daemon" and, when it answers, "daemon store".
std::vector<Check> daemonChecks(const std::string& socket_path);

/// The two report forms.
std::string textReport(const std::vector<Check>& checks);
std::string jsonReport(const std::vector<Check>& checks);

vantrel::Status run(const Env& env, const DaemonConfig& config, const std::vector<std::string>& args);

}  // namespace vantrel::doctor
