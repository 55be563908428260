// The shared JSON layer (common/json.h): every reader of the program's own
// formats stands on parse and the typed readers. Checks, beyond not
// crashing: a parsed tree written back parses to the same tree; a number a
// typed reader accepts is written in a form it reads back unchanged; any
// byte string written with writeString reads back as the same bytes, and
// the lossy form is always valid UTF-8 JSON.
#include <cmath>
#include <cstring>

#include "common/json.h"
#include "fuzz_util.h"

using namespace vantrel;

namespace {

bool sameBits(float a, float b) { return std::memcmp(&a, &b, sizeof a) == 0; }

void checkScalar(const json::Value& v) {
  if (auto u = json::readU64(v)) {
    std::string w;
    json::writeU64(w, *u);
    auto back = json::parseU64Literal(w);
    FUZZ_CHECK(back && *back == *u, "u64 round trip");
  }
  if (auto i = json::readI64(v)) {
    std::string w;
    json::writeI64(w, *i);
    auto back = json::parseI64Literal(w);
    FUZZ_CHECK(back && *back == *i, "i64 round trip");
  }
  if (auto f = json::readF32(v)) {
    std::string w;
    json::writeF32(w, *f);
    auto doc = json::parse(w);
    FUZZ_CHECK(doc.ok(), "writeF32 output is JSON");
    auto back = json::readF32(*doc);
    FUZZ_CHECK(back.ok(), "writeF32 output reads back");
    FUZZ_CHECK(std::isnan(*f) ? std::isnan(*back) : sameBits(*back, *f), "f32 round trip");
  }
  (void)json::readF64(v);
  (void)json::readBool(v);
  (void)json::readString(v);
}

void walk(const json::Value& v) {
  checkScalar(v);
  for (const json::Value& item : v.items) walk(item);
  for (const json::Member& m : v.members) walk(m.second);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text = fuzz::bytes(data, size);

  if (auto doc = json::parse(text)) {
    std::string out = json::dump(*doc);
    auto again = json::parse(out);
    FUZZ_CHECK(again.ok(), "dump output parses");
    FUZZ_CHECK(*again == *doc, "dump/parse round trip");
    walk(*doc);
    std::string lossy = json::dump(*doc, true);
    FUZZ_CHECK(json::parse(lossy).ok(), "lossy dump parses");
  }

  // Arbitrary bytes as a string of the program's formats.
  std::string w;
  json::writeString(w, text);
  auto sv = json::parse(w);
  FUZZ_CHECK(sv.ok(), "writeString output parses");
  auto s = json::readString(*sv);
  FUZZ_CHECK(s.ok() && *s == text, "writeString/readString round trip");

  std::string l;
  json::writeStringLossy(l, text);
  auto lv = json::parse(l);
  FUZZ_CHECK(lv.ok() && lv->isString(), "lossy string parses as a string");
  FUZZ_CHECK(json::isValidUtf8(lv->text), "lossy string is valid UTF-8");
  FUZZ_CHECK(json::isValidUtf8(text) == (lv->text == text), "lossy form changes exactly invalid text");
  return 0;
}
