// Parity with the reference runtime of the public model potion-retrieval-32M,
// from ../shared/model-oracle (read in place, never copied into the project;
// the F32 model directory is assembled in a temporary folder per run).
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cmath>
#include <cstring>
#include <set>
#include <string>
#include <vector>

#include "common/json.h"
#include "common/os.h"
#include "embedding/embedder.h"
#include "embedding/fixtures.h"

namespace vantrel {
namespace {

const std::string kOracle = std::string(VANTREL_SOURCE_DIR) + "/../shared/model-oracle";

// Cases where the fixed normalization tokenizes differently from the
// reference (which lower-cases all of Unicode, strips accents after NFD,
// splits at every Unicode punctuation mark and keeps special tokens whole).
const std::set<std::string> kExpectedDifferences = {
    // Greek and other capitals stay capitals; accents outside the fold table stay.
    "greek-odos", "greek-sigma-words", "greek-sigma-solo", "greek-sigma-punct", "greek-sigma-marks",
    "greek-mixed", "sharp-s", "micro-sign", "angstrom", "vietnamese",
    // Marks of other scripts are not combining marks 0x300-0x36F, so they stay.
    "hebrew-niqqud", "arabic-diacritics", "devanagari",
    // No Unicode decomposition: Hangul syllables and composed symbols stay whole.
    "hangul", "math-symbols",
    // Only the listed code points are punctuation (not U+30FB) or dropped (not U+00AD).
    "kana", "ws-removed-controls", "soft-hyphen-word",
    // The CJK compatibility supplement is not among the spaced ranges.
    "cjk-astral-compat",
    // Special tokens get no special treatment: "[" and "]" are punctuation.
    "special-cls", "special-inline", "special-adjacent", "special-nested", "special-spaced",
    "special-inside-word",
    // Greek, Hangul and a special token in one paragraph.
    "mixed-paragraph",
};

struct OracleCase {
  std::string name;
  std::string text;
  std::vector<uint32_t> ids;
  std::vector<float> vector;
};

class Oracle : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    if (!os::isDirectory(kOracle)) return;
    auto cases_json = os::readFile(kOracle + "/cases.json");
    auto vectors = os::readFile(kOracle + "/case-vectors.f32");
    auto row_ids = os::readFile(kOracle + "/rows-ids.json");
    auto rows = os::readFile(kOracle + "/rows.f32");
    auto tokenizer = os::readFile(kOracle + "/tokenizer.json");
    ASSERT_TRUE(cases_json.ok() && vectors.ok() && row_ids.ok() && rows.ok() && tokenizer.ok());

    auto doc = json::parse(*cases_json);
    ASSERT_TRUE(doc.ok());
    const json::Value* list = doc->find("cases");
    ASSERT_NE(list, nullptr);
    ASSERT_EQ(vectors->size(), list->items.size() * kDim * 4);
    cases_ = new std::vector<OracleCase>();
    for (size_t i = 0; i < list->items.size(); ++i) {
      const json::Value& c = list->items[i];
      OracleCase oc;
      oc.name = c.find("name")->text;
      oc.text = c.find("text")->text;
      for (const json::Value& id : c.find("ids")->items) oc.ids.push_back(static_cast<uint32_t>(*json::readU64(id)));
      oc.vector.resize(kDim);
      std::memcpy(oc.vector.data(), vectors->data() + i * kDim * 4, kDim * 4);
      cases_->push_back(std::move(oc));
    }

