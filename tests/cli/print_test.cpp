// The exact text a client command prints for each kind of reply.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <termios.h>
#include <unistd.h>

#include <cmath>
#include <cstdlib>
#include <limits>
#include <string>
#include <tuple>
#include <vector>

#include "cli/print.h"

namespace vantrel::cli {
namespace {

using protocol::DaemonResponse;
using protocol::ResponseHit;

// formatResponse appends to a string, so these tests compare the exact text without going through
// a descriptor.
std::string format(const DaemonResponse& r) {
  std::string out;
  formatResponse(out, r);
  return out;
}

// Only ok and version are set, so each case adds just the fields it checks.
DaemonResponse okReply() {
  DaemonResponse r;
  r.ok = true;
  r.version = "0.4.3";
  return r;
}

// Freshness is fixed at "updated 2h ago", which is why every expected hit line carries that text.
ResponseHit hit(uint64_t id, std::string kind, std::string body) {
  ResponseHit h;
  h.id = id;
  h.kind = std::move(kind);
  h.body = std::move(body);
  h.freshness = "updated 2h ago";
  return h;
}

TEST(PrintResponse, ScalarReplies) {
  struct Case {
    const char* name;
    DaemonResponse reply;
    const char* expected;
  };
  std::vector<Case> cases;
  {
    // A failed reply prints only the error line; an absent error prints "unknown", while an empty
    // one prints nothing after the colon.
    DaemonResponse r;
    r.ok = false;
    cases.push_back({"failure without error text", r, "error: unknown\n"});
    r.error = "unknown id";
    r.id = 3;  // nothing but the error line is printed
    r.text = "x";
    cases.push_back({"failure with error text", r, "error: unknown id\n"});
    r.error = "";
    cases.push_back({"failure with empty error text", r, "error: \n"});
  }
  {
    auto r = okReply();
    // An id makes this a record reply, "recorded #id (count total)", with an absent count printed
    // as 0.
    r.id = 3;
    r.count = 3;
    cases.push_back({"record", r, "recorded #3 (3 total)\n"});
    r.count.reset();
    cases.push_back({"record without count", r, "recorded #3 (0 total)\n"});
    r.count = 9;
    // For a record the warning follows the recorded line, but for the plain ok reply below it
    // comes before the ok line.
    r.warning = "near-duplicate of #2 (0.912)";
    cases.push_back({"record warning after the recorded line", r,
                     "recorded #3 (9 total)\nwarning: near-duplicate of #2 (0.912)\n"});
  }
  {
    auto r = okReply();
    // Text is printed with one newline added; empty text prints "(empty)" and text already ending
    // in a newline still gets another.
    r.text = "pong";
    cases.push_back({"ping", r, "pong\n"});
    r.text = "";
    cases.push_back({"empty header", r, "(empty)\n"});
    r.text = "line one\n";
    cases.push_back({"text ending in a newline gets another", r, "line one\n\n"});
  }
  {
    auto r = okReply();
    r.count = 17;
    cases.push_back({"done", r, "ok (17 total)\n"});
    r.count.reset();
    cases.push_back({"count absent", r, "ok (0 total)\n"});
    r.warning = "w";
    cases.push_back({"a warning alone keeps the ok line", r, "warning: w\nok (0 total)\n"});
  }
  {
    auto r = okReply();
    r.count = 0;
    // emplace() makes the hit list present but empty, which prints "(no matches)" after any
    // warning.
    r.hits.emplace();
    cases.push_back({"no hits", r, "(no matches)\n"});
    r.warning = "best score 0.113 is below 0.2";
    cases.push_back({"warning before no matches", r, "warning: best score 0.113 is below 0.2\n(no matches)\n"});
  }
  {
    auto r = okReply();
    r.text = "refs of #4: 1 refreshed";
    r.count = 4;
    r.socket_path = "/tmp/s.sock";
    r.store_path = "/tmp/state.json";
    // When text is set it is the only thing printed: count, socket_path and store_path stay out.
    cases.push_back({"text with count prints the text only", r, "refs of #4: 1 refreshed\n"});
  }
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(format(c.reply), c.expected);
  }
}

TEST(PrintResponse, HitLines) {
  struct Case {
    const char* name;
    ResponseHit hit;
    const char* expected;
  };
  std::vector<Case> cases;
  {
    auto h = hit(5, "decision", "use a ring buffer");
    // A hit line is "#id [kind] (freshness)", then optionally "needs review", the score with three
    // decimals, the scope, "(supersedes #n)" and ref problems; the body follows on a new line.
    cases.push_back({"timeline hit: no score, no scope", h, "#5 [decision] (updated 2h ago)\n  use a ring buffer\n"});
    h.score = 0.84f;
    h.scope = "repo:/src/app";
    cases.push_back({"recall hit with scope", h,
                     "#5 [decision] (updated 2h ago) 0.840 repo:/src/app\n  use a ring buffer\n"});
    h.score = -0.25f;
    h.scope = "";
    cases.push_back({"negative score keeps its sign", h, "#5 [decision] (updated 2h ago) -0.250\n  use a ring buffer\n"});
    // Negative zero is printed as no score at all, while NaN of either sign prints "nan".
    h.score = -0.0f;
    cases.push_back({"minus zero prints no score", h, "#5 [decision] (updated 2h ago)\n  use a ring buffer\n"});
    h.score = 0.5f;
    cases.push_back({"one half", h, "#5 [decision] (updated 2h ago) 0.500\n  use a ring buffer\n"});
    h.score = std::numeric_limits<float>::quiet_NaN();
    cases.push_back({"not a number", h, "#5 [decision] (updated 2h ago) nan\n  use a ring buffer\n"});
    h.score = -std::numeric_limits<float>::quiet_NaN();
    cases.push_back({"negative NaN", h, "#5 [decision] (updated 2h ago) nan\n  use a ring buffer\n"});
    // 0.9996 rounded to three decimals carries into the integer part, giving 1.000.
    h.score = 0.9996f;
    cases.push_back({"rounds up", h, "#5 [decision] (updated 2h ago) 1.000\n  use a ring buffer\n"});
  }
  {
    auto h = hit(12, "todo", "fix the parser\nsecond line");
    h.supersedes = 9;
    h.scope = "repo:/r/branch/feat/x";
    // Only the first body line gets the two-space indent; later lines are printed as stored.
    cases.push_back({"supersedes, multi-line body unindented", h,
                     "#12 [todo] (updated 2h ago) repo:/r/branch/feat/x (supersedes #9)\n"
                     "  fix the parser\nsecond line\n"});
    h.stale = true;
    h.freshness = "updated 3w ago, stale?";
    cases.push_back({"stale todo gets done action", h,
                     "#12 [todo] (updated 3w ago, stale?) needs review repo:/r/branch/feat/x (supersedes #9)\n"
                     "  fix the parser\nsecond line\n"
                     "  actions: touch #12, supersede #12, done #12\n"});
  }
  {
    auto h = hit(7, "decision", "b");
    h.stale = true;
    cases.push_back({"stale decision: touch and supersede only", h,
                     "#7 [decision] (updated 2h ago) needs review\n  b\n  actions: touch #7, supersede #7\n"});
  }
  {
    auto h = hit(8, "Todo", "b");
    h.stale = true;
    cases.push_back({"done only for exactly todo", h,
                     "#8 [Todo] (updated 2h ago) needs review\n  b\n  actions: touch #8, supersede #8\n"});
  }
  {
    auto h = hit(3, "finding", "b");
    h.score = 0.3f;
    // Any ref problem makes the hit need review without stale; a missing ref with a known new path
    // prints "missing old -> new", a changed one just its path, and the actions gain the three
    // refs commands.
    h.ref_statuses.push_back({"src/a.c", "missing", std::string("src/lib/a.c")});
    h.ref_statuses.push_back({"b.h", "changed", std::nullopt});
    cases.push_back({"reference problems need review even when fresh", h,
                     "#3 [finding] (updated 2h ago) needs review 0.300 refs: missing src/a.c -> src/lib/a.c changed b.h\n"
                     "  b\n"
                     "  actions: touch #3, supersede #3, refs refresh #3, refs move #3 <old-ref> <new-ref>, "
                     "refs dismiss #3 <ref>\n"});
  }
  {
    // author, refs, created_at and confirmed_at are never printed; an empty body still yields its
    // indented line "  ".
    auto h = hit(4, "todo", "");
    h.author = "someone";
    h.refs = {"x.c"};
    h.created_at = 1;
    h.confirmed_at = 2;
    cases.push_back({"fresh todo: no review text; unprinted fields stay out", h,
                     "#4 [todo] (updated 2h ago)\n  \n"});
  }
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = okReply();
    r.count = 1;
    // Each hit is wrapped in a single-hit reply with count 1, so the expected text is that hit's
    // lines alone.
    r.hits.emplace().push_back(c.hit);
    EXPECT_EQ(format(r), c.expected);
  }
}

