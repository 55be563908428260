// model.safetensors as a model directory supplies it: loadModelFromBytes
// with a small fixed tokenizer.json, then pooling texts with the loaded
// table (F32, I8 or TQ4 rows) and the model fingerprint. Nothing may read
// outside the file's bytes, whatever its header claims.
#include <string>

#include "embedding/model.h"
#include "embedding/safetensors.h"
#include "fuzz_util.h"
#include "model_util.h"

using namespace vantrel;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // The fuzzer's own buffer is exactly the input's size: a read one byte
  // past it is reported.
  std::string_view file = fuzz::bytes(data, size);
  for (bool normalize : {true, false}) {
    auto m = loadModelFromBytes(fuzz::kSmallTokenizer, file, normalize);
    if (!m) continue;
    fuzz::embedWith(*m, "the files, indexing. é [UNK] unknown words");
    fuzz::embedWith(*m, "");
  }
  return 0;
}
