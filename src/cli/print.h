// Reply printing: how one daemon reply of a client command reads on standard
// output, and the pieces of hit text that the MCP bridge and the hook write the
// same way (the hit header, the score, the review-actions tail). Formatting
// appends to a string and cannot fail; only printResponse writes.
// Called by the client command road (cli/main) and the MCP bridge.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "common/error.h"
#include "daemon/protocol.h"
#include "store/lines.h"

namespace vantrel::cli {

/// Output is buffered in this many bytes and drained whenever it fills.
inline constexpr size_t kPrintBuffer = 65'536;

/// "#<id> [<kind>] (<freshness>)", no newline (printHitHeader).
void appendHitHeader(std::string& out, uint64_t id, std::string_view kind, std::string_view freshness);

/// The score with exactly three decimals ("%.3f"), rounded; any NaN as "nan".
void appendScore(std::string& out, float score);

/// The review-actions tail for an entry with reference problems; one text
/// shared with the store's header and handoff lines.
using store::appendReviewRefActions;

/// The client's own review test: stale by age, or any reference problem.
bool hitNeedsReview(const protocol::ResponseHit& hit);

/// One hit as the command line shows it: header line, indented body line and,
/// when it needs review, the actions line.
void appendHit(std::string& out, const protocol::ResponseHit& hit);

/// The whole text printed for one reply.
void formatResponse(std::string& out, const protocol::DaemonResponse& reply);

/// `text` as a terminal may safely show it: every control character but
/// newline and tab (C0, DEL, C1) and every byte that is not part of valid
/// UTF-8 is written as an escape ("\x1b", "\u009b"), so an entry's text can
/// neither move the cursor, retitle the window nor clear the screen.
void appendForTerminal(std::string& out, std::string_view text);

/// Writes the reply's text to `fd` through a kPrintBuffer-byte buffer,
/// escaped by appendForTerminal when `fd` is a terminal and byte for byte
/// otherwise (a pipe or a file gets the entries exactly as stored). A
/// failed drain of a full buffer is WriteFailed; a failure of the final flush
/// is ignored, as is usual for a command's last output.
Status printResponse(const protocol::DaemonResponse& reply, int fd = 1);

}  // namespace vantrel::cli
