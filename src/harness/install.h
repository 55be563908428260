// install, uninstall and mcp-config: register this program's MCP server and
// lifecycle hooks with Claude Code and Codex, take them out again, or print
// the MCP snippet. Owns the option parser, the state locations pinned into the
// registered command lines and the shell quoting. Never talks to the daemon.
// Called by the entry point; the file edits themselves are in agent_config.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/config.h"
#include "common/error.h"

namespace vantrel::install {

/// The parsed options of the three installer commands.
struct InstallOptions {
  /// The state file path of "--store", "--store-path" or their "=" forms;
  /// present (possibly empty) once given, the last one winning.
  std::optional<std::string> store;
  bool user = false;        ///< user-level files and user-level state
  bool codex = false;       ///< Codex files instead of Claude Code files
  bool global_mcp = false;  ///< MCP entry in the user-level file, user-level state
};

/// The three paths pinned into the agents' commands.
struct StateLocations {
  std::string store;   ///< becomes AGENT_VANTREL_STORE
  std::string socket;  ///< becomes AGENT_VANTREL_SOCKET
  std::string dir;     ///< created by the command line before the program starts
};

inline constexpr std::string_view kStateDirName = ".agent-vantrel";
inline constexpr std::string_view kStateFileName = "agent-vantrel-state.json";
inline constexpr std::string_view kSocketFileName = "agent-vantrel.sock";
/// Written into a private state directory, holding "*", so that git leaves it out.
inline constexpr std::string_view kGitignoreName = ".gitignore";

/// Reads the words after the command word (or after the harness name).
/// Errors: MissingStorePath, UnknownInstallOption.
Result<InstallOptions> parseOptions(const std::vector<std::string>& args, size_t first = 0);

/// Locations for an explicit state file: socket is store + ".sock", dir its
/// directory part. A path starting with "-" gains a "./" prefix so that
/// `mkdir -p` cannot take it for an option.
StateLocations customState(std::string_view store);
/// $HOME/.agent-vantrel/...; NoHomeDir when HOME is unset (empty is accepted).
Result<StateLocations> userState(const Env& env);
/// ".agent-vantrel" at the shared repository root (every linked worktree
/// shares its main worktree's), else in the current directory.
StateLocations projectState();

/// Whether a state directory is one named .agent-vantrel (project or user
/// state), which holds the socket and every entry and so must be the user's own.
bool isPrivateStateDir(std::string_view dir);

/// 'text' with every ' written as '\'' — always quoted, '' for the empty text.
std::string shellQuote(std::string_view text);
/// mkdir -p -m 0700 DIR && AGENT_VANTREL_SOCKET=S AGENT_VANTREL_STORE=F exec EXE ROLE
/// with every path quoted and the role words ("mcp", "hook <Event>") not. For
/// a private state directory a test sits between mkdir and the settings: a
/// directory that is a symbolic link or not the user's own stops the command
/// with a message on standard error (status 1). Before it, a step that never
/// fails nor speaks makes a missing private directory and writes a .gitignore
/// holding "*" into it; a directory that was there already is left as it is.
std::string stateShellCommand(std::string_view exe, std::string_view role_words,
                              const StateLocations& loc);

/// The per-file line of uninstall.
void reportRemoval(std::string_view path, bool changed);

Status run(const Env& env, const std::vector<std::string>& args);
Status runUninstall(const Env& env, const std::vector<std::string>& args);
/// args[0] names the agent ("claude" or "codex"), the rest are options.
Status runMcpConfig(const Env& env, const std::vector<std::string>& args);

}  // namespace vantrel::install
