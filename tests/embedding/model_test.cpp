/*
 * Tests how embedding models load, first from raw bytes through loadModelFromBytes and then from
 * directories and the built-in model through loadEmbedder. Every file is built in memory with the
 * fixtures: tokenizer JSON plus a safetensors container holding an F32, I8 or TQ4 table. The
 * byte-level tests pin the exact error for each malformed header, in the loader's order of checks.
 * They also pin whether a table is read in place or copied, which table kind is preferred, and
 * that NaN or infinite values are refused. The directory tests check what callers see: only
 * ModelLoadFailed and EmbeddingDimMismatch, the config.json normalize flag, the file size limit,
 * relative paths and the built-in model's in-place layout.
 */
#include "embedding/model.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "embedding/embedder.h"
#include "embedding/fixtures.h"

namespace vantrel {
namespace {

using namespace vantrel::testing;

// Five ids in all, so the 5-row tables used throughout give every token, including the unknown id
// 1, a row.
const std::string kTok = tokenizerJson(vocabWith({"hello", "world", "a"}));  // ids 0..4, "[UNK]" 1

// Gives finite, repeatable values that pass the loader's finiteness check. i % 97 keeps them
// bounded: with step 0.25 they run from -3.0 at i=0 to 21.0 at i=96, then repeat. For example, i=5
// gives 5*0.25-3 = -1.75.
std::vector<float> ramp(size_t n, float step = 0.25f) {
  std::vector<float> v(n);
  for (size_t i = 0; i < n; ++i) v[i] = static_cast<float>(i % 97) * step - 3.0f;
  return v;
}

// ---- inner errors, in their order of checks ----------------------------------------

TEST(ModelLoad, ErrorTable) {
  // 20 floats of 4 bytes make 80 bytes, which is the region that ok_fields declares with
  // data_offsets [0,80].
  const std::string f32data = floatBytes(ramp(5 * 4));  // 5 rows x dim 4
  // No header_len is passed, so the data start's alignment is left to chance; none of the error
  // cases depends on it.
  auto dense = [&](const std::string& fields) {
    return container(R"({"embeddings":{)" + fields + "}}", f32data);
  };
  const std::string ok_fields = R"("dtype":"F32","shape":[5,4],"data_offsets":[0,80])";
  // A TQ4 row of dim 4 packs into 4/2 = 2 bytes, so 5 rows take 10 bytes. The 5 float scales take
  // 20 bytes, which is why scales_entry spans [10,30].
  const std::string packed(5 * 2, '\x11');
  const std::string scales = floatBytes({1, 1, 1, 1, 1});
  auto tq4 = [&](const std::string& header) { return container(header, packed + scales); };
  const std::string meta = R"("__metadata__":{"tq4_version":"1"})";
  const std::string tq4_entry = R"("embeddings_tq4":{"dtype":"U8","shape":[5,2],"data_offsets":[0,10]})";
  const std::string scales_entry = R"("scales":{"dtype":"F32","shape":[5],"data_offsets":[10,30]})";

  // Each case expects the first error the loader reports, so the table doubles as a record of
  // check order. For example, "tokenizer first" pairs a BPE tokenizer with the garbage file "xx"
  // and still expects UnsupportedTokenizer. Region sizes must match exactly: 76 bytes for 80 and
  // 80 bytes for an I8 table needing 20 both give BadShape. "shape overflows" uses 2^62 rows,
  // whose byte count 2^62*4*4 passes uint64. "scales count" spans 16 bytes, only 4 floats for 5
  // rows.
  struct Case {
    const char* name;
    std::string tok;
    std::string file;
    Error want;
  } cases[] = {
      {"tokenizer first", R"({"model":{"type":"BPE"}})", "xx", Error::UnsupportedTokenizer},
      {"7 bytes", kTok, std::string(7, '\0'), Error::TruncatedFile},
      {"header length past the end", kTok, container("{}", "").substr(0, 9), Error::TruncatedFile},
      {"header not json", kTok, container("{nope", ""), Error::BadHeader},
      {"header is an array", kTok, container("[]", ""), Error::BadHeader},
      {"repeated header key", kTok, container(R"({"a":1,"a":2})", ""), Error::BadHeader},
      {"no table", kTok, container(R"({"other":{}})", ""), Error::MissingEmbeddings},
      {"embeddings not an object", kTok, container(R"({"embeddings":[]})", ""), Error::BadHeader},
      {"dtype absent", kTok, dense(R"("shape":[5,4],"data_offsets":[0,80])"), Error::BadHeader},
      {"dtype a number", kTok, dense(R"("dtype":4,"shape":[5,4],"data_offsets":[0,80])"), Error::BadHeader},
      {"dtype F16", kTok, dense(R"("dtype":"F16","shape":[5,4],"data_offsets":[0,80])"), Error::UnsupportedDtype},
      {"dtype U8 for dense", kTok, dense(R"("dtype":"U8","shape":[5,4],"data_offsets":[0,80])"),
       Error::UnsupportedDtype},
      {"shape absent", kTok, dense(R"("dtype":"F32","data_offsets":[0,80])"), Error::BadHeader},
      {"shape of one", kTok, dense(R"("dtype":"F32","shape":[20],"data_offsets":[0,80])"), Error::BadShape},
      {"shape of three", kTok, dense(R"("dtype":"F32","shape":[5,2,2],"data_offsets":[0,80])"), Error::BadShape},
      {"negative shape", kTok, dense(R"("dtype":"F32","shape":[-5,-4],"data_offsets":[0,80])"), Error::BadShape},
      {"fractional shape", kTok, dense(R"("dtype":"F32","shape":[5.0,4],"data_offsets":[0,80])"), Error::BadShape},
      {"offsets absent", kTok, dense(R"("dtype":"F32","shape":[5,4])"), Error::TruncatedFile},
      {"offsets reversed", kTok, dense(R"("dtype":"F32","shape":[5,4],"data_offsets":[10,5])"),
       Error::TruncatedFile},
      {"offsets past the end", kTok, dense(R"("dtype":"F32","shape":[5,4],"data_offsets":[0,84])"),
       Error::TruncatedFile},
      {"offsets not integers", kTok, dense(R"("dtype":"F32","shape":[5,4],"data_offsets":[0,80.0])"),
       Error::TruncatedFile},
      {"region shorter than the shape", kTok, dense(R"("dtype":"F32","shape":[5,4],"data_offsets":[0,76])"),
       Error::BadShape},
      {"I8 region is one byte per value", kTok, dense(R"("dtype":"I8","shape":[5,4],"data_offsets":[0,80])"),
       Error::BadShape},
      {"shape overflows", kTok,
       dense(R"("dtype":"F32","shape":[4611686018427387904,4],"data_offsets":[0,80])"), Error::BadShape},
      {"unknown id not below rows", kTok, dense(R"("dtype":"F32","shape":[1,20],"data_offsets":[0,80])"),
       Error::BadShape},
      {"tq4 without metadata", kTok, tq4("{" + tq4_entry + "," + scales_entry + "}"), Error::UnsupportedTq4Version},
      {"tq4 version 2", kTok, tq4(R"({"__metadata__":{"tq4_version":"2"},)" + tq4_entry + "," + scales_entry + "}"),
       Error::UnsupportedTq4Version},
      {"tq4 version as number", kTok,
       tq4(R"({"__metadata__":{"tq4_version":1},)" + tq4_entry + "," + scales_entry + "}"),
       Error::UnsupportedTq4Version},
      {"version checked before the entry", kTok, tq4(R"({"embeddings_tq4":5})"), Error::UnsupportedTq4Version},
      {"tq4 entry not an object", kTok, tq4("{" + meta + R"(,"embeddings_tq4":5})"), Error::BadHeader},
      {"tq4 dtype I8", kTok,
       tq4("{" + meta + R"(,"embeddings_tq4":{"dtype":"I8","shape":[5,2],"data_offsets":[0,10]},)" + scales_entry +
           "}"),
       Error::UnsupportedDtype},
      {"tq4 shape absent", kTok,
       tq4("{" + meta + R"(,"embeddings_tq4":{"dtype":"U8","data_offsets":[0,10]},)" + scales_entry + "}"),
       Error::BadHeader},
      {"tq4 region missing", kTok,
       tq4("{" + meta + R"(,"embeddings_tq4":{"dtype":"U8","shape":[5,2]},)" + scales_entry + "}"),
       Error::TruncatedFile},
      {"tq4 region size", kTok,
       tq4("{" + meta + R"(,"embeddings_tq4":{"dtype":"U8","shape":[5,3],"data_offsets":[0,10]},)" +
           scales_entry + "}"),
       Error::BadShape},
      {"scales absent", kTok, tq4("{" + meta + "," + tq4_entry + "}"), Error::BadHeader},
      {"scales dtype F64", kTok,
       tq4("{" + meta + "," + tq4_entry + R"(,"scales":{"dtype":"F64","data_offsets":[10,30]}})"),
       Error::UnsupportedDtype},
      {"scales region missing", kTok, tq4("{" + meta + "," + tq4_entry + R"(,"scales":{"dtype":"F32"}})"),
       Error::TruncatedFile},
      {"scales count", kTok,
       tq4("{" + meta + "," + tq4_entry + R"(,"scales":{"dtype":"F32","data_offsets":[10,26]}})"),
       Error::BadShape},
  };
  // ASSERT_FALSE stops at the first case that unexpectedly loads; its name is printed with the
  // failure.
  for (const auto& c : cases) {
    auto m = loadModelFromBytes(c.tok, c.file, true);
    ASSERT_FALSE(m.ok()) << c.name;
    EXPECT_EQ(m.error(), c.want) << c.name << ": got " << errorName(m.error());
  }
  // The well-formed versions of the same files load.
  EXPECT_TRUE(loadModelFromBytes(kTok, dense(ok_fields), true).ok());
  // These are built from the same pieces as the failing cases, so each failure above comes from
  // its one altered field alone.
  EXPECT_TRUE(loadModelFromBytes(kTok, tq4("{" + meta + "," + tq4_entry + "," + scales_entry + "}"), true).ok());
}

// "Borrowed" means the table pointer lies inside the caller's bytes. F32 data whose start is 1 mod
// 4 cannot be read in place as floats and is copied. I8 needs no alignment and stays in place even
// when misaligned. For TQ4, the scales' alignment decides borrowing, since the packed bytes are
// U8.
TEST(ModelLoad, TablesInPlaceOrCopied) {
  const std::vector<float> values = ramp(5 * 4);
  struct Case {
    const char* name;
    std::string file;
    TableKind kind;
    bool borrowed;
  } cases[] = {
      {"aligned f32", f32File(5, 4, values), TableKind::F32, true},
      {"misaligned f32", f32File(5, 4, values, true), TableKind::F32, false},
      {"i8 always in place", denseFile("I8", 5, 4, std::string(20, '\x05'), true), TableKind::I8, true},
      {"aligned tq4", tq4File(5, 4, std::string(10, '\x21'), {1, 2, 3, 4, 5}), TableKind::Tq4, true},
      {"misaligned tq4 scales", tq4File(5, 4, std::string(10, '\x21'), {1, 2, 3, 4, 5}, true), TableKind::Tq4, false},
  };
  for (const auto& c : cases) {
    auto m = loadModelFromBytes(kTok, c.file, true);
    ASSERT_TRUE(m.ok()) << c.name << ": " << errorName(m.error());
    EXPECT_EQ(m->table.kind, c.kind) << c.name;
    EXPECT_EQ(m->borrowed, c.borrowed) << c.name;
    EXPECT_EQ(m->rows, 5u) << c.name;
    EXPECT_EQ(m->dim, 4u) << c.name;
    const char* lo = c.file.data();
    const char* hi = lo + c.file.size();
    // For TQ4 the scales pointer is checked, because the scales are what get copied when
    // misaligned.
    const void* data = c.kind == TableKind::F32 ? static_cast<const void*>(m->table.f32)
                       : c.kind == TableKind::I8 ? static_cast<const void*>(m->table.i8)
                                                 : static_cast<const void*>(m->table.scales);
    // Compares against c.file's own buffer; this is meaningful only because that buffer is still
    // alive while m is inspected.
    bool inside = static_cast<const char*>(data) >= lo && static_cast<const char*>(data) < hi;
    EXPECT_EQ(inside, c.borrowed) << c.name;
  }
  // A copied F32 table holds the same values.
  std::string misaligned = f32File(5, 4, values, true);
  // Exact equality holds because a copy moves the same bits; no conversion takes place.
  auto m = loadModelFromBytes(kTok, misaligned, true);
  ASSERT_TRUE(m.ok());
  for (size_t i = 0; i < values.size(); ++i) EXPECT_EQ(m->table.f32[i], values[i]);
}

// All three entries are well formed on their own, so the F32 result shows that "embeddings" is
// chosen whenever it is present, even alongside a valid TQ4 pair.
TEST(ModelLoad, DenseTableWinsOverTq4) {
  std::string data = floatBytes(ramp(5 * 4));
  std::string header = R"({"__metadata__":{"tq4_version":"1"},)"
                       R"("embeddings_tq4":{"dtype":"U8","shape":[5,2],"data_offsets":[0,10]},)"
                       R"("scales":{"dtype":"F32","shape":[5],"data_offsets":[0,20]},)"
                       R"("embeddings":{"dtype":"F32","shape":[5,4],"data_offsets":[0,80]}})";
  auto m = loadModelFromBytes(kTok, container(header, data, paddedLength(header, 0)), true);
  ASSERT_TRUE(m.ok());
  EXPECT_EQ(m->table.kind, TableKind::F32);
}

TEST(ModelLoad, LargeIdsAboveRowsLoad) {
  // The vocabulary reaches id 40 but the table has 5 rows: the unknown id
  // (1) is below rows, so the model loads.
  std::string tok = tokenizerJson({{"[PAD]", 0}, {"[UNK]", 1}, {"far", 40}});
  EXPECT_TRUE(loadModelFromBytes(tok, f32File(5, 4, ramp(20)), true).ok());
  // With 5 rows, an unknown id of 5 is not below rows, so the load fails even though every other
  // id would be checked no further.
  std::string tok_far_unk = tokenizerJson({{"[PAD]", 0}, {"[UNK]", 5}});
  auto m = loadModelFromBytes(tok_far_unk, f32File(5, 4, ramp(20)), true);
  ASSERT_FALSE(m.ok());
  EXPECT_EQ(m.error(), Error::BadShape);
}

// A NaN or infinity in a table or its scales would make every vector that
// touches that row NaN; such a model is refused.
TEST(ModelLoad, NonFiniteValuesRefused) {
  // The NaN sits at index 19, the last of 5x4 values, so the scan must reach the very end. The
  // -inf at index 3 checks the negative sign.
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const float inf = std::numeric_limits<float>::infinity();
  std::vector<float> with_nan = ramp(20);
  with_nan[19] = nan;
  std::vector<float> with_inf = ramp(20);
  with_inf[3] = -inf;
  struct Case {
    const char* name;
    std::string file;
  } cases[] = {
      {"nan in f32 (last value)", f32File(5, 4, with_nan)},
      {"-inf in f32", f32File(5, 4, with_inf)},
      {"nan in copied f32", f32File(5, 4, with_nan, true)},
      {"inf scale", tq4File(5, 4, std::string(10, '\x21'), {1, 2, inf, 4, 5})},
      {"nan scale (copied)", tq4File(5, 4, std::string(10, '\x21'), {1, 2, 3, 4, nan}, true)},
  };
  for (const auto& c : cases) {
    auto m = loadModelFromBytes(kTok, c.file, true);
    ASSERT_FALSE(m.ok()) << c.name;
    EXPECT_EQ(m.error(), Error::InvalidModelValue) << c.name;
  }
  // The largest finite values are fine.
  std::vector<float> big = ramp(20);
  // Only finiteness is tested; magnitude is not. The largest float and its negation still load.
  big[0] = std::numeric_limits<float>::max();
  big[1] = -std::numeric_limits<float>::max();
  EXPECT_TRUE(loadModelFromBytes(kTok, f32File(5, 4, big), true).ok());
}

// ---- directories: what callers see ---------------------------------------------------

/// A 512-dim model directory of the given kind with rows for "[PAD]",
/// "[UNK]", "hello", "world" and "a".
void writeModelDir(const TempDir& dir, TableKind kind) {
  // Rows are 512 wide because the directory loader accepts only kDim-wide tables; narrower ones
  // give EmbeddingDimMismatch further down.
  dir.write("tokenizer.json", kTok);
  switch (kind) {
    case TableKind::F32:
      dir.write("model.safetensors", f32File(5, 512, ramp(5 * 512)));
      break;
    case TableKind::I8: {
      // i % 256 - 128 cycles the bytes through the full signed range: i=0 gives -128 and i=255
      // gives 127.
      std::string data(5 * 512, '\0');
      for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>(static_cast<int>(i % 256) - 128);
      dir.write("model.safetensors", denseFile("I8", 5, 512, data));
      break;
    }
    case TableKind::Tq4: {
      // 512/2 = 256 packed bytes per row. Multiplying by 37 mod 256 varies the bytes instead of
      // repeating a constant, and each row gets a different scale.
      std::string packed(5 * 256, '\0');
      for (size_t i = 0; i < packed.size(); ++i) packed[i] = static_cast<char>(i * 37 % 256);
      dir.write("model.safetensors", tq4File(5, 512, packed, {0.5f, 0.25f, 0.125f, 2.0f, 1.5f}));
      break;
    }
  }
}

// A fresh TempDir per kind keeps files from one iteration out of the next. With no config.json,
// normalize defaults to true.
TEST(EmbedderLoad, DirectoryKinds) {
  for (TableKind kind : {TableKind::F32, TableKind::I8, TableKind::Tq4}) {
    TempDir dir;
    writeModelDir(dir, kind);
    auto e = loadEmbedder(dir.path);
    ASSERT_TRUE(e.ok()) << tableKindName(kind) << ": " << errorName(e.error());
    EXPECT_EQ(e->model->table.kind, kind);
    EXPECT_EQ(e->model->rows, 5u);
    EXPECT_EQ(e->model->dim, kDim);
    EXPECT_TRUE(e->model->normalize);
    // Borrowed tables point into the file bytes the model keeps.
    EXPECT_TRUE(e->model->borrowed);
    // A borrowed table points into owned_file, so the model must keep that buffer alive for as
    // long as the table is used.
    ASSERT_NE(e->model->owned_file, nullptr);
  }
}

// The misaligned F32 file forces a copy, after which the model needs the file bytes no longer and
// holds none.
TEST(EmbedderLoad, CopiedTableReleasesTheFile) {
  TempDir dir;
  dir.write("tokenizer.json", kTok);
  dir.write("model.safetensors", f32File(5, 512, ramp(5 * 512), true));
  auto e = loadEmbedder(dir.path);
  ASSERT_TRUE(e.ok());
  EXPECT_FALSE(e->model->borrowed);
  EXPECT_EQ(e->model->owned_file, nullptr);
}

// Only a boolean false turns normalization off; a string or a missing key leaves the default true.
// JSON that fails to parse, a non-object and a repeated key make the whole load fail.
TEST(EmbedderLoad, ConfigNormalizeFlag) {
  struct Case {
    const char* name;
    const char* config;  // nullptr: no config.json
    bool loads;
    bool normalize;
  } cases[] = {
      {"absent", nullptr, true, true},
      {"false", R"({"normalize": false})", true, false},
      {"true", R"({"normalize": true})", true, true},
      {"string", R"({"normalize": "no"})", true, true},
      {"empty object", "{}", true, true},
      {"other keys", R"({"model_type": "model2vec", "hidden_dim": 512})", true, true},
      {"array", "[]", false, false},
      {"not json", "normalize: false", false, false},
      {"repeated key", R"({"normalize": false, "normalize": false})", false, false},
  };
  for (const auto& c : cases) {
    TempDir dir;
    writeModelDir(dir, TableKind::F32);
    if (c.config) dir.write("config.json", c.config);
    auto e = loadEmbedder(dir.path);
    ASSERT_EQ(e.ok(), c.loads) << c.name;
    if (!c.loads) {
      EXPECT_EQ(e.error(), Error::ModelLoadFailed) << c.name;
      continue;
    }
    EXPECT_EQ(e->model->normalize, c.normalize) << c.name;
  }
  // A config.json that cannot be read (here: a directory) is as if absent.
  TempDir dir;
  writeModelDir(dir, TableKind::F32);
  // A directory named config.json cannot be read as a file, and this test pins that the loader
  // then keeps the default.
  ASSERT_EQ(mkdir(dir.file("config.json").c_str(), 0755), 0);
  auto e = loadEmbedder(dir.path);
  ASSERT_TRUE(e.ok());
  EXPECT_TRUE(e->model->normalize);
}

// Each inner loader error (missing files, bad tokenizer, truncated or unsupported table) reaches
// the caller as ModelLoadFailed. Only a width other than kDim stays distinguishable, as
// EmbeddingDimMismatch, for both dense and TQ4 tables. The TQ4 case at dim 256 packs 5*128 bytes.
TEST(EmbedderLoad, OnlyTwoErrorsVisible) {
  struct Case {
    const char* name;
    std::string tok;    // empty: file absent
    std::string model;  // empty: file absent
    Error want;
  } cases[] = {
      {"no tokenizer.json", "", f32File(5, 512, ramp(5 * 512)), Error::ModelLoadFailed},
      {"no model.safetensors", kTok, "", Error::ModelLoadFailed},
      {"unsupported tokenizer", R"({"model":{"type":"Unigram","vocab":{}}})", f32File(5, 512, ramp(5 * 512)),
       Error::ModelLoadFailed},
      {"bad vocabulary id", R"({"model":{"type":"WordPiece","vocab":{"[UNK]":-1}}})",
       f32File(5, 512, ramp(5 * 512)), Error::ModelLoadFailed},
      {"truncated model", kTok, std::string(7, '\0'), Error::ModelLoadFailed},
      {"tq4 version 2", kTok,
       container(R"({"__metadata__":{"tq4_version":"2"},"embeddings_tq4":{}})", ""), Error::ModelLoadFailed},
      {"dim 384", kTok, f32File(5, 384, ramp(5 * 384)), Error::EmbeddingDimMismatch},
      {"tq4 dim 256", kTok, tq4File(5, 256, std::string(5 * 128, '\0'), {1, 1, 1, 1, 1}),
       Error::EmbeddingDimMismatch},
  };
  for (const auto& c : cases) {
    TempDir dir;
    if (!c.tok.empty()) dir.write("tokenizer.json", c.tok);
    if (!c.model.empty()) dir.write("model.safetensors", c.model);
    auto e = loadEmbedder(dir.path);
    ASSERT_FALSE(e.ok()) << c.name;
    EXPECT_EQ(e.error(), c.want) << c.name << ": got " << errorName(e.error());
  }
  // A directory that does not exist fails the same way as one missing its files.
  auto missing = loadEmbedder(std::string("/nonexistent/vantrel-model-dir"));
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error(), Error::ModelLoadFailed);
}

TEST(EmbedderLoad, NonFiniteDirectoryModelRefused) {
  std::vector<float> values = ramp(5 * 512);
  // Puts the NaN in row 3, column 100 (index 3*512+100 = 1636), well inside the table, so the scan
  // must cover rows past the first.
  values[3 * 512 + 100] = std::numeric_limits<float>::quiet_NaN();
  TempDir f32;
  f32.write("tokenizer.json", kTok);
  f32.write("model.safetensors", f32File(5, 512, values));
  auto e = loadEmbedder(f32.path);
  ASSERT_FALSE(e.ok());
  EXPECT_EQ(e.error(), Error::ModelLoadFailed);

  TempDir tq4;
  tq4.write("tokenizer.json", kTok);
  tq4.write("model.safetensors",
            tq4File(5, 512, std::string(5 * 256, '\x12'), {1, 1, std::numeric_limits<float>::infinity(), 1, 1}));
  auto t = loadEmbedder(tq4.path);
  ASSERT_FALSE(t.ok());
  EXPECT_EQ(t.error(), Error::ModelLoadFailed);
}

// Both sizes are larger than the written model, so truncate grows the file sparsely. The loaded
// size therefore crosses the limit without the test writing 256 MiB. Bytes after the data region
// are otherwise ignored, so limit-1 still loads.
TEST(EmbedderLoad, FilesOf256MiBRefused) {
  // A valid model followed by unused bytes (sparse, so nothing is written):
  // one byte under the limit loads, the limit itself is refused.
  for (uint64_t size : {kModelFileLimit - 1, kModelFileLimit}) {
    TempDir dir;
    writeModelDir(dir, TableKind::Tq4);
    ASSERT_EQ(truncate(dir.file("model.safetensors").c_str(), static_cast<off_t>(size)), 0);
    auto e = loadEmbedder(dir.path);
    EXPECT_EQ(e.ok(), size < kModelFileLimit) << size;
    if (!e.ok()) {
      EXPECT_EQ(e.error(), Error::ModelLoadFailed);
    }
  }
}

// Loads by the bare directory name from inside its parent, so the path is resolved against the
// working directory.
TEST(EmbedderLoad, RelativeDirectory) {
  TempDir dir;
  writeModelDir(dir, TableKind::I8);
  char cwd[4096];
  ASSERT_NE(getcwd(cwd, sizeof cwd), nullptr);
  std::string parent = dir.path.substr(0, dir.path.rfind('/'));
  std::string name = dir.path.substr(dir.path.rfind('/') + 1);
  ASSERT_EQ(chdir(parent.c_str()), 0);
  auto e = loadEmbedder(name);
  // The old working directory is restored before the result is asserted, so a failed load cannot
  // leave later tests running in the wrong directory.
  ASSERT_EQ(chdir(cwd), 0);
  ASSERT_TRUE(e.ok());
  EXPECT_EQ(e->model->table.kind, TableKind::I8);
}

// ---- the built-in model -----------------------------------------------------------------

TEST(BuiltinModel, LoadsInPlace) {
  // std::nullopt selects the built-in model instead of a directory. It is borrowed yet owns no
  // file, because its bytes belong to the executable itself.
  auto e = loadEmbedder(std::nullopt);
  ASSERT_TRUE(e.ok()) << errorName(e.error());
  const Model& m = *e->model;
  EXPECT_EQ(m.table.kind, TableKind::Tq4);
  EXPECT_EQ(m.dim, kDim);
  EXPECT_TRUE(m.normalize);
  EXPECT_TRUE(m.borrowed);
  EXPECT_EQ(m.owned_file, nullptr);
  // No copy: the table and scales lie inside the executable's bytes.
  std::string_view file = builtinModelFile();
  auto inside = [&](const void* p) {
    return static_cast<const char*>(p) >= file.data() && static_cast<const char*>(p) < file.data() + file.size();
  };
  EXPECT_TRUE(inside(m.table.packed));
  EXPECT_TRUE(inside(m.table.scales));
  // Both embedded blobs start on a 64-byte boundary, which is what lets the scales be read in
  // place.
  EXPECT_EQ(reinterpret_cast<uintptr_t>(builtinModelFile().data()) % 64, 0u);
  EXPECT_EQ(reinterpret_cast<uintptr_t>(builtinTokenizerJson().data()) % 64, 0u);
  // Every id of the vocabulary has a row.
  uint32_t max_id = 0;
  // The largest vocabulary id must be below rows, so no token can index past the table.
  for (const auto& t : m.tokenizer.vocab.tokens) max_id = std::max(max_id, t.id);
  EXPECT_LT(max_id, m.rows);
}

TEST(BuiltinModel, RealModelShape) {
  auto e = loadEmbedder(std::nullopt);
  ASSERT_TRUE(e.ok());
  const Model& m = *e->model;
  // The exact figures below hold only for the real model. Any other row count means the build
  // embeds a smaller model, and the test skips.
  if (m.rows != 63091) GTEST_SKIP() << "the built-in model is the placeholder (" << m.rows << " rows)";
  // The vocabulary's appended words are our own corpus's, so only the
  // table file has a fixed size.
  EXPECT_EQ(builtinModelFile().size(), 16403860u);
  EXPECT_EQ(m.tokenizer.vocab.count, 63091u);
  EXPECT_EQ(m.tokenizer.unk_id, 1u);
  EXPECT_EQ(m.tokenizer.median_token_len, 7u);
  EXPECT_EQ(m.tokenizer.max_input_chars_per_word, 100u);
}

}  // namespace
}  // namespace vantrel