    // The model directory: the genuine tokenizer and an F32 [63091, 512]
    // table holding the known rows, zeros elsewhere (a sparse file).
    dir_ = new testing::TempDir();
    dir_->write("tokenizer.json", *tokenizer);
    auto ids = json::parse(*row_ids);
    ASSERT_TRUE(ids.ok());
    ASSERT_EQ(rows->size(), ids->items.size() * kDim * 4);
    const uint64_t kRows = 63091;
    std::string header = R"({"embeddings":{"dtype":"F32","shape":[63091,512],"data_offsets":[0,)" +
                         std::to_string(kRows * kDim * 4) + "]}}";
    std::string head = testing::container(header, "", testing::paddedLength(header, 0));
    int fd = ::open(dir_->file("model.safetensors").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::pwrite(fd, head.data(), head.size(), 0), static_cast<ssize_t>(head.size()));
    ASSERT_EQ(::ftruncate(fd, static_cast<off_t>(head.size() + kRows * kDim * 4)), 0);
    for (size_t i = 0; i < ids->items.size(); ++i) {
      uint64_t id = *json::readU64(ids->items[i]);
      off_t at = static_cast<off_t>(head.size() + id * kDim * 4);
      ASSERT_EQ(::pwrite(fd, rows->data() + i * kDim * 4, kDim * 4, at), static_cast<ssize_t>(kDim * 4));
    }
    ::close(fd);
    auto e = loadEmbedder(dir_->path);
    ASSERT_TRUE(e.ok()) << errorName(e.error());
    embedder_ = new Embedder(std::move(*e));
  }

  static void TearDownTestSuite() {
    delete embedder_;
    delete dir_;
    delete cases_;
    embedder_ = nullptr;
    dir_ = nullptr;
    cases_ = nullptr;
  }

  void SetUp() override {
    if (!os::isDirectory(kOracle)) GTEST_SKIP() << kOracle << " is absent: reference parity not checked";
    ASSERT_NE(embedder_, nullptr);
  }

  static std::vector<OracleCase>* cases_;
  static testing::TempDir* dir_;
  static Embedder* embedder_;
};

std::vector<OracleCase>* Oracle::cases_ = nullptr;
testing::TempDir* Oracle::dir_ = nullptr;
Embedder* Oracle::embedder_ = nullptr;

TEST_F(Oracle, GenuineTokenizerLoads) {
  const Tokenizer& t = embedder_->model->tokenizer;
  EXPECT_EQ(t.vocab.count, 63091u);
  EXPECT_EQ(t.unk_id, 1u);
  EXPECT_EQ(t.median_token_len, 7u);
  EXPECT_EQ(t.max_input_chars_per_word, 100u);
  EXPECT_EQ(embedder_->model->table.kind, TableKind::F32);
  EXPECT_TRUE(embedder_->model->borrowed);
}

TEST_F(Oracle, TokenIdsMatchExceptListedDifferences) {
  std::set<std::string> seen;
  for (const OracleCase& c : *cases_) {
    std::vector<uint32_t> ids = tokenize(embedder_->model->tokenizer, c.text);
    if (kExpectedDifferences.count(c.name)) {
      seen.insert(c.name);
      EXPECT_NE(ids, c.ids) << c.name << " is listed as a difference but now matches";
    } else {
      EXPECT_EQ(ids, c.ids) << c.name << ": " << c.text;
    }
  }
  EXPECT_EQ(seen, kExpectedDifferences) << "a listed case is missing from the reference data";
}

TEST_F(Oracle, VectorsMatchWithinOneMillionth) {
  size_t compared = 0;
  for (const OracleCase& c : *cases_) {
    std::vector<uint32_t> ids = tokenize(embedder_->model->tokenizer, c.text);
    bool has_unknown = false;
    for (uint32_t id : c.ids) has_unknown |= id == 1;
    std::vector<float> v(kDim);
    ASSERT_TRUE(embed(*embedder_, c.text, v.data()).ok());
    if (c.ids.empty()) {
      // The reference gives blank texts a non-zero vector; ours is zero.
      for (float x : v) EXPECT_EQ(x, 0.0f) << c.name;
      continue;
    }
    if (has_unknown || ids != c.ids) continue;
    ++compared;
    for (size_t j = 0; j < kDim; ++j) {
      ASSERT_NEAR(v[j], c.vector[j], 1e-6f) << c.name << " component " << j;
    }
  }
  // Guard against a silent no-op (a reader fault that drops every case).
  EXPECT_GT(compared, 100u);
}

}  // namespace
}  // namespace vantrel
