/*
 * Tests the embedder and its model fingerprint. Each model is built from fixture bytes: a
 * tokenizer JSON plus a weight table in F32, I8 or TQ4 form. The embedding tests work out the
 * expected vector in the test with the same float operations and compare it exactly, so they
 * depend on the order of the summing. The fingerprint tests build by hand the byte string that
 * should be hashed and compare it with wyhash seed 0, then flip single bytes to find which ones
 * count. A few tests load the built-in model through loadEmbedder(nullopt).
 */
#include "embedding/embedder.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "common/wyhash.h"
#include "embedding/fixtures.h"

namespace vantrel {
namespace {

using namespace vantrel::testing;

using Vec = std::vector<float>;

/// An Embedder over in-memory files; the model keeps the file bytes.
Embedder fromBytes(const std::string& tok, std::string file, bool normalize = true) {
  // The file is moved into a heap string first, and loadModelFromBytes reads that string. Moving
  // the unique_ptr into owned_file later does not move the characters, so anything the model
  // borrows from the bytes stays valid for the model's lifetime.
  auto owned = std::make_unique<std::string>(std::move(file));
  auto m = loadModelFromBytes(tok, *owned, normalize);
  EXPECT_TRUE(m.ok()) << errorName(m.error());
  auto model = std::make_shared<Model>(std::move(*m));
  model->owned_file = std::move(owned);
  return Embedder{model};
}

// On failure the EXPECT records it and an empty vector comes back, so the caller's comparison
// fails instead of reading a missing value.
Vec vec(const Embedder& e, std::string_view text) {
  auto v = embed(e, text);
  EXPECT_TRUE(v.ok());
  return v.ok() ? *v : Vec{};
}

// Vocabulary: [PAD] 0, [UNK] 1, hello 2, world 3, a 4, b 5, cafe 6, far 40 (past the table).
const std::string kTok = tokenizerJson({{"[PAD]", 0}, {"[UNK]", 1}, {"hello", 2}, {"world", 3}, {"a", 4},
                                        {"b", 5}, {"cafe", 6}, {"far", 40}});
// Table rows cover ids 0 to 6 only, so "far" (id 40) has no row.
constexpr uint64_t kRows = 7;

/// Distinct, exactly representable rows.
Vec tableValues() {
  Vec v(kRows * kDim);
  for (size_t r = 0; r < kRows; ++r)
    for (size_t j = 0; j < kDim; ++j)
      v[r * kDim + j] = static_cast<float>(static_cast<int>((r * 131 + j * 7) % 61) - 30) / 8.0f;
  return v;
}

Vec row(size_t r) {
  Vec t = tableValues();
  // Copies elements r*kDim up to (r+1)*kDim from a freshly built table.
  return Vec(t.begin() + static_cast<ptrdiff_t>(r * kDim), t.begin() + static_cast<ptrdiff_t>((r + 1) * kDim));
}

/// Unit length with the float operations in their fixed order.
Vec unit(Vec v) {
  // The sum of squares is built in float, element by element, then scaled by one reciprocal.
  // EXPECT_EQ against the embedder only holds when this order matches its own.
  float q = 0.0f;
  for (float x : v) {
    float sq = x * x;
    q += sq;
  }
  float f = 1.0f / std::sqrt(q);
  for (float& x : v) x *= f;
  return v;
}

bool allZero(const Vec& v) {
  // signbit rejects -0.0, which compares equal to 0.0.
  for (float x : v)
    if (x != 0.0f || std::signbit(x)) return false;
  // A failed embed returns an empty vector, and the size check keeps it from passing as zeros.
  return v.size() == kDim;
}

TEST(Embed, NothingKnownGivesZeros) {
  Embedder e = fromBytes(kTok, f32File(kRows, kDim, tableValues()));
  // Each text yields no counted token. Some are empty, blank or unknown; "far" has an id past the
  // table.
  for (const char* text : {"", "    ", "\t\n", "zzz qqq", "\xE2\x80\x8B", "far", "[PAD]"}) {
    // "[PAD]" splits at the brackets into pieces that are all unknown.
    EXPECT_TRUE(allZero(vec(e, text))) << text;
  }
}

TEST(Embed, OneTokenIsItsRow) {
  Embedder on = fromBytes(kTok, f32File(kRows, kDim, tableValues()), true);
  Embedder off = fromBytes(kTok, f32File(kRows, kDim, tableValues()), false);
  // With normalization on the result is row 2 scaled to unit length; with it off it is row 2 as
  // stored.
  EXPECT_EQ(vec(on, "hello"), unit(row(2)));
  EXPECT_EQ(vec(off, "hello"), row(2));
  // Unknown pieces around it are skipped and not counted.
  EXPECT_EQ(vec(off, "zzz hello qqq"), row(2));
}

TEST(Embed, MeanInTextOrder) {
  Embedder off = fromBytes(kTok, f32File(kRows, kDim, tableValues()), false);
  Vec sum(kDim, 0.0f);
  // Sums rows 2, 3, 3 in text order, then multiplies by a float third, the same steps the expected
  // mean needs for bit equality.
  for (size_t r : {2, 3, 3}) {
    Vec x = row(r);
    for (size_t j = 0; j < kDim; ++j) sum[j] += x[j];
  }
  const float third = 1.0f / 3.0f;
  for (float& x : sum) x *= third;
  EXPECT_EQ(vec(off, "hello, world world"), sum);  // "," is unknown here
}

TEST(Embed, PoolsAtMost512CountedTokens) {
  Embedder e = fromBytes(kTok, f32File(kRows, kDim, tableValues()));
  std::vector<std::string> known;
  // Every third word is "b" and the rest are "a", so dropping or adding one word shifts the mean.
  for (int i = 0; i < 600; ++i) known.push_back(i % 3 == 0 ? "b" : "a");
  auto join = [](const std::vector<std::string>& words, size_t n, bool with_unknowns) {
    std::string s;
    for (size_t i = 0; i < n; ++i) {
      if (with_unknowns && i % 7 == 0) s += "zzz ";
      s += words[i] + " ";
    }
    return s;
  };
  // Median token length here is 5 bytes, so 2,560 code points are read:
  // enough for every text below.
  Vec first512 = vec(e, join(known, 512, false));
  EXPECT_EQ(vec(e, join(known, 600, false)), first512);
  // The 513 known words come with "zzz" before every seventh one. Unknowns do not count toward
  // 512, so the 513th known word is the one dropped.
  EXPECT_EQ(vec(e, join(known, 513, true)), first512);
  // known[511] is "a" (511 % 3 = 1), so without it the mean differs.
  EXPECT_NE(vec(e, join(known, 511, false)), first512);
  // Ids past the table are not counted either: 520 of them do not hide "hello".
  std::string far;
  for (int i = 0; i < 520; ++i) far += "far ";
  Embedder off = fromBytes(kTok, f32File(kRows, kDim, tableValues()), false);
  // Normalization is off so the result can be compared with the raw row 2.
  EXPECT_EQ(vec(off, far + "hello"), row(2));
}

TEST(Embed, SameNormalizedTextSameVector) {
  Embedder e = fromBytes(kTok, f32File(kRows, kDim, tableValues()));
  // The test expects case, one accented letter and runs of spaces to give the same vector as the
  // plain text.
  EXPECT_EQ(vec(e, "Caf\xC3\xA9"), vec(e, "cafe"));
  EXPECT_EQ(vec(e, "HELLO   World"), vec(e, "hello world"));
  EXPECT_FALSE(allZero(vec(e, "cafe")));
}

TEST(Embed, InvalidUtf8IsNotAnError) {
  Embedder e = fromBytes(kTok, f32File(kRows, kDim, tableValues()));
  // The stray bytes are expected to be skipped, adding nothing.
  EXPECT_EQ(vec(e, "hello \xFF\xFE world \xE4\xB8"), vec(e, "hello world"));
}

TEST(Embed, Tq4NibblesDecoded) {
  // Row 2 ("hello") packs bytes 0x8F, 0x07, 0x80, 0xF1, then zeros; scale 0.5.
  std::string packed(kRows * kDim / 2, '\0');
  // TQ4 packs two values per byte, so each row takes kDim/2 bytes, and this copy lands at the
  // start of row 2.
  const unsigned char bytes[] = {0x8F, 0x07, 0x80, 0xF1};
  std::memcpy(packed.data() + 2 * (kDim / 2), bytes, sizeof bytes);
  Vec scales = {1, 1, 0.5f, 1, 1, 1, 1};
  Embedder e = fromBytes(kTok, tq4File(kRows, kDim, packed, scales), false);
  Vec v = vec(e, "hello");
  // Each byte is read low nibble first as a signed 4-bit number times row 2's scale 0.5. For
  // example, 0x8F gives -1 and -8, so -0.5 and -4.0; 0x07 gives 7 and 0, so 3.5 and 0.0.
  const float want[] = {-0.5f, -4.0f, 3.5f, 0.0f, 0.0f, -4.0f, 0.5f, -0.5f};
  for (size_t j = 0; j < 8; ++j) EXPECT_EQ(v[j], want[j]) << j;
  for (size_t j = 8; j < kDim; ++j) EXPECT_EQ(v[j], 0.0f);
  // The same through misaligned (copied) scales.
  Embedder copied = fromBytes(kTok, tq4File(kRows, kDim, packed, scales, true), false);
  // The last tq4File argument makes a file whose scales the model has to copy, so it no longer
  // borrows them.
  EXPECT_FALSE(copied.model->borrowed);
  EXPECT_EQ(vec(copied, "hello"), v);
}

TEST(Embed, I8ValuesAsIs) {
  std::string data(kRows * kDim, '\0');
  data[2 * kDim + 0] = static_cast<char>(-128);
  data[2 * kDim + 1] = 127;
  data[2 * kDim + 2] = -1;
  // Normalization is off, so the int8 values show up unscaled.
  Embedder e = fromBytes(kTok, denseFile("I8", kRows, kDim, data), false);
  Vec v = vec(e, "hello");
  EXPECT_EQ(v[0], -128.0f);
  EXPECT_EQ(v[1], 127.0f);
  EXPECT_EQ(v[2], -1.0f);
  EXPECT_EQ(v[3], 0.0f);
}

TEST(Embed, ArrayAndVectorFormsAgree) {
  Embedder e = fromBytes(kTok, f32File(kRows, kDim, tableValues()));
  float out[kDim];
  // The buffer is prefilled with 99, so any element that embed leaves unwritten shows as a
  // mismatch, including on empty text.
  std::fill(out, out + kDim, 99.0f);
  ASSERT_TRUE(embed(e, "hello world", out).ok());
  EXPECT_EQ(Vec(out, out + kDim), vec(e, "hello world"));
  ASSERT_TRUE(embed(e, "", out).ok());
  EXPECT_TRUE(allZero(Vec(out, out + kDim)));
}

TEST(Embed, ManyThreadsSameBits) {
  auto loaded = loadEmbedder(std::nullopt);
  ASSERT_TRUE(loaded.ok());
  const Embedder& e = *loaded;
  std::vector<std::string> texts;
  for (int i = 0; i < 64; ++i)
    texts.push_back("the build " + std::to_string(i) + " failed because the cache key changed in module " +
                    std::to_string(i * 7));
  std::vector<Vec> want;
  for (const auto& t : texts) want.push_back(vec(e, t));
  // Each thread counts in its own slot, so the threads never write to a shared counter.
  std::vector<int> mismatches(8, 0);
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&, t] {
      for (int round = 0; round < 20; ++round)
        for (size_t i = 0; i < texts.size(); ++i) {
          float out[kDim];
          // memcmp compares bits, so a -0.0 where 0.0 was expected also counts as a mismatch.
          if (!embed(e, texts[i], out).ok() || std::memcmp(out, want[i].data(), sizeof out) != 0) ++mismatches[t];
        }
    });
  }
  for (auto& th : threads) th.join();
  for (int m : mismatches) EXPECT_EQ(m, 0);
}