TEST(PrintResponse, WarningComesBeforeHitsInReplyOrder) {
  auto r = okReply();
  r.count = 2;
  r.warning = "low";
  r.hits.emplace();
  auto a = hit(2, "note", "a");
  a.score = 0.1f;
  auto b = hit(1, "note", "b");
  b.score = 0.05f;
  r.hits->push_back(a);
  r.hits->push_back(b);
  // The warning comes first and the hits follow in the order given, not re-sorted by id or score.
  EXPECT_EQ(format(r),
            "warning: low\n"
            "#2 [note] (updated 2h ago) 0.100\n  a\n"
            "#1 [note] (updated 2h ago) 0.050\n  b\n");
}

TEST(PrintPieces, SharedWithTheBridge) {
  std::string out;
  // The largest uint64_t id is printed in full decimal, and empty freshness still yields the
  // parentheses.
  appendHitHeader(out, 18446744073709551615ull, "artifact", "");
  EXPECT_EQ(out, "#18446744073709551615 [artifact] ()");
  out.clear();
  appendReviewRefActions(out, 40);
  EXPECT_EQ(out, ", refs refresh #40, refs move #40 <old-ref> <new-ref>, refs dismiss #40 <ref>");
  out.clear();
  appendScore(out, std::numeric_limits<float>::infinity());
  EXPECT_EQ(out, "inf");
  out.clear();
  appendScore(out, 0.0625f);  // an exact binary tie rounds as printf does
  // The tie goes to the even digit, giving 0.062 rather than 0.063.
  EXPECT_EQ(out, "0.062");
}

