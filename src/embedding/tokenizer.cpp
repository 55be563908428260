#include "embedding/tokenizer.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <limits>
#include <new>

#include "common/json.h"
#include "common/json_scan.h"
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
// So the file is read in one pass with the JSON layer's scanner (the same
// grammar and checks), and the vocabulary's keys go straight into the
// vocabulary pool, whose own table finds repeats.

namespace {

class TokenizerJsonReader {
 public:
  explicit TokenizerJsonReader(std::string_view text) : s_(text) {}

  bool model_seen = false, model_object = false;
  bool type_seen = false, type_wordpiece = false;
  bool vocab_seen = false, vocab_object = false, vocab_bad = false;
  bool unk_string = false;
  std::string unk;
  bool max_chars_set = false;
  uint64_t max_chars = kDefaultMaxInputCharsPerWord;
  Vocab vocab;  // tokens: every vocabulary key, valid id or not

  /// False on any syntax error, repeated key or too deep nesting, and on a
  /// document that is not an object.
  bool read() {
    // A leading byte order mark is accepted, as the general reader does.
    if (s_.end - s_.p >= 3 && std::memcmp(s_.p, "\xEF\xBB\xBF", 3) == 0) s_.p += 3;
    if (!s_.at('{')) return false;  // not a tokenizer file, whatever else it is
    bool ok = s_.object([this](std::string_view key) {
      if (key != "model") return s_.skip();
      model_seen = true;
      model_object = s_.peek() == '{';
      return model_object ? model() : s_.skip();
    });
    return ok && s_.atEnd();
  }

 private:
  json::Scanner s_;

  bool model() {
    return s_.object([this](std::string_view key) {
      if (key == "type") {
        type_seen = true;
        if (s_.peek() != '"') return s_.skip();
        std::string type;
        if (!s_.string(type)) return false;
        type_wordpiece = type == "WordPiece";
        return true;
      }
      if (key == "vocab") {
        vocab_seen = true;
        vocab_object = s_.peek() == '{';
        return vocab_object ? vocabulary() : s_.skip();
      }
      if (key == "unk_token") {
        unk_string = s_.peek() == '"';
        if (!unk_string) return s_.skip();
        unk.clear();
        return s_.string(unk);
      }
      if (key == "max_input_chars_per_word") {
        std::string_view num;
        if (!number(&num)) return false;
        uint64_t v = 0;
        // Any integer above 0 counts; one too large for 64 bits means "no limit".
        max_chars_set = !num.empty() && integerLiteral(num, UINT64_MAX, &v) && v > 0;
        if (max_chars_set) max_chars = v;
        return true;
      }
      return s_.skip();
    });
  }

  /// Every member becomes a token, its id checked here and its bytes'
  /// repeats found later by the vocabulary's own table.
  bool vocabulary() {
    return s_.objectKeysInto(vocab.pool, [this](size_t key_offset) {
      if (vocab.pool.size() > std::numeric_limits<uint32_t>::max()) return s_.fail(Error::BadTokenizerJson);
      std::string_view num;
      if (!number(&num)) return false;
      uint64_t id = 0;
      if (num.empty() || !integerLiteral(num, 0xFFFFFFFFull, &id)) vocab_bad = true;
      vocab.tokens.push_back({static_cast<uint32_t>(key_offset),
                              static_cast<uint32_t>(vocab.pool.size() - key_offset), static_cast<uint32_t>(id)});
      return true;
    });
  }

  /// A value that should be a number: its literal, or empty when the value
  /// is of another type (read and checked all the same).
  bool number(std::string_view* lit) {
    *lit = {};
    char c = s_.peek();
    if (c == '-' || json::Scanner::digit(c)) return s_.number(*lit);
    return s_.skip();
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
    if (!r.model_seen || !r.model_object) return Error::BadTokenizerJson;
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

void appendCp(std::string& out, uint32_t cp) { json::appendUtf8(out, cp); }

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
