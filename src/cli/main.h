// The single entry point of agent-vantrel: prepares the process (alternate
// signal stack, fault handlers, environment map), answers help and version,
// reads the settings once, dispatches on the role word, and carries out the
// client commands itself (request, scope, daemon exchange, printed reply).
// It decides every exit status. Called only by the process entry (src/main.cpp).
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "common/config.h"
#include "common/error.h"
#include "daemon/protocol.h"

namespace vantrel::cli {

/// Runs the process; returns its exit status.
int main(int argc, char** argv, char** envp);

/// Writes the usage text to standard error.
void usage();

/// Writes "error: <name>" uncoloured to standard error and exits with status 1
/// at once, releasing nothing.
[[noreturn]] void fatal(Error e);
/// Writes "error: <message>" uncoloured to standard error and exits with status 1 at once.
[[noreturn]] void fatal(std::string_view message);

/// The role error line: "error: <name>\n", with "error" bold red and ": " dim
/// bold when `colour` is on.
std::string roleErrorLine(Error e, bool colour);
/// Colour is on unless NO_COLOR is set, and then when CLICOLOR_FORCE is set or
/// standard error is a terminal. A set variable counts whatever its value.
bool colourEnabled(const Env& env, bool stderr_is_terminal);

/// Installs the 256 KiB alternate signal stack of the calling thread, the fault
/// handler for SIGSEGV, SIGILL, SIGBUS and SIGFPE, and no-op handlers for
/// SIGPIPE and SIGIO (a write to a closed socket then fails with an error).
void installSignalHandlers();

/// Turns a command word and the arguments after it into one request, or into
/// the argument error to report before any daemon is contacted. Strings are
/// copied; the scope and worktree root are left for the caller to fill.
Result<protocol::DaemonRequest> buildRequest(std::string_view word, std::span<const std::string> args);

/// The argument after the first one equal to `name`, searched among all but
/// the last argument; none otherwise.
std::optional<std::string_view> flag(std::span<const std::string> args, std::string_view name);
/// Whether some argument (positional ones included) is "--branch-local".
bool flagPresent(std::span<const std::string> args);
/// An unsigned 64-bit decimal: optional "+", "_" between digits, "-" only
/// before zero. InvalidCharacter or Overflow otherwise.
Result<uint64_t> parseNumber(std::string_view text);
/// parseNumber of an optional text; none stays none.
Result<std::optional<uint64_t>> optUsize(std::optional<std::string_view> text);

}  // namespace vantrel::cli
