// A pull scanner over one JSON document in memory, for the readers that fill
// their records straight from large texts (the state file, tokenizer.json)
// rather than through a tree or the event interface; the JSON layer's parse
// is built on it too. Strict syntax and UTF-8, \u escapes with surrogate
// pairs, no raw control bytes, nesting bounded by kMaxDepth, and a key
// repeated within one object refused at any depth. Number literals come back
// as text for parseU64Literal / parseF32Literal and are checked for their
// grammar only, never their size. The caller walks the document and keeps
// its own record logic.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "common/error.h"
#include "common/json.h"

namespace vantrel::json {

/// Keys met in one open object. Most objects are small and scan a vector; a
/// large one (a skipped unknown value can be anything) moves to a hash set.
struct KeySet {
  std::vector<std::string> small;
  std::unordered_set<std::string> large;
  bool use_large = false;

  void clear();
  /// False when the key is already there.
  bool insert(std::string_view k);
};

/// The value of one hexadecimal digit, else -1.
inline int hexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

/// Appends the UTF-8 form of a code point; surrogates and values above
/// 0x10FFFF append nothing.
inline void appendUtf8(std::string& out, uint32_t cp) {
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    if (cp >= 0xD800 && cp <= 0xDFFF) return;
    out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp <= 0x10FFFF) {
    out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

/// Reads one document front to back. Every function that returns false has
/// set `error`: UnexpectedEndOfInput whenever the input ran out where more
/// was due (also inside a string or number, which parse calls a
/// SyntaxError), else SyntaxError, DuplicateField, NestingTooDeep, or what a
/// caller's callback passed to fail(). After a failure the scanner is spent.
/// The text must outlive the scanner; number literals point into it.
struct Scanner {
  explicit Scanner(std::string_view text) : p(text.data()), end(text.data() + text.size()) {}

  const char* p;    ///< the next byte to read
  const char* end;  ///< one past the document's last byte
  Error error = Error::SyntaxError;

  bool fail(Error e) {
    error = e;
    return false;
  }
  /// A syntax fault at p: running out of input is reported as such.
  bool syntaxError() { return fail(p >= end ? Error::UnexpectedEndOfInput : Error::SyntaxError); }

  void ws() {
    const char* q = p;
    while (q < end && (*q == ' ' || *q == '\n' || *q == '\r' || *q == '\t')) ++q;
    p = q;
  }
  /// Skips whitespace; whether the next byte is c (not consumed).
  bool at(char c) {
    ws();
    return p < end && *p == c;
  }
  /// Skips whitespace; the next byte (not consumed), or 0 at the end.
  char peek() {
    ws();
    return p < end ? *p : '\0';
  }
  /// Skips whitespace; true when nothing follows (the document's end).
  bool atEnd() {
    ws();
    return p >= end;
  }
  static bool digit(char c) { return c >= '0' && c <= '9'; }

  /// The exact word (true, false, null) at p.
  bool literal(std::string_view word) {
    for (char c : word) {
      if (p >= end) return syntaxError();
      if (*p != c) return fail(Error::SyntaxError);
      ++p;
    }
    return true;
  }

  /// A number at p (no whitespace skipped); `lit` is its text as written.
  // Hot path: the state file holds five million of these. The walk runs on a
  // local cursor, so the compiler keeps it in a register instead of storing
  // the member at every digit.
  bool number(std::string_view& lit) {
    const char* q = p;
    const char* const e = end;
    auto stop = [&](Error err) {
      p = q;
      return fail(err);
    };
    if (q < e && *q == '-') ++q;
    if (q >= e) return stop(Error::UnexpectedEndOfInput);
    if (*q == '0') {
      ++q;
    } else if (digit(*q)) {
      while (q < e && digit(*q)) ++q;
    } else {
      return stop(Error::SyntaxError);
    }
    if (q < e && *q == '.') {
      ++q;
      if (q >= e) return stop(Error::UnexpectedEndOfInput);
      if (!digit(*q)) return stop(Error::SyntaxError);
      while (q < e && digit(*q)) ++q;
    }
    if (q < e && (*q == 'e' || *q == 'E')) {
      ++q;
      if (q < e && (*q == '+' || *q == '-')) ++q;
      if (q >= e) return stop(Error::UnexpectedEndOfInput);
      if (!digit(*q)) return stop(Error::SyntaxError);
      while (q < e && digit(*q)) ++q;
    }
    lit = std::string_view(p, static_cast<size_t>(q - p));
    p = q;
    return true;
  }

  /// A string, p on its opening quote; appends the decoded bytes to out.
  bool string(std::string& out);

  /// Any value, read for its syntax only (repeated keys inside it included).
  bool skip();

  /// Members of an object, p on its '{'. Each key is decoded, checked against
  /// the object's earlier keys (DuplicateField), and handed to member(key),
  /// which must read the value (p on its first byte) and return false on
  /// failure. The key's bytes stay valid only until the value is read.
  template <class F>
  bool object(F&& member) {
    if (!enter()) return false;
    const size_t level = static_cast<size_t>(depth_);
    if (keys_.size() <= level) keys_.resize(level + 1);
    keys_[level].clear();
    return members([&] {
      key_.clear();
      if (!string(key_)) return false;
      if (!keys_[level].insert(key_)) return fail(Error::DuplicateField);
      return true;
    }, [&] { return member(std::string_view(key_)); });
  }

  /// An object too large for a key set (a vocabulary), p on its '{': each
  /// key's decoded bytes are appended to `keys` and NOT checked for repeats
  /// (the caller must); member(offset of the key in `keys`) reads the value.
  template <class F>
  bool objectKeysInto(std::string& keys, F&& member) {
    if (!enter()) return false;
    size_t at_key = 0;
    return members([&] {
      at_key = keys.size();
      return string(keys);
    }, [&] { return member(at_key); });
  }

  /// Items of an array, p on its '['; item() reads each one (p on its first byte).
  template <class F>
  bool array(F&& item) {
    if (!enter()) return false;
    ++p;
    if (at(']')) return leave();
    for (;;) {
      ws();
      if (!item()) return false;
      ws();
      if (p < end && *p == ',') {
        ++p;
        continue;
      }
      if (p < end && *p == ']') return leave();
      return syntaxError();
    }
  }

 private:
  bool enter() {
    if (++depth_ > kMaxDepth) return fail(Error::NestingTooDeep);
    return true;
  }
  bool leave() {
    ++p;
    --depth_;
    return true;
  }
  // The walk of an object's members after enter(), p on its '{'.
  template <class K, class V>
  bool members(K&& key, V&& value) {
    ++p;
    if (at('}')) return leave();
    for (;;) {
      if (!at('"')) return syntaxError();
      if (!key()) return false;
      if (!at(':')) return syntaxError();
      ++p;
      ws();
      if (!value()) return false;
      ws();
      if (p < end && *p == ',') {
        ++p;
        continue;
      }
      if (p < end && *p == '}') return leave();
      return syntaxError();
    }
  }
  bool hex4(uint32_t& cp);

  int depth_ = 0;
  std::vector<KeySet> keys_;  ///< by depth: the keys of each open object
  std::string key_;
  std::string skipped_;  ///< a skipped string's bytes
};

}  // namespace vantrel::json