TEST(Embed, BuiltinVectorsAreUnitLength) {
  auto e = loadEmbedder(std::nullopt);
  ASSERT_TRUE(e.ok());
  Vec v = vec(*e, "Recall the decision about the cache key");
  double q = 0;
  // The squares are summed in double so that the 1e-5 margin measures the stored floats rather
  // than rounding in this sum.
  for (float x : v) q += static_cast<double>(x) * x;
  EXPECT_NEAR(q, 1.0, 1e-5);
  // An all-zero vector cannot be scaled to unit length, and empty text stays zero.
  EXPECT_TRUE(allZero(vec(*e, "")));
}

// ---- fingerprint -------------------------------------------------------------------

Model mustModel(const std::string& file, bool normalize = true, const std::string& tok = kTok) {
  auto m = loadModelFromBytes(tok, file, normalize);
  EXPECT_TRUE(m.ok()) << errorName(m.error());
  return std::move(*m);
}

TEST(Fingerprint, ByteLayout) {
  // rows and dim as 8 little-endian bytes, the kind name, the first 4,096
  // floats as stored.
  Vec values(kRows * 1024);
  for (size_t i = 0; i < values.size(); ++i) values[i] = static_cast<float>(i) * 0.5f;
  // 7 rows of 1024 give 7,168 floats, of which only the first 4,096 are expected in the hash.
  std::string file = f32File(kRows, 1024, values);
  std::string expect;
  for (uint64_t v : {kRows, uint64_t{1024}})
    for (int i = 0; i < 8; ++i) expect.push_back(static_cast<char>(v >> (8 * i)));
  expect += "f32";
  expect += floatBytes(Vec(values.begin(), values.begin() + 4096));
  EXPECT_EQ(modelFingerprint(mustModel(file)), wyhash(expect, 0));

  // TQ4: the first 4,096 packed bytes, then the first 1,024 scales.
  const uint64_t rows = 1100;
  // Dim 8 packs into 4 bytes per row, so 4,400 bytes and 1,100 scales, both longer than the hashed
  // 4,096 bytes and 1,024 scales.
  std::string packed(rows * 4, '\0');
  for (size_t i = 0; i < packed.size(); ++i) packed[i] = static_cast<char>(i * 11);
  Vec scales(rows);
  for (size_t i = 0; i < rows; ++i) scales[i] = static_cast<float>(i) + 0.25f;
  std::string tq = tq4File(rows, 8, packed, scales);
  std::string expect_tq;
  for (uint64_t v : {rows, uint64_t{8}})
    for (int i = 0; i < 8; ++i) expect_tq.push_back(static_cast<char>(v >> (8 * i)));
  expect_tq += "tq4" + packed.substr(0, 4096) + floatBytes(Vec(scales.begin(), scales.begin() + 1024));
  EXPECT_EQ(modelFingerprint(mustModel(tq)), wyhash(expect_tq, 0));

  // A small table contributes all of its units.
  std::string i8 = denseFile("I8", kRows, 2, "abcdefghijklmn");
  std::string expect_i8;
  for (uint64_t v : {kRows, uint64_t{2}})
    for (int i = 0; i < 8; ++i) expect_i8.push_back(static_cast<char>(v >> (8 * i)));
  expect_i8 += "i8abcdefghijklmn";
  EXPECT_EQ(modelFingerprint(mustModel(i8)), wyhash(expect_i8, 0));
}

