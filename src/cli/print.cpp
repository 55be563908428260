/*
 * Turns one daemon reply into the text a client command prints, then writes it. formatResponse
 * picks its sections by which optional reply fields are present (error, recorded id, text,
 * warning, hits, or else an "ok" count line), and appendHit builds each hit from the header, score
 * and review-actions helpers. printResponse formats everything into one string and passes it
 * through appendForTerminal only when the descriptor is a terminal. It then writes the string in
 * kPrintBuffer-sized pieces. Only printResponse does I/O; the other functions only append to the
 * caller's string.
 */
#include "cli/print.h"

#include <unistd.h>

#include <cmath>
#include <cstdio>

#include "common/log.h"

namespace vantrel::cli {

namespace {

// Every text a client command prints for a reply.
constexpr std::string_view kErrorPrefix = "error: ";
constexpr std::string_view kUnknownError = "unknown";
constexpr std::string_view kRecordedPrefix = "recorded #";
constexpr std::string_view kTotalSuffix = " total)\n";
constexpr std::string_view kEmptyText = "(empty)\n";
constexpr std::string_view kWarningPrefix = "warning: ";
constexpr std::string_view kNoMatches = "(no matches)\n";
constexpr std::string_view kOkPrefix = "ok (";
constexpr std::string_view kNeedsReview = " needs review";
constexpr std::string_view kSupersedesPrefix = " (supersedes #";
constexpr std::string_view kRefsLabel = " refs:";
constexpr std::string_view kSuggestionArrow = " -> ";
constexpr std::string_view kActionsPrefix = "  actions: touch #";
constexpr std::string_view kSupersedeAction = ", supersede #";
constexpr std::string_view kDoneAction = ", done #";

void appendU64(std::string& out, uint64_t v) { out += std::to_string(v); }

// Lowercase digits indexed by nibble. appendEscape always writes exactly two of them, which covers
// single bytes, C0, DEL and C1 code points.
constexpr char kHex[] = "0123456789abcdef";

void appendEscape(std::string& out, std::string_view prefix, unsigned value) {
  out += prefix;
  out += kHex[(value >> 4) & 0xF];
  out += kHex[value & 0xF];
}

/// Length of the valid UTF-8 sequence at `i` (shortest form, no surrogates,
/// at most U+10FFFF), or 0 when the byte there starts none.
size_t utf8Length(std::string_view s, size_t i, unsigned& cp) {
  auto at = [&](size_t k) { return static_cast<unsigned char>(s[k]); };
  const unsigned char c = at(i);
  size_t n;
  unsigned min;
  // Stray continuation bytes (0x80 to 0xBF) fall to the last branch and return 0. So do 0xC0 and
  // 0xC1, which could only start overlong forms, and 0xF5 to 0xFF, which would exceed U+10FFFF.
  if (c < 0x80) {
    cp = c;
    return 1;
  } else if (c >= 0xC2 && c <= 0xDF) {
    n = 2, min = 0x80, cp = c & 0x1F;
  } else if (c >= 0xE0 && c <= 0xEF) {
    n = 3, min = 0x800, cp = c & 0x0F;
  } else if (c >= 0xF0 && c <= 0xF4) {
    n = 4, min = 0x10000, cp = c & 0x07;
  } else {
    return 0;
  }
  // A sequence cut off by the end of the text is invalid. Its lead byte is then escaped alone.
  if (i + n > s.size()) return 0;
  for (size_t k = 1; k < n; ++k) {
    if ((at(i + k) & 0xC0) != 0x80) return 0;
    cp = (cp << 6) | (at(i + k) & 0x3F);
  }
  // For C3 A9, cp starts at 0x03 and becomes (0x03 << 6) | 0x29 = 0xE9, which is at least 0x80, so
  // 2 is returned. For E0 80 80, cp ends at 0, below 0x800, so the overlong form is rejected.
  if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return 0;
  return n;
}

}  // namespace

void appendForTerminal(std::string& out, std::string_view text) {
  out.reserve(out.size() + text.size());
  size_t i = 0;
  while (i < text.size()) {
    unsigned cp = 0;
    const size_t n = utf8Length(text, i, cp);
    if (n == 0) {
      // Each invalid byte becomes its own escape (a stray 0xFF becomes "\xff"). The scan then
      // advances by one byte, so a valid sequence right after it still passes unchanged.
      appendEscape(out, "\\x", static_cast<unsigned char>(text[i]));
      ++i;
      continue;
    }
    if ((cp < 0x20 && cp != '\n' && cp != '\t') || cp == 0x7F) appendEscape(out, "\\x", cp);
    else if (cp >= 0x80 && cp <= 0x9F) appendEscape(out, "\\u00", cp);
    else out.append(text, i, n);
    i += n;
  }
}

void appendHitHeader(std::string& out, uint64_t id, std::string_view kind, std::string_view freshness) {
  out += '#';
  appendU64(out, id);
  out += " [";
  out += kind;
  out += "] (";
  out += freshness;
  out += ')';
}

void appendScore(std::string& out, float score) {
  if (std::isnan(score)) {
    out += "nan";  // printf would write "-nan" for a NaN with its sign bit set
    return;
  }
  char buf[64];
  // %.3f rounds, so 0.12345 prints as "0.123". On truncation snprintf returns the full length, so
  // the append is capped at the bytes actually held in buf.
  int n = std::snprintf(buf, sizeof buf, "%.3f", static_cast<double>(score));
  if (n > 0) out.append(buf, static_cast<size_t>(n) < sizeof buf ? n : sizeof buf - 1);
}

bool hitNeedsReview(const protocol::ResponseHit& hit) { return hit.stale || !hit.ref_statuses.empty(); }

void appendHit(std::string& out, const protocol::ResponseHit& hit) {
  // Computed once because it drives both the " needs review" marker on the header and the actions
  // line after the body.
  const bool review = hitNeedsReview(hit);
  appendHitHeader(out, hit.id, hit.kind, hit.freshness);
  if (review) out += kNeedsReview;
  if (hit.score != 0.0f) {  // timeline hits carry no score; -0 counts as none too
    out += ' ';
    appendScore(out, hit.score);
  }
  if (!hit.scope.empty()) {
    out += ' ';
    out += hit.scope;
  }
  if (hit.supersedes) {
    out += kSupersedesPrefix;
    appendU64(out, *hit.supersedes);
    out += ')';
  }
  if (!hit.ref_statuses.empty()) {
    out += kRefsLabel;
    for (const RefStatus& s : hit.ref_statuses) {
      out += ' ';
      out += s.status;
      out += ' ';
      out += s.ref;
      if (s.suggestion) {
        out += kSuggestionArrow;
        out += *s.suggestion;
      }
    }
  }
  out += '\n';

  // The body is copied unescaped here. Any escaping happens later, over the whole text, in
  // printResponse.
  out += "  ";
  out += hit.body;
  out += '\n';

  if (review) {
    out += kActionsPrefix;
    appendU64(out, hit.id);
    out += kSupersedeAction;
    appendU64(out, hit.id);
    if (hit.kind == "todo") {
      out += kDoneAction;
      appendU64(out, hit.id);
    }
    if (!hit.ref_statuses.empty()) appendReviewRefActions(out, hit.id);
    out += '\n';
  }
}

void formatResponse(std::string& out, const protocol::DaemonResponse& reply) {
  // A failed reply prints only its error line. A reply without a message reads "error: unknown".
  if (!reply.ok) {
    out += kErrorPrefix;
    out += reply.error ? std::string_view(*reply.error) : kUnknownError;
    out += '\n';
    return;
  }
  // Sections follow a fixed order. An id of 7 with a count of 12 prints "recorded #7 (12 total)",
  // and a missing count prints 0.
  if (reply.id) {
    out += kRecordedPrefix;
    appendU64(out, *reply.id);
    out += " (";
    appendU64(out, reply.count.value_or(0));
    out += kTotalSuffix;
  }
  if (reply.text) {
    if (reply.text->empty()) {
      out += kEmptyText;
    } else {
      out += *reply.text;
      out += '\n';
    }
  }
  if (reply.warning) {
    out += kWarningPrefix;
    out += *reply.warning;
    out += '\n';
  }
  if (reply.hits) {
    if (reply.hits->empty()) {
      out += kNoMatches;
    } else {
      for (const auto& hit : *reply.hits) appendHit(out, hit);
    }
  }
  // A warning alone does not count as content. A reply holding only a count of 3 and a warning
  // prints "warning: ..." and then "ok (3 total)".
  if (!reply.id && !reply.text && !reply.hits) {
    out += kOkPrefix;
    appendU64(out, reply.count.value_or(0));
    out += kTotalSuffix;
  }
}

Status printResponse(const protocol::DaemonResponse& reply, int fd) {
  std::string text;
  formatResponse(text, reply);
  // The decision is taken on the whole formatted text, so pipes and files receive exactly the
  // bytes formatResponse produced.
  if (::isatty(fd) == 1) {
    std::string shown;
    appendForTerminal(shown, text);
    text = std::move(shown);
  }
  // The buffer drains only when it is full and more follows; the rest goes
  // out in the final flush, whose failure is ignored.
  std::string_view rest = text;
  // For 150,000 bytes, two checked writes of 65,536 bytes go out and the last 18,928 go in the
  // unchecked final write. A text of exactly 65,536 bytes goes out entirely in the final write.
  while (rest.size() > kPrintBuffer) {
    if (!log::writeAll(fd, rest.substr(0, kPrintBuffer))) return Error::WriteFailed;
    rest.remove_prefix(kPrintBuffer);
  }
  (void)log::writeAll(fd, rest);
  return {};
}

}  // namespace vantrel::cli
