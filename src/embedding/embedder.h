// Text to a 512-float vector: the mean of the text's token rows, scaled to
// unit length when the model says so; plus the model fingerprint that tells
// whether stored vectors came from this model. Loading is all-or-nothing and
// shows only ModelLoadFailed or EmbeddingDimMismatch. An Embedder is read-only
// after loading, so any number of threads may embed with it at once.
// Called by the daemon (start-up, record, recall, sweep) and the doctor.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"
#include "embedding/model.h"

namespace vantrel {

inline constexpr size_t kDim = 512;
/// Model files of this many bytes or more are refused.
inline constexpr uint64_t kModelFileLimit = 268'435'456;

/// The loaded model; copies share it.
struct Embedder {
  std::shared_ptr<const Model> model;
};

/// nullopt loads the built-in model; a directory loads "tokenizer.json",
/// "model.safetensors" and the optional "config.json" ({"normalize": bool})
/// from it. Errors: ModelLoadFailed, EmbeddingDimMismatch.
Result<Embedder> loadEmbedder(const std::optional<std::string>& model_dir);

/// Writes the text's vector to out[0..kDim). Never fails on the text's
/// content; the only error is OutOfMemory.
Status embed(const Embedder& embedder, std::string_view text, float out[kDim]);
Result<std::vector<float>> embed(const Embedder& embedder, std::string_view text);

/// Wyhash (seed 0) over rows, dim, the table kind's name, the first 4,096
/// stored table units and, for TQ4, the first 1,024 scales.
uint64_t fingerprint(const Embedder& embedder);
uint64_t modelFingerprint(const Model& model);

/// Pools a list of token ids into out[0..model.dim) (unknown ids skipped,
/// at most max tokens counted, ids past the table skipped), then takes the
/// mean and, when the model says so, scales to unit length.
void poolIds(const Model& model, const uint32_t* ids, size_t count, float* out);

}  // namespace vantrel
