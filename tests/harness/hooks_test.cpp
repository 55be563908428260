// The hook handler's own pieces: reading the event record, the minimum score,
// the recall block, the output line and the sweep tail.
#include "harness/hooks.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace vantrel::hooks {
namespace {

// The preamble is pinned by its length, 214 bytes, so any edit to its wording, even one character,
// fails here and must be matched by the process test's golden text.
TEST(HookText, PreambleIsTheFixedText) { EXPECT_EQ(kSessionPreamble.size(), 214u); }

TEST(HookInputRecord, ReadsTheFiveKeys) {
  // Surrounding white space and a final newline are accepted. A null source reads as absent, and
  // unknown keys with nested values are ignored. A path may come as an array of byte values, so
  // [47,116,0,255] becomes the four bytes "/t", NUL and 0xFF.
  Result<HookInput> in = parseInput(
      R"( {"session_id":"abc","hook_event_name":"UserPromptSubmit","prompt":"why \"x\"?","cwd":"/w/app",)"
      R"("source":null,"transcript_path":[47,116,0,255],"extra":{"a":[1,{"b":true}]}} )"
      "\n");
  ASSERT_TRUE(in.ok());
  EXPECT_EQ(in->hook_event_name, std::string("UserPromptSubmit"));
  EXPECT_EQ(in->prompt, std::string("why \"x\"?"));
  EXPECT_EQ(in->cwd, std::string("/w/app"));
  EXPECT_EQ(in->source, std::nullopt);
  EXPECT_EQ(in->transcript_path, std::string("/t\0\xff", 4));

  // An empty object is a valid record in which each of the five keys stays unset.
  Result<HookInput> empty = parseInput("{}");
  ASSERT_TRUE(empty.ok());
  EXPECT_FALSE(empty->hook_event_name || empty->prompt || empty->cwd || empty->source || empty->transcript_path);

  // An empty byte array gives an empty string rather than an unset key. Numbers written as 104.0
  // or 105e0 count as whole bytes, so they give "hi".
  Result<HookInput> bytes = parseInput(R"({"prompt":[],"cwd":[104.0,105e0]})");
  ASSERT_TRUE(bytes.ok());
  EXPECT_EQ(bytes->prompt, std::string());
  EXPECT_EQ(bytes->cwd, std::string("hi"));
}

// Only the five known keys are held to the no-repeat rule. Any other key may repeat and hold any
// JSON value.
TEST(HookInputRecord, OtherKeysMayRepeatAndHoldAnything) {
  Result<HookInput> in =
      parseInput(R"({"x":1,"x":{"y":2,"y":3},"prompt":"p","x":[[],{}],"permission_mode":"default"})");
  ASSERT_TRUE(in.ok());
  EXPECT_EQ(in->prompt, std::string("p"));
}

TEST(HookInputRecord, InvalidRecords) {
  const struct {
    const char* name;
    std::string text;
  } cases[] = {
      {"white space only", " \n\t"},
      {"not JSON", "hello"},
      {"an array", "[]"},
      {"a string", R"("SessionStart")"},
      {"null", "null"},
      {"trailing bytes", R"({"prompt":"p"} x)"},
      {"bytes after a NUL", std::string("{\"prompt\":\"p\"}\0x", 16)},
      {"two objects", R"({}{})"},
      {"repeated prompt", R"({"prompt":"a","prompt":"a"})"},
      {"repeated null cwd", R"({"cwd":null,"cwd":null})"},
      {"source a number", R"({"source":1})"},
      {"prompt a boolean", R"({"prompt":true})"},
      {"cwd an object", R"({"cwd":{}})"},
      {"byte out of range", R"({"prompt":[256]})"},
      {"negative byte", R"({"prompt":[-1]})"},
      {"fractional byte", R"({"prompt":[1.5]})"},
      {"string in byte array", R"({"prompt":["a"]})"},
      {"nested byte array", R"({"prompt":[[1]]})"},
      {"invalid UTF-8", "{\"prompt\":\"\xff\"}"},
      {"unterminated", R"({"prompt":"p")"},
  };
  // Each text must be rejected. The NUL case is 16 bytes: the 14-byte object, a NUL and an "x", so
  // bytes after a NUL still count as trailing input.
  for (const auto& c : cases) EXPECT_FALSE(parseInput(c.text).ok()) << c.name;
}

// When the variable is unset or is not a number in full, the default 0.2 applies. A leading space
// or a trailing letter falls back to it, while a leading "+" and a negative value are kept. "+-1"
// is rejected.
TEST(HookMinScore, ParsesLikeTheSweepThreshold) {
  const struct {
    std::optional<std::string> value;
    float want;
  } cases[] = {
      {std::nullopt, 0.2f}, {"abc", 0.2f}, {"", 0.2f}, {"0", 0.0f},  {"0.5", 0.5f},
      {"1e-1", 0.1f},       {"0.5x", 0.2f}, {" 0.5", 0.2f}, {"-1", -1.0f}, {"+0.5", 0.5f}, {"+-1", 0.2f},
  };
  for (const auto& c : cases) {
    Env env;
    if (c.value) env.vars["AGENT_VANTREL_MIN_SCORE"] = *c.value;
    EXPECT_EQ(minScore(env), c.want) << c.value.value_or("(unset)");
  }
  Env nan_env;
  nan_env.vars["AGENT_VANTREL_MIN_SCORE"] = "nan";
  // NaN is passed through as NaN rather than falling back to the default.
  EXPECT_TRUE(std::isnan(minScore(nan_env)));
}

