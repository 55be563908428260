/*
 * Implements the routines declared in the header. A xoshiro256++ generator feeds a uniform built
 * from raw bits and a 256-strip ziggurat normal. buildRotation turns those normal draws into an
 * orthonormal matrix by Gram-Schmidt. Rotated vectors then become 3-bit payloads scored against a
 * per-query table, 8-bit copies scored exactly, or sign codes. dot, dotRows and exactScores pick
 * at run time between an FMA SIMD kernel and a scalar fmaf loop, both with the same four-lane
 * order. The ziggurat tables and the FMA check are built on first use and cached in function
 * statics.
 */
#include "index/turboquant.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>
#include <vector>

#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>
#define VANTREL_X86 1
#endif

namespace vantrel::turboquant {

namespace {

// Maps NaN and both infinities to 0 so that one bad coordinate cannot turn a whole sum, mean or
// scale into NaN; every routine that reads input values passes them through this first.
inline float finiteOr0(float x) { return std::isfinite(x) ? x : 0.0f; }

}  // namespace

// ---------------------------------------------------------------- generators

uint64_t Xoshiro256pp::next() {
  // The six xor, shift and rotate steps below must keep this order, because each one reads words
  // already changed by the steps before it.
  uint64_t result = std::rotl(s[0] + s[3], 23) + s[0];
  uint64_t t = s[1] << 17;
  s[2] ^= s[0];
  s[3] ^= s[1];
  s[1] ^= s[2];
  s[0] ^= s[3];
  s[2] ^= t;
  s[3] = std::rotl(s[3], 45);
  return result;
}

double uniform(Xoshiro256pp& rng) {
  uint64_t r = rng.next();
  uint64_t e;
  // When any of the top 12 bits of r is set, its leading-zero count e (0 to 11) picks the binary
  // exponent, and the low 52 bits, which lie below that leading one, form the mantissa. Example: r
  // = 2^60 gives e = 3 and exponent field 1019, a value in [1/16, 1/8).
  if (r >= (uint64_t(1) << 52)) {
    e = uint64_t(std::countl_zero(r));
  } else {
    // Otherwise r's own 12 leading zeros are counted, and each further draw adds its leading zeros
    // (64 for an all-zero draw) until a draw with a set bit appears or e passes 1021.
    e = 12;
    for (;;) {
      uint64_t t = rng.next();
      e += uint64_t(std::countl_zero(t));  // 64 for t == 0
      if (t != 0 || e > 1021) break;
    }
    // Capping e at 1022 keeps 1022 - e from wrapping below zero; the exponent field becomes 0,
    // giving a subnormal or zero.
    if (e > 1021) e = 1022;
  }
  // For e below 1022, biased exponent 1022 - e puts the value in [2^-(e+1), 2^-e), so it is always
  // below 1.
  uint64_t bits = ((1022 - e) << 52) | (r & ((uint64_t(1) << 52) - 1));
  return std::bit_cast<double>(bits);
}

namespace {

constexpr double kZigR = 3.6541528853610088;
constexpr double kZigV = 0.00492867323399;

// Holds the strip edges x and the unnormalized density exp(-v^2/2) at each edge f. x[1] is kZigR,
// and each later edge is solved so that strip k's rectangle, width x[k-1] and height f[k] -
// f[k-1], has area kZigV. x[256] is 0, and x[0] is the width a rectangle of area kZigV needs at
// height pdf(kZigR), which stands in for the base strip plus its tail.
struct ZigguratTables {
  double x[257];
  double f[257];
  ZigguratTables() {
    auto pdf = [](double v) { return std::exp(-v * v / 2.0); };
    auto inv = [](double y) { return std::sqrt(-2.0 * std::log(y)); };
    x[0] = kZigV / pdf(kZigR);
    x[1] = kZigR;
    for (int k = 2; k <= 255; ++k) x[k] = inv(kZigV / x[k - 1] + pdf(x[k - 1]));
    x[256] = 0.0;
    for (int k = 0; k <= 256; ++k) f[k] = pdf(x[k]);
  }
};

// Built once on the first call; later calls return the same tables.
const ZigguratTables& zig() {
  static const ZigguratTables t;
  return t;
}

}  // namespace

float normal(Xoshiro256pp& rng) {
  const ZigguratTables& z = zig();
  for (;;) {
    uint64_t r = rng.next();
    // The low 8 bits choose the strip, and r >> 12 supplies a mantissa from bits that do not
    // overlap them. With exponent bits 0x400 the double lies in [2, 4), so subtracting 3 gives a
    // signed u in [-1, 1).
    size_t i = size_t(r & 0xff);
    double u = std::bit_cast<double>(uint64_t(0x4000000000000000) | (r >> 12)) - 3.0;
    double x = u * z.x[i];
    // Below the next strip's edge, the point lies in the part of strip i that sits wholly under
    // the curve, so it is accepted without evaluating exp.
    if (std::fabs(x) < z.x[i + 1]) return float(x);
    // Strip 0 beyond kZigR is the tail. a and b are redrawn until a*a <= -2b, and the sign of u
    // picks the side.
    if (i == 0) {
      double a, b;
      do {
        a = std::log(uniform(rng)) / kZigR;
        b = std::log(uniform(rng));
      } while (!(a * a <= -2.0 * b));
      return float(u < 0.0 ? a - kZigR : kZigR - a);
    }
    // Otherwise the point fell in the wedge between the strip's two edges. A uniform height
    // between f[i+1] and f[i] is accepted when it lies below the density at x; if not, the whole
    // draw restarts.
    double uu = uniform(rng);
    if (z.f[i + 1] + (z.f[i] - z.f[i + 1]) * uu < std::exp(-x * x / 2.0)) return float(x);
  }
}

// ---------------------------------------------------------------- dot products
//
// Hot path of every insertion (the rotation) and of re-ranking. The four
// accumulators are the four lanes of one SSE register, so a hardware FMA
// gives exactly the bits of the scalar fmaf loop; the batched form keeps
// several rows' registers in flight to hide FMA latency without changing any
// row's order of operations.

namespace {

// Because kDim is a multiple of 4, the loop steps four at a time with no remainder, and lane j mod
// 4 always feeds the same accumulator.
float dotScalar(const float* a, const float* b) {
  float acc[4] = {0.0f, 0.0f, 0.0f, 0.0f};
  for (size_t j = 0; j < kDim; j += 4) {
    acc[0] = std::fmaf(a[j], b[j], acc[0]);
    acc[1] = std::fmaf(a[j + 1], b[j + 1], acc[1]);
    acc[2] = std::fmaf(a[j + 2], b[j + 2], acc[2]);
    acc[3] = std::fmaf(a[j + 3], b[j + 3], acc[3]);
  }
  return ((acc[0] + acc[1]) + acc[2]) + acc[3];
}

#ifdef VANTREL_X86
// The target attribute lets only these functions emit FMA instructions. They may run only after
// hasFma() returns true, which every caller below checks.
#define VT_FMA __attribute__((target("fma")))

// Stores the four lanes to memory and adds them in the same left-to-right order as dotScalar's
// final line.
VT_FMA inline float hsum4(__m128 acc) {
  alignas(16) float l[4];
  _mm_store_ps(l, acc);
  return ((l[0] + l[1]) + l[2]) + l[3];
}

/// Float rows stored back to back.
struct FloatRows {
  const float* base;
  // Row r begins r * kDim floats after base; the loads are unaligned, so rows need no particular
  // alignment.
  VT_FMA __m128 operator()(size_t r, size_t j) const { return _mm_loadu_ps(base + r * kDim + j); }
};
/// 8-bit rows, each byte widened to a float (exactly) as it is loaded.
struct ByteRows {
  const int8_t* const* rows;
  VT_FMA __m128 operator()(size_t r, size_t j) const {
    int32_t w;
    // memcpy reads the four bytes at any alignment. They are then sign-extended to 32-bit integers
    // and converted, which is exact for every int8 value.
    std::memcpy(&w, rows[r] + j, 4);
    return _mm_cvtepi32_ps(_mm_cvtepi8_epi32(_mm_cvtsi32_si128(w)));
  }
};

/// out[r] = dot(row r, v); eight rows' accumulators in flight at a time.
template <class Rows>
VT_FMA void dotRowsFma(Rows rows, size_t nrows, const float* v, float* out) {
  // Full blocks of eight rows share each load of v. The remaining rows, fewer than eight, run one
  // at a time with the same per-row order of operations, so out[r] does not depend on which loop
  // produced it.
  size_t r = 0;
  for (; r + 8 <= nrows; r += 8) {
    __m128 acc[8];
    for (__m128& a : acc) a = _mm_setzero_ps();
    for (size_t j = 0; j < kDim; j += 4) {
      __m128 x = _mm_loadu_ps(v + j);
#pragma GCC unroll 8
      for (size_t i = 0; i < 8; ++i) acc[i] = _mm_fmadd_ps(rows(r + i, j), x, acc[i]);
    }
    for (size_t i = 0; i < 8; ++i) out[r + i] = hsum4(acc[i]);
  }
  for (; r < nrows; ++r) {
    __m128 acc = _mm_setzero_ps();
    for (size_t j = 0; j < kDim; j += 4) acc = _mm_fmadd_ps(rows(r, j), _mm_loadu_ps(v + j), acc);
    out[r] = hsum4(acc);
  }
}

bool hasFma() {
  // Evaluated once on the first call and cached. __builtin_cpu_init fills the CPU feature data
  // that __builtin_cpu_supports reads.
  static const bool yes = [] {
    __builtin_cpu_init();
    return __builtin_cpu_supports("fma") != 0;
  }();
  return yes;
}
#endif

}  // namespace

float dot(const float* a, const float* b) {
#ifdef VANTREL_X86
  if (hasFma()) {
    float out;
    // A single row through the batched kernel goes to its remainder loop: one register holding
    // four accumulators.
    dotRowsFma(FloatRows{a}, 1, b, &out);
    return out;
  }
#endif
  return dotScalar(a, b);
}

void dotRows(const float* rows, size_t nrows, const float* v, float* out) {
#ifdef VANTREL_X86
  if (hasFma()) {
    dotRowsFma(FloatRows{rows}, nrows, v, out);
    return;
  }
#endif
  for (size_t r = 0; r < nrows; ++r) out[r] = dotScalar(rows + r * kDim, v);
}


// ---------------------------------------------------------------- rotation

void buildRotation(float* out) {
  // The generator is copied from the fixed seed on each call, so every call writes the same
  // matrix.
  Xoshiro256pp rng = kRotationSeed;
  constexpr float kMinNorm = 0.000001f;
  for (size_t i = 0; i < kDim; ++i) {
    float* row = out + i * kDim;
    for (;;) {
      for (size_t k = 0; k < kDim; ++k) row[k] = normal(rng);
      // This is modified Gram-Schmidt: each projection uses the row as already reduced by the
      // earlier rows, not the original draw.
      for (size_t j = 0; j < i; ++j) {
        const float* prev = out + j * kDim;
        float d = dot(row, prev);
        for (size_t k = 0; k < kDim; ++k) {
          float p = prev[k] * d;  // rounded before the subtraction
          row[k] = row[k] - p;
        }
      }
      // Each accepted row is divided by its norm, which makes it unit length.
      float n = std::sqrt(dot(row, row));
      if (n > kMinNorm) {
        for (size_t k = 0; k < kDim; ++k) row[k] = row[k] / n;
        break;
      }
      // Degenerate (or NaN) row: draw it again from where the generator stands.
    }
  }
}

// ---------------------------------------------------------------- quantization

uint32_t codeOf(float u) {
  // Counts the thresholds that are not above u, so seven ascending thresholds give codes 0 to 7.
  // Example: u = 0.6 clears the five thresholds up to 0.5006 and gets code 5; u = 0.0 gets code 4.
  uint32_t c = 0;
  for (float t : kThresholds)
    if (!(u < t)) ++c;  // NaN passes every test and takes code 7
  return c;
}

namespace {

struct Gaussian {
  float m;    ///< mean, rounded to 32 bits
  float s;    ///< deviation, rounded to 32 bits
  double q;   ///< sum of squares (64-bit)
};

/// Mean, deviation and sum of squares of n values, non-finite ones as 0.
Gaussian gaussianStats(const float* v, size_t n) {
  // Sums and squares are accumulated in double and read non-finite values as 0.
  double sum = 0.0, sq = 0.0;
  for (size_t j = 0; j < n; ++j) {
    double x = double(finiteOr0(v[j]));
    sum += x;
    sq += x * x;
  }
  // n must be nonzero: quantizeQuery states this as a precondition, and makePayload always passes
  // kDim.
  double mean = sum / double(n);
  // Rounding can make sq/n - mean^2 slightly negative, so it is clamped at 0. The 1e-12 floor on
  // the deviation keeps the later division by s finite for a constant vector. Example: values 1
  // and 3 give mean 2, sq 10, var 10/2 - 4 = 1 and s = 1.
  double var = std::max(sq / double(n) - mean * mean, 0.0);
  double s = std::max(std::sqrt(var), 1e-12);
  return {float(mean), float(s), sq};
}

inline float reconstruct(uint32_t c, const Gaussian& g) {
  // Inverts the normalization u = (v - m) / s: the level for code c is scaled by s, then shifted
  // by m.
  float scaled = kLevels[c] * g.s;
  return scaled + g.m;
}

}  // namespace

void quantizeQuery(std::span<const float> values, std::span<float> out) {
  Gaussian g = gaussianStats(values.data(), values.size());
  for (size_t j = 0; j < values.size(); ++j) {
    // Each value gets the same finiteOr0 substitution as in gaussianStats, so a NaN enters both
    // the statistics and its code as 0.
    float u = (finiteOr0(values[j]) - g.m) / g.s;
    out[j] = reconstruct(codeOf(u), g);
  }
}

TurboQuantPayload makePayload(uint64_t id, const float* rotated) {
  TurboQuantPayload p;
  p.id = id;
  Gaussian g = gaussianStats(rotated, kDim);
  double b = 0.0;
  // Each group packs eight 3-bit codes into 24 bits, with coordinate k at bits 3k..3k+2, and
  // stores them as three little-endian bytes. Example: codes 1 and 2 at k = 0 and 1, with all
  // others 0, give group 0x11, stored as 0x11, 0, 0.
  for (size_t grp = 0; grp < kDim / 8; ++grp) {
    uint32_t group = 0;
    for (size_t k = 0; k < 8; ++k) {
      size_t j = grp * 8 + k;
      float v = finiteOr0(rotated[j]);
      uint32_t c = codeOf((v - g.m) / g.s);
      float r = reconstruct(c, g);
      // b sums each value times its own reconstruction, in double; it is the denominator of the
      // correction.
      b += double(v) * double(r);
      group |= c << (3 * k);
    }
    p.codes[grp * 3] = uint8_t(group);
    p.codes[grp * 3 + 1] = uint8_t(group >> 8);
    p.codes[grp * 3 + 2] = uint8_t(group >> 16);
  }
  p.scale = g.s;
  p.offset = g.m;
  // The correction is sum v^2 / sum v*r. When that denominator is within 1e-12 of zero, it falls
  // back to 1 instead of dividing.
  p.correction = std::fabs(b) > 1e-12 ? float(g.q / b) : 1.0f;
  return p;
}

// Each coordinate gets eight entries, one per level, so scoring a payload costs one table read per
// coordinate. qsum is summed in float, in index order.
float buildLut(const float* qq, float* lut) {
  float qsum = 0.0f;
  for (size_t j = 0; j < kDim; ++j) {
    for (size_t c = 0; c < 8; ++c) lut[8 * j + c] = qq[j] * kLevels[c];
    qsum += qq[j];
  }
  return qsum;
}

namespace {

// Unpacks like TurboQuantPayload::code but returns all 24 bits of group g at once.
inline uint32_t group(const TurboQuantPayload& p, size_t g) {
  const uint8_t* b = &p.codes[g * 3];
  return uint32_t(b[0]) | uint32_t(b[1]) << 8 | uint32_t(b[2]) << 16;
}

// Each reconstructed coordinate is L[c]*s + m, so the query's dot with it splits into s * sum
// qq*L[c] plus m * sum qq. a carries the first sum and qsum the second; total is added, and the
// result is scaled by the payload's correction.
inline float finishLut(float a, const TurboQuantPayload& p, float qsum, float total) {
  float as = a * p.scale;
  float qo = qsum * p.offset;
  return ((as + qo) + total) * p.correction;
}

}  // namespace

float scoreLut(const TurboQuantPayload& p, std::span<const float> lut, float qsum, float total) {
  const float* t = lut.data();
  float a = 0.0f;
  for (size_t g = 0; g < kDim / 8; ++g) {
    uint32_t bits = group(p, g);
    // Group g covers coordinates 8g..8g+7, whose 64 entries start at 64g; coordinate 8g+k reads
    // entry 8k plus its code. Example: g = 2, k = 3 and code 5 read lut[128 + 29], the same entry
    // as lut[8*19 + 5].
    const float* row = t + g * 64;
    for (size_t k = 0; k < 8; ++k) a += row[8 * k + ((bits >> (3 * k)) & 7u)];
  }
  return finishLut(a, p, qsum, total);
}

void scoreLutMany(const TurboQuantPayload* const* ps, size_t n, std::span<const float> lut,
                  float qsum, float total, float* out) {
  // Hot path of every search: each payload's sum is one chain of 512
  // dependent additions in index order; four payloads at a time keep four
  // chains in flight without changing any of them.
  const float* t = lut.data();
  size_t i = 0;
  // Payloads go in blocks of four. The remaining zero to three go through scoreLut, which adds in
  // the same order, so each out[i] equals a single scoreLut call.
  for (; i + 4 <= n; i += 4) {
    const TurboQuantPayload &p0 = *ps[i], &p1 = *ps[i + 1], &p2 = *ps[i + 2], &p3 = *ps[i + 3];
    float a0 = 0.0f, a1 = 0.0f, a2 = 0.0f, a3 = 0.0f;
    for (size_t g = 0; g < kDim / 8; ++g) {
      uint32_t b0 = group(p0, g), b1 = group(p1, g), b2 = group(p2, g), b3 = group(p3, g);
      const float* row = t + g * 64;
      for (size_t k = 0; k < 8; ++k) {
        a0 += row[8 * k + ((b0 >> (3 * k)) & 7u)];
        a1 += row[8 * k + ((b1 >> (3 * k)) & 7u)];
        a2 += row[8 * k + ((b2 >> (3 * k)) & 7u)];
        a3 += row[8 * k + ((b3 >> (3 * k)) & 7u)];
      }
    }
    out[i] = finishLut(a0, p0, qsum, total);
    out[i + 1] = finishLut(a1, p1, qsum, total);
    out[i + 2] = finishLut(a2, p2, qsum, total);
    out[i + 3] = finishLut(a3, p3, qsum, total);
  }
  for (; i < n; ++i) out[i] = scoreLut(*ps[i], lut, qsum, total);
}

float makeInt8Copy(const float* rotated, int8_t* out) {
  float m = 0.0f;
  // m is the largest magnitude, and the scale maps it to 127, so the bytes span the symmetric
  // range -127..127.
  for (size_t j = 0; j < kDim; ++j) m = std::max(m, std::fabs(finiteOr0(rotated[j])));
  // The 1e-20 floor keeps the scale nonzero for an all-zero vector, whose bytes then all round to
  // 0. Example: m = 2.54 gives scale 0.02, so -1.0 becomes -50 and 2.54 becomes 127.
  float scale = std::max(m, 1e-20f) / 127.0f;
  for (size_t j = 0; j < kDim; ++j) {
    float q = std::round(finiteOr0(rotated[j]) / scale);
    // |v| <= M keeps q within 127 up to an ulp; the clamp only guards the conversion.
    out[j] = int8_t(std::clamp(q, -127.0f, 127.0f));
  }
  return scale;
}

float exactScore(const float* rotated_query, const int8_t* bytes, float scale) {
  // Widening into an aligned float buffer lets the 8-bit copy go through the same dot as every
  // other score.
  alignas(16) float f[kDim];
  for (size_t j = 0; j < kDim; ++j) f[j] = float(bytes[j]);
  return dot(rotated_query, f) * scale;
}

void exactScores(const float* rotated_query, const int8_t* const* bytes, const float* scales,
                 size_t n, float* out) {
#ifdef VANTREL_X86
  if (hasFma()) {
    dotRowsFma(ByteRows{bytes}, n, rotated_query, out);
    // The scale is applied after the sum, the same order as exactScore: the dot of the query with
    // the byte values, then one multiply.
    for (size_t i = 0; i < n; ++i) out[i] = out[i] * scales[i];
    return;
  }
#endif
  for (size_t i = 0; i < n; ++i) out[i] = exactScore(rotated_query, bytes[i], scales[i]);
}

SignCode signCode(const float* rotated) {
  SignCode code{};
  // Bit j lives in word j / 64 at position j % 64. Example: j = 70 sets bit 6 of word 1.
  for (size_t j = 0; j < kDim; ++j)
    if (std::isfinite(rotated[j]) && rotated[j] > 0.0f) code[j / 64] |= uint64_t(1) << (j % 64);
  return code;
}

}  // namespace vantrel::turboquant
