#include "daemon/extractor.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <cstdio>
#include <cstring>
#include <memory>
#include <new>
#include <utility>

#include "common/json.h"
#include "common/os.h"
#include "daemon/libcurl.h"

namespace vantrel::extractor {

namespace {

/// The answer schema of the "format" key, minified, keys in their fixed order.
constexpr std::string_view kFormat =
    R"({"type":"object","properties":{"entries":{"type":"array","items":{"type":"object",)"
    R"("properties":{"kind":{"type":"string","enum":["decision","rejected","todo","finding"]},)"
    R"("body":{"type":"string"}},"required":["kind","body"]}}},"required":["entries"]})";

/// The reply encodings the HTTP client decodes.
constexpr const char* kAcceptEncoding = "gzip, deflate, zstd";

/// The decoded body, bounded: a write past the cap aborts the transfer.
struct Sink {
  std::string data;
  size_t cap = kMaxReplyBytes;
};

size_t onBody(char* bytes, size_t size, size_t count, void* user) {
  auto* sink = static_cast<Sink*>(user);
  const size_t len = size * count;
  // Returning fewer bytes than given makes libcurl stop with an error.
  if (len > sink->cap - sink->data.size()) return 0;
  try {
    sink->data.append(bytes, len);
  } catch (const std::bad_alloc&) {
    return 0;
  }
  return len;
}

/// /proc/net/tcp on a busy machine is large; beyond this it is not read.
constexpr uint64_t kMaxProcTable = 64 * 1024 * 1024;

/// The kernel's text for an address and port in /proc/net/tcp and tcp6: each
/// 32-bit word of the address in host order as %08X, the port as %04X.
std::optional<std::string> procAddress(const std::string& ip, long port, bool v6_table) {
  char buf[64];
  in_addr a4{};
  in6_addr a6{};
  if (::inet_pton(AF_INET, ip.c_str(), &a4) == 1) {
    if (!v6_table) {
      std::snprintf(buf, sizeof buf, "%08X:%04X", a4.s_addr, static_cast<unsigned>(port));
      return std::string(buf);
    }
    // As a dual-stack socket sees it: ::ffff:a.b.c.d.
    a6.s6_addr[10] = a6.s6_addr[11] = 0xFF;
    std::memcpy(&a6.s6_addr[12], &a4.s_addr, 4);
  } else if (!v6_table || ::inet_pton(AF_INET6, ip.c_str(), &a6) != 1) {
    return std::nullopt;
  }
  uint32_t w[4];
  std::memcpy(w, a6.s6_addr, sizeof w);
  std::snprintf(buf, sizeof buf, "%08X%08X%08X%08X:%04X", w[0], w[1], w[2], w[3], static_cast<unsigned>(port));
  return std::string(buf);
}

/// Called once connected, before the request is sent: a loopback server
/// whose owner is not trusted, or cannot be found, gets nothing
/// (CURL_PREREQFUNC_ABORT).
int onConnected(void* user, char* server_ip, char* client_ip, int server_port, int client_port) {
  if (!isLoopback(server_ip)) return CURL_PREREQFUNC_OK;
  const auto* settings = static_cast<const ExtractSettings*>(user);
  const std::optional<uint32_t> owner =
      serverSocketOwner(settings->proc_net, server_ip, server_port, client_ip, client_port);
  return owner && trustedServerOwner(*owner, ::geteuid()) ? CURL_PREREQFUNC_OK : CURL_PREREQFUNC_ABORT;
}

/// One POST; the decoded body of a 200 reply, else none (also when no
/// usable libcurl could be opened).
std::optional<std::string> post(const ExtractSettings& settings, const std::string& body) {
  Result<const libcurl::Api*> loaded = libcurl::get();
  if (!loaded) return std::nullopt;
  const libcurl::Api& curl = **loaded;
  std::unique_ptr<CURL, void (*)(CURL*)> handle(curl.easy_init(), curl.easy_cleanup);
  if (!handle) return std::nullopt;
  CURL* h = handle.get();

  std::unique_ptr<curl_slist, void (*)(curl_slist*)> headers(
      curl.slist_append(nullptr, "Content-Type: application/json"), curl.slist_free_all);
  if (!headers) return std::nullopt;
  // No "Expect: 100-continue": a server that ignores it would stall each request.
  if (!curl.slist_append(headers.get(), "Expect:")) return std::nullopt;

  // Each value goes through the variadic call with the type its option
  // expects: long, curl_off_t, or a pointer.
  auto set = [&](CURLoption opt, auto v) { return curl.easy_setopt(h, opt, v) == CURLE_OK; };
  Sink sink;
  sink.cap = settings.max_reply_bytes;
  bool ok = set(CURLOPT_URL, settings.url.c_str()) && set(CURLOPT_PROTOCOLS_STR, "http,https") &&
            set(CURLOPT_FOLLOWLOCATION, 0L) &&
            // Proxy variables of the environment must not redirect the exchange.
            set(CURLOPT_PROXY, "") && set(CURLOPT_NOSIGNAL, 1L) &&
            set(CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1)) &&
            set(CURLOPT_SSL_VERIFYPEER, 1L) && set(CURLOPT_SSL_VERIFYHOST, 2L) &&
            set(CURLOPT_CONNECTTIMEOUT_MS, settings.connect_timeout_ms) &&
            set(CURLOPT_TIMEOUT_MS, settings.total_timeout_ms) && set(CURLOPT_ACCEPT_ENCODING, kAcceptEncoding) &&
            set(CURLOPT_HTTPHEADER, headers.get()) && set(CURLOPT_POST, 1L) &&
            set(CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size())) &&
            set(CURLOPT_POSTFIELDS, body.c_str()) && set(CURLOPT_WRITEFUNCTION, &onBody) &&
            set(CURLOPT_WRITEDATA, static_cast<void*>(&sink)) && set(CURLOPT_PREREQFUNCTION, &onConnected) &&
            set(CURLOPT_PREREQDATA, static_cast<const void*>(&settings));
  if (ok && settings.ca_file) ok = set(CURLOPT_CAINFO, settings.ca_file->c_str());
  if (!ok) return std::nullopt;

