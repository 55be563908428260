/*
 * Exercises the store's free functions (init, load, record, resolve, touch, setPinned, forget, the
 * ref operations and the queries) against a real state file in a scratch directory, with
 * timestamps taken from a clock the tests set. Each test gets a fresh store through the fixture,
 * which can also make every write fail by pointing the state path into a directory that does not
 * exist, and can tell whether a write happened by deleting the file first. Many tests build a
 * second Store on the same file with init and load(noEmbed) to check what was persisted; since
 * noEmbed always fails, those loads must reuse every stored vector.
 */
#include "store/store.h"

#include <gtest/gtest.h>

#include "common/wyhash.h"
#include "store_fixture.h"

namespace vantrel::store {
namespace {

using namespace vantrel::testing;

// Member order matters on teardown: dir is declared before s, so the store is destroyed before
// TempDir removes the directory it writes into.
class StoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // g_now is one global shared by all tests, so it is reset here; otherwise times advanced by an
    // earlier test would leak into the next one.
    g_now = 1'760'000'000;
    // The same path and the same 77 are passed on every re-init below, so reloaded stores are set
    // up like this one.
    s = std::move(*init(dir.file("state.json"), 77));
    s.clock = testClock;
  }

  // Records a note whose embedding is the unit vector on axis. On failure it records a non-fatal
  // expectation and returns 0, which is never a real id because ids start at 1.
  uint64_t add(std::string body, size_t axis, EntryKind kind = EntryKind::note, std::string scope = "repo:/w") {
    auto id = record(s, newEntry(std::move(body), basis(axis), kind, std::move(scope)));
    EXPECT_TRUE(id.ok());
    return id.ok() ? *id : 0;
  }
  // Dereferences find without a check, so only for ids known to exist; find gives nullptr for
  // unknown or forgotten ids.
  const Entry& at(uint64_t id) { return *find(s, id); }

  // Makes every state-file write fail (the directory does not exist).
  void breakWrites() {
    // The good path is kept so mendWrites can restore both names; the temp path follows the state
    // path as path + ".tmp".
    good_path = s.state_path;
    s.state_path = dir.file("missing-dir/state.json");
    s.temp_path = s.state_path + ".tmp";
  }
  void mendWrites() {
    s.state_path = good_path;
    s.temp_path = good_path + ".tmp";
  }
  // A write leaves the file behind; removing it first shows whether one happened.
  bool writesDuring(const std::function<void()>& f) {
    ::unlink(s.state_path.c_str());
    f();
    return exists(s.state_path);
  }

  TempDir dir;
  Store s;
  std::string good_path;
};

// next_id is persisted: after a reload the third record gets 3, not 1.
TEST_F(StoreTest, IdsStartAtOneAndContinueAfterARestart) {
  EXPECT_EQ(add("first", 0), 1u);
  EXPECT_EQ(add("second", 1), 2u);
  EXPECT_EQ(s.next_id, 3u);

  // noEmbed fails on any call, so this load only succeeds if every entry's stored vector is
  // reused.
  Store again = std::move(*init(s.state_path, 77));
  ASSERT_TRUE(load(again, noEmbed).ok());
  EXPECT_EQ(again.next_id, 3u);
  EXPECT_EQ(again.entries.size(), 2u);
  auto id = record(again, newEntry("third", basis(2)));
  EXPECT_EQ(*id, 3u);
}

// A is replaced by B and B by C. D names A, but the store walks to the newest link and supersedes
// C: only C gets superseded_by and the later updated_at, and A still points at B.
TEST_F(StoreTest, SupersedingAReplacedEntryReplacesTheNewestOfItsChain) {
  uint64_t a = add("A", 0);
  g_now += 10;
  auto b = record(s, [&] { auto e = newEntry("B", basis(1)); e.supersedes = a; return e; }());
  auto c = record(s, [&] { auto e = newEntry("C", basis(2)); e.supersedes = *b; return e; }());
  g_now += 10;
  auto d = record(s, [&] { auto e = newEntry("D", basis(3)); e.supersedes = a; return e; }());
  ASSERT_TRUE(d.ok());
  EXPECT_EQ(at(*d).supersedes, *c);
  EXPECT_EQ(at(*c).superseded_by, *d);
  EXPECT_EQ(at(*c).updated_at, g_now);
  EXPECT_FALSE(at(*c).live());
  EXPECT_EQ(at(a).superseded_by, *b);  // untouched

  // An id that was never handed out is rejected rather than ignored.
  auto unknown = record(s, [&] { auto e = newEntry("E", basis(4)); e.supersedes = 999; return e; }());
  EXPECT_EQ(unknown.error(), Error::SupersedesUnknownId);
}

