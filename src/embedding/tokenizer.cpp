#include "embedding/tokenizer.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <limits>
#include <new>

#include "common/json.h"
#include "common/wyhash.h"

namespace vantrel {

// ---- vocabulary -------------------------------------------------------------

namespace {

using PendingToken = Vocab::Token;

/// Inserts tokens[index]; false when its bytes were already there (the
/// earlier token then takes the new id).
bool vocabInsert(Vocab& v, uint32_t index) {
  Vocab::Token& t = v.tokens[index];
  std::string_view bytes(v.pool.data() + t.offset, t.len);
  uint64_t h = wyhash(bytes, 0);
  uint64_t tag = h >> 32;
  size_t mask = v.slots.size() - 1;
  for (size_t i = h & mask;; i = (i + 1) & mask) {
    uint64_t s = v.slots[i];
    if (s == 0) {
      v.slots[i] = (tag << 32) | (uint64_t{index} + 1);
      ++v.count;
      v.longest = std::max<size_t>(v.longest, t.len);
      return true;
    }
    if ((s >> 32) == tag) {
      Vocab::Token& o = v.tokens[(s & 0xFFFFFFFFu) - 1];
      if (std::string_view(v.pool.data() + o.offset, o.len) == bytes) {
        o.id = t.id;
        return false;
      }
    }
  }
}

/// Builds the table over `v.tokens` (already in `v.pool`); false when a
/// token is repeated (the repeat keeps its last id).
bool vocabBuild(Vocab& v) {
  size_t cap = 16;
  while (cap < v.tokens.size() * 2) cap *= 2;
  v.slots.assign(cap, 0);
  v.count = 0;
  v.longest = 0;
  bool distinct = true;
  for (size_t i = 0; i < v.tokens.size(); ++i) distinct &= vocabInsert(v, static_cast<uint32_t>(i));
  return distinct;
}

/// The element at index count/2 of the sorted byte lengths (the upper
/// median), found by counting lengths rather than sorting them.
uint64_t medianLength(const std::vector<PendingToken>& tokens) {
  if (tokens.empty()) return 1;
  uint32_t longest = 0;
  for (const PendingToken& t : tokens) longest = std::max(longest, t.len);
  const size_t want = tokens.size() / 2;
  if (longest < 4096) {
    std::vector<size_t> count(longest + 1, 0);
    for (const PendingToken& t : tokens) ++count[t.len];
    size_t seen = 0;
    for (uint32_t len = 0; len <= longest; ++len) {
      seen += count[len];
      if (seen > want) return len;
    }
  }
  std::vector<uint32_t> lens;
  lens.reserve(tokens.size());
  for (const PendingToken& t : tokens) lens.push_back(t.len);
  auto mid = lens.begin() + static_cast<ptrdiff_t>(want);
  std::nth_element(lens.begin(), mid, lens.end());
  return *mid;
}

/// A JSON integer literal (no fraction, no exponent) in [0, max]. A literal too large for
/// 64 bits saturates to UINT64_MAX.
bool integerLiteral(std::string_view lit, uint64_t max, uint64_t* out) {
  if (lit.empty()) return false;
  bool neg = lit[0] == '-';
  std::string_view digits = neg ? lit.substr(1) : lit;
  if (digits.empty()) return false;
  uint64_t v = 0;
  for (char c : digits) {
    if (c < '0' || c > '9') return false;
    uint64_t d = static_cast<uint64_t>(c - '0');
    if (v > (std::numeric_limits<uint64_t>::max() - d) / 10) {
      v = std::numeric_limits<uint64_t>::max();  // saturate: only the range test follows
      continue;
    }
    v = v * 10 + d;
  }
  if (neg && v != 0) return false;
  if (v > max) return false;
  *out = v;
  return true;
}

}  // namespace

const uint32_t* vocabFind(const Vocab& v, std::string_view token) {
  if (v.slots.empty() || token.size() > v.longest) return nullptr;
  uint64_t h = wyhash(token, 0);
  uint64_t tag = h >> 32;
  size_t mask = v.slots.size() - 1;
  for (size_t i = h & mask;; i = (i + 1) & mask) {
    uint64_t s = v.slots[i];
    if (s == 0) return nullptr;
    if ((s >> 32) == tag) {
      const Vocab::Token& t = v.tokens[(s & 0xFFFFFFFFu) - 1];
      if (t.len == token.size() && std::memcmp(v.pool.data() + t.offset, token.data(), t.len) == 0)
        return &t.id;
    }
  }
}

Result<Tokenizer> makeTokenizer(const std::vector<std::pair<std::string, uint32_t>>& vocab,
                                std::string_view unk_token, uint64_t max_input_chars_per_word) {
  try {
    Tokenizer tok;
    std::vector<PendingToken>& tokens = tok.vocab.tokens;
    tokens.reserve(vocab.size());
    for (const auto& [token, id] : vocab) {
      if (tok.vocab.pool.size() + token.size() > std::numeric_limits<uint32_t>::max())
        return Error::BadTokenizerJson;
      tokens.push_back({static_cast<uint32_t>(tok.vocab.pool.size()), static_cast<uint32_t>(token.size()), id});
      tok.vocab.pool += token;
    }
    vocabBuild(tok.vocab);  // a repeated token keeps its last id
    tok.median_token_len = medianLength(tokens);
    const uint32_t* unk = vocabFind(tok.vocab, unk_token);
    if (!unk) return Error::BadTokenizerJson;
    tok.unk_id = *unk;
    tok.max_input_chars_per_word = max_input_chars_per_word > 0 ? max_input_chars_per_word
                                                                : kDefaultMaxInputCharsPerWord;
    return tok;
  } catch (const std::bad_alloc&) {
    return Error::OutOfMemory;
  }
}

// ---- UTF-8 --------------------------------------------------------------------

namespace {

/// Byte length a lead byte announces; 0 for an invalid lead byte.
inline size_t leadLength(unsigned char b) {
  if (b < 0x80) return 1;
  if (b < 0xC0) return 0;
  if (b < 0xE0) return 2;
  if (b < 0xF0) return 3;
  if (b < 0xF8) return 4;
  return 0;
}

inline bool isContinuation(unsigned char b) { return (b & 0xC0) == 0x80; }

/// Decodes a sequence of the announced length `n` (2..4); false when it is
/// malformed (bad continuation, overlong, surrogate, above 0x10FFFF).
inline bool decode(const unsigned char* p, size_t n, uint32_t* cp) {
  uint32_t v;
  uint32_t min;
  if (n == 2) {
    v = p[0] & 0x1Fu;
    min = 0x80;
  } else if (n == 3) {
    v = p[0] & 0x0Fu;
    min = 0x800;
  } else {
    v = p[0] & 0x07u;
    min = 0x10000;
  }
  for (size_t i = 1; i < n; ++i) {
    if (!isContinuation(p[i])) return false;
    v = (v << 6) | (p[i] & 0x3Fu);
  }
  if (v < min || v > 0x10FFFF || (v >= 0xD800 && v <= 0xDFFF)) return false;
  *cp = v;
  return true;
}

// Latin letters folded to ASCII, indexed by cp - 0xC0 for 0xC0..0x17E; 0 keeps the code point.
constexpr uint32_t kFoldFirst = 0xC0, kFoldLast = 0x17E;
constexpr std::array<char, kFoldLast - kFoldFirst + 1> makeFoldTable() {
  std::array<char, kFoldLast - kFoldFirst + 1> t{};
  struct Range {
    uint32_t lo, hi;
    char letter;
  };
  constexpr Range ranges[] = {
      {0xC0, 0xC5, 'a'},   {0xE0, 0xE5, 'a'},   {0x100, 0x105, 'a'}, {0xC7, 0xC7, 'c'},
      {0xE7, 0xE7, 'c'},   {0x106, 0x10D, 'c'}, {0x10E, 0x10F, 'd'}, {0xC8, 0xCB, 'e'},
      {0xE8, 0xEB, 'e'},   {0x112, 0x11B, 'e'}, {0x11C, 0x123, 'g'}, {0x124, 0x125, 'h'},
      {0xCC, 0xCF, 'i'},   {0xEC, 0xEF, 'i'},   {0x128, 0x130, 'i'}, {0x134, 0x135, 'j'},
      {0x136, 0x137, 'k'}, {0x139, 0x13E, 'l'}, {0xD1, 0xD1, 'n'},   {0xF1, 0xF1, 'n'},
      {0x143, 0x148, 'n'}, {0xD2, 0xD6, 'o'},   {0xF2, 0xF6, 'o'},   {0x14C, 0x151, 'o'},
      {0x154, 0x159, 'r'}, {0x15A, 0x161, 's'}, {0x162, 0x165, 't'}, {0xD9, 0xDC, 'u'},
      {0xF9, 0xFC, 'u'},   {0x168, 0x173, 'u'}, {0x174, 0x175, 'w'}, {0xDD, 0xDD, 'y'},
      {0xFD, 0xFD, 'y'},   {0xFF, 0xFF, 'y'},   {0x176, 0x178, 'y'}, {0x179, 0x17E, 'z'},
  };
  for (const Range& r : ranges)
    for (uint32_t c = r.lo; c <= r.hi; ++c) t[c - kFoldFirst] = r.letter;
  return t;
}
constexpr auto kFold = makeFoldTable();

inline bool isSpaceCp(uint32_t cp) {
  return cp == 0x09 || cp == 0x0A || cp == 0x0D || cp == 0x20 || cp == 0xA0 || cp == 0x1680 ||
         (cp >= 0x2000 && cp <= 0x200A) || cp == 0x2028 || cp == 0x2029 || cp == 0x202F ||
         cp == 0x205F || cp == 0x3000;
}

inline bool isDroppedCp(uint32_t cp) {
  return cp <= 0x1F || (cp >= 0x7F && cp <= 0x9F) || cp == 0xFEFF || cp == 0xFFFD ||
         (cp >= 0x200B && cp <= 0x200F) || (cp >= 0x202A && cp <= 0x202E);
}

inline bool isCjk(uint32_t cp) {
  return (cp >= 0x4E00 && cp <= 0x9FFF) || (cp >= 0x3400 && cp <= 0x4DBF) ||
         (cp >= 0xF900 && cp <= 0xFAFF) || (cp >= 0x20000 && cp <= 0x2A6DF) ||
         (cp >= 0x2A700 && cp <= 0x2CEAF);
}

inline bool isPunct(uint32_t cp) {
  return (cp >= 0x21 && cp <= 0x2F) || (cp >= 0x3A && cp <= 0x40) || (cp >= 0x5B && cp <= 0x60) ||
         (cp >= 0x7B && cp <= 0x7E) || cp == 0xA1 || cp == 0xAB || cp == 0xBB || cp == 0xBF ||
         (cp >= 0x2010 && cp <= 0x2027) || (cp >= 0x2030 && cp <= 0x205E);
}

/// Normalizes one decoded code point (rows of the table in order, first match wins).
inline void normalizeCp(uint32_t cp, std::string& out) {
  if (isSpaceCp(cp)) {
    out.push_back(' ');
  } else if (isDroppedCp(cp)) {
  } else if (cp >= 'A' && cp <= 'Z') {
    out.push_back(static_cast<char>(cp + 0x20));
  } else if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp >= 0x300 && cp <= 0x36F) {
  } else if (cp >= kFoldFirst && cp <= kFoldLast && kFold[cp - kFoldFirst] != 0) {
    out.push_back(kFold[cp - kFoldFirst]);
  } else if (isCjk(cp)) {
    out.push_back(' ');
    appendCp(out, cp);
    out.push_back(' ');
  } else {
    appendCp(out, cp);
  }
}

}  // namespace