  if (curl.easy_perform(h) != CURLE_OK) return std::nullopt;
  long status = 0;
  if (curl.easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status) != CURLE_OK || status != 200) return std::nullopt;
  return std::move(sink.data);
}

/// One candidate object: "kind" and "body" required, other keys skipped.
std::optional<ExtractedEntry> readEntry(const json::Value& v) {
  if (!v.isObject()) return std::nullopt;
  const json::Value* kind = v.find("kind");
  const json::Value* body = v.find("body");
  if (!kind || !body) return std::nullopt;
  Result<std::string> k = json::readString(*kind);
  Result<std::string> b = json::readString(*body);
  if (!k || !b) return std::nullopt;
  return ExtractedEntry{std::move(*k), std::move(*b)};
}

}  // namespace

bool isLoopback(const std::string& ip) {
  in_addr a4{};
  in6_addr a6{};
  if (::inet_pton(AF_INET, ip.c_str(), &a4) == 1) return (ntohl(a4.s_addr) >> 24) == 127;
  if (::inet_pton(AF_INET6, ip.c_str(), &a6) != 1) return false;
  if (IN6_IS_ADDR_LOOPBACK(&a6)) return true;
  return IN6_IS_ADDR_V4MAPPED(&a6) && a6.s6_addr[12] == 127;
}

std::optional<uint32_t> serverSocketOwner(const std::string& proc_net, const std::string& server_ip,
                                          long server_port, const std::string& client_ip, long client_port) {
  for (const auto& [table, v6] : {std::pair{"/tcp", false}, std::pair{"/tcp6", true}}) {
    Result<std::string> text = os::readFile(proc_net + table, kMaxProcTable);
    if (!text) continue;
    std::optional<uint32_t> owner = socketOwnerInTable(*text, v6, server_ip, server_port, client_ip, client_port);
    if (owner) return owner;
  }
  return std::nullopt;
}

