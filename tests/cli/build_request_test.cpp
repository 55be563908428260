// How command words and their arguments become daemon requests, and which
// argument errors stop a command before any daemon is contacted.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "cli/main.h"

namespace vantrel::cli {
namespace {

using Args = std::vector<std::string>;

// Wraps the vector in a span, so each case can give its arguments as a braced list while
// buildRequest still reads them as a span.
Result<protocol::DaemonRequest> build(const std::string& word, const Args& args) {
  return buildRequest(word, std::span<const std::string>(args));
}

// One parse case: the text, plus either the value it must yield or the error it must fail with.
// `error` is read only when `value` is none, so the Unexpected default never takes part in a
// check.
struct NumberCase {
  const char* name;
  const char* text;
  std::optional<uint64_t> value;  ///< none: the error below
  Error error = Error::Unexpected;
};

// The rule these cases pin down: at most one leading sign, then digits, with underscores allowed
// only between digits and in any run ("1__000" is 1000). Leading zeros are fine. Minus is accepted
// only for a zero value ("-0_0" is 0, "-01" overflows). Anything above UINT64_MAX overflows. Bad
// syntax is reported as InvalidCharacter even after a minus ("-_0", "-0x"), not as Overflow.
TEST(NumberRule, AcceptsDigitsSignsAndInnerUnderscores) {
  const NumberCase cases[] = {
      {"plain", "42", 42},
      {"zero", "0", 0},
      {"underscore between digits", "1_0", 10},
      {"several underscores in a row", "1__000", 1000},
      {"leading plus", "+7", 7},
      {"minus zero", "-0", 0},
      {"minus zeros with underscore", "-0_0", 0},
      {"largest value", "18446744073709551615", UINT64_MAX},
      {"leading zeros", "007", 7},
      {"empty", "", std::nullopt, Error::InvalidCharacter},
      {"plus alone", "+", std::nullopt, Error::InvalidCharacter},
      {"minus alone", "-", std::nullopt, Error::InvalidCharacter},
      {"sign then underscore", "+_1", std::nullopt, Error::InvalidCharacter},
      {"minus then underscore", "-_0", std::nullopt, Error::InvalidCharacter},
      {"leading underscore", "_1", std::nullopt, Error::InvalidCharacter},
      {"trailing underscore", "1_", std::nullopt, Error::InvalidCharacter},
      {"letter", "12a", std::nullopt, Error::InvalidCharacter},
      {"hex prefix", "0x10", std::nullopt, Error::InvalidCharacter},
      {"blank", " 1", std::nullopt, Error::InvalidCharacter},
      {"fraction", "1.0", std::nullopt, Error::InvalidCharacter},
      {"two signs", "+-1", std::nullopt, Error::InvalidCharacter},
      {"minus zero then letter", "-0x", std::nullopt, Error::InvalidCharacter},
      {"negative", "-1", std::nullopt, Error::Overflow},
      {"negative after zeros", "-01", std::nullopt, Error::Overflow},
      {"two to the 64", "18446744073709551616", std::nullopt, Error::Overflow},
      {"far too large", "99999999999999999999999", std::nullopt, Error::Overflow},
  };
  // SCOPED_TRACE puts the case name into any failure message, so a failing row in the table can be
  // found.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = parseNumber(c.text);
    if (c.value) {
      ASSERT_TRUE(r.ok()) << errorName(r.error());
      EXPECT_EQ(*r, *c.value);
    } else {
      // The streamed `*r` is evaluated only when the assertion fails, which means r is ok there,
      // so the dereference shows the value parsed by mistake. Errors are compared through
      // errorName so that a mismatch prints names, not raw values.
      ASSERT_FALSE(r.ok()) << *r;
      EXPECT_EQ(errorName(r.error()), errorName(c.error));
    }
  }
}

// Absent text stays an ok, empty optional instead of becoming an error or zero. Present text goes
// through the number rule: "3" gives 3.
TEST(NumberRule, OptionalTextStaysAbsent) {
  auto none = optUsize(std::nullopt);
  ASSERT_TRUE(none.ok());
  EXPECT_FALSE(none->has_value());
  auto some = optUsize("3");
  ASSERT_TRUE(some.ok());
  EXPECT_EQ(some->value(), 3u);
}

// One command that must fail before any request is built: the command word, its arguments and the
// expected error.
struct ErrorCase {
  const char* name;
  std::string word;
  Args args;
  Error error;
};

// Some rows fix the order of checks as well as the error. In "record", a bad --supersedes is
// reported before a dangling --ref. In "refs", the id is parsed before the action is checked, so
// "rename x" fails on the id. Pairs of words share one error, for example touch/confirm and
// pin/unpin. "info" and "shutdown" are not command words.
TEST(BuildRequest, ArgumentErrors) {
  const ErrorCase cases[] = {
      {"record without arguments", "record", {}, Error::RecordNeedsKindAndBody},
      {"record with only a kind", "record", {"note"}, Error::RecordNeedsKindAndBody},
      {"ref as last argument", "record", {"note", "body", "--ref"}, Error::RefNeedsPath},
      {"ref pair then dangling ref", "record", {"note", "body", "--ref", "a", "--ref"}, Error::RefNeedsPath},
      {"bad supersedes before bad ref", "record", {"note", "body", "--supersedes", "x", "--ref"},
       Error::InvalidCharacter},
      {"negative supersedes", "record", {"note", "body", "--supersedes", "-3"}, Error::Overflow},
      {"recall without query", "recall", {}, Error::RecallNeedsQuery},
      {"recall limit leading underscore", "recall", {"q", "--limit", "_5"}, Error::InvalidCharacter},
      {"recall limit trailing underscore", "recall", {"q", "--limit", "5_"}, Error::InvalidCharacter},
      {"recall negative limit", "recall", {"q", "--limit", "-1"}, Error::Overflow},
      {"recall limit of 2^64", "recall", {"q", "--limit", "18446744073709551616"}, Error::Overflow},
      {"timeline bad limit", "timeline", {"--limit", "ten"}, Error::InvalidCharacter},
      {"header bad limit", "header", {"--limit", ""}, Error::InvalidCharacter},
      {"handoff bad limit", "handoff", {"--limit", "1.5"}, Error::InvalidCharacter},
      {"done without id", "done", {}, Error::DoneNeedsId},
      {"done bad id", "done", {"#3"}, Error::InvalidCharacter},
      {"touch without id", "touch", {}, Error::TouchNeedsId},
      {"confirm without id", "confirm", {}, Error::TouchNeedsId},
      {"pin without id", "pin", {}, Error::PinNeedsId},
      {"unpin without id", "unpin", {}, Error::PinNeedsId},
      {"forget without id", "forget", {}, Error::ForgetNeedsId},
      {"forget negative id", "forget", {"-2"}, Error::Overflow},
      {"refs without arguments", "refs", {}, Error::RefsNeedsActionAndId},
      {"refs with only an action", "refs", {"refresh"}, Error::RefsNeedsActionAndId},
      {"refs bad id wins over unknown action", "refs", {"rename", "x"}, Error::InvalidCharacter},
      {"refs unknown action", "refs", {"rename", "3"}, Error::UnknownRefsAction},
      {"refs action is case-sensitive", "refs", {"Move", "3", "a", "b"}, Error::UnknownRefsAction},
      {"refs move with one ref", "refs", {"move", "3", "a"}, Error::RefsMoveNeedsRefs},
      {"refs move with no ref", "refs", {"move", "3"}, Error::RefsMoveNeedsRefs},
      {"refs dismiss without ref", "refs", {"dismiss", "3"}, Error::RefsDismissNeedsRef},
      {"unknown word", "remember", {"x"}, Error::UnknownCommand},
      {"words are case-sensitive", "Ping", {}, Error::UnknownCommand},
      {"info has no command word", "info", {}, Error::UnknownCommand},
      {"shutdown has no command word", "shutdown", {}, Error::UnknownCommand},
  };
  // Each case is built and checked separately. A case that builds without error fails at the
  // assertion below, before its error is compared.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = build(c.word, c.args);
    // `r->op` is only streamed when the build wrongly succeeded, and it names the request that was
    // produced.
    ASSERT_FALSE(r.ok()) << "op " << r->op;
    EXPECT_EQ(errorName(r.error()), errorName(c.error));
  }
}

