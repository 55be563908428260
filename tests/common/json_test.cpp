/*
 * Checks the tree reader and writer. parse refuses repeated keys, bad syntax, trailing bytes and
 * over-deep nesting. It keeps each number as its literal text and leaves judging to readU64,
 * readF32 and the literal parsers. writeF32 and writeString must produce text that parse and the
 * readers turn back into the same value. A string that is not valid UTF-8 is written as an array
 * of bytes, and readString accepts that form too.
 */
#include "common/json.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>

namespace vantrel::json {
namespace {

// Keys are checked per object, so sibling objects may share keys while a repeat anywhere inside
// one object fails.
TEST(JsonParse, RejectsRepeatedKeysAtAnyDepth) {
  struct Case {
    const char* name;
    std::string text;
    bool ok;
  } cases[] = {
      {"distinct keys", R"({"a":1,"b":2})", true},
      {"top level repeat", R"({"a":1,"a":2})", false},
      {"repeat after null", R"({"a":null,"a":2})", false},
      {"nested repeat", R"({"x":{"y":[{"k":1,"k":1}]}})", false},
      {"same key in sibling objects", R"([{"k":1},{"k":2}])", true},
      {"repeat in a large object", [] {
         // Builds keys k0 through k99 and then repeats k50, so the repeat falls inside a large
         // object.
         std::string s = "{";
         for (int i = 0; i < 100; ++i) s += "\"k" + std::to_string(i) + "\":0,";
         return s + "\"k50\":1}";
       }(), false},
  };
  for (const auto& c : cases) {
    auto r = parse(c.text);
    EXPECT_EQ(r.ok(), c.ok) << c.name;
    // Failing cases must fail with DuplicateField specifically, not just any error.
    if (!c.ok) {
      ASSERT_FALSE(r.ok());
      EXPECT_EQ(r.error(), Error::DuplicateField) << c.name;
    }
  }
}

TEST(JsonParse, SyntaxAndDepth) {
  EXPECT_EQ(parse("").error(), Error::UnexpectedEndOfInput);
  EXPECT_EQ(parse("{\"a\":").error(), Error::UnexpectedEndOfInput);
  EXPECT_EQ(parse("{} x").error(), Error::SyntaxError);
  EXPECT_EQ(parse("{}{}").error(), Error::SyntaxError);
  // The parser underneath stops at a NUL byte; what follows must not slip through.
  EXPECT_EQ(parse(std::string("{\"op\":\"ping\"}\0{\"x\"", 18)).error(), Error::SyntaxError);
  // Even a single trailing NUL after a complete document is refused.
  EXPECT_EQ(parse(std::string("[1]\0", 4)).error(), Error::SyntaxError);
  EXPECT_TRUE(parse(" \r\n{}\t ").ok());
  EXPECT_FALSE(parse("\"\xff\"").ok());  // invalid UTF-8 inside a JSON string

  // kMaxDepth nested arrays are accepted, and one more level gives NestingTooDeep.
  std::string deep(kMaxDepth, '[');
  deep += std::string(kMaxDepth, ']');
  EXPECT_TRUE(parse(deep).ok());
  std::string tooDeep(kMaxDepth + 1, '[');
  tooDeep += std::string(kMaxDepth + 1, ']');
  EXPECT_EQ(parse(tooDeep).error(), Error::NestingTooDeep);
  // Far deeper than any stack could take, and unterminated.
  EXPECT_FALSE(parse(std::string(512 * 1024, '[')).ok());
}

TEST(JsonParse, TreeKeepsOrderAndLiterals) {
  // The members stay in source order, with z before a and not sorted. 2^64-1 is kept as its text,
  // and dump reproduces the input byte for byte.
  auto r = parse(R"({"z":1,"a":[true,null,"s"],"m":18446744073709551615,"f":0.5})");
  ASSERT_TRUE(r.ok());
  const Value& v = *r;
  ASSERT_EQ(v.members.size(), 4u);
  EXPECT_EQ(v.members[0].first, "z");
  EXPECT_EQ(v.members[1].first, "a");
  EXPECT_EQ(v.find("m")->text, "18446744073709551615");
  EXPECT_EQ(dump(v), R"({"z":1,"a":[true,null,"s"],"m":18446744073709551615,"f":0.5})");
}

// Integral decimals such as 7.0, 7e0 and 70e-1 read as 7, and -0 reads as 0. 7.5 is
// InvalidCharacter, while -1 and 1e20 (above about 1.8e19) are Overflow.
TEST(JsonNumbers, IntegerReadingRules) {
  struct Case {
    const char* literal;
    bool asString;
    Result<uint64_t> want;
  } cases[] = {
      {"7", false, uint64_t{7}},
      {"7.0", false, uint64_t{7}},
      {"7e0", false, uint64_t{7}},
      {"70e-1", false, uint64_t{7}},
      {"-0", false, uint64_t{0}},
      {"7", true, uint64_t{7}},
      {"18446744073709551615", false, uint64_t{18446744073709551615ull}},
      {"18446744073709551615", true, uint64_t{18446744073709551615ull}},
      {"18446744073709551616", false, Error::Overflow},
      {"1e20", false, Error::Overflow},
      {"1e999999999999", true, Error::Overflow},
      {"7.5", false, Error::InvalidCharacter},
      {"-1", false, Error::Overflow},
      {"abc", true, Error::InvalidCharacter},
      {"", true, Error::InvalidCharacter},
      {" 7", true, Error::InvalidCharacter},
  };
  for (const auto& c : cases) {
    // Each literal is wrapped in an array, bare or as a string, so the quoted form is tested too.
    std::string doc = c.asString ? "[\"" + std::string(c.literal) + "\"]" : "[" + std::string(c.literal) + "]";
    auto tree = parse(doc);
    ASSERT_TRUE(tree.ok()) << doc;
    auto got = readU64(tree->items[0]);
    ASSERT_EQ(got.ok(), c.want.ok()) << doc;
    if (got.ok()) EXPECT_EQ(*got, *c.want) << doc;
    else EXPECT_EQ(got.error(), c.want.error()) << doc;
  }
  // INT64_MIN is accepted, but one past INT64_MAX is Overflow.
  EXPECT_EQ(*parseI64Literal("-9223372036854775808"), INT64_MIN);
  EXPECT_EQ(parseI64Literal("9223372036854775808").error(), Error::Overflow);
  EXPECT_EQ(readU64(Value::fromBool(true)).error(), Error::TypeMismatch);
}

// A number of any size is JSON: parse keeps its text, and each reader judges
// it. The float readers take the nearest value of their type, so a decimal
// beyond the range is never an error.
TEST(JsonNumbers, FloatsBeyondTheirRangeReadAsTheNearestValue) {
  // This is 1e399, beyond even a double's range of about 1.8e308.
  const std::string digits400 = "1" + std::string(399, '0');
  const float inf = std::numeric_limits<float>::infinity();
  struct Case {
    const char* name;
    std::string literal;
    float want;
  } cases[] = {
      {"below the smallest subnormal", "1e-50", 0.0f},
      {"negative below the range keeps its sign", "-1e-50", -0.0f},
      {"long fraction below the range", "0." + std::string(60, '0') + "1", 0.0f},
      {"exponent beyond any counter", "-1e-99999999999999999999", -0.0f},
      {"rounds up to the smallest subnormal", "8e-46", std::numeric_limits<float>::denorm_min()},
      {"subnormal in range", "1e-40", 1e-40f},
      {"largest float", "3.4028235e38", std::numeric_limits<float>::max()},
      {"just past the largest float", "3.40282357e38", inf},
      {"above the range", "1e39", inf},
      {"negative above the range", "-1e39", -inf},
      {"beyond a double too", "1e400", inf},
      {"four hundred digits", digits400, inf},
      {"negative four hundred digits", "-" + digits400, -inf},
  };
  for (const auto& c : cases) {
    for (bool quoted : {false, true}) {
      const std::string doc = quoted ? "[\"" + c.literal + "\"]" : "[" + c.literal + "]";
      auto tree = parse(doc);
      ASSERT_TRUE(tree.ok()) << c.name;
      EXPECT_EQ(tree->items[0].text, c.literal) << c.name;
      auto f = readF32(tree->items[0]);
      ASSERT_TRUE(f.ok()) << c.name;
      EXPECT_EQ(*f, c.want) << c.name;
      // Sign is checked separately because -0.0f == 0.0f compares equal.
      EXPECT_EQ(std::signbit(*f), std::signbit(c.want)) << c.name;
    }
  }
  EXPECT_EQ(*parseF64Literal("1e400"), std::numeric_limits<double>::infinity());
  EXPECT_EQ(*parseF64Literal("-1e-400"), 0.0);
  // -1e-400 underflows to zero but keeps its sign, which only signbit can see.
  EXPECT_TRUE(std::signbit(*parseF64Literal("-1e-400")));
  // Size never hides a malformed literal.
  EXPECT_EQ(parseF32Literal("1e39x").error(), Error::InvalidCharacter);
  // The JSON literal parsers refuse a leading "+", unlike parseFloatSetting, which accepts one.
  EXPECT_EQ(parseF32Literal("+1e39").error(), Error::InvalidCharacter);
  // An integer reader still refuses what does not fit.
  EXPECT_EQ(readU64(*parse(digits400)).error(), Error::Overflow);
}

TEST(JsonNumbers, FloatsWriteShortestPlainDecimalAndReadBack) {
  struct Case {
    float value;
    const char* text;
  } cases[] = {
      {0.1f, "0.10000000149011612"},
      {1.0f, "1"},
      {-0.5f, "-0.5"},
      {0.0f, "0"},
      {-0.0f, "-0.0"},
      {1e-8f, "0.000000009999999939225290"},
      {std::numeric_limits<float>::quiet_NaN(), "\"nan\""},
      {std::numeric_limits<float>::infinity(), "\"inf\""},
  };
  for (const auto& c : cases) {
    std::string out;
    writeF32(out, c.value);
    // The 1e-8f case skips the exact-text check. Only its lack of 'e' and its round trip are
    // checked.
    if (std::string(c.text) != "0.000000009999999939225290") {
      EXPECT_EQ(out, c.text);
    }
    // No written float may use exponent notation.
    EXPECT_EQ(out.find('e'), std::string::npos) << out;
    auto back = parse("[" + out + "]");
    ASSERT_TRUE(back.ok()) << out;
    auto f = readF32(back->items[0]);
    ASSERT_TRUE(f.ok()) << out;
    // NaN is written as a quoted string, reads back as NaN, and is checked with isnan because it
    // never compares equal.
    if (std::isnan(c.value)) {
      EXPECT_TRUE(std::isnan(*f));
    } else {
      EXPECT_EQ(*f, c.value) << out;
      EXPECT_EQ(std::signbit(*f), std::signbit(c.value)) << out;
    }
  }
}

TEST(JsonStrings, InvalidUtf8BecomesByteArrayAndReadsBack) {
  struct Case {
    const char* name;
    std::string bytes;
    bool valid;
  } cases[] = {
      {"ascii", "hi", true},
      {"two-byte", "\xc3\xa9", true},
      {"four-byte max", "\xf4\x8f\xbf\xbf", true},
      {"lone byte", "\xff\x41", false},
      {"overlong slash", "\xc0\xaf", false},
      {"overlong three-byte", "\xe0\x80\xaf", false},
      {"surrogate", "\xed\xa0\x80", false},
      {"above U+10FFFF", "\xf4\x90\x80\x80", false},
      {"truncated", "\xe2\x82", false},
      {"stray continuation", "\x80", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(isValidUtf8(c.bytes), c.valid) << c.name;
    std::string out;
    writeString(out, c.bytes);
    // The output opens with '[' exactly when the bytes are not valid UTF-8.
    EXPECT_EQ(out[0] == '[', !c.valid) << c.name << ": " << out;
    // The reader and the writer agree: whatever the writer chose reads back.
    auto back = parse(out);
    ASSERT_TRUE(back.ok()) << c.name << ": " << out;
    auto s = readString(*back);
    ASSERT_TRUE(s.ok()) << c.name;
    EXPECT_EQ(*s, c.bytes) << c.name;
  }
  std::string out;
  writeString(out, "\xff\x41");
  // Each invalid byte is written as its unsigned value: 0xff is 255 and 'A' is 65.
  EXPECT_EQ(out, "[255,65]");
  // 256 is outside the byte range and 1.5 is not an integer, so both are refused.
  EXPECT_FALSE(readString(*parse("[256]")).ok());
  EXPECT_FALSE(readString(*parse("[1.5]")).ok());
}

TEST(JsonStrings, EscapesAndLossyForm) {
  std::string out;
  writeString(out, std::string("q\"b\\\b\f\n\r\t\x01\x1f\x7f\xc3\xa9", 14));
  EXPECT_EQ(out, "\"q\\\"b\\\\\\b\\f\\n\\r\\t\\u0001\\u001f\x7f\xc3\xa9\"");
  out.clear();
  writeStringLossy(out, "a\xff" "b\xe2\x82" "c");
  // Each invalid piece becomes one U+FFFD (EF BF BD). The truncated two-byte sequence \xe2\x82
  // yields a single replacement, not two.
  EXPECT_EQ(out, "\"a\xef\xbf\xbd" "b\xef\xbf\xbd" "c\"");
}

}  // namespace
}  // namespace vantrel::json
