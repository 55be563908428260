// The JSON layer every subsystem uses. Parsing is our own scanner
// (json_scan.h), strict about syntax and UTF-8, and adds what the program's
// formats require: a key repeated within one object is an error at any depth,
// nesting is bounded, numbers keep their literal (so 64-bit integers read back
// exactly and a number of any size reaches the reader that must judge it),
// and strings may arrive as arrays of byte values. Writing is our own, so the
// program's formats keep their exact byte forms.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/error.h"

namespace vantrel::json {

inline constexpr int kMaxDepth = 512;

enum class Type : uint8_t { Null, Bool, Number, String, Array, Object };

struct Value;
using Member = std::pair<std::string, Value>;

/// A parsed document. Objects keep their members in document order.
struct Value {
  Type type = Type::Null;
  bool boolean = false;
  /// String: its bytes. Number: the literal exactly as written.
  std::string text;
  std::vector<Value> items;     ///< Array elements.
  std::vector<Member> members;  ///< Object members, in order.

  bool isNull() const { return type == Type::Null; }
  bool isBool() const { return type == Type::Bool; }
  bool isNumber() const { return type == Type::Number; }
  bool isString() const { return type == Type::String; }
  bool isArray() const { return type == Type::Array; }
  bool isObject() const { return type == Type::Object; }

  /// The member named `key`, or nullptr (also when this is not an object).
  const Value* find(std::string_view key) const;
  Value* find(std::string_view key);

  static Value null() { return Value{}; }
  static Value fromBool(bool b);
  static Value fromString(std::string s);
  static Value fromNumberText(std::string literal);
  static Value fromU64(uint64_t v);
  static Value fromI64(int64_t v);
  static Value array();
  static Value object();
  /// Appends a member to an object (no duplicate check: callers build objects).
  Value& add(std::string key, Value v);
  /// Replaces the member named key, or appends it at the end.
  Value& set(std::string_view key, Value v);
  bool erase(std::string_view key);
  Value& push(Value v);

  bool operator==(const Value& o) const = default;
};

/// A UTF-8 byte-order mark, which parse skips at the start of a document.
inline constexpr std::string_view kUtf8Bom = "\xEF\xBB\xBF";

/// Parses one whole document; whitespace around it is allowed, and one
/// byte-order mark before it. Anything else after it is SyntaxError. Errors:
/// SyntaxError (invalid JSON, invalid UTF-8, trailing bytes),
/// UnexpectedEndOfInput, DuplicateField, NestingTooDeep, OutOfMemory.
Result<Value> parse(std::string_view text);

// ---- SAX ----------------------------------------------------------------
// A handler receives a document's events directly (parse builds its tree this
// way). Duplicate keys and depth are checked before the handler sees them. Each callback returns false to stop with the handler's error.
struct Handler {
  virtual ~Handler() = default;
  virtual bool null() = 0;
  virtual bool boolean(bool v) = 0;
  /// `literal` is the number exactly as written, whatever its size.
  virtual bool number(std::string_view literal) = 0;
  virtual bool string(std::string_view bytes) = 0;
  virtual bool beginObject() = 0;
  virtual bool key(std::string_view k) = 0;
  virtual bool endObject() = 0;
  virtual bool beginArray() = 0;
  virtual bool endArray() = 0;
  /// The error to report when a callback returned false.
  Error error = Error::SyntaxError;
};
Status parseSax(std::string_view text, Handler& handler);

// ---- Typed reading of the program's own formats ---------------------------
// A string may also be an array of byte values; an integer may be written
// with an integral fraction or exponent ("7.0", "7e0") or as a JSON string
// holding such a number; a float may be a JSON string ("nan").

/// Wrong type: TypeMismatch. Out of range: Overflow. Not integral: InvalidCharacter.
/// The float readers never fail on size: a value below the type's range reads
/// as zero with its sign, one above it as infinity with its sign.
Result<uint64_t> readU64(const Value& v);
Result<int64_t> readI64(const Value& v);
Result<float> readF32(const Value& v);
Result<double> readF64(const Value& v);
Result<std::string> readString(const Value& v);
Result<bool> readBool(const Value& v);

/// Number text rules shared with SAX readers (literal or string content).
Result<uint64_t> parseU64Literal(std::string_view s);
Result<int64_t> parseI64Literal(std::string_view s);
Result<float> parseF32Literal(std::string_view s);
Result<double> parseF64Literal(std::string_view s);

// ---- Writing ---------------------------------------------------------------

/// Strict UTF-8: no overlong forms, no surrogates, nothing above U+10FFFF.
bool isValidUtf8(std::string_view s);
/// Replaces every maximal invalid subsequence with U+FFFD.
std::string toValidUtf8(std::string_view s);

/// The bytes as one JSON string: ", \ and control bytes escaped (\b \f \n
/// \r \t, else \u00xx in lower-case hex), every other byte as it is. The
/// bytes are not checked: callers decide what invalid UTF-8 becomes.
void writeEscaped(std::string& out, std::string_view s);
/// The program's own string form: a valid UTF-8 string as a JSON string
/// (", \ and controls escaped; \b \f \n \r \t, else \u00xx), an invalid one as
/// an array of its byte values.
void writeString(std::string& out, std::string_view s);
/// A JSON string for peers that only take strings: invalid UTF-8 becomes U+FFFD.
void writeStringLossy(std::string& out, std::string_view s);
void writeU64(std::string& out, uint64_t v);
void writeI64(std::string& out, int64_t v);
/// Widened to 64 bits, plain decimal, fewest digits that read back the same
/// value (0.1f is 0.10000000149011612); NaN as "nan", infinities as "inf"/"-inf".
void writeF32(std::string& out, float v);
void writeF64(std::string& out, double v);

/// Minified form of a tree. Strings use writeString, or writeStringLossy when lossy.
void writeValue(std::string& out, const Value& v, bool lossy = false);
std::string dump(const Value& v, bool lossy = false);

}  // namespace vantrel::json
