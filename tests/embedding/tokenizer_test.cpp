/*
 * Tests the embedding tokenizer's text pipeline: normalizeText cleans and folds text code point by
 * code point, tokenize splits the result into words and punctuation and runs greedy longest-match
 * WordPiece on each word, and parseTokenizerJson builds the Tokenizer from a tokenizer.json
 * document. Small vocabularies are built through the fixtures' vocabWith and tokenizerJson, or
 * directly with makeTokenizer. Results are compared as token texts where that reads better than
 * ids. The JSON tests also require the tokenizer's own reader to accept and refuse the same
 * documents as the program's general json::parse.
 */
#include "embedding/tokenizer.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "common/json.h"
#include "embedding/fixtures.h"

namespace vantrel {
namespace {

using testing::tokenizerJson;
using testing::vocabWith;

// Builds a tokenizer from a list of token texts. extra is passed to tokenizerJson and carries
// further model fields, as LongWordsBecomeOneUnknown does with the per-word limit. A parse failure
// is reported with the error's name.
Tokenizer mustTokenizer(const std::vector<std::string>& tokens, const std::string& extra = "") {
  auto t = parseTokenizerJson(tokenizerJson(vocabWith(tokens), extra));
  EXPECT_TRUE(t.ok()) << errorName(t.error());
  return std::move(*t);
}

/// The token texts of a text's ids, for readable failures ("[UNK]" included).
std::vector<std::string> pieces(const Tokenizer& tok, std::string_view text) {
  std::vector<std::string> out;
  for (uint32_t id : tokenize(tok, text)) {
    // Each id is looked up by a linear scan of the token table, and its text is the slice of the
    // shared pool at the token's offset and length. An id no token carries stays "?". When several
    // tokens share an id, the last one in the table wins, because the scan does not stop at a
    // match.
    std::string name = "?";
    for (const auto& t : tok.vocab.tokens)
      if (t.id == id) name = tok.vocab.pool.substr(t.offset, t.len);
    out.push_back(name);
  }
  return out;
}

// ---- normalization ------------------------------------------------------------

struct NormCase {
  const char* name;
  std::string in;
  std::string out;
};

// The UTF-8 walk learns a sequence's length from its lead byte. So "x\xC3" "Ay" loses both the
// two-byte lead and the 'A' it claimed. In "ab\xF0\x9F" "c", the lead announces four bytes but
// only three are left, so the walk ends there and drops the 'c'.
TEST(Normalize, FixedTable) {
  // Literals are split where the next character is a hex digit, because a C++ \x escape keeps
  // reading hex digits and would swallow it, as the 'e' in "Stra\xC3\x9F" "e" would be. The
  // controls case passes its length, 13, to the string constructor because the text holds a NUL
  // byte, and a plain const char* would end there.
  const NormCase cases[] = {
      {"ascii upper lowered", "Hello, World!", "hello, world!"},
      {"accents folded", "Caf\xC3\xA9 na\xC3\xAFve", "cafe naive"},
      {"sharp s kept", "Stra\xC3\x9F" "e", "stra\xC3\x9F" "e"},
      {"AE kept, rest lowered", "\xC3\x86SIR", "\xC3\x86sir"},
      {"greek capitals kept", "\xCE\x91\xCE\x92\xCE\x93", "\xCE\x91\xCE\x92\xCE\x93"},
      {"cyrillic capitals kept", "\xD0\x9F\xD0\xA0", "\xD0\x9F\xD0\xA0"},
      {"combining acute dropped", "e\xCC\x81", "e"},
      {"combining range ends", "a\xCC\x80" "b\xCD\xAF" "c", "abc"},
      {"cjk spaced", "\xE4\xB8\xAD\xE6\x96\x87", " \xE4\xB8\xAD  \xE6\x96\x87 "},
      {"cjk ext A, compat, ext B, ext C",
       "\xE3\x90\x80\xEF\xA4\x80\xF0\xA0\x80\x80\xF0\xAA\x9C\x80",
       " \xE3\x90\x80  \xEF\xA4\x80  \xF0\xA0\x80\x80  \xF0\xAA\x9C\x80 "},
      {"cjk compat supplement not spaced", "x\xF0\xAF\xA0\x80y", "x\xF0\xAF\xA0\x80y"},
      {"zero width space dropped", "a\xE2\x80\x8B" "b", "ab"},
      {"no-break space to space", "a\xC2\xA0" "b", "a b"},
      {"vertical tab and form feed dropped", "a\x0B" "b\x0C" "c", "abc"},
      {"tab newline return to space", "a\tb\nc\rd", "a b c d"},
      {"unicode spaces", "a\xE1\x9A\x80" "b\xE2\x80\x8A" "c\xE2\x80\xA8" "d\xE2\x80\xAF" "e\xE2\x81\x9F" "f\xE3\x80\x80" "g",
       "a b c d e f g"},
      {"controls dropped", std::string("a\0b\x1F" "c\x7F" "d\xC2\x85" "e\xC2\x9F" "f", 13), "abcdef"},
      {"bom, replacement char, bidi marks dropped",
       "a\xEF\xBB\xBF" "b\xEF\xBF\xBD" "c\xE2\x80\x8F" "d\xE2\x80\xAA" "e\xE2\x80\xAE" "f", "abcdef"},
      {"soft hyphen kept", "a\xC2\xAD" "b", "a\xC2\xAD" "b"},
      {"fold table edges",
       "\xC3\x80\xC3\x85\xC3\x87\xC3\x88\xC3\x8F\xC3\x91\xC3\x92\xC3\x96\xC3\x99\xC3\x9C\xC3\x9D\xC3\xBF",
       "aaceinoouuyy"},
      {"latin extended-A folded", "\xC4\x80\xC4\x8D\xC4\x8F\xC4\x9B\xC4\xA3\xC4\xA5\xC4\xB0\xC4\xB5\xC4\xB7\xC4\xBE\xC5\x88\xC5\x91\xC5\x99\xC5\xA1\xC5\xA5\xC5\xB3\xC5\xB5\xC5\xB8\xC5\xBE",
       "acdeghijklnorstuwyz"},
      {"unlisted latin kept",
       "\xC3\x90\xC3\x97\xC3\x98\xC3\x9E\xC3\xA6\xC3\xB0\xC3\xB7\xC3\xB8\xC3\xBE\xC4\x90\xC4\xA6\xC4\xB1\xC4\xB2\xC4\xB8\xC4\xBF\xC5\x82\xC5\x89\xC5\x8B\xC5\x92\xC5\xA6\xC5\xBF",
       "\xC3\x90\xC3\x97\xC3\x98\xC3\x9E\xC3\xA6\xC3\xB0\xC3\xB7\xC3\xB8\xC3\xBE\xC4\x90\xC4\xA6\xC4\xB1\xC4\xB2\xC4\xB8\xC4\xBF\xC5\x82\xC5\x89\xC5\x8B\xC5\x92\xC5\xA6\xC5\xBF"},
      {"invalid lead byte skipped", "a\xFF" "b\x80" "c", "abc"},
      {"bad continuation skips the whole sequence", "x\xC3" "Ay", "xy"},
      {"overlong skipped", "a\xC0\xAF" "b\xE0\x80\xAF" "c", "abc"},
      {"surrogate skipped", "a\xED\xA0\x80" "b", "ab"},
      {"above U+10FFFF skipped", "a\xF4\x90\x80\x80" "b\xF7\xBF\xBF\xBF" "c", "abc"},
      {"cut sequence ends the walk", "ab\xE4\xB8", "ab"},
      {"cut sequence hides what follows it", "ab\xF0\x9F" "c", "ab"},
      {"empty", "", ""},
  };
  // The case name goes into the failure message so a failing row can be found in the table.
  for (const NormCase& c : cases) EXPECT_EQ(normalizeText(c.in), c.out) << c.name;
}

// appendCp appends the UTF-8 bytes of one code point; the leading "x" shows that it appends rather
// than replaces. Code points up to 0x10FFFF take one to four bytes, while surrogates (0xD800,
// 0xDFFF) and anything past 0x10FFFF append nothing.
TEST(Normalize, AppendCp) {
  struct Case {
    uint32_t cp;
    std::string out;
  } cases[] = {{0x41, "A"},
               {0xE9, "\xC3\xA9"},
               {0x4E2D, "\xE4\xB8\xAD"},
               {0x1F600, "\xF0\x9F\x98\x80"},
               {0x10FFFF, "\xF4\x8F\xBF\xBF"},
               {0xD800, ""},
               {0xDFFF, ""},
               {0x110000, ""}};
  for (const Case& c : cases) {
    std::string s = "x";
    appendCp(s, c.cp);
    EXPECT_EQ(s, "x" + c.out) << std::hex << c.cp;
  }
}

// prefixEnd(text, n) returns the byte offset just past the first n code points. It takes each code
// point's length from its lead byte alone and never goes past the end of the text.
TEST(Normalize, PrefixCountsCodePointsByLeadByte) {
  EXPECT_EQ(prefixEnd("abcdef", 4), 4u);
  // Asking for more code points than exist returns the text's length, 3 here.
  EXPECT_EQ(prefixEnd("abc", 10), 3u);
  // Two two-byte sequences end at byte 4, so the trailing 'x' lies outside the prefix.
  EXPECT_EQ(prefixEnd("\xC3\xA9\xC3\xA9x", 2), 4u);
  // An invalid lead byte is one code point of one byte.
  EXPECT_EQ(prefixEnd("\xFF\xFFx", 2), 2u);
  // A sequence announced past the end is clamped to the text.
  EXPECT_EQ(prefixEnd("a\xF0\x9F", 5), 3u);
  // An empty text gives 0 whatever n is.
  EXPECT_EQ(prefixEnd("", 5), 0u);
}

// ---- words, pieces and WordPiece ------------------------------------------------

TEST(Tokenize, WordsAndPieces) {
  // Every non-letter the cases expect as its own piece is in the vocabulary. So any "[UNK]" in the
  // results comes from a character the vocabulary lacks, not from the splitting.
  Tokenizer tok = mustTokenizer({"hello", "world", ",", "!", "a", "b", ".", "x", "y", "\xE2\x80\x94", "\xC2\xAB",
                                 "\xC2\xBB", "\xC2\xBF", "\xE2\x80\xB0", "\xE2\x80\xA6", "\xE4\xB8\xAD",
                                 "\xE6\x96\x87", "-", "'"});
  struct Case {
    const char* name;
    std::string text;
    std::vector<std::string> want;
  } cases[] = {
      {"hello world", "Hello, World!", {"hello", ",", "world", "!"}},
      {"inner full stop", "a.b", {"a", ".", "b"}},
      {"runs of spaces", "  a   b  ", {"a", "b"}},
      {"punctuation runs", "a!!", {"a", "!", "!"}},
      {"em dash", "x\xE2\x80\x94y", {"x", "\xE2\x80\x94", "y"}},
      {"guillemets", "\xC2\xAB" "a\xC2\xBB", {"\xC2\xAB", "a", "\xC2\xBB"}},
      {"inverted question", "\xC2\xBF" "a", {"\xC2\xBF", "a"}},
      {"per mille and ellipsis", "a\xE2\x80\xB0" "b\xE2\x80\xA6", {"a", "\xE2\x80\xB0", "b", "\xE2\x80\xA6"}},
      {"cjk become words", "\xE4\xB8\xAD\xE6\x96\x87", {"\xE4\xB8\xAD", "\xE6\x96\x87"}},
      {"cjk inside a word", "a\xE4\xB8\xAD" "b", {"a", "\xE4\xB8\xAD", "b"}},
      {"ascii punctuation set", "a-b'", {"a", "-", "b", "'"}},
      {"empty", "", {}},
      {"spaces only", " \t\n ", {}},
      {"dropped only", "\xE2\x80\x8B\x01", {}},
      {"unknown char", "a\xE2\x98\x95", {"[UNK]"}},
  };
  // In the unknown-char case, "a" and the unlisted character form one word that WordPiece cannot
  // cover, so the whole word is a single "[UNK]" rather than "a" followed by an unknown.
  for (const auto& c : cases) EXPECT_EQ(pieces(tok, c.text), c.want) << c.name;
}

TEST(Tokenize, GreedyLongestMatch) {
  // Continuation pieces carry the "##" prefix and may only follow a first piece. There is "x" but
  // no "##x", and the uncovered-remainder cases rely on that.
  Tokenizer tok = mustTokenizer({"un", "una", "##aff", "##able", "##a", "hello", "stra", "##\xC3\x9F", "##e",
                                 "##ffable", "x"});
  struct Case {
    const char* name;
    std::string text;
    std::vector<std::string> want;
  } cases[] = {
      // "una" is the longest first piece; then "##ffable" beats "##aff".
      {"longest first", "unaffable", {"una", "##ffable"}},
      {"continuations", "una", {"una"}},
      {"multibyte continuation", "Stra\xC3\x9F" "e", {"stra", "##\xC3\x9F", "##e"}},
      // The first part is known but the rest cannot be covered: one unknown
      // for the whole piece, not "hello" followed by an unknown.
      {"uncovered remainder", "hellox", {"[UNK]"}},
      {"only the failed piece is unknown", "x hellox x", {"x", "[UNK]", "x"}},
      {"continuation alone is not a start", "able", {"[UNK]"}},
  };
  // Each word is matched on its own, so one word failing does not turn its neighbours into
  // unknowns.
  for (const auto& c : cases) EXPECT_EQ(pieces(tok, c.text), c.want) << c.name;
}

TEST(Tokenize, LongWordsBecomeOneUnknown) {
  Tokenizer tok = mustTokenizer({"a", "##a"});
  // 100 'a' make one word within the default limit of 100 code points, split as "a" and then 99
  // "##a". At 101 the word passes the limit and becomes a single unknown id.
  EXPECT_EQ(tokenize(tok, std::string(100, 'a')).size(), 100u);
  EXPECT_EQ(tokenize(tok, std::string(101, 'a')), std::vector<uint32_t>{1});
  // Code points count, not bytes: 100 two-byte letters still go through.
  Tokenizer wide = mustTokenizer({"\xC3\xA6", "##\xC3\xA6"});
  std::string word;
  for (int i = 0; i < 100; ++i) word += "\xC3\xA6";
  // Each letter is two bytes, so the word is 200 bytes but 100 code points, and it stays within
  // the limit.
  EXPECT_EQ(tokenize(wide, word).size(), 100u);
  EXPECT_EQ(tokenize(wide, word + "\xC3\xA6"), std::vector<uint32_t>{1});
  // The limit comes from the file when it is a positive integer.
  Tokenizer five = mustTokenizer({"a", "##a"}, R"("max_input_chars_per_word":5)");
  // With the file's limit of 5, five letters give five ids, and a sixth makes the whole word one
  // unknown.
  EXPECT_EQ(tokenize(five, "aaaaa").size(), 5u);
  EXPECT_EQ(tokenize(five, "aaaaaa"), std::vector<uint32_t>{1});
}

TEST(Tokenize, WordPieceOnRawBytes) {
  // makeTokenizer takes (text, id) pairs, the unknown token's text and, as the 4 > 3 case shows, a
  // per-word limit of 3. 0xFF is not valid UTF-8, so these pieces are matched byte for byte.
  auto tok = makeTokenizer({{"[UNK]", 1}, {"\xFF", 4}, {"##\xFF", 5}, {"\xC3\xA9", 6}, {"##\xC3\xA9", 7}},
                           "[UNK]", 3);
  ASSERT_TRUE(tok.ok());
  std::vector<uint32_t> ids;
  // wordPiece takes one word that is already split off and writes its ids into ids; the test
  // clears ids between calls so each expectation sees one word.
  wordPiece(*tok, "\xFF\xFF", ids);
  // "\xFF" as a first piece, then "##\xFF", gives ids 4 and 5.
  EXPECT_EQ(ids, (std::vector<uint32_t>{4, 5}));
  // A piece that is not valid UTF-8 counts its bytes: 4 > 3.
  ids.clear();
  wordPiece(*tok, "\xFF\xFF\xFF\xFF", ids);
  EXPECT_EQ(ids, std::vector<uint32_t>{1});
  // A valid one counts code points: 3 code points in 6 bytes go through.
  ids.clear();
  wordPiece(*tok, "\xC3\xA9\xC3\xA9\xC3\xA9", ids);
  // The two-byte first piece, then its "##" form twice, gives ids 6, 7 and 7.
  EXPECT_EQ(ids, (std::vector<uint32_t>{6, 7, 7}));
}

TEST(Tokenize, PrefixCapIsMaxTokensTimesMedianLength) {
  // Median token length 7 (as in the built-in model): C = 3,584 code points.
  std::vector<std::string> tokens = {"a", "."};
  // Forty seven-byte tokens outnumber the two one-byte ones, so the median length is 7.
  for (int i = 0; i < 40; ++i) tokens.push_back("tok" + std::to_string(1000 + i));  // 7 bytes each
  Tokenizer tok = mustTokenizer(tokens);
  ASSERT_EQ(tok.median_token_len, 7u);
  std::string text;
  for (int i = 0; i < 2000; ++i) text += "a.";  // 4,000 code points, each one id
  // 3,584 is 512 times the median 7, so the 4,000-code-point text is cut at that many code points,
  // and each kept code point gives one id. With a leading 0xFF, that byte uses one code point of
  // the cap but yields no id, which leaves 3,583.
  EXPECT_EQ(tokenize(tok, text).size(), 3584u);
  // A byte 0xFF counts toward the cap and is skipped.
  EXPECT_EQ(tokenize(tok, "\xFF" + text).size(), 3583u);
}

TEST(Tokenize, MedianTokenLength) {
  // The median is the length at index count/2 of the sorted lengths.
  auto t = makeTokenizer({{"a", 0}, {"bb", 1}, {"ccc", 2}, {"dddd", 3}}, "a");
  ASSERT_TRUE(t.ok());
  EXPECT_EQ(t->median_token_len, 3u);  // index count/2 of 1,2,3,4
  auto odd = makeTokenizer({{"a", 0}, {"bbbbbbbbbb", 1}, {"ccc", 2}}, "a");
  ASSERT_TRUE(odd.ok());
  // Lengths sort to 1, 3, 10, and index 3/2 = 1 picks 3; no average is taken.
  EXPECT_EQ(odd->median_token_len, 3u);
  // One very long token does not move the median.
  auto huge = makeTokenizer({{"a", 0}, {std::string(5000, 'x'), 1}, {"ccc", 2}, {"dd", 3}}, "a");
  ASSERT_TRUE(huge.ok());
  EXPECT_EQ(huge->median_token_len, 3u);  // 1, 2, 3, 5000
  // The unknown token's text must be in the vocabulary, or building fails.
  EXPECT_FALSE(makeTokenizer({{"a", 0}}, "[UNK]").ok());
}

TEST(Tokenize, IdsMayRepeatAndSkip) {
  // Two tokens share id 100 and ids start at 7; ids are kept as given, not renumbered.
  auto t = parseTokenizerJson(tokenizerJson({{"[UNK]", 7}, {"x", 100}, {"y", 100}}));
  ASSERT_TRUE(t.ok());
  EXPECT_EQ(t->unk_id, 7u);
  // "z" is not in the vocabulary and maps to the unknown id, 7.
  EXPECT_EQ(tokenize(*t, "x y z"), (std::vector<uint32_t>{100, 100, 7}));
}

// ---- tokenizer.json -------------------------------------------------------------

TEST(TokenizerJson, Errors) {
  // A valid WordPiece vocabulary is spliced into most documents, so each case fails only for the
  // reason its name gives.
  const std::string vocab = R"("vocab":{"[UNK]":0,"a":1})";
  // A syntax fault, a duplicate key anywhere or a bad string gives BadTokenizerJson even when the
  // type is BPE. A type other than "WordPiece" gives UnsupportedTokenizer before the vocabulary is
  // looked at, as the BPE-without-vocab case shows. Ids must be non-negative integer literals
  // below 2^32, so 3.0 and 1e2 are refused although their values are whole. 600 levels of nesting
  // are refused.
  struct Case {
    const char* name;
    std::string text;
    Error want;
  } cases[] = {
      {"not json", "model", Error::BadTokenizerJson},
      {"trailing bytes", R"({"model":{"type":"WordPiece",)" + vocab + "}} x", Error::BadTokenizerJson},
      {"root is an array", "[]", Error::BadTokenizerJson},
      {"no model", R"({"vocab":{}})", Error::BadTokenizerJson},
      {"model is a string", R"({"model":"WordPiece"})", Error::BadTokenizerJson},
      {"no type", R"({"model":{)" + vocab + "}}", Error::BadTokenizerJson},
      {"type BPE", R"({"model":{"type":"BPE",)" + vocab + "}}", Error::UnsupportedTokenizer},
      {"type not a string", R"({"model":{"type":1,)" + vocab + "}}", Error::UnsupportedTokenizer},
      {"type BPE without vocab", R"({"model":{"type":"BPE"}})", Error::UnsupportedTokenizer},
      {"repeated key beats the type", R"({"model":{"type":"BPE",)" + vocab + R"(},"model":1})",
       Error::BadTokenizerJson},
      {"repeated vocabulary token beats the type", R"({"model":{"type":"BPE","vocab":{"a":1,"a":2}}})",
       Error::BadTokenizerJson},
      {"repeated key deep inside", R"({"normalizer":{"x":{"k":1,"k":2}},"model":{"type":"WordPiece",)" + vocab + "}}",
       Error::BadTokenizerJson},
      {"no vocab", R"({"model":{"type":"WordPiece"}})", Error::BadTokenizerJson},
      {"vocab is an array", R"({"model":{"type":"WordPiece","vocab":[]}})", Error::BadTokenizerJson},
      {"id -1", R"({"model":{"type":"WordPiece","vocab":{"[UNK]":-1}}})", Error::BadTokenizerJson},
      {"id 2^32", R"({"model":{"type":"WordPiece","vocab":{"[UNK]":4294967296}}})", Error::BadTokenizerJson},
      {"id 3.0", R"({"model":{"type":"WordPiece","vocab":{"[UNK]":3.0}}})", Error::BadTokenizerJson},
      {"id 1e2", R"({"model":{"type":"WordPiece","vocab":{"[UNK]":1e2}}})", Error::BadTokenizerJson},
      {"id as string", R"({"model":{"type":"WordPiece","vocab":{"[UNK]":"3"}}})", Error::BadTokenizerJson},
      {"id as object", R"({"model":{"type":"WordPiece","vocab":{"[UNK]":{}}}})", Error::BadTokenizerJson},
      {"no [UNK] and no unk_token", R"({"model":{"type":"WordPiece","vocab":{"a":0}}})", Error::BadTokenizerJson},
      {"unk_token not in vocab", R"({"model":{"type":"WordPiece","unk_token":"<unk>",)" + vocab + "}}",
       Error::BadTokenizerJson},
      {"lone surrogate escape", R"({"model":{"type":"WordPiece",)" + vocab + R"(},"x":"\ud800"})",
       Error::BadTokenizerJson},
      {"invalid utf-8 in a string", "{\"x\":\"\xC3\",\"model\":{\"type\":\"WordPiece\"," + vocab + "}}",
       Error::BadTokenizerJson},
      {"raw control in a string", "{\"x\":\"a\tb\",\"model\":{\"type\":\"WordPiece\"," + vocab + "}}",
       Error::BadTokenizerJson},
      {"too deep", R"({"x":)" + std::string(600, '[') + std::string(600, ']') + R"(,"model":{"type":"WordPiece",)" +
                       vocab + "}}",
       Error::BadTokenizerJson},
  };
  for (const auto& c : cases) {
    auto t = parseTokenizerJson(c.text);
    // ASSERT ends the test at the first wrongly accepted document, before t.error() is read from a
    // result that holds no error.
    ASSERT_FALSE(t.ok()) << c.name;
    EXPECT_EQ(t.error(), c.want) << c.name << ": " << errorName(t.error());
  }
}

TEST(TokenizerJson, Accepted) {
  // Escaped keys are decoded; the unknown token may be named; the limit
  // falls back to 100 unless it is a positive integer.
  auto t = parseTokenizerJson("\xEF\xBB\xBF" R"({"model":{"type":"WordPiece","unk_token":"<u>",)"
                              R"("max_input_chars_per_word":0,"continuing_subword_prefix":"@@",)"
                              R"("vocab":{"<u>":4,"caf\u00e9":5,"\ud83d\ude00":6,"a\"b":7}},)"
                              R"("post_processor":null,"decoder":[1,-0,2.5e-3,true,false,{}]})");
  // A leading UTF-8 byte-order mark is skipped. Fields the tokenizer does not use are still
  // parsed, including null, -0, exponents, booleans and an empty object.
  ASSERT_TRUE(t.ok()) << errorName(t.error());
  EXPECT_EQ(t->unk_id, 4u);
  // A limit of 0 is not positive, so the default of 100 applies.
  EXPECT_EQ(t->max_input_chars_per_word, 100u);
  ASSERT_NE(vocabFind(t->vocab, "caf\xC3\xA9"), nullptr);
  EXPECT_EQ(*vocabFind(t->vocab, "caf\xC3\xA9"), 5u);
  EXPECT_EQ(*vocabFind(t->vocab, "\xF0\x9F\x98\x80"), 6u);
  EXPECT_EQ(*vocabFind(t->vocab, "a\"b"), 7u);
  // Keys are not normalized, so "cafe" does not match the decoded entry.
  EXPECT_EQ(vocabFind(t->vocab, "cafe"), nullptr);

  // Only a positive integer literal sets the limit. Negatives, fractions, strings, null and even
  // 7.0 fall back to 100.
  struct Limit {
    const char* value;
    uint64_t want;
  } limits[] = {{"7", 7}, {"-5", 100}, {"2.5", 100}, {"\"7\"", 100}, {"null", 100}, {"7.0", 100}};
  for (const Limit& l : limits) {
    auto u = parseTokenizerJson(R"({"model":{"type":"WordPiece","max_input_chars_per_word":)" +
                                std::string(l.value) + R"(,"vocab":{"[UNK]":0}}})");
    ASSERT_TRUE(u.ok()) << l.value;
    EXPECT_EQ(u->max_input_chars_per_word, l.want) << l.value;
  }
  // A non-string unk_token falls back to "[UNK]".
  auto v = parseTokenizerJson(R"({"model":{"type":"WordPiece","unk_token":3,"vocab":{"[UNK]":9}}})");
  // unk_token 3 is not a string, so "[UNK]" is looked up and gives id 9.
  ASSERT_TRUE(v.ok());
  EXPECT_EQ(v->unk_id, 9u);
}

