// Shared by the harnesses: the input as bytes, a property check that stops
// the run with a message (libFuzzer then saves the input), and a private
// directory for harnesses whose reader takes a path.
#pragma once

#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>

#include "common/error.h"

namespace vantrel::fuzz {

inline std::string_view bytes(const uint8_t* data, size_t size) {
  return {reinterpret_cast<const char*>(data), size};
}

/// A broken property is a finding like a crash: report it and abort.
#define FUZZ_CHECK(cond, msg)                                                   \
  do {                                                                          \
    if (!(cond)) {                                                              \
      std::fprintf(stderr, "FUZZ_CHECK failed at %s:%d: %s (%s)\n", __FILE__,   \
                   __LINE__, #cond, msg);                                       \
      std::abort();                                                             \
    }                                                                           \
  } while (0)

/// A fresh directory for this process, removed when it exits normally
/// (scripts/fuzz.sh points TMPDIR at a directory it removes itself).
inline const std::string& workDir() {
  static const std::string* dir = [] {
    const char* base = std::getenv("TMPDIR");
    auto* path = new std::string(std::string(base && *base ? base : "/tmp") + "/vantrel-fuzz-XXXXXX");
    if (!::mkdtemp(path->data())) std::abort();
    std::atexit([] {
      std::error_code ec;
      std::filesystem::remove_all(*dir, ec);
    });
    return path;
  }();
  return *dir;
}

inline void writeWhole(const std::string& path, std::string_view data) {
  std::ofstream f(path, std::ios::binary | std::ios::trunc);
  f.write(data.data(), static_cast<std::streamsize>(data.size()));
}

inline std::string readWhole(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
}

}  // namespace vantrel::fuzz