// The first two arguments become kind and body, and the body is also sent as `text`. "1_2" follows
// the number rule and gives 12. Repeated --ref values are kept in order. The builder never sets
// worktree_root, limit or embedding for record.
TEST(BuildRequest, RecordTakesPositionalsAndOptions) {
  auto r = build("record", {"decision", "use sqlite", "--scope", "repo:/x", "--author", "me", "--supersedes",
                            "1_2", "--ref", "a.c", "--ref", "b.c"});
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->op, "record");
  EXPECT_EQ(r->kind, "decision");
  EXPECT_EQ(r->body, "use sqlite");
  EXPECT_EQ(r->text, "use sqlite");
  EXPECT_EQ(r->scope, "repo:/x");
  EXPECT_EQ(r->author, "me");
  EXPECT_EQ(r->supersedes, 12u);
  EXPECT_EQ(r->refs, (std::vector<std::string>{"a.c", "b.c"}));
  EXPECT_FALSE(r->worktree_root.has_value());
  EXPECT_FALSE(r->limit.has_value());
  EXPECT_FALSE(r->embedding.has_value());
}

TEST(BuildRequest, RecordEdgeCases) {
  {
    SCOPED_TRACE("no --ref leaves refs absent, not empty");
    auto r = build("record", {"note", "b"});
    ASSERT_TRUE(r.ok());
    EXPECT_FALSE(r->refs.has_value());
    EXPECT_FALSE(r->scope.has_value());
    EXPECT_FALSE(r->author.has_value());
    EXPECT_FALSE(r->supersedes.has_value());
  }
  {
    // The argument after --ref is taken as its value whatever it looks like. "path" is then only a
    // surplus argument, so one ref results.
    SCOPED_TRACE("a --ref value is never itself an option");
    auto r = build("record", {"note", "b", "--ref", "--ref", "path"});
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(r->refs, (std::vector<std::string>{"--ref"}));
  }
  {
    SCOPED_TRACE("first --scope wins");
    auto r = build("record", {"note", "b", "--scope", "one", "--scope", "two"});
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(r->scope, "one");
  }
  {
    // Positionals and options are read from the same list independently. So "--scope" becomes the
    // kind, and "v" is both the body and the scope value.
    SCOPED_TRACE("positionals are taken by position, whatever they look like");
    auto r = build("record", {"--scope", "v"});
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(r->kind, "--scope");
    EXPECT_EQ(r->body, "v");
    EXPECT_EQ(r->scope, "v");
  }
  {
    // Only the exact word "--scope" matches, so "--scope=x" sets nothing. Record never looks at
    // --limit, so its bad value "zz" raises no error.
    SCOPED_TRACE("--scope=value is a plain argument; --limit is not read by record");
    auto r = build("record", {"note", "b", "--scope=x", "--limit", "zz"});
    ASSERT_TRUE(r.ok());
    EXPECT_FALSE(r->scope.has_value());
    EXPECT_FALSE(r->limit.has_value());
  }
  {
    SCOPED_TRACE("the kind is not checked here");
    auto r = build("record", {"Opinion", "b"});
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(r->kind, "Opinion");
  }
  {
    // The option scan does not skip the positional slots. "--author" becomes the kind, "x" serves
    // as both body and author, and "note" and "b" go unused.
    SCOPED_TRACE("options may stand before the positionals");
    auto r = build("record", {"--author", "x", "note", "b"});
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(r->kind, "--author");
    EXPECT_EQ(r->body, "x");
    EXPECT_EQ(r->author, "x");
  }
}

