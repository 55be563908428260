// The installer's file half: what it writes into the agents' configuration
// files (Claude Code / Codex hooks JSON, Claude MCP JSON, Codex config.toml),
// how it recognises and replaces its own earlier entries, and how it takes
// them out. Everything else in a file survives, in its order. Every rewrite
// keeps a ".bak" of the old bytes beside the file written, or beside the link
// that named it when the file's directory cannot be written (its permission
// bits, or 0600 for another user's file), and replaces the file by rename
// where that keeps the file what it was, so an agent never reads a
// half-written file. Called by install and, to see what install registered,
// by the doctor.
#pragma once

#include <sys/stat.h>

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"
#include "common/json.h"
#include "common/os.h"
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

/// A command line of the shape install registers, taken apart.
struct InstalledCommand {
  std::string exe;   ///< the executable the shell runs, unquoted
  std::string role;  ///< "mcp" or "hook <Event>"
  bool pinned = false;  ///< preceded by the state settings that install writes
};
/// Reads `… AGENT_VANTREL_SOCKET='…' AGENT_VANTREL_STORE='…' exec '<exe>' <role>`
/// (whatever comes before the settings) or `'<exe>' <role>`, the words quoted
/// as shellQuote writes them; nothing for any other command.
std::optional<InstalledCommand> parseInstalledCommand(std::string_view command);

/// Whether a hook command runs this program's hook role: a command that
/// carries the state settings install registers, whatever the executable is
/// called, or `agent-vantrel hook <Event>` with the executable named by any
/// path, quoted or not. A command with neither mark is another tool's, even
/// in the same shape (`'/opt/other/bin/other' hook SessionStart`).
bool runsOwnHook(std::string_view command);
/// A hook group with at least one hook object whose command runsOwnHook.
bool isOwnHookGroup(const json::Value& group);
/// Whether a hooks file's text holds a group of ours under one of the four
/// events, where install replaces and uninstall removes it; none when the
/// text does not parse as JSON.
std::optional<bool> holdsOwnHooks(std::string_view text);

/// A configuration file opened once for a read and a rewrite. Its directory
/// and the file itself stay open, and what is read, backed up and replaced
/// goes through them: a name swapped meanwhile (by whoever owns a directory
/// on the way) is never read, copied or written through.
struct ConfigFile {
  std::string target;                  ///< the file written, links of its name followed
  std::optional<std::string> content;  ///< its bytes; absent when missing or unreadable
  Error read_error = Error::FileNotFound;  ///< why `content` is absent
  std::optional<Error> write_error;        ///< what a plain rewrite would fail with
  os::OwnedFd dir;       ///< the target's directory
  os::OwnedFd file;      ///< the target; -1 when it does not exist
  std::string name;  ///< the target's name in `dir`
  struct stat st {};  ///< of `file`, a regular file
  /// When the path as given is a link to the target: the link's directory
  /// and name, where the backup goes when the target's directory cannot
  /// take one (a read-only dotfiles checkout).
  os::OwnedFd link_dir;
  std::string link_name;
};

/// Opens a file for a rewrite. A symbolic link at the path is followed link
/// by link (a dotfiles checkout; a dangling one names the file to create);
/// the file it ends at is opened without following a link there, and read
/// from that descriptor. A missing file, one that cannot be read and one that
/// cannot be written are not errors yet (`content`, `read_error`,
/// `write_error` say so); anything but a regular file (a directory, a FIFO)
/// and a file neither readable nor writable are.
Result<ConfigFile> openConfigFile(const std::string& path);
/// Replaces an opened file's bytes. A file that a plain rewrite would refuse
/// (read-only, its directory missing) is refused before anything changes.
/// The content read goes to target + ".bak" first, created afresh (never
/// written through a link there) with the file's permission bits when the
/// file is this user's, else 0600; when the target's directory cannot be
/// written and the path is a link to it, the copy goes to the path + ".bak"
/// beside the link instead. No copy, no rewrite. The new bytes go to a
/// temporary file that is renamed over the target, keeping its mode (0666
/// less the umask for a new file), except for a hard-linked file, another
/// user's and one in a directory that cannot be written, which are rewritten
/// in place through the descriptor so that they stay the same file.
Status replaceContent(ConfigFile& file, std::string_view bytes);
/// openConfigFile and replaceContent.
Status writeBytes(const std::string& path, std::string_view bytes);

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

/// The text without the lines of the [mcp_servers.agent-vantrel] server:
/// each table or array of tables whose header's key path starts with it
/// (keys compared as TOML reads them: quoted or bare, blanks around the dots,
/// a comment after the header), with the lines under it, and each key/value
/// pair whose full key path starts with it. Trimmed of blanks, tabs, CR and
/// LF at both ends. Lines inside a value's multi-line strings and arrays
/// are never taken for headers.
std::string removeTomlTable(std::string_view text);
/// Whether removeTomlTable would take anything out: the text defines our server.
bool holdsCodexServer(std::string_view text);
/// The existing text without the old table, then a fresh five-line table.
std::string codexMcpConfig(std::string_view existing, std::string_view exe,
                           const StateLocations& loc);
/// InvalidConfigFile unless the text parses as TOML (1.1, as Codex reads it).
Status checkToml(std::string_view text);
/// InvalidConfigFile when `before` parses and `after` does not: only an edit
/// that breaks a file is refused, never a file the checker cannot read.
Status checkTomlEdit(std::string_view before, std::string_view after);
/// Install's step on config.toml: read (missing is empty), rebuild, check, write.
Status mergeCodexConfig(const std::string& path, std::string_view exe, const StateLocations& loc);
/// Takes the table out of a config.toml; true when it was there (and the file
/// rewritten). An edit that would break a parsing file: InvalidConfigFile.
Result<bool> removeCodexConfig(const std::string& path);

/// The agent files that carry this program's entries.
enum class AgentFile : uint8_t { Hooks, ClaudeMcp, CodexConfig };
/// The executables that this program's entries in an agent file's text run:
/// its hook groups' commands, or the "agent-vantrel" MCP server's command
/// line. Entries of another shape, and a text that does not parse, give none.
std::vector<std::string> registeredExecutables(AgentFile file, std::string_view text);

}  // namespace vantrel::install