std::optional<uint32_t> socketOwnerInTable(std::string_view table, bool v6, const std::string& server_ip,
                                           long server_port, const std::string& client_ip, long client_port) {
  const std::optional<std::string> local = procAddress(server_ip, server_port, v6);
  const std::optional<std::string> remote = procAddress(client_ip, client_port, v6);
  if (!local || !remote) return std::nullopt;
  // "sl local rem st tx:rx tr:when retrnsmt uid ...": the server's end of
  // our connection has our address as its remote one.
  constexpr size_t kLocal = 1, kRemote = 2, kUid = 7;
  while (!table.empty()) {
    const size_t eol = table.find('\n');
    std::string_view line = table.substr(0, eol);
    table.remove_prefix(eol == std::string_view::npos ? table.size() : eol + 1);
    std::string_view fields[kUid + 1];
    size_t n = 0;
    while (n <= kUid) {
      const size_t start = line.find_first_not_of(" \t");
      if (start == std::string_view::npos) break;
      line.remove_prefix(start);
      const size_t end = std::min(line.find_first_of(" \t"), line.size());
      fields[n++] = line.substr(0, end);
      line.remove_prefix(end);
    }
    if (n < kRemote + 1 || fields[kLocal] != *local || fields[kRemote] != *remote) continue;
    // Our connection's line, but no owner on it that can be read: unknown.
    if (n <= kUid) return std::nullopt;
    const std::string_view u = fields[kUid];
    uint32_t uid = 0;
    const auto [end, ec] = std::from_chars(u.data(), u.data() + u.size(), uid);
    if (ec != std::errc() || end != u.data() + u.size()) return std::nullopt;
    return uid;
  }
  return std::nullopt;
}

bool trustedServerOwner(uint32_t uid, uint32_t own_uid) { return uid == own_uid || uid < kFirstOrdinaryUid; }

std::string requestBody(std::string_view model, std::string_view text) {
  std::string prompt;
  prompt.reserve(kInstruction.size() + text.size());
  prompt += kInstruction;
  prompt += text;

  std::string out;
  out.reserve(prompt.size() + kFormat.size() + 128);
  out += R"({"model":)";
  json::writeString(out, model);
  out += R"(,"prompt":)";
  json::writeStringLossy(out, prompt);
  out += R"(,"stream":false,"format":)";
  out += kFormat;
  out += R"(,"keep_alive":"5m","options":{"temperature":0}})";
  return out;
}

std::optional<std::vector<ExtractedEntry>> parseReply(std::string_view body) {
  Result<json::Value> reply = json::parse(body);
  if (!reply || !reply->isObject()) return std::nullopt;
  const json::Value* response = reply->find("response");
  if (!response) return std::nullopt;
  Result<std::string> text = json::readString(*response);
  if (!text) return std::nullopt;

  Result<json::Value> list = json::parse(*text);
  if (!list || !list->isObject()) return std::nullopt;
  std::vector<ExtractedEntry> out;
  const json::Value* entries = list->find("entries");
  if (!entries) return out;
  if (!entries->isArray()) return std::nullopt;
  // Every candidate is read, even past the eighth: a malformed one makes the
  // whole list unusable, wherever it stands.
  for (const json::Value& item : entries->items) {
    std::optional<ExtractedEntry> e = readEntry(item);
    if (!e) return std::nullopt;
    if (out.size() < kMaxEntries) out.push_back(std::move(*e));
  }
  return out;
}

std::vector<ExtractedEntry> extract(const ExtractSettings& settings, std::string_view text) {
  try {
    std::optional<std::string> body = post(settings, requestBody(settings.model, text));
    if (!body) return {};
    std::optional<std::vector<ExtractedEntry>> entries = parseReply(*body);
    if (!entries) return {};
    return std::move(*entries);
  } catch (const std::bad_alloc&) {
    return {};
  }
}

}  // namespace vantrel::extractor
