// Shared by the store tests: a scratch directory, files in it, and vectors
// that are easy to reason about (unit basis vectors and their blends).
#pragma once

#include <sys/stat.h>
#include <unistd.h>

#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "store/store.h"

namespace vantrel::testing {

struct TempDir {
  std::string path;
  TempDir() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "vantrel-store-XXXXXX").string();
    path = mkdtemp(tmpl.data());
  }
  ~TempDir() {
    std::error_code ec;
    std::filesystem::remove_all(path, ec);
  }
  std::string file(const std::string& name) const { return path + "/" + name; }
};

inline void writeText(const std::string& path, const std::string& text) {
  std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
}

inline std::string readText(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

inline bool exists(const std::string& path) {
  struct stat st;
  return ::lstat(path.c_str(), &st) == 0;
}

/// The i-th unit basis vector.
inline std::vector<float> basis(size_t i) {
  std::vector<float> v(store::kDim, 0.0f);
  v[i % store::kDim] = 1.0f;
  return v;
}

/// cos * e_i + sin * e_j: its dot product with e_i is cos.
inline std::vector<float> blend(size_t i, size_t j, float cos) {
  std::vector<float> v(store::kDim, 0.0f);
  v[i] = cos;
  v[j] = std::sqrt(1.0f - cos * cos);
  return v;
}

inline NewEntry newEntry(std::string body, std::vector<float> embedding, EntryKind kind = EntryKind::note,
                         std::string scope = "repo:/w") {
  NewEntry e;
  e.scope = std::move(scope);
  e.body = std::move(body);
  e.author = "tester";
  e.kind = kind;
  e.embedding = std::move(embedding);
  return e;
}

/// For loads that must reuse every stored vector.
inline Status noEmbed(std::string_view, float*) { return Error::Unexpected; }

/// A clock the tests set.
inline int64_t g_now = 1'760'000'000;
inline int64_t testClock() { return g_now; }

}  // namespace vantrel::testing
