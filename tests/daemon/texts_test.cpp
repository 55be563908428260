// The "header" and "handoff" texts, byte for byte, on a small fixed store;
// and the cleanup candidates' marks and limits.
#include "daemon/texts.h"

#include <gtest/gtest.h>

#include <limits>
#include <random>

#include "daemon/cleanup.h"
#include "daemon/ops_fixture.h"

namespace vantrel::daemon {
namespace {

using namespace vantrel::testing;

// Fixture over the OpsTest members store, dir and ctx, adding direct recording at a chosen time
// and the two text requests, header and handoff.
class TextsTest : public OpsTest {
 protected:
  /// Records straight into the store at a given time.
  uint64_t add(int64_t at, EntryKind kind, std::string body, std::vector<float> vector,
               std::optional<uint64_t> supersedes = std::nullopt, std::vector<std::string> refs = {}) {
    // Setting g_clock first makes the store stamp the entry at `at`, so every "created ... ago"
    // age in the expected texts comes from these offsets from kT0.
    g_clock = at;
    NewEntry e;
    e.scope = "repo:/w";
    e.worktree_root = dir.path;
    e.body = std::move(body);
    e.refs = std::move(refs);
    e.author = "tester";
    e.supersedes = supersedes;
    e.embedding = std::move(vector);
    e.kind = kind;
    // Recording goes straight to the store, not through a daemon op, and ids come out in recording
    // order from 1, which the fixed store's numbering (#1 to #13) and its `supersedes` value of 1
    // rely on.
    Result<uint64_t> id = store::record(store, e);
    EXPECT_TRUE(id.ok());
    // 0 tells the caller the record failed; the EXPECT above has already reported why.
    return id.ok() ? *id : 0;
  }

  /// Thirteen entries of every kind: a superseded decision (#1 by #13), a
  /// stale todo (#2), a pinned decision (#4), a decision whose tracked file
  /// changed (#7), a note (#8), a todo (#9) that a later decision (#10)
  /// resembles at 0.6, and two findings with the same vector (#11, #12).
  void buildFixedStore() {
    // notes.txt reads "first" when #7 is recorded with it as a ref and is rewritten after, so #7
    // later shows "refs changed: notes.txt" and lands under Needs review.
    writeFileText(dir.file("notes.txt"), "first");
    add(kT0 - 3 * kDay, EntryKind::decision, "Use SQLite for the cache", basis(0));
    add(kT0 - 20 * kDay, EntryKind::todo, "Fix the flaky parser test", basis(1));
    add(kT0 - 2 * kHour, EntryKind::artifact, "bench/results.md holds the figures", basis(2));
    add(kT0 - kDay, EntryKind::decision, "Keep the wire format stable", basis(3));
    add(kT0 - 5 * kHour, EntryKind::finding, "The index drops NaN vectors", basis(4));
    add(kT0 - 6 * kHour, EntryKind::rejected, "Tried mmap for the state file", basis(5));
    // The refs list ties #7 to notes.txt under worktree_root, the fixture directory.
    add(kT0 - 10 * kMinute, EntryKind::decision, "Cache entries by id", basis(6), std::nullopt, {"notes.txt"});
    add(kT0 - kMinute, EntryKind::note, "Meeting notes", basis(7));
    add(kT0 - 30 * kMinute, EntryKind::todo, "Write the docs", basis(8));
    add(kT0 - 20 * kMinute, EntryKind::decision, "Docs live in README", blend(8, 10, 0.6f));
    add(kT0 - 40 * kMinute, EntryKind::finding, "Parser fails on CRLF", basis(11));
    add(kT0 - 35 * kMinute, EntryKind::finding, "The parser fails on CRLF input", basis(11));
    // #13 supersedes #1, so #1 appears in no section and #13 is shown with "(supersedes #1)".
    add(kT0 - 2 * kDay, EntryKind::decision, "Use SQLite with WAL for the cache", basis(12), 1);
    // Pinning at 23 hours before kT0 makes #4 read "updated 23h ago" instead of its creation age
    // of one day.
    g_clock = kT0 - 23 * kHour;
    ASSERT_TRUE(*store::setPinned(store, 4, true));
    // Changing the file after #7 was recorded is what makes its ref count as changed.
    writeFileText(dir.file("notes.txt"), "second");
    // All ages in the texts are measured from kT0.
    g_clock = kT0;
  }

