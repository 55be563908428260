// Small model files for the two model harnesses: a WordPiece tokenizer.json
// and an F32 safetensors table, each the fixed half while the other is fuzzed.
#pragma once

#include <cstring>
#include <string>
#include <vector>

#include "embedding/embedder.h"
#include "embedding/model.h"

namespace vantrel::fuzz {

inline const std::string kSmallTokenizer =
    R"({"version":"1.0","model":{"type":"WordPiece","unk_token":"[UNK]","max_input_chars_per_word":12,)"
    R"("vocab":{"[PAD]":0,"[UNK]":1,"the":2,"file":3,"##s":4,"index":5,",":6,".":7,"é":8,"##ing":9}}})";

/// An F32 table of 10 rows x 4 columns.
inline std::string smallModelFile() {
  const std::string header =
      R"({"embeddings":{"dtype":"F32","shape":[10,4],"data_offsets":[0,160]}})";
  std::string out(8, '\0');
  for (int i = 0; i < 8; ++i) out[static_cast<size_t>(i)] = static_cast<char>(header.size() >> (8 * i));
  out += header;
  for (int i = 0; i < 40; ++i) {
    float f = static_cast<float>(i % 7) - 3.0f;
    char b[4];
    std::memcpy(b, &f, 4);
    out.append(b, 4);
  }
  return out;
}

/// The embedder's road for a text with any loaded model: tokenize, pool.
inline void embedWith(const Model& m, std::string_view text) {
  std::vector<uint32_t> ids = tokenize(m.tokenizer, text);
  std::vector<float> out(static_cast<size_t>(m.dim));
  poolIds(m, ids.data(), ids.size(), out.data());
  (void)modelFingerprint(m);
}

}  // namespace vantrel::fuzz