// For recall, the first argument is the query text and no body is sent. Kind, limit and scope come
// from options, and "1_0" gives 10.
TEST(BuildRequest, ReadingCommands) {
  {
    auto r = build("recall", {"parser bug", "--kind", "todo", "--limit", "1_0", "--scope", "s"});
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(r->op, "recall");
    EXPECT_EQ(r->text, "parser bug");
    EXPECT_EQ(r->kind, "todo");
    EXPECT_EQ(r->limit, 10u);
    EXPECT_EQ(r->scope, "s");
    EXPECT_FALSE(r->body.has_value());
  }
  {
    // A trailing --limit with no value is silently dropped here, whereas record's trailing --ref
    // is an error (RefNeedsPath).
    SCOPED_TRACE("--limit as the last argument sends no limit");
    auto r = build("timeline", {"--kind", "note", "--limit"});
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(r->op, "timeline");
    EXPECT_EQ(r->kind, "note");
    EXPECT_FALSE(r->limit.has_value());
  }
  {
    // header and handoff read --limit ("+2" gives 2) and --scope, but ignore --kind entirely.
    SCOPED_TRACE("header and handoff read no kind");
    for (const char* word : {"header", "handoff"}) {
      auto r = build(word, {"--kind", "todo", "--limit", "+2", "--scope", "s"});
      ASSERT_TRUE(r.ok());
      EXPECT_EQ(r->op, word);
      EXPECT_FALSE(r->kind.has_value());
      EXPECT_EQ(r->limit, 2u);
      EXPECT_EQ(r->scope, "s");
    }
  }
  {
    // ping reads none of its arguments, not even --scope.
    SCOPED_TRACE("surplus arguments are ignored");
    auto r = build("ping", {"extra", "--scope", "s"});
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(r->op, "ping");
    EXPECT_FALSE(r->scope.has_value());
  }
}