// B gives no refs, so it takes A's "a.txt:3". Its ref state is hashed from the file as it is now
// ("v2"), not copied from A's "v1". B has no worktree_root, so the ref resolves through its
// "repo:" scope.
TEST_F(StoreTest, ASupersedingEntryInheritsRefsOnlyWhenItGivesNone) {
  writeText(dir.file("a.txt"), "v1");
  writeText(dir.file("b.txt"), "b");
  auto first = newEntry("A", basis(0));
  first.refs = {"a.txt:3"};
  first.worktree_root = dir.path;
  uint64_t a = *record(s, first);

  writeText(dir.file("a.txt"), "v2");  // inherited refs track the current content
  auto inherit = newEntry("B", basis(1), EntryKind::note, "repo:" + dir.path);
  inherit.supersedes = a;
  uint64_t b = *record(s, inherit);
  EXPECT_EQ(at(b).refs, std::vector<std::string>{"a.txt:3"});
  ASSERT_EQ(at(b).ref_states.size(), 1u);
  EXPECT_EQ(at(b).ref_states[0].hash, wyhash(std::string_view("v2"), 0));

  // C gives its own refs, so nothing is inherited from B.
  auto own = newEntry("C", basis(2));
  own.supersedes = b;
  own.refs = {"b.txt"};
  own.worktree_root = dir.path;
  uint64_t c = *record(s, own);
  EXPECT_EQ(at(c).refs, std::vector<std::string>{"b.txt"});
}

// Each wrong length is rejected before anything else happens: no id is used, no entry is added and
// the state file is never created.
TEST_F(StoreTest, AWrongDimensionChangesNothing) {
  for (size_t n : {511u, 513u, 0u}) {
    auto e = newEntry("x", std::vector<float>(n, 0.1f));
    EXPECT_EQ(record(s, e).error(), Error::EmbeddingDimMismatch);
  }
  EXPECT_EQ(s.next_id, 1u);
  EXPECT_TRUE(s.entries.empty());
  EXPECT_FALSE(exists(s.state_path));
}

// One failed write undoes every part of the record: the new id, the entry, the supersede link and
// timestamp on A, and the index's live count.
TEST_F(StoreTest, AFailedWriteUndoesTheWholeRecord) {
  uint64_t a = add("A", 0);
  const int64_t a_updated = at(a).updated_at;
  g_now += 100;
  breakWrites();
  auto e = newEntry("B", basis(1));
  e.supersedes = a;
  auto r = record(s, e);
  EXPECT_FALSE(r.ok());
  EXPECT_EQ(s.next_id, 2u);
  EXPECT_EQ(s.entries.size(), 1u);
  EXPECT_EQ(find(s, 2), nullptr);
  EXPECT_TRUE(at(a).live());
  EXPECT_EQ(at(a).updated_at, a_updated);
  EXPECT_EQ(s.index.live_count, 1u);

  mendWrites();
  // Because next_id rolled back, the retry is given the same id 2.
  EXPECT_EQ(*record(s, e), 2u);  // the id is handed out again
  // The file holds the new state, the earlier failure left no trace.
  Store again = std::move(*init(s.state_path, 77));
  ASSERT_TRUE(load(again, noEmbed).ok());
  EXPECT_EQ(again.entries.size(), 2u);
  EXPECT_EQ(find(again, a)->superseded_by, 2u);
}

// resolve and setPinned report true for a known id even when nothing changes, but write only when
// a field changes. touch always changes confirmed_at, so it writes every time, even on a resolved
// entry. Unknown ids report false and write nothing.
TEST_F(StoreTest, DonePinAndTouchWriteOnlyWhenSomethingChanges) {
  uint64_t a = add("A", 0, EntryKind::todo);
  g_now += 50;
  EXPECT_TRUE(writesDuring([&] { EXPECT_TRUE(*resolve(s, a)); }));
  EXPECT_EQ(at(a).updated_at, g_now);
  EXPECT_FALSE(writesDuring([&] { EXPECT_TRUE(*resolve(s, a)); }));

  uint64_t b = add("B", 1);
  EXPECT_TRUE(writesDuring([&] { EXPECT_TRUE(*setPinned(s, b, true)); }));
  g_now += 50;
  EXPECT_FALSE(writesDuring([&] { EXPECT_TRUE(*setPinned(s, b, true)); }));
  // A no-op setPinned leaves updated_at alone, so it still differs from the advanced g_now.
  EXPECT_NE(at(b).updated_at, g_now);
  EXPECT_TRUE(writesDuring([&] { EXPECT_TRUE(*setPinned(s, b, false)); }));

  EXPECT_TRUE(writesDuring([&] { EXPECT_TRUE(*touch(s, b)); }));
  EXPECT_TRUE(writesDuring([&] { EXPECT_TRUE(*touch(s, b)); }));
  EXPECT_EQ(at(b).confirmed_at, g_now);
  EXPECT_TRUE(writesDuring([&] { EXPECT_TRUE(*touch(s, a)); }));  // any entry, live or not

  EXPECT_FALSE(writesDuring([&] {
    EXPECT_FALSE(*resolve(s, 99));
    EXPECT_FALSE(*touch(s, 99));
    EXPECT_FALSE(*setPinned(s, 99, true));
    EXPECT_FALSE(*forget(s, 99));
  }));
}

