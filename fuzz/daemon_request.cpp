// The daemon's request line: the input is up to 16 lines, each read with
// protocol::parseRequest as the connection loop does and, when it is a
// request, served by daemon::handleRequest against a small store with the
// built-in model (a fresh store per input, so a finding replays alone).
// The same bytes also go through the socket framing (LineReader, with a
// small buffer) and the client's reply reader. Checks, beyond not crashing:
// a request the daemon reads survives the client's writer unchanged; every
// reply it builds is one the client's reader takes and writes back byte for
// byte; the framing hands out exactly the lines that fit, each once.
#include <sys/socket.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "daemon/ops.h"
#include "daemon/protocol.h"
#include "embedding/embedder.h"
#include "fuzz_util.h"
#include "store/store.h"

using namespace vantrel;

namespace {

constexpr size_t kMaxLines = 16;
constexpr int64_t kNow = 1'760'000'000;

int64_t fixedClock() { return kNow; }

struct World {
  Embedder embedder;
  uint64_t fingerprint = 0;
  /// The fixed rotation costs a second to build under the sanitizers, so it
  /// is built once and lent to each input's empty index (swapped in and out).
  std::vector<float> rotation;
  std::string dir;
};

World& world() {
  static World* w = [] {
    auto* x = new World;
    x->embedder = *loadEmbedder(std::nullopt);
    x->fingerprint = vantrel::fingerprint(x->embedder);
    x->rotation = index::init()->rotation;
    x->dir = fuzz::workDir();
    fuzz::writeWhole(x->dir + "/tracked.txt", "tracked file\n");
    fuzz::writeWhole(x->dir + "/notes_tracked.md", "a moved file\n");
    return x;
  }();
  return *w;
}

std::vector<float> basis(size_t i) {
  std::vector<float> v(store::kDim, 0.0f);
  v[i % store::kDim] = 1.0f;
  return v;
}

/// Three entries: a live decision with a tracked file and a missing one, a
/// todo superseded by a note, so every operation has something to act on.
void seed(store::Store& s) {
  const World& w = world();
  fuzz::writeWhole(w.dir + "/gone_tracked.txt", "soon gone\n");
  NewEntry a;
  a.kind = EntryKind::decision;
  a.scope = "repo:" + w.dir;
  a.body = "use the fixed rotation for the index";
  a.refs = {"tracked.txt", "gone_tracked.txt:12", "entry:2", "https://example.invalid/x"};
  a.author = "fuzz";
  a.embedding = basis(0);
  (void)store::record(s, a);
  ::unlink((w.dir + "/gone_tracked.txt").c_str());
  NewEntry b;
  b.kind = EntryKind::todo;
  b.scope = "repo:" + w.dir + "/branch/dev";
  b.body = "write the handoff text";
  b.embedding = basis(1);
  (void)store::record(s, b);
  NewEntry c = b;
  c.kind = EntryKind::note;
  c.body = "handoff text written";
  c.supersedes = 2;
  c.embedding = basis(2);
  (void)store::record(s, c);
}

void checkReply(const protocol::DaemonResponse& resp) {
  std::string line;
  protocol::writeResponse(line, resp);
  auto back = protocol::parseResponse(line);
  FUZZ_CHECK(back.ok(), "the client reads every reply");
  std::string again;
  protocol::writeResponse(again, *back);
  FUZZ_CHECK(again == line, "reply round trip");
}

/// The stream split as LineReader must split it with a buffer of `cap`
/// bytes: a line fits with its newline; a longer one is answered once as
/// too long; an unterminated rest is dropped (after one TooLong if long).
void checkFraming(std::string_view input) {
  const size_t cap = 16 + input.size() % 48;
  int sv[2];
  if (input.size() > 65'536 || ::socketpair(AF_UNIX, SOCK_STREAM, 0, sv) != 0) return;
  FUZZ_CHECK(protocol::sendAll(sv[0], input).ok(), "the stream is written");
  ::shutdown(sv[0], SHUT_WR);

  protocol::LineReader reader(cap);
  std::string_view rest = input;
  for (;;) {
    size_t nl = rest.find('\n');
    std::string_view line;
    protocol::LineReader::Status got = reader.next(sv[1], line);
    if (nl == std::string_view::npos) {
      if (rest.size() >= cap) {
        FUZZ_CHECK(got == protocol::LineReader::Status::TooLong, "a long unterminated rest is too long");
        got = reader.next(sv[1], line);
      }
      FUZZ_CHECK(got == protocol::LineReader::Status::End, "the stream ends");
      break;
    }
    if (nl + 1 <= cap) {
      FUZZ_CHECK(got == protocol::LineReader::Status::Line && line == rest.substr(0, nl), "the next line");
    } else {
      FUZZ_CHECK(got == protocol::LineReader::Status::TooLong, "a line past the buffer is too long");
    }
    rest.remove_prefix(nl + 1);
  }
  ::close(sv[0]);
  ::close(sv[1]);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  World& w = world();
  std::string_view input = fuzz::bytes(data, size);
  checkFraming(input);

  store::Store s;
  s.state_path = w.dir + "/state.json";
  s.temp_path = s.state_path + ".tmp";
  s.index.rotation.swap(w.rotation);
  s.index.rotated.resize(index::kDim);
  struct GiveBack {
    std::vector<float>& from;
    std::vector<float>& to;
    ~GiveBack() { from.swap(to); }
  } give_back{s.index.rotation, w.rotation};
  s.embedder_fingerprint = w.fingerprint;
  s.clock = fixedClock;
  bool seeded = false;

  daemon::DaemonContext ctx;
  ctx.config.socket_path = w.dir + "/d.sock";
  ctx.config.store_path = s.state_path;
  ctx.embedder = &w.embedder;
  ctx.store = &s;

  size_t lines = 0;
  while (lines++ < kMaxLines) {
    size_t nl = input.find('\n');
    std::string_view line = input.substr(0, nl);
    // The same line as a reply a client might be sent.
    if (auto reply = protocol::parseResponse(line)) checkReply(*reply);

    auto req = protocol::parseRequest(line);
    if (req) {
      std::string written;
      protocol::writeRequest(written, *req);
      auto reread = protocol::parseRequest(written);
      FUZZ_CHECK(reread.ok(), "a request read back from the client's form");
      std::string again;
      protocol::writeRequest(again, *reread);
      FUZZ_CHECK(again == written, "request round trip");

      // shutdown ends the process; sweep talks to a language-model server
      // (its reply has a harness of its own).
      if (!daemon::endsProcess(*req) && req->op != "sweep") {
        if (!seeded) {
          seed(s);
          seeded = true;
        }
        auto resp = daemon::handleRequest(ctx, *req);
        checkReply(resp ? *resp : protocol::errorResponse(errorName(resp.error())));
      }
    } else {
      checkReply(protocol::errorResponse(protocol::kMalformedRequest));
    }
    if (nl == std::string_view::npos) break;
    input.remove_prefix(nl + 1);
  }
  return 0;
}
