// A loaded static embedding model: the tokenizer and the token table (F32, I8
// or TQ4 rows), built all-or-nothing from the bytes of tokenizer.json and
// model.safetensors. The table points into those bytes whenever alignment
// allows, so the bytes must outlive the Model (the embedder keeps them).
// Read-only after loading. Called by the embedder; the inner error names
// below never leave this subsystem.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"
#include "embedding/tokenizer.h"

namespace vantrel {

enum class TableKind : uint8_t { F32, I8, Tq4 };

/// "f32", "i8" or "tq4"; these names enter the model fingerprint.
std::string_view tableKindName(TableKind kind);

/// One row per token id. Exactly the pointers of its kind are set.
struct EmbeddingTable {
  TableKind kind = TableKind::F32;
  const float* f32 = nullptr;       ///< rows x dim, row-major
  const int8_t* i8 = nullptr;       ///< rows x dim, row-major, no scale
  const uint8_t* packed = nullptr;  ///< tq4: rows x dim/2 bytes, low nibble first
  const float* scales = nullptr;    ///< tq4: one per row
  /// Copies, made only when the stored floats were not 4-byte aligned.
  std::vector<float> owned_f32;
  std::vector<uint8_t> owned_packed;
  std::vector<float> owned_scales;
};

struct Model {
  Tokenizer tokenizer;
  EmbeddingTable table;
  /// The whole model file when the table points into it (directory models).
  std::unique_ptr<std::string> owned_file;
  uint64_t rows = 0;
  uint64_t dim = 0;
  uint64_t max_tokens = kMaxTokens;
  /// The table's data lie in bytes it does not own (the executable or owned_file).
  bool borrowed = false;
  /// Each vector is scaled to unit length.
  bool normalize = true;
};

/// Builds a model from the two files' bytes; reads no file. `model_file` must
/// outlive the result when the result is borrowed. Errors: BadTokenizerJson,
/// UnsupportedTokenizer, TruncatedFile, BadHeader, MissingEmbeddings,
/// UnsupportedDtype, UnsupportedTq4Version, BadShape, InvalidModelValue (a
/// NaN or infinite table value or scale), OutOfMemory.
Result<Model> loadModelFromBytes(std::string_view tokenizer_json, std::string_view model_file,
                                 bool normalize);

/// The built-in model's two files, compiled into the executable.
std::string_view builtinTokenizerJson();
std::string_view builtinModelFile();

}  // namespace vantrel
