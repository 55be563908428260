// The safetensors container of a model's token table: the 8-byte header
// length, the JSON header, and the byte regions of its tensors, including the
// 4-bit TQ4 layout (packed nibbles plus one F32 scale per row). Only reads the
// bytes it is given; tables point into them whenever alignment allows.
// Called by the model loader.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include "common/error.h"
#include "common/json.h"

namespace vantrel::safetensors {

/// The parsed header of a container.
struct Header {
  json::Value root;         ///< always an object
  uint64_t data_start = 0;  ///< 8 + the header length: tensor offsets count from here
};

/// Errors: TruncatedFile (under 8 bytes, or a header length past the end),
/// BadHeader (the header is not a JSON object, or has a repeated key).
Result<Header> parseHeader(std::string_view file);

/// The bytes of a tensor from its "data_offsets" [begin, end], relative to
/// the data start; nullopt when missing, malformed or out of range.
std::optional<std::string_view> tensorRegion(std::string_view file, const json::Value& tensor,
                                             uint64_t data_start);

/// The member's text when it is a JSON string.
std::optional<std::string_view> stringField(const json::Value& object, std::string_view key);

/// A JSON integer (no fraction or exponent) that is not negative and fits 64 bits.
std::optional<uint64_t> nonNegativeInteger(const json::Value& v);

/// A TQ4 table: byte k of row r holds column 2k (low nibble) and 2k+1 (high
/// nibble) as 4-bit two's complement, times scales[r].
struct Tq4Table {
  const uint8_t* packed = nullptr;  ///< rows x dim/2 bytes
  const float* scales = nullptr;    ///< rows floats
  uint64_t rows = 0;
  uint64_t dim = 0;
  bool borrowed = false;  ///< packed and scales point into the file bytes
  /// Copies, used only when the scales were not 4-byte aligned in the file.
  std::vector<uint8_t> owned_packed;
  std::vector<float> owned_scales;
};

/// Reads "embeddings_tq4" and "scales" (with "__metadata__"."tq4_version" "1").
/// Errors: UnsupportedTq4Version, BadHeader, UnsupportedDtype, BadShape,
/// TruncatedFile, OutOfMemory.
Result<Tq4Table> parseTq4(std::string_view file, const Header& header, const json::Value& entry);

}  // namespace vantrel::safetensors
