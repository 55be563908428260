/*
 * Tests lexical::tokenize, which lower-cases text and splits it into words at every byte other
 * than an ASCII letter, digit or underscore. It drops a fixed set of English stop words in any
 * case and keeps duplicates in their order. Apostrophes, dots, control bytes and each non-ASCII
 * byte act as separators, while camel case stays one word.
 */
#include "store/lexical.h"

#include <gtest/gtest.h>

namespace vantrel::lexical {
namespace {

using Tokens = std::vector<std::string>;

TEST(Lexical, Table) {
  struct Case {
    const char* name;
    std::string text;
    Tokens tokens;
  } cases[] = {
      {"empty", "", {}},
      {"only punctuation", "  ,.;!? -- ", {}},
      {"stop words in any case", "The cat IS on_the Mat", {"cat", "on_the", "mat"}},
      {"apostrophe splits", "Don't", {"don", "t"}},
      {"camel case is one word", "camelCase", {"camelcase"}},
      {"dot splits", "page2.html", {"page2", "html"}},
      {"non-ASCII splits", "r\xC3\xA9sum\xC3\xA9", {"r", "sum"}},
      {"duplicates kept", "fix fix", {"fix", "fix"}},
      {"single letters other than a and i", "a b I x 7", {"b", "x", "7"}},
      {"run at the end", "tail_word", {"tail_word"}},
      {"control bytes split", "one\ttwo\nthree\x01" "four", {"one", "two", "three", "four"}},
  };
  for (const auto& c : cases) EXPECT_EQ(tokenize(c.text), c.tokens) << c.name;
}

TEST(Lexical, AllStopWordsAreDropped) {
  const char* all =
      "a an and are as at be but by do does for from had has have how i if in is it its no not of on or so that "
      "the their there they this to was we what when where which who why will with you your";
  EXPECT_TRUE(tokenize(all).empty());
  // Only exact stop words are dropped: a stop word with a digit attached, or a longer word that
  // begins with one, is kept.
  EXPECT_EQ(tokenize("an1 thee yours"), (Tokens{"an1", "thee", "yours"}));
}

}  // namespace
}  // namespace vantrel::lexical