// resolve, touch and setPinned restore resolved, pinned, confirmed_at and updated_at when their
// write fails.
TEST_F(StoreTest, FailedWritesPutChangedFieldsBack) {
  uint64_t a = add("A", 0);
  const Entry before = at(a);
  g_now += 100;
  breakWrites();
  EXPECT_FALSE(resolve(s, a).ok());
  EXPECT_FALSE(touch(s, a).ok());
  EXPECT_FALSE(setPinned(s, a, true).ok());
  const Entry& after = at(a);
  EXPECT_FALSE(after.resolved);
  EXPECT_FALSE(after.pinned);
  EXPECT_EQ(after.confirmed_at, std::nullopt);
  EXPECT_EQ(after.updated_at, before.updated_at);

  // forget keeps its change: the entry is gone from memory and index.
  EXPECT_FALSE(forget(s, a).ok());
  EXPECT_EQ(find(s, a), nullptr);
  EXPECT_EQ(s.index.live_count, 0u);

  // The cached file text follows the rollbacks: the next write is exact.
  mendWrites();
  uint64_t b = add("B", 1);
  Store again = std::move(*init(s.state_path, 77));
  ASSERT_TRUE(load(again, noEmbed).ok());
  ASSERT_EQ(again.entries.size(), 1u);
  EXPECT_EQ(again.entries[0].id, b);
}

// A directory that is not empty at the temporary path cannot be replaced:
// every change is undone and names why.
TEST_F(StoreTest, ADirectoryAtTheTemporaryPathIsNamedAndUndone) {
  uint64_t a = add("A", 0, EntryKind::todo);
  const Entry before = at(a);
  // A directory that holds a file cannot be replaced by the temp file, so every later write fails
  // in the same way.
  ASSERT_EQ(::mkdir(s.temp_path.c_str(), 0700), 0);
  writeText(s.temp_path + "/x", "x");
  g_now += 100;
  auto r = record(s, newEntry("B", basis(1)));
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(errorName(r.error()), "PathAlreadyExists");
  // The failed record gave its id back, so next_id is still 2.
  EXPECT_EQ(s.next_id, 2u);
  // The unary plus turns each captureless lambda into a plain function pointer, so all three share
  // one type in the braced list.
  for (auto change : {+[](Store& st, uint64_t id) { return resolve(st, id); },
                      +[](Store& st, uint64_t id) { return touch(st, id); },
                      +[](Store& st, uint64_t id) { return setPinned(st, id, true); }}) {
    auto c = change(s, a);
    ASSERT_FALSE(c.ok());
    EXPECT_EQ(errorName(c.error()), "PathAlreadyExists");
  }
  const Entry& after = at(a);
  EXPECT_EQ(after.resolved, before.resolved);
  EXPECT_EQ(after.pinned, before.pinned);
  EXPECT_EQ(after.confirmed_at, before.confirmed_at);
  EXPECT_EQ(after.updated_at, before.updated_at);
  // forget also reports the error here; per the test above, its removal is kept in memory.
  auto f = forget(s, a);
  ASSERT_FALSE(f.ok());
  EXPECT_EQ(errorName(f.error()), "PathAlreadyExists");
}

// Forgetting B does not repair the chain: A still names B as superseded_by, so A stays not live.
TEST_F(StoreTest, ForgettingALinkLeavesTheChainAsItWas) {
  uint64_t a = add("A", 0);
  auto eb = newEntry("B", basis(1));
  eb.supersedes = a;
  uint64_t b = *record(s, eb);
  EXPECT_TRUE(*forget(s, b));
  EXPECT_FALSE(at(a).live());  // still superseded by the forgotten id

  auto ec = newEntry("C", basis(2));
  ec.supersedes = a;
  uint64_t c = *record(s, ec);
  // The walk from A reaches B, which no longer exists, so C supersedes B's id and A's link is left
  // unchanged.
  EXPECT_EQ(at(c).supersedes, b);  // the walk stopped at the forgotten id
  EXPECT_EQ(at(a).superseded_by, b);
  EXPECT_TRUE(at(c).live());
  // A second forget of the same id reports false.
  EXPECT_FALSE(*forget(s, b));
}