// ---- tokenizer.json -------------------------------------------------------------
//
// The built-in tokenizer.json holds 63,091 vocabulary members. The general JSON
// reader keeps a set of strings per object to find repeated keys, which costs
// tens of milliseconds here, and the daemon loads this file at every start.
// So the file is read by this strict, single-pass reader instead: the same
// grammar (RFC 8259, UTF-8 checked, repeated keys and nesting beyond
// json::kMaxDepth refused), with the vocabulary's keys going straight into the
// vocabulary pool, whose own table finds repeats.

namespace {

class TokenizerJsonReader {
 public:
  explicit TokenizerJsonReader(std::string_view text)
      : p_(reinterpret_cast<const unsigned char*>(text.data())), end_(p_ + text.size()) {}

  enum class Role : uint8_t { Other, Root, Model, Vocab };

  bool root_object = false;
  bool model_seen = false, model_object = false;
  bool type_seen = false, type_wordpiece = false;
  bool vocab_seen = false, vocab_object = false, vocab_bad = false;
  bool unk_string = false;
  std::string unk;
  bool max_chars_set = false;
  uint64_t max_chars = kDefaultMaxInputCharsPerWord;
  Vocab vocab;  // tokens: every vocabulary key, valid id or not

  /// False on any syntax error, repeated key or too deep nesting.
  bool read() {
    // A leading byte order mark is accepted, as the general reader does.
    if (end_ - p_ >= 3 && p_[0] == 0xEF && p_[1] == 0xBB && p_[2] == 0xBF) p_ += 3;
    skipWs();
    if (p_ == end_) return false;
    root_object = *p_ == '{';
    if (!value(Role::Root)) return false;
    skipWs();
    return p_ == end_;
  }

