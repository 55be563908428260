// The hook handler and the background sweep command: what coding agents run
// at their lifecycle events ("hook <Event>", an event record on standard
// input, at most one context line out) and the detached transcript sweep
// ("sweep-file <transcript> <scope>"). Neither ever disturbs the agent: every
// failure ends them silently, and the entry point exits 0 whatever they
// return. Called by the entry point's role dispatch (cli/main).
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/config.h"
#include "common/error.h"
#include "daemon/protocol.h"

namespace vantrel::hooks {

// ---- Texts an agent sees ---------------------------------------------------------

/// The context of "SessionStart", ahead of the header.
inline constexpr std::string_view kSessionPreamble =
    "agent-vantrel is active. As you work, record decisions, dead ends, and todos (record / supersede / "
    "touch / done), and recall before re-investigating something, so this work carries to later sessions "
    "and sub-agents.";
/// The first line of the recall block of "UserPromptSubmit".
inline constexpr std::string_view kRecallHead =
    "Possibly relevant prior context from agent-vantrel (recall to confirm):\n";

// ---- Limits -------------------------------------------------------------------

/// Hits scoring below this are left out unless AGENT_VANTREL_MIN_SCORE says otherwise.
inline constexpr float kDefaultMinScore = 0.2f;
inline constexpr uint64_t kRecallLimit = 5;
inline constexpr uint64_t kHeaderLimit = 5;
/// An event record longer than this is not read (agents send a few KB).
inline constexpr size_t kMaxHookInput = 16u << 20;
/// Standard input and output go through buffers of this size.
inline constexpr size_t kIoBuffer = 65'536;
/// A hook waits this long for each reply, so a stuck daemon cannot hang the agent.
inline constexpr unsigned kRecvTimeoutMs = 10'000;
/// Transcripts of this many bytes or more are not swept.
inline constexpr uint64_t kMaxTranscript = 8'388'608;
/// How much of a transcript's end a sweep sends.
inline constexpr size_t kSweepTail = 24'576;

/// The five keys of an event record that are read; absent and null alike.
struct HookInput {
  std::optional<std::string> hook_event_name;
  std::optional<std::string> prompt;
  std::optional<std::string> cwd;
  std::optional<std::string> source;
  std::optional<std::string> transcript_path;
};

/// Reads an event record: one JSON object; each of the five keys a string, a
/// byte array or null, at most once; every other key skipped whatever its
/// value, repeats included. Anything else is an error (the record is invalid).
Result<HookInput> parseInput(std::string_view bytes);

/// AGENT_VANTREL_MIN_SCORE as a 32-bit float; unset or unparsable: 0.2.
float minScore(const Env& env);

/// The recall block for the hits of a recall reply, in order, leaving out
/// each hit whose score the minimum exceeds (a NaN on either side keeps it).
/// Nothing when no hit is kept.
void appendRecallBlock(std::string& out, const std::vector<protocol::ResponseHit>& hits, float min_score);

/// The one output line, newline included. The context is made valid UTF-8
/// (U+FFFD for invalid bytes): agents take only a string there.
std::string outputLine(std::string_view event, std::string_view context);

/// The bytes a sweep sends: the last kSweepTail bytes, or all of a shorter text.
std::string_view sweepTail(std::string_view transcript);

/// Handles one agent lifecycle event read from standard input. Never reports.
Status run(const Env& env, const std::string& socket_path, std::string_view event);
/// Sends a transcript tail to the daemon's sweep (args: transcript, scope,
/// anything further ignored). Never reports.
Status runSweepFile(const std::string& socket_path, const std::vector<std::string>& args);

}  // namespace vantrel::hooks
