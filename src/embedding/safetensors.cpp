/*
 * Reads a safetensors container held in memory. The first 8 bytes give the header length
 * little-endian, the JSON header after them must be an object, and each tensor's bytes are found
 * from its "data_offsets", counted from the end of the header. Integers are parsed from the JSON
 * number's literal text, so sizes past 64 bits are refused rather than rounded. The TQ4 reader
 * needs metadata version "1", a U8 packed tensor and one F32 scale per row. It borrows both
 * regions when the scales are aligned and copies both otherwise.
 */
#include "embedding/safetensors.h"

#include <cstring>
#include <new>

namespace vantrel::safetensors {

Result<Header> parseHeader(std::string_view file) {
  if (file.size() < 8) return Error::TruncatedFile;
  uint64_t n = 0;
  // Byte 7 is the most significant: bytes 10 00 00 00 00 00 00 00 give a length of 16.
  for (int i = 7; i >= 0; --i) n = (n << 8) | static_cast<unsigned char>(file[static_cast<size_t>(i)]);
  // Comparing with size - 8, which cannot wrap after the check above, avoids computing n + 8,
  // which could overflow.
  if (n > file.size() - 8) return Error::TruncatedFile;
  auto parsed = json::parse(file.substr(8, static_cast<size_t>(n)));
  // An allocation failure is kept apart from a malformed header.
  if (!parsed) return parsed.error() == Error::OutOfMemory ? Error::OutOfMemory : Error::BadHeader;
  if (!parsed->isObject()) return Error::BadHeader;
  return Header{std::move(*parsed), 8 + n};
}

std::optional<uint64_t> nonNegativeInteger(const json::Value& v) {
  // Only the literal's characters are read: a fraction or exponent such as "1.0" or "1e3" fails
  // the digit test below.
  if (!v.isNumber() || v.text.empty()) return std::nullopt;
  std::string_view t = v.text;
  // "-0" is an integer and not negative.
  if (t[0] == '-') t.remove_prefix(1);
  if (t.empty()) return std::nullopt;
  uint64_t out = 0;
  for (char c : t) {
    if (c < '0' || c > '9') return std::nullopt;
    uint64_t d = static_cast<uint64_t>(c - '0');
    // Checked before multiplying: 18446744073709551615 is accepted, and any larger literal is
    // refused.
    if (out > (UINT64_MAX - d) / 10) return std::nullopt;
    out = out * 10 + d;
  }
  // "-0" yields 0; any other negative literal is refused.
  if (v.text[0] == '-' && out != 0) return std::nullopt;
  return out;
}

std::optional<std::string_view> tensorRegion(std::string_view file, const json::Value& tensor,
                                             uint64_t data_start) {
  const json::Value* offs = tensor.find("data_offsets");
  if (!offs || !offs->isArray() || offs->items.size() != 2) return std::nullopt;
  auto begin = nonNegativeInteger(offs->items[0]);
  auto end = nonNegativeInteger(offs->items[1]);
  // Checking data_start first keeps the subtraction below from wrapping.
  if (!begin || !end || data_start > file.size()) return std::nullopt;
  // With data_start 100 and a 1,100-byte file, end may be at most 1,000. begin equal to end gives
  // an empty region.
  if (*begin > *end || *end > file.size() - data_start) return std::nullopt;
  return file.substr(static_cast<size_t>(data_start + *begin), static_cast<size_t>(*end - *begin));
}

std::optional<std::string_view> stringField(const json::Value& object, std::string_view key) {
  const json::Value* v = object.find(key);
  if (!v || !v->isString()) return std::nullopt;
  return std::string_view(v->text);
}

namespace {

/// [a, b] from a "shape" of exactly two non-negative integers.
bool shape2(const json::Value& shape, uint64_t* a, uint64_t* b) {
  if (!shape.isArray() || shape.items.size() != 2) return false;
  auto x = nonNegativeInteger(shape.items[0]);
  auto y = nonNegativeInteger(shape.items[1]);
  if (!x || !y) return false;
  *a = *x;
  *b = *y;
  return true;
}

}  // namespace

Result<Tq4Table> parseTq4(std::string_view file, const Header& header, const json::Value& entry) {
  const json::Value* meta = header.root.find("__metadata__");
  // A missing or non-object metadata entry counts as an unsupported version, not a bad header.
  if (!meta || !meta->isObject()) return Error::UnsupportedTq4Version;
  auto version = stringField(*meta, "tq4_version");
  if (!version || *version != "1") return Error::UnsupportedTq4Version;

  if (!entry.isObject()) return Error::BadHeader;
  auto dtype = stringField(entry, "dtype");
  if (!dtype) return Error::BadHeader;
  if (*dtype != "U8") return Error::UnsupportedDtype;
  const json::Value* shape = entry.find("shape");
  if (!shape) return Error::BadHeader;
  uint64_t rows = 0, cols = 0;
  // cols counts bytes per row, and each byte holds two columns.
  if (!shape2(*shape, &rows, &cols)) return Error::BadShape;
  auto packed = tensorRegion(file, entry, header.data_start);
  if (!packed) return Error::TruncatedFile;
  if (cols != 0 && rows > UINT64_MAX / cols) return Error::BadShape;
  if (rows * cols != packed->size()) return Error::BadShape;

  const json::Value* scales_entry = header.root.find("scales");
  if (!scales_entry || !scales_entry->isObject()) return Error::BadHeader;
  auto scales_dtype = stringField(*scales_entry, "dtype");
  if (!scales_dtype) return Error::BadHeader;
  if (*scales_dtype != "F32") return Error::UnsupportedDtype;
  auto scales = tensorRegion(file, *scales_entry, header.data_start);
  if (!scales) return Error::TruncatedFile;
  // Limiting rows to below 2^62 keeps 4 x rows from overflowing. For example, 1,000 rows need
  // exactly 4,000 scale bytes.
  if (rows >= (uint64_t{1} << 62) || scales->size() != 4 * rows) return Error::BadShape;

  Tq4Table t;
  t.rows = rows;
  // The dimension is always even: 256 bytes per row give 512 columns.
  t.dim = 2 * cols;
  // Only the scales' alignment decides. Packed bytes need none, but on a copy both are copied so
  // that the two pointers refer to owned memory together.
  if (reinterpret_cast<uintptr_t>(scales->data()) % alignof(float) == 0) {
    t.packed = reinterpret_cast<const uint8_t*>(packed->data());
    t.scales = reinterpret_cast<const float*>(scales->data());
    t.borrowed = true;
    return t;
  }
  try {
    t.owned_packed.assign(packed->begin(), packed->end());
    t.owned_scales.resize(rows);
    // The copy is skipped when there are no rows.
    if (rows) std::memcpy(t.owned_scales.data(), scales->data(), scales->size());
  } catch (const std::bad_alloc&) {
    return Error::OutOfMemory;
  }
  t.packed = t.owned_packed.data();
  t.scales = t.owned_scales.data();
  t.borrowed = false;
  return t;
}

}  // namespace vantrel::safetensors
