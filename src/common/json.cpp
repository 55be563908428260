/*
 * Builds and edits Value trees, parses by driving the scanner, converts number literals, checks
 * and repairs UTF-8, and writes minified JSON. parse runs parseSax with a TreeBuilder. parseSax
 * strips a byte-order mark, lets emit turn each scanned token of one value into a Handler
 * callback, and then requires that nothing follows. The typed readers take Number or String values
 * and pass their text to the literal parsers, which split the decimal and check its range.
 */
#include "common/json.h"

#include <charconv>
#include <cmath>
#include <cstring>
#include <limits>
#include <new>

#include "common/json_scan.h"

namespace vantrel::json {

// ---- Value -----------------------------------------------------------------

const Value* Value::find(std::string_view key) const {
  // A linear scan that returns the first match; a tree built with add can hold a key twice, and
  // find and set then reach only the first.
  if (type != Type::Object) return nullptr;
  for (const auto& m : members)
    if (m.first == key) return &m.second;
  return nullptr;
}

Value* Value::find(std::string_view key) {
  return const_cast<Value*>(static_cast<const Value*>(this)->find(key));
}

Value Value::fromBool(bool b) {
  Value v;
  v.type = Type::Bool;
  v.boolean = b;
  return v;
}
Value Value::fromString(std::string s) {
  Value v;
  v.type = Type::String;
  v.text = std::move(s);
  return v;
}
// The literal is stored unchecked and writeValue copies it out verbatim, so it must already be
// valid JSON number text.
Value Value::fromNumberText(std::string literal) {
  Value v;
  v.type = Type::Number;
  v.text = std::move(literal);
  return v;
}
// Plain decimal digits, so readU64 reads back the same value exactly, all 64 bits included.
Value Value::fromU64(uint64_t n) {
  std::string s;
  writeU64(s, n);
  return fromNumberText(std::move(s));
}
Value Value::fromI64(int64_t n) {
  std::string s;
  writeI64(s, n);
  return fromNumberText(std::move(s));
}
Value Value::array() {
  Value v;
  v.type = Type::Array;
  return v;
}
Value Value::object() {
  Value v;
  v.type = Type::Object;
  return v;
}
Value& Value::add(std::string key, Value v) {
  // The returned reference points into members; a later append may reallocate the vector and leave
  // it dangling, and the same holds for push and items.
  members.emplace_back(std::move(key), std::move(v));
  return members.back().second;
}
Value& Value::set(std::string_view key, Value v) {
  if (Value* existing = find(key)) {
    *existing = std::move(v);
    return *existing;
  }
  return add(std::string(key), std::move(v));
}
bool Value::erase(std::string_view key) {
  for (auto it = members.begin(); it != members.end(); ++it) {
    if (it->first == key) {
      members.erase(it);
      return true;
    }
  }
  return false;
}
Value& Value::push(Value v) {
  items.push_back(std::move(v));
  return items.back();
}

// ---- Reading -----------------------------------------------------------------

namespace {

// Builds a tree; the stack holds the open containers.
struct TreeBuilder final : Handler {
  Value root;
  // Pointers into the tree. While a container is open, every new value goes into it and never into
  // an enclosing container's vector, so no pointer here is moved by a reallocation.
  std::vector<Value*> stack;

  Value& place(Value v) {
    if (stack.empty()) {
      root = std::move(v);
      return root;
    }
    Value* top = stack.back();
    if (top->type == Type::Array) return top->push(std::move(v));
    // Object: the key was added with a null value; fill it.
    top->members.back().second = std::move(v);
    return top->members.back().second;
  }