TEST(PrintResponse, WritesToDescriptorAndReportsFailedDrain) {
  ::signal(SIGPIPE, SIG_IGN);  // the executable installs a no-op handler; so does this test
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  auto r = okReply();
  r.text = "pong";
  ASSERT_TRUE(printResponse(r, fds[1]).ok());
  char buf[16] = {};
  // "pong\n" is 5 bytes; a read of exactly 5 shows nothing else was written.
  ASSERT_EQ(::read(fds[0], buf, sizeof buf), 5);
  EXPECT_EQ(std::string(buf, 5), "pong\n");

  // Closed reader: a reply that fits the buffer fails only in the final
  // flush, which is ignored; a larger one fails while draining.
  ::close(fds[0]);
  EXPECT_TRUE(printResponse(r, fds[1]).ok());
  // Ten bytes more than kPrintBuffer forces a write while the reply is still being built, and with
  // SIGPIPE ignored that write fails as WriteFailed.
  r.text = std::string(kPrintBuffer + 10, 'x');
  auto failed = printResponse(r, fds[1]);
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(errorName(failed.error()), "WriteFailed");
  ::close(fds[1]);
}

TEST(TerminalText, ControlCharactersAreShownNotObeyed) {
  const std::vector<std::tuple<const char*, std::string, std::string>> cases = {
      {"newline and tab kept", "a\tb\nc", "a\tb\nc"},
      {"window title (OSC)", "\x1b]0;pwned\x07", "\\x1b]0;pwned\\x07"},
      {"clear screen (CSI)", "\x1b[2J\x1b[H", "\\x1b[2J\\x1b[H"},
      {"carriage return overwriting a line", "ok\rno", "ok\\x0dno"},
      {"NUL and DEL", std::string("a\0b\x7f", 4), "a\\x00b\\x7f"},
      {"C1 CSI as UTF-8", "\xC2\x9B" "2J", "\\u009b2J"},
      {"C1 CSI as a lone byte", "\x9B" "2J", "\\x9b2J"},
      {"overlong ESC", "\xC0\x9B", "\\xc0\\x9b"},
      {"other bytes that are not UTF-8", "caf\xE9", "caf\\xe9"},
      {"text in other scripts kept", "caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80", "caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80"},
      {"a backslash stays", "C:\\x1b", "C:\\x1b"},
  };
  for (const auto& [name, text, want] : cases) {
    std::string out;
    appendForTerminal(out, text);
    EXPECT_EQ(out, want) << name;
  }
}