// Removing id 2 from the middle keeps the others in insertion order, and find still locates each
// one after the shift.
TEST_F(StoreTest, ForgetKeepsInsertionOrderOfTheRest) {
  for (size_t i = 0; i < 5; ++i) add("e" + std::to_string(i), i);
  EXPECT_TRUE(*forget(s, 2));
  std::vector<uint64_t> ids;
  for (const Entry& e : s.entries) ids.push_back(e.id);
  EXPECT_EQ(ids, (std::vector<uint64_t>{1, 3, 4, 5}));
  for (uint64_t id : ids) EXPECT_EQ(find(s, id)->id, id);
}

TEST_F(StoreTest, ForgetsDuringStartUpLinkingEndInTheIndexARestartBuilds) {
  // 40 entries near the query; the daemon forgets 30 of them and records 2
  // while the index is still being linked. Once linked, the removed half is
  // compacted away: the index is the one the state file now gives.
  for (size_t i = 0; i < 40; ++i) ASSERT_TRUE(record(s, newEntry("e" + std::to_string(i), blend(0, 1 + i, 0.9f))).ok());
  Store live = std::move(*init(s.state_path, 77));
  live.clock = testClock;
  // IndexLinking::Later leaves index.linking set, so the forgets and records below happen before
  // linking finishes.
  ASSERT_TRUE(load(live, noEmbed, IndexLinking::Later).ok());
  ASSERT_TRUE(live.index.linking);
  for (uint64_t id = 1; id <= 30; ++id) ASSERT_TRUE(*forget(live, id));
  // Axes 100 and 101 give two more entries at cosine 0.5 to e_0, distinct from the first 40.
  for (size_t i = 0; i < 2; ++i) ASSERT_TRUE(record(live, newEntry("late" + std::to_string(i), blend(0, 100 + i, 0.5f))).ok());
  ASSERT_TRUE(index::linkPrepared(live.index).ok());
  ASSERT_TRUE(finishIndex(live).ok());
  EXPECT_FALSE(live.index.linking);
  // 40 recorded, minus 30 forgotten, plus 2 late ones leaves 12 slots.
  EXPECT_EQ(live.index.slotCount(), 12u);  // rebuilt from the 12 entries left

  // Loaded after all of live's writes, so it builds its index from the same 12 entries; ids and
  // scores must match exactly.
  Store restarted = std::move(*init(s.state_path, 77));
  ASSERT_TRUE(load(restarted, noEmbed).ok());
  auto a = recall(live, basis(0), "repo:/w");
  auto b = recall(restarted, basis(0), "repo:/w");
  ASSERT_TRUE(a.ok() && b.ok());
  ASSERT_EQ(a->size(), 12u);
  ASSERT_EQ(b->size(), 12u);
  for (size_t i = 0; i < 12; ++i) {
    EXPECT_EQ((*a)[i].id, (*b)[i].id);
    EXPECT_EQ((*a)[i].score, (*b)[i].score);
  }
}

// A reminder comes on every fourth prompt since the last successful write. The count keeps growing
// past four, as the eighth message shows.
TEST_F(StoreTest, ReminderEveryFourthPromptSinceTheLastWrite) {
  auto prompt = [&] { return promptActivity(s); };
  for (int i = 1; i <= 3; ++i) EXPECT_FALSE(prompt()) << i;
  EXPECT_EQ(*prompt(),
            "agent-vantrel: 4 user prompts since the last state write. If this investigation produced a decision, "
            "finding, rejected path, or todo, record it.");
  for (int i = 5; i <= 7; ++i) EXPECT_FALSE(prompt()) << i;
  auto eighth = prompt();
  ASSERT_TRUE(eighth);
  EXPECT_NE(eighth->find(": 8 user prompts"), std::string::npos);

  EXPECT_FALSE(prompt());  // 9th
  // A successful record resets the count to zero, so the next reminder comes at the fourth prompt
  // after it.
  add("a write resets the count", 0);
  for (int i = 1; i <= 3; ++i) EXPECT_FALSE(prompt()) << i;
  EXPECT_TRUE(prompt());

  // A failed write leaves the counters alone.
  breakWrites();
  EXPECT_FALSE(record(s, newEntry("x", basis(3))).ok());
  for (int i = 5; i <= 7; ++i) EXPECT_FALSE(prompt()) << i;
  EXPECT_TRUE(prompt());
}