  bool null() override { place(Value{}); return true; }
  bool boolean(bool v) override { place(Value::fromBool(v)); return true; }
  bool number(std::string_view lit) override { place(Value::fromNumberText(std::string(lit))); return true; }
  bool string(std::string_view s) override { place(Value::fromString(std::string(s))); return true; }
  bool beginObject() override {
    // The pointer is taken to the object where place stored it inside the tree, not to a
    // temporary.
    stack.push_back(&place(Value::object()));
    return true;
  }
  bool key(std::string_view k) override {
    // A null placeholder that the next value event overwrites through place.
    stack.back()->members.emplace_back(std::string(k), Value{});
    return true;
  }
  bool endObject() override { stack.pop_back(); return true; }
  bool beginArray() override {
    stack.push_back(&place(Value::array()));
    return true;
  }
  bool endArray() override { stack.pop_back(); return true; }
};

// One value at s.p (after whitespace), its events handed to h. The scanner
// bounds the depth, so the recursion is bounded too. Numbers reach the handler
// as written, whatever their size: each reader decides what a number beyond
// its type's range means.
bool emit(Scanner& s, Handler& h, std::string& text) {
  // A false from the handler goes to s.fail along with the handler's own error, so the walk stops
  // when the handler chooses.
  auto forward = [&](bool ok) { return ok || s.fail(h.error); };
  if (s.atEnd()) return s.syntaxError();
  switch (*s.p) {
    case '{':
      // The scanner calls this lambda once per key; the key event comes first, then that member's
      // value, emitted recursively.
      return forward(h.beginObject()) &&
             s.object([&](std::string_view k) { return forward(h.key(k)) && emit(s, h, text); }) &&
             forward(h.endObject());
    case '[':
      return forward(h.beginArray()) && s.array([&] { return emit(s, h, text); }) && forward(h.endArray());
    case '"':
      // One buffer serves every string, so the view given to the handler is valid only during that
      // callback; TreeBuilder copies it.
      text.clear();
      return s.string(text) && forward(h.string(text));
    case 't': return s.literal("true") && forward(h.boolean(true));
    case 'f': return s.literal("false") && forward(h.boolean(false));
    case 'n': return s.literal("null") && forward(h.null());
    default: {
      std::string_view lit;
      return s.number(lit) && forward(h.number(lit));
    }
  }
}

}  // namespace

Status parseSax(std::string_view text, Handler& handler) {
  // Files saved by some editors begin with a byte-order mark; the one reader
  // that must refuse it (a socket request line) looks before parsing.
  if (text.starts_with(kUtf8Bom)) text.remove_prefix(kUtf8Bom.size());
  Scanner s(text);
  std::string scratch;
  // A failed allocation in the scanner or the handler becomes OutOfMemory instead of an escaping
  // exception.
  try {
    if (!emit(s, handler, scratch)) return s.error;
  } catch (const std::bad_alloc&) {
    return Error::OutOfMemory;
  }
  if (!s.atEnd()) return Error::SyntaxError;
  return {};
}

Result<Value> parse(std::string_view text) {
  TreeBuilder b;
  VT_TRY(parseSax(text, b));
  return std::move(b.root);
}

// ---- Number literals -------------------------------------------------------------

namespace {

struct Decimal {
  bool negative = false;
  std::string_view intDigits;
  std::string_view fracDigits;
  int64_t exp = 0;  // saturated
};

// Splits a JSON number literal; false when it is not one.
bool splitDecimal(std::string_view s, Decimal& d) {
  // JSON number grammar: an optional "-" but no "+", no leading zero ("01" fails, "0" passes), and
  // a digit after any point and after e. "-12.50e3" splits into negative, "12", "50" and exponent
  // 3.
  size_t i = 0;
  if (i < s.size() && s[i] == '-') {
    d.negative = true;
    ++i;
  }
  size_t start = i;
  while (i < s.size() && s[i] >= '0' && s[i] <= '9') ++i;
  if (i == start) return false;
  if (i - start > 1 && s[start] == '0') return false;
  d.intDigits = s.substr(start, i - start);
  if (i < s.size() && s[i] == '.') {
    size_t f = ++i;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9') ++i;
    if (i == f) return false;
    d.fracDigits = s.substr(f, i - f);
  }
  if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
    ++i;
    bool eneg = false;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) eneg = s[i++] == '-';
    size_t e = i;
    int64_t v = 0;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9') {
      // Once the exponent reaches a billion, further digits are consumed but no longer added, so a
      // huge exponent saturates instead of overflowing.
      if (v < 1'000'000'000) v = v * 10 + (s[i] - '0');
      ++i;
    }
    if (i == e) return false;
    d.exp = eneg ? -v : v;
  }
  return i == s.size();
}