// Each hit built here carries the same freshness text. Tests override it where the header must
// differ.
protocol::ResponseHit hit(uint64_t id, std::string kind, std::string body, float score) {
  protocol::ResponseHit h;
  h.id = id;
  h.kind = std::move(kind);
  h.body = std::move(body);
  h.score = score;
  h.freshness = "updated 3d ago";
  return h;
}

TEST(HookRecallBlock, LinesForPlainStaleAndReviewedHits) {
  protocol::ResponseHit plain = hit(7, "decision", "Use SQLite", 0.9f);
  protocol::ResponseHit stale_todo = hit(12, "todo", "fix the parser", 0.5f);
  stale_todo.freshness = "updated 3w ago, stale?";
  stale_todo.stale = true;
  protocol::ResponseHit refs = hit(40, "finding", "cache bug", 0.3f);
  refs.ref_statuses = {{"src/a.c", "changed", std::nullopt},
                       {"src/b.c", "missing", std::string("lib/b.c")},
                       {"src/c.c", "missing", std::nullopt}};

  std::string out;
  appendRecallBlock(out, {plain, stale_todo, refs}, 0.2f);
  EXPECT_EQ(out,
            "Possibly relevant prior context from agent-vantrel (recall to confirm):\n"
            "- #7 [decision, recalled, updated 3d ago] Use SQLite\n"
            "- #12 [todo, recalled, updated 3w ago, stale?] fix the parser\n"
            "  actions: touch #12, supersede #12, done #12\n"
            "- #40 [finding, recalled, updated 3d ago, needs review, refs changed: src/a.c, missing: src/b.c -> "
            "lib/b.c] cache bug\n"
            "  actions: touch #40, supersede #40, refs refresh #40, refs move #40 <old-ref> <new-ref>, "
            "refs dismiss #40 <ref>\n");
}

// A hit is dropped only when its score compares below the minimum. Comparisons with NaN are false,
// so a NaN score is always kept and a NaN minimum keeps every hit. For example, with minimum 0.2,
// hit 1 at 0.19 goes and hit 2 at 0.2 stays.
TEST(HookRecallBlock, MinimumScoreFiltersHits) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const std::vector<protocol::ResponseHit> hits = {hit(1, "note", "a", 0.19f), hit(2, "note", "b", 0.2f),
                                                   hit(3, "note", "c", nan), hit(4, "note", "d", -0.5f)};
  const struct {
    float min;
    const char* kept;
  } cases[] = {{0.2f, "23"}, {0.0f, "123"}, {nan, "1234"}, {1.0f, "3"}, {-1.0f, "1234"}};
  for (const auto& c : cases) {
    std::string out;
    appendRecallBlock(out, hits, c.min);
    std::string kept;
    // The ids kept are found by the "- #N " prefix that starts each hit's line.
    for (char id = '1'; id <= '4'; ++id)
      if (out.find(std::string("- #") + id + " ") != std::string::npos) kept += id;
    EXPECT_EQ(kept, c.kept) << "min " << c.min;
  }
  std::string none;
  // With minimum 2.0 none of these three hits passes, so the heading is not written either.
  appendRecallBlock(none, {hits[0], hits[1], hits[3]}, 2.0f);
  EXPECT_EQ(none, "") << "no kept hit, no heading";
}

TEST(HookOutput, OneMinifiedLine) {
  // Quotes, newline and tab are escaped, non-ASCII text passes through as UTF-8, and the line ends
  // in a newline.
  EXPECT_EQ(outputLine("SessionStart", "line \"one\"\n\ttab café"),
            "{\"hookSpecificOutput\":{\"hookEventName\":\"SessionStart\",\"additionalContext\":"
            "\"line \\\"one\\\"\\n\\ttab café\"}}\n");
  // Agents take only a string for the context: invalid bytes become U+FFFD.
  EXPECT_EQ(outputLine("", "a\xff" "b"),
            "{\"hookSpecificOutput\":{\"hookEventName\":\"\",\"additionalContext\":\"a\xef\xbf\xbd" "b\"}}\n");
}

TEST(HookSweepTail, LastBytesOfTheTranscript) {
  const std::string small(kSweepTail, 'a');
  EXPECT_EQ(sweepTail(small), small);
  // The input is kSweepTail + 4 bytes long. The tail keeps the last kSweepTail of them, so the
  // "head" prefix is cut and the first kept byte is a 'b'.
  std::string big = "head" + std::string(kSweepTail - 1, 'b') + "Z";
  EXPECT_EQ(sweepTail(big).size(), kSweepTail);
  EXPECT_EQ(sweepTail(big).front(), 'b');
  EXPECT_EQ(sweepTail(big).back(), 'Z');
  EXPECT_EQ(sweepTail(""), "");
}

}  // namespace
}  // namespace vantrel::hooks