TEST_F(StoreTest, NextIdBelowStoredIdsSkipsUsedIds) {
  // next_id 5 is not above the stored ids 5 and 7. Each embedding is empty, so load calls the
  // callback below for its vector.
  writeText(s.state_path,
            R"({"next_id":5,"entries":[)"
            R"({"id":5,"created_at":1,"updated_at":1,"kind":"note","scope":"","body":"a","refs":[],"author":"x","embedding":[]},)"
            R"({"id":7,"created_at":1,"updated_at":1,"kind":"note","scope":"","body":"b","refs":[],"author":"x","embedding":[]}]})");
  // The callback fills all kDim floats with e_0 and reports success.
  ASSERT_TRUE(load(s, [](std::string_view, float* out) {
                std::fill(out, out + kDim, 0.0f);
                out[0] = 1;
                return Status();
              }).ok());
  // load keeps the stored next_id; record skips taken ids instead: 5 is used, so 6; 7 is used, so
  // 8; next_id then becomes 9.
  EXPECT_EQ(s.next_id, 5u);  // taken unchanged
  EXPECT_EQ(add("x", 1), 6u);
  EXPECT_EQ(add("y", 2), 8u);
  EXPECT_EQ(s.next_id, 9u);
}

// UINT64_MAX - 1 is the last id handed out. After it next_id is UINT64_MAX, which is refused with
// IdSpaceExhausted and changes nothing.
TEST_F(StoreTest, TheLastIdIsNeverHandedOut) {
  s.next_id = UINT64_MAX - 1;
  EXPECT_EQ(add("last", 0), UINT64_MAX - 1);
  EXPECT_EQ(s.next_id, UINT64_MAX);
  auto r = record(s, newEntry("one too many", basis(1)));
  EXPECT_EQ(r.error(), Error::IdSpaceExhausted);
  EXPECT_EQ(s.entries.size(), 1u);
  EXPECT_EQ(s.next_id, UINT64_MAX);
}

// ---- Reference operations ----

class StoreRefsTest : public StoreTest {
 protected:
  // The scope is "repo:" plus the scratch directory and there is no worktree_root, so relative
  // refs resolve inside dir.
  uint64_t withRefs(std::vector<std::string> refs) {
    auto e = newEntry("R", basis(0), EntryKind::note, "repo:" + dir.path);
    e.refs = std::move(refs);
    return *record(s, e);
  }
};

TEST_F(StoreRefsTest, RefreshCountsAndStartsTrackingNewlyReadableRefs) {
  writeText(dir.file("a.txt"), "a");
  uint64_t id = withRefs({"a.txt", "b.txt", "entry:3", "https://x.y/z"});
  // Only a.txt exists at record time, so only it gets a ref state; b.txt, the entry link and the
  // URL get none.
  ASSERT_EQ(at(id).ref_states.size(), 1u);

  writeText(dir.file("a.txt"), "a2");
  writeText(dir.file("b.txt"), "b");  // resolved against the repo root of the scope
  g_now += 5;
  // The refresh rehashes a.txt, starts tracking b.txt now that it exists, appends its state, and
  // bumps updated_at.
  auto sum = refreshRefs(s, id);
  ASSERT_TRUE(sum.ok() && sum->has_value());
  EXPECT_EQ((*sum)->tracked, 2u);
  EXPECT_EQ((*sum)->missing, 2u);  // the entry link and the URL, every time
  EXPECT_EQ((*sum)->total, 4u);
  EXPECT_EQ(at(id).updated_at, g_now);
  ASSERT_EQ(at(id).ref_states.size(), 2u);
  EXPECT_EQ(at(id).ref_states[0].hash, wyhash(std::string_view("a2"), 0));
  EXPECT_EQ(at(id).ref_states[1].path, dir.file("b.txt"));

  ::unlink(dir.file("a.txt").c_str());
  auto again = refreshRefs(s, id);
  EXPECT_EQ((*again)->tracked, 1u);
  EXPECT_EQ((*again)->missing, 3u);
  EXPECT_EQ(at(id).ref_states[0].hash, wyhash(std::string_view("a2"), 0));  // kept

  // An unknown id is not an error: the result is ok but holds no summary.
  EXPECT_FALSE(refreshRefs(s, 999)->has_value());
}

