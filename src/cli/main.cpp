/*
 * Entry point for every role of the program: main installs fault handlers, reads the environment
 * and arguments, and sends the first argument word to help, version, the daemon, the MCP bridge,
 * hooks, install, doctor or a client command. Client commands go through buildRequest, which turns
 * the words after the command into a protocol::DaemonRequest. runClientCommand then fills in a
 * detected scope, connects with automatic start, makes one client::call and prints the reply.
 * Errors are reported through roleErrorLine, coloured when colourEnabled allows it. fatal writes a
 * plain line and exits at once with status 1.
 */
#include "cli/main.h"

#include <execinfo.h>
#include <signal.h>
#include <unistd.h>

#include <cstdlib>
#include <new>
#include <vector>

#include "cli/client.h"
#include "cli/print.h"
#include "cli/scope.h"
#include "common/log.h"
#include "daemon/daemon.h"
#include "harness/doctor.h"
#include "harness/hooks.h"
#include "harness/install.h"
#include "mcp/mcp.h"

namespace vantrel::cli {

namespace {

// ---- Texts ------------------------------------------------------------------

constexpr std::string_view kUsage =
    "agent-vantrel: shared working-state for agent orchestration\n"
    "\n"
    "  agent-vantrel install [--user] [--global-mcp] [--store PATH]\n"
    "                                     register the MCP server + hooks with Claude Code\n"
    "  agent-vantrel install --codex      register the MCP server + hooks with Codex\n"
    "  agent-vantrel uninstall [--user] [--codex] [--global-mcp]\n"
    "                                     remove the MCP server + hooks config (state is kept)\n"
    "  agent-vantrel mcp-config <claude|codex> [--store PATH]\n"
    "                                     print MCP config for an external config manager\n"
    "  agent-vantrel doctor [--json]       check daemon reachability and project config\n"
    "  agent-vantrel --version             print the CLI version\n"
    "  agent-vantrel daemon                run the store owner (auto-started otherwise)\n"
    "  agent-vantrel mcp                   run the MCP bridge over stdio\n"
    "  agent-vantrel hook <Event>          run a hook (reads the event JSON on stdin)\n"
    "\n"
    "  agent-vantrel ping\n"
    "  agent-vantrel record <kind> <body> [--scope S] [--author A] [--supersedes N] [--ref PATH]\n"
    "  agent-vantrel recall <query>        [--scope S] [--kind K] [--limit N]\n"
    "  agent-vantrel timeline              [--scope S] [--kind K] [--limit N]\n"
    "  agent-vantrel header                [--scope S] [--limit N]\n"
    "  agent-vantrel handoff               [--scope S] [--limit N]\n"
    "  agent-vantrel done <id>             mark a todo done (kept for history)\n"
    "  agent-vantrel touch <id>            confirm an entry is still valid\n"
    "  agent-vantrel refs refresh <id>     accept current file-ref hashes\n"
    "  agent-vantrel refs move <id> <old-ref> <new-ref>\n"
    "                                     update a ref after a file rename\n"
    "  agent-vantrel refs dismiss <id> <ref>\n"
    "                                     remove an expected stale ref\n"
    "  agent-vantrel pin <id> | unpin <id> always show an entry in the header\n"
    "  agent-vantrel forget <id>\n"
    "\n"
    "kinds: decision finding rejected todo artifact note\n";

// The trailing space separates the name from kVersion in the "--version" line.
constexpr std::string_view kProgramName = "agent-vantrel ";
constexpr std::string_view kErrorWord = "error";
constexpr std::string_view kErrorColon = ": ";
constexpr std::string_view kUnreachable = "could not reach or start the agent-vantrel daemon at ";
constexpr std::string_view kBoldRed = "\x1b[31m\x1b[1m";
constexpr std::string_view kDimBold = "\x1b[2m\x1b[1m";
constexpr std::string_view kReset = "\x1b[0m";
constexpr std::string_view kBranchLocal = "--branch-local";
constexpr std::string_view kSegvText = "Segmentation fault";
constexpr std::string_view kIllText = "Illegal instruction";
constexpr std::string_view kBusText = "Bus error";
constexpr std::string_view kFpeText = "Arithmetic exception";
constexpr std::string_view kAtAddress = " at address 0x";

// Size of the alternate stack that faultHandler runs on; kMaxFrames caps how many return addresses
// the handler's backtrace prints.
constexpr size_t kAltStackSize = 262'144;
constexpr int kMaxFrames = 64;

// ---- Fault handling -----------------------------------------------------------
// The handler runs on the alternate stack (a stack overflow leaves no room on
// the faulting one) and may only use async-signal-safe calls: no allocation,
// no locks, plain write(2).

void faultHandler(int sig, siginfo_t* info, void*) {
  // SIGSEGV keeps this default text; the switch only replaces it for the other three signals
  // installSignalHandlers routes here.
  std::string_view what = kSegvText;
  switch (sig) {
    case SIGILL: what = kIllText; break;
    case SIGBUS: what = kBusText; break;
    case SIGFPE: what = kFpeText; break;
    default: break;
  }
  // put drops characters beyond 128 bytes, so an over-long message is cut short and the fixed
  // buffer is never overrun.
  char line[128];
  size_t n = 0;
  auto put = [&](std::string_view s) {
    for (char c : s) {
      if (n < sizeof line) line[n++] = c;
    }
  };
  put(what);
  put(kAtAddress);
  // A null info prints address 0 as "0x0", because the do-while always emits at least one digit.
  uintptr_t addr = reinterpret_cast<uintptr_t>(info ? info->si_addr : nullptr);
  // Digits are produced least significant first and emitted in reverse: 0x1a2 fills hex with "2a1"
  // and prints "1a2".
  char hex[2 * sizeof addr];
  size_t h = 0;
  do {
    hex[h++] = "0123456789abcdef"[addr & 0xf];
    addr >>= 4;
  } while (addr != 0 && h < sizeof hex);
  while (h > 0) put(std::string_view(&hex[--h], 1));
  put("\n");
  (void)!::write(STDERR_FILENO, line, n);

  void* frames[kMaxFrames];
  // Safe to call here only because installSignalHandlers already made a first backtrace call,
  // which did the allocating load.
  int count = ::backtrace(frames, kMaxFrames);
  ::backtrace_symbols_fd(frames, count, STDERR_FILENO);
  ::abort();
}

void ignoreSignal(int) {}

// ---- Reporting ------------------------------------------------------------------

void reportError(const Env& env, Error e) {
  // Colour is decided on each call from the environment and from whether stderr is a terminal at
  // that moment.
  log::writeStderr(roleErrorLine(e, colourEnabled(env, ::isatty(STDERR_FILENO) == 1)));
}

[[noreturn]] void fatalLine(std::string_view detail) {
  std::string line;
  line += kErrorWord;
  line += kErrorColon;
  line += detail;
  line += '\n';
  log::writeStderr(line);
  // std::_Exit ends the process without running destructors or atexit handlers; the message has
  // already been written by log::writeStderr.
  std::_Exit(1);
}

// ---- Client command road ---------------------------------------------------------

int runClientCommand(const Env& env, const DaemonConfig& config, std::string_view word,
                     std::span<const std::string> rest) {
  // A malformed command line exits with status 1 before any connection is tried or any daemon is
  // started.
  auto built = buildRequest(word, rest);
  if (!built) fatal(built.error());
  protocol::DaemonRequest req = std::move(*built);

  // Reads default to the branch scope so they see the repo's entries and their
  // own branch's; "record" defaults to the repo scope unless branch-local.
  const bool had_scope = req.scope.has_value();
  // Detection runs when no "--scope" was given, and always for "record", which needs worktree_root
  // even with an explicit scope. Example: "record note x" takes repo_scope, "record note x
  // --branch-local" and "recall q" take branch_scope.
  if (!had_scope || req.op == "record") {
    scope::DetectedScope detected = scope::detect(env);
    req.worktree_root = detected.worktree_root;
    if (!had_scope) {
      const bool repo_wide = word == "record" && !flagPresent(rest);
      req.scope = repo_wide ? detected.repo_scope : detected.branch_scope;
    }
  }

  auto connected = client::connectOrStart(config.socket_path);
  // The message names the socket path instead of the error from connectOrStart.
  if (!connected) fatal(std::string(kUnreachable) + config.socket_path);
  client::Client conn = std::move(*connected);

  // call may retry once or replace a daemon of another version before it returns.
  auto reply = client::call(conn, req);
  if (!reply) {
    client::deinit(conn);
    reportError(env, reply.error());
    return 1;
  }
  if (Status printed = printResponse(*reply); !printed) {
    client::deinit(conn);
    reportError(env, printed.error());
    return 1;
  }
  client::deinit(conn);
  // A reply with ok false is still printed, but the exit status is 1.
  return reply->ok ? 0 : 1;
}

int exitStatus(const Env& env, const Status& s) {
  if (s) return 0;
  reportError(env, s.error());
  return 1;
}

}  // namespace

// ---- Public -------------------------------------------------------------------------

void usage() { log::writeStderr(kUsage); }

void fatal(Error e) { fatalLine(errorName(e)); }

void fatal(std::string_view message) { fatalLine(message); }

// With colour, "error" is bold red and ": " dim bold, each followed by a reset. The line always
// ends in a newline; main's daemon branch strips it to append detail.
std::string roleErrorLine(Error e, bool colour) {
  std::string line;
  if (colour) {
    line += kBoldRed;
    line += kErrorWord;
    line += kReset;
    line += kDimBold;
    line += kErrorColon;
    line += kReset;
  } else {
    line += kErrorWord;
    line += kErrorColon;
  }
  line += errorName(e);
  line += '\n';
  return line;
}

// The presence of NO_COLOR beats everything; otherwise CLICOLOR_FORCE turns colour on even when
// stderr is not a terminal.
bool colourEnabled(const Env& env, bool stderr_is_terminal) {
  if (env.get("NO_COLOR")) return false;
  return env.get("CLICOLOR_FORCE").has_value() || stderr_is_terminal;
}

void installSignalHandlers() {
  // The stack lives for the whole process; it is never released.
  static char* alt_stack = static_cast<char*>(std::malloc(kAltStackSize));
  if (alt_stack) {
    stack_t ss{};
    ss.ss_sp = alt_stack;
    ss.ss_size = kAltStackSize;
    ss.ss_flags = 0;
    ::sigaltstack(&ss, nullptr);
  }
  // backtrace() loads its unwinder on first use, which allocates: do it now,
  // not inside the handler.
  void* warm[1];
  (void)::backtrace(warm, 1);

  struct sigaction fault{};
  fault.sa_sigaction = faultHandler;
  // SA_ONSTACK uses the alternate stack when sigaltstack was set up. SA_RESETHAND restores the
  // default action, so a fault inside the handler ends the process instead of re-entering it.
  fault.sa_flags = SA_SIGINFO | SA_ONSTACK | SA_RESETHAND;
  sigemptyset(&fault.sa_mask);
  for (int sig : {SIGSEGV, SIGILL, SIGBUS, SIGFPE}) ::sigaction(sig, &fault, nullptr);

  struct sigaction noop{};
  noop.sa_handler = ignoreSignal;
  sigemptyset(&noop.sa_mask);
  // A caught SIGPIPE makes a write to a closed socket fail with EPIPE instead of killing the
  // process. Unlike an ignored signal, a caught one reverts to its default in a program started by
  // exec.
  for (int sig : {SIGPIPE, SIGIO}) ::sigaction(sig, &noop, nullptr);
}

// Returns the argument after the first occurrence of name, whatever it is: {"--limit","5"} gives
// "5", while {"x","--limit"} gives nothing.
std::optional<std::string_view> flag(std::span<const std::string> args, std::string_view name) {
  for (size_t i = 0; i + 1 < args.size(); ++i) {
    if (args[i] == name) return std::string_view(args[i + 1]);
  }
  return std::nullopt;
}

// Looks only for "--branch-local", at any position among the arguments.
bool flagPresent(std::span<const std::string> args) {
  for (const auto& a : args) {
    if (a == kBranchLocal) return true;
  }
  return false;
}

// Accepts an optional sign and digits with "_" allowed between them: "1_000" gives 1000, "-0"
// gives 0, "-5" is Overflow, and "_1", "+" and "" are InvalidCharacter.
Result<uint64_t> parseNumber(std::string_view text) {
  if (text.empty()) return Error::InvalidCharacter;
  bool negative = false;
  if (text.front() == '+' || text.front() == '-') {
    negative = text.front() == '-';
    text.remove_prefix(1);
  }
  if (text.empty() || text.front() == '_' || text.back() == '_') return Error::InvalidCharacter;
  uint64_t value = 0;
  for (char c : text) {
    if (c == '_') continue;
    if (c < '0' || c > '9') return Error::InvalidCharacter;
    const uint64_t digit = static_cast<uint64_t>(c - '0');
    if (negative) {
      // Only zero has a negative spelling in an unsigned type.
      if (digit != 0) return Error::Overflow;
      continue;
    }
    // Checks that value*10+digit still fits before computing it, so "18446744073709551616" is
    // Overflow instead of wrapping around.
    if (value > (UINT64_MAX - digit) / 10) return Error::Overflow;
    value = value * 10 + digit;
  }
  return value;
}

// An absent flag is an empty optional, not an error; a present but malformed value passes on
// parseNumber's error.
Result<std::optional<uint64_t>> optUsize(std::optional<std::string_view> text) {
  if (!text) return std::optional<uint64_t>();
  VT_ASSIGN(uint64_t v, parseNumber(*text));
  return std::optional<uint64_t>(v);
}

namespace {

std::optional<std::string> optString(std::optional<std::string_view> v) {
  if (!v) return std::nullopt;
  return std::string(*v);
}

/// "--scope", "--kind" and "--limit" of the reading commands.
Status readFilters(protocol::DaemonRequest& req, std::span<const std::string> args, bool with_kind) {
  req.scope = optString(flag(args, "--scope"));
  if (with_kind) req.kind = optString(flag(args, "--kind"));
  VT_ASSIGN(req.limit, optUsize(flag(args, "--limit")));
  return {};
}

// Only the first argument is parsed as the id; any further arguments are ignored.
Result<protocol::DaemonRequest> idCommand(std::string_view op, std::span<const std::string> args, Error missing) {
  if (args.empty()) return missing;
  protocol::DaemonRequest req;
  req.op = std::string(op);
  VT_ASSIGN(req.id, parseNumber(args[0]));
  return req;
}

}  // namespace

Result<protocol::DaemonRequest> buildRequest(std::string_view word, std::span<const std::string> args) {
  protocol::DaemonRequest req;
  if (word == "ping") {
    req.op = "ping";
    return req;
  }
  if (word == "record") {
    if (args.size() < 2) return Error::RecordNeedsKindAndBody;
    req.op = "record";
    // Kind and body are the first two arguments as given. The body is also copied into text.
    req.kind = args[0];
    req.body = args[1];
    req.text = args[1];
    req.scope = optString(flag(args, "--scope"));
    req.author = optString(flag(args, "--author"));
    VT_ASSIGN(req.supersedes, optUsize(flag(args, "--supersedes")));
    // Every "--ref" takes the next argument, which is never itself an option.
    std::optional<std::vector<std::string>> refs;
    // Stepping past each path means "--ref --ref" takes the second one as a path. Without any
    // "--ref", refs stays absent rather than empty.
    for (size_t i = 0; i < args.size(); ++i) {
      if (args[i] != "--ref") continue;
      if (i + 1 >= args.size()) return Error::RefNeedsPath;
      if (!refs) refs.emplace();
      refs->push_back(args[i + 1]);
      ++i;
    }
    req.refs = std::move(refs);
    return req;
  }
  if (word == "recall") {
    if (args.empty()) return Error::RecallNeedsQuery;
    req.op = "recall";
    req.text = args[0];
    VT_TRY(readFilters(req, args, true));
    return req;
  }
  // Only "timeline" reads "--kind"; "header" and "handoff" ignore it.
  if (word == "timeline" || word == "header" || word == "handoff") {
    req.op = std::string(word);
    VT_TRY(readFilters(req, args, word == "timeline"));
    return req;
  }
  if (word == "done") return idCommand("done", args, Error::DoneNeedsId);
  // "confirm" is sent as op "touch"; "pin" and "unpin" keep their own words as the op.
  if (word == "touch" || word == "confirm") return idCommand("touch", args, Error::TouchNeedsId);
  if (word == "pin" || word == "unpin") return idCommand(word, args, Error::PinNeedsId);
  if (word == "refs") {
    if (args.size() < 2) return Error::RefsNeedsActionAndId;
    req.op = "refs";
    // The id is checked first, so a bad id wins over an unknown action.
    VT_ASSIGN(req.id, parseNumber(args[1]));
    const std::string& action = args[0];
    if (action == "move") {
      if (args.size() < 4) return Error::RefsMoveNeedsRefs;
      req.ref_name = args[2];
      req.new_ref = args[3];
    } else if (action == "dismiss") {
      if (args.size() < 3) return Error::RefsDismissNeedsRef;
      req.ref_name = args[2];
    } else if (action != "refresh") {
      return Error::UnknownRefsAction;
    }
    req.action = action;
    return req;
  }
  if (word == "forget") return idCommand("forget", args, Error::ForgetNeedsId);
  return Error::UnknownCommand;
}

int main(int argc, char** argv, char** envp) {
  installSignalHandlers();
  Env env = Env::fromEnviron(envp);

  std::vector<std::string> args;
  try {
    // A negative argc reserves nothing instead of converting to a huge size.
    args.reserve(argc > 0 ? static_cast<size_t>(argc) : 0);
    for (int i = 0; i < argc; ++i) args.emplace_back(argv[i]);
  } catch (const std::bad_alloc&) {
    reportError(env, Error::OutOfMemory);
    return 1;
  }

  // No command word at all shows the usage and still exits with status 0.
  if (args.size() < 2 || args[1] == "--help" || args[1] == "-h") {
    usage();
    return 0;
  }
  const std::string& word = args[1];
  if (word == "--version" || word == "-V" || word == "version") {
    std::string line(kProgramName);
    line += kVersion;
    line += '\n';
    (void)log::writeAll(STDOUT_FILENO, line);  // a failed final flush is ignored
    return 0;
  }

  // The config is read only after help and version, which do not need it.
  const DaemonConfig config = readConfig(env);
  const std::span<const std::string> rest = std::span<const std::string>(args).subspan(2);

  if (word == "daemon") {
    const Status s = daemon::run(config);
    if (!s && s.error() == Error::StateFileNotOwned) {
      // The name alone would not say which file was refused.
      std::string line = roleErrorLine(s.error(), colourEnabled(env, ::isatty(STDERR_FILENO) == 1));
      // Removes the newline from roleErrorLine so the refused path stays on the same line.
      line.pop_back();
      line += daemon::notOwnedDetail(config.store_path);
      line += '\n';
      log::writeStderr(line);
      return 1;
    }
    return exitStatus(env, s);
  }
  if (word == "mcp") return exitStatus(env, mcp::run(env, config.socket_path));
  if (word == "hook") {
    // Hooks never disturb the agent: whatever happens, status 0.
    (void)hooks::run(env, config.socket_path, rest.empty() ? std::string_view() : std::string_view(rest[0]));
    return 0;
  }
  // The install, doctor and sweep entry points take a vector, so the span is copied once here.
  const std::vector<std::string> rest_list(rest.begin(), rest.end());
  if (word == "sweep-file") {
    (void)hooks::runSweepFile(config.socket_path, rest_list);
    return 0;
  }
  if (word == "install") return exitStatus(env, install::run(env, rest_list));
  if (word == "uninstall") return exitStatus(env, install::runUninstall(env, rest_list));
  if (word == "mcp-config") return exitStatus(env, install::runMcpConfig(env, rest_list));
  if (word == "doctor" || word == "--doctor") return exitStatus(env, doctor::run(env, config, rest_list));
  // Any other word, unknown ones included, goes to runClientCommand, where buildRequest fails with
  // UnknownCommand and fatal exits with status 1.
  return runClientCommand(env, config, word, rest);
}

}  // namespace vantrel::cli
