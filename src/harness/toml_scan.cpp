#include "harness/toml_scan.h"

#include <optional>

#include "common/json_scan.h"

namespace vantrel::install {

namespace {

bool isBlank(char c) { return c == ' ' || c == '\t'; }

void skipBlanks(std::string_view s, size_t& p) {
  while (p < s.size() && isBlank(s[p])) ++p;
}

// Bare keys are ASCII letters, digits, "_" and "-"; bytes beyond ASCII are
// let in too, as newer TOML drafts allow letters of any script.
bool isBareKeyChar(char c) {
  const auto u = static_cast<unsigned char>(c);
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' ||
         c == '-' || u >= 0x80;
}

// The escape at s[p] == '\\' inside a basic string, appended decoded; moves
// `p` past it. One TOML does not know stays as written, so that it can never
// spell another key.
void readEscape(std::string_view s, size_t& p, std::string& out) {
  if (p + 1 >= s.size() || s[p + 1] == '\n') {
    out.push_back('\\');
    ++p;
    return;
  }
  const char e = s[p + 1];
  const char* simple = nullptr;
  switch (e) {
    case 'b': simple = "\b"; break;
    case 't': simple = "\t"; break;
    case 'n': simple = "\n"; break;
    case 'f': simple = "\f"; break;
    case 'r': simple = "\r"; break;
    case 'e': simple = "\x1b"; break;
    case '"': simple = "\""; break;
    case '\\': simple = "\\"; break;
    default: break;
  }
  if (simple) {
    out.append(simple);
    p += 2;
    return;
  }
  const size_t digits = e == 'x' ? 2 : e == 'u' ? 4 : e == 'U' ? 8 : 0;
  uint32_t cp = 0;
  bool ok = digits > 0 && p + 2 + digits <= s.size();
  for (size_t i = 0; ok && i < digits; ++i) {
    const int h = json::hexDigit(s[p + 2 + i]);
    if (h < 0) ok = false;
    else cp = (cp << 4) | static_cast<uint32_t>(h);
  }
  if (ok && cp <= 0x10FFFF && !(cp >= 0xD800 && cp <= 0xDFFF)) {
    json::appendUtf8(out, cp);
    p += 2 + digits;
    return;
  }
  out.append(s.substr(p, 2));
  p += 2;
}

// One part of a key at `p`: bare, "basic" or 'literal', on one line. Nothing
// when none starts there or a quoted one is not closed on its line.
std::optional<std::string> readKeyPart(std::string_view s, size_t& p) {
  if (p >= s.size()) return std::nullopt;
  std::string out;
  const char q = s[p];
  if (q == '"' || q == '\'') {
    size_t i = p + 1;
    while (i < s.size() && s[i] != '\n') {
      if (s[i] == q) {
        p = i + 1;
        return out;
      }
      if (q == '"' && s[i] == '\\') {
        readEscape(s, i, out);
      } else {
        out.push_back(s[i]);
        ++i;
      }
    }
    return std::nullopt;
  }
  while (p < s.size() && isBareKeyChar(s[p])) out.push_back(s[p++]);
  if (out.empty()) return std::nullopt;
  return out;
}

// A dotted key at `p`, blanks allowed around the dots; `p` ends just past
// its last part.
std::optional<std::vector<std::string>> readKeyPath(std::string_view s, size_t& p) {
  std::vector<std::string> parts;
  size_t i = p;
  for (;;) {
    skipBlanks(s, i);
    std::optional<std::string> part = readKeyPart(s, i);
    if (!part) return std::nullopt;
    parts.push_back(std::move(*part));
    size_t j = i;
    skipBlanks(s, j);
    if (j < s.size() && s[j] == '.') {
      i = j + 1;
      continue;
    }
    p = i;
    return parts;
  }
}

// Past the string starting at `p` (any of the four kinds). A one-line string
// left open stops at its line's end; a multi-line one left open at the end
// of the text sets `open`.
void skipString(std::string_view s, size_t& p, bool& open) {
  const char q = s[p];
  if (s.substr(p, 3) == std::string_view(q == '"' ? "\"\"\"" : "'''")) {
    size_t i = p + 3;
    while (i < s.size()) {
      if (q == '"' && s[i] == '\\') {
        i += 2;
        continue;
      }
      if (s[i] != q) {
        ++i;
        continue;
      }
      size_t run = 0;
      while (i + run < s.size() && s[i + run] == q) ++run;
      i += run;
      // Up to two quotes may end the content just before the closing three.
      if (run >= 3) {
        p = i;
        return;
      }
    }
    p = s.size();
    open = true;
    return;
  }
  size_t i = p + 1;
  while (i < s.size() && s[i] != '\n') {
    if (s[i] == q) {
      p = i + 1;
      return;
    }
    i += q == '"' && s[i] == '\\' && i + 1 < s.size() && s[i + 1] != '\n' ? 2 : 1;
  }
  p = i;
}

// Past a value's strings, arrays and inline tables, which may run over
// lines; a plain value (number, date, boolean) is left to the rest of its
// line. Sets `open` when the text ends inside one.
void skipValue(std::string_view s, size_t& p, bool& open) {
  size_t depth = 0;
  while (p < s.size()) {
    const char c = s[p];
    if (c == '"' || c == '\'') {
      skipString(s, p, open);
      if (open || depth == 0) return;
      continue;
    }
    if (depth == 0) {
      if (c != '[' && c != '{') return;
      depth = 1;
      ++p;
      continue;
    }
    if (c == '#') {
      while (p < s.size() && s[p] != '\n') ++p;
      continue;
    }
    if (c == '[' || c == '{') {
      ++depth;
    } else if ((c == ']' || c == '}') && --depth == 0) {
      ++p;
      return;
    }
    ++p;
  }
  if (depth > 0) open = true;
}

// The statement starting at `p`; values are followed over lines only when
// `whole_values`.
TomlStatement readStatement(std::string_view s, size_t p, bool whole_values, bool& open) {
  TomlStatement st;
  st.begin = p;
  size_t i = p;
  skipBlanks(s, i);
  if (i < s.size() && s[i] == '[') {
    st.kind = TomlStatement::Kind::Header;
    ++i;
    st.array = i < s.size() && s[i] == '[';
    if (st.array) ++i;
    if (auto key = readKeyPath(s, i)) {
      skipBlanks(s, i);
      const std::string_view close = st.array ? "]]" : "]";
      if (s.substr(i, close.size()) == close) {
        st.key = std::move(*key);
        st.key_read = true;
        i += close.size();
      }
    }
  } else if (i < s.size() && s[i] != '#' && s[i] != '\r' && s[i] != '\n') {
    if (auto key = readKeyPath(s, i)) {
      skipBlanks(s, i);
      if (i < s.size() && s[i] == '=') {
        st.kind = TomlStatement::Kind::KeyValue;
        st.key = std::move(*key);
        ++i;
        skipBlanks(s, i);
        if (whole_values) skipValue(s, i, open);
      }
    }
  }
  // A comment, or whatever else stands there, belongs to the statement.
  const size_t nl = s.find('\n', i);
  st.end = nl == std::string_view::npos ? s.size() : nl + 1;
  return st;
}

std::vector<TomlStatement> scan(std::string_view text, bool whole_values, bool& open) {
  std::vector<TomlStatement> out;
  size_t p = 0;
  while (p < text.size() && !open) {
    out.push_back(readStatement(text, p, whole_values, open));
    p = out.back().end;
  }
  return out;
}

}  // namespace

std::vector<TomlStatement> tomlStatements(std::string_view text) {
  bool open = false;
  std::vector<TomlStatement> out = scan(text, true, open);
  if (!open) return out;
  bool never = false;
  return scan(text, false, never);
}

}  // namespace vantrel::install
