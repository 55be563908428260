// The extraction reply: the body a language-model server sends back to a
// sweep, read by extractor::parseReply (the reply object, then its
// "response" text as a second JSON document), and each candidate's kind
// word mapped as the sweep maps it. The same bytes also serve as the
// transcript tail that goes into the request. Checks, beyond not crashing:
// at most kMaxEntries candidates come out, only from JSON, and the request
// body is JSON with a UTF-8 prompt whatever the transcript holds.
#include "common/json.h"
#include "daemon/extractor.h"
#include "daemon/sweep.h"
#include "fuzz_util.h"

using namespace vantrel;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view body = fuzz::bytes(data, size);
  if (auto entries = extractor::parseReply(body)) {
    FUZZ_CHECK(entries->size() <= extractor::kMaxEntries, "at most eight candidates");
    FUZZ_CHECK(json::parse(body).ok(), "a reply taken is JSON");
    for (const extractor::ExtractedEntry& e : *entries) (void)daemon::fuzzyKind(e.kind);
  }

  auto request = json::parse(extractor::requestBody("llama3.2", body));
  FUZZ_CHECK(request.ok(), "the request body is JSON");
  const json::Value* prompt = request->find("prompt");
  FUZZ_CHECK(prompt && prompt->isString(), "the prompt is a string");
  return 0;
}
