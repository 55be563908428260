#include "embedding/embedder.h"

#include <cmath>
#include <cstring>
#include <new>

#include "common/json.h"
#include "common/os.h"
#include "common/wyhash.h"

namespace vantrel {

namespace {

// ---- loading ----------------------------------------------------------------

/// The normalize flag of a directory: true unless config.json says false.
/// A config.json that is read but is not a JSON object fails the load.
Result<bool> readNormalize(const std::string& dir) {
  auto text = os::readFile(dir + "/config.json", kModelFileLimit);
  if (!text) return true;  // absent or unreadable: the default
  auto root = json::parse(*text);
  if (!root || !root->isObject()) return Error::ModelLoadFailed;
  const json::Value* v = root->find("normalize");
  if (v && v->isBool()) return v->boolean;
  return true;
}

Result<Embedder> finish(std::unique_ptr<Model> model) {
  if (model->dim != kDim) return Error::EmbeddingDimMismatch;
  return Embedder{std::shared_ptr<const Model>(std::move(model))};
}

Result<Embedder> loadDirectory(const std::string& dir) {
  auto tokenizer_json = os::readFile(dir + "/tokenizer.json", kModelFileLimit);
  if (!tokenizer_json) return Error::ModelLoadFailed;
  auto file = os::readFile(dir + "/model.safetensors", kModelFileLimit);
  if (!file) return Error::ModelLoadFailed;
  auto normalize = readNormalize(dir);
  if (!normalize) return Error::ModelLoadFailed;

  // The file bytes move to the heap first so the table can point into them
  // for as long as the model lives.
  auto owned = std::make_unique<std::string>(std::move(*file));
  auto loaded = loadModelFromBytes(*tokenizer_json, *owned, *normalize);
  if (!loaded) return Error::ModelLoadFailed;
  auto model = std::make_unique<Model>(std::move(*loaded));
  if (model->borrowed) model->owned_file = std::move(owned);
  return finish(std::move(model));
}

// ---- pooling ------------------------------------------------------------------

// Hot path: one row added into the running sum, decoded in place from the
// stored table (no dequantized copy exists). Each product is rounded to float
// before its addition; -ffp-contract=off keeps the compiler from fusing them.
// Every element is independent, so the loops vectorize without changing a
// bit; D is a constant for the 512-dim models the embedder accepts so that
// they do, and 0 means "use m.dim" for any other table.
template <size_t D>
void addRow(const Model& m, uint32_t id, float* __restrict out) {
  const size_t dim = D ? D : static_cast<size_t>(m.dim);
  const EmbeddingTable& t = m.table;
  switch (t.kind) {
    case TableKind::F32: {
      const float* __restrict row = t.f32 + static_cast<size_t>(id) * dim;
      for (size_t j = 0; j < dim; ++j) out[j] += row[j];
      break;
    }
    case TableKind::I8: {
      const int8_t* __restrict row = t.i8 + static_cast<size_t>(id) * dim;
      for (size_t j = 0; j < dim; ++j) out[j] += static_cast<float>(row[j]);
      break;
    }
    case TableKind::Tq4: {
      const uint8_t* row = t.packed + static_cast<size_t>(id) * (dim / 2);
      const float s = t.scales[id];
      // Expand the nibbles to signed bytes first, then convert, scale and
      // add: both loops vectorize, which a per-byte table lookup does not.
      int8_t small[D ? D : 1];
      std::vector<int8_t> wide;
      int8_t* w = small;
      if (!D) {
        wide.resize(dim);
        w = wide.data();
      }
      for (size_t k = 0; k < dim / 2; ++k) {
        const auto b = static_cast<int8_t>(row[k]);
        w[2 * k] = static_cast<int8_t>(static_cast<int8_t>(b << 4) >> 4);  // low nibble, sign-extended
        w[2 * k + 1] = static_cast<int8_t>(b >> 4);                          // high nibble
      }
      for (size_t j = 0; j < dim; ++j) {
        float p = static_cast<float>(w[j]) * s;
        out[j] += p;
      }
      break;
    }
  }
}

}  // namespace

void poolIds(const Model& m, const uint32_t* ids, size_t count, float* out) {
  const size_t dim = static_cast<size_t>(m.dim);
  std::fill(out, out + dim, 0.0f);
  uint64_t counted = 0;
  for (size_t i = 0; i < count; ++i) {
    uint32_t id = ids[i];
    if (id == m.tokenizer.unk_id) continue;
    if (counted == m.max_tokens) break;
    if (id >= m.rows) continue;
    if (dim == kDim) {
      addRow<kDim>(m, id, out);
    } else {
      addRow<0>(m, id, out);
    }
    ++counted;
  }
  if (counted == 0) return;
  const float r = 1.0f / static_cast<float>(counted);
  for (size_t j = 0; j < dim; ++j) out[j] *= r;
  if (!m.normalize) return;
  float q = 0.0f;
  for (size_t j = 0; j < dim; ++j) {
    float sq = out[j] * out[j];
    q += sq;
  }
  if (!(q > 0.0f)) return;  // zero or NaN: left as it is
  const float f = 1.0f / std::sqrt(q);
  for (size_t j = 0; j < dim; ++j) out[j] *= f;
}

Result<Embedder> loadEmbedder(const std::optional<std::string>& model_dir) {
  try {
    if (model_dir) return loadDirectory(*model_dir);
    // The built-in bytes are part of the executable: nothing is read or owned.
    auto loaded = loadModelFromBytes(builtinTokenizerJson(), builtinModelFile(), true);
    if (!loaded) return Error::ModelLoadFailed;
    return finish(std::make_unique<Model>(std::move(*loaded)));
  } catch (const std::bad_alloc&) {
    return Error::ModelLoadFailed;
  }
}

// Hot path for every record, recall and sweep: the only allocations are the
// call's own normalized text and id list (bounded by the prefix cap); the
// model is only read, so no lock is taken.
Status embed(const Embedder& e, std::string_view text, float out[kDim]) {
  const Model& m = *e.model;
  try {
    std::vector<uint32_t> ids;
    tokenize(m.tokenizer, text, ids);
    poolIds(m, ids.data(), ids.size(), out);
  } catch (const std::bad_alloc&) {
    return Error::OutOfMemory;
  }
  return {};
}

Result<std::vector<float>> embed(const Embedder& e, std::string_view text) {
  try {
    std::vector<float> v(kDim);
    VT_TRY(embed(e, text, v.data()));
    return v;
  } catch (const std::bad_alloc&) {
    return Error::OutOfMemory;
  }
}

uint64_t modelFingerprint(const Model& m) {
  // At most 8 + 8 + 3 + 16,384 + 4,096 bytes, hashed in one go.
  std::string buf;
  auto put64 = [&](uint64_t v) {
    for (int i = 0; i < 8; ++i) buf.push_back(static_cast<char>(v >> (8 * i)));
  };
  auto putBytes = [&](const void* p, uint64_t n) {
    buf.append(static_cast<const char*>(p), static_cast<size_t>(n));
  };
  put64(m.rows);
  put64(m.dim);
  buf += tableKindName(m.table.kind);
  const EmbeddingTable& t = m.table;
  constexpr uint64_t kUnits = 4096, kScales = 1024;
  // Floats are hashed as stored: little-endian on every target we build for.
  switch (t.kind) {
    case TableKind::F32:
      putBytes(t.f32, std::min(kUnits, m.rows * m.dim) * 4);
      break;
    case TableKind::I8:
      putBytes(t.i8, std::min(kUnits, m.rows * m.dim));
      break;
    case TableKind::Tq4:
      putBytes(t.packed, std::min(kUnits, m.rows * (m.dim / 2)));
      putBytes(t.scales, std::min(kScales, m.rows) * 4);
      break;
  }
  return wyhash(buf, 0);
}

uint64_t fingerprint(const Embedder& e) { return modelFingerprint(*e.model); }

}  // namespace vantrel