 private:
  const unsigned char* p_;
  const unsigned char* end_;
  int depth_ = 0;
  std::string scratch_;

  void skipWs() {
    while (p_ < end_ && (*p_ == ' ' || *p_ == '\n' || *p_ == '\r' || *p_ == '\t')) ++p_;
  }

  bool hex4(uint32_t* out) {
    if (end_ - p_ < 4) return false;
    uint32_t v = 0;
    for (int i = 0; i < 4; ++i) {
      unsigned char c = *p_++;
      v <<= 4;
      if (c >= '0' && c <= '9') v |= c - '0';
      else if (c >= 'a' && c <= 'f') v |= c - 'a' + 10;
      else if (c >= 'A' && c <= 'F') v |= c - 'A' + 10;
      else return false;
    }
    *out = v;
    return true;
  }

  /// Reads a string at p_ (on its opening quote) and appends its decoded bytes.
  bool string(std::string& out) {
    ++p_;
    for (;;) {
      const unsigned char* run = p_;
      while (p_ < end_ && *p_ >= 0x20 && *p_ < 0x80 && *p_ != '"' && *p_ != '\\') ++p_;
      out.append(reinterpret_cast<const char*>(run), static_cast<size_t>(p_ - run));
      if (p_ == end_) return false;
      unsigned char c = *p_;
      if (c == '"') {
        ++p_;
        return true;
      }
      if (c < 0x20) return false;
      if (c == '\\') {
        if (++p_ == end_) return false;
        unsigned char e = *p_++;
        switch (e) {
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
            if (!hex4(&cp)) return false;
            if (cp >= 0xDC00 && cp <= 0xDFFF) return false;
            if (cp >= 0xD800 && cp <= 0xDBFF) {
              uint32_t lo;
              if (end_ - p_ < 2 || p_[0] != '\\' || p_[1] != 'u') return false;
              p_ += 2;
              if (!hex4(&lo) || lo < 0xDC00 || lo > 0xDFFF) return false;
              cp = 0x10000 + ((cp - 0xD800) << 10) + (lo - 0xDC00);
            }
            appendCp(out, cp);
            break;
          }
          default:
            return false;
        }
        continue;
      }
      size_t n = leadLength(c);
      uint32_t cp;
      if (n < 2 || static_cast<size_t>(end_ - p_) < n || !decode(p_, n, &cp)) return false;
      out.append(reinterpret_cast<const char*>(p_), n);
      p_ += n;
    }
  }

