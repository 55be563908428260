// The numeric core of the vector index: the seeded generators, the fixed
// orthogonal rotation, 3-bit TurboQuant payloads scored through a query
// look-up table, 8-bit copies with exact scores, and 512-bit sign codes.
// Every function is pure and bit-reproducible (fixed operation order, fused
// multiply-adds only in the dot product); the index (index.h) calls them.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

namespace vantrel::turboquant {

inline constexpr size_t kDim = 512;
inline constexpr size_t kLutSize = kDim * 8;
inline constexpr size_t kCodeWords = kDim / 64;

/// Decision thresholds and reconstruction levels of the 8-level Lloyd-Max
/// quantizer of the standard normal distribution.
inline constexpr float kThresholds[7] = {-1.748f, -1.05f, -0.5006f, 0.0f, 0.5006f, 1.05f, 1.748f};
inline constexpr float kLevels[8] = {-2.152f, -1.3439f, -0.756f, -0.2451f,
                                     0.2451f, 0.756f,   1.3439f, 2.152f};

/// xoshiro256++ (Blackman and Vigna).
struct Xoshiro256pp {
  uint64_t s[4];
  uint64_t next();
};

inline constexpr Xoshiro256pp kRotationSeed = {
    {0x09f1fd9d03f0a9b4ull, 0x553274161bbf8475ull, 0x5d5bca4696b343b3ull, 0x70d29b6c7d22528dull}};
inline constexpr Xoshiro256pp kLevelSeed = {
    {0x6e789e6aa1b965f4ull, 0x06c45d188009454full, 0xf88bb8a8724c81ecull, 0x1b39896a51a8749bull}};

/// A 64-bit float in [0, 1) built from the raw bits of one or more draws.
double uniform(Xoshiro256pp& rng);
/// A standard normal draw (256-strip ziggurat), rounded to 32 bits.
float normal(Xoshiro256pp& rng);

/// Four accumulators (lane j mod 4) of fused multiply-adds, summed
/// ((acc0 + acc1) + acc2) + acc3. Every dot product of the index is this one.
float dot(const float* a, const float* b);
/// out[r] = dot(rows + r * kDim, v) for r in [0, nrows); the same bits as
/// calling dot per row, several rows interleaved for speed.
void dotRows(const float* rows, size_t nrows, const float* v, float* out);

/// Writes the 512 x 512 rotation, row-major, built by modified Gram-Schmidt
/// from normal draws of the rotation generator into out.
void buildRotation(float* out);
/// out[j] = dot(row j, v).
inline void rotate(const float* rotation, const float* v, float* out) {
  dotRows(rotation, kDim, v, out);
}

/// The 3-bit code of a normalized value: how many thresholds are <= u
/// (a threshold itself takes the upper code; NaN compares as above all).
uint32_t codeOf(float u);

/// One stored vector's 3-bit payload.
struct TurboQuantPayload {
  uint64_t id = 0;
  /// 64 groups of 24 bits, group g in bytes 3g..3g+2 (little-endian); the
  /// code of coordinate 8g+k sits in bits 3k..3k+2 of its group.
  std::array<uint8_t, kDim * 3 / 8> codes{};
  float scale = 0.0f;       ///< the vector's deviation s
  float offset = 0.0f;      ///< the vector's mean m
  float correction = 1.0f;  ///< norm correction: sum v^2 / sum v*r

  uint32_t code(size_t j) const {
    const uint8_t* g = &codes[(j / 8) * 3];
    uint32_t group = uint32_t(g[0]) | uint32_t(g[1]) << 8 | uint32_t(g[2]) << 16;
    return (group >> (3 * (j % 8))) & 7u;
  }
};

/// Writes into out the reconstruction of every value on the Gaussian grid of
/// the values' own mean and deviation. A non-finite value counts as 0.
/// Precondition: values.size() == out.size() > 0.
void quantizeQuery(std::span<const float> values, std::span<float> out);

/// The payload of a rotated stored vector (non-finite coordinates count as 0).
TurboQuantPayload makePayload(uint64_t id, const float* rotated);

/// The query table: lut[8j + c] = qq[j] * L[c]; returns qsum (total is 0).
float buildLut(const float* quantized_query, float* lut);

/// The estimated dot product of the query behind `lut` and the payload's vector.
/// Precondition: lut.size() == kLutSize.
float scoreLut(const TurboQuantPayload& p, std::span<const float> lut, float qsum, float total);
/// out[i] = scoreLut(*ps[i], ...) for i < n, several payloads interleaved.
void scoreLutMany(const TurboQuantPayload* const* ps, size_t n, std::span<const float> lut,
                  float qsum, float total, float* out);

/// The 8-bit copy of a rotated vector into out[0..511]; returns its scale.
/// Non-finite coordinates count as 0.
float makeInt8Copy(const float* rotated, int8_t* out);

/// dot(rotated query, bytes as floats) x scale.
float exactScore(const float* rotated_query, const int8_t* bytes, float scale);
/// out[i] = exactScore(q, bytes[i], scales[i]) for i < n, batched.
void exactScores(const float* rotated_query, const int8_t* const* bytes, const float* scales,
                 size_t n, float* out);

/// Bit j set exactly when rotated coordinate j is finite and greater than 0.
using SignCode = std::array<uint64_t, kCodeWords>;
SignCode signCode(const float* rotated);

}  // namespace vantrel::turboquant
