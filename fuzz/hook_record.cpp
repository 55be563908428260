// The hook's event record: what an agent writes to "hook <Event>" on
// standard input, read by hooks::parseInput, then the steps that follow it
// without a daemon: scope detection from the record's "cwd", the sweep tail
// and the one output line. Checks, beyond not crashing: the record reader
// agrees with the JSON layer (a record it takes is valid JSON; a JSON object
// whose five keys hold strings, byte arrays or null is a record it takes,
// with the same values), and the output line is JSON.
#include <cmath>
#include <optional>
#include <string>

#include "cli/scope.h"
#include "common/json.h"
#include "fuzz_util.h"
#include "harness/hooks.h"

using namespace vantrel;

namespace {

constexpr std::string_view kKeys[] = {"hook_event_name", "prompt", "cwd", "source", "transcript_path"};

std::optional<std::string>* field(hooks::HookInput& in, size_t i) {
  std::optional<std::string>* all[] = {&in.hook_event_name, &in.prompt, &in.cwd, &in.source, &in.transcript_path};
  return all[i];
}

/// Whether the document holds a number beyond a double's range anywhere.
/// The record reader refuses such a record as unreadable input (no agent
/// writes one), where the JSON layer keeps the number's text.
bool holdsNumberBeyondDouble(const json::Value& v) {
  if (v.type == json::Type::Number) {
    auto d = json::readF64(v);
    return d && std::isinf(*d);
  }
  for (const json::Value& item : v.items)
    if (holdsNumberBeyondDouble(item)) return true;
  for (const auto& m : v.members)
    if (holdsNumberBeyondDouble(m.second)) return true;
  return false;
}

/// What the record reader should make of a parsed document: none when it
/// must refuse it. Only decided for documents without repeated keys.
std::optional<hooks::HookInput> expected(const json::Value& doc) {
  if (!doc.isObject()) return std::nullopt;
  hooks::HookInput in;
  for (size_t i = 0; i < 5; ++i) {
    const json::Value* v = doc.find(kKeys[i]);
    if (!v || v->isNull()) continue;
    if (v->isObject()) return std::nullopt;
    auto s = json::readString(*v);
    if (!s) return std::nullopt;
    *field(in, i) = std::move(*s);
  }
  return in;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view input = fuzz::bytes(data, size);
  auto record = hooks::parseInput(input);
  auto doc = json::parse(input);

  if (record) {
    FUZZ_CHECK(doc.ok() || doc.error() == Error::DuplicateField || doc.error() == Error::NestingTooDeep,
               "a record the hook takes is JSON");
  }
  if (doc) {
    std::optional<hooks::HookInput> want = expected(*doc);
    if (want.has_value() != record.ok())
      FUZZ_CHECK(!record.ok() && holdsNumberBeyondDouble(*doc), "the hook and the JSON layer agree on the record");
    if (want && record) {
      for (size_t i = 0; i < 5; ++i) FUZZ_CHECK(*field(*want, i) == *field(*record, i), "same field values");
    }
  }
  if (!record) return 0;

  Env env;
  scope::DetectedScope sc = scope::detect(env, record->cwd ? std::optional<std::string_view>(*record->cwd)
                                                           : std::nullopt);
  (void)sc;
  (void)hooks::sweepTail(record->prompt.value_or(""));
  std::string line = hooks::outputLine("UserPromptSubmit", record->prompt.value_or(""));
  FUZZ_CHECK(!line.empty() && line.back() == '\n', "the output line ends with a newline");
  line.pop_back();
  FUZZ_CHECK(json::parse(line).ok(), "the output line is JSON");
  return 0;
}
