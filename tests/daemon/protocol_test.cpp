// The wire forms of requests and replies, and the line framing.
#include "daemon/protocol.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <string>
#include <tuple>
#include <vector>

#include "common/json.h"
#include "harness.h"

namespace vantrel::protocol {
namespace {

// ---- Requests as the daemon reads them ----------------------------------------------

struct MalformedCase {
  // Used only to label a failing case.
  const char* name;
  std::string line;
};

// Each line must be refused. The cases cover framing (exactly one JSON object per line), duplicate
// keys at any depth, wrong types, out-of-range numbers, invalid UTF-8, excessive nesting and
// byte-order marks anywhere.
TEST(ParseRequest, MalformedLinesAreRefused) {
  const std::vector<MalformedCase> cases = {
      {"empty line", ""},
      {"blank line", "   "},
      {"array", "[]"},
      {"number", "5"},
      {"two objects", R"({"op":"ping"} {"op":"ping"})"},
      {"trailing characters", R"({"op":"ping"} x)"},
      {"invalid JSON", R"({"op":"ping")"},
      {"op repeated", R"({"op":"ping","op":"ping"})"},
      {"key repeated after null", R"({"op":"ping","kind":null,"kind":"note"})"},
      {"repeated key inside an unknown key", R"({"op":"ping","x":{"a":1,"a":2}})"},
      {"op missing", R"({"kind":"note"})"},
      {"op null", R"({"op":null})"},
      {"op a number", R"({"op":5})"},
      {"limit fractional", R"({"op":"recall","limit":5.5})"},
      {"limit negative", R"({"op":"recall","limit":-1})"},
      {"limit 2^64", R"({"op":"recall","limit":18446744073709551616})"},
      {"limit not numeric", R"({"op":"recall","limit":"five"})"},
      {"id a bool", R"({"op":"done","id":true})"},
      {"byte above 255", R"({"op":"record","body":[104,256]})"},
      {"byte negative", R"({"op":"record","body":[-1]})"},
      {"body an object", R"({"op":"record","body":{}})"},
      {"refs a string", R"({"op":"record","refs":"a.txt"})"},
      {"refs holding a number", R"({"op":"record","refs":[1]})"},
      {"embedding of strings", R"({"op":"recall","embedding":["abc"]})"},
      {"invalid UTF-8 in a string", "{\"op\":\"ping\",\"text\":\"\xff\"}"},
      {"nesting beyond the bound", std::string(R"({"op":"ping","x":)") + std::string(600, '[') +
                                       std::string(600, ']') + "}"},
      {"half a megabyte of [", std::string(524'287, '[')},
      {"byte-order mark before the object", "\xEF\xBB\xBF{\"op\":\"ping\"}"},
      {"byte-order mark after whitespace", " \xEF\xBB\xBF{\"op\":\"ping\"}"},
      {"byte-order mark after the object", "{\"op\":\"ping\"}\xEF\xBB\xBF"},
  };
  // Only the failure is checked, not which error was given.
  for (const auto& c : cases) EXPECT_FALSE(parseRequest(c.line).ok()) << c.name;
}

// A limit of 5 is accepted as an integer, as 5.0, as 5e0 and as the string "5". Next, -0 reads as
// 0 and 2^64-1 as UINT64_MAX, the two ends of the id range.
TEST(ParseRequest, NumbersAcceptWholeValuesInEveryForm) {
  const std::vector<std::pair<const char*, std::string>> five = {
      {"integer", "5"}, {"fraction", "5.0"}, {"exponent", "5e0"}, {"string", "\"5\""}};
  for (const auto& [name, text] : five) {
    Result<DaemonRequest> r = parseRequest(R"({"op":"recall","limit":)" + text + "}");
    ASSERT_TRUE(r.ok()) << name;
    EXPECT_EQ(r->limit, 5u) << name;
  }
  Result<DaemonRequest> zero = parseRequest(R"({"op":"done","id":-0})");
  ASSERT_TRUE(zero.ok());
  EXPECT_EQ(zero->id, 0u);
  Result<DaemonRequest> max = parseRequest(R"({"op":"done","id":18446744073709551615})");
  ASSERT_TRUE(max.ok());
  EXPECT_EQ(max->id, UINT64_MAX);
}

// Values outside float range are not refused. 1e-50 becomes a zero with its sign kept, while 1e39,
// 1e400 and a 400-digit integer become infinity of matching sign. Quoted numbers behave the same.
TEST(ParseRequest, EmbeddingValuesReadAsTheNearestFloat) {
  // This is 10^399, far beyond what a double can hold.
  const std::string digits400 = "1" + std::string(399, '0');
  Result<DaemonRequest> r = parseRequest(R"({"op":"recall","text":"q","embedding":[1e-50,-1e-50,"-1e-50",1e39,)"
                                         R"("-1e39",1e400,-)" + digits400 + R"(,0.5]})");
  ASSERT_TRUE(r.ok());
  const std::vector<float>& v = r->embedding.value();
  ASSERT_EQ(v.size(), 8u);
  EXPECT_TRUE(v[0] == 0.0f && !std::signbit(v[0]));
  EXPECT_TRUE(v[1] == 0.0f && std::signbit(v[1]));
  EXPECT_TRUE(v[2] == 0.0f && std::signbit(v[2]));
  EXPECT_EQ(v[3], INFINITY);
  EXPECT_EQ(v[4], -INFINITY);
  EXPECT_EQ(v[5], INFINITY);
  EXPECT_EQ(v[6], -INFINITY);
  EXPECT_EQ(v[7], 0.5f);
}

// Any string field may instead be an array of byte values 0 to 255: [104,105] reads as "hi". Both
// forms may be mixed inside refs, and the op itself may be given as bytes.
TEST(ParseRequest, StringsComeAsTextOrBytes) {
  Result<DaemonRequest> bytes = parseRequest(R"({"op":"record","body":[104,105],"refs":["a",[98]]})");
  ASSERT_TRUE(bytes.ok());
  EXPECT_EQ(bytes->body, "hi");
  EXPECT_EQ(bytes->refs, (std::vector<std::string>{"a", "b"}));
  // Bytes that are not UTF-8 survive the array form.
  Result<DaemonRequest> raw = parseRequest(R"({"op":"record","body":[255,65]})");
  ASSERT_TRUE(raw.ok());
  EXPECT_EQ(raw->body, std::string("\xff" "A"));
  Result<DaemonRequest> op = parseRequest(R"({"op":[112,105,110,103]})");
  ASSERT_TRUE(op.ok());
  EXPECT_EQ(op->op, "ping");
}

// Unknown keys are skipped whatever they contain, a null reads the same as an absent key, and a
// trailing carriage return is tolerated.
TEST(ParseRequest, UnknownKeysAndNullsAreAbsent) {
  Result<DaemonRequest> r = parseRequest(
      R"({"x":{"deep":[1,{"y":[true,null]}]},"op":"timeline","kind":null,"scope":null,"limit":null})"
      "\r");
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->op, "timeline");
  EXPECT_FALSE(r->kind.has_value());
  EXPECT_FALSE(r->scope.has_value());
  EXPECT_FALSE(r->limit.has_value());
}

// Keys are given in reverse of the written order, so reading does not depend on key order.
TEST(ParseRequest, ReadsEveryKey) {
  Result<DaemonRequest> r = parseRequest(
      R"({"new_ref":"n","ref_name":"r","action":"move","id":7,"limit":3,"embedding":[0.5,"1"],)"
      R"("text":"t","supersedes":2,"author":"me","refs":["a"],"body":"b","worktree_root":"/w",)"
      R"("scope":"repo:/w","kind":"note","op":"refs"})");
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->op, "refs");
  EXPECT_EQ(r->kind, "note");
  EXPECT_EQ(r->scope, "repo:/w");
  EXPECT_EQ(r->worktree_root, "/w");
  EXPECT_EQ(r->body, "b");
  EXPECT_EQ(r->refs, (std::vector<std::string>{"a"}));
  EXPECT_EQ(r->author, "me");
  EXPECT_EQ(r->supersedes, 2u);
  EXPECT_EQ(r->text, "t");
  EXPECT_EQ(r->embedding, (std::vector<float>{0.5f, 1.0f}));
  EXPECT_EQ(r->limit, 3u);
  EXPECT_EQ(r->id, 7u);
  EXPECT_EQ(r->action, "move");
  EXPECT_EQ(r->ref_name, "r");
  EXPECT_EQ(r->new_ref, "n");
}

// ---- Requests as the client writes them ------------------------------------------

TEST(WriteRequest, AllFifteenKeysInOrder) {
  // An unset field is still written as null. The request always carries all fifteen keys in one
  // fixed order.
  std::string out;
  writeRequest(out, opRequest("ping"));
  EXPECT_EQ(out,
            R"({"op":"ping","kind":null,"scope":null,"worktree_root":null,"body":null,"refs":null,)"
            R"("author":null,"supersedes":null,"text":null,"embedding":null,"limit":null,"id":null,)"
            R"("action":null,"ref_name":null,"new_ref":null})");

  DaemonRequest full = opRequest("record");
  // A body that is not UTF-8 goes out as a byte list, and 0.1f is written as the double value of
  // that float. Reading both back yields the same bytes and the same float.
  full.body = "\xff" "A";
  full.refs = std::vector<std::string>{"a.txt"};
  full.embedding = std::vector<float>{0.1f};
  full.id = UINT64_MAX;
  out.clear();
  writeRequest(out, full);
  EXPECT_NE(out.find(R"("body":[255,65])"), std::string::npos) << out;
  EXPECT_NE(out.find(R"("refs":["a.txt"])"), std::string::npos) << out;
  EXPECT_NE(out.find(R"("embedding":[0.10000000149011612])"), std::string::npos) << out;
  EXPECT_NE(out.find(R"("id":18446744073709551615)"), std::string::npos) << out;
  // What the client writes, the daemon reads back unchanged.
  Result<DaemonRequest> back = parseRequest(out);
  ASSERT_TRUE(back.ok());
  EXPECT_EQ(back->body, full.body);
  EXPECT_EQ(back->embedding, full.embedding);
  EXPECT_EQ(back->id, full.id);
}

// ---- Replies ------------------------------------------------------------------------

ResponseHit sampleHit() {
  // Picked to exercise escaping (a quote and a newline), multi-byte UTF-8, the largest id, a
  // negative time, and a suggestion that is both present and null.
  ResponseHit h;
  h.id = UINT64_MAX;
  h.score = 0.1f;
  h.kind = "decision";
  h.scope = "repo:/r";
  h.body = "caf\xc3\xa9 \"q\"\n";
  h.refs = {"a.txt"};
  h.ref_statuses = {RefStatus{"a.txt", "missing", std::string("b.txt")}, RefStatus{"c", "changed", std::nullopt}};
  h.author = "me";
  h.created_at = -5;
  h.updated_at = 1700000000;
  h.confirmed_at = 1700000001;
  h.freshness = "just now";
  h.stale = true;
  return h;
}

// Like requests, replies always carry all ten top-level keys in a fixed order, with null for
// anything unset.
TEST(WriteResponse, EveryKeyAlwaysWritten) {
  DaemonResponse r;
  r.ok = true;
  r.version = "0.4.3";
  r.text = "pong";
  std::string out;
  writeResponse(out, r);
  EXPECT_EQ(out,
            R"({"ok":true,"version":"0.4.3","error":null,"id":null,"count":null,"text":"pong",)"
            R"("hits":null,"warning":null,"socket_path":null,"store_path":null})");
}

// The expected hit keeps é as raw UTF-8 but escapes the quote and the newline. Supersedes, which
// sampleHit leaves unset, is written as null.
TEST(WriteResponse, HitForms) {
  DaemonResponse r;
  r.ok = true;
  r.hits = std::vector<ResponseHit>{sampleHit()};
  std::string out;
  writeResponse(out, r);
  EXPECT_NE(out.find(R"({"id":18446744073709551615,"score":0.10000000149011612,"kind":"decision",)"
                     R"("scope":"repo:/r","body":"café \"q\"\n","refs":["a.txt"],)"
                     R"("ref_statuses":[{"ref":"a.txt","status":"missing","suggestion":"b.txt"},)"
                     R"({"ref":"c","status":"changed","suggestion":null}],"author":"me",)"
                     R"("supersedes":null,"created_at":-5,"updated_at":1700000000,)"
                     R"("confirmed_at":1700000001,"freshness":"just now","stale":true})"),
            std::string::npos)
      << out;

  // A body that is not UTF-8 goes out as its bytes.
  r.hits->front().body = "\xff" "A";
  out.clear();
  writeResponse(out, r);
  EXPECT_NE(out.find(R"("body":[255,65])"), std::string::npos) << out;
}

TEST(ParseResponse, RoundTripKeepsEverything) {
  DaemonResponse r;
  r.ok = true;
  r.version = "0.4.3";
  r.id = 9;
  r.count = 12;
  r.warning = "similar";
  r.socket_path = "/s";
  r.store_path = "/st";
  r.hits = std::vector<ResponseHit>{sampleHit()};
  std::string out;
  writeResponse(out, r);
  Result<DaemonResponse> back = parseResponse(out);
  ASSERT_TRUE(back.ok());
  EXPECT_TRUE(back->ok);
  EXPECT_EQ(back->version, "0.4.3");
  EXPECT_EQ(back->id, 9u);
  EXPECT_EQ(back->count, 12u);
  EXPECT_EQ(back->warning, "similar");
  EXPECT_EQ(back->socket_path, "/s");
  EXPECT_EQ(back->store_path, "/st");
  ASSERT_TRUE(back->hits.has_value());
  ASSERT_EQ(back->hits->size(), 1u);
  const ResponseHit& h = back->hits->front();
  const ResponseHit want = sampleHit();
  EXPECT_EQ(h.id, want.id);
  EXPECT_EQ(h.score, want.score);  // the exact 32-bit score comes back
  EXPECT_EQ(h.body, want.body);
  EXPECT_EQ(h.created_at, want.created_at);
  EXPECT_EQ(h.confirmed_at, want.confirmed_at);
  ASSERT_EQ(h.ref_statuses.size(), 2u);
  EXPECT_EQ(h.ref_statuses[0].suggestion, "b.txt");
  EXPECT_FALSE(h.ref_statuses[1].suggestion.has_value());
  EXPECT_TRUE(h.stale);
}

// Each malformed reply must fail with the named error code, including a missing key nested inside
// a hit or a ref status.
TEST(ParseResponse, Errors) {
  const std::string hit_without_author =
      R"({"ok":true,"hits":[{"id":1,"score":0.5,"kind":"note","scope":"","body":"b","refs":[],)"
      R"("ref_statuses":[],"created_at":1,"updated_at":1,"freshness":"f","stale":false}]})";
  const std::vector<std::tuple<const char*, std::string, Error>> cases = {
      {"no ok", R"({"version":"0.4.3"})", Error::MissingField},
      {"ok twice", R"({"ok":true,"ok":true})", Error::DuplicateField},
      {"not an object", R"(["ok"])", Error::UnexpectedToken},
      {"empty", "", Error::UnexpectedToken},
      {"hit without author", hit_without_author, Error::MissingField},
      {"status without status", R"({"ok":true,"hits":[{"ref_statuses":[{"ref":"a"}]}]})", Error::MissingField},
  };
  for (const auto& [name, line, want] : cases) {
    Result<DaemonResponse> r = parseResponse(line);
    ASSERT_FALSE(r.ok()) << name;
    EXPECT_EQ(r.error(), want) << name;
  }
}

TEST(ParseResponse, OptionalPartsMayBeAbsent) {
  // No version (a daemon of long ago), an extra key, and a hit without the
  // two keys that may be missing.
  Result<DaemonResponse> r = parseResponse(
      R"( {"extra":{"a":[1]},"ok":false,"error":"boom","hits":[{"id":"3","score":1,"kind":"note",)"
      R"("scope":"","body":[104,105],"refs":[],"ref_statuses":[{"ref":"a","status":"missing"}],)"
      R"("author":"","created_at":1.0,"updated_at":2,"freshness":"f","stale":false}]} )");
  // The reply is also padded with spaces at both ends. The hit gives its id as a string, its body
  // as bytes and created_at as 1.0, and all are read as plain values.
  ASSERT_TRUE(r.ok());
  EXPECT_FALSE(r->ok);
  EXPECT_FALSE(r->version.has_value());
  EXPECT_EQ(r->error, "boom");
  ASSERT_EQ(r->hits->size(), 1u);
  EXPECT_EQ(r->hits->front().id, 3u);
  EXPECT_EQ(r->hits->front().body, "hi");
  EXPECT_EQ(r->hits->front().created_at, 1);
  EXPECT_FALSE(r->hits->front().supersedes.has_value());
  EXPECT_FALSE(r->hits->front().confirmed_at.has_value());
}

// ---- Framing --------------------------------------------------------------------------

struct SocketPair {
  // Both ends stay -1 if socketpair fails, so the destructor closes only descriptors that were
  // opened.
  int a = -1, b = -1;
  SocketPair() {
    int fds[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) == 0) {
      a = fds[0];
      b = fds[1];
    }
  }
  ~SocketPair() {
    if (a >= 0) ::close(a);
    if (b >= 0) ::close(b);
  }
  // Closing the writing end lets the reader see end of stream once the buffered data is used up.
  void closeWriter() {
    ::close(a);
    a = -1;
  }
};

// Three lines sent in one write must be handed out one call at a time from the reader's buffer.
TEST(LineReader, PipelinedLinesComeOneByOne) {
  SocketPair p;
  ASSERT_TRUE(sendAll(p.a, "first\nsecond\nthird").ok());
  p.closeWriter();
  LineReader r(64);
  std::string_view line;
  ASSERT_EQ(r.next(p.b, line), LineReader::Status::Line);
  EXPECT_EQ(line, "first");
  ASSERT_EQ(r.next(p.b, line), LineReader::Status::Line);
  EXPECT_EQ(line, "second");
  // A last line without its newline is dropped.
  EXPECT_EQ(r.next(p.b, line), LineReader::Status::End);
}

// With a capacity of 16, a 15-byte line plus its newline fills the buffer exactly and is served. A
// 16-byte line needs 17 bytes, is reported once as TooLong, and reading resumes after its newline.
TEST(LineReader, LineFillingTheBufferIsServedOneMoreIsSkipped) {
  SocketPair p;
  const size_t cap = 16;
  // Exactly the capacity with its newline; then one byte more; then a short line.
  std::string exact(cap - 1, 'a');
  std::string over(cap, 'b');
  ASSERT_TRUE(sendAll(p.a, "xy\n" + exact + "\n" + over + "\nok\n").ok());
  p.closeWriter();
  LineReader r(cap);
  std::string_view line;
  ASSERT_EQ(r.next(p.b, line), LineReader::Status::Line);
  EXPECT_EQ(line, "xy");
  ASSERT_EQ(r.next(p.b, line), LineReader::Status::Line);
  EXPECT_EQ(line, exact);
  EXPECT_EQ(r.next(p.b, line), LineReader::Status::TooLong);
  // The rest of the over-long line is never read as a line of its own.
  ASSERT_EQ(r.next(p.b, line), LineReader::Status::Line);
  EXPECT_EQ(line, "ok");
  EXPECT_EQ(r.next(p.b, line), LineReader::Status::End);
}

TEST(LineReader, VeryLongLineIsSkippedAcrossManyReads) {
  SocketPair p;
  // A 100-byte line in an 8-byte buffer spans many reads. It is still reported as a single
  // TooLong, and the following line comes through intact.
  LineReader r(8);
  ASSERT_TRUE(sendAll(p.a, std::string(100, 'z') + "\nafter\n").ok());
  p.closeWriter();
  std::string_view line;
  EXPECT_EQ(r.next(p.b, line), LineReader::Status::TooLong);
  ASSERT_EQ(r.next(p.b, line), LineReader::Status::Line);
  EXPECT_EQ(line, "after");
}

// writeLine is expected to write the serialised reply and one newline, so the reader sees exactly
// one line.
TEST(WriteLine, ReplyIsOneLine) {
  SocketPair p;
  std::string scratch;
  ASSERT_TRUE(writeLine(p.a, scratch, errorResponse(kMalformedRequest)).ok());
  p.closeWriter();
  LineReader r(1024);
  std::string_view line;
  ASSERT_EQ(r.next(p.b, line), LineReader::Status::Line);
  EXPECT_EQ(line,
            R"({"ok":false,"version":"0.4.3","error":"malformed request","id":null,"count":null,)"
            R"("text":null,"hits":null,"warning":null,"socket_path":null,"store_path":null})");
}

// The peer is closed before writing. The write must come back as WriteFailed rather than a signal;
// if a broken pipe raised one, the test binary would end here.
TEST(WriteLine, ClosedPeerIsAnErrorNotASignal) {
  SocketPair p;
  ::close(p.b);
  p.b = -1;
  std::string scratch;
  Status s = writeLine(p.a, scratch, errorResponse("x"));
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(s.error(), Error::WriteFailed);
}

// ---- Replies fitted to the client's line ------------------------------------------------

ResponseHit hitOf(uint64_t id, std::string body, std::string scope = "repo:/w") {
  ResponseHit h;
  h.id = id;
  h.kind = "note";
  h.scope = std::move(scope);
  h.body = std::move(body);
  h.author = "a";
  h.freshness = "updated 1m ago";
  return h;
}

// Count is set to the number of hits, so the tests can check that fitting updates it whenever hits
// are left out.
DaemonResponse hitsReply(std::vector<ResponseHit> hits, std::optional<std::string> warning = std::nullopt) {
  DaemonResponse r;
  r.ok = true;
  r.version = "0.4.3";
  r.count = hits.size();
  r.hits = std::move(hits);
  r.warning = std::move(warning);
  return r;
}

/// The fitted reply's line, which a client must be able to read back.
std::string fittedLine(DaemonResponse& r) {
  // fitReply changes the reply in place. The resulting line plus its newline must fit
  // kMaxReplyLine and still parse.
  fitReply(r);
  std::string line;
  writeResponse(line, r);
  EXPECT_LE(line.size() + 1, kMaxReplyLine);
  EXPECT_TRUE(parseResponse(line).ok());
  return line;
}

// Dereferences hits, so the reply must have them.
std::vector<uint64_t> idsOf(const DaemonResponse& r) {
  std::vector<uint64_t> ids;
  for (const ResponseHit& h : *r.hits) ids.push_back(h.id);
  return ids;
}

// The marker a cut text starts with: a space, U+2026 (a horizontal ellipsis) and "[cut: ".
const std::string kCutMark = " \xE2\x80\xA6 [cut: ";

// A body of exactly kMaxBodyBytes is not cut when the reply as a whole fits.
TEST(FitReply, AReplyThatFitsIsLeftAsItIs) {
  DaemonResponse r = hitsReply({hitOf(1, std::string(kMaxBodyBytes, 'a')), hitOf(2, "small")});
  std::string before;
  writeResponse(before, r);
  EXPECT_EQ(fittedLine(r), before);
}

// An oversized body is cut down to kMaxBodyBytes by its wire size, wherever it sits, and the short
// note still arrives whole. Escape characters and non-UTF-8 bytes take more room on the wire than
// raw bytes. A huge scope cannot be cut, so that hit is left out and the warning names it.
TEST(FitReply, OneLargeEntryNeverKeepsTheOthersOut) {
  const std::string note = "cache entries expire after an hour";
  const struct {
    const char* name;
    std::vector<ResponseHit> hits;
    std::vector<uint64_t> arrive;  ///< in order
    std::vector<uint64_t> cut;     ///< arrive with a cut body
    std::string warning;           ///< "" for none
  } cases[] = {
      {"a 300 KB build log before a note", {hitOf(1, std::string(300'000, 'x')), hitOf(2, note)}, {1, 2}, {1}, ""},
      {"300 KB of escape characters", {hitOf(1, std::string(300'000, '\x1b')), hitOf(2, note)}, {1, 2}, {1}, ""},
      {"300 KB that is not UTF-8", {hitOf(1, std::string(300'000, '\xff')), hitOf(2, note)}, {1, 2}, {1}, ""},
      {"the note first", {hitOf(2, note), hitOf(1, std::string(300'000, 'x'))}, {2, 1}, {1}, ""},
      {"a scope no cut can shrink",
       {hitOf(1, "big scope", "repo:/" + std::string(300'000, 's')), hitOf(2, note)},
       {2},
       {},
       "left out #1: the reply would exceed 262144 bytes; ask for fewer"},
  };
  for (const auto& c : cases) {
    DaemonResponse r = hitsReply(c.hits);
    fittedLine(r);
    EXPECT_EQ(idsOf(r), c.arrive) << c.name;
    EXPECT_EQ(r.count, c.arrive.size()) << c.name;
    EXPECT_EQ(r.warning.value_or(""), c.warning) << c.name;
    for (const ResponseHit& h : *r.hits) {
      // The test decides cut or whole by the expected list, not by the body.
      const bool cut = std::find(c.cut.begin(), c.cut.end(), h.id) != c.cut.end();
      if (cut) {
        EXPECT_NE(h.body.find(kCutMark), std::string::npos) << c.name;
        EXPECT_LE(wireSize(h.body), kMaxBodyBytes) << c.name;
      } else if (h.id == 2) {
        EXPECT_EQ(h.body, note) << c.name;
      }
    }
  }
}

// 100,000 euro signs make 300,000 bytes, too big for one line, so the first body is cut.
TEST(FitReply, ACutBodyEndsWithAWholeCharacterAndSaysHowMuchIsMissing) {
  std::string euros;
  for (int i = 0; i < 100'000; ++i) euros += "\xE2\x82\xAC";  // three bytes each
  DaemonResponse r = hitsReply({hitOf(1, euros), hitOf(2, euros)});
  fittedLine(r);
  ASSERT_EQ(r.hits->size(), 2u);
  const std::string& body = r.hits->front().body;
  const size_t mark = body.find(kCutMark);
  ASSERT_NE(mark, std::string::npos);
  // A cut offset that is a multiple of 3 falls between whole euro signs.
  EXPECT_EQ(mark % 3, 0u);  // no euro sign split
  EXPECT_TRUE(json::isValidUtf8(body));
  const std::string kept = body.substr(0, mark);
  // The marker reports the dropped byte count, for example 300,000 minus the kept length.
  EXPECT_EQ(body.substr(mark), kCutMark + std::to_string(euros.size() - kept.size()) + " more bytes]");
}

// 40 bodies of 10,000 bytes make 400,000 bytes, which cannot all fit in 262,144. The first hits
// arrive whole and in order, from 24 up to 39 of them. The warning keeps its original text, then
// adds "; left out", names the first eight missing ids and counts the rest.
TEST(FitReply, ManyMediumEntriesArriveUntilTheLineIsFullTheRestAreNamed) {
  std::vector<ResponseHit> hits;
  for (uint64_t id = 1; id <= 40; ++id) hits.push_back(hitOf(id, std::string(10'000, 'm')));
  DaemonResponse r = hitsReply(hits, "no strong match (best score 0.14); these results may be unrelated to the query");
  fittedLine(r);
  const size_t kept = r.hits->size();
  ASSERT_GE(kept, 24u);  // the line is used, not left half empty
  ASSERT_LT(kept, 40u);
  for (size_t i = 0; i < kept; ++i) {
    EXPECT_EQ(r.hits->at(i).id, i + 1);
    EXPECT_EQ(r.hits->at(i).body.size(), 10'000u);  // none of them cut
  }
  EXPECT_EQ(r.count, kept);
  std::string named;
  // For kept = 30, this gives "#31, #32, ..., #38", and the count of the rest is 40 - 30 - 8 = 2.
  for (uint64_t id = kept + 1; id <= kept + 8; ++id) named += (named.empty() ? "#" : ", #") + std::to_string(id);
  EXPECT_EQ(r.warning, "no strong match (best score 0.14); these results may be unrelated to the query; left out " +
                           named + " and " + std::to_string(40 - kept - 8) +
                           " more: the reply would exceed 262144 bytes; ask for fewer");
}

// A text of at least 400,000 bytes is cut after more than 200,000 bytes. The cut comes right after
// a newline, and everything before it is unchanged.
TEST(FitReply, ALongTextIsCutAtALineEnd) {
  std::string text;
  for (int i = 0; text.size() < 400'000; ++i) text += "- #" + std::to_string(i) + " [decision] keep the cache\n";
  DaemonResponse r;
  r.ok = true;
  r.version = "0.4.3";
  r.text = text;
  fittedLine(r);
  const size_t mark = r.text->find(kCutMark);
  ASSERT_NE(mark, std::string::npos);
  EXPECT_GT(mark, 200'000u);
  EXPECT_EQ(r.text->substr(0, mark), text.substr(0, mark));
  EXPECT_EQ(r.text->at(mark - 1), '\n');
}

TEST(WireSize, CountsWhatTheReplyCarries) {
  const std::vector<std::tuple<const char*, std::string, size_t>> cases = {
      {"plain text", "abc", 3},
      {"quote and backslash", "a\"b\\", 6},
      {"newline and tab", "\n\t", 4},
      {"escape character", "\x1b", 6},
      {"non-ASCII as is", "\xC3\xA9", 2},
      {"not UTF-8: a byte list", "\xff\x41", 6},  // 255,65
  };
  for (const auto& [name, s, want] : cases) EXPECT_EQ(wireSize(s), want) << name;
}

}  // namespace
}  // namespace vantrel::protocol