  /// Reads a number at p_; `lit` is its literal text.
  bool number(std::string_view* lit) {
    const unsigned char* s = p_;
    auto digits = [&] {
      const unsigned char* d = p_;
      while (p_ < end_ && *p_ >= '0' && *p_ <= '9') ++p_;
      return p_ > d;
    };
    if (p_ < end_ && *p_ == '-') ++p_;
    if (p_ < end_ && *p_ == '0') {
      ++p_;
    } else if (!digits()) {
      return false;
    }
    if (p_ < end_ && *p_ == '.') {
      ++p_;
      if (!digits()) return false;
    }
    if (p_ < end_ && (*p_ == 'e' || *p_ == 'E')) {
      ++p_;
      if (p_ < end_ && (*p_ == '+' || *p_ == '-')) ++p_;
      if (!digits()) return false;
    }
    *lit = std::string_view(reinterpret_cast<const char*>(s), static_cast<size_t>(p_ - s));
    return true;
  }

  bool literal(std::string_view word) {
    if (static_cast<size_t>(end_ - p_) < word.size() ||
        std::memcmp(p_, word.data(), word.size()) != 0)
      return false;
    p_ += word.size();
    return true;
  }

  enum class Kind : uint8_t { Null, Bool, Number, String, Object, Array, Bad };
  Kind peek() const {
    if (p_ == end_) return Kind::Bad;
    switch (*p_) {
      case '{': return Kind::Object;
      case '[': return Kind::Array;
      case '"': return Kind::String;
      case 't': case 'f': return Kind::Bool;
      case 'n': return Kind::Null;
      default: return (*p_ == '-' || (*p_ >= '0' && *p_ <= '9')) ? Kind::Number : Kind::Bad;
    }
  }

