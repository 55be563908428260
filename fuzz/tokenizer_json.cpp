// tokenizer.json as a model directory supplies it: parseTokenizerJson, then
// tokenizing texts with the result and loading it with a small table.
// Checks, beyond not crashing: the tokenizer's own single-pass reader agrees
// with the JSON layer (numbers past a double's range aside, which only the
// JSON layer refuses): on every document the JSON layer reads, the same
// verdict, and when it is taken, the same vocabulary, unknown token and
// word limit.
#include <optional>
#include <string>

#include "common/json.h"
#include "embedding/tokenizer.h"
#include "fuzz_util.h"
#include "model_util.h"

using namespace vantrel;

namespace {

/// An integer literal without fraction or exponent in [0, max].
bool integerIn(const json::Value& v, uint64_t max, uint64_t* out) {
  if (!v.isNumber()) return false;
  std::string_view t = v.text;
  bool neg = !t.empty() && t[0] == '-';
  if (neg) t.remove_prefix(1);
  if (t.empty()) return false;
  uint64_t x = 0;
  bool big = false;
  for (char c : t) {
    if (c < '0' || c > '9') return false;
    uint64_t d = static_cast<uint64_t>(c - '0');
    if (x > (UINT64_MAX - d) / 10) big = true;
    else x = x * 10 + d;
  }
  if (neg && (x != 0 || big)) return false;
  if (big || x > max) return false;
  *out = x;
  return true;
}

struct Expected {
  Error error = Error::BadTokenizerJson;
  bool ok = false;
  uint32_t unk_id = 0;
  uint64_t max_chars = kDefaultMaxInputCharsPerWord;
};

/// The verdict of the tokenizer rules on a tree the JSON layer read.
Expected expected(const json::Value& doc) {
  Expected e;
  const json::Value* model = doc.find("model");
  if (!model || !model->isObject()) return e;
  const json::Value* type = model->find("type");
  if (!type) return e;
  if (!type->isString() || type->text != "WordPiece") {
    e.error = Error::UnsupportedTokenizer;
    return e;
  }
  const json::Value* vocab = model->find("vocab");
  if (!vocab || !vocab->isObject()) return e;
  for (const json::Member& m : vocab->members) {
    uint64_t id;
    if (!integerIn(m.second, 0xFFFFFFFFu, &id)) return e;
  }
  const json::Value* unk = model->find("unk_token");
  std::string unk_name = unk && unk->isString() ? unk->text : "[UNK]";
  const json::Value* unk_entry = vocab->find(unk_name);
  if (!unk_entry) return e;
  uint64_t unk_id = 0;
  integerIn(*unk_entry, 0xFFFFFFFFu, &unk_id);
  e.unk_id = static_cast<uint32_t>(unk_id);
  if (const json::Value* mc = model->find("max_input_chars_per_word"); mc && mc->isNumber()) {
    uint64_t v = 0;
    std::string_view t = mc->text;
    bool digits = !t.empty() && t.find_first_not_of("0123456789", t[0] == '-' ? 1 : 0) == std::string_view::npos &&
                  t != "-";
    if (digits && t[0] != '-') {
      // A literal past 64 bits means no limit.
      if (!integerIn(*mc, UINT64_MAX, &v)) v = UINT64_MAX;
      if (v > 0) e.max_chars = v;
    }
  }
  e.ok = true;
  return e;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text = fuzz::bytes(data, size);
  auto tok = parseTokenizerJson(text);
  auto doc = json::parse(text);

  if (tok) FUZZ_CHECK(doc.ok(), "a tokenizer.json the reader takes is JSON");
  if (doc) {
    Expected want = expected(*doc);
    FUZZ_CHECK(want.ok == tok.ok(), "the tokenizer reader and the JSON layer agree");
    if (!want.ok) {
      FUZZ_CHECK(tok.error() == want.error, "the same error");
    } else {
      FUZZ_CHECK(tok->unk_id == want.unk_id, "the same unknown id");
      FUZZ_CHECK(tok->max_input_chars_per_word == want.max_chars, "the same word limit");
      const json::Value& vocab = *doc->find("model")->find("vocab");
      FUZZ_CHECK(tok->vocab.count == vocab.members.size(), "the same vocabulary size");
      for (const json::Member& m : vocab.members) {
        const uint32_t* id = vocabFind(tok->vocab, m.first);
        uint64_t want_id = 0;
        integerIn(m.second, 0xFFFFFFFFu, &want_id);
        FUZZ_CHECK(id && *id == want_id, "the same vocabulary");
      }
    }
  }
  if (!tok) return 0;

  (void)tokenize(*tok, "The files, indexing. Tëst ##s [UNK] 中文 \xff\xfe end");
  (void)tokenize(*tok, text.substr(0, 4096));
  static const std::string model_file = fuzz::smallModelFile();
  if (auto m = loadModelFromBytes(text, model_file, true)) fuzz::embedWith(*m, "the files index");
  return 0;
}