// When the write fails, only updated_at is restored; the rehashed state stays in memory.
TEST_F(StoreRefsTest, FailedRefreshPutsBackOnlyTheTime) {
  writeText(dir.file("a.txt"), "a");
  uint64_t id = withRefs({"a.txt"});
  const int64_t before = at(id).updated_at;
  writeText(dir.file("a.txt"), "changed");
  g_now += 5;
  breakWrites();
  EXPECT_FALSE(refreshRefs(s, id).ok());
  EXPECT_EQ(at(id).updated_at, before);
  EXPECT_EQ(at(id).ref_states[0].hash, wyhash(std::string_view("changed"), 0));
}

TEST_F(StoreRefsTest, MoveReplacesRefAndStateInPlace) {
  writeText(dir.file("old.txt"), "o");
  writeText(dir.file("new.txt"), "n");
  writeText(dir.file("c.txt"), "c");
  uint64_t id = withRefs({"old.txt", "c.txt", "entry:1"});

  // A ref not in the list gives RefNotFound, and a target that does not exist gives
  // RefTargetMissing; in both cases refs stay as they were.
  EXPECT_EQ(moveRef(s, id, "nope.txt", "new.txt", std::nullopt).error(), Error::RefNotFound);
  EXPECT_EQ(moveRef(s, id, "old.txt", "absent.txt", std::nullopt).error(), Error::RefTargetMissing);
  EXPECT_EQ(at(id).refs, (std::vector<std::string>{"old.txt", "c.txt", "entry:1"}));

  auto sum = moveRef(s, id, "old.txt", "new.txt", std::nullopt);
  ASSERT_TRUE(sum.ok() && sum->has_value());
  EXPECT_EQ((*sum)->tracked, 1u);
  EXPECT_EQ((*sum)->missing, 0u);
  EXPECT_EQ((*sum)->total, 3u);
  // The move keeps the ref's position, and its ref state is renamed in place at index 0.
  EXPECT_EQ(at(id).refs, (std::vector<std::string>{"new.txt", "c.txt", "entry:1"}));
  EXPECT_EQ(at(id).ref_states[0].ref, "new.txt");
  EXPECT_EQ(at(id).ref_states[1].ref, "c.txt");

  // A ref without a state gets its new state appended; the worktree root resolves it.
  ASSERT_TRUE(moveRef(s, id, "entry:1", "sub.txt", dir.path).error() == Error::RefTargetMissing);
  ::mkdir(dir.file("wt").c_str(), 0755);
  writeText(dir.file("wt/sub.txt"), "s");
  ASSERT_TRUE(moveRef(s, id, "entry:1", "sub.txt", dir.file("wt")).ok());
  EXPECT_EQ(at(id).ref_states.back().path, dir.file("wt/sub.txt"));
  EXPECT_FALSE(moveRef(s, 999, "a", "b", std::nullopt)->has_value());
}

// With "x" listed twice, dismissing it removes only the first; dismissing a tracked ref also drops
// its ref state.
TEST_F(StoreRefsTest, DismissRemovesTheFirstOccurrenceOnly) {
  writeText(dir.file("a.txt"), "a");
  uint64_t id = withRefs({"x", "a.txt", "x"});
  EXPECT_EQ(dismissRef(s, id, "y").error(), Error::RefNotFound);
  auto sum = dismissRef(s, id, "x");
  EXPECT_EQ((*sum)->total, 2u);
  EXPECT_EQ(at(id).refs, (std::vector<std::string>{"a.txt", "x"}));
  ASSERT_TRUE(dismissRef(s, id, "a.txt").ok());
  EXPECT_EQ(at(id).refs, std::vector<std::string>{"x"});
  EXPECT_TRUE(at(id).ref_states.empty());
}

// ---- Queries ----

TEST_F(StoreTest, ListingsAreNewestFirstWithLargerIdOnTies) {
  uint64_t a = add("A", 0);
  uint64_t b = add("B", 1);  // same time: larger id first
  g_now += 100;
  uint64_t c = add("C", 2);
  g_now += 100;
  ASSERT_TRUE(*touch(s, a));  // confirmed now: newest
  g_now += 100;
  ASSERT_TRUE(*setPinned(s, a, true));  // pinned later, still placed by its confirmation
  g_now += 100;
  uint64_t d = add("D", 3);
  uint64_t e = add("E", 4);

  refs::FileHashes files;
  // The empty scope matches every entry.
  auto hits = collect(s, "", std::nullopt, std::nullopt, 10, files);
  std::vector<uint64_t> ids;
  for (const Hit& h : *hits) ids.push_back(h.id);
  EXPECT_EQ(ids, (std::vector<uint64_t>{e, d, a, c, b}));
  EXPECT_TRUE(newerEntry(s, e, d));
  EXPECT_FALSE(newerEntry(s, d, e));
  EXPECT_TRUE(newerEntry(s, a, b));
}

