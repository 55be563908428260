// Every operation in process through handleRequest: the order of its checks
// and their exact messages, what each fills in the reply, the store's errors
// by name, and that failed checks neither change nor wait for the store.
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <future>
#include <limits>

#include "daemon/ops.h"
#include "common/os.h"
#include "daemon/ops_fixture.h"

namespace vantrel::daemon {
namespace {

using namespace vantrel::testing;
using protocol::DaemonRequest;
using protocol::DaemonResponse;

/// An error reply carries nothing but its message.
void expectError(const DaemonResponse& r, std::string_view message, const std::string& what = "") {
  // The version is filled in even on a refusal, and `what` is appended to every check so a failure
  // inside a case loop names its case.
  EXPECT_FALSE(r.ok) << what;
  EXPECT_EQ(r.error.value_or("<none>"), message) << what;
  EXPECT_EQ(r.version, std::string(kVersion)) << what;
  // Any payload field set on an error reply fails here, so a check that filled part of the reply
  // before refusing is caught.
  EXPECT_FALSE(r.id || r.count || r.text || r.hits || r.warning || r.socket_path || r.store_path) << what;
}

// With `std::nullopt` the request carries no id at all, which is how the "requires id" checks are
// reached.
DaemonRequest withId(std::string op, std::optional<uint64_t> id) {
  DaemonRequest r = request(std::move(op));
  r.id = id;
  return r;
}

// Adds one helper to OpsTest for tests whose cases differ only in the fields under check.
struct OpsChecks : OpsTest {
  /// Sends a note record; with an `error`, expects that refusal and an
  /// unchanged store, else the entry recorded.
  void expectRecordOutcome(DaemonRequest req, const std::string& error, const std::string& name) {
    // The size before the call is both the baseline for an unchanged store and the basis index of
    // the vector, which moves on by one after each successful record.
    const uint64_t before = store::size(store);
    // Kind and embedding are fixed here so that only the fields a case sets decide its outcome.
    req.kind = "note";
    req.embedding = basis(before + 1);
    DaemonResponse r = call(req);
    // An empty `error` means the case must be recorded.
    if (error.empty()) {
      EXPECT_TRUE(r.ok) << name << ": " << r.error.value_or("");
    } else {
      expectError(r, error, name);
      // A refusal must leave the number of entries as it was.
      EXPECT_EQ(store::size(store), before) << name;
    }
  }
};

TEST_F(OpsChecks, UnknownOpsAreCaseSensitive) {
  // Each differs from a known op only by case, a trailing blank, a plural or being empty;
  // "Confirm" is refused although "confirm" is taken in IdOperations.
  for (const char* op : {"Ping", "PING", "record ", "", "sweeps", "Confirm"})
    expectError(call(request(op)), "unknown op", op);
}

// Rows follow the order of the checks: kind present, kind known, body present, then the vector's
// dimension. "no body, bad vector" proves the body is checked before the dimension; 511, 513 and 0
// values sit on either side of 512 and at nothing.
TEST_F(OpsChecks, RecordChecksInOrder) {
  const struct {
    const char* name;
    std::optional<std::string> kind;
    std::optional<std::string> body;
    std::optional<size_t> dims;
    const char* message;
  } cases[] = {
      {"nothing", std::nullopt, std::nullopt, std::nullopt, "record requires kind"},
      {"body without kind", std::nullopt, "b", std::nullopt, "record requires kind"},
      {"capitalised kind", "Decision", std::nullopt, std::nullopt, "unknown kind"},
      {"kind with a blank", "todo ", "b", std::nullopt, "unknown kind"},
      {"empty kind", "", "b", std::nullopt, "unknown kind"},
      {"no body", "decision", std::nullopt, std::nullopt, "record requires body"},
      {"no body, bad vector", "decision", std::nullopt, 3, "record requires body"},
      {"511 values", "decision", "b", 511, "embedding dimension does not match the model"},
      {"513 values", "note", "b", 513, "embedding dimension does not match the model"},
      {"no values", "note", "b", 0, "embedding dimension does not match the model"},
  };
  for (const auto& c : cases) {
    DaemonRequest req = request("record");
    req.kind = c.kind;
    req.body = c.body;
    // Without `dims` no embedding is sent at all, rather than an empty vector.
    if (c.dims) req.embedding = std::vector<float>(*c.dims, 0.5f);
    expectError(call(req), c.message, c.name);
  }
  // None of the refusals reached the store: no entry, no id used up and no state file written.
  EXPECT_EQ(store::size(store), 0u);
  EXPECT_EQ(store.next_id, 1u);
  EXPECT_FALSE(os::fileExists(store.state_path));
}

// Records the same request three times: plain, again as a near duplicate, then as a supersede.
TEST_F(OpsChecks, RecordRepliesIdCountAndTheNearDuplicateWarning) {
  DaemonRequest req = request("record");
  req.kind = "decision";
  req.body = "use sqlite for the cache";
  req.scope = "repo:/w";
  DaemonResponse first = call(req);  // embedded by the model
  ASSERT_TRUE(first.ok);
  EXPECT_EQ(first.id, 1u);
  EXPECT_EQ(first.count, 1u);
  EXPECT_FALSE(first.warning);

  // The same text a second time gets the same vector, so the first entry scores 1.000 and is named
  // in the warning.
  DaemonResponse second = call(req);
  ASSERT_TRUE(second.ok);
  EXPECT_EQ(second.id, 2u);
  EXPECT_EQ(second.count, 2u);
  EXPECT_EQ(second.warning, "similar to #1 (decision, score 1.000); consider supersede #1 or touch #1");

  // Superseding never warns, and the count includes the superseded entry.
  req.supersedes = 2;
  // It supersedes #2, which is itself a near duplicate of #1, yet no warning is given.
  DaemonResponse third = call(req);
  ASSERT_TRUE(third.ok);
  EXPECT_FALSE(third.warning);
  EXPECT_EQ(third.count, 3u);
  // The superseded entry is kept and points at its successor.
  EXPECT_EQ(store::find(store, 2)->superseded_by, 3u);

  // An unknown target is reported by the store's error name, and nothing is added.
  req.supersedes = 99;
  expectError(call(req), "SupersedesUnknownId");
  EXPECT_EQ(store::size(store), 3u);
}

TEST_F(OpsChecks, BodiesNoReplyCouldCarryAreRefusedAtRecord) {
  const uint64_t kept = record(EntryKind::decision, "keep the cache in sqlite", basis(0));
  const std::string advice = " (at most 32768, escapes counted); record a summary and refer to the file instead";
  const struct {
    const char* name;
    std::string body;
    std::optional<uint64_t> supersedes;
    std::string error;  ///< "" when recorded
  } cases[] = {
      {"at the bound", std::string(32'768, 'a'), std::nullopt, ""},
      {"one byte over", std::string(32'769, 'a'), std::nullopt, "body too large: 32769 bytes" + advice},
      {"a pasted 300 KB build log", std::string(300'000, 'l'), std::nullopt, "body too large: 300000 bytes" + advice},
      {"escapes counted", std::string(6'000, '\x1b'), std::nullopt, "body too large: 36000 bytes" + advice},
      {"not UTF-8, carried as a byte list", std::string(10'000, '\xff'), std::nullopt,
       "body too large: 39999 bytes" + advice},
      {"superseding", std::string(300'000, 'l'), kept, "body too large: 300000 bytes" + advice},
  };
  for (const auto& c : cases) {
    DaemonRequest req = request("record");
    req.body = c.body;
    req.supersedes = c.supersedes;
    expectRecordOutcome(req, c.error, c.name);
  }
  // The oversized superseding record was refused before the link was made.
  EXPECT_FALSE(store::find(store, kept)->superseded_by.has_value());
}

TEST_F(OpsChecks, ScopeAuthorAndRefsAreBoundedAtRecord) {
  using Refs = std::vector<std::string>;
  const std::string esc = " bytes (at most ";
  const std::string tail = ", escapes counted)";
  // "repo:/w" is 7 bytes, so this is exactly 1024.
  const std::string scope_at = "repo:/w" + std::string(1'024 - 7, 's');
  // "src/parser.c:12 " is 16 bytes, so each ref is exactly 512, and there are 8 of them.
  const Refs refs_at(8, "src/parser.c:12 " + std::string(512 - 16, 'r'));
  // An entry stored by an older version, with more refs than a record takes.
  NewEntry old;
  old.scope = "repo:/w";
  old.body = "an entry of an older version";
  old.refs = Refs(20, "entry:1");
  old.embedding = basis(400);
  // Written through the store directly, so none of the record op's checks apply to its 20 refs.
  const uint64_t older = *store::record(store, old);
  const struct {
    const char* name;
    std::string scope;
    std::string author;
    std::optional<Refs> refs;
    std::optional<uint64_t> supersedes;
    std::string error;  ///< "" when recorded
  } cases[] = {
      {"every part at its bound", scope_at, std::string(256, 'a'), refs_at, std::nullopt, ""},
      {"scope one byte over", scope_at + "s", "", std::nullopt, std::nullopt,
       "scope too large: 1025" + esc + "1024" + tail},
      {"scope, escapes counted", std::string(200, '\x01'), "", std::nullopt, std::nullopt,
       "scope too large: 1200" + esc + "1024" + tail},
      {"author one byte over", "", std::string(257, 'a'), std::nullopt, std::nullopt,
       "author too large: 257" + esc + "256" + tail},
      {"author of 300 KB", "", std::string(300'000, 'a'), std::nullopt, std::nullopt,
       "author too large: 300000" + esc + "256" + tail},
      {"author, quotes counted", "", std::string(129, '"'), std::nullopt, std::nullopt,
       "author too large: 258" + esc + "256" + tail},
      // Not UTF-8: a list of byte values; 64 bytes take "255," 63 times and "255".
      {"author as a byte list at the bound", "", std::string(64, '\xff'), std::nullopt, std::nullopt, ""},
      {"author as a byte list over it", "", std::string(65, '\xff'), std::nullopt, std::nullopt,
       "author too large: 259" + esc + "256" + tail},
      {"nine refs", "", "", Refs(9, "a.c"), std::nullopt, "too many refs: 9 (at most 8)"},
      {"2,000 refs", "", "", Refs(2'000, "big.bin"), std::nullopt, "too many refs: 2000 (at most 8)"},
      {"a ref one byte over", "", "", Refs{"a.c", std::string(513, 'r')}, std::nullopt,
       "ref too large: 513" + esc + "512" + tail},
      {"a ref, tabs counted", "", "", Refs{std::string(257, '\t')}, std::nullopt,
       "ref too large: 514" + esc + "512" + tail},
      {"scope checked before author", scope_at + "s", std::string(257, 'a'), std::nullopt, std::nullopt,
       "scope too large: 1025" + esc + "1024" + tail},
      {"the count before each ref", "", "", Refs(9, std::string(600, 'r')), std::nullopt,
       "too many refs: 9 (at most 8)"},
      {"superseding with refs over", "", "", Refs(9, "a.c"), older, "too many refs: 9 (at most 8)"},
      {"superseding inherits too many refs", "", "", std::nullopt, older, "too many refs: 20 (at most 8)"},
      {"superseding with refs of its own", "", "", Refs{"a.c"}, older, ""},
  };
  for (const auto& c : cases) {
    DaemonRequest req = request("record");
    // The name goes into the body, so every row records a different body.
    req.body = std::string("entry ") + c.name;
    req.scope = c.scope;
    req.author = c.author;
    req.refs = c.refs;
    req.supersedes = c.supersedes;
    expectRecordOutcome(req, c.error, c.name);
    if (!c.error.empty()) {
      // A refused supersede must not mark the older entry as superseded.
      EXPECT_FALSE(store::find(store, older)->superseded_by.has_value()) << c.name;
    }
  }
  // Only the last row succeeds in superseding: its own single ref replaces the 20 it would
  // otherwise inherit, while the row before shows that inherited refs are counted.
  EXPECT_TRUE(store::find(store, older)->superseded_by.has_value());  // by the last row

  // A recall's scope is not bounded: a long branch scope still sees the
  // entries of its repository.
  const uint64_t repo_wide = record(EntryKind::decision, "kept for the whole repository", basis(401), "repo:/w");
  DaemonRequest recall = request("recall");
  recall.text = "repository";
  recall.scope = "repo:/w/branch/" + std::string(3'000, 'b');
  recall.embedding = basis(401);
  DaemonResponse got = call(recall);
  ASSERT_TRUE(got.ok) << got.error.value_or("");
  ASSERT_FALSE(got.hits->empty());
  EXPECT_EQ((*got.hits)[0].id, repo_wide);

  // A sweep records in its scope: refused before any model server is asked.
  DaemonRequest sweep = request("sweep");
  sweep.text = "a transcript";
  // 1025 bytes, one over the bound.
  sweep.scope = scope_at + "s";
  expectError(call(sweep), "scope too large: 1025" + esc + "1024" + tail);
}

// A move's new ref is held to the same 512-byte bound as a recorded one, and a refused move keeps
// the old ref.
TEST_F(OpsChecks, RefsMoveBoundsTheNewRef) {
  writeFileText(dir.file("a.txt"), "a");
  writeFileText(dir.file("b.txt"), "b");
  DaemonRequest rec = request("record");
  rec.kind = "note";
  rec.body = "tracks a file";
  rec.refs = std::vector<std::string>{"a.txt"};
  rec.worktree_root = dir.path;
  rec.embedding = basis(1);
  ASSERT_TRUE(call(rec).ok);
  DaemonRequest move = withId("refs", 1);
  move.action = "move";
  move.ref_name = "a.txt";
  move.worktree_root = dir.path;
  // "b.txt " is 6 bytes, so this is 513, one over.
  move.new_ref = "b.txt " + std::string(513 - 6, '#');
  expectError(call(move), "ref too large: 513 bytes (at most 512, escapes counted)");
  EXPECT_EQ(store::find(store, 1)->refs, std::vector<std::string>{"a.txt"});
  move.new_ref = "b.txt " + std::string(512 - 6, '#');  // at the bound: a comment after the path
  DaemonResponse r = call(move);
  ASSERT_TRUE(r.ok) << r.error.value_or("");
  // At exactly 512 the move succeeds and the whole text, comment included, becomes the ref.
  EXPECT_EQ(store::find(store, 1)->refs, std::vector<std::string>{*move.new_ref});
}

// Five entries with every part at its bound, each ref's file gone and a
// suggestion of the longest kept length in its place, are the largest
// default recall there is: the reply a client reads must carry them whole.
// Worked out from the reply's form, one hit at its largest is
//   its keys and fixed values at their widest (measured below, about 380)
//   + body 32,768 + scope 1,024 + author 256            (inside their quotes)
//   + 8 refs x (512 + 3)                                ("ref", in "refs")
//   + 8 x (512 + 1,024 + 46)     ({"ref":"…","status":"missing","suggestion":"…"},)
// about 51,200 bytes; five of them and the reply around them (its other keys
// and the weak-match warning, about 210) make about 256,250, under the
// 262,144 bytes a client reads.
/// `head`, then as many of `c` (taking `width` bytes in a reply each) as fit
/// in `wire` bytes, then plain letters up to exactly `wire`.
std::string padTo(std::string head, char c, size_t width, size_t wire) {
  // `head` must not already exceed `wire`. Example: "repo:/w/branch/" is 15 bytes; padding to 1024
  // with 6-byte \x01 adds 1009/6 = 168 of them (1008 bytes), then 1009%6 = 1 'p', giving exactly
  // 1024.
  const size_t used = protocol::wireSize(head);
  head.append((wire - used) / width, c);
  head.append((wire - used) % width, 'p');
  return head;
}

// Checks the sum worked out above against kMaxReplyLine, then builds five such entries and checks
// a real reply against that sum.
TEST_F(OpsChecks, FiveEntriesAtEveryBoundFitOneReply) {
  using protocol::kMaxAuthorBytes;
  using protocol::kMaxBodyBytes;
  using protocol::kMaxRefBytes;
  using protocol::kMaxRefs;
  using protocol::kMaxReplyLine;
  using protocol::kMaxScopeBytes;
  using protocol::kMaxSuggestionBytes;
  using protocol::wireSize;

  // The widest value of every fixed field: the largest ids and times, the
  // longest freshness text, and a score of the widest decimal form (sign,
  // "0.", 44 zeros and 17 digits: the smallest 32-bit floats).
  protocol::ResponseHit widest;
  // The largest ids and the most negative times give the widest decimal text for each number.
  widest.id = UINT64_MAX;
  widest.kind = "artifact";
  widest.supersedes = UINT64_MAX;
  widest.created_at = widest.updated_at = INT64_MIN;
  widest.confirmed_at = INT64_MIN;
  // These arguments are taken as the ones that give the longest freshness text.
  widest.freshness = formatFreshness(INT64_MIN, INT64_MIN, INT64_MIN, INT64_MAX);
  widest.stale = false;
  // 1 sign + 2 for "0." + 44 zeros + 17 digits = 64.
  constexpr size_t kScoreWidth = 64;
  protocol::DaemonResponse one;
  one.hits = std::vector<protocol::ResponseHit>{widest};
  std::string line;
  protocol::writeResponse(line, one);
  protocol::DaemonResponse none;
  none.hits.emplace();
  std::string empty;
  protocol::writeResponse(empty, none);
  // What one hit adds to an empty hit list: the difference of the two lines, less the one-byte "0"
  // written as the score, plus the widest score.
  const size_t fixed = line.size() - empty.size() - 1 + kScoreWidth;  // "0" is the score written
  // The 3 per ref are its quotes and comma in "refs"; the 46 per status are the fixed keys and
  // punctuation of one ref-status object.
  const size_t per_hit = fixed + kMaxBodyBytes + kMaxScopeBytes + kMaxAuthorBytes + kMaxRefs * (kMaxRefBytes + 3) +
                         kMaxRefs * (kMaxRefBytes + kMaxSuggestionBytes + 46);
  // The reply around five hits: ok, version, count, the warning at its longest.
  protocol::DaemonResponse around;
  around.ok = true;
  around.version = std::string(kVersion);
  around.count = 5;
  around.hits.emplace();
  // A single hit is enough to draw the weak-match warning, which is taken to be present here.
  around.warning = *daemon::weakMatchWarning({Hit{}});
  std::string around_line;
  protocol::writeResponse(around_line, around);
  // Five hits need 4 commas between them, and the line ends in a newline.
  const size_t bound = around_line.size() + 5 * per_hit + 4 + 1;  // commas between hits, the newline
  EXPECT_LE(bound, kMaxReplyLine) << "the bounds no longer fit five entries in one reply";

  // The real thing. The refs name files in a directory deep enough that a
  // suggestion beside them (a name of 255 bytes) takes exactly the longest
  // length kept.
  std::string deep = dir.path;
  // Each step adds "/" plus up to 200 letters and then stops exactly on the target. Example: a gap
  // of 500 gives room 499, so 201 bytes are added; the remaining gap of 299 gives room 298, adds
  // 299 and lands exactly. Parts of at most 200 bytes stay under the 255-byte name limit.
  while (deep.size() + 1 + 255 < kMaxSuggestionBytes) {
    const size_t room = kMaxSuggestionBytes - (deep.size() + 1 + 255) - 1;
    deep += "/" + std::string(std::min<size_t>(room, 200), 'd');
    ASSERT_EQ(::mkdir(deep.c_str(), 0700), 0) << deep;
  }
  // A 255-byte name beside the refs now makes a path of exactly kMaxSuggestionBytes.
  ASSERT_EQ(deep.size() + 1 + 255, kMaxSuggestionBytes);
  std::vector<std::string> refs;
  for (size_t r = 0; r < kMaxRefs; ++r) {
    const std::string name = "fooBar" + std::to_string(r) + ".txt";
    writeFileText(deep + "/" + name, "tracked");
    // A path, then a comment whose quotes count twice.
    const std::string ref = padTo(name + " ", '"', 2, kMaxRefBytes);
    ASSERT_EQ(wireSize(ref), kMaxRefBytes);
    refs.push_back(ref);
  }
  const std::string scope = padTo("repo:/w/branch/", '\x01', 6, kMaxScopeBytes);
  // 128 backslashes take 2 bytes each as \\, giving exactly 256.
  const std::string author(kMaxAuthorBytes / 2, '\\');
  ASSERT_EQ(wireSize(scope), kMaxScopeBytes);
  ASSERT_EQ(wireSize(author), kMaxAuthorBytes);
  for (size_t i = 0; i < 5; ++i) {
    // "entry 0 " is 8 bytes; 16,380 newlines at 2 bytes each fill the remaining 32,760.
    const std::string body = padTo("entry " + std::to_string(i) + " ", '\n', 2, kMaxBodyBytes);
    ASSERT_EQ(wireSize(body), kMaxBodyBytes);
    DaemonRequest rec = request("record");
    rec.kind = "artifact";
    rec.body = body;
    rec.scope = scope;
    rec.author = author;
    rec.refs = refs;
    // Refs resolve against `deep`, so every tracked file is found and all 8 ref states are stored.
    rec.worktree_root = deep;
    rec.embedding = basis(10 + i);
    DaemonResponse r = call(rec);
    ASSERT_TRUE(r.ok) << r.error.value_or("");
    ASSERT_EQ(store::find(store, *r.id)->ref_states.size(), kMaxRefs);
  }
  // Each tracked file goes missing, and a file with a 255-byte name holding its stem appears
  // beside it: the stem, 255 − stem − 4 'x's, then ".txt". Its full path is exactly the longest
  // suggestion kept.
  for (size_t r = 0; r < kMaxRefs; ++r) {
    const std::string stem = "fooBar" + std::to_string(r);
    ASSERT_EQ(::unlink((deep + "/" + stem + ".txt").c_str()), 0);
    writeFileText(deep + "/" + stem + std::string(255 - stem.size() - 4, 'x') + ".txt", "moved");
  }
  g_clock += 30 * kDay;

  DaemonRequest recall = request("recall");
  recall.text = "entry";
  recall.scope = scope;
  recall.embedding = basis(10);
  DaemonResponse reply = call(recall);
  ASSERT_TRUE(reply.ok) << reply.error.value_or("");
  ASSERT_EQ(reply.hits->size(), 5u);
  for (const protocol::ResponseHit& h : *reply.hits) {
    ASSERT_EQ(h.ref_statuses.size(), kMaxRefs);
    for (const RefStatus& st : h.ref_statuses) {
      EXPECT_EQ(st.status, "missing");
      // Each suggestion is exactly at the bound, so the reply really is at its largest in every
      // part.
      EXPECT_EQ(wireSize(st.suggestion.value_or("")), kMaxSuggestionBytes);
    }
  }
  std::string written;
  protocol::writeResponse(written, reply);
  // A real reply longer than the computed bound would mean the sum leaves out some part of the
  // reply.
  EXPECT_LE(written.size() + 1, bound) << "the sum above misses a part of the reply";
  EXPECT_LE(written.size() + 1, kMaxReplyLine);
  protocol::DaemonResponse fitted = reply;
  // The largest reply needs no trimming: every hit and the warning survive.
  protocol::fitReply(fitted);
  EXPECT_EQ(fitted.hits->size(), 5u);
  EXPECT_EQ(fitted.warning, reply.warning);
}

TEST_F(OpsChecks, SuggestionsTooLongForAPathAreLeftOut) {
  Hit h;
  // The second suggestion has kMaxSuggestionBytes raw bytes, but the tab makes it one over on the
  // wire; the third has no suggestion to begin with.
  h.ref_statuses = {{"a.c", "missing", std::string(protocol::kMaxSuggestionBytes, 'p')},
                    {"b.c", "missing", std::string(protocol::kMaxSuggestionBytes - 1, 'p') + "\t"},
                    {"c.c", "changed", std::nullopt}};
  DaemonResponse r = hitsResponse({h}, kT0);
  const std::vector<RefStatus>& got = (*r.hits)[0].ref_statuses;
  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(got[0].suggestion, h.ref_statuses[0].suggestion);
  EXPECT_FALSE(got[1].suggestion);  // the tab takes two bytes
  // Dropping a suggestion keeps the rest of its ref status.
  EXPECT_EQ(got[1].ref, "b.c");
  EXPECT_EQ(got[1].status, "missing");
  EXPECT_FALSE(got[2].suggestion);
}

TEST_F(OpsChecks, NearDuplicateNeedsTheMarkAndANumber) {
  record(EntryKind::finding, "a", basis(0));
  DaemonRequest req = request("record");
  req.kind = "note";
  req.body = "b";
  req.scope = "repo:/w";
  // The score is the index's (approximate) one: keep clear of the mark.
  req.embedding = blend(0, 1, 0.8f);
  EXPECT_FALSE(call(req).warning);
  req.embedding = blend(0, 2, 0.95f);
  const std::string warning = call(req).warning.value_or("");
  // The score is printed with three decimals: 32 characters up to "0.", then three digits, so the
  // rest starts at index 35.
  EXPECT_EQ(warning.substr(0, 32), "similar to #1 (finding, score 0.") << warning;
  EXPECT_EQ(warning.substr(35), "); consider supersede #1 or touch #1") << warning;

  // A vector of NaNs scores NaN against everything: never a duplicate.
  req.embedding = std::vector<float>(kDim, std::numeric_limits<float>::quiet_NaN());
  DaemonResponse r = call(req);
  EXPECT_TRUE(r.ok);
  EXPECT_FALSE(r.warning);
  r = call(req);
  EXPECT_TRUE(r.ok);
  EXPECT_FALSE(r.warning);
}

// The near-duplicate check runs under the exclusive lock: it opens none of
// the neighbours' tracked files (the kernel reports every open), whether it
// warns or not, while a recall of the same entries does.
TEST_F(OpsChecks, NearDuplicateCheckOpensNoTrackedFile) {
  // Three findings, each tracking its own file plus "f0.txt:3", in a directory watched below.
  const std::string files = dir.file("tracked");
  ASSERT_TRUE(os::makeDirs(files).ok());
  for (size_t i = 0; i < 3; ++i) {
    writeFileText(files + "/f" + std::to_string(i) + ".txt", "content " + std::to_string(i));
    DaemonRequest rec = request("record");
    rec.kind = "finding";
    rec.body = "finding " + std::to_string(i);
    rec.scope = "repo:/w";
    rec.worktree_root = files;
    rec.refs = std::vector<std::string>{"f" + std::to_string(i) + ".txt", "f0.txt:3"};
    rec.embedding = basis(i);
    ASSERT_TRUE(call(rec).ok);
  }
  // Written before the watch is added, so this write produces no event that is counted.
  writeFileText(files + "/f1.txt", "changed");  // a problem a hydrated hit would show

  const int fd = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  if (fd < 0) GTEST_SKIP() << "no inotify here: " << std::strerror(errno);
  ASSERT_GE(::inotify_add_watch(fd, files.c_str(), IN_OPEN | IN_ACCESS), 0);
  // Polls without waiting; if any event is queued, it drains them all, so each call sees only
  // opens since the last one.
  auto opened = [fd] {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 0) != 1) return false;
    char buf[4096];
    while (::read(fd, buf, sizeof buf) > 0) {
    }
    return true;
  };

  // The cases are a warning within the scope, no neighbour at all, and an empty scope that still
  // finds an entry of repo:/w.
  const struct {
    const char* scope;
    std::vector<float> vector;
    std::optional<std::string> warning;
  } cases[] = {
      {"repo:/w", basis(1), "similar to #2 (finding, score 1.000); consider supersede #2 or touch #2"},
      {"repo:/w", basis(40), std::nullopt},
      {"", basis(0), "similar to #1 (finding, score 1.000); consider supersede #1 or touch #1"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.scope);
    DaemonRequest note = request("record");
    note.kind = "note";
    note.body = "a note";
    note.scope = c.scope;
    note.embedding = c.vector;
    DaemonResponse r = call(note);
    ASSERT_TRUE(r.ok) << r.error.value_or("");
    EXPECT_EQ(r.warning, c.warning);
    EXPECT_FALSE(opened());
    // The note is forgotten so it is not a neighbour in the next case.
    ASSERT_TRUE(*store::forget(store, *r.id));
  }
  // Calling the store's near-duplicate search directly also opens nothing.
  ASSERT_TRUE(nearDuplicate(store, basis(2), "repo:/w")->has_value());
  EXPECT_FALSE(opened());

  DaemonRequest recall = request("recall");
  recall.text = "finding";
  recall.scope = "repo:/w";
  recall.embedding = basis(1);
  DaemonResponse r = call(recall);
  ASSERT_TRUE(r.ok);
  // The recall hydrates its hits' refs, which opens the tracked files; this shows the watch would
  // have seen opens.
  EXPECT_TRUE(opened());
  ::close(fd);
}

TEST_F(OpsChecks, DuplicateWarningAndRefsTexts) {
  store::Neighbour h;
  h.id = 12;
  h.kind = EntryKind::decision;
  h.score = 0.9124f;
  // Three decimals: 0.9124 prints as 0.912.
  EXPECT_EQ(duplicateWarning(h), "similar to #12 (decision, score 0.912); consider supersede #12 or touch #12");
  h.score = 0.9125f;  // rounds half away in its binary value (0.91250002...)
  EXPECT_EQ(duplicateWarning(h), "similar to #12 (decision, score 0.913); consider supersede #12 or touch #12");

  // The three numbers appear in the text as tracked, missing, then total.
  const store::RefsSummary sum{2, 1, 3};
  EXPECT_EQ(refsText("refresh", 7, "", "", sum), "Refreshed #7: 2 tracked, 1 missing, 3 total.");
  // A move or a dismiss reports only the total, not the tracked and missing counts.
  EXPECT_EQ(refsText("move", 7, "a.c", "b.c", {1, 0, 3}), "Moved ref on #7: a.c -> b.c. 3 total.");
  EXPECT_EQ(refsText("dismiss", 7, "a.c", "", {1, 0, 2}), "Dismissed ref on #7: a.c. 2 total.");
  // An action without a text of its own gets the generic line.
  EXPECT_EQ(refsText("other", 7, "", "", sum), "Updated refs on #7.");
}

TEST_F(OpsChecks, IdOperations) {
  const struct {
    const char* op;
    const char* needs_id;
  } ops[] = {{"done", "done requires id"},  {"touch", "touch requires id"}, {"confirm", "touch requires id"},
             {"pin", "pin requires id"},    {"unpin", "pin requires id"},   {"forget", "forget requires id"}};
  record(EntryKind::todo, "t", basis(0));
  for (const auto& o : ops) {
    expectError(call(withId(o.op, std::nullopt)), o.needs_id, o.op);
    // An id that is absent, even the largest uint64, is "unknown id"; only entry #1 exists.
    expectError(call(withId(o.op, 99)), "unknown id", o.op);
    expectError(call(withId(o.op, std::numeric_limits<uint64_t>::max())), "unknown id", o.op);
  }
  // The ops run in list order (done, touch, confirm, pin, unpin), so the entry ends resolved,
  // confirmed and unpinned; forget is left for the end.
  for (const auto& o : ops) {
    if (std::string_view(o.op) == "forget") continue;
    DaemonResponse r = call(withId(o.op, 1));
    EXPECT_TRUE(r.ok) << o.op;
    // The count is the number of entries in the store.
    EXPECT_EQ(r.count, 1u) << o.op;
    EXPECT_FALSE(r.text || r.id || r.hits) << o.op;
  }
  const Entry& e = *store::find(store, 1);
  EXPECT_TRUE(e.resolved);
  EXPECT_FALSE(e.pinned);
  EXPECT_TRUE(e.confirmed_at);
  EXPECT_TRUE(call(withId("done", 1)).ok);  // already resolved: still ok
  // A second entry, so the count after forgetting #1 is 1, not 0.
  record(EntryKind::note, "n", basis(1));
  DaemonResponse gone = call(withId("forget", 1));
  EXPECT_TRUE(gone.ok);
  EXPECT_EQ(gone.count, 1u);  // after the removal
  expectError(call(withId("forget", 1)), "unknown id");
}

// The order is id present, action present, action known, the action's own arguments, id known,
// then the store's errors by name.
TEST_F(OpsChecks, RefsChecksInOrderAndTheirTexts) {
  writeFileText(dir.file("a.txt"), "a");
  writeFileText(dir.file("b.txt"), "b");
  DaemonRequest rec = request("record");
  rec.kind = "decision";
  rec.body = "tracked";
  rec.worktree_root = dir.path;
  rec.refs = std::vector<std::string>{"a.txt", "entry:4"};
  rec.embedding = basis(0);
  ASSERT_TRUE(call(rec).ok);

  auto refs = [&](std::optional<uint64_t> id, std::optional<std::string> action, std::optional<std::string> ref_name,
                  std::optional<std::string> new_ref) {
    DaemonRequest r = withId("refs", id);
    r.action = std::move(action);
    r.ref_name = std::move(ref_name);
    r.new_ref = std::move(new_ref);
    r.worktree_root = dir.path;
    return call(r);
  };
  expectError(refs(std::nullopt, std::nullopt, std::nullopt, std::nullopt), "refs requires id");
  expectError(refs(std::nullopt, "refresh", std::nullopt, std::nullopt), "refs requires id");
  expectError(refs(1, std::nullopt, std::nullopt, std::nullopt), "refs requires action");
  expectError(refs(1, "Refresh", std::nullopt, std::nullopt), "unknown refs action");
  // The action is checked before the id's existence: #99 is unknown, yet the action is what is
  // reported.
  expectError(refs(99, "bogus", std::nullopt, std::nullopt), "unknown refs action");
  // ref_name is likewise required before the id is looked up.
  expectError(refs(99, "move", std::nullopt, "b.txt"), "refs move requires ref_name");
  expectError(refs(1, "move", "a.txt", std::nullopt), "refs move requires new_ref");
  expectError(refs(1, "dismiss", std::nullopt, std::nullopt), "refs dismiss requires ref_name");
  expectError(refs(99, "refresh", std::nullopt, std::nullopt), "unknown id");
  expectError(refs(99, "move", "a.txt", "b.txt"), "unknown id");
  // These come from the store and are reported by their error names.
  expectError(refs(1, "move", "nope.txt", "b.txt"), "RefNotFound");
  expectError(refs(1, "move", "a.txt", "missing.txt"), "RefTargetMissing");
  expectError(refs(1, "dismiss", "nope.txt", std::nullopt), "RefNotFound");
  // None of the refusals changed the entry's refs.
  EXPECT_EQ(store::find(store, 1)->refs, (std::vector<std::string>{"a.txt", "entry:4"}));

  DaemonResponse r = refs(1, "refresh", std::nullopt, std::nullopt);
  EXPECT_TRUE(r.ok);
  // Of the two refs, one is counted as tracked and one as missing.
  EXPECT_EQ(r.text, "Refreshed #1: 1 tracked, 1 missing, 2 total.");
  EXPECT_EQ(r.count, 1u);
  r = refs(1, "move", "a.txt", "b.txt");
  EXPECT_EQ(r.text, "Moved ref on #1: a.txt -> b.txt. 2 total.");
  r = refs(1, "dismiss", "entry:4", std::nullopt);
  EXPECT_EQ(r.text, "Dismissed ref on #1: entry:4. 1 total.");
  EXPECT_EQ(r.count, 1u);
}

TEST_F(OpsChecks, TimelineListsNewestFirstWithoutScores) {
  for (int i = 0; i < 25; ++i) {
    g_clock = kT0 + i;
    record(i % 2 ? EntryKind::todo : EntryKind::note, "entry " + std::to_string(i + 1), basis(i));
  }
  g_clock = kT0 + 100;
  DaemonRequest req = request("timeline");
  DaemonResponse r = call(req);
  ASSERT_TRUE(r.ok);
  // The default limit is 20, even though there are 25 entries.
  EXPECT_EQ(r.count, 20u);
  ASSERT_EQ(r.hits->size(), 20u);
  EXPECT_EQ(r.hits->front().id, 25u);
  EXPECT_EQ(r.hits->front().score, 0.0f);
  // The newest entry is 100 − 24 = 76 seconds old, which prints as 1m.
  EXPECT_EQ(r.hits->front().freshness, "created 1m ago");
  EXPECT_FALSE(r.warning);

  req.kind = "todo";
  req.limit = 3;
  r = call(req);
  EXPECT_EQ(r.count, 3u);
  EXPECT_EQ(r.hits->at(0).id, 24u);
  EXPECT_EQ(r.hits->at(2).kind, "todo");
  // A kind that is not one of the known kinds does not filter at all.
  req.kind = "Todo";  // no kind: no filter
  EXPECT_EQ(call(req).hits->at(0).id, 25u);
  req.limit = 0;
  r = call(req);
  EXPECT_EQ(r.count, 0u);
  // A limit of 0 gives an empty list, not an absent one.
  EXPECT_TRUE(r.hits && r.hits->empty());
  req.limit = std::numeric_limits<uint64_t>::max();
  EXPECT_EQ(call(req).count, 25u);
}

TEST_F(OpsChecks, HitsCarryFreshnessAndStalenessWhetherPinnedOrNot) {
  g_clock = kT0 - 14 * kDay;
  record(EntryKind::decision, "old", basis(0));
  // One second younger: 14 days less one second prints as 1w and is not stale, while exactly 14
  // days prints as 2w and is stale.
  g_clock = kT0 - 14 * kDay + 1;
  record(EntryKind::decision, "younger", basis(1));
  g_clock = kT0;
  // Pinning the older entry does not stop it being shown as stale.
  store.entries[0].pinned = true;
  DaemonResponse r = call(request("timeline"));
  ASSERT_EQ(r.count, 2u);
  EXPECT_EQ(r.hits->at(1).freshness, "created 2w ago, stale?");
  EXPECT_TRUE(r.hits->at(1).stale);
  EXPECT_EQ(r.hits->at(0).freshness, "created 1w ago");
  EXPECT_FALSE(r.hits->at(0).stale);
}

TEST_F(OpsChecks, ActivityRemindsAtEveryFourthPrompt) {
  for (int i = 1; i <= 9; ++i) {
    DaemonResponse r = call(request("activity"));
    ASSERT_TRUE(r.ok);
    EXPECT_FALSE(r.count);
    // Counting from 1, the 4th and 8th prompts carry the reminder; every other prompt gets an
    // empty text.
    if (i == 4 || i == 8)
      EXPECT_EQ(r.text, "agent-vantrel: " + std::to_string(i) +
                            " user prompts since the last state write. If this investigation produced a decision, "
                            "finding, rejected path, or todo, record it.");
    else
      EXPECT_EQ(r.text, "") << i;
  }
}

TEST_F(OpsChecks, InfoCountsEveryEntry) {
  DaemonResponse r = call(request("info"));
  EXPECT_EQ(r.count, 0u);
  EXPECT_EQ(r.text, "reachable");
  EXPECT_EQ(r.socket_path, ctx.config.socket_path);
  EXPECT_EQ(r.store_path, store.state_path);
  record(EntryKind::note, "a", basis(0));
  // A resolved entry is still counted.
  ASSERT_TRUE(call(withId("done", 1)).ok);
  EXPECT_EQ(call(request("info")).count, 1u);
}

TEST_F(OpsChecks, AFailedStateWriteIsRepliedByNameAndUndone) {
  record(EntryKind::note, "kept", basis(0));
  // The directory does not exist, so the state write fails.
  store.state_path = dir.file("missing/state.json");
  store.temp_path = store.state_path + ".tmp";
  DaemonRequest req = request("record");
  req.kind = "note";
  req.body = "lost";
  req.embedding = basis(1);
  expectError(call(req), "FileNotFound");
  expectError(call(withId("touch", 1)), "FileNotFound");
  // Both the record and the touch were undone in memory after the write failed.
  EXPECT_EQ(store::size(store), 1u);
  EXPECT_FALSE(store::find(store, 1)->confirmed_at);
}

TEST_F(OpsChecks, FailedChecksDoNotWaitForTheLock) {
  // An exclusive hold on the store lock, as a writer would take.
  std::unique_lock writer(ctx.store_lock);  // a writer holds the store
  // True when the call returns within five seconds on another thread while the lock is held.
  auto fast = [&](DaemonRequest req) {
    auto reply = std::async(std::launch::async, [&, req] { return call(req); });
    return reply.wait_for(std::chrono::seconds(5)) == std::future_status::ready;
  };
  EXPECT_TRUE(fast(request("ping")));
  EXPECT_TRUE(fast(request("nope")));
  // A bare record or recall fails its argument checks; a refs request with an id but no action
  // fails too.
  EXPECT_TRUE(fast(request("record")));
  EXPECT_TRUE(fast(request("recall")));
  EXPECT_TRUE(fast(withId("done", std::nullopt)));
  EXPECT_TRUE(fast(withId("refs", 1)));
  DaemonRequest bad = request("record");
  bad.kind = "note";
  bad.body = "x";
  // Two values fail the dimension check; the next case instead fails on an oversized author.
  bad.embedding = std::vector<float>(2, 0.0f);
  EXPECT_TRUE(fast(bad));
  bad.embedding.reset();
  bad.author = std::string(300'000, 'a');
  EXPECT_TRUE(fast(bad));
  // A request that passes its checks does wait (released below).
  auto waiting = std::async(std::launch::async, [&] { return call(withId("done", 1)); });
  EXPECT_EQ(waiting.wait_for(std::chrono::milliseconds(100)), std::future_status::timeout);
  writer.unlock();
  // No entry was recorded in this test, so once the lock is free the id lookup refuses #1.
  expectError(waiting.get(), "unknown id");
}

}  // namespace
}  // namespace vantrel::daemon
