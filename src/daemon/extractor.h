// The extraction client: one exchange with a language-model server that asks
// which durable entries a transcript tail holds. It owns the request body, the
// HTTP exchange (libcurl, a new handle per call) and the reading of the reply.
// It never fails: every problem gives the empty list. A loopback server run by
// anyone but this user, root or a system account, or whose owner cannot be
// found, is sent nothing. Called by the daemon's "sweep" operation, outside
// the store lock, from any acceptor thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vantrel::extractor {

/// Candidates kept from one reply; the rest are dropped.
inline constexpr size_t kMaxEntries = 8;
/// A decoded reply body past this size is given up on, so that a compressed
/// reply cannot swell beyond memory.
inline constexpr size_t kMaxReplyBytes = 16 * 1024 * 1024;
/// A server that does not accept the connection, or never finishes its
/// reply, must not hold a daemon thread for ever.
inline constexpr long kConnectTimeoutMs = 10'000;
inline constexpr long kTotalTimeoutMs = 600'000;

/// Accounts below this are system accounts (root, and a packaged local model
/// server's); from here up are login accounts and, far above them, the
/// subordinate uids of rootless containers. A loopback server run by any uid
/// from here up, other than this user's, is sent nothing: on a shared machine
/// it could be anyone's listener on the default port.
inline constexpr uint32_t kFirstOrdinaryUid = 1000;

/// The directory holding the kernel's socket tables "tcp" and "tcp6".
inline constexpr std::string_view kProcNet = "/proc/net";

/// The instruction that precedes the transcript text in the prompt.
inline constexpr std::string_view kInstruction =
    "You are extracting durable project memory from the tail of a coding-agent\n"
    "session transcript (JSONL). From the transcript ONLY, extract concrete\n"
    "architectural decisions made, dead ends or rejected approaches (with the\n"
    "reason), explicit todos that remain, and important non-obvious findings.\n"
    "Ignore chit-chat, tool noise, file dumps, and transient details. One\n"
    "concise sentence per entry, in your own words. At most 8 entries. Do not\n"
    "invent entries; if nothing durable stands out, return an empty list.\n"
    "\n"
    "Transcript tail:\n";

/// One candidate, both strings exactly as the server sent them.
struct ExtractedEntry {
  std::string kind;
  std::string body;
};

struct ExtractSettings {
  std::string url;    ///< the generate endpoint (http or https)
  std::string model;  ///< the model name sent in the request
  long connect_timeout_ms = kConnectTimeoutMs;
  long total_timeout_ms = kTotalTimeoutMs;
  size_t max_reply_bytes = kMaxReplyBytes;
  /// A CA file to trust in place of the system roots. The daemon never sets
  /// it; it lets tests speak TLS to a server with a certificate of their own.
  std::optional<std::string> ca_file;
  /// Where the socket tables are read. The daemon never changes it; it lets
  /// tests take the tables away.
  std::string proc_net = std::string(kProcNet);
};

/// The candidates of one exchange, at most kMaxEntries, in the reply's order;
/// empty on any failure (URL, connection, TLS, status other than 200, time
/// limits, an oversized or undecodable body, a reply that is not as expected)
/// and when a loopback server is not one `trustedServerOwner` accepts or its
/// owner cannot be found: that is decided once connected, before any byte of
/// the request is sent.
std::vector<ExtractedEntry> extract(const ExtractSettings& settings, std::string_view text);

/// An IPv4 or IPv6 address text in 127.0.0.0/8, ::1 or ::ffff:127.0.0.0/104.
bool isLoopback(const std::string& ip);
/// The user id owning the server's end of a local TCP connection, found in
/// the "tcp" and "tcp6" tables under `proc_net` (an accepted socket carries
/// the uid of the listener's creator); none when neither table can be read
/// or lists it.
std::optional<uint32_t> serverSocketOwner(const std::string& proc_net, const std::string& server_ip,
                                          long server_port, const std::string& client_ip, long client_port);
/// The same lookup in the text of one table (`v6`: a "tcp6" one): the uid
/// of the socket whose local address is the server's and whose remote
/// address is the client's; none when no line has both, or when that line's
/// uid is not a number.
std::optional<uint32_t> socketOwnerInTable(std::string_view table, bool v6, const std::string& server_ip,
                                           long server_port, const std::string& client_ip, long client_port);
/// Whether transcripts may go to a server owned by `uid`: only this user
/// (`own_uid`), root and system accounts (below kFirstOrdinaryUid) may run it.
bool trustedServerOwner(uint32_t uid, uint32_t own_uid);

/// The minified generate request for a transcript text. A tail cut inside a
/// multi-byte character would make "prompt" a byte array no server reads, so
/// invalid UTF-8 in the prompt is replaced with U+FFFD.
std::string requestBody(std::string_view model, std::string_view text);

/// Reads a 200 reply body: the object's "response" text parsed as
/// {"entries":[{"kind","body"}, ...]}. None when the reply or the list is
/// unusable; otherwise the first kMaxEntries candidates.
std::optional<std::vector<ExtractedEntry>> parseReply(std::string_view body);

}  // namespace vantrel::extractor
