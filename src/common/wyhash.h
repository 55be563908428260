// Wyhash (final version 4, default secret): the content hash of tracked files
// and of the model fingerprint. Both are stored, so the bits must never change.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace vantrel {

uint64_t wyhash(const void* data, size_t len, uint64_t seed);
inline uint64_t wyhash(std::string_view s, uint64_t seed = 0) { return wyhash(s.data(), s.size(), seed); }

}  // namespace vantrel
