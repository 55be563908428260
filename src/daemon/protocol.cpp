/*
 * Reads and writes the daemon's one-line JSON requests and replies, shrinks replies that exceed
 * the client's line limit, and frames lines over a stream socket. The daemon side takes each line
 * a LineReader yields through parseRequest and answers through writeLine, which serializes the
 * whole reply and calls fitReply on a copy only when the line would be too long. The client side
 * uses writeRequest and parseResponse. Readers walk a parsed JSON object key by key, skip unknown
 * keys and treat null as absent for optional fields. Writers emit every key in a fixed order with
 * absent values as null, so sizes are measured by serializing into scratch strings.
 */
#include "daemon/protocol.h"

#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "common/config.h"
#include "common/json.h"

namespace vantrel::protocol {

DaemonRequest opRequest(std::string_view op) {
  DaemonRequest r;
  r.op = std::string(op);
  return r;
}

// Every other optional stays empty, so writeResponse emits those keys as null.
DaemonResponse errorResponse(std::string_view message) {
  DaemonResponse r;
  r.ok = false;
  r.version = std::string(kVersion);
  r.error = std::string(message);
  return r;
}

// ---- Reading helpers ----------------------------------------------------------

namespace {

/// Null reads as absent; every other value must have the right form.
Status readOptString(const json::Value& v, std::optional<std::string>& out) {
  // On null, `out` is left untouched, so a field that starts absent stays absent. Any other value
  // must read as a string, or the whole request fails.
  if (v.isNull()) return {};
  VT_ASSIGN(out, json::readString(v));
  return {};
}

Status readOptU64(const json::Value& v, std::optional<uint64_t>& out) {
  if (v.isNull()) return {};
  VT_ASSIGN(out, json::readU64(v));
  return {};
}

Status readOptI64(const json::Value& v, std::optional<int64_t>& out) {
  if (v.isNull()) return {};
  VT_ASSIGN(out, json::readI64(v));
  return {};
}

// Items are collected in a local list and assigned only after every one reads as a string, so a
// bad item leaves `out` as it was.
Status readOptStrings(const json::Value& v, std::optional<std::vector<std::string>>& out) {
  if (v.isNull()) return {};
  if (!v.isArray()) return Error::TypeMismatch;
  std::vector<std::string> list;
  list.reserve(v.items.size());
  for (const json::Value& item : v.items) {
    VT_ASSIGN(std::string s, json::readString(item));
    list.push_back(std::move(s));
  }
  out = std::move(list);
  return {};
}

// This is the required form, where null is a TypeMismatch rather than absent. Once null is
// excluded, a successful readOptStrings always sets `list`, so the dereference below holds.
Status readStrings(const json::Value& v, std::vector<std::string>& out) {
  std::optional<std::vector<std::string>> list;
  if (v.isNull()) return Error::TypeMismatch;
  VT_TRY(readOptStrings(v, list));
  out = std::move(*list);
  return {};
}

// Same shape as readOptStrings, with each item read through readF32; the length is not checked
// here.
Status readOptFloats(const json::Value& v, std::optional<std::vector<float>>& out) {
  if (v.isNull()) return {};
  if (!v.isArray()) return Error::TypeMismatch;
  std::vector<float> list;
  list.reserve(v.items.size());
  for (const json::Value& item : v.items) {
    VT_ASSIGN(float f, json::readF32(item));
    list.push_back(f);
  }
  out = std::move(list);
  return {};
}

}  // namespace

Result<DaemonRequest> parseRequest(std::string_view line) {
  // json::parse rejects a repeated key (even after a null), bounds the
  // nesting and refuses anything after the one document. It also skips a
  // byte-order mark, which is not whitespace on this line: the line holds
  // one object and nothing else.
  if (line.starts_with(json::kUtf8Bom)) return Error::SyntaxError;
  VT_ASSIGN(json::Value doc, json::parse(line));
  // A top-level array, string or number is not a request.
  if (!doc.isObject()) return Error::UnexpectedToken;

  DaemonRequest req;
  // "op" is the only required key; the flag records whether it appeared, since keys are visited in
  // document order.
  bool have_op = false;
  for (const auto& [key, v] : doc.members) {
    if (key == "op") {
      // Unlike the optional keys, a null "op" is MissingField rather than absent.
      if (v.isNull()) return Error::MissingField;
      VT_ASSIGN(req.op, json::readString(v));
      have_op = true;
    } else if (key == "kind") {
      VT_TRY(readOptString(v, req.kind));
    } else if (key == "scope") {
      VT_TRY(readOptString(v, req.scope));
    } else if (key == "worktree_root") {
      VT_TRY(readOptString(v, req.worktree_root));
    } else if (key == "body") {
      VT_TRY(readOptString(v, req.body));
    } else if (key == "refs") {
      VT_TRY(readOptStrings(v, req.refs));
    } else if (key == "author") {
      VT_TRY(readOptString(v, req.author));
    } else if (key == "supersedes") {
      VT_TRY(readOptU64(v, req.supersedes));
    } else if (key == "text") {
      VT_TRY(readOptString(v, req.text));
    } else if (key == "embedding") {
      VT_TRY(readOptFloats(v, req.embedding));
    } else if (key == "limit") {
      VT_TRY(readOptU64(v, req.limit));
    } else if (key == "id") {
      VT_TRY(readOptU64(v, req.id));
    } else if (key == "action") {
      VT_TRY(readOptString(v, req.action));
    } else if (key == "ref_name") {
      VT_TRY(readOptString(v, req.ref_name));
    } else if (key == "new_ref") {
      VT_TRY(readOptString(v, req.new_ref));
    }
    // Any other key is skipped with its value, whatever it holds.
  }
  // A line such as {"text":"x"} parses but has no op, so it is refused whole.
  if (!have_op) return Error::MissingField;
  return req;
}

// ---- Writing helpers ------------------------------------------------------------

namespace {

// The key is written without escaping; this holds because every caller passes a fixed ASCII
// literal.
void writeKey(std::string& out, std::string_view key) {
  out += '"';
  out += key;
  out += "\":";
}

void writeOptString(std::string& out, const std::optional<std::string>& s) {
  if (s) json::writeString(out, *s);
  else out += "null";
}

void writeOptU64(std::string& out, const std::optional<uint64_t>& v) {
  if (v) json::writeU64(out, *v);
  else out += "null";
}

void writeStringList(std::string& out, const std::vector<std::string>& list) {
  out += '[';
  for (size_t i = 0; i < list.size(); ++i) {
    if (i) out += ',';
    json::writeString(out, list[i]);
  }
  out += ']';
}

// Keys are written in one fixed order. readHit matches the same names but accepts them in any
// order.
void writeHit(std::string& out, const ResponseHit& h) {
  out += '{';
  writeKey(out, "id");
  json::writeU64(out, h.id);
  out += ',';
  writeKey(out, "score");
  json::writeF32(out, h.score);
  out += ',';
  writeKey(out, "kind");
  json::writeString(out, h.kind);
  out += ',';
  writeKey(out, "scope");
  json::writeString(out, h.scope);
  out += ',';
  writeKey(out, "body");
  json::writeString(out, h.body);
  out += ',';
  writeKey(out, "refs");
  writeStringList(out, h.refs);
  out += ',';
  writeKey(out, "ref_statuses");
  out += '[';
  for (size_t i = 0; i < h.ref_statuses.size(); ++i) {
    const RefStatus& s = h.ref_statuses[i];
    if (i) out += ',';
    out += '{';
    writeKey(out, "ref");
    json::writeString(out, s.ref);
    out += ',';
    writeKey(out, "status");
    json::writeString(out, s.status);
    out += ',';
    writeKey(out, "suggestion");
    writeOptString(out, s.suggestion);
    out += '}';
  }
  out += ']';
  out += ',';
  writeKey(out, "author");
  json::writeString(out, h.author);
  out += ',';
  writeKey(out, "supersedes");
  writeOptU64(out, h.supersedes);
  out += ',';
  writeKey(out, "created_at");
  json::writeI64(out, h.created_at);
  out += ',';
  writeKey(out, "updated_at");
  json::writeI64(out, h.updated_at);
  out += ',';
  writeKey(out, "confirmed_at");
  // Written inline because confirmed_at is the only optional signed integer in a hit.
  if (h.confirmed_at) json::writeI64(out, *h.confirmed_at);
  else out += "null";
  out += ',';
  writeKey(out, "freshness");
  json::writeString(out, h.freshness);
  out += ',';
  writeKey(out, "stale");
  out += h.stale ? "true" : "false";
  out += '}';
}

}  // namespace

// Writes all fifteen keys, with absent values as null. Because parseRequest reads null as absent,
// a request written here parses back to the same fields.
void writeRequest(std::string& out, const DaemonRequest& r) {
  out += '{';
  writeKey(out, "op");
  json::writeString(out, r.op);
  out += ',';
  writeKey(out, "kind");
  writeOptString(out, r.kind);
  out += ',';
  writeKey(out, "scope");
  writeOptString(out, r.scope);
  out += ',';
  writeKey(out, "worktree_root");
  writeOptString(out, r.worktree_root);
  out += ',';
  writeKey(out, "body");
  writeOptString(out, r.body);
  out += ',';
  writeKey(out, "refs");
  if (r.refs) writeStringList(out, *r.refs);
  else out += "null";
  out += ',';
  writeKey(out, "author");
  writeOptString(out, r.author);
  out += ',';
  writeKey(out, "supersedes");
  writeOptU64(out, r.supersedes);
  out += ',';
  writeKey(out, "text");
  writeOptString(out, r.text);
  out += ',';
  writeKey(out, "embedding");
  if (r.embedding) {
    out += '[';
    for (size_t i = 0; i < r.embedding->size(); ++i) {
      if (i) out += ',';
      json::writeF32(out, (*r.embedding)[i]);
    }
    out += ']';
  } else {
    out += "null";
  }
  out += ',';
  writeKey(out, "limit");
  writeOptU64(out, r.limit);
  out += ',';
  writeKey(out, "id");
  writeOptU64(out, r.id);
  out += ',';
  writeKey(out, "action");
  writeOptString(out, r.action);
  out += ',';
  writeKey(out, "ref_name");
  writeOptString(out, r.ref_name);
  out += ',';
  writeKey(out, "new_ref");
  writeOptString(out, r.new_ref);
  out += '}';
}

// Every key is written, even on an error reply, so a reply's shape never depends on its content.
void writeResponse(std::string& out, const DaemonResponse& r) {
  out += '{';
  writeKey(out, "ok");
  out += r.ok ? "true" : "false";
  out += ',';
  writeKey(out, "version");
  writeOptString(out, r.version);
  out += ',';
  writeKey(out, "error");
  writeOptString(out, r.error);
  out += ',';
  writeKey(out, "id");
  writeOptU64(out, r.id);
  out += ',';
  writeKey(out, "count");
  writeOptU64(out, r.count);
  out += ',';
  writeKey(out, "text");
  writeOptString(out, r.text);
  out += ',';
  writeKey(out, "hits");
  if (r.hits) {
    out += '[';
    for (size_t i = 0; i < r.hits->size(); ++i) {
      if (i) out += ',';
      writeHit(out, (*r.hits)[i]);
    }
    out += ']';
  } else {
    out += "null";
  }
  out += ',';
  writeKey(out, "warning");
  writeOptString(out, r.warning);
  out += ',';
  writeKey(out, "socket_path");
  writeOptString(out, r.socket_path);
  out += ',';
  writeKey(out, "store_path");
  writeOptString(out, r.store_path);
  out += '}';
}

// ---- Fitting a reply to the client's line ---------------------------------------------

namespace {

constexpr std::string_view kCutHead = " \xE2\x80\xA6 [cut: ";  // " … [cut: "
constexpr std::string_view kCutTail = " more bytes]";
constexpr std::string_view kLeftOutHead = "left out ";
constexpr std::string_view kLeftOutMiddle = ": the reply would exceed ";
constexpr std::string_view kLeftOutTail = " bytes; ask for fewer";
constexpr std::string_view kWarningJoin = "; ";
/// Ids named in the left-out warning; the rest are counted.
constexpr size_t kLeftOutNamed = 8;
/// Room kept for that warning while hits are chosen (it names at most
/// kLeftOutNamed ids of at most 20 digits).
constexpr size_t kLeftOutRoom = 512;

// Each call serializes the whole reply, so measuring costs a full write. fitReply passes one
// scratch string to reuse its storage.
size_t lineSize(const DaemonResponse& r, std::string& scratch) {
  scratch.clear();
  writeResponse(scratch, r);
  return scratch.size() + 1;  // the newline
}

// A UTF-8 continuation byte has the bit pattern 10xxxxxx; a cut must never land just before one.
bool isContinuation(unsigned char c) { return (c & 0xC0) == 0x80; }

/// The first `keep` bytes of `s` or fewer, never ending inside a UTF-8
/// character (and at a line end when `at_line` and one is there), then the
/// cut mark, taking at most `budget` bytes on the wire. Each round shrinks
/// the kept part in proportion to the overshoot, so it ends in a few rounds.
std::string cutToWire(std::string_view s, size_t budget, bool at_line) {
  // Start from the budget itself, because the kept bytes take at least their own length on the
  // wire.
  size_t keep = std::min(s.size(), budget);
  for (;;) {
    size_t end = keep;
    while (end > 0 && end < s.size() && isContinuation(static_cast<unsigned char>(s[end]))) --end;
    if (at_line) {
      const size_t lf = s.substr(0, end).rfind('\n');
      // Cut just after the last newline in the kept prefix, so the kept text ends with a whole
      // line. If there is no newline, the character boundary stands.
      if (lf != std::string_view::npos) end = lf + 1;
    }
    std::string out(s.substr(0, end));
    out += kCutHead;
    // The number counts bytes of `s` that were dropped, not their escaped wire size.
    out += std::to_string(s.size() - end);
    out += kCutTail;
    const size_t wire = wireSize(out);
    // When end reaches 0, only the mark is returned, even if it alone exceeds a tiny budget; this
    // ends the loop.
    if (wire <= budget || end == 0) return out;
    // For example, with budget 1000 and end 1000 giving wire 1200, keep becomes min(999,
    // 1000*1000/1200) = 833. The end-1 bound makes keep shrink strictly, and the widened product
    // cannot overflow a 32-bit size_t.
    keep = std::min(end - 1, static_cast<size_t>(static_cast<unsigned long long>(end) * budget / wire));
  }
}

// With ten ids this names the first eight, then adds " and 2 more".
std::string leftOutWarning(const std::vector<uint64_t>& ids) {
  std::string out(kLeftOutHead);
  for (size_t i = 0; i < ids.size() && i < kLeftOutNamed; ++i) {
    if (i) out += ", ";
    out += '#';
    out += std::to_string(ids[i]);
  }
  if (ids.size() > kLeftOutNamed) {
    out += " and ";
    out += std::to_string(ids.size() - kLeftOutNamed);
    out += " more";
  }
  out += kLeftOutMiddle;
  out += std::to_string(kMaxReplyLine);
  out += kLeftOutTail;
  return out;
}

}  // namespace

// The string goes through the same writer the replies use, so the count matches what writeResponse
// emits.
size_t wireSize(std::string_view s) {
  std::string out;
  json::writeString(out, s);
  return out.size() - 2;  // the quotes or brackets around it
}

void fitReply(DaemonResponse& r) {
  std::string scratch;
  size_t size = lineSize(r, scratch);
  // A reply that already fits is returned unchanged, so most replies are never altered.
  if (size <= kMaxReplyLine) return;

  if (r.text) {
    // For example, a line of 270144 bytes is 8000 over the limit; a text taking 20000 wire bytes
    // is then cut to a budget of 12000.
    const size_t text = wireSize(*r.text);
    const size_t over = size - kMaxReplyLine;
    if (text > over) r.text = cutToWire(*r.text, text - over, true);
    else r.text = cutToWire(*r.text, 0, true);
    // Measure again: the mark and the escaping change the size, so the cut is not assumed to fit.
    size = lineSize(r, scratch);
  }
  // Only text and hits are ever shrunk; a reply without hits is left as the text cut made it.
  if (!r.hits || size <= kMaxReplyLine) return;

  std::vector<ResponseHit> all = std::move(*r.hits);
  for (ResponseHit& h : all)
    if (wireSize(h.body) > kMaxBodyBytes) h.body = cutToWire(h.body, kMaxBodyBytes, false);
  // Hits are taken in order while they fit; one that does not is left out
  // and the next ones are still tried, so one huge entry costs only itself.
  r.hits.emplace();
  // kLeftOutRoom is reserved up front, so adding the warning afterwards cannot push the line past
  // the limit.
  size_t used = lineSize(r, scratch) + kLeftOutRoom;
  std::vector<uint64_t> left_out;
  for (ResponseHit& h : all) {
    scratch.clear();
    writeHit(scratch, h);
    // Each hit after the first also costs the comma that separates it.
    const size_t need = scratch.size() + (r.hits->empty() ? 0 : 1);
    if (used + need <= kMaxReplyLine) {
      used += need;
      r.hits->push_back(std::move(h));
    } else {
      // Left-out ids keep their hit order, so the warning names the earliest ones.
      left_out.push_back(h.id);
    }
  }
  // count is rewritten only when the reply carried one, so a reply without count stays without it.
  if (r.count) r.count = r.hits->size();
  if (!left_out.empty()) {
    // An existing warning is kept and the left-out note is appended after "; ".
    std::string warning = r.warning ? *r.warning + std::string(kWarningJoin) : std::string();
    warning += leftOutWarning(left_out);
    r.warning = std::move(warning);
  }
}

// ---- Reading replies --------------------------------------------------------------

namespace {

// "ref" and "status" must both appear; "suggestion" may be absent or null.
Status readRefStatus(const json::Value& v, RefStatus& out) {
  if (!v.isObject()) return Error::TypeMismatch;
  bool have_ref = false, have_status = false;
  for (const auto& [key, f] : v.members) {
    if (key == "ref") {
      VT_ASSIGN(out.ref, json::readString(f));
      have_ref = true;
    } else if (key == "status") {
      VT_ASSIGN(out.status, json::readString(f));
      have_status = true;
    } else if (key == "suggestion") {
      VT_TRY(readOptString(f, out.suggestion));
    }
  }
  if (!have_ref || !have_status) return Error::MissingField;
  return {};
}

// Each required key sets one bit in `seen`, so a missing key shows as a zero bit and a repeat
// cannot stand in for another key.
Status readHit(const json::Value& v, ResponseHit& h) {
  if (!v.isObject()) return Error::TypeMismatch;
  // Every key but "supersedes" and "confirmed_at" is required.
  enum : unsigned {
    kId = 1u << 0, kScore = 1u << 1, kKind = 1u << 2, kScope = 1u << 3, kBody = 1u << 4,
    kRefs = 1u << 5, kRefStatuses = 1u << 6, kAuthor = 1u << 7, kCreated = 1u << 8,
    kUpdated = 1u << 9, kFreshness = 1u << 10, kStale = 1u << 11,
    // The twelve low bits, one for each required key.
    kAll = (1u << 12) - 1,
  };
  unsigned seen = 0;
  for (const auto& [key, f] : v.members) {
    if (key == "id") {
      VT_ASSIGN(h.id, json::readU64(f));
      seen |= kId;
    } else if (key == "score") {
      VT_ASSIGN(h.score, json::readF32(f));
      seen |= kScore;
    } else if (key == "kind") {
      VT_ASSIGN(h.kind, json::readString(f));
      seen |= kKind;
    } else if (key == "scope") {
      VT_ASSIGN(h.scope, json::readString(f));
      seen |= kScope;
    } else if (key == "body") {
      VT_ASSIGN(h.body, json::readString(f));
      seen |= kBody;
    } else if (key == "refs") {
      VT_TRY(readStrings(f, h.refs));
      seen |= kRefs;
    } else if (key == "ref_statuses") {
      if (!f.isArray()) return Error::TypeMismatch;
      // The slots are sized first and then filled in place, so hit statuses keep the array's
      // order.
      h.ref_statuses.resize(f.items.size());
      for (size_t i = 0; i < f.items.size(); ++i) VT_TRY(readRefStatus(f.items[i], h.ref_statuses[i]));
      seen |= kRefStatuses;
    } else if (key == "author") {
      VT_ASSIGN(h.author, json::readString(f));
      seen |= kAuthor;
    } else if (key == "supersedes") {
      VT_TRY(readOptU64(f, h.supersedes));
    } else if (key == "created_at") {
      VT_ASSIGN(h.created_at, json::readI64(f));
      seen |= kCreated;
    } else if (key == "updated_at") {
      VT_ASSIGN(h.updated_at, json::readI64(f));
      seen |= kUpdated;
    } else if (key == "confirmed_at") {
      VT_TRY(readOptI64(f, h.confirmed_at));
    } else if (key == "freshness") {
      VT_ASSIGN(h.freshness, json::readString(f));
      seen |= kFreshness;
    } else if (key == "stale") {
      VT_ASSIGN(h.stale, json::readBool(f));
      seen |= kStale;
    }
  }
  if (seen != kAll) return Error::MissingField;
  return {};
}

}  // namespace

Result<DaemonResponse> parseResponse(std::string_view line) {
  size_t i = 0;
  while (i < line.size() && (line[i] == ' ' || line[i] == '\t' || line[i] == '\r' || line[i] == '\n')) ++i;
  if (i == line.size() || line[i] != '{') return Error::UnexpectedToken;
  VT_ASSIGN(json::Value doc, json::parse(line));

  DaemonResponse r;
  bool have_ok = false;
  for (const auto& [key, v] : doc.members) {
    if (key == "ok") {
      VT_ASSIGN(r.ok, json::readBool(v));
      have_ok = true;
    } else if (key == "version") {
      VT_TRY(readOptString(v, r.version));
    } else if (key == "error") {
      VT_TRY(readOptString(v, r.error));
    } else if (key == "id") {
      VT_TRY(readOptU64(v, r.id));
    } else if (key == "count") {
      VT_TRY(readOptU64(v, r.count));
    } else if (key == "text") {
      VT_TRY(readOptString(v, r.text));
    } else if (key == "hits") {
      // A null "hits" leaves the field absent, which differs from an empty list.
      if (v.isNull()) continue;
      if (!v.isArray()) return Error::TypeMismatch;
      // Hits are read into a local vector and stored only if every one is well formed.
      std::vector<ResponseHit> hits(v.items.size());
      for (size_t k = 0; k < v.items.size(); ++k) VT_TRY(readHit(v.items[k], hits[k]));
      r.hits = std::move(hits);
    } else if (key == "warning") {
      VT_TRY(readOptString(v, r.warning));
    } else if (key == "socket_path") {
      VT_TRY(readOptString(v, r.socket_path));
    } else if (key == "store_path") {
      VT_TRY(readOptString(v, r.store_path));
    }
  }
  if (!have_ok) return Error::MissingField;
  return r;
}

// ---- Framing ----------------------------------------------------------------------

void LineReader::reset() {
  start = end = scanned = 0;
  skipping = false;
  err = 0;
}

// One call may loop through several recv calls. Bytes after the returned line stay in buf between
// start and end for the next call.
LineReader::Status LineReader::next(int fd, std::string_view& line) {
  for (;;) {
    const char* base = buf.data();
    if (skipping) {
      // The rest of an over-long line: drop it up to and including its newline.
      const void* nl = std::memchr(base + start, '\n', end - start);
      if (nl) {
        start = static_cast<size_t>(static_cast<const char*>(nl) - base) + 1;
        scanned = 0;
        skipping = false;
        continue;
      }
      // With no newline in view, everything buffered belongs to the over-long line and is dropped.
      start = end = scanned = 0;
    } else if (end > start + scanned) {
      const char* from = base + start + scanned;
      // Only bytes past `scanned` are searched, so a line arriving in many small reads is not
      // rescanned from its start each time.
      const void* nl = std::memchr(from, '\n', end - start - scanned);
      if (nl) {
        size_t pos = static_cast<size_t>(static_cast<const char*>(nl) - base);
        line = std::string_view(base + start, pos - start);
        start = pos + 1;
        scanned = 0;
        // Once the buffer is drained, it is rewound so the next read can use all of it.
        if (start == end) start = end = 0;
        return Status::Line;
      }
      scanned = end - start;
    }
    if (start == end) {
      start = end = scanned = 0;
    } else if (end == buf.size() && start > 0) {
      // Make room at the back by moving the partial line to the front.
      std::memmove(buf.data(), buf.data() + start, end - start);
      end -= start;
      start = 0;
    }
    // A buffer full of one line with no newline cannot grow, so TooLong is returned and its bytes
    // are discarded. The next call then skips the rest of that line.
    if (!skipping && end - start == buf.size()) {
      skipping = true;
      start = end = scanned = 0;
      return Status::TooLong;
    }
    ssize_t n = ::recv(fd, buf.data() + end, buf.size() - end, 0);
    // The peer closed the connection; any partial line without a newline is discarded with the
    // buffer.
    if (n == 0) {
      start = end = scanned = 0;
      return Status::End;
    }
    if (n < 0) {
      // An interrupted read is retried; every other failure is kept in `err` for the caller.
      if (errno == EINTR) continue;
      err = errno;
      return Status::Failed;
    }
    end += static_cast<size_t>(n);
  }
}

Status sendAll(int fd, std::string_view data) {
  while (!data.empty()) {
    // MSG_NOSIGNAL makes a closed peer return an error instead of raising SIGPIPE. The loop covers
    // partial sends.
    ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EINTR) continue;
      return Error::WriteFailed;
    }
    data.remove_prefix(static_cast<size_t>(n));
  }
  return {};
}

Status writeLine(int fd, std::string& scratch, const DaemonResponse& resp) {
  scratch.clear();
  writeResponse(scratch, resp);
  if (scratch.size() + 1 > kMaxReplyLine) {
    // Rare: only replies a client could not read are copied and fitted.
    DaemonResponse fitted = resp;
    fitReply(fitted);
    scratch.clear();
    writeResponse(scratch, fitted);
  }
  scratch += '\n';
  return sendAll(fd, scratch);
}

Result<uid_t> peerUid(int fd) {
  struct ucred cred {};
  socklen_t len = sizeof cred;
  // SO_PEERCRED reports the credentials the peer process had when it connected.
  if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0) return errorFromErrno(errno);
  return cred.uid;
}

bool peerIsSameUser(int fd) {
  Result<uid_t> uid = peerUid(fd);
  // If the uid cannot be read, the peer is treated as a different user.
  return uid.ok() && *uid == ::geteuid();
}

}  // namespace vantrel::protocol