TEST(Fingerprint, WhichBytesCount) {
  const uint64_t rows = 1100;  // 4,400 packed bytes and 1,100 scales: both past the hashed prefix
  std::string packed(rows * 4, '\0');
  for (size_t i = 0; i < packed.size(); ++i) packed[i] = static_cast<char>(i * 13 + 1);
  Vec scales(rows, 0.5f);
  const uint64_t base = modelFingerprint(mustModel(tq4File(rows, 8, packed, scales)));

  auto withByte = [&](size_t i) {
    std::string p = packed;
    p[i] = static_cast<char>(p[i] ^ 0x10);
    return modelFingerprint(mustModel(tq4File(rows, 8, p, scales)));
  };
  auto withScale = [&](size_t i) {
    Vec s = scales;
    s[i] = 0.75f;
    return modelFingerprint(mustModel(tq4File(rows, 8, packed, s)));
  };
  struct Case {
    const char* name;
    uint64_t fp;
    bool changes;
  } cases[] = {
      {"first packed byte", withByte(0), true},
      {"packed byte 4,095", withByte(4095), true},
      {"packed byte 4,096", withByte(4096), false},
      {"last packed byte", withByte(packed.size() - 1), false},
      {"first scale", withScale(0), true},
      {"scale 1,023", withScale(1023), true},
      {"scale 1,024", withScale(1024), false},
      {"one more row", modelFingerprint(mustModel(tq4File(rows + 1, 8, packed + "abcd", [&] {
                         Vec s = scales;
                         s.push_back(0.5f);
                         return s;
                       }()))),
       true},
      {"wider rows, same bytes", modelFingerprint(mustModel(tq4File(rows / 2, 16, packed, Vec(rows / 2, 0.5f)))),
       true},
      {"normalize off", modelFingerprint(mustModel(tq4File(rows, 8, packed, scales), false)), false},
      {"another vocabulary",
       modelFingerprint(mustModel(tq4File(rows, 8, packed, scales), true, tokenizerJson(vocabWith({"x", "y"})))),
       false},
      {"scales misaligned (copied)", modelFingerprint(mustModel(tq4File(rows, 8, packed, scales, true))), false},
  };
  for (const auto& c : cases) EXPECT_EQ(c.fp != base, c.changes) << c.name;

  // F32 and I8: the first 4,096 values.
  Vec values(kRows * 1024, 0.25f);
  const uint64_t f32 = modelFingerprint(mustModel(f32File(kRows, 1024, values)));
  Vec v4095 = values, v4096 = values;
  v4095[4095] = 0.5f;
  v4096[4096] = 0.5f;
  // Index 4,095 is the last hashed float and 4,096 the first one past the prefix.
  EXPECT_NE(modelFingerprint(mustModel(f32File(kRows, 1024, v4095))), f32);
  EXPECT_EQ(modelFingerprint(mustModel(f32File(kRows, 1024, v4096))), f32);
  // A file whose values must be copied still fingerprints the same.
  EXPECT_EQ(modelFingerprint(mustModel(f32File(kRows, 1024, values, true))), f32);

  std::string i8(kRows * 1024, '\x03');
  const uint64_t i8fp = modelFingerprint(mustModel(denseFile("I8", kRows, 1024, i8)));
  std::string b4095 = i8, b4096 = i8;
  b4095[4095] = 4;
  b4096[4096] = 4;
  EXPECT_NE(modelFingerprint(mustModel(denseFile("I8", kRows, 1024, b4095))), i8fp);
  EXPECT_EQ(modelFingerprint(mustModel(denseFile("I8", kRows, 1024, b4096))), i8fp);

  // The kind name is part of it: the same rows and dim in three kinds.
  EXPECT_NE(f32, i8fp);
}

// Two separate loads must agree, and fingerprint of an embedder must equal modelFingerprint of its
// model.
TEST(Fingerprint, StableForTheBuiltinModel) {
  auto a = loadEmbedder(std::nullopt);
  auto b = loadEmbedder(std::nullopt);
  ASSERT_TRUE(a.ok() && b.ok());
  EXPECT_EQ(fingerprint(*a), fingerprint(*b));
  EXPECT_EQ(fingerprint(*a), modelFingerprint(*a->model));
}

}  // namespace
}  // namespace vantrel
