// The installer's file half: what it writes into the agents' configuration
// files (Claude Code / Codex hooks JSON, Claude MCP JSON, Codex config.toml),
// how it recognises and replaces its own earlier entries, and how it takes
// them out. Everything else in a file survives, in its order. Every rewrite
// keeps a ".bak" of the old bytes (same permission bits) and replaces the file
// by rename, so an agent never reads a half-written file. Called by install.
#pragma once

#include <array>
#include <string>
#include <string_view>

#include "common/error.h"
#include "common/json.h"
#include "harness/install.h"

namespace vantrel::install {

/// The lifecycle events this program hooks, in the order they are written.
inline constexpr std::array<std::string_view, 4> kHookEvents = {
    "SessionStart", "UserPromptSubmit", "SubagentStart", "PreCompact"};

inline constexpr std::string_view kServerName = "agent-vantrel";
inline constexpr std::string_view kCodexTableHeader = "[mcp_servers.agent-vantrel]";

/// The object under `key` in `obj` (an object), first storing an empty object
/// there when the key is missing or holds anything else. An existing key keeps
/// its place; a new one goes last.
json::Value& ensureObject(json::Value& obj, std::string_view key);

/// Whether a hook command runs this program's hook role:
/// `agent-vantrel hook <Event>`, the executable named by any path, quoted or not.
bool runsOwnHook(std::string_view command);
/// A hook group with at least one hook object whose command runsOwnHook.
bool isOwnHookGroup(const json::Value& group);

/// Replaces a file's bytes. The old content, when readable, goes to path +
/// ".bak" first (with the file's permission bits); the new content is written
/// to a temporary file beside the target and renamed over it, keeping the
/// file's mode (0666 less the umask for a new file). A symbolic link is
/// written through, not replaced.
Status writeBytes(const std::string& path, std::string_view bytes);
/// writeBytes of the value as json.dumps(value, indent=2, ensure_ascii=False).
Status writeObject(const std::string& path, const json::Value& root);

/// Puts this program's hook group last in each of the four events' arrays,
/// replacing an earlier one, and writes the file.
Status mergeHooks(const std::string& path, std::string_view exe, const StateLocations& loc);
/// Removes this program's hook groups; true when any was removed (and the
/// file rewritten). An unparsable or oddly shaped file is left alone.
Result<bool> removeHooks(const std::string& path);

/// mcpServers["agent-vantrel"] = {"command": "sh", "args": ["-lc", <mcp command>]}.
void putClaudeMcpServer(json::Value& servers, std::string_view exe, const StateLocations& loc);
Status mergeClaudeMcp(const std::string& path, std::string_view exe, const StateLocations& loc);
/// Removes mcpServers["agent-vantrel"]; true when it was there.
Result<bool> removeClaudeMcp(const std::string& path);

/// The text without the [mcp_servers.agent-vantrel] table and its dotted
/// sub-tables, trimmed of blanks, tabs, CR and LF at both ends.
std::string removeTomlTable(std::string_view text);
/// The existing text without the old table, then a fresh five-line table.
std::string codexMcpConfig(std::string_view existing, std::string_view exe,
                           const StateLocations& loc);
/// InvalidConfigFile unless the text parses as TOML.
Status checkToml(std::string_view text);
/// Install's step on config.toml: read (missing is empty), rebuild, check, write.
Status mergeCodexConfig(const std::string& path, std::string_view exe, const StateLocations& loc);
/// Takes the table out of a config.toml; true when it was there (and the file
/// rewritten). A result that would not parse is refused with InvalidConfigFile.
Result<bool> removeCodexConfig(const std::string& path);

}  // namespace vantrel::install
