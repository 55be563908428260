// Model files built inside the tests: tokenizer JSON, safetensors containers
// (F32, I8, TQ4) and temporary model directories.
#pragma once

#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <utility>
#include <vector>

#include "common/json.h"

namespace vantrel::testing {

/// tokenizer.json text with a WordPiece model over `vocab`; `extra_model`
/// is spliced into "model" as raw JSON members (e.g. "\"unk_token\":\"<u>\"").
inline std::string tokenizerJson(const std::vector<std::pair<std::string, uint32_t>>& vocab,
                                 const std::string& extra_model = "") {
  std::string s = R"({"version":"1.0","normalizer":{"type":"BertNormalizer","lowercase":true},)"
                  R"("model":{"type":"WordPiece",)";
  if (!extra_model.empty()) s += extra_model + ",";
  s += "\"vocab\":{";
  bool first = true;
  for (const auto& [tok, id] : vocab) {
    if (!first) s += ",";
    first = false;
    json::writeString(s, tok);
    s += ":" + std::to_string(id);
  }
  s += "}}}";
  return s;
}

/// A safetensors container: the 8-byte little-endian header length, the
/// header (padded with spaces to `header_len` when given) and the data.
inline std::string container(std::string header, const std::string& data, size_t header_len = 0) {
  if (header_len > header.size()) header.append(header_len - header.size(), ' ');
  std::string out(8, '\0');
  uint64_t n = header.size();
  for (int i = 0; i < 8; ++i) out[static_cast<size_t>(i)] = static_cast<char>(n >> (8 * i));
  return out + header + data;
}

/// Header length that puts the data start at `mod` (mod 4), header at least `text` long.
inline size_t paddedLength(const std::string& text, size_t mod) {
  size_t n = text.size();
  while ((8 + n) % 4 != mod) ++n;
  return n;
}

inline std::string floatBytes(const std::vector<float>& v) {
  std::string s(v.size() * 4, '\0');
  if (!v.empty()) std::memcpy(s.data(), v.data(), s.size());
  return s;
}

/// An F32 (or I8) "embeddings" file; `misalign` puts the data start off a
/// 4-byte boundary so the loader has to copy.
inline std::string denseFile(const std::string& dtype, uint64_t rows, uint64_t dim, const std::string& data,
                             bool misalign = false) {
  std::string h = R"({"embeddings":{"dtype":")" + dtype + R"(","shape":[)" + std::to_string(rows) + "," +
                  std::to_string(dim) + R"(],"data_offsets":[0,)" + std::to_string(data.size()) + "]}}";
  return container(h, data, paddedLength(h, misalign ? 1 : 0));
}

inline std::string f32File(uint64_t rows, uint64_t dim, const std::vector<float>& values, bool misalign = false) {
  return denseFile("F32", rows, dim, floatBytes(values), misalign);
}

/// A TQ4 file: packed rows x dim/2 bytes, one scale per row.
inline std::string tq4File(uint64_t rows, uint64_t dim, const std::string& packed, const std::vector<float>& scales,
                           bool misalign = false) {
  std::string sc = floatBytes(scales);
  std::string h = R"({"__metadata__":{"tq4_version":"1"},"embeddings_tq4":{"dtype":"U8","shape":[)" +
                  std::to_string(rows) + "," + std::to_string(dim / 2) + R"(],"data_offsets":[0,)" +
                  std::to_string(packed.size()) + R"(]},"scales":{"dtype":"F32","shape":[)" +
                  std::to_string(rows) + R"(],"data_offsets":[)" + std::to_string(packed.size()) + "," +
                  std::to_string(packed.size() + sc.size()) + "]}}";
  // The scales follow the packed bytes; their alignment decides borrowing.
  size_t want = misalign ? 1 : 0;
  size_t n = h.size();
  while ((8 + n + packed.size()) % 4 != want) ++n;
  return container(h, packed + sc, n);
}

/// A temporary directory removed with the object.
struct TempDir {
  std::string path;
  TempDir() {
    const char* base = std::getenv("TMPDIR");
    std::string tmpl = std::string(base && *base ? base : "/tmp") + "/vantrel-embed-XXXXXX";
    std::vector<char> buf(tmpl.begin(), tmpl.end());
    buf.push_back('\0');
    if (mkdtemp(buf.data())) path = buf.data();
  }
  ~TempDir() {
    std::error_code ec;
    if (!path.empty()) std::filesystem::remove_all(path, ec);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  std::string file(const std::string& name) const { return path + "/" + name; }
  void write(const std::string& name, const std::string& bytes) const {
    std::ofstream f(file(name), std::ios::binary | std::ios::trunc);
    f.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  }
};

/// Vocabulary "[PAD]" 0, "[UNK]" 1, then the given tokens from id 2 on.
inline std::vector<std::pair<std::string, uint32_t>> vocabWith(const std::vector<std::string>& tokens) {
  std::vector<std::pair<std::string, uint32_t>> v{{"[PAD]", 0}, {"[UNK]", 1}};
  for (size_t i = 0; i < tokens.size(); ++i) v.emplace_back(tokens[i], static_cast<uint32_t>(i + 2));
  return v;
}

}  // namespace vantrel::testing