// The exact integer magnitude of a decimal literal, when it is integral.
Result<uint64_t> integralMagnitude(const Decimal& d) {
  std::string digits;
  digits.reserve(d.intDigits.size() + d.fracDigits.size());
  digits.append(d.intDigits);
  digits.append(d.fracDigits);
  // The value is digits times 10^exp10. "12.50e3" gives digits "1250" and exp10 3 - 2 = 1, so
  // 12500.
  int64_t exp10 = d.exp - static_cast<int64_t>(d.fracDigits.size());
  size_t nz = digits.find_first_not_of('0');
  // All zeros is 0 whatever the exponent, so "0e999999" never builds a long string.
  if (nz == std::string::npos) return uint64_t{0};
  digits.erase(0, nz);
  if (exp10 < 0) {
    uint64_t drop = static_cast<uint64_t>(-exp10);
    // Leading zeros are gone, so the first digit is nonzero and dropping every digit would lose
    // it: "0.5" leaves "5" with one digit to drop.
    if (drop >= digits.size()) return Error::InvalidCharacter;  // nonzero digits after the point
    for (size_t k = digits.size() - drop; k < digits.size(); ++k)
      if (digits[k] != '0') return Error::InvalidCharacter;
    digits.resize(digits.size() - drop);
  } else {
    // A uint64 has at most 20 digits, so a longer result is Overflow before any zeros are
    // appended, which also stops a saturated exponent from allocating billions of bytes.
    if (static_cast<uint64_t>(exp10) + digits.size() > 20) return Error::Overflow;
    digits.append(static_cast<size_t>(exp10), '0');
  }
  uint64_t v = 0;
  auto r = std::from_chars(digits.data(), digits.data() + digits.size(), v);
  if (r.ec == std::errc::result_out_of_range) return Error::Overflow;
  if (r.ec != std::errc() || r.ptr != digits.data() + digits.size()) return Error::InvalidCharacter;
  return v;
}

}  // namespace

Result<uint64_t> parseU64Literal(std::string_view s) {
  Decimal d;
  if (!splitDecimal(s, d)) return Error::InvalidCharacter;
  VT_ASSIGN(uint64_t mag, integralMagnitude(d));
  // Among negatives only zero ("-0", "-0.0") fits an unsigned type.
  if (d.negative && mag != 0) return Error::Overflow;
  return mag;
}

Result<int64_t> parseI64Literal(std::string_view s) {
  Decimal d;
  if (!splitDecimal(s, d)) return Error::InvalidCharacter;
  VT_ASSIGN(uint64_t mag, integralMagnitude(d));
  if (d.negative) {
    // The magnitude may reach 2^63 for INT64_MIN; 0 - mag wraps in unsigned arithmetic, and the
    // conversion to int64_t yields the negative value.
    if (mag > (uint64_t{1} << 63)) return Error::Overflow;
    return static_cast<int64_t>(0 - mag);
  }
  if (mag > static_cast<uint64_t>(INT64_MAX)) return Error::Overflow;
  return static_cast<int64_t>(mag);
}

namespace {

// Whether a literal that from_chars found out of range lies below the
// smallest magnitude of the type rather than above the largest: the decimal
// exponent of its first significant digit is negative.
bool belowRange(std::string_view s) {
  size_t i = (!s.empty() && s[0] == '-') ? 1 : 0;
  // first is the position of the first nonzero digit and point the number of digits before the
  // ".", so that digit has decimal exponent point - 1 - first + exp. "0.00012e-40" gives 1 - 1 - 4
  // - 40 = -44, below; "1e400" gives 400, above.
  int64_t digits = 0, point = -1, first = -1;
  for (; i < s.size(); ++i) {
    char c = s[i];
    if (c == '.') {
      point = digits;
      continue;
    }
    if (c < '0' || c > '9') break;
    if (first < 0 && c != '0') first = digits;
    ++digits;
  }
  if (point < 0) point = digits;
  int64_t exp = 0;
  if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
    ++i;
    bool neg = false;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) neg = s[i++] == '-';
    for (; i < s.size() && s[i] >= '0' && s[i] <= '9'; ++i)
      if (exp < 1'000'000'000) exp = exp * 10 + (s[i] - '0');
    if (neg) exp = -exp;
  }
  return first < 0 || point - 1 - first + exp < 0;
}

// A decimal read as the nearest value of F: below the range that is zero
// with the literal's sign, above it infinity with that sign. The program's
// formats take any JSON number here, so none is refused for its size.
template <class F>
Result<F> parseFloatLiteral(std::string_view s) {
  F f = 0;
  // from_chars also reads text that splitDecimal refuses, such as "nan", "inf", ".5" or "1.", but
  // not a leading "+" or blank, and it must consume the whole text.
  auto r = std::from_chars(s.data(), s.data() + s.size(), f);
  if (s.empty() || r.ec == std::errc::invalid_argument || r.ptr != s.data() + s.size())
    return Error::InvalidCharacter;
  if (r.ec == std::errc::result_out_of_range) {
    // On out of range, from_chars leaves f unchanged, so the result is built here: for float,
    // "1e-50" gives 0 and "-1e50" gives negative infinity.
    F magnitude = belowRange(s) ? F(0) : std::numeric_limits<F>::infinity();
    return s[0] == '-' ? -magnitude : magnitude;
  }
  if (r.ec != std::errc()) return Error::InvalidCharacter;
  return f;
}

}  // namespace

