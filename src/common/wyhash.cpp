/*
 * Hashes a byte range and a seed into 64 bits by mixing input words through 128-bit
 * multiply-and-xor steps keyed by four fixed constants. Inputs of at most 16 bytes are read as
 * overlapping 4-byte or 3-byte pieces. Longer inputs run three lanes over 48-byte chunks, then
 * 16-byte steps, and the last 16 bytes go to finish.
 */
#include "common/wyhash.h"

#include <cstring>

namespace vantrel {

namespace {

constexpr uint64_t kSecret[4] = {0xa0761d6478bd642full, 0xe7037ed1a0b428dbull, 0x8ebc6af09c88c6e3ull,
                                 0x589965cc75374cc3ull};

// Replaces a with the low half and b with the high half of their full 128-bit product.
inline void mum(uint64_t* a, uint64_t* b) {
  __uint128_t r = static_cast<__uint128_t>(*a) * *b;
  *a = static_cast<uint64_t>(r);
  *b = static_cast<uint64_t>(r >> 64);
}
inline uint64_t mix(uint64_t a, uint64_t b) {
  mum(&a, &b);
  return a ^ b;
}
inline uint64_t r8(const uint8_t* p) {
  uint64_t v;
  std::memcpy(&v, p, 8);
  return v;  // little-endian hosts only (x86-64)
}
inline uint64_t r4(const uint8_t* p) {
  uint32_t v;
  std::memcpy(&v, p, 4);
  return v;
}
// Needs k from 1 to 3; for k = 1 all three reads hit p[0].
inline uint64_t r3(const uint8_t* p, size_t k) {
  return (static_cast<uint64_t>(p[0]) << 16) | (static_cast<uint64_t>(p[k >> 1]) << 8) | p[k - 1];
}

inline uint64_t finish(uint64_t a, uint64_t b, uint64_t seed, uint64_t len) {
  a ^= kSecret[1];
  b ^= seed;
  mum(&a, &b);
  return mix(a ^ kSecret[0] ^ len, b ^ kSecret[1]);
}

}  // namespace

uint64_t wyhash(const void* data, size_t len, uint64_t seed) {
  const uint8_t* p = static_cast<const uint8_t*>(data);
  seed ^= mix(seed ^ kSecret[0], kSecret[1]);
  uint64_t a, b;
  if (len <= 16) {
    if (len >= 4) {
      // For len 8 the offset is 4, giving a = r4(p) << 32 | r4(p + 4); for len 5 it is 0, so the
      // reads overlap.
      a = (r4(p) << 32) | r4(p + ((len >> 3) << 2));
      b = (r4(p + len - 4) << 32) | r4(p + len - 4 - ((len >> 3) << 2));
    } else if (len > 0) {
      a = r3(p, len);
      b = 0;
    } else {
      a = b = 0;
    }
  } else {
    size_t i = len;
    if (i > 48) {
      uint64_t see1 = seed, see2 = seed;
      do {
        seed = mix(r8(p) ^ kSecret[1], r8(p + 8) ^ seed);
        see1 = mix(r8(p + 16) ^ kSecret[2], r8(p + 24) ^ see1);
        see2 = mix(r8(p + 32) ^ kSecret[3], r8(p + 40) ^ see2);
        p += 48;
        i -= 48;
      } while (i > 48);
      seed ^= see1 ^ see2;
    }
    while (i > 16) {
      seed = mix(r8(p) ^ kSecret[1], r8(p + 8) ^ seed);
      i -= 16;
      p += 16;
    }
    // i is now in (0, 16] and len > 16, so this may reread bytes already mixed but stays inside
    // the input.
    a = r8(p + i - 16);
    b = r8(p + i - 8);
  }
  return finish(a, b, seed, len);
}

}  // namespace vantrel