  /// Reads one value (p_ on its first byte). A container becomes a frame of
  /// `role`; a scalar is handed back through `text` (strings decoded).
  bool value(Role role, Kind* kind_out = nullptr, std::string* str_out = nullptr,
             std::string_view* num_out = nullptr) {
    Kind k = peek();
    if (kind_out) *kind_out = k;
    switch (k) {
      case Kind::Object: return object(role);
      case Kind::Array: return array();
      case Kind::String: {
        if (str_out) {
          str_out->clear();
          return string(*str_out);
        }
        scratch_.clear();
        return string(scratch_);
      }
      case Kind::Number: {
        std::string_view lit;
        if (!number(&lit)) return false;
        if (num_out) *num_out = lit;
        return true;
      }
      case Kind::Bool: return literal(*p_ == 't' ? "true" : "false");
      case Kind::Null: return literal("null");
      case Kind::Bad: return false;
    }
    return false;
  }

  bool enter() { return ++depth_ <= json::kMaxDepth; }

  bool array() {
    if (!enter()) return false;
    ++p_;
    skipWs();
    if (p_ < end_ && *p_ == ']') {
      ++p_;
      --depth_;
      return true;
    }
    for (;;) {
      skipWs();
      if (!value(Role::Other)) return false;
      skipWs();
      if (p_ == end_) return false;
      if (*p_ == ',') {
        ++p_;
        continue;
      }
      if (*p_ != ']') return false;
      ++p_;
      --depth_;
      return true;
    }
  }

  bool object(Role role) {
    if (!enter()) return false;
    ++p_;
    // Keys of this object, for the repeated-key check (the vocabulary's own
    // table does that job for the vocabulary).
    std::vector<std::string> keys;
    std::string key;
    skipWs();
    if (p_ < end_ && *p_ == '}') {
      ++p_;
      --depth_;
      return true;
    }
    for (;;) {
      skipWs();
      if (p_ == end_ || *p_ != '"') return false;
      uint32_t key_offset = 0;
      if (role == Role::Vocab) {
        size_t before = vocab.pool.size();
        if (!string(vocab.pool)) return false;
        if (vocab.pool.size() > std::numeric_limits<uint32_t>::max()) return false;
        key_offset = static_cast<uint32_t>(before);
      } else {
        key.clear();
        if (!string(key)) return false;
        for (const std::string& k : keys)
          if (k == key) return false;
        keys.push_back(key);
      }
      skipWs();
      if (p_ == end_ || *p_ != ':') return false;
      ++p_;
      skipWs();
      if (!member(role, key, key_offset)) return false;
      skipWs();
      if (p_ == end_) return false;
      if (*p_ == ',') {
        ++p_;
        continue;
      }
      if (*p_ != '}') return false;
      ++p_;
      --depth_;
      return true;
    }
  }