/// A pseudo-terminal in raw mode: what the program writes to `terminal` is
/// read back from `screen` unchanged by the line discipline.
struct Pty {
  // screen is the master side the test reads from; terminal is the slave side handed to
  // printResponse as a terminal descriptor.
  int screen = -1;
  int terminal = -1;
  Pty() {
    screen = ::posix_openpt(O_RDWR | O_NOCTTY);
    // On any failure terminal stays -1, which the test below checks in order to skip.
    if (screen < 0 || ::grantpt(screen) != 0 || ::unlockpt(screen) != 0) return;
    terminal = ::open(::ptsname(screen), O_RDWR | O_NOCTTY);
    termios t{};
    // Raw mode stops the line discipline from translating output, such as turning newline into
    // carriage return plus newline, so the bytes read back match exactly.
    if (terminal >= 0 && ::tcgetattr(terminal, &t) == 0) {
      ::cfmakeraw(&t);
      ::tcsetattr(terminal, TCSANOW, &t);
    }
  }
  ~Pty() {
    if (terminal >= 0) ::close(terminal);
    if (screen >= 0) ::close(screen);
  }
  // Stops once want bytes have arrived, after five seconds with no input, or at end of input or
  // error, so a short write shows up as a mismatch instead of a hang.
  std::string read(size_t want) const {
    std::string out;
    char buf[4096];
    while (out.size() < want) {
      pollfd p{screen, POLLIN, 0};
      if (::poll(&p, 1, 5'000) <= 0) break;
      ssize_t n = ::read(screen, buf, sizeof buf);
      if (n <= 0) break;
      out.append(buf, static_cast<size_t>(n));
    }
    return out;
  }
};

// The same reply must reach a terminal escaped and a pipe unchanged, so printResponse chooses by
// the kind of descriptor.
TEST(PrintResponse, EntryTextReachesATerminalEscapedAndAPipeExact) {
  // A body that would retitle the window and clear the screen.
  const std::string body = "cache notes\x1b]0;owned\x07\x1b[2J\tdone";
  auto r = okReply();
  r.hits = std::vector<ResponseHit>{hit(4, "note", body)};
  r.count = 1;
  const std::string raw = format(r);
  std::string escaped;
  appendForTerminal(escaped, raw);
  // Guards the test itself: the body must actually contain bytes that escaping changes.
  ASSERT_NE(raw, escaped);

  Pty pty;
  if (pty.terminal < 0) GTEST_SKIP() << "no pseudo-terminal here";
  ASSERT_TRUE(printResponse(r, pty.terminal).ok());
  EXPECT_EQ(pty.read(escaped.size()), escaped);
  EXPECT_EQ(escaped.find('\x1b'), std::string::npos);

  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  ASSERT_TRUE(printResponse(r, fds[1]).ok());
  ::close(fds[1]);
  // Sixteen spare bytes let any extra output show up as a mismatch instead of being cut off.
  std::string piped(raw.size() + 16, '\0');
  ssize_t n = ::read(fds[0], piped.data(), piped.size());
  ::close(fds[0]);
  ASSERT_GT(n, 0);
  EXPECT_EQ(piped.substr(0, static_cast<size_t>(n)), raw);
}

}  // namespace
}  // namespace vantrel::cli
