/*
 * Splits text into lowercase ASCII word tokens and drops common words. tokenize scans once,
 * tracking whether a run of token bytes is open. It hands each finished run to appendToken, which
 * lowercases a copy and discards it when isStopWord finds it by linear search in the fixed list.
 */
#include "store/lexical.h"

#include <array>

namespace vantrel::lexical {

namespace {

constexpr std::array<std::string_view, 48> kStopWords = {
    "a",    "an",   "and",  "are",   "as",    "at",   "be",   "but",  "by",    "do",    "does",  "for",
    "from", "had",  "has",  "have",  "how",   "i",    "if",   "in",   "is",    "it",    "its",   "no",
    "not",  "of",   "on",   "or",    "so",    "that", "the",  "their", "there", "they", "this",  "to",
    "was",  "we",   "what", "when",  "where", "which", "who", "why",  "will",  "with",  "you",   "your"};

inline bool isTokenByte(unsigned char c) {
  return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '_';
}

}  // namespace

bool isStopWord(std::string_view w) {
  for (std::string_view s : kStopWords)
    if (s == w) return true;
  return false;
}

void appendToken(std::vector<std::string>& list, std::string_view word) {
  std::string t(word);
  for (char& c : t)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
  // The test runs on the lowercased copy, so "The" is dropped just as "the" is.
  if (isStopWord(t)) return;
  list.push_back(std::move(t));
}

// Hot path (every candidate body on every recall): one pass, and short tokens
// stay in the string's inline buffer, so most tokens allocate nothing.
std::vector<std::string> tokenize(std::string_view text) {
  std::vector<std::string> out;
  size_t start = 0;
  bool open = false;
  for (size_t i = 0; i < text.size(); ++i) {
    bool tok = isTokenByte(static_cast<unsigned char>(text[i]));
    if (tok && !open) {
      start = i;
      open = true;
    } else if (!tok && open) {
      // The run ends at the separator i, which is not included.
      appendToken(out, text.substr(start, i - start));
      open = false;
    }
  }
  // A run that reaches the end of the text has no separator to close it, so it is flushed here.
  // Example: "Fix the Parser" yields "fix" and "parser".
  if (open) appendToken(out, text.substr(start));
  return out;
}

}  // namespace vantrel::lexical
