#include "common/json_scan.h"

#include <array>

namespace vantrel::json {

void KeySet::clear() {
  small.clear();
  large.clear();
  use_large = false;
}

bool KeySet::insert(std::string_view k) {
  if (use_large) return large.emplace(k).second;
  for (const std::string& s : small)
    if (s == k) return false;
  small.emplace_back(k);
  if (small.size() > 32) {
    large.reserve(small.size() * 2);
    for (std::string& s : small) large.emplace(std::move(s));
    small.clear();
    use_large = true;
  }
  return true;
}

bool Scanner::hex4(uint32_t& cp) {
  cp = 0;
  for (int i = 0; i < 4; ++i) {
    if (p >= end) return syntaxError();
    const int d = hexDigit(*p);
    if (d < 0) return fail(Error::SyntaxError);
    ++p;
    cp = cp * 16 + static_cast<uint32_t>(d);
  }
  return true;
}

namespace {

// The bytes that end a run of a string's plain bytes: the quote, the
// backslash and the control bytes.
constexpr std::array<bool, 256> kRunEnd = [] {
  std::array<bool, 256> t{};
  for (int c = 0; c < 0x20; ++c) t[c] = true;
  t['"'] = t['\\'] = true;
  return t;
}();

}  // namespace

// Hot path: every key of a 63,091-token vocabulary and every string of the
// state file. Runs of plain bytes are found with one table look-up a byte and
// copied whole; only a run that holds a byte above 0x7F is checked for UTF-8.
bool Scanner::string(std::string& out) {
  ++p;
  for (;;) {
    const char* run = p;
    const char* q = p;
    unsigned char seen = 0;
    while (q < end) {
      auto c = static_cast<unsigned char>(*q);
      if (kRunEnd[c]) break;
      seen |= c;
      ++q;
    }
    p = q;
    std::string_view raw(run, static_cast<size_t>(q - run));
    if ((seen & 0x80) && !isValidUtf8(raw)) return syntaxError();
    out.append(raw);
    if (p >= end) return syntaxError();
    char c = *p;
    if (c == '"') {
      ++p;
      return true;
    }
    if (c != '\\') return fail(Error::SyntaxError);  // a raw control byte
    ++p;
    if (p >= end) return syntaxError();
    switch (*p++) {
      case '"': out.push_back('"'); break;
      case '\\': out.push_back('\\'); break;
      case '/': out.push_back('/'); break;
      case 'b': out.push_back('\b'); break;
      case 'f': out.push_back('\f'); break;
      case 'n': out.push_back('\n'); break;
      case 'r': out.push_back('\r'); break;
      case 't': out.push_back('\t'); break;
      case 'u': {
        uint32_t cp;
        if (!hex4(cp)) return false;
        if (cp >= 0xDC00 && cp <= 0xDFFF) return fail(Error::SyntaxError);
        if (cp >= 0xD800 && cp <= 0xDBFF) {
          if (!literal("\\u")) return false;
          uint32_t lo;
          if (!hex4(lo)) return false;
          if (lo < 0xDC00 || lo > 0xDFFF) return fail(Error::SyntaxError);
          cp = 0x10000 + ((cp - 0xD800) << 10) + (lo - 0xDC00);
        }
        appendUtf8(out, cp);
        break;
      }
      default: return fail(Error::SyntaxError);
    }
  }
}

bool Scanner::skip() {
  ws();
  if (p >= end) return syntaxError();
  switch (*p) {
    case '{': return object([this](std::string_view) { return skip(); });
    case '[': return array([this] { return skip(); });
    case '"':
      skipped_.clear();
      return string(skipped_);
    case 't': return literal("true");
    case 'f': return literal("false");
    case 'n': return literal("null");
    default: {
      std::string_view lit;
      return number(lit);
    }
  }
}

}  // namespace vantrel::json