Result<float> parseF32Literal(std::string_view s) { return parseFloatLiteral<float>(s); }
Result<double> parseF64Literal(std::string_view s) { return parseFloatLiteral<double>(s); }

Result<uint64_t> readU64(const Value& v) {
  // A JSON string holding a number is read by the same rules, so the string "7" gives 7.
  if (v.type != Type::Number && v.type != Type::String) return Error::TypeMismatch;
  return parseU64Literal(v.text);
}
Result<int64_t> readI64(const Value& v) {
  if (v.type != Type::Number && v.type != Type::String) return Error::TypeMismatch;
  return parseI64Literal(v.text);
}
Result<float> readF32(const Value& v) {
  if (v.type != Type::Number && v.type != Type::String) return Error::TypeMismatch;
  return parseF32Literal(v.text);
}
Result<double> readF64(const Value& v) {
  if (v.type != Type::Number && v.type != Type::String) return Error::TypeMismatch;
  return parseF64Literal(v.text);
}
Result<std::string> readString(const Value& v) {
  // An array of byte values is the form writeString uses for invalid UTF-8. Each element must be a
  // Number from 0 to 255, and [104,105] gives "hi".
  if (v.type == Type::String) return v.text;
  if (v.type != Type::Array) return Error::TypeMismatch;
  std::string out;
  out.reserve(v.items.size());
  for (const Value& b : v.items) {
    if (b.type != Type::Number) return Error::TypeMismatch;
    auto n = parseU64Literal(b.text);
    if (!n || *n > 255) return Error::TypeMismatch;
    out.push_back(static_cast<char>(*n));
  }
  return out;
}
Result<bool> readBool(const Value& v) {
  if (v.type != Type::Bool) return Error::TypeMismatch;
  return v.boolean;
}

// ---- UTF-8 -------------------------------------------------------------------

namespace {

// Length of the valid UTF-8 sequence at s[i], or 0 when the bytes there do
// not start one. Follows the Unicode well-formed byte table exactly.
size_t utf8SeqLen(std::string_view s, size_t i, size_t* validPrefix = nullptr) {
  auto at = [&](size_t k) { return static_cast<unsigned char>(s[k]); };
  unsigned char c = at(i);
  if (validPrefix) *validPrefix = 1;
  if (c < 0x80) return 1;
  size_t n;
  unsigned char lo = 0x80, hi = 0xBF;
  // The second-byte bounds rule out overlong forms (E0, F0), surrogates (ED) and code points above
  // U+10FFFF (F4); C0, C1, F5 to FF and bare continuation bytes start nothing.
  if (c >= 0xC2 && c <= 0xDF) n = 2;
  else if (c == 0xE0) { n = 3; lo = 0xA0; }
  else if (c >= 0xE1 && c <= 0xEC) n = 3;
  else if (c == 0xED) { n = 3; hi = 0x9F; }
  else if (c >= 0xEE && c <= 0xEF) n = 3;
  else if (c == 0xF0) { n = 4; lo = 0x90; }
  else if (c >= 0xF1 && c <= 0xF3) n = 4;
  else if (c == 0xF4) { n = 4; hi = 0x8F; }
  else return 0;
  for (size_t k = 1; k < n; ++k) {
    // A sequence cut off by the end of input is invalid, and validPrefix counts the bytes that did
    // match.
    if (i + k >= s.size()) return 0;
    unsigned char b = at(i + k);
    unsigned char l = k == 1 ? lo : 0x80, h = k == 1 ? hi : 0xBF;
    if (b < l || b > h) return 0;
    if (validPrefix) *validPrefix = k + 1;
  }
  return n;
}

}  // namespace

bool isValidUtf8(std::string_view s) {
  size_t i = 0;
  while (i < s.size()) {
    if (static_cast<unsigned char>(s[i]) < 0x80) {
      ++i;
      continue;
    }
    size_t n = utf8SeqLen(s, i);
    if (n == 0) return false;
    i += n;
  }
  return true;
}