  /// One member's value, read according to the object it is in.
  bool member(Role role, const std::string& key, uint32_t key_offset) {
    Kind kind;
    std::string_view num;
    switch (role) {
      case Role::Root:
        if (key != "model") return value(Role::Other);
        model_seen = true;
        model_object = peek() == Kind::Object;
        return value(model_object ? Role::Model : Role::Other);
      case Role::Model:
        if (key == "type") {
          type_seen = true;
          std::string s;
          if (!value(Role::Other, &kind, &s)) return false;
          type_wordpiece = kind == Kind::String && s == "WordPiece";
          return true;
        }
        if (key == "vocab") {
          vocab_seen = true;
          vocab_object = peek() == Kind::Object;
          return value(vocab_object ? Role::Vocab : Role::Other);
        }
        if (key == "unk_token") {
          if (!value(Role::Other, &kind, &unk)) return false;
          unk_string = kind == Kind::String;
          return true;
        }
        if (key == "max_input_chars_per_word") {
          if (!value(Role::Other, &kind, nullptr, &num)) return false;
          uint64_t v = 0;
          // Any integer above 0 counts; one too large for 64 bits means "no limit".
          max_chars_set = kind == Kind::Number && integerLiteral(num, UINT64_MAX, &v) && v > 0;
          if (max_chars_set) max_chars = v;
          return true;
        }
        return value(Role::Other);
      case Role::Vocab: {
        if (!value(Role::Other, &kind, nullptr, &num)) return false;
        uint64_t id = 0;
        if (kind != Kind::Number || !integerLiteral(num, 0xFFFFFFFFull, &id)) vocab_bad = true;
        vocab.tokens.push_back({key_offset, static_cast<uint32_t>(vocab.pool.size() - key_offset),
                          static_cast<uint32_t>(id)});
        return true;
      }
      case Role::Other:
        return value(Role::Other);
    }
    return false;
  }
};

}  // namespace

Result<Tokenizer> parseTokenizerJson(std::string_view text) {
  try {
    TokenizerJsonReader r(text);
    r.vocab.pool.reserve(text.size());
    r.vocab.tokens.reserve(text.size() / 16);
    if (!r.read()) return Error::BadTokenizerJson;
    Tokenizer tok;
    tok.vocab = std::move(r.vocab);
    // A key repeated within the vocabulary is a JSON error, found here.
    if (!vocabBuild(tok.vocab)) return Error::BadTokenizerJson;
    if (!r.root_object || !r.model_seen || !r.model_object) return Error::BadTokenizerJson;
    if (!r.type_seen) return Error::BadTokenizerJson;
    if (!r.type_wordpiece) return Error::UnsupportedTokenizer;
    if (!r.vocab_seen || !r.vocab_object || r.vocab_bad) return Error::BadTokenizerJson;
    tok.median_token_len = medianLength(tok.vocab.tokens);
    const uint32_t* unk = vocabFind(tok.vocab, r.unk_string ? std::string_view(r.unk) : "[UNK]");
    if (!unk) return Error::BadTokenizerJson;
    tok.unk_id = *unk;
    tok.max_input_chars_per_word = r.max_chars_set ? r.max_chars : kDefaultMaxInputCharsPerWord;
    return tok;
  } catch (const std::bad_alloc&) {
    return Error::OutOfMemory;
  }
}

