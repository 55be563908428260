// The process environment, copied once at start-up, and the daemon settings
// read from it. Built by the entry point; handed to the roles that need them.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

namespace vantrel {

inline constexpr std::string_view kVersion = "0.4.3";

/// Every variable of the process environment, split at its first "=".
/// A name given twice keeps its first value, as getenv would.
struct Env {
  std::unordered_map<std::string, std::string> vars;

  static Env fromEnviron(char** envp);
  /// Set-but-empty is a value; only an unset name gives nullopt.
  std::optional<std::string_view> get(std::string_view name) const;
};

struct DaemonConfig {
  std::string socket_path;
  std::string store_path;
  std::optional<std::string> model_dir;
  std::string extract_url;
  std::string extract_model;
  float sweep_dedup = 0.8f;
};

inline constexpr std::string_view kDefaultSocket = "/tmp/agent-vantrel.sock";
inline constexpr std::string_view kDefaultStore = "agent-vantrel-state.json";
inline constexpr std::string_view kDefaultExtractUrl = "http://127.0.0.1:11434/api/generate";
inline constexpr std::string_view kDefaultExtractModel = "llama3.2";

/// Reads the six AGENT_VANTREL_* settings; an unparsable sweep threshold gives 0.8.
DaemonConfig readConfig(const Env& env);

/// A number setting (the sweep threshold, the hook's minimum score): a decimal
/// number with an optional sign, "+" included, as the nearest 32-bit float;
/// "nan" and "inf" as those values. Nothing else (no blanks) is accepted.
std::optional<float> parseFloatSetting(std::string_view text);

}  // namespace vantrel