  // An empty scope asks for all scopes; a response without text yields "<null>", so a missing text
  // fails the comparison instead of passing as "".
  std::string header(std::optional<uint64_t> limit = std::nullopt, std::string scope = "repo:/w") {
    protocol::DaemonRequest req = request("header");
    req.scope = std::move(scope);
    req.limit = limit;
    protocol::DaemonResponse r = call(req);
    EXPECT_TRUE(r.ok) << r.error.value_or("");
    return r.text.value_or("<null>");
  }
  // Here the scope is optional: nullopt produces "Scope: all scopes", as EmptyStore shows.
  std::string handoff(std::optional<uint64_t> limit = std::nullopt, std::optional<std::string> scope = "repo:/w") {
    protocol::DaemonRequest req = request("handoff");
    req.scope = std::move(scope);
    req.limit = limit;
    protocol::DaemonResponse r = call(req);
    EXPECT_TRUE(r.ok) << r.error.value_or("");
    return r.text.value_or("<null>");
  }
};

// #7 gets the refs refresh, move and dismiss actions because one of its refs changed.
const std::string kLine7 =
    "- #7 [decision, created 10m ago, needs review] Cache entries by id [refs changed: notes.txt] "
    "[actions: touch #7, supersede #7, refs refresh #7, refs move #7 <old-ref> <new-ref>, refs dismiss #7 <ref>]\n";
const std::string kLine2 =
    "- #2 [todo, created 2w ago, stale?, needs review] Fix the flaky parser test "
    "[actions: touch #2, supersede #2, done #2]\n";
// Trailer that closes each handoff below that has at least one section.
const std::string kCloseLoop =
    "\nClose loop:\n"
    "- Mark finished todos with `done <id>`.\n"
    "- Confirm durable entries with `touch <id>`.\n"
    "- Resolve stale file refs with `refs refresh`, `refs move`, or `refs dismiss`.\n";

// With nothing stored the header is empty, while the handoff still carries its title, scope line
// and a no-match sentence.
TEST_F(TextsTest, EmptyStore) {
  EXPECT_EQ(header(std::nullopt, ""), "");
  EXPECT_EQ(handoff(std::nullopt, std::nullopt),
            "# For the next agent\n\nScope: all scopes\n\nNo active vantrels matched this scope.\n");
}

TEST_F(TextsTest, Header) {
  buildFixedStore();
  EXPECT_EQ(header(),
            "## agent-vantrel state: repo:/w\n"
            "\nPinned:\n"
            "- #4 [decision, updated 23h ago] Keep the wire format stable\n"
            "\nCurrent truth:\n"
            "- #10 [decision, created 20m ago] Docs live in README\n"
            "- #13 [decision, created 2d ago] Use SQLite with WAL for the cache (supersedes #1)\n"
            "- #3 [artifact, created 2h ago] bench/results.md holds the figures\n"
            "\nNeeds review:\n" +
                kLine7 + kLine2 +
                "\nOpen todos (2):\n"
                "- #9 [todo, created 30m ago] Write the docs\n");
}

TEST_F(TextsTest, HeaderOfEveryScopeSaysSo) {
  buildFixedStore();
  // Only the first line is compared, the title that names the scope.
  const std::string text = header(std::nullopt, "");
  EXPECT_EQ(text.substr(0, text.find('\n') + 1), "## agent-vantrel state: all scopes\n");
}

TEST_F(TextsTest, HeaderWithLimitOneShowsRecentDecisionsNotYetShown) {
  buildFixedStore();
  // Current truth fetches only the newest decision (#7, under review), so
  // an artifact fills it; #10 then appears under Recent decisions.
  EXPECT_EQ(header(1),
            "## agent-vantrel state: repo:/w\n"
            "\nPinned:\n"
            "- #4 [decision, updated 23h ago] Keep the wire format stable\n"
            "\nCurrent truth:\n"
            "- #3 [artifact, created 2h ago] bench/results.md holds the figures\n"
            "\nNeeds review:\n" +
                kLine7 + kLine2 +
                "\nOpen todos (2):\n"
                "- #9 [todo, created 30m ago] Write the docs\n"
                "\nRecent decisions (3):\n"
                "- #10 [decision, created 20m ago] Docs live in README\n");
}

// The largest limit must neither overflow nor truncate: every expected id is listed and the "more
// (recall" marker for a cut section never appears.
TEST_F(TextsTest, HeaderWithTheLargestLimitListsEverything) {
  buildFixedStore();
  const std::string text = header(std::numeric_limits<uint64_t>::max());
  for (const char* id : {"#10 ", "#13 ", "#3 ", "#9 ", "#7 ", "#2 ", "#4 "})
    EXPECT_NE(text.find(std::string("- ") + id), std::string::npos) << id;
  EXPECT_EQ(text.find("more (recall"), std::string::npos);
}

// A scope with no entries gives an empty header, and so does a store whose only entry is a note,
// even over all scopes.
TEST_F(TextsTest, HeaderOfAnotherScopeOrOnlyNotesIsEmpty) {
  buildFixedStore();
  EXPECT_EQ(header(std::nullopt, "repo:/elsewhere"), "");
  g_clock = kT0;
  // A second store in its own file with fingerprint 1; its clock is set to testClock and
  // headerText is called directly with kT0 as the current time.
  store::Store other = std::move(*store::init(dir.file("other.json"), 1));
  other.clock = testClock;
  NewEntry note;
  note.body = "just a note";
  note.embedding = basis(0);
  ASSERT_TRUE(store::record(other, note).ok());
  EXPECT_EQ(*headerText(other, "", std::nullopt, kT0), "");
}

// Findings are listed newest first (#12, #11, #5); the cleanup lines name #11/#12 for their shared
// vector and #9 for the later decision #10 at 0.6.
TEST_F(TextsTest, Handoff) {
  buildFixedStore();
  EXPECT_EQ(handoff(),
            "# For the next agent\n\nScope: repo:/w\n"
            "\nNeeds review:\n" +
                kLine7 + kLine2 +
                "\nCurrent decisions:\n"
                "- #10 [decision, created 20m ago] Docs live in README\n"
                "- #4 [decision, updated 23h ago] Keep the wire format stable\n"
                "\nOpen todos:\n"
                "- #9 [todo, created 30m ago] Write the docs\n"
                "\nOpen risks and findings:\n"
                "- #12 [finding, created 35m ago] The parser fails on CRLF input\n"
                "- #11 [finding, created 40m ago] Parser fails on CRLF\n"
                "- #5 [finding, created 5h ago] The index drops NaN vectors\n"
                "\nDead ends to avoid:\n"
                "- #6 [rejected, created 6h ago] Tried mmap for the state file\n"
                "\nRelevant artifacts:\n"
                "- #3 [artifact, created 2h ago] bench/results.md holds the figures\n"
                "\nCleanup candidates:\n"
                "- #11 and #12 look like duplicates (score 1.00); consider `supersede`.\n"
                "- todo #9 may already be addressed by #10 (decision); verify and `done 9`.\n" +
                kCloseLoop);
}

TEST_F(TextsTest, HandoffWithLimitZeroListsOneEntryPerSection) {
  buildFixedStore();
  // Review holds #7 alone; the newest decision is #7 too, so no decision section.
  EXPECT_EQ(handoff(0),
            "# For the next agent\n\nScope: repo:/w\n"
            "\nNeeds review:\n" +
                kLine7 +
                "\nOpen todos:\n"
                "- #9 [todo, created 30m ago] Write the docs\n"
                "\nOpen risks and findings:\n"
                "- #12 [finding, created 35m ago] The parser fails on CRLF input\n"
                "\nDead ends to avoid:\n"
                "- #6 [rejected, created 6h ago] Tried mmap for the state file\n"
                "\nRelevant artifacts:\n"
                "- #3 [artifact, created 2h ago] bench/results.md holds the figures\n"
                "\nCleanup candidates:\n"
                "- #11 and #12 look like duplicates (score 1.00); consider `supersede`.\n"
                "- todo #9 may already be addressed by #10 (decision); verify and `done 9`.\n" +
                kCloseLoop);
}

// Both notes are recorded at kT0 with the same vector.
TEST_F(TextsTest, HandoffWithOnlyNotesSaysNothingMatched) {
  add(kT0, EntryKind::note, "a note", basis(0));
  add(kT0, EntryKind::note, "a note", basis(0));  // duplicates, but no section: no cleanup
  EXPECT_EQ(handoff(), "# For the next agent\n\nScope: repo:/w\n\nNo active vantrels matched this scope.\n");
}

// ---- Cleanup candidates ------------------------------------------------------------

class CleanupTest : public TextsTest {
 protected:
  // Every cleanup test also checks the cached walk in ctx.cleanup_cache against a walk from
  // scratch, over all scopes.
  std::vector<std::string> lines() {
    std::vector<std::string> fast = cleanupCandidates(store, "", &ctx.cleanup_cache);
    EXPECT_EQ(fast, cleanupReference(store, ""));
    return fast;
  }
};

// Seven identical entries make 21 duplicate pairs; only the first five in pair order, #1 with #2
// through #6, are kept.
TEST_F(CleanupTest, AtMostFiveLinesInPairOrder) {
  for (int i = 0; i < 7; ++i) add(kT0, EntryKind::finding, "same", basis(3));
  EXPECT_EQ(lines(), (std::vector<std::string>{
                         "#1 and #2 look like duplicates (score 1.00); consider `supersede`.",
                         "#1 and #3 look like duplicates (score 1.00); consider `supersede`.",
                         "#1 and #4 look like duplicates (score 1.00); consider `supersede`.",
                         "#1 and #5 look like duplicates (score 1.00); consider `supersede`.",
                         "#1 and #6 look like duplicates (score 1.00); consider `supersede`.",
                     }));
}

TEST_F(CleanupTest, MarksOfDuplicatesAndAddressedTodos) {
  const uint64_t todo = add(kT0, EntryKind::todo, "t", basis(0));
  add(kT0, EntryKind::decision, "close", blend(0, 1, 0.85f));        // a duplicate, not "addressed"
  add(kT0, EntryKind::finding, "just below", blend(0, 2, 0.8499f));  // addressed
  add(kT0, EntryKind::todo, "another todo", blend(0, 3, 0.7f));      // todos never address todos
  add(kT0, EntryKind::note, "weak", blend(0, 4, 0.5499f));           // too weak
  EXPECT_EQ(lines(), (std::vector<std::string>{
                         "#1 and #2 look like duplicates (score 0.85); consider `supersede`.",
                         "todo #1 may already be addressed by #3 (finding); verify and `done 1`.",
                     }));
  (void)todo;
}

TEST_F(CleanupTest, OnlyLaterIdsAddressATodoAndTheLaterEntryWinsATie) {
  add(kT0, EntryKind::decision, "earlier", blend(0, 1, 0.6f));
  add(kT0, EntryKind::todo, "t", basis(0));
  EXPECT_TRUE(lines().empty());
  add(kT0, EntryKind::finding, "a", blend(0, 2, 0.6f));
  add(kT0, EntryKind::artifact, "b", blend(0, 3, 0.6f));
  EXPECT_EQ(lines(), (std::vector<std::string>{
                         "todo #2 may already be addressed by #4 (artifact); verify and `done 2`."}));
}

// Every comparison with NaN is false, so no score reaches either threshold and no line is
// produced.
TEST_F(CleanupTest, NanVectorsNeverLookLikeDuplicates) {
  std::vector<float> nan(kDim, std::numeric_limits<float>::quiet_NaN());
  add(kT0, EntryKind::finding, "a", nan);
  add(kT0, EntryKind::finding, "b", nan);
  add(kT0, EntryKind::todo, "c", nan);
  add(kT0, EntryKind::finding, "d", nan);
  EXPECT_TRUE(lines().empty());
}

// Resolving a leaves b alone; c then pairs with b for one line, and another scope sees none.
TEST_F(CleanupTest, OnlyLiveEntriesOfTheScopeCount) {
  const uint64_t a = add(kT0, EntryKind::finding, "a", basis(5));
  add(kT0, EntryKind::finding, "b", basis(5));
  ASSERT_TRUE(*store::resolve(store, a));
  EXPECT_TRUE(lines().empty());
  add(kT0, EntryKind::finding, "c", basis(5));
  EXPECT_EQ(lines().size(), 1u);
  EXPECT_TRUE(cleanupCandidates(store, "repo:/other", &ctx.cleanup_cache).size() == 0);
}


// The kept walk state must give exactly the lines of a walk from scratch
// after any sequence of changes: records (some near copies of earlier
// entries, some loosely related), supersedes, done, forget, in two scopes.
TEST_F(CleanupTest, KeptWalkAgreesWithAFreshWalkAfterEveryChange) {
  size_t full = 0, with_todos = 0, empty = 0;  // the fixture must reach each case
  for (uint32_t seed : {1u, 2u, 3u, 4u}) {
    // Each seed starts a fresh store in its own file and a fresh cache, so nothing carries over
    // between seeds.
    store = std::move(*store::init(dir.file("state" + std::to_string(seed) + ".json"), 1));
    store.clock = testClock;
    CleanupCache cache;
    std::mt19937 rng(seed);
    std::normal_distribution<float> noise(0.0f, 1.0f);
    std::uniform_int_distribution<int> pick(0, 99);
    // An entry is alpha * (its cluster's direction) + the rest at random, so
    // two of a cluster meet at about alpha1 * alpha2: duplicates need two
    // alphas near 1, "addressed" todos two middling ones.
    const size_t clusters = 8;
    // Scales to length 1, summing the squares in double.
    auto unit = [](std::vector<float> v) {
      double n = 0;
      for (float x : v) n += static_cast<double>(x) * x;
      for (float& x : v) x = static_cast<float>(x / std::sqrt(n));
      return v;
    };
    auto random_unit = [&] {
      std::vector<float> v(kDim);
      for (float& x : v) x = noise(rng);
      return unit(std::move(v));
    };
    std::vector<std::vector<float>> bases;
    for (size_t c = 0; c < clusters; ++c) bases.push_back(random_unit());
    // Odd seeds make 30 percent of records near copies and even seeds 3 percent, covering both
    // crowded and sparse duplicate pairs.
    const int near_copies = seed % 2 ? 30 : 3;  // percent of entries
    const float alphas[] = {0.9f, 0.85f, 0.8f, 0.7f, 0.5f};
    std::vector<uint64_t> ids;
    // In each step a roll below 70 records (always while fewer than four ids exist), 70 to 84
    // marks an entry done, and 85 to 99 forgets one.
    for (int step = 0; step < 260; ++step) {
      const int roll = pick(rng);
      if (roll < 70 || ids.size() < 4) {
        const std::vector<float>& base = bases[static_cast<size_t>(pick(rng)) % clusters];
        // Near copies use alpha 0.99, so two of them in a cluster meet at about 0.98.
        const float alpha = pick(rng) < near_copies ? 0.99f : alphas[static_cast<size_t>(pick(rng)) % 5];
        const std::vector<float> rest = random_unit();
        std::vector<float> v(kDim);
        // With rest nearly orthogonal to base in many dimensions the result stays close to unit
        // length; for alpha 0.8 the random part weighs 0.6.
        for (size_t i = 0; i < kDim; ++i) v[i] = alpha * base[i] + std::sqrt(1 - alpha * alpha) * rest[i];
        NewEntry e;
        // About 80 percent go to repo:/w and the rest to its branch scope.
        e.scope = pick(rng) < 80 ? "repo:/w" : "repo:/w/branch/x";
        e.body = "entry";
        e.kind = static_cast<EntryKind>(pick(rng) % 6);
        e.embedding = std::move(v);
        // Rolls from 62 to 69 also supersede a random earlier id.
        if (roll >= 62 && !ids.empty()) e.supersedes = ids[static_cast<size_t>(pick(rng)) % ids.size()];
        Result<uint64_t> id = store::record(store, e);  // superseding a forgotten id fails
        if (id) ids.push_back(*id);
      } else if (roll < 85) {
        ASSERT_TRUE(store::resolve(store, ids[static_cast<size_t>(pick(rng)) % ids.size()]).ok());
      } else {
        ASSERT_TRUE(store::forget(store, ids[static_cast<size_t>(pick(rng)) % ids.size()]).ok());
      }
      // Towards the end most entries are marked done, leaving more holes
      // than entries in the kept walk.
      if (step >= 200) {
        for (int k = 0; k < 3; ++k)
          ASSERT_TRUE(store::resolve(store, ids[static_cast<size_t>(pick(rng)) % ids.size()]).ok());
      }
      // Every step checks all three scopes: all, the repository, and its branch.
      for (const char* scope : {"", "repo:/w", "repo:/w/branch/x"}) {
        const std::vector<std::string> lines = cleanupReference(store, scope);
        ASSERT_EQ(cleanupCandidates(store, scope, &cache), lines)
            << "seed " << seed << " step " << step << " scope " << scope;
        // kCleanupLines is the cap on lines, so this counts walks that hit it.
        full += lines.size() == kCleanupLines;
        empty += lines.empty();
        with_todos += std::any_of(lines.begin(), lines.end(), [](const std::string& l) { return l[0] == 't'; });
      }
    }
  }
  EXPECT_GT(full, 100u);
  EXPECT_GT(with_todos, 100u);
  EXPECT_GT(empty, 10u);
  std::cout << full << " full, " << with_todos << " with todos, " << empty << " empty\n";
}

}  // namespace
}  // namespace vantrel::daemon