TEST_F(StoreTest, CollectFilters) {
  uint64_t t1 = add("todo one", 0, EntryKind::todo);
  uint64_t t2 = add("todo two", 1, EntryKind::todo);
  uint64_t d = add("decision", 2, EntryKind::decision);
  add("other branch", 3, EntryKind::todo, "repo:/w/branch/x");
  uint64_t gone = add("resolved", 4, EntryKind::todo);
  ASSERT_TRUE(*resolve(s, gone));
  ASSERT_TRUE(*setPinned(s, t1, true));

  auto ids = [](const Result<std::vector<Hit>>& r) {
    std::vector<uint64_t> v;
    for (const Hit& h : *r) v.push_back(h.id);
    std::sort(v.begin(), v.end());
    return v;
  };
  refs::FileHashes files;
  EXPECT_EQ(ids(collect(s, "repo:/w", EntryKind::todo, false, 10, files)), std::vector<uint64_t>{t2});
  EXPECT_EQ(ids(collect(s, "repo:/w", EntryKind::todo, std::nullopt, 10, files)), (std::vector<uint64_t>{t1, t2}));
  EXPECT_EQ(ids(collect(s, "repo:/w", std::nullopt, true, 10, files)), std::vector<uint64_t>{t1});
  EXPECT_EQ(ids(collect(s, "repo:/w", EntryKind::decision, std::nullopt, 10, files)), std::vector<uint64_t>{d});
  EXPECT_EQ(collect(s, "repo:/w/branch/x", EntryKind::todo, std::nullopt, 10, files)->size(), 3u);
  EXPECT_TRUE(collect(s, "", std::nullopt, std::nullopt, 0, files)->empty());
  EXPECT_EQ(countMatching(s, "repo:/w", EntryKind::todo), 1u);  // pinned and resolved not counted
  EXPECT_EQ(countMatching(s, "", std::nullopt), 3u);
}

// Ten entries one second apart; a limit of 3 keeps ids 10, 9 and 8, newest first. collect scores
// nothing, so the score is 0.
TEST_F(StoreTest, CollectLimitKeepsTheNewest) {
  for (size_t i = 0; i < 10; ++i) {
    add("e" + std::to_string(i), i);
    g_now += 1;
  }
  refs::FileHashes files;
  auto hits = collect(s, "", std::nullopt, std::nullopt, 3, files);
  ASSERT_EQ(hits->size(), 3u);
  EXPECT_EQ((*hits)[0].id, 10u);
  EXPECT_EQ((*hits)[2].id, 8u);
  EXPECT_EQ((*hits)[0].score, 0.0f);
}

TEST_F(StoreTest, NeedsReviewByAgeOrTrackedFile) {
  writeText(dir.file("f.txt"), "v1");
  uint64_t old_pinned = add("old pinned", 0);
  ASSERT_TRUE(*setPinned(s, old_pinned, true));
  uint64_t old_resolved = add("old resolved", 1);
  ASSERT_TRUE(*resolve(s, old_resolved));
  uint64_t exactly = add("exactly 14 days", 2);
  g_now += 5;
  uint64_t fresh = add("fresh and fine", 3);
  auto e = newEntry("fresh but changed file", basis(4));
  e.refs = {dir.file("f.txt")};
  uint64_t changed = *record(s, e);
  writeText(dir.file("f.txt"), "v2");

  // now is the record time of the first three entries plus kStaleSeconds, so an entry exactly that
  // old is listed, while pinned and resolved entries of the same age are not.
  const int64_t now = g_now - 5 + kStaleSeconds;  // `exactly` is 14 days old to the second
  refs::FileHashes files;
  auto hits = collectNeedsReview(s, "", 10, now, files);
  std::vector<uint64_t> ids;
  for (const Hit& h : *hits) ids.push_back(h.id);
  // changed is listed only because f.txt changed after it was recorded; fresh is 5 seconds too
  // young. Newest comes first.
  EXPECT_EQ(ids, (std::vector<uint64_t>{changed, exactly}));
  ASSERT_EQ((*hits)[0].ref_statuses.size(), 1u);
  EXPECT_EQ((*hits)[0].ref_statuses[0].status, "changed");
  (void)fresh;
}