// The tokenizer file has its own fast reader; it must accept exactly the
// documents the program's JSON reader accepts.
TEST(TokenizerJson, GrammarAgreesWithTheJsonReader) {
  // Each snippet becomes the value of "normalizer", a field the tokenizer ignores, so acceptance
  // depends only on the grammar. The snippets cover number forms, bare words, escapes, lone
  // surrogates, raw controls, invalid UTF-8, trailing or missing commas and duplicate keys, plain
  // or escaped.
  const std::string snippets[] = {
      "1", "-0", "01", "1.", ".5", "1e5", "1E+5", "1e-5", "1e", "-", "+1", "0x10", "Infinity", "NaN",
      "true", "tru", "null", "nul", "false", "\"\\u0041\"", "\"\\ud83d\\ude00\"", "\"\\ud83d\"", "\"\\ude00\"",
      "\"\\x\"", "\"\\u12\"", "\"\\u0000\"", "\"\x7F\"", "\"\xC3\xA9\"", "\"\xC0\x80\"", "\"\xED\xA0\x80\"",
      "\"\xF4\x90\x80\x80\"", "\"\xE4\xB8\"", "[1,]", "[,1]", "[1 2]", "[]", "[ ]", "{}", "{ }",
      "{\"a\":1,}", "{\"a\" 1}", "{\"a\":1 \"b\":2}", "{\"a\":{\"a\":1}}", "{\"a\":1,\"a\":2}",
      "{\"a\":1,\"\\u0061\":2}", "{1:2}", "[\"a\"\"b\"]", "\"a\\/b\"", "[[[[]]]]", "[1]]", "{\"a\":[}",
      "\"\\t\\b\\f\\n\\r\\\\\"", " \t\r\n1 \n",
  };
  for (const std::string& s : snippets) {
    std::string doc = R"({"normalizer":)" + s + R"(,"model":{"type":"WordPiece","vocab":{"[UNK]":0}}})";
    bool general = json::parse(doc).ok();
    bool ours = parseTokenizerJson(doc).ok();
    // Only agreement is checked: both readers accept or both refuse.
    EXPECT_EQ(ours, general) << s;
  }
  // The same inside the vocabulary's keys.
  const std::string keys[] = {"\"\\u00e9\"", "\"\\ud800\"", "\"\xC3\"", "\"a\tb\"", "\"\\u0000\""};
  for (const std::string& k : keys) {
    // The same strings as vocabulary keys, whose text the tokenizer keeps, must also get the same
    // answer from both readers.
    std::string doc = R"({"model":{"type":"WordPiece","vocab":{"[UNK]":0,)" + k + ":1}}}";
    EXPECT_EQ(parseTokenizerJson(doc).ok(), json::parse(doc).ok()) << k;
  }
}

}  // namespace
}  // namespace vantrel
