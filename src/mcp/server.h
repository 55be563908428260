// The MCP session over abstract line I/O: the two-phase handshake with
// version negotiation, then the message loop that answers ping, tools/list
// and tools/call one line at a time, in order. Malformed messages get
// JSON-RPC errors, failed tools get error results, and the session goes on.
// Used by mcp::run over standard input and output, and by tests in-process.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"
#include "mcp/json_rpc.h"
#include "mcp/tool_pack.h"

namespace vantrel::mcp::server {

inline constexpr size_t kBufferSize = 65'536;
inline constexpr std::string_view kServerName = "agent-vantrel";
inline constexpr std::string_view kDefaultProtocolVersion = "2025-11-25";
inline constexpr std::string_view kSupportedVersions[] = {"2025-11-25", "2025-06-18", "2025-03-26"};

/// Reads input through one fixed buffer, so a line holds at most
/// kBufferSize - 1 bytes before its newline. A longer one is read to its end
/// through the same buffer and dropped, only scanned on the way.
struct LineReader {
  /// Reads up to n bytes; 0 means end of input; ReadFailed on error.
  std::function<Result<size_t>(char* buf, size_t n)> read;
  std::vector<char> buf = std::vector<char>(kBufferSize);
  size_t start = 0;  ///< first unconsumed byte
  size_t end = 0;    ///< end of buffered data
  bool eof = false;
  /// What the last line too long to hold was, until the next one.
  json_rpc::LineScan skipped;
};

/// The next line without its newline (a "\r" stays). A final line without a
/// newline counts as a line. Errors: EndOfStream when no bytes are left,
/// ReadFailed, and StreamTooLong when kBufferSize bytes hold no newline: the
/// line has then been read to its end and skipped, r.skipped holds its scan,
/// and the next call reads the line after it.
/// The view is valid until the next call.
Result<std::string_view> readLine(LineReader& r);

struct Server {
  tool_pack::StatefulToolPack pack;
  /// Set when initialize is answered; used only in that reply.
  std::string protocol_version{kDefaultProtocolVersion};
  /// The line every small reply is built in. serve reserves it at the start
  /// (json_rpc::kSmallReplyCapacity), so that when memory runs out a request
  /// still gets its answer: "tool execution failed" or an internal error.
  std::string reply_line;
};

/// The requested version when it is supported exactly, else the default.
std::string_view negotiateVersion(std::string_view requested);

/// Until initialize is answered, then until notifications/initialized.
/// Any error (end of input included) ends the server.
Status handshake(Server& s, LineReader& in, const json_rpc::Sink& out);
/// Returns only with an error: EndOfStream, the reader's failure, or the
/// writer's failure while answering an unparsable line. A line too long to
/// hold is answered like one that fit when it was a record or supersede call
/// with a body over the bound (the daemon's "body too large" result, with
/// its id), and as an unparsable line otherwise; the handshake treats it as
/// an unparsable line.
Status messageLoop(Server& s, LineReader& in, const json_rpc::Sink& out);
/// Handshake then loop; end of input or a read failure after the handshake
/// is a normal end. OutOfMemory when the reply line cannot be reserved.
///
/// Running out of memory never ends the session by itself: a line that
/// cannot be classified is an unparsable line, a tool result that cannot be
/// built or sent is "tool execution failed", and any other reply that cannot
/// be built is answered -32603 "Internal error" with the request's id. Only
/// a failing writer ends the session, where the handshake and the parse-error
/// replies say so.
Status serve(Server& s, LineReader& in, const json_rpc::Sink& out);

/// Line I/O over file descriptors (standard input and output).
LineReader fdReader(int fd);
json_rpc::Sink fdSink(int fd);

}  // namespace vantrel::mcp::server
