// Text to vocabulary ids: the fixed normalization table, the split into words
// and pieces, and greedy longest-match WordPiece with the "##" prefix. Owns the
// vocabulary; read-only once built, so any number of threads may tokenize at
// once. Called by the embedder and by the model tools that must tokenize a
// corpus exactly as the embedder does.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/error.h"

namespace vantrel {

/// Tokens pooled per text; also the factor of the prefix cap.
inline constexpr uint64_t kMaxTokens = 512;
inline constexpr uint64_t kDefaultMaxInputCharsPerWord = 100;

/// Token bytes -> id. Open addressing over one byte pool; a slot is 8 bytes
/// (a hash tag and a token index) so the table of the built-in vocabulary
/// stays cache-friendly when it is built at start-up and probed per piece.
struct Vocab {
  struct Token {
    uint32_t offset = 0;  ///< into pool
    uint32_t len = 0;
    uint32_t id = 0;
  };
  std::string pool;
  std::vector<Token> tokens;
  /// Upper 32 bits: the token's hash tag; lower 32 bits: its index in
  /// `tokens` plus 1 (0 = empty). Power-of-two size, at most half full.
  std::vector<uint64_t> slots;
  size_t count = 0;    ///< distinct tokens
  size_t longest = 0;  ///< byte length of the longest token
};

struct Tokenizer {
  Vocab vocab;
  uint64_t max_input_chars_per_word = kDefaultMaxInputCharsPerWord;
  /// Byte length of the median token; the text is read only to
  /// kMaxTokens x this many code points.
  uint64_t median_token_len = 1;
  uint32_t unk_id = 0;
};

/// Builds a tokenizer from (token, id) pairs. Tokens must be distinct (a
/// repeated token keeps its last id); ids may repeat and need not be contiguous.
/// The unknown token must be one of the tokens (else BadTokenizerJson).
Result<Tokenizer> makeTokenizer(const std::vector<std::pair<std::string, uint32_t>>& vocab,
                                std::string_view unk_token = "[UNK]",
                                uint64_t max_input_chars_per_word = kDefaultMaxInputCharsPerWord);

/// Reads a tokenizer.json: only "model"."type" (must be "WordPiece"),
/// "model"."vocab", "model"."unk_token" and "model"."max_input_chars_per_word".
/// Errors: BadTokenizerJson, UnsupportedTokenizer, OutOfMemory.
Result<Tokenizer> parseTokenizerJson(std::string_view json);

/// The id of a token's exact bytes, or nullptr.
const uint32_t* vocabFind(const Vocab& vocab, std::string_view token);

/// Byte offset where the first `max_code_points` code points of `text` end
/// (an invalid lead byte counts as one code point of one byte).
size_t prefixEnd(std::string_view text, uint64_t max_code_points);

/// The fixed normalization of a whole byte string (no prefix cap), appended
/// to `out`. The result is always valid UTF-8.
void normalizeAppend(std::string_view text, std::string& out);
std::string normalizeText(std::string_view text);

/// Appends the UTF-8 form of a code point; surrogates and values above
/// 0x10FFFF append nothing.
void appendCp(std::string& out, uint32_t cp);

/// Appends the ids of one piece: its WordPiece tokens, or the unknown id once
/// when the piece is too long or cannot be covered.
void wordPiece(const Tokenizer& tok, std::string_view piece, std::vector<uint32_t>& ids);

/// Splits normalized text into words and pieces and appends every piece's ids.
void tokenizeNormalized(const Tokenizer& tok, std::string_view normalized, std::vector<uint32_t>& ids);

/// The whole road of a text: prefix cap, normalization, words and pieces,
/// WordPiece. The ids are appended in text order, unknown ids included.
void tokenize(const Tokenizer& tok, std::string_view text, std::vector<uint32_t>& ids);
std::vector<uint32_t> tokenize(const Tokenizer& tok, std::string_view text);

}  // namespace vantrel
