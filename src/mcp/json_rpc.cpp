/*
 * Reads and writes JSON-RPC 2.0 lines. parseMessage parses a whole line, and classify sorts it
 * into a request, notification, response or error response, moving member values out of the parsed
 * document. LineScan checks a line too long to hold, one byte at a time: feed takes chunks, byte
 * dispatches on the current token and the expected next symbol, and end decides whether the line
 * was a well-formed tools/call. LineScan keeps only jsonrpc, method, id, params.name and the reply
 * size of params.arguments.body. The send helpers build one newline-terminated reply in a string
 * and pass it to a sink, sending nothing if memory runs out.
 */
#include "mcp/json_rpc.h"

#include <charconv>
#include <new>

#include "common/json_scan.h"
#include "mcp/types.h"

namespace vantrel::mcp::json_rpc {

std::optional<int64_t> strictInteger(const json::Value& v) {
  // Accepts only an optional minus followed by digits, so fractions, exponents and a bare "-" are
  // refused even when the value is whole; from_chars then refuses anything outside int64. Example:
  // "-12" gives -12, while "1e3", "2.0" and 9223372036854775808 give nullopt.
  if (!v.isNumber()) return std::nullopt;
  std::string_view s = v.text;
  size_t digits = (!s.empty() && s[0] == '-') ? 1 : 0;
  if (digits == s.size()) return std::nullopt;
  for (size_t i = digits; i < s.size(); ++i)
    if (s[i] < '0' || s[i] > '9') return std::nullopt;
  int64_t out = 0;
  auto r = std::from_chars(s.data(), s.data() + s.size(), out);
  if (r.ec != std::errc() || r.ptr != s.data() + s.size()) return std::nullopt;
  return out;
}

Result<Id> Id::fromJsonValue(const json::Value& v) {
  // Ids may only be strings or integers; null, booleans, fractions, arrays and objects all give
  // InvalidId.
  if (v.isString()) return Id::ofString(v.text);
  if (auto n = strictInteger(v)) return Id::ofInteger(*n);
  return Error::InvalidId;
}

namespace {

// Members are moved out of the parsed document, which is dropped afterwards.
Result<Message> classify(json::Value& doc) {
  // The version check comes first, so an object with a wrong or missing jsonrpc is refused before
  // any other member is read. Only the exact string 2.0 passes.
  if (!doc.isObject()) return Error::InvalidRequest;
  json::Value* version = doc.find("jsonrpc");
  if (!version) return Error::InvalidRequest;
  if (!version->isString() || version->text != "2.0") return Error::InvalidVersion;

  json::Value* method = doc.find("method");
  json::Value* result = doc.find("result");
  json::Value* error = doc.find("error");
  json::Value* id = doc.find("id");

  // A method member decides the kind outright: when it is present, result and error are never
  // examined. An id then makes the message a request; without one it is a notification.
  if (method) {
    if (!method->isString()) return Error::InvalidRequest;
    std::optional<json::Value> params;
    // A params member set to null counts as absent; any other value must be an array or an object.
    if (json::Value* p = doc.find("params"); p && !p->isNull()) {
      if (!p->isArray() && !p->isObject()) return Error::InvalidRequest;
      params = std::move(*p);
    }
    if (id) {
      VT_ASSIGN(Id rid, Id::fromJsonValue(*id));
      return Message{Request{std::move(rid), std::move(method->text), std::move(params)}};
    }
    return Message{Notification{std::move(method->text), std::move(params)}};
  }
  // A response needs both id and result; an id of null fails here through fromJsonValue.
  if (id && result) {
    VT_ASSIGN(Id rid, Id::fromJsonValue(*id));
    return Message{Response{std::move(rid), std::move(*result)}};
  }
  if (error) {
    if (!error->isObject()) return Error::InvalidRequest;
    const json::Value* code = error->find("code");
    if (!code) return Error::InvalidRequest;
    std::optional<int64_t> c = strictInteger(*code);
    // The code must be a strict integer within int32 range before it is narrowed below.
    if (!c || *c < INT32_MIN || *c > INT32_MAX) return Error::InvalidRequest;
    json::Value* message = error->find("message");
    if (!message || !message->isString()) return Error::InvalidRequest;
    // An error response must carry the id key, but unlike a result its id may be null, which
    // leaves er.id unset.
    if (!id) return Error::InvalidRequest;
    ErrorResponse er;
    if (!id->isNull()) {
      VT_ASSIGN(er.id, Id::fromJsonValue(*id));
    }
    er.code = static_cast<int32_t>(*c);
    er.message = std::move(message->text);
    if (json::Value* data = error->find("data")) er.data = std::move(*data);
    return Message{std::move(er)};
  }
  return Error::InvalidRequest;
}

}  // namespace

Result<Message> parseMessage(std::string_view line) {
  // Running out of memory while reading a line makes it an unparsable line,
  // never a crash of the session.
  try {
    // A line json::parse rejects becomes InvalidJson; a parsed line of the wrong shape gets
    // classify's more specific error.
    auto doc = json::parse(line);
    if (!doc) return Error::InvalidJson;
    return classify(*doc);
  } catch (const std::bad_alloc&) {
    return Error::InvalidJson;
  }
}

// ---- Lines too long to hold ----------------------------------------------------

namespace {

// Only JSON's four whitespace characters are accepted; any other control byte outside a string is
// an error.
bool isSpace(unsigned char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }
bool isDigit(unsigned char c) { return c >= '0' && c <= '9'; }

// The bytes one decoded string byte takes in a reply (json::writeEscaped);
// the decoded text is always valid UTF-8, so never a list of byte values.
size_t escapedSize(unsigned char b) {
  switch (b) {
    case '"': case '\\': case '\b': case '\f': case '\n': case '\r': case '\t': return 2;
    default: return b < 0x20 ? 6 : 1;
  }
}

}  // namespace

void LineScan::Word::add(char c) {
  // Bytes past the fixed capacity are dropped and flagged by over, so size never exceeds
  // bytes.size().
  if (size == bytes.size())
    over = true;
  else
    bytes[size++] = c;
}

void LineScan::feed(std::string_view bytes) {
  const auto* p = reinterpret_cast<const unsigned char*>(bytes.data());
  const auto* const e = p + bytes.size();
  // Consumption stops as soon as bad is set, since the outcome is already decided. Between tokens,
  // whitespace is skipped in bulk. Before the document starts, bytes go one at a time so that a
  // byte-order mark is checked.
  while (p < e && !bad) {
    // Hot paths: a long line is mostly a run of plain characters in a
    // string, only counted, or of whitespace.
    if (token == Token::None && started) {
      while (p < e && isSpace(*p)) ++p;
      if (p == e) break;
    } else if (token == Token::String && escape == Escape::None && utf8_need == 0 && !in_key &&
        (slot == kNoSlot || slot == kBody)) {
      // Inside a string value that is not a key, and is either untracked or the body, printable
      // ASCII other than quote and backslash changes no state. Body bytes count 1 each, matching
      // escapedSize for such bytes.
      const unsigned char* q = p;
      while (q < e && *q >= 0x20 && *q < 0x80 && *q != '"' && *q != '\\') ++q;
      if (slot == kBody) body_bytes += static_cast<size_t>(q - p);
      p = q;
      if (p == e) break;
    }
    // The byte that ended a fast run, and any byte no fast path covers, goes through the full
    // state machine.
    byte(*p++);
  }
}

void LineScan::byte(unsigned char c) {
  if (!started) {
    // One byte-order mark may stand before the document, as json::parse allows.
    if (bom < 3 && c == static_cast<unsigned char>(json::kUtf8Bom[bom])) {
      ++bom;
      return;
    }
    // A partial mark followed by another byte is an error. After the full mark, or with no mark at
    // all, the first non-mark byte starts the document.
    if (bom != 0 && bom != 3) {
      bad = true;
      return;
    }
    started = true;
  }
  switch (token) {
    case Token::String: stringByte(c); return;
    case Token::Literal:
      if (c != static_cast<unsigned char>(literal[literal_at])) {
        bad = true;
        return;
      }
      if (++literal_at == literal.size()) valueDone();
      return;
    case Token::Number:
      // numberByte returns true when it consumed c. False without bad means the number ended just
      // before c and valueDone has already run, so c is read as the next structural byte. Example:
      // in "12," the comma ends the number and is then taken by CommaOrClose.
      if (numberByte(c) || bad) return;
      break;  // c follows the number
    case Token::None: break;
  }
  if (isSpace(c)) return;
  switch (expect) {
    case Expect::Value: startValue(c); return;
    case Expect::ValueOrClose:
      // Only directly after [ may ] close the array, which allows an empty one. After a comma a
      // value is required, so [1,] is refused.
      if (c == ']') {
        --depth;
        valueDone();
      } else {
        startValue(c);
      }
      return;
    // KeyOrClose follows { and also allows }, for an empty object. Key follows a comma and allows
    // only a quoted key, so a trailing comma is refused.
    case Expect::KeyOrClose:
    case Expect::Key:
      if (c == '"') {
        token = Token::String;
        in_key = true;
        key = Word{};
      } else if (c == '}' && expect == Expect::KeyOrClose) {
        --depth;
        valueDone();
      } else {
        bad = true;
      }
      return;
    case Expect::Colon:
      if (c == ':')
        expect = Expect::Value;
      else
        bad = true;
      return;
    case Expect::CommaOrClose:
      if (c == ',') {
        // is_object[depth] records whether the innermost open container is an object. It decides
        // between expecting a key or a value next, and which closing bracket matches.
        expect = is_object[depth] ? Expect::Key : Expect::Value;
      } else if (c == (is_object[depth] ? '}' : ']')) {
        --depth;
        valueDone();
      } else {
        bad = true;
      }
      return;
    // Anything other than whitespace after the complete top-level value makes the line bad.
    case Expect::Done: bad = true; return;
  }
}

void LineScan::startValue(unsigned char c) {
  Kind kind;
  switch (c) {
    case '{': kind = Kind::Object; break;
    case '[': kind = Kind::Array; break;
    case '"': kind = Kind::String; break;
    case 't': case 'f': case 'n': kind = Kind::Literal; break;
    default:
      if (c != '-' && !isDigit(c)) {
        bad = true;
        return;
      }
      kind = Kind::Number;
  }
  // The kind is recorded for the member this value belongs to; end checks types against it, and
  // keyDone uses it to spot repeated keys.
  kinds[slot] = kind;
  switch (c) {
    case '{': open(true); return;
    case '[': open(false); return;
    case '"':
      token = Token::String;
      in_key = false;
      return;
    case 't': literal = "true"; break;
    case 'f': literal = "false"; break;
    case 'n': literal = "null"; break;
    default:
      token = Token::Number;
      number = c == '-' ? Number::Sign : c == '0' ? Number::Zero : Number::Int;
      // An id number keeps its first character here and the rest in numberByte, so end can rebuild
      // its exact text.
      if (slot == kId) keepId(static_cast<char>(c));
      return;
  }
  token = Token::Literal;
  // The first letter has already matched, so checking resumes at index 1; any later mismatch makes
  // the line bad.
  literal_at = 1;
}

void LineScan::open(bool object) {
  // Nesting beyond json::kMaxDepth is refused.
  if (depth == json::kMaxDepth) {
    bad = true;
    return;
  }
  ++depth;
  is_object[static_cast<size_t>(depth)] = object;
  // Roles are kept only for depths that role can hold, so deeper containers are never tracked. An
  // object counts as params or arguments only when its key was matched one level up, so roles
  // chain: message at depth 1, then params, then arguments.
  if (static_cast<size_t>(depth) < role.size()) {
    Role r = Role::None;
    if (object) {
      if (depth == 1)
        r = Role::Message;
      else if (slot == kParams)
        r = Role::Params;
      else if (slot == kArguments)
        r = Role::Arguments;
    }
    role[static_cast<size_t>(depth)] = r;
  }
  // Reset so that members of the new container do not inherit the slot of the key that opened it.
  slot = kNoSlot;
  expect = object ? Expect::KeyOrClose : Expect::ValueOrClose;
}

void LineScan::valueDone() {
  token = Token::None;
  slot = kNoSlot;
  // At depth 0 the top-level value is complete, and only whitespace may follow.
  expect = depth == 0 ? Expect::Done : Expect::CommaOrClose;
}

void LineScan::keyDone() {
  token = Token::None;
  in_key = false;
  expect = Expect::Colon;
  slot = kNoSlot;
  // The role at the current depth selects which key names are tracked. Other keys leave slot at
  // kNoSlot, and their values are only checked, not kept.
  switch (static_cast<size_t>(depth) < role.size() ? role[static_cast<size_t>(depth)] : Role::None) {
    case Role::Message:
      if (key.is("jsonrpc")) slot = kJsonRpc;
      else if (key.is("method")) slot = kMethod;
      else if (key.is("id")) slot = kId;
      else if (key.is("params")) slot = kParams;
      break;
    case Role::Params:
      if (key.is("name")) slot = kName;
      else if (key.is("arguments")) slot = kArguments;
      break;
    case Role::Arguments:
      if (key.is("body")) slot = kBody;
      break;
    case Role::None: break;
  }
  // kinds is set when a tracked value starts, so a second occurrence of the same tracked key finds
  // it already set. Repeats of untracked keys pass.
  if (slot != kNoSlot && kinds[slot] != Kind::Absent) bad = true;  // a repeated key
}

void LineScan::keepId(char c) {
  // Overflowing the capacity sets id_over, which makes end refuse the line rather than answer with
  // a cut id.
  if (id_size == id.size())
    id_over = true;
  else
    id[id_size++] = c;
}

void LineScan::decoded(unsigned char b) {
  // Key bytes are collected for keyDone's matching. Value bytes go to the field of the current
  // slot, except the body, which is only measured in reply bytes.
  if (in_key) {
    key.add(static_cast<char>(b));
    return;
  }
  switch (slot) {
    case kJsonRpc: jsonrpc.add(static_cast<char>(b)); break;
    case kMethod: method.add(static_cast<char>(b)); break;
    case kName: name.add(static_cast<char>(b)); break;
    case kId: keepId(static_cast<char>(b)); break;
    case kBody: body_bytes += escapedSize(b); break;
    default: break;
  }
}

void LineScan::codePoint(uint32_t cp) {
  std::string utf8;  // at most four bytes, held in place: nothing allocated
  json::appendUtf8(utf8, cp);
  for (char b : utf8) decoded(static_cast<unsigned char>(b));
}

// One byte inside a string, after its opening quote: the same rules as
// json::Scanner::string (strict UTF-8, no raw control bytes, \u escapes with
// surrogate pairs), one byte at a time.
void LineScan::stringByte(unsigned char c) {
  switch (escape) {
    case Escape::None: break;
    // After a backslash exactly one escape letter is allowed. Each simple escape delivers its
    // decoded byte, and u starts four hex digits.
    case Escape::Backslash:
      escape = Escape::None;
      switch (c) {
        case '"': case '\\': case '/': decoded(c); return;
        case 'b': decoded('\b'); return;
        case 'f': decoded('\f'); return;
        case 'n': decoded('\n'); return;
        case 'r': decoded('\r'); return;
        case 't': decoded('\t'); return;
        case 'u':
          escape = Escape::Hex;
          hex = 0;
          hex_digits = 0;
          return;
        default: bad = true; return;
      }
    case Escape::Hex:
    case Escape::LowHex: {
      const int v = json::hexDigit(static_cast<char>(c));
      if (v < 0) {
        bad = true;
        return;
      }
      // The four hex digits accumulate most significant first.
      hex = hex << 4 | static_cast<uint32_t>(v);
      if (++hex_digits < 4) return;
      if (escape == Escape::Hex) {
        if (hex >= 0xDC00 && hex <= 0xDFFF) {
          bad = true;
        } else if (hex >= 0xD800 && hex <= 0xDBFF) {
          high = hex;
          escape = Escape::LowBackslash;
        } else {
          escape = Escape::None;
          codePoint(hex);
        }
        return;
      }
      if (hex < 0xDC00 || hex > 0xDFFF) {
        bad = true;
        return;
      }
      escape = Escape::None;
      codePoint(0x10000 + ((high - 0xD800) << 10) + (hex - 0xDC00));
      return;
    }
    case Escape::LowBackslash:
      if (c == '\\')
        escape = Escape::LowU;
      else
        bad = true;
      return;
    case Escape::LowU:
      if (c == 'u') {
        escape = Escape::LowHex;
        hex = 0;
        hex_digits = 0;
      } else {
        bad = true;
      }
      return;
  }
  // Continuation bytes are checked before anything else, so a quote or backslash inside an
  // unfinished UTF-8 sequence is refused.
  if (utf8_need > 0) {
    if (c < utf8_lo || c > utf8_hi) {
      bad = true;
      return;
    }
    // The narrowed range applies only to the first continuation byte; later ones take the full
    // 0x80..0xBF.
    utf8_lo = 0x80;
    utf8_hi = 0xBF;
    --utf8_need;
    decoded(c);
    return;
  }
  if (c == '"') {
    if (in_key)
      keyDone();
    else
      valueDone();
    return;
  }
  if (c == '\\') {
    escape = Escape::Backslash;
    return;
  }
  // Raw control bytes must be escaped inside JSON strings.
  if (c < 0x20) {
    bad = true;
    return;
  }
  if (c >= 0x80) {
    // The first continuation byte's range rules out overlong forms,
    // surrogates and code points above U+10FFFF.
    if (c >= 0xC2 && c <= 0xDF) {
      utf8_need = 1;
    } else if (c >= 0xE0 && c <= 0xEF) {
      utf8_need = 2;
      if (c == 0xE0) utf8_lo = 0xA0;
      if (c == 0xED) utf8_hi = 0x9F;
    } else if (c >= 0xF0 && c <= 0xF4) {
      utf8_need = 3;
      if (c == 0xF0) utf8_lo = 0x90;
      if (c == 0xF4) utf8_hi = 0x8F;
    } else {
      // Bytes 0x80..0xC1 and 0xF5..0xFF cannot start a sequence.
      bad = true;
      return;
    }
  }
  decoded(c);
}

// One byte of a number; false when c is not part of it: the number ended
// before c, or c broke it (bad).
bool LineScan::numberByte(unsigned char c) {
  const bool digit = isDigit(c);
  const bool exponent = c == 'e' || c == 'E';
  // ended closes the number and reports that c was not consumed, so the caller reads c again as
  // structure.
  auto ended = [this] {
    valueDone();
    return false;
  };
  std::optional<Number> next;
  // In states where a number may not stop (Sign, Dot, Exp, ExpSign), only the next valid character
  // is accepted; anything else leaves next empty and marks the line bad. Example: 1.5e+3 runs Int,
  // Dot, Frac, Exp, ExpSign, ExpDigits.
  switch (number) {
    case Number::Sign:
      if (digit) next = c == '0' ? Number::Zero : Number::Int;
      break;
    // After a leading zero, a digit ends the number and is then refused as a structural byte, so
    // 05 is rejected.
    case Number::Zero:
      if (c == '.') next = Number::Dot;
      else if (exponent) next = Number::Exp;
      else return ended();
      break;
    case Number::Int:
      if (digit) next = Number::Int;
      else if (c == '.') next = Number::Dot;
      else if (exponent) next = Number::Exp;
      else return ended();
      break;
    case Number::Dot:
      if (digit) next = Number::Frac;
      break;
    case Number::Frac:
      if (digit) next = Number::Frac;
      else if (exponent) next = Number::Exp;
      else return ended();
      break;
    case Number::Exp:
      if (c == '+' || c == '-') next = Number::ExpSign;
      else if (digit) next = Number::ExpDigits;
      break;
    case Number::ExpSign:
      if (digit) next = Number::ExpDigits;
      break;
    case Number::ExpDigits:
      if (digit) next = Number::ExpDigits;
      else return ended();
      break;
  }
  if (!next) {
    bad = true;
    return false;
  }
  number = *next;
  // Every accepted character of an id number is kept, which preserves its literal text.
  if (slot == kId) keepId(static_cast<char>(c));
  return true;
}

std::optional<SkippedToolCall> LineScan::end() {
  // A number at the very end of the line has no following byte to end it, so it is closed here if
  // its last state may end a number.
  if (!bad && token == Token::Number) {
    if (number == Number::Zero || number == Number::Int || number == Number::Frac || number == Number::ExpDigits)
      valueDone();
    else
      bad = true;
  }
  // The line must hold exactly one complete document.
  if (bad || token != Token::None || expect != Expect::Done) return std::nullopt;
  // Only a version 2.0 tools/call with a params object and an untruncated string name yields a
  // call.
  if (kinds[kJsonRpc] != Kind::String || !jsonrpc.is("2.0")) return std::nullopt;
  if (kinds[kMethod] != Kind::String || !method.is("tools/call")) return std::nullopt;
  if (kinds[kParams] != Kind::Object || kinds[kName] != Kind::String || name.over) return std::nullopt;
  // An id that was cut short, or that is missing, null, boolean, an array or an object, yields no
  // call.
  if (id_over || (kinds[kId] != Kind::String && kinds[kId] != Kind::Number)) return std::nullopt;
  try {
    SkippedToolCall call;
    std::string id_text(id.data(), id_size);
    if (kinds[kId] == Kind::String) {
      call.id = Id::ofString(std::move(id_text));
    } else {
      // A numeric id is rebuilt as a JSON number and passed through fromJsonValue, so
      // strictInteger's rules apply: 7 becomes an integer id, while 7.5 or 1e2 give nullopt.
      Result<Id> number_id = Id::fromJsonValue(json::Value::fromNumberText(std::move(id_text)));
      if (!number_id) return std::nullopt;
      call.id = std::move(*number_id);
    }
    call.tool.assign(name.bytes.data(), name.size);
    // body_bytes is reported only when arguments.body was a string; otherwise the call keeps its
    // default.
    if (kinds[kBody] == Kind::String) call.body_bytes = body_bytes;
    return call;
  } catch (const std::bad_alloc&) {
    // An allocation failure while building the call gives nullopt instead of propagating.
    return std::nullopt;
  }
}

std::string_view errorMessage(ErrorCode code) {
  switch (code) {
    case ErrorCode::ParseError: return "Parse error";
    case ErrorCode::InvalidRequest: return "Invalid Request";
    case ErrorCode::MethodNotFound: return "Method not found";
    case ErrorCode::InvalidParams: return "Invalid params";
    case ErrorCode::InternalError: return "Internal error";
  }
  // Reached only for a value outside the listed codes.
  return "Internal error";
}

ErrorCode codeForParseFailure(Error e) {
  // Only a line that is not JSON at all is a parse error; every other failure, such as a bad
  // version or id, is an invalid request.
  return e == Error::InvalidJson ? ErrorCode::ParseError : ErrorCode::InvalidRequest;
}

void writeId(std::string& out, const Id& id) {
  // Integer ids are written as numbers and string ids as JSON strings, so a reply echoes the type
  // of the request's id.
  if (id.kind == Id::Kind::integer)
    json::writeI64(out, id.integer);
  else
    json::writeStringLossy(out, id.string);
}

namespace {

// Builds a reply line with build(line) and hands it to the sink. Running out
// of memory while building is OutOfMemory, and nothing is sent.
template <class Build>
Status send(std::string& line, const Sink& sink, Build&& build) {
  try {
    // The line is cleared first because some callers pass a buffer reused across replies. Every
    // reply ends in a newline, one message per line.
    line.clear();
    build(line);
    line.push_back('\n');
  } catch (const std::bad_alloc&) {
    return Error::OutOfMemory;
  }
  // The sink is called only with a fully built line, and its status is returned unchanged.
  return sink(line);
}

void appendResult(std::string& line, std::string_view result_json, const Id& id) {
  // result_json is inserted verbatim, so it must already be valid JSON.
  line.append(R"({"jsonrpc":"2.0","result":)");
  line.append(result_json);
  line.append(R"(,"id":)");
  writeId(line, id);
  line.push_back('}');
}

constexpr std::string_view kToolFailedResult =
    R"({"content":[{"type":"text","text":"tool execution failed"}],"isError":true})";

}  // namespace

Status sendRawResult(const Id& id, std::string_view result_json, const Sink& sink) {
  std::string line;
  return send(line, sink, [&](std::string& out) { appendResult(out, result_json, id); });
}

Status sendResult(const Id& id, const types::tools::CallToolResult& result, const Sink& sink) {
  // Hot path for memory: the reply to a recall of long entries is the largest
  // line the server builds, so it is built once, straight into the line.
  std::string line;
  return send(line, sink, [&](std::string& out) {
    out.append(R"({"jsonrpc":"2.0","result":)");
    types::tools::writeCallToolResult(out, result);
    out.append(R"(,"id":)");
    writeId(out, id);
    out.push_back('}');
  });
}

Status sendEmptyResult(const Id& id, std::string& line, const Sink& sink) {
  // Reuses the caller's line buffer; the result is an empty object.
  return send(line, sink, [&](std::string& out) { appendResult(out, "{}", id); });
}

Status sendToolFailed(const Id& id, std::string& line, const Sink& sink) {
  // This reply is a successful result whose content reports the failure with isError set, not a
  // JSON-RPC error.
  return send(line, sink, [&](std::string& out) { appendResult(out, kToolFailedResult, id); });
}

Status sendError(const std::optional<Id>& id, ErrorCode code, std::string& line, const Sink& sink) {
  return send(line, sink, [&](std::string& out) {
    out.append(R"({"jsonrpc":"2.0","error":{"code":)");
    // The code is written as an int32 number, followed by the fixed text from errorMessage.
    json::writeI64(out, static_cast<int32_t>(code));
    out.append(R"(,"message":)");
    json::writeString(out, errorMessage(code));
    out.append(R"(},"id":)");
    // Without an id, as when the request could not be parsed, the reply carries id null.
    if (id)
      writeId(out, *id);
    else
      out.append("null");
    out.push_back('}');
  });
}

}  // namespace vantrel::mcp::json_rpc
