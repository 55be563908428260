/*
 * Tests the writers that turn search hits into one-line summaries and group them into titled
 * sections. A line holds the id, kind and freshness, then a snippet of the body's first line,
 * capped at 200 bytes and cut on a character boundary. After the snippet come the optional
 * supersedes note, ref problems, review actions and a branch marker. writeHeaderRows and
 * writeHandoffSection skip excluded or already shown ids, and writeSection reads entries from a
 * Store. SectionTest drives it through record with a clock pinned to g_now.
 */
#include "store/lines.h"

#include <gtest/gtest.h>

#include "store_fixture.h"

namespace vantrel::store {
namespace {

using namespace vantrel::testing;

constexpr int64_t kNow = 1'760'000'000;
constexpr int64_t kDay = 86'400;
const std::string kEllipsis = "\xE2\x80\xA6";

// The created and updated times are equal, the scope is repo:/w and no refs are set, so each test
// changes only the fields it checks.
Hit hit(uint64_t id, std::string body, EntryKind kind = EntryKind::note, int64_t updated = kNow) {
  Hit h;
  h.id = id;
  h.kind = kind;
  h.body = std::move(body);
  h.scope = "repo:/w";
  h.created_at = updated;
  h.updated_at = updated;
  return h;
}

std::string line(const Hit& h) {
  std::string out;
  writeHeaderLine(out, h, kNow);
  return out;
}

/// The snippet part of a fresh note's line: what follows "] " up to the newline.
std::string snippetOf(const std::string& body) {
  std::string l = line(hit(1, body));
  const std::string head = "- #1 [note, created just now] ";
  EXPECT_EQ(l.substr(0, head.size()), head);
  // The fixed prefix of a fresh note line is checked first, and the trailing newline is dropped.
  return l.substr(head.size(), l.size() - head.size() - 1);
}

TEST(EntryLine, SnippetCutsAtTheLimitTheFirstLineAndCharacterBoundaries) {
  const std::string two_byte = "\xC3\xA9";  // é
  // Any cut adds the ellipsis, and a body of exactly 200 bytes has none. With 199 ASCII bytes and
  // a two-byte character, the 200-byte limit falls inside the character, so the cut backs off to
  // 199 bytes.
  struct Case {
    const char* name;
    std::string body;
    std::string snippet;
  } cases[] = {
      {"250 ASCII bytes", std::string(250, 'a'), std::string(200, 'a') + kEllipsis},
      {"exactly 200 bytes", std::string(200, 'b'), std::string(200, 'b')},
      {"first line only", "fix parser\nthen more\nlines", "fix parser" + kEllipsis},
      {"leading line feed", "\nbody", kEllipsis},
      {"character across the limit", std::string(199, 'c') + two_byte, std::string(199, 'c') + kEllipsis},
      {"short body ending in a character", "abcdefgh" + two_byte, "abcdefgh" + two_byte},
      {"empty body", "", ""},
      // Stray continuation bytes at the start: the cut stops at the body's
      // start instead of running before it.
      {"continuation bytes only", std::string(201, '\x80'), kEllipsis},
      {"continuation bytes before an ASCII byte", std::string(200, '\xBF') + "tail",
       std::string(200, '\xBF') + kEllipsis},
  };
  for (const Case& c : cases) EXPECT_EQ(snippetOf(c.body), c.snippet) << c.name;
}

TEST(EntryLine, StaleBranchTodoSupersedingAnother) {
  Hit h = hit(12, "fix the parser", EntryKind::todo, kNow - 21 * kDay);
  h.created_at = kNow - 30 * kDay;
  h.supersedes = 9;
  h.scope = "repo:/r/branch/x";
  EXPECT_EQ(line(h),
            "- #12 [todo, updated 3w ago, stale?, needs review] fix the parser (supersedes #9) "
            "[actions: touch #12, supersede #12, done #12] [branch]\n");
}

TEST(EntryLine, RefProblemsShowTheFirstTwoAndTheReviewActions) {
  Hit h = hit(5, "use the new cache", EntryKind::decision);
  // Only the first two ref problems are written and the rest are counted as +1. A suggestion
  // follows "->", and each status is named where it differs from the previous one.
  h.ref_statuses = {{"src/a.c:12", "missing", std::string("src/b.c")},
                    {"x.txt", "changed", std::nullopt},
                    {"y.txt", "missing", std::nullopt}};
  EXPECT_EQ(line(h),
            "- #5 [decision, created just now, needs review] use the new cache "
            "[refs missing: src/a.c:12 -> src/b.c, changed: x.txt, +1] "
            "[actions: touch #5, supersede #5, refs refresh #5, refs move #5 <old-ref> <new-ref>, "
            "refs dismiss #5 <ref>]\n");

  h.ref_statuses.resize(1);
  h.kind = EntryKind::todo;
  EXPECT_EQ(line(h),
            "- #5 [todo, created just now, needs review] use the new cache [refs missing: src/a.c:12 -> src/b.c] "
            "[actions: touch #5, supersede #5, done #5, refs refresh #5, refs move #5 <old-ref> <new-ref>, "
            "refs dismiss #5 <ref>]\n");
}

TEST(EntryLine, ReviewByAgeAloneHasNoRefsTail) {
  Hit h = hit(7, "old finding", EntryKind::finding, kNow - 14 * kDay);
  h.scope = "repo:/r";
  // Exactly 14 days since confirmation is stale and needs review. Without refs, the review offers
  // only touch and supersede.
  h.confirmed_at = kNow - 14 * kDay;
  EXPECT_EQ(line(h), "- #7 [finding, confirmed 2w ago, stale?, needs review] old finding "
                     "[actions: touch #7, supersede #7]\n");
  // One second younger: fresh, no actions.
  h.confirmed_at = kNow - 14 * kDay + 1;
  EXPECT_EQ(line(h), "- #7 [finding, confirmed 1w ago] old finding\n");
}

TEST(EntryLine, ReviewActionsTail) {
  std::string out;
  // The tail starts with a comma so it can follow the other actions in the list.
  appendReviewRefActions(out, 40);
  EXPECT_EQ(out, ", refs refresh #40, refs move #40 <old-ref> <new-ref>, refs dismiss #40 <ref>");
}

// With max 1, id 2 is excluded and id 3 is already shown, so only #1 is written. The return value
// counts lines written by that call, and written ids join shown, so the next call skips #1 and
// writes only #4. Max 0 writes nothing.
TEST(HeaderRows, SkipExcludedAndShownIdsAndStopAtMax) {
  std::vector<Hit> hits = {hit(1, "one"), hit(2, "two"), hit(3, "three"), hit(4, "four")};
  std::vector<Hit> exclusion = {hit(2, "")};
  ShownList shown = {3};
  std::string out;
  EXPECT_EQ(writeHeaderRows(out, hits, &exclusion, shown, kNow, 1), 1u);
  EXPECT_EQ(out, "- #1 [note, created just now] one\n");
  EXPECT_EQ(writeHeaderRows(out, hits, &exclusion, shown, kNow, UINT64_MAX), 1u);
  EXPECT_EQ(out, "- #1 [note, created just now] one\n- #4 [note, created just now] four\n");
  EXPECT_EQ(shown, (ShownList{1, 3, 4}));
  EXPECT_EQ(writeHeaderRows(out, hits, nullptr, shown, kNow, 0), 0u);
}

TEST(HandoffSection, WritesTitleOnlyWithSomethingToShow) {
  std::string out;
  // The title, preceded by a blank line, is written only when at least one hit survives exclusion.
  // If every hit is excluded, as when the list is its own exclusion, nothing is written and the
  // call returns false.
  EXPECT_FALSE(writeHandoffSection(out, "Open todos", {}, nullptr, kNow));
  std::vector<Hit> hits = {hit(1, "one", EntryKind::todo), hit(2, "two", EntryKind::todo)};
  EXPECT_FALSE(writeHandoffSection(out, "Open todos", hits, &hits, kNow));
  EXPECT_EQ(out, "");
  std::vector<Hit> exclusion = {hit(1, "")};
  EXPECT_TRUE(writeHandoffSection(out, "Open todos", hits, &exclusion, kNow));
  EXPECT_EQ(out, "\nOpen todos:\n- #2 [todo, created just now] two\n");
}

class SectionTest : public ::testing::Test {
 protected:
  // Each test starts from a new store file in a temporary directory, with the store's clock
  // reading g_now, which starts at kNow.
  void SetUp() override {
    g_now = kNow;
    s = std::move(*init(dir.file("state.json"), 1));
    s.clock = testClock;
  }
  // Todos recorded one second apart, so the newest is the last one.
  void addTodos(int n) {
    for (int i = 0; i < n; ++i) {
      // Advancing g_now before each record gives strictly increasing times, which the newest-first
      // order of a section depends on.
      ++g_now;
      ASSERT_TRUE(record(s, newEntry("todo " + std::to_string(s.next_id), basis(i), EntryKind::todo)).ok());
    }
  }
  std::string section(uint64_t max, ShownList& shown) {
    std::string out;
    // The count in the title comes from countMatching over the whole scope and kind, not from what
    // the section fetches.
    const uint64_t total = countMatching(s, "repo:/w", EntryKind::todo);
    refs::FileHashes files;
    EXPECT_TRUE(writeSection(s, out, "repo:/w", EntryKind::todo, "Open todos", total, max, g_now, shown, files).ok());
    return out;
  }
  TempDir dir;
  Store s;
};

TEST_F(SectionTest, FetchesAheadAndCountsOnlyWhatItDidNotFetch) {
  addTodos(10);
  ShownList shown;
  // Ten entries, max 5: all ten are fetched, so no closing line.
  EXPECT_EQ(section(5, shown),
            "\nOpen todos (10):\n"
            "- #10 [todo, created just now] todo 10\n- #9 [todo, created just now] todo 9\n"
            "- #8 [todo, created just now] todo 8\n- #7 [todo, created just now] todo 7\n"
            "- #6 [todo, created just now] todo 6\n");

  addTodos(10);  // twenty: 5 shown + 3 + 8 = 16 fetched
  ShownList some = {1, 2, 3, 4, 5};
  std::string out = section(3, some);
  EXPECT_EQ(out.substr(0, out.find('\n', 1) + 1), "\nOpen todos (20):\n");
  // Ids 20 down to 5 are fetched and #5 is skipped as shown, so #20, #19 and #18 are printed. The
  // closing line counts only unfetched entries: 20 total minus 16 fetched gives 4 more.
  EXPECT_NE(out.find("- #18 [todo, created just now] todo 18\n  \xE2\x80\xA6" "and 4 more (recall to see them)\n"),
            std::string::npos)
      << out;
}

// An empty store writes nothing, and so does a section whose fetched entries were all shown
// already.
TEST_F(SectionTest, WritesNothingWhenEverythingFetchedWasShownOrThereIsNothing) {
  ShownList shown;
  EXPECT_EQ(section(5, shown), "");
  addTodos(2);
  ShownList both = {1, 2};
  EXPECT_EQ(section(5, both), "");
}

TEST_F(SectionTest, AHugeMaxSaturatesInsteadOfWrapping) {
  addTodos(3);
  // shown + max + 8 wraps to exactly 0 here without saturation, which would
  // fetch nothing and drop the section.
  ShownList shown = {1};
  EXPECT_EQ(section(UINT64_MAX - 8, shown),
            "\nOpen todos (3):\n- #3 [todo, created just now] todo 3\n- #2 [todo, created just now] todo 2\n");
  ShownList none;
  // With nothing shown, UINT64_MAX - 7 plus 8 would also wrap to 0. Saturation instead fetches all
  // three entries and writes them.
  EXPECT_EQ(section(UINT64_MAX - 7, none),
            "\nOpen todos (3):\n- #3 [todo, created just now] todo 3\n- #2 [todo, created just now] todo 2\n"
            "- #1 [todo, created just now] todo 1\n");
}

}  // namespace
}  // namespace vantrel::store
