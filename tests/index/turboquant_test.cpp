/*
 * Tests the turboquant quantizer from its seeded random source up to scoring. Two xoshiro256++
 * seeds feed uniform and normal draws, and those draws build a fixed near-orthonormal rotation and
 * the test vectors. Stored vectors become a payload of packed 3-bit codes with offset, scale and
 * correction, an int8 copy with a scale, and a sign bitmask. Query scoring follows a fixed order:
 * quantizeQuery, then buildLut (which returns qsum), then scoreLut or scoreLutMany. Several checks
 * compare float bit patterns, so the order of arithmetic inside the library is part of what is
 * tested.
 */
#include "index/turboquant.h"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstring>
#include <limits>
#include <vector>

#include "common/wyhash.h"

namespace vantrel::turboquant {
namespace {

// NaN and infinity used by the threshold cases and the non-finite tests below.
constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();
constexpr float kInf = std::numeric_limits<float>::infinity();

// Exact outputs pin both seeds and the generator, so any change to either fails here first.
TEST(Generator, FirstOutputsOfBothSeeds) {
  // Reference values from an independent implementation of xoshiro256++.
  Xoshiro256pp rot = kRotationSeed;
  EXPECT_EQ(rot.next(), 0x8eb2871b24ae0c00ull);
  EXPECT_EQ(rot.next(), 0xfdd2c14d7560f757ull);
  EXPECT_EQ(rot.next(), 0x17460bdf1e7c3333ull);
  EXPECT_EQ(rot.next(), 0x6ff7f624b0c6310full);

  Xoshiro256pp lvl = kLevelSeed;
  EXPECT_EQ(lvl.next(), 0x58f24f57e97e3f07ull);
  EXPECT_EQ(lvl.next(), 0x5f9a9d6f9a653406ull);
  EXPECT_EQ(lvl.next(), 0x6534ee33d1fd29d7ull);
  EXPECT_EQ(lvl.next(), 0x2e89656c364e9184ull);
}

// Exact equality means the mapping from a 64-bit draw to a double must not change in a single bit.
TEST(Generator, UniformDrawsFromTheLevelSeed) {
  Xoshiro256pp lvl = kLevelSeed;
  const double want[] = {0.2860927372175727, 0.4158591277853819, 0.3270387221024555,
                         0.19840767528252112, 0.8060905566957141, 0.402720407408079};
  for (double w : want) EXPECT_EQ(uniform(lvl), w);
}

// Checks the half-open range [0, 1) over 100000 draws, so a draw equal to 1.0 would fail.
TEST(Generator, UniformStaysInUnitInterval) {
  Xoshiro256pp g = kRotationSeed;
  for (int i = 0; i < 100000; ++i) {
    double u = uniform(g);
    ASSERT_GE(u, 0.0);
    ASSERT_LT(u, 1.0);
  }
}

// With 200000 draws the mean's standard error is about 1/sqrt(200000) ≈ 0.0022, so 0.01 is about
// 4.5 sigma. Var(x²)=2 gives about 0.0032 for the second moment, so 0.02 is about 6 sigma.
TEST(Generator, NormalDrawsLookStandard) {
  Xoshiro256pp g = kRotationSeed;
  const int n = 200000;
  double sum = 0, sq = 0;
  int beyond3 = 0;
  for (int i = 0; i < n; ++i) {
    double x = normal(g);
    ASSERT_TRUE(std::isfinite(x));
    sum += x;
    sq += x * x;
    if (std::fabs(x) > 3.6541528853610088) ++beyond3;  // tail strip is exercised
  }
  EXPECT_NEAR(sum / n, 0.0, 0.01);
  EXPECT_NEAR(sq / n, 1.0, 0.02);
  EXPECT_GT(beyond3, 0);
}

// Reference for dot and dotRows: coordinate j goes to lane j % 4 (coordinate 5 to lane 1) through
// a fused multiply-add, and the lanes are summed as ((a0+a1)+a2)+a3. Other lane counts or summing
// orders round differently and break the bit-for-bit checks.
float dotReference(const float* a, const float* b) {
  float acc[4] = {0, 0, 0, 0};
  for (size_t j = 0; j < kDim; ++j) acc[j % 4] = std::fmaf(a[j], b[j], acc[j % 4]);
  return ((acc[0] + acc[1]) + acc[2]) + acc[3];
}

// Each call advances the caller's generator, so consecutive calls return different vectors.
std::vector<float> normals(size_t n, Xoshiro256pp& g) {
  std::vector<float> v(n);
  for (float& x : v) x = normal(g);
  return v;
}

TEST(Dot, FourLaneFusedAccumulationBitForBit) {
  Xoshiro256pp g = kLevelSeed;
  std::vector<float> rows = normals(13 * kDim, g);  // 13: one batch of 8 plus a tail
  std::vector<float> v = normals(kDim, g);
  std::vector<float> out(13);
  dotRows(rows.data(), 13, v.data(), out.data());
  for (size_t r = 0; r < 13; ++r) {
    float want = dotReference(rows.data() + r * kDim, v.data());
    // Comparing bit patterns is stricter than ==, because it also tells +0 from -0.
    EXPECT_EQ(std::bit_cast<uint32_t>(dot(rows.data() + r * kDim, v.data())),
              std::bit_cast<uint32_t>(want));
    EXPECT_EQ(std::bit_cast<uint32_t>(out[r]), std::bit_cast<uint32_t>(want)) << "row " << r;
  }
}

// Equal wyhash digests of two separate builds show that the rotation is deterministic.
TEST(Rotation, SameOnEveryBuildAndOrthonormal) {
  std::vector<float> a(kDim * kDim), b(kDim * kDim);
  buildRotation(a.data());
  buildRotation(b.data());
  EXPECT_EQ(wyhash(a.data(), a.size() * sizeof(float), 0),
            wyhash(b.data(), b.size() * sizeof(float), 0));

  // Its first row starts from the first normal draws, so it is not trivial.
  EXPECT_NE(a[0], 0.0f);
  // Single-pass Gram-Schmidt in 32-bit floats: norms are exact to a few ulps;
  // orthogonality is at float level on average and drifts to ~1e-3 only in
  // the last rows, whose residuals before normalization are small.
  float worst_norm = 0, worst_dot = 0;
  double sum_dot = 0;
  for (size_t i = 0; i < kDim; ++i) {
    const float* ri = a.data() + i * kDim;
    worst_norm = std::max(worst_norm, std::fabs(dot(ri, ri) - 1.0f));
    for (size_t j = 0; j < i; ++j) {
      float d = std::fabs(dot(ri, a.data() + j * kDim));
      worst_dot = std::max(worst_dot, d);
      sum_dot += d;
    }
  }
  EXPECT_LT(worst_norm, 1e-6f);
  // Averages over the kDim*(kDim-1)/2 pairs that the j < i loop visits.
  EXPECT_LT(sum_dot / (kDim * (kDim - 1) / 2), 1e-6);
  EXPECT_LT(worst_dot, 1e-3f);

  // It keeps dot products.
  Xoshiro256pp g = kLevelSeed;
  std::vector<float> x = normals(kDim, g), y = normals(kDim, g), rx(kDim), ry(kDim);
  rotate(a.data(), x.data(), rx.data());
  rotate(a.data(), y.data(), ry.data());
  // By Cauchy-Schwarz |x·y| ≤ |x||y|, so the tolerance is relative to that product.
  const float scale = std::sqrt(dot(x.data(), x.data()) * dot(y.data(), y.data()));
  EXPECT_NEAR(dot(rx.data(), ry.data()), dot(x.data(), y.data()), 1e-4f * scale);
}

// A value equal to a threshold takes the higher code, so each threshold is an inclusive lower
// bound. -0 maps to 4 like +0, and NaN falls through to the top code 7.
TEST(Codes, ThresholdBoundaries) {
  struct Case {
    const char* name;
    float u;
    uint32_t code;
  };
  const Case cases[] = {
      {"-inf", -kInf, 0},
      {"below T0", std::nextafter(-1.748f, -kInf), 0},
      {"T0", -1.748f, 1},
      {"T1", -1.05f, 2},
      {"T2", -0.5006f, 3},
      {"just below 0", -1e-30f, 3},
      {"0", 0.0f, 4},
      {"-0", -0.0f, 4},
      {"T4", 0.5006f, 5},
      {"T5", 1.05f, 6},
      {"below T6", std::nextafter(1.748f, 0.0f), 6},
      {"T6", 1.748f, 7},
      {"+inf", kInf, 7},
      {"NaN", kNaN, 7},
  };
  for (const Case& c : cases) EXPECT_EQ(codeOf(c.u), c.code) << c.name;
}

TEST(Quantize, HandCheckedFourValues) {
  // mean 2.5, variance 7.5 - 6.25 = 1.25; normalized -1.342, -0.447, 0.447, 1.342.
  const float v[] = {1, 2, 3, 4};
  float out[4];
  quantizeQuery(v, out);
  const float s = float(std::sqrt(1.25));
  // -1.342 lies in [-1.748, -1.05) giving code 1, -0.447 ≥ -0.5006 gives 3, 0.447 < 0.5006 gives
  // 4, and 1.342 in [1.05, 1.748) gives 6. Output is level*std + mean, rounded exactly this way.
  const uint32_t codes[] = {1, 3, 4, 6};
  for (int j = 0; j < 4; ++j) {
    float scaled = kLevels[codes[j]] * s;
    EXPECT_EQ(out[j], scaled + 2.5f) << j;
  }
}

// Zero variance drops the scale to the float(1e-12) floor, so every coordinate normalizes to 0 and
// takes code 4.
TEST(Quantize, AllZeroVector) {
  std::vector<float> zero(kDim, 0.0f);
  TurboQuantPayload p = makePayload(7, zero.data());
  EXPECT_EQ(p.id, 7u);
  EXPECT_EQ(p.offset, 0.0f);
  EXPECT_EQ(p.scale, float(1e-12));
  EXPECT_EQ(p.correction, 1.0f);
  for (size_t j = 0; j < kDim; ++j) ASSERT_EQ(p.code(j), 4u) << j;

  std::vector<int8_t> bytes(kDim, 1);
  // All 1s must be overwritten with 0. The returned scale is 1e-20f/127, while the next test gets
  // 1.0 when the largest magnitude is 127.
  EXPECT_EQ(makeInt8Copy(zero.data(), bytes.data()), 1e-20f / 127.0f);
  for (int8_t b : bytes) ASSERT_EQ(b, 0);

  // Zero has no positive coordinate, so no bit is set.
  SignCode code = signCode(zero.data());
  for (uint64_t w : code) EXPECT_EQ(w, 0u);
}

TEST(Quantize, CodePacking) {
  // A value per coordinate chosen to land on code j % 8, so every bit
  // position of every group is exercised.
  std::vector<float> v(kDim);
  const float centers[8] = {-3, -1.4f, -0.8f, -0.2f, 0.2f, 0.8f, 1.4f, 3};
  // Within a group, j*5 mod 8 covers every residue because 5 is odd, so j = 0..7 gives codes
  // 0,5,2,7,4,1,6,3. Adding j/8 shifts the pattern in each later group.
  for (size_t j = 0; j < kDim; ++j) v[j] = centers[(j * 5 + j / 8) % 8];
  TurboQuantPayload p = makePayload(1, v.data());
  for (size_t j = 0; j < kDim; ++j) {
    // Normalizing again with the payload's own offset and scale must reproduce each stored code.
    float u = (v[j] - p.offset) / p.scale;
    ASSERT_EQ(p.code(j), codeOf(u)) << j;
  }
  // Group g holds coordinate 8g+k in bits 3k..3k+2 of bytes 3g..3g+2.
  uint32_t group0 = p.codes[0] | p.codes[1] << 8 | p.codes[2] << 16;
  for (size_t k = 0; k < 8; ++k) EXPECT_EQ((group0 >> (3 * k)) & 7u, p.code(k));
}

// Quantizing the query from the same vector must give exactly the payload's reconstruction, so the
// LUT score approximates that reconstruction's squared norm times correction.
TEST(Quantize, QueryEqualToStoredVectorScoresItsReconstruction) {
  Xoshiro256pp g = kRotationSeed;
  std::vector<float> v = normals(kDim, g);
  for (float& x : v) x *= 0.04f;
  TurboQuantPayload p = makePayload(3, v.data());
  std::vector<float> qq(kDim), lut(kLutSize);
  quantizeQuery(v, qq);
  for (size_t j = 0; j < kDim; ++j) {
    float scaled = kLevels[p.code(j)] * p.scale;
    ASSERT_EQ(qq[j], scaled + p.offset) << j;
  }
  float qsum = buildLut(qq.data(), lut.data());
  double rr = 0;
  for (float r : qq) rr += double(r) * r;
  float est = scoreLut(p, lut, qsum, 0.0f);
  // Relative tolerance of 1e-4 on the squared norm of the reconstruction.
  EXPECT_NEAR(est, rr * p.correction, 1e-4 * rr);
  EXPECT_NEAR(est, dot(v.data(), v.data()), 0.02);
}

TEST(Scoring, BatchedScoresEqualSingleOnes) {
  // 11 vectors: two interleaved batches of four plus a tail (and 8 + 3 for
  // the exact scores).
  Xoshiro256pp g = kLevelSeed;
  std::vector<float> q = normals(kDim, g);
  std::vector<TurboQuantPayload> payloads;
  std::vector<std::vector<int8_t>> copies;
  std::vector<float> scales;
  for (int i = 0; i < 11; ++i) {
    std::vector<float> v = normals(kDim, g);
    payloads.push_back(makePayload(uint64_t(i), v.data()));
    copies.emplace_back(kDim);
    scales.push_back(makeInt8Copy(v.data(), copies.back().data()));
  }
  std::vector<float> qq(kDim), lut(kLutSize);
  quantizeQuery(q, qq);
  float qsum = buildLut(qq.data(), lut.data());

  std::vector<const TurboQuantPayload*> ps;
  std::vector<const int8_t*> bs;
  for (int i = 0; i < 11; ++i) {
    ps.push_back(&payloads[i]);
    bs.push_back(copies[i].data());
  }
  float approx[11], exact[11];
  scoreLutMany(ps.data(), 11, lut, qsum, 0.0f, approx);
  exactScores(q.data(), bs.data(), scales.data(), 11, exact);
  for (int i = 0; i < 11; ++i) {
    // Batched and single scoring must agree bit for bit, including the interleaved batches and the
    // tail.
    EXPECT_EQ(std::bit_cast<uint32_t>(approx[i]),
              std::bit_cast<uint32_t>(scoreLut(payloads[i], lut, qsum, 0.0f))) << i;
    EXPECT_EQ(std::bit_cast<uint32_t>(exact[i]),
              std::bit_cast<uint32_t>(exactScore(q.data(), copies[i].data(), scales[i]))) << i;
  }
}

TEST(Int8Copy, RoundsHalvesAwayFromZero) {
  // Largest magnitude 127 makes the scale exactly 1.
  std::vector<float> v(kDim, 0.0f);
  v[0] = 127.0f;
  v[1] = 2.5f;
  v[2] = -2.5f;
  v[3] = 0.5f;
  v[4] = -0.5f;
  v[5] = 1.5f;
  v[6] = 0.49999997f;
  v[7] = -126.5f;
  std::vector<int8_t> q(kDim);
  EXPECT_EQ(makeInt8Copy(v.data(), q.data()), 1.0f);
  // 2.5→3, -2.5→-3 and 0.5→1 show halves rounding away from zero. 0.49999997, just below one half,
  // gives 0, and -126.5 gives -127.
  const int8_t want[] = {127, 3, -3, 1, -1, 2, 0, -127};
  for (int j = 0; j < 8; ++j) EXPECT_EQ(q[j], want[j]) << j;
}

// The coordinate of largest magnitude maps exactly to ±127 whatever its sign.
TEST(Int8Copy, LargestMagnitudeStoresFullScale) {
  Xoshiro256pp g = kLevelSeed;
  std::vector<float> v = normals(kDim, g);
  v[77] = -9.0f;
  std::vector<int8_t> q(kDim);
  makeInt8Copy(v.data(), q.data());
  EXPECT_EQ(q[77], -127);
  v[77] = 9.0f;
  makeInt8Copy(v.data(), q.data());
  EXPECT_EQ(q[77], 127);
}

TEST(SignCodes, BitsOfPositiveCoordinatesOnly) {
  std::vector<float> v(kDim);
  // Even coordinates are positive, so half of the coordinates (256) set a bit. Bit j sits in word
  // j / 64.
  for (size_t j = 0; j < kDim; ++j) v[j] = (j % 2 == 0) ? 0.5f : -0.5f;
  SignCode c = signCode(v.data());
  int bits = 0;
  for (uint64_t w : c) bits += std::popcount(w);
  EXPECT_EQ(bits, 256);
  EXPECT_EQ(c[0] & 1u, 1u);
  EXPECT_EQ(c[0] >> 1 & 1u, 0u);

  // -0.0 is not positive and sets no bit, while a tiny positive value like 1e-30 does.
  std::fill(v.begin(), v.end(), -0.0f);
  v[64] = 1e-30f;  // bit 64 is word 1, bit 0
  c = signCode(v.data());
  EXPECT_EQ(c[0], 0u);
  EXPECT_EQ(c[1], 1u);
}

// A vector holding NaN or infinity must not reach an undefined float-to-int
// conversion: each of those coordinates is quantized as if it were 0.
TEST(NonFinite, TreatedAsZeroByQuantizerCopyAndSignCode) {
  Xoshiro256pp g = kRotationSeed;
  std::vector<float> clean = normals(kDim, g);
  for (float& x : clean) x *= 0.05f;
  // The three indices that dirty replaces are zeroed here, so equal results show that non-finite
  // values are handled as 0.
  clean[3] = clean[100] = clean[511] = 0.0f;
  std::vector<float> dirty = clean;
  dirty[3] = kNaN;
  dirty[100] = kInf;
  dirty[511] = -kInf;
  // Unmodified copy used to check that the input is left as it was.
  const std::vector<float> kept = dirty;

  TurboQuantPayload pc = makePayload(1, clean.data()), pd = makePayload(1, dirty.data());
  EXPECT_EQ(pc.codes, pd.codes);
  EXPECT_EQ(pc.scale, pd.scale);
  EXPECT_EQ(pc.offset, pd.offset);
  EXPECT_EQ(pc.correction, pd.correction);

  std::vector<int8_t> qc(kDim), qd(kDim);
  EXPECT_EQ(makeInt8Copy(clean.data(), qc.data()), makeInt8Copy(dirty.data(), qd.data()));
  EXPECT_EQ(qc, qd);
  EXPECT_EQ(signCode(clean.data()), signCode(dirty.data()));

  std::vector<float> oc(kDim), od(kDim);
  quantizeQuery(clean, oc);
  quantizeQuery(dirty, od);
  EXPECT_EQ(oc, od);

  // The caller's vector is untouched.
  EXPECT_EQ(std::memcmp(dirty.data(), kept.data(), kDim * sizeof(float)), 0);
}

// An all-NaN vector must behave like the all-zero one: floor scale, correction 1 and zero int8
// bytes.
TEST(NonFinite, AllNaNVectorQuantizesLikeZero) {
  std::vector<float> nan(kDim, kNaN);
  TurboQuantPayload p = makePayload(1, nan.data());
  EXPECT_EQ(p.scale, float(1e-12));
  EXPECT_EQ(p.correction, 1.0f);
  std::vector<int8_t> q(kDim, 5);
  EXPECT_EQ(makeInt8Copy(nan.data(), q.data()), 1e-20f / 127.0f);
  for (int8_t b : q) ASSERT_EQ(b, 0);
}

}  // namespace
}  // namespace vantrel::turboquant
