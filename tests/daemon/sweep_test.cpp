// The "sweep" operation: kind words mapped onto entry kinds, and whole sweeps
// through a python3 stand-in for the language-model server into a real store
// with the built-in model: what is recorded, what is skipped as too short or
// as a near duplicate, and that a transcript swept twice is recorded once.
#include "daemon/sweep.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <thread>

#include "daemon/harness.h"
#include "daemon/llm_server.h"
#include "embedding/embedder.h"
#include "store/store.h"

namespace vantrel::daemon {
namespace {

namespace llm = testing::llm;

TEST(SweepKind, LooseWordsMapOntoKinds) {
  const struct {
    const char* word;
    EntryKind kind;
  } cases[] = {
      {"decision", EntryKind::decision},
      {"Decision", EntryKind::decision},
      {"ARTIFACT", EntryKind::artifact},
      {"note", EntryKind::note},
      {"DEAD END", EntryKind::rejected},
      {"rejected approach", EntryKind::rejected},
      {"todo item", EntryKind::todo},
      {"decided", EntryKind::decision},
      {"found issue", EntryKind::finding},
      {"findings", EntryKind::finding},
      {"risk", EntryKind::note},
      {"", EntryKind::note},
      // The order of the tests decides: "reject" comes before "todo".
      {"todo: reject it", EntryKind::rejected},
      {"finding to decide", EntryKind::decision},
      // Only the first 40 bytes are looked at.
      {"0123456789012345678901234567890123456789decision", EntryKind::note},
      {"012345678901234567890123456789012345todo", EntryKind::todo},
      {"\xc3\x89TODO", EntryKind::todo},
  };
  for (const auto& c : cases) EXPECT_EQ(fuzzyKind(c.word), c.kind) << '"' << c.word << '"';
}

const Embedder& builtinModel() {
  static const Embedder e = [] {
    Result<Embedder> r = loadEmbedder(std::nullopt);
    if (!r) std::abort();
    return *r;
  }();
  return e;
}

/// A daemon context over a fresh store in a temporary directory, extracting
/// from a stand-in server.
class SweepOp : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!llm::havePython()) GTEST_SKIP() << "python3 is needed for the test server";
    ASSERT_TRUE(server.start(dir.path));
    Result<store::Store> s = store::init(dir.file("state.json"), fingerprint(builtinModel()));
    ASSERT_TRUE(s.ok());
    st = std::move(*s);
    ctx.store = &st;
    ctx.embedder = &builtinModel();
    ctx.config.extract_url = server.url("plain");
    ctx.config.extract_model = "llama3.2";
    ctx.config.sweep_dedup = 0.8f;
  }

  static std::string candidates(const std::vector<std::pair<std::string, std::string>>& list) {
    std::string out = R"({"entries":[)";
    for (size_t i = 0; i < list.size(); ++i) {
      if (i) out += ',';
      out += R"({"kind":")" + list[i].first + R"(","body":")" + list[i].second + "\"}";
    }
    return out + "]}";
  }

  uint64_t sweep(const std::string& scope, const std::string& text = "transcript tail") {
    protocol::DaemonRequest req = protocol::opRequest("sweep");
    req.scope = scope;
    req.text = text;
    Result<protocol::DaemonResponse> r = opSweep(ctx, req);
    EXPECT_TRUE(r.ok());
    if (!r) return UINT64_MAX;
    EXPECT_TRUE(r->ok);
    EXPECT_EQ(r->version, std::string(kVersion));
    EXPECT_EQ(r->error, std::nullopt);
    return r->count.value_or(UINT64_MAX);
  }

  testing::TempDir dir;
  llm::Server server;
  store::Store st;
  DaemonContext ctx;
};

const std::vector<std::pair<std::string, std::string>> kTranscriptFinds = {
    {"decision", "Use SQLite with WAL mode for the local cache"},
    {"DEAD END", "Memory-mapping the index failed on network drives"},
    {"todo", "7 bytes"},   // too short: never an entry
    {"risk", "8 bytes!"},  // just long enough
};

