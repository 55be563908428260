/*
 * Builds a Model from the bytes of tokenizer.json and model.safetensors. It parses the tokenizer
 * first, then the container header, then reads either a dense "embeddings" tensor (F32 or I8) or a
 * TQ4 "embeddings_tq4" tensor into the table. The finished table must have a row for the
 * unknown-token id and no NaN or infinite float. Tables point into the file bytes when alignment
 * allows; otherwise they hold copies, and `borrowed` records which. The built-in files are given
 * as start and end symbol pairs, and an allocation failure anywhere in the load comes back as
 * OutOfMemory.
 */
#include "embedding/model.h"

#include <cstring>
#include <new>

#include "embedding/safetensors.h"

// The built-in model's files, placed by model_data.S.
extern "C" {
extern const unsigned char vantrel_builtin_tokenizer_json[];
extern const unsigned char vantrel_builtin_tokenizer_json_end[];
extern const unsigned char vantrel_builtin_model_file[];
extern const unsigned char vantrel_builtin_model_file_end[];
}

namespace vantrel {

// An out-of-range value stored in the enum falls through the switch to "f32".
std::string_view tableKindName(TableKind kind) {
  switch (kind) {
    case TableKind::F32: return "f32";
    case TableKind::I8: return "i8";
    case TableKind::Tq4: return "tq4";
  }
  return "f32";
}

std::string_view builtinTokenizerJson() {
  // The length is the distance from the start symbol to the end symbol, so no terminator is
  // needed.
  return {reinterpret_cast<const char*>(vantrel_builtin_tokenizer_json),
          static_cast<size_t>(vantrel_builtin_tokenizer_json_end - vantrel_builtin_tokenizer_json)};
}

std::string_view builtinModelFile() {
  return {reinterpret_cast<const char*>(vantrel_builtin_model_file),
          static_cast<size_t>(vantrel_builtin_model_file_end - vantrel_builtin_model_file)};
}

namespace {

/// True when no float has an all-ones exponent (NaN or infinity). Reads the
/// bits with memcpy, so the data need not be aligned.
bool allFinite(const void* data, uint64_t count) {
  const auto* p = static_cast<const unsigned char*>(data);
  uint32_t bad = 0;
  for (uint64_t i = 0; i < count; ++i) {
    uint32_t bits;
    std::memcpy(&bits, p + 4 * i, 4);
    // An exponent field of all ones marks NaN or infinity, e.g. 0x7F800000 (+inf) or 0x7FC00000 (a
    // NaN). Results are ORed so the loop has no early exit.
    bad |= ((bits & 0x7F800000u) == 0x7F800000u);
  }
  return bad == 0;
}

/// The "embeddings" tensor: F32 or I8 [rows, dim].
Status readDense(std::string_view file, const safetensors::Header& header, const json::Value& entry,
                 Model& m) {
  if (!entry.isObject()) return Error::BadHeader;
  auto dtype = safetensors::stringField(entry, "dtype");
  if (!dtype) return Error::BadHeader;
  bool f32 = *dtype == "F32";
  if (!f32 && *dtype != "I8") return Error::UnsupportedDtype;
  const json::Value* shape = entry.find("shape");
  if (!shape) return Error::BadHeader;
  if (!shape->isArray() || shape->items.size() != 2) return Error::BadShape;
  auto rows = safetensors::nonNegativeInteger(shape->items[0]);
  auto dim = safetensors::nonNegativeInteger(shape->items[1]);
  if (!rows || !dim) return Error::BadShape;
  auto region = safetensors::tensorRegion(file, entry, header.data_start);
  if (!region) return Error::TruncatedFile;
  uint64_t unit = f32 ? 4 : 1;
  // Checks that rows x dim fits 64 bits before multiplying; a zero dim skips the division.
  if (*dim != 0 && *rows > UINT64_MAX / *dim) return Error::BadShape;
  uint64_t count = *rows * *dim;
  // The region must match the shape exactly: 1,000 rows x 512 F32 needs 2,048,000 bytes.
  if (count > UINT64_MAX / unit || count * unit != region->size()) return Error::BadShape;

  m.rows = *rows;
  m.dim = *dim;
  EmbeddingTable& t = m.table;
  if (!f32) {
    t.kind = TableKind::I8;
    // Single bytes need no alignment, so an I8 table is always borrowed.
    t.i8 = reinterpret_cast<const int8_t*>(region->data());
    m.borrowed = true;
    return {};
  }
  t.kind = TableKind::F32;
  // Floats are only borrowed at a 4-byte-aligned address; otherwise they are copied into
  // owned_f32, and the table no longer depends on the file bytes.
  if (reinterpret_cast<uintptr_t>(region->data()) % alignof(float) == 0) {
    t.f32 = reinterpret_cast<const float*>(region->data());
    m.borrowed = true;
    return {};
  }
  t.owned_f32.resize(static_cast<size_t>(count));
  // The copy is skipped for an empty table.
  if (count) std::memcpy(t.owned_f32.data(), region->data(), region->size());
  t.f32 = t.owned_f32.data();
  m.borrowed = false;
  return {};
}

Result<Model> load(std::string_view tokenizer_json, std::string_view file, bool normalize) {
  Model m;
  VT_ASSIGN(m.tokenizer, parseTokenizerJson(tokenizer_json));

  VT_ASSIGN(safetensors::Header header, safetensors::parseHeader(file));
  // When both keys are present, the dense tensor wins.
  if (const json::Value* dense = header.root.find("embeddings")) {
    VT_TRY(readDense(file, header, *dense, m));
  } else if (const json::Value* tq4 = header.root.find("embeddings_tq4")) {
    VT_ASSIGN(safetensors::Tq4Table t, safetensors::parseTq4(file, header, *tq4));
    m.rows = t.rows;
    m.dim = t.dim;
    m.borrowed = t.borrowed;
    m.table.kind = TableKind::Tq4;
    m.table.owned_packed = std::move(t.owned_packed);
    m.table.owned_scales = std::move(t.owned_scales);
    // The pointers are taken from the table's own vectors after the move, so a copied TQ4 table
    // points at storage the Model owns.
    m.table.packed = t.borrowed ? t.packed : m.table.owned_packed.data();
    m.table.scales = t.borrowed ? t.scales : m.table.owned_scales.data();
  } else {
    return Error::MissingEmbeddings;
  }

  // Every id up to unk_id must be a row: an unknown id of 100 needs at least 101 rows.
  if (m.rows <= m.tokenizer.unk_id) return Error::BadShape;

  // One NaN or infinity in the table would silently turn every vector that
  // touches its row into NaN (and a bad scale does the same to a TQ4 row),
  // so such a model is refused here rather than poisoning the store.
  const EmbeddingTable& t = m.table;
  // I8 values are integers, and TQ4 nibbles are too, so only F32 rows and TQ4 scales are checked.
  if (t.kind == TableKind::F32 && !allFinite(t.f32, m.rows * m.dim)) return Error::InvalidModelValue;
  if (t.kind == TableKind::Tq4 && !allFinite(t.scales, m.rows)) return Error::InvalidModelValue;

  m.max_tokens = kMaxTokens;
  m.normalize = normalize;
  return m;
}

}  // namespace

Result<Model> loadModelFromBytes(std::string_view tokenizer_json, std::string_view model_file,
                                 bool normalize) {
  try {
    // A failed allocation in any step, tokenizer included, is reported as OutOfMemory instead of
    // escaping.
    return load(tokenizer_json, model_file, normalize);
  } catch (const std::bad_alloc&) {
    return Error::OutOfMemory;
  }
}

}  // namespace vantrel