std::string toValidUtf8(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  size_t i = 0;
  while (i < s.size()) {
    size_t prefix = 1;
    size_t n = utf8SeqLen(s, i, &prefix);
    // For "\xE2\x82A" the two matching bytes give one replacement and "A" is kept; "\xC0\xAF"
    // gives two, since C0 starts nothing.
    if (n == 0) {
      out.append("\xEF\xBF\xBD");
      // A well-begun but broken sequence is one maximal subpart: one U+FFFD.
      i += prefix;
    } else {
      out.append(s.substr(i, n));
      i += n;
    }
  }
  return out;
}

// ---- Writing -------------------------------------------------------------------

void writeEscaped(std::string& out, std::string_view s) {
  static const char* hex = "0123456789abcdef";
  out.push_back('"');
  // run marks the first byte not yet copied, so plain stretches are appended in one piece.
  size_t run = 0;
  for (size_t i = 0; i < s.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (c >= 0x20 && c != '"' && c != '\\') continue;
    out.append(s.substr(run, i - run));
    run = i + 1;
    switch (c) {
      case '"': out.append("\\\""); break;
      case '\\': out.append("\\\\"); break;
      case '\b': out.append("\\b"); break;
      case '\f': out.append("\\f"); break;
      case '\n': out.append("\\n"); break;
      case '\r': out.append("\\r"); break;
      case '\t': out.append("\\t"); break;
      default:
        out.append("\\u00");
        out.push_back(hex[c >> 4]);
        out.push_back(hex[c & 15]);
    }
  }
  out.append(s.substr(run));
  out.push_back('"');
}

void writeString(std::string& out, std::string_view s) {
  if (isValidUtf8(s)) {
    writeEscaped(out, s);
    return;
  }
  // Each byte becomes a decimal number, so "\xFF\x41" is written as [255,65], which readString
  // turns back into the same bytes.
  out.push_back('[');
  for (size_t i = 0; i < s.size(); ++i) {
    if (i) out.push_back(',');
    writeU64(out, static_cast<unsigned char>(s[i]));
  }
  out.push_back(']');
}

void writeStringLossy(std::string& out, std::string_view s) {
  if (isValidUtf8(s)) {
    writeEscaped(out, s);
  } else {
    writeEscaped(out, toValidUtf8(s));
  }
}

void writeU64(std::string& out, uint64_t v) {
  // 24 bytes hold the longest output: 20 digits for the uint64 maximum, or "-9223372036854775808".
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  out.append(buf, r.ptr);
}

void writeI64(std::string& out, int64_t v) {
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  out.append(buf, r.ptr);
}

void writeF64(std::string& out, double v) {
  // The strings "nan", "inf" and "-inf" read back through readF64, which also parses string
  // contents.
  if (std::isnan(v)) {
    out.append("\"nan\"");
    return;
  }
  if (std::isinf(v)) {
    out.append(v > 0 ? "\"inf\"" : "\"-inf\"");
    return;
  }
  // The longest fixed form is a minus sign, "0." and 323 zeros before the last digit of the
  // smallest subnormal, which fits well under 400 bytes.
  char buf[400];
  // With no precision given, to_chars writes the shortest text that reads back to the same double.
  auto r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed);
  std::string_view txt(buf, r.ptr - buf);
  // "-0" would read back as the integer 0 and lose its sign.
  if (txt == "-0") txt = "-0.0";
  out.append(txt);
}

void writeF32(std::string& out, float v) { writeF64(out, static_cast<double>(v)); }

void writeValue(std::string& out, const Value& v, bool lossy) {
  switch (v.type) {
    case Type::Null: out.append("null"); break;
    case Type::Bool: out.append(v.boolean ? "true" : "false"); break;
    case Type::Number: out.append(v.text); break;
    case Type::String:
      if (lossy) writeStringLossy(out, v.text);
      else writeString(out, v.text);
      break;
    case Type::Array: {
      out.push_back('[');
      bool first = true;
      for (const Value& item : v.items) {
        if (!first) out.push_back(',');
        first = false;
        writeValue(out, item, lossy);
      }
      out.push_back(']');
      break;
    }
    case Type::Object: {
      out.push_back('{');
      bool first = true;
      for (const auto& [k, val] : v.members) {
        if (!first) out.push_back(',');
        first = false;
        // Keys use the same string form as values, and lossy is passed down to every level.
        if (lossy) writeStringLossy(out, k);
        else writeString(out, k);
        out.push_back(':');
        writeValue(out, val, lossy);
      }
      out.push_back('}');
      break;
    }
  }
}

std::string dump(const Value& v, bool lossy) {
  std::string out;
  writeValue(out, v, lossy);
  return out;
}

}  // namespace vantrel::json
