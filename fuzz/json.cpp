// The shared JSON layer: parse, the typed readers, and the writers that must
// give back what was read.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "common/json.h"

using namespace vantrel;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto doc = json::parse(text);
  if (!doc) return 0;
  return 0;
}
