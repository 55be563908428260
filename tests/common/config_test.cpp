/*
 * Checks how number settings are read. parseFloatSetting takes a bare decimal with at most one
 * sign and nothing around it, and returns nullopt otherwise. readConfig takes sweep_dedup from
 * AGENT_VANTREL_SWEEP_DEDUP and falls back to 0.8 whenever that variable is unset or does not
 * parse.
 */
#include "common/config.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <optional>
#include <string>

namespace vantrel {
namespace {

// The number settings: a decimal number with an optional sign, read as the
// nearest 32-bit float. A leading "+" is part of such a number.
TEST(FloatSetting, DecimalNumbersWithAnOptionalSign) {
  const float inf = std::numeric_limits<float>::infinity();
  const struct {
    const char* text;
    std::optional<float> want;
  } cases[] = {
      {"0.8", 0.8f},     {"+1.5", 1.5f},          {"-1.5", -1.5f},      {"1e-1", 0.1f},
      {"+0", 0.0f},      {"2", 2.0f},             {"1e39", inf},        {"+1e39", inf},
      {"-1e39", -inf},   {"1e-50", 0.0f},         {"+inf", inf},        {"", std::nullopt},
      {"+", std::nullopt}, {"++1", std::nullopt}, {"+-1", std::nullopt}, {"-+1", std::nullopt},
      {" 1", std::nullopt}, {"1 ", std::nullopt}, {"0.8x", std::nullopt}, {"abc", std::nullopt},
      {"0x1p3", std::nullopt},
  };
  // The optional<float> values are compared exactly, so each accepted case must land on the same
  // float as its literal. The two NaN spellings are checked apart because NaN never compares
  // equal.
  for (const auto& c : cases) EXPECT_EQ(parseFloatSetting(c.text), c.want) << '"' << c.text << '"';
  // value_or(0.0f) turns a nullopt into 0, which is not NaN, so these lines also fail if the text
  // is refused.
  EXPECT_TRUE(std::isnan(parseFloatSetting("nan").value_or(0.0f)));
  EXPECT_TRUE(std::isnan(parseFloatSetting("+nan").value_or(0.0f)));
}

TEST(FloatSetting, SweepThresholdFallsBackTo08) {
  const struct {
    std::optional<std::string> value;
    float want;
  } cases[] = {{std::nullopt, 0.8f}, {"", 0.8f}, {"many", 0.8f}, {"+1.5", 1.5f}, {"0.95", 0.95f}, {"+", 0.8f}};
  for (const auto& c : cases) {
    Env env;
    // The nullopt case leaves the variable absent, which is a different input from the empty
    // string in the next case.
    if (c.value) env.vars["AGENT_VANTREL_SWEEP_DEDUP"] = *c.value;
    EXPECT_EQ(readConfig(env).sweep_dedup, c.want) << c.value.value_or("(unset)");
  }
}

}  // namespace
}  // namespace vantrel
