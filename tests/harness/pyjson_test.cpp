/*
 * Checks that pyjson::dump re-prints parsed JSON byte for byte as python3 does. The same documents
 * go through json::parse and pyjson::dump and, through pythonDumps, through one python run. The
 * expected text comes from python, so these tests skip when it is absent. Separate cases cover
 * layout, string escaping, fixed numbers and a seeded random sweep of doubles. The last test needs
 * no python: it checks that literals outside a double's range are kept as written.
 */
#include "harness/pyjson.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <random>
#include <string>

#include "common/json.h"
#include "harness_test_util.h"

namespace vantrel {
namespace {

using testing::havePython;
using testing::pythonDumps;

// A parse failure is recorded against the offending text and gives an empty string. The comparison
// that follows then fails as well, instead of dereferencing a failed result.
std::string ourDump(const std::string& text) {
  auto v = json::parse(text);
  EXPECT_TRUE(v.ok()) << text;
  return v.ok() ? pyjson::dump(*v) : std::string();
}

// Each document re-printed by us and by python, in one python run.
void expectSameAsPython(const std::vector<std::string>& docs) {
  // All documents go to python in one call, so answer i belongs to document i. The size check
  // returns early rather than index past a short answer.
  std::vector<std::string> want = pythonDumps(docs);
  ASSERT_EQ(want.size(), docs.size());
  for (size_t i = 0; i < docs.size(); ++i) EXPECT_EQ(ourDump(docs[i]), want[i]) << docs[i];
}

TEST(PyJson, LayoutMatchesPythonJsonDumps) {
  if (!havePython()) GTEST_SKIP() << "python3 with json/tomllib not available";
  // The cases include empty and nested containers, scalars at top level, an empty key and an
  // unsorted object ("zeta", "alpha", "mid"), so any reordering of keys shows up as a difference.
  expectSameAsPython({
      R"({})",
      R"([])",
      R"({"a": {}, "b": [], "c": [[]], "d": [{}]})",
      R"({"hooks": {"SessionStart": [{"hooks": [{"type": "command", "command": "x"}]}]}})",
      R"([1, "two", null, true, false, {"k": [1, {"z": null}]}])",
      R"("just a string")",
      R"(42)",
      R"({"zeta": 1, "alpha": 2, "mid": 3})",
      R"({"": "", "nested": {"deeper": {"deepest": {"x": [1, 2, 3]}}}})",
  });
}

TEST(PyJson, StringsEscapeLikePythonWithoutEnsureAscii) {
  if (!havePython()) GTEST_SKIP() << "python3 not available";
  expectSameAsPython({
      R"({"q": "say \"hi\" \\ back"})",
      R"({"ctl": "\u0000\u0001\u001f\b\f\n\r\t"})",
      R"({"slash": "a/b", "del": "\u007f", "u": "\u00e9\u4e2d\ud83d\ude00"})",
      "{\"raw\": \"caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80\"}",
      R"({"k\"ey\n": "v"})",
      "{\"sep\": \"\xe2\x80\xa8\xe2\x80\xa9\"}",
  });
}

TEST(PyJson, NumbersReprintAsPythonDoes) {
  if (!havePython()) GTEST_SKIP() << "python3 not available";
  // The cases cover -0 and -0.0, integers at and past 2^64, 2^53 + 1 written as a float, both
  // exponent cases and signs, the largest double, the smallest subnormal, 1e-400 (which
  // underflows), and neighbours such as 1e15/1e16/1e17 and 1e-4/1e-5 where notation can change.
  const char* cases[] = {
      "0", "-0", "7", "-12", "18446744073709551615", "18446744073709551616",
      "123456789012345678901234567890", "-98765432109876543210987654321",
      "0.0", "-0.0", "1.0", "1.5", "0.1", "1e5", "1E5", "1e+5", "2.5e-5", "1e-4", "1e-5",
      "1e15", "1e16", "1e17", "12345678901234567.0", "9007199254740993.0",
      "1.7976931348623157e308", "5e-324", "1e-400", "3.14159265358979323846",
      "100.0", "0.000123", "123e-2", "-5.5e+20", "4.35",
  };
  // The comma is added only once the array holds more than its opening "[".
  std::string arr = "[";
  for (const char* c : cases) {
    if (arr.size() > 1) arr += ", ";
    arr += c;
  }
  arr += "]";
  expectSameAsPython({arr});
}

// Many random doubles in every range at once: catches rounding and notation
// switches the fixed list misses.
TEST(PyJson, RandomFloatsMatchRepr) {
  if (!havePython()) GTEST_SKIP() << "python3 not available";
  // A fixed seed gives the same 3000 draws on every run, so a mismatch can be reproduced.
  std::mt19937_64 rng(12345);
  std::string arr = "[";
  for (int i = 0; i < 3000; ++i) {
    // Random bit patterns taken as doubles spread evenly over exponents, so huge, tiny and
    // subnormal values all appear. NaN and infinity patterns are skipped because JSON has no
    // literal for them.
    uint64_t bits = rng();
    double d;
    std::memcpy(&d, &bits, sizeof d);
    if (!std::isfinite(d)) continue;
    char buf[64];
    // %.17g is enough to round-trip any double. A result with neither '.' nor 'e', such as 12345,
    // gets ".0" so it is read as a float rather than an integer.
    std::snprintf(buf, sizeof buf, "%.17g", d);
    std::string lit = buf;
    if (lit.find_first_of(".e") == std::string::npos) lit += ".0";
    if (arr.size() > 1) arr += ",";
    arr += lit;
    // And a short decimal in a human range.
    std::snprintf(buf, sizeof buf, "%.*f", static_cast<int>(rng() % 7),
                  static_cast<double>(rng() % 2000000) / 97.0 - 5000.0);
    lit = buf;
    if (lit.find('.') == std::string::npos) lit += ".0";
    arr += "," + lit;
  }
  arr += "]";
  expectSameAsPython({arr});
}

// Beyond a double's range Python would print "Infinity", which is not JSON:
// the literal stays as written and the dump reads back.
TEST(PyJson, NumbersBeyondDoubleRangeStayAsWritten) {
  // Each literal overflows a double. The expected dump is the object indented by two with the
  // literal copied exactly, capital E and '+' included, and re-parsing shows the dump is still
  // valid JSON.
  for (const char* lit : {"1e400", "-1e400", "881220773054233e1225423354", "1.5E+309"}) {
    std::string doc = std::string("{\"n\": ") + lit + "}";
    std::string dumped = ourDump(doc);
    EXPECT_EQ(dumped, std::string("{\n  \"n\": ") + lit + "\n}") << lit;
    EXPECT_TRUE(json::parse(dumped).ok()) << dumped;
  }
}

}  // namespace
}  // namespace vantrel
