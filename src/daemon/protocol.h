// The daemon socket protocol: one JSON request line in, one reply line out.
// This module owns the request and reply records, their exact wire forms and
// the line framing over a stream socket. The daemon reads requests and writes
// replies with it; the client (src/cli/client) does the reverse. A reply is
// always serialized whole before any byte of it is sent.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"
#include "store/entry.h"

namespace vantrel::protocol {

inline constexpr size_t kMaxRequestLine = 524'288;  ///< including the newline
inline constexpr size_t kMaxReplyLine = 262'144;    ///< what clients read
/// The longest entry body, counted in bytes of its form in a reply (escapes
/// and byte lists included). Five such bodies, the default recall, fit in
/// one reply line with room to spare.
inline constexpr size_t kMaxBodyBytes = 32'768;
/// The other parts of an entry a reply carries, counted the same way. A ref
/// travels twice when its file has a problem (in "refs" and in its status)
/// beside a suggested path, so five entries at every bound, the default
/// recall, still fit in one reply line (tests/daemon/ops_checks_test.cpp
/// works the sum out). A scope holds a repository path and a branch name.
inline constexpr size_t kMaxScopeBytes = 1'024;
inline constexpr size_t kMaxAuthorBytes = 256;
inline constexpr size_t kMaxRefBytes = 512;
inline constexpr size_t kMaxRefs = 8;
/// A suggested new location longer than this (longer than any path macOS
/// opens, unless escapes swell it) is left out of a reply.
inline constexpr size_t kMaxSuggestionBytes = 1'024;

/// One request. Absent and null are the same.
struct DaemonRequest {
  std::string op;
  std::optional<std::string> kind;
  std::optional<std::string> scope;
  std::optional<std::string> worktree_root;
  std::optional<std::string> body;
  std::optional<std::vector<std::string>> refs;
  std::optional<std::string> author;
  std::optional<uint64_t> supersedes;
  std::optional<std::string> text;
  std::optional<std::vector<float>> embedding;
  std::optional<uint64_t> limit;
  std::optional<uint64_t> id;
  std::optional<std::string> action;
  std::optional<std::string> ref_name;
  std::optional<std::string> new_ref;
};

struct ResponseHit {
  uint64_t id = 0;
  float score = 0;
  std::string kind;
  std::string scope;
  std::string body;
  std::vector<std::string> refs;
  std::vector<RefStatus> ref_statuses;
  std::string author;
  std::optional<uint64_t> supersedes;
  int64_t created_at = 0;
  int64_t updated_at = 0;
  std::optional<int64_t> confirmed_at;
  std::string freshness;
  bool stale = false;
};

/// One reply. Every key is always written; absent values as null.
struct DaemonResponse {
  bool ok = false;
  std::optional<std::string> version;  ///< the daemon always sends "0.4.3"
  std::optional<std::string> error;
  std::optional<uint64_t> id;
  std::optional<uint64_t> count;
  std::optional<std::string> text;
  std::optional<std::vector<ResponseHit>> hits;
  std::optional<std::string> warning;
  std::optional<std::string> socket_path;
  std::optional<std::string> store_path;
};

/// The message of every reply to a line that cannot be read as a request.
inline constexpr std::string_view kMalformedRequest = "malformed request";

/// A request with only "op" set (the ping and shutdown requests).
DaemonRequest opRequest(std::string_view op);
/// "ok" false with `message` and this program's version; every other key null.
DaemonResponse errorResponse(std::string_view message);

// ---- Reading and writing requests -------------------------------------------

/// The daemon's reading of one request line (without its newline). Any error
/// means the line is malformed; nothing of it may be acted on.
Result<DaemonRequest> parseRequest(std::string_view line);
/// The client's form: all fifteen keys in their fixed order, absent as null,
/// minified, no newline.
void writeRequest(std::string& out, const DaemonRequest& req);

// ---- Reading and writing replies --------------------------------------------

/// Minified reply, every key in its fixed order, no newline.
void writeResponse(std::string& out, const DaemonResponse& resp);

/// Bytes `s` takes on the wire between its quotes (escapes counted), or
/// between the brackets of its byte list when it is not valid UTF-8: plain
/// text without quotes, backslashes or control characters takes its length.
size_t wireSize(std::string_view s);
/// Makes a reply fit in one line a client can read (kMaxReplyLine with its
/// newline), so that no entry, however large, keeps the others from arriving.
/// A reply that fits is left as it is. Otherwise a "text" is cut at a line
/// end; bodies over kMaxBodyBytes (stored before that bound) are cut to it;
/// hits that still do not fit are left out, the rest keep their order,
/// "count" counts what is sent and the warning names the ids left out.
/// Cut texts end with "… [cut: N more bytes]".
void fitReply(DaemonResponse& resp);

/// The client's reading of one reply line: "ok" required (MissingField), a
/// repeated key is DuplicateField, a first token other than "{" is
/// UnexpectedToken, unknown keys skipped. The reply owns all its strings.
Result<DaemonResponse> parseResponse(std::string_view line);

// ---- Framing over a stream socket --------------------------------------------

/// A buffered reader of newline-terminated lines over a socket. Bytes read
/// beyond the current line (a pipelined request) stay for the next call.
struct LineReader {
  explicit LineReader(size_t capacity) : buf(capacity) {}

  enum class Status : uint8_t {
    Line,     ///< `line` holds the next line without its newline
    End,      ///< the peer closed; a last line without a newline is dropped
    TooLong,  ///< the buffer is full and holds no newline
    Failed,   ///< the read failed (`err` holds errno)
  };

  /// Reads the next line. The view stays valid until the next call. After
  /// TooLong the unread rest of that line is skipped by the next call, so the
  /// same bytes are never answered twice.
  Status next(int fd, std::string_view& line);
  /// Forgets every buffered byte (a new connection starts empty).
  void reset();

  std::vector<char> buf;
  size_t start = 0;      ///< first unconsumed byte
  size_t end = 0;        ///< end of the buffered data
  size_t scanned = 0;    ///< bytes after `start` already known to hold no newline
  bool skipping = false; ///< dropping the rest of an over-long line
  int err = 0;
};

/// Writes all of `data` to a socket; a closed peer is an error, never a signal.
Status sendAll(int fd, std::string_view data);
/// Serializes the reply whole into `scratch` (reused across requests), fitted
/// to kMaxReplyLine, adds the newline and sends it. WriteFailed when the peer
/// cannot take it.
Status writeLine(int fd, std::string& scratch, const DaemonResponse& resp);

/// The user id of the process on the other end of a connected socket.
Result<uid_t> peerUid(int fd);
/// True when the peer runs as this process's effective user. Another local
/// user must neither reach the daemon nor pose as it to a client.
bool peerIsSameUser(int fd);

}  // namespace vantrel::protocol
