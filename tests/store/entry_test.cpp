/*
 * Tests the entry helpers: the mapping between kind names and kinds, scope visibility, and
 * freshness text built from timestamps. Kind names map to enum values 0 through 5 in the listed
 * order, and parsing is exact, with no case folding or trimming. formatFreshness picks a label and
 * an age unit and adds "stale?" from two weeks on. ageSeconds saturates at the int64 limits
 * instead of overflowing.
 */
#include "store/entry.h"

#include <gtest/gtest.h>

#include <climits>

namespace vantrel {
namespace {

TEST(EntryKind, NamesRoundTripAndOnlyExactNamesAreKinds) {
  const char* names[] = {"decision", "finding", "rejected", "todo", "artifact", "note"};
  for (int i = 0; i < 6; ++i) {
    auto k = kindFromString(names[i]);
    ASSERT_TRUE(k) << names[i];
    // The enum order is part of the contract: the i-th name must cast to i.
    EXPECT_EQ(static_cast<int>(*k), i);
    EXPECT_EQ(kindName(*k), names[i]);
  }
  for (const char* bad : {"Decision", "DECISION", "todo ", "", " note", "notes"})
    EXPECT_FALSE(kindFromString(bad)) << '"' << bad << '"';
}

// scopeMatches(query, entry) is directional. An entry is seen when its scope is empty, equals the
// query, or is a prefix of the query ending at a "/"; an empty query sees every entry.
TEST(ScopeMatch, Table) {
  struct Case {
    const char* query;
    const char* entry;
    bool match;
  } cases[] = {
      {"", "repo:/w", true},                         // empty query sees everything
      {"repo:/w", "", true},                         // empty entry scope seen everywhere
      {"repo:/w", "repo:/w", true},
      {"repo:/w/branch/x", "repo:/w", true},         // repo entries seen from a branch
      {"repo:/w", "repo:/w/branch/x", false},        // branch entries not seen from the repo
      {"repo:/wx", "repo:/w", false},                // prefix must end at a "/"
      {"repo:/w/branch/a", "repo:/w/branch/ab", false},
      {"repo:/w/branch/a/b", "repo:/w/branch/a", true},
      {"Repo:/w", "repo:/w", false},                 // case-sensitive
  };
  for (const auto& c : cases) EXPECT_EQ(scopeMatches(c.query, c.entry), c.match) << c.query << " / " << c.entry;
}

TEST(Freshness, AgeTextsAtTheirBoundaries) {
  // Each age is passed as both the created and the updated time with no confirmation. Units change
  // at 60 s (minutes), 3600 s (hours), 86400 s (days), 604800 s (weeks), and 1209600 s, two weeks,
  // adds "stale?".
  const int64_t now = 2'000'000'000;
  struct Case {
    int64_t age;
    const char* text;
  } cases[] = {
      {-100, "created just now"},  // clock went back
      {0, "created just now"},
      {59, "created just now"},
      {60, "created 1m ago"},
      {3'599, "created 59m ago"},
      {3'600, "created 1h ago"},
      {86'399, "created 23h ago"},
      {86'400, "created 1d ago"},
      {604'799, "created 6d ago"},
      {604'800, "created 1w ago"},
      {1'209'599, "created 1w ago"},
      {1'209'600, "created 2w ago, stale?"},
      {4'000'000, "created 6w ago, stale?"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(formatFreshness(now - c.age, now - c.age, std::nullopt, now), c.text) << c.age;
}

TEST(Freshness, LabelFollowsConfirmationThenUpdate) {
  const int64_t now = 2'000'000'000;
  // The updated time is later than the created time, so it is the one shown: 120 seconds gives 2m.
  EXPECT_EQ(formatFreshness(now - 500, now - 120, std::nullopt, now), "updated 2m ago");
  // Confirmed long ago and pinned since: the confirmation time counts.
  EXPECT_EQ(formatFreshness(now - 3'000'000, now - 10, now - 2'000'000, now), "confirmed 3w ago, stale?");
}

TEST(Freshness, ExtremeTimestampsSaturateInsteadOfOverflowing) {
  // INT64_MAX minus INT64_MIN would overflow, so the difference is clamped to the nearest int64
  // limit.
  EXPECT_EQ(ageSeconds(INT64_MAX, INT64_MIN), INT64_MAX);
  EXPECT_EQ(ageSeconds(INT64_MIN, INT64_MAX), INT64_MIN);
  EXPECT_EQ(ageSeconds(10, 3), 7);
  // The largest age in weeks is INT64_MAX seconds divided by 604800.
  EXPECT_EQ(formatFreshness(INT64_MIN, INT64_MIN, std::nullopt, 1'700'000'000),
            "created " + std::to_string(INT64_MAX / 604'800) + "w ago, stale?");
  // A timestamp far in the future gives a negative age, which reads as just now.
  EXPECT_EQ(formatFreshness(INT64_MAX, INT64_MAX, std::nullopt, -5), "created just now");
  // A huge age is stale and a negative one is not.
  EXPECT_TRUE(isStale(INT64_MIN, 0));
  EXPECT_FALSE(isStale(INT64_MAX, INT64_MIN));
}

}  // namespace
}  // namespace vantrel