void appendCp(std::string& out, uint32_t cp) {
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

size_t prefixEnd(std::string_view text, uint64_t max_code_points) {
  const auto* p = reinterpret_cast<const unsigned char*>(text.data());
  size_t pos = 0;
  uint64_t counted = 0;
  while (counted < max_code_points && pos < text.size()) {
    size_t n = leadLength(p[pos]);
    pos += n == 0 ? 1 : n;
    ++counted;
  }
  return std::min(pos, text.size());
}

void normalizeAppend(std::string_view text, std::string& out) {
  const auto* p = reinterpret_cast<const unsigned char*>(text.data());
  const size_t end = text.size();
  size_t pos = 0;
  while (pos < end) {
    unsigned char b = p[pos];
    if (b < 0x80) {  // ASCII: the common case, no decoding
      if (b >= 'A' && b <= 'Z') {
        out.push_back(static_cast<char>(b + 0x20));
      } else if (b >= 0x21 && b <= 0x7E) {
        out.push_back(static_cast<char>(b));
      } else {
        normalizeCp(b, out);
      }
      ++pos;
      continue;
    }
    size_t n = leadLength(b);
    if (n == 0) {
      ++pos;
      continue;
    }
    if (n > end - pos) break;  // a sequence cut by the prefix end ends the walk
    uint32_t cp;
    if (decode(p + pos, n, &cp)) normalizeCp(cp, out);
    pos += n;
  }
}

std::string normalizeText(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  normalizeAppend(text, out);
  return out;
}

// ---- words, pieces, WordPiece -----------------------------------------------------

namespace {

/// One piece with its code point count known. `cand` is a reusable buffer
/// for the "##" candidates, so a piece costs no allocation once it has grown.
void wordPieceCounted(const Tokenizer& tok, std::string_view piece, uint64_t cps,
                      std::vector<uint32_t>& ids, std::string& cand) {
  if (cps > tok.max_input_chars_per_word) {
    ids.push_back(tok.unk_id);
    return;
  }
  const auto* p = reinterpret_cast<const unsigned char*>(piece.data());
  const size_t len = piece.size();
  const size_t longest = tok.vocab.longest;
  const size_t first = ids.size();
  size_t start = 0;
  while (start < len) {
    // A candidate longer than the longest token cannot match, so the search
    // starts at the last code point boundary that fits instead of the end.
    size_t room = start == 0 ? longest : (longest >= 2 ? longest - 2 : 0);
    size_t end = len;
    if (end - start > room) {
      end = start + room;
      while (end > start && isContinuation(p[end])) --end;
    }
    const uint32_t* found = nullptr;
    while (end > start) {
      if (start == 0) {
        found = vocabFind(tok.vocab, piece.substr(0, end));
      } else {
        cand.assign("##");
        cand.append(piece.data() + start, end - start);
        found = vocabFind(tok.vocab, cand);
      }
      if (found) break;
      --end;
      while (end > start && isContinuation(p[end])) --end;
    }
    if (!found) {
      ids.resize(first);
      ids.push_back(tok.unk_id);
      return;
    }
    ids.push_back(*found);
    start = end;
  }
}

uint64_t countCodePoints(std::string_view s) {
  uint64_t n = 0;
  for (char c : s) n += !isContinuation(static_cast<unsigned char>(c));
  return n;
}

}  // namespace

void wordPiece(const Tokenizer& tok, std::string_view piece, std::vector<uint32_t>& ids) {
  uint64_t cps = json::isValidUtf8(piece) ? countCodePoints(piece) : piece.size();
  std::string cand;
  wordPieceCounted(tok, piece, cps, ids, cand);
}

void tokenizeNormalized(const Tokenizer& tok, std::string_view text, std::vector<uint32_t>& ids) {
  const auto* p = reinterpret_cast<const unsigned char*>(text.data());
  const size_t end = text.size();
  std::string cand;
  size_t pos = 0;
  while (pos < end) {
    while (pos < end && p[pos] == ' ') ++pos;
    if (pos >= end) break;
    size_t word_end = pos;
    while (word_end < end && p[word_end] != ' ') ++word_end;
    // Scan the word one code point at a time, cutting pieces at punctuation.
    size_t piece_start = pos;
    uint64_t piece_cps = 0;
    while (pos < word_end) {
      unsigned char b = p[pos];
      size_t n = leadLength(b);
      uint32_t cp = b;
      if (n == 0 || n > word_end - pos || (n > 1 && !decode(p + pos, n, &cp))) {
        // Only reachable with text that did not come from the normalizer:
        // such a byte is part of the piece like any other.
        n = 1;
        cp = 0xFFFFFFFF;
      }
      if (cp != 0xFFFFFFFF && isPunct(cp)) {
        if (pos > piece_start)
          wordPieceCounted(tok, text.substr(piece_start, pos - piece_start), piece_cps, ids, cand);
        wordPieceCounted(tok, text.substr(pos, n), 1, ids, cand);
        pos += n;
        piece_start = pos;
        piece_cps = 0;
        continue;
      }
      pos += n;
      ++piece_cps;
    }
    if (pos > piece_start)
      wordPieceCounted(tok, text.substr(piece_start, pos - piece_start), piece_cps, ids, cand);
  }
}

void tokenize(const Tokenizer& tok, std::string_view text, std::vector<uint32_t>& ids) {
  std::string_view prefix = text.substr(0, prefixEnd(text, kMaxTokens * tok.median_token_len));
  std::string normalized;
  normalized.reserve(prefix.size());
  normalizeAppend(prefix, normalized);
  tokenizeNormalized(tok, normalized, ids);
}

std::vector<uint32_t> tokenize(const Tokenizer& tok, std::string_view text) {
  std::vector<uint32_t> ids;
  tokenize(tok, text, ids);
  return ids;
}

}  // namespace vantrel