// Entry id i+1 lies on axis i. With a scope, recall returns more than one hit and at most 64;
// without one, it looks at a single neighbour.
TEST_F(StoreTest, RecallLooksAtOneNeighbourWithoutScopeAndUpTo64WithOne) {
  for (size_t i = 0; i < 100; ++i) add("e" + std::to_string(i), i);
  std::vector<float> q(kDim, 1.0f / std::sqrt(float(kDim)));
  auto scoped = recall(s, q, "repo:/w");
  ASSERT_TRUE(scoped.ok());
  EXPECT_LE(scoped->size(), 64u);
  EXPECT_GT(scoped->size(), 1u);
  auto unscoped = recall(s, q, "");
  EXPECT_LE(unscoped->size(), 1u);

  // The nearest entry is not live: nothing comes back without a scope.
  auto near = recall(s, basis(7), "");
  ASSERT_EQ(near->size(), 1u);
  EXPECT_EQ((*near)[0].id, 8u);
  EXPECT_NEAR((*near)[0].score, 1.0f, 0.05f);
  // After id 8 is resolved, the single neighbour looked at is not live, so the unscoped recall
  // returns nothing.
  ASSERT_TRUE(*resolve(s, 8));
  EXPECT_TRUE(recall(s, basis(7), "")->empty());
  // Out-of-scope entries are skipped.
  EXPECT_TRUE(recall(s, basis(9), "repo:/other")->empty());
}

TEST_F(StoreTest, RecallOfAnEmptyStoreIsEmpty) {
  EXPECT_TRUE(recall(s, basis(0), "repo:/w")->empty());
}

// A request making several queries reads each tracked file once, however
// many refs and entries name it; the next request reads it again.
TEST_F(StoreTest, ARequestReadsEachTrackedFileOnce) {
  writeText(dir.file("a.txt"), "v1");
  writeText(dir.file("b.txt"), "v1");
  for (size_t i = 0; i < 3; ++i) {
    auto e = newEntry("entry " + std::to_string(i), basis(i));
    e.refs = {dir.file("a.txt"), dir.file("a.txt") + ":" + std::to_string(i + 1), dir.file("b.txt")};
    ASSERT_TRUE(record(s, e).ok());
  }
  refs::FileHashes request;
  EXPECT_TRUE(collectNeedsReview(s, "", 10, g_now, request)->empty());
  EXPECT_EQ(collect(s, "", std::nullopt, std::nullopt, 10, request)->size(), 3u);
  EXPECT_EQ(collect(s, "repo:/w", std::nullopt, std::nullopt, 10, request)->size(), 3u);
  EXPECT_EQ(request.reads, 2u);

  writeText(dir.file("a.txt"), "v2");
  // A fresh FileHashes reads again and sees a.txt's new content. Only refs with a problem get a
  // status, so each hit lists just its two a.txt refs.
  refs::FileHashes next;
  auto hits = collect(s, "", std::nullopt, std::nullopt, 10, next);
  ASSERT_EQ(hits->size(), 3u);
  for (const Hit& h : *hits) {
    ASSERT_EQ(h.ref_statuses.size(), 2u);  // both refs to a.txt
    EXPECT_EQ(h.ref_statuses[1].status, "changed");
  }
  EXPECT_EQ(next.reads, 2u);
}

// hydrate copies the entry's fields and passes the given score through. Only the deleted file gets
// a "missing" status; the "entry:4" link gets none.
TEST_F(StoreTest, HydrateCopiesTheEntryAndItsProblems) {
  writeText(dir.file("gone.txt"), "x");
  auto e = newEntry("body", basis(0), EntryKind::decision, "repo:/w/branch/b");
  e.refs = {dir.file("gone.txt"), "entry:4"};
  e.author = "me";
  uint64_t id = *record(s, e);
  ::unlink(dir.file("gone.txt").c_str());
  refs::FileHashes files;
  auto h = hydrate(s, at(id), 0.5f, files);
  ASSERT_TRUE(h.ok());
  EXPECT_EQ(h->id, id);
  EXPECT_EQ(h->kind, EntryKind::decision);
  EXPECT_EQ(h->scope, "repo:/w/branch/b");
  EXPECT_EQ(h->body, "body");
  EXPECT_EQ(h->refs, e.refs);
  EXPECT_EQ(h->author, "me");
  EXPECT_EQ(h->score, 0.5f);
  EXPECT_EQ(h->created_at, g_now);
  ASSERT_EQ(h->ref_statuses.size(), 1u);
  EXPECT_EQ(h->ref_statuses[0].status, "missing");
}

}  // namespace
}  // namespace vantrel::store
