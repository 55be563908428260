#include "common/json_scan.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace vantrel::json {
namespace {

// One whole document read for its syntax, as the state file and tokenizer
// readers read the values they do not know.
Status scanWhole(std::string_view text) {
  Scanner s(text);
  if (!s.skip()) return s.error;
  if (!s.atEnd()) return Error::SyntaxError;
  return {};
}

// The scanner must accept exactly what the tree reader accepts, at every
// byte: every prefix of a document and every one-byte change of it. The tree
// reader names input that ends inside a token a SyntaxError where the scanner
// says UnexpectedEndOfInput; every other error has the same name.
TEST(JsonScan, AgreesWithTheTreeReaderAtEveryByte) {
  const std::string docs[] = {
      R"( {"a" : [1, -0.5e+3, 1E-2, true, false, null, "x\"\\\/\b\f\n\r\t\u00e9\ud83d\ude00y", {}, [], )"
      R"({"b":{"c":[[]]}}], "k":{"k":1}, "\u0041":0, "n":-0} )",
      "[\"\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80\xf4\x8f\xbf\xbf\", 12, 0.0, -1, {\"a\":1,\"b\":2}]",
  };
  auto check = [](const std::string& doc) {
    auto tree = parse(doc);
    Status mine = scanWhole(doc);
    ASSERT_EQ(mine.ok(), tree.ok()) << doc;
    if (tree.ok()) return;
    if (mine.error() == Error::UnexpectedEndOfInput && tree.error() == Error::SyntaxError) return;
    EXPECT_EQ(errorName(mine.error()), errorName(tree.error())) << doc;
  };
  for (const std::string& doc : docs) {
    ASSERT_TRUE(scanWhole(doc).ok());
    for (size_t n = 0; n <= doc.size(); ++n) check(doc.substr(0, n));
    for (size_t i = 0; i < doc.size(); ++i) {
      for (int b = 0; b < 256; ++b) {
        std::string changed = doc;
        changed[i] = static_cast<char>(b);
        check(changed);
      }
    }
  }
}

TEST(JsonScan, DepthAndRepeatedKeys) {
  auto nested = [](int depth, bool objects) {
    std::string s;
    for (int i = 0; i < depth; ++i) s += objects ? "{\"k\":" : "[";
    s += "0";
    for (int i = 0; i < depth; ++i) s += objects ? "}" : "]";
    return s;
  };
  auto manyKeys = [](int n, const std::string& last) {
    std::string s = "{";
    for (int i = 0; i < n; ++i) s += "\"k" + std::to_string(i) + "\":0,";
    return s + "\"" + last + "\":1}";
  };
  struct Case {
    const char* name;
    std::string text;
    Error error;  // Unexpected: accepted
  } cases[] = {
      {"arrays at the bound", nested(kMaxDepth, false), Error::Unexpected},
      {"arrays past the bound", nested(kMaxDepth + 1, false), Error::NestingTooDeep},
      {"objects at the bound", nested(kMaxDepth, true), Error::Unexpected},
      {"objects past the bound", nested(kMaxDepth + 1, true), Error::NestingTooDeep},
      {"repeat among few keys", R"({"a":1,"b":2,"a":3})", Error::DuplicateField},
      {"repeat among many keys", manyKeys(40, "k7"), Error::DuplicateField},
      {"repeat spelled with an escape", R"({"a":1,"\u0061":2})", Error::DuplicateField},
      {"many distinct keys", manyKeys(40, "z"), Error::Unexpected},
      // Each object starts with no keys, also after a large one at the same depth.
      {"siblings share keys", "[" + manyKeys(40, "z") + R"(,{"k7":1,"z":2}])", Error::Unexpected},
      {"same key at other depths", R"({"k":{"k":{"k":1}}})", Error::Unexpected},
  };
  for (const Case& c : cases) {
    Status r = scanWhole(c.text);
    if (c.error == Error::Unexpected) {
      EXPECT_TRUE(r.ok()) << c.name << ": " << errorName(r.error());
    } else {
      ASSERT_FALSE(r.ok()) << c.name;
      EXPECT_EQ(r.error(), c.error) << c.name;
    }
  }
}

// A vocabulary-sized object hands its keys to the caller unchecked: decoded,
// appended to one buffer, with the offset of each.
TEST(JsonScan, ObjectKeysIntoAppendsDecodedKeys) {
  Scanner s(R"({ "a\u00e9" : 1 , "a\u00e9":-2.5e1, "\ud83d\ude00":{"x":[]} })");
  std::string keys = "pre";
  std::vector<size_t> offsets;
  std::vector<std::string> numbers;
  bool ok = s.objectKeysInto(keys, [&](size_t at) {
    offsets.push_back(at);
    if (s.peek() == '{') return s.skip();
    std::string_view lit;
    if (!s.number(lit)) return false;
    numbers.emplace_back(lit);
    return true;
  });
  ASSERT_TRUE(ok) << errorName(s.error);
  EXPECT_TRUE(s.atEnd());
  EXPECT_EQ(keys, "pre" "a\xC3\xA9" "a\xC3\xA9" "\xF0\x9F\x98\x80");
  EXPECT_EQ(offsets, (std::vector<size_t>{3, 6, 9}));
  EXPECT_EQ(numbers, (std::vector<std::string>{"1", "-2.5e1"}));

  // Repeats inside its values are still refused.
  Scanner inner(R"({"a":{"x":1,"x":2}})");
  std::string k;
  EXPECT_FALSE(inner.objectKeysInto(k, [&](size_t) { return inner.skip(); }));
  EXPECT_EQ(inner.error, Error::DuplicateField);
}

}  // namespace
}  // namespace vantrel::json