TEST(BuildRequest, IdCommands) {
  struct Case {
    std::string word;
    std::string op;
  };
  // "confirm" is an alias and builds the same "touch" op. Every other word maps to the op of the
  // same name.
  const Case cases[] = {{"done", "done"},   {"touch", "touch"}, {"confirm", "touch"},
                        {"pin", "pin"},     {"unpin", "unpin"}, {"forget", "forget"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.word);
    // The id follows the number rule ("4_2" gives 42). The argument after the id is ignored, and
    // these commands read no scope.
    auto r = build(c.word, {"4_2", "surplus"});
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(r->op, c.op);
    EXPECT_EQ(r->id, 42u);
    EXPECT_FALSE(r->scope.has_value());
  }
}

// refs takes an action and an id, then as many ref names as the action uses: none for refresh, old
// and new for move, and one for dismiss.
TEST(BuildRequest, RefsActions) {
  {
    auto r = build("refs", {"refresh", "7"});
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(r->op, "refs");
    EXPECT_EQ(r->action, "refresh");
    EXPECT_EQ(r->id, 7u);
    EXPECT_FALSE(r->ref_name.has_value());
  }
  {
    auto r = build("refs", {"move", "7", "old.c", "new.c"});
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(r->action, "move");
    EXPECT_EQ(r->ref_name, "old.c");
    EXPECT_EQ(r->new_ref, "new.c");
  }
  {
    auto r = build("refs", {"dismiss", "7", "gone.c"});
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(r->action, "dismiss");
    EXPECT_EQ(r->ref_name, "gone.c");
    EXPECT_FALSE(r->new_ref.has_value());
  }
}

// flag returns the argument after the first occurrence of its name, and none when that name is the
// last argument or missing.
TEST(Flags, FirstOccurrenceAndBranchLocal) {
  Args args = {"a", "--scope", "x", "--scope", "y", "--limit"};
  std::span<const std::string> s(args);
  EXPECT_EQ(flag(s, "--scope"), "x");
  EXPECT_FALSE(flag(s, "--limit").has_value());
  EXPECT_FALSE(flag(s, "--kind").has_value());
  // flagPresent takes no name and looks only for "--branch-local", anywhere in the list.
  EXPECT_FALSE(flagPresent(s));
  Args with = {"note", "--branch-local"};
  EXPECT_TRUE(flagPresent(std::span<const std::string>(with)));
  // A positional slot counts too, since the scan covers every argument.
  Args positional = {"--branch-local", "body"};
  EXPECT_TRUE(flagPresent(std::span<const std::string>(positional)));
}

}  // namespace
}  // namespace vantrel::cli