TEST_F(SweepOp, RecordsNewCandidatesOnceAcrossTwoSweeps) {
  server.setReply(llm::replyWith(candidates(kTranscriptFinds)));
  EXPECT_EQ(sweep("repo:/work/app"), 3u);
  ASSERT_EQ(store::size(st), 3u);
  const struct {
    EntryKind kind;
    const char* body;
  } want[] = {{EntryKind::decision, "Use SQLite with WAL mode for the local cache"},
              {EntryKind::rejected, "Memory-mapping the index failed on network drives"},
              {EntryKind::note, "8 bytes!"}};
  for (size_t i = 0; i < 3; ++i) {
    const Entry& e = st.entries[i];
    EXPECT_EQ(e.kind, want[i].kind) << i;
    EXPECT_EQ(e.body, want[i].body) << i;
    EXPECT_EQ(e.author, "agent-vantrel-sweep");
    EXPECT_EQ(e.scope, "repo:/work/app");
    EXPECT_TRUE(e.refs.empty());
    EXPECT_FALSE(e.supersedes.has_value());
  }
  // Each entry was written through before the reply.
  EXPECT_NE(llm::readAll(dir.file("state.json")).find("Memory-mapping the index"), std::string::npos);

  EXPECT_EQ(sweep("repo:/work/app"), 0u);
  EXPECT_EQ(store::size(st), 3u);
  EXPECT_EQ(server.requests(), 2u);
}

TEST_F(SweepOp, ABodyNoReplyCouldCarryIsSkipped) {
  // A model that echoes a whole build log back as one candidate.
  server.setReply(llm::replyWith(candidates({{"finding", std::string(300'000, 'l')},
                                             {"finding", "The parser drops trailing commas silently"}})));
  EXPECT_EQ(sweep("repo:/r"), 1u);
  ASSERT_EQ(store::size(st), 1u);
  EXPECT_EQ(st.entries[0].body, "The parser drops trailing commas silently");
}

TEST_F(SweepOp, DuplicateWithinOneReplyIsRecordedOnce) {
  server.setReply(llm::replyWith(candidates({{"finding", "The parser drops trailing commas silently"},
                                             {"finding", "The parser drops trailing commas silently"}})));
  EXPECT_EQ(sweep("repo:/r"), 1u);
}

TEST_F(SweepOp, NearDuplicateCountsOnlyInMatchingScopes) {
  server.setReply(llm::replyWith(candidates({{"decision", "Use SQLite with WAL mode for the local cache"}})));
  EXPECT_EQ(sweep("repo:/a"), 1u);
  // Another repository's entry does not block the candidate.
  EXPECT_EQ(sweep("repo:/b"), 1u);
  // A branch of /a sees the repo-wide entry of /a.
  EXPECT_EQ(sweep("repo:/a/branch/feature"), 0u);
  // With no scope only the single nearest entry of any scope is compared.
  EXPECT_EQ(sweep(""), 0u);
  EXPECT_EQ(store::size(st), 2u);
}

TEST_F(SweepOp, ThresholdDecidesWhatIsADuplicate) {
  server.setReply(llm::replyWith(candidates({{"todo", "Remove the legacy config loader"}})));
  EXPECT_EQ(sweep("repo:/r"), 1u);
  ctx.config.sweep_dedup = 2.0f;  // above any score
  EXPECT_EQ(sweep("repo:/r"), 1u);
  ctx.config.sweep_dedup = std::numeric_limits<float>::quiet_NaN();  // nothing reaches it
  EXPECT_EQ(sweep("repo:/r"), 1u);
  ctx.config.sweep_dedup = 0.8f;
  EXPECT_EQ(sweep("repo:/r"), 0u);
  EXPECT_EQ(store::size(st), 3u);
}

TEST_F(SweepOp, FailedExchangeRecordsNothing) {
  server.setReply(llm::replyWith(candidates(kTranscriptFinds)));
  ctx.config.extract_url = server.url("status500");
  EXPECT_EQ(sweep("repo:/r"), 0u);
  server.stop();
  ctx.config.extract_url = server.url("plain");
  EXPECT_EQ(sweep("repo:/r"), 0u);
  EXPECT_EQ(store::size(st), 0u);
}

TEST_F(SweepOp, TextIsRequired) {
  protocol::DaemonRequest req = protocol::opRequest("sweep");
  req.scope = "repo:/r";
  Result<protocol::DaemonResponse> r = opSweep(ctx, req);
  ASSERT_TRUE(r.ok());
  EXPECT_FALSE(r->ok);
  EXPECT_EQ(r->error, std::string("sweep requires text"));
  EXPECT_EQ(r->count, std::nullopt);
  EXPECT_EQ(server.requests(), 0u);
}

TEST_F(SweepOp, TwoSweepsAtOnceRecordEachCandidateOnce) {
  server.setReply(llm::replyWith(candidates(kTranscriptFinds)));
  uint64_t counts[2] = {};
  std::thread a([&] { counts[0] = sweep("repo:/r"); });
  std::thread b([&] { counts[1] = sweep("repo:/r"); });
  a.join();
  b.join();
  EXPECT_EQ(counts[0] + counts[1], 3u);
  EXPECT_EQ(store::size(st), 3u);
}

}  // namespace
}  // namespace vantrel::daemon
