// Lexical tokens for the exact-word half of hybrid recall: lowercase ASCII
// words ([0-9A-Za-z_]) with common English words removed, in text order,
// duplicates kept. Pure and thread-safe; the daemon's BM25 ranking calls it
// for the query and every candidate body.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace vantrel::lexical {

/// Every other byte, non-ASCII included, separates tokens.
std::vector<std::string> tokenize(std::string_view text);

/// Lowercases one run of token bytes and appends it unless it is a stop word.
void appendToken(std::vector<std::string>& list, std::string_view word);

bool isStopWord(std::string_view lowercase_word);

}  // namespace vantrel::lexical
