// The state file: statefile::parse on the input, then store::load reading
// it from disk into a store as the daemon's start-up does (a stand-in
// embedder for the bodies whose vectors cannot be reused). Checks, beyond
// not crashing: the file's own reader takes only JSON the JSON layer takes
// too (numbers past a double's range aside), with the same entries; and a file the store loaded and wrote back
// loads again with the same entries (every restart of the daemon starts).
#include <cstring>
#include <string>
#include <vector>

#include "common/json.h"
#include "common/wyhash.h"
#include "fuzz_util.h"
#include "store/state_file.h"
#include "store/store.h"

using namespace vantrel;

namespace {

constexpr uint64_t kFingerprint = 42;

struct World {
  /// The fixed rotation costs a second to build under the sanitizers, so it
  /// is built once and lent to each store's empty index.
  std::vector<float> rotation;
  std::string path;
};

World& world() {
  static World* w = [] {
    auto* x = new World;
    x->rotation = index::init()->rotation;
    x->path = fuzz::workDir() + "/state.json";
    return x;
  }();
  return *w;
}

Status fakeEmbed(std::string_view body, float* out) {
  std::memset(out, 0, sizeof(float) * store::kDim);
  out[wyhash(body, 0) % store::kDim] = 1.0f;
  return {};
}

/// Loads the file at the world's path into a fresh store and hands the
/// store to `then` while the rotation is lent to it.
template <class F>
Status loadAnd(F&& then) {
  World& w = world();
  store::Store s;
  s.state_path = w.path;
  s.temp_path = w.path + ".tmp";
  s.embedder_fingerprint = kFingerprint;
  s.clock = [] { return int64_t{1'760'000'000}; };
  s.index.rotation.swap(w.rotation);
  s.index.rotated.resize(index::kDim);
  Status st = store::load(s, fakeEmbed);
  if (st) then(s);
  s.index.rotation.swap(w.rotation);
  return st;
}

bool sameEntry(const Entry& a, const Entry& b) {
  return a.id == b.id && a.created_at == b.created_at && a.updated_at == b.updated_at &&
         a.confirmed_at == b.confirmed_at && a.kind == b.kind && a.scope == b.scope && a.body == b.body &&
         a.refs == b.refs && a.author == b.author && a.supersedes == b.supersedes &&
         a.superseded_by == b.superseded_by && a.resolved == b.resolved && a.pinned == b.pinned &&
         a.ref_states.size() == b.ref_states.size() && a.embedding.size() == b.embedding.size() &&
         std::memcmp(a.embedding.data(), b.embedding.data(), a.embedding.size() * sizeof(float)) == 0;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text = fuzz::bytes(data, size);

  auto snap = statefile::parse(text);
  if (snap) {
    auto doc = json::parse(text);
    FUZZ_CHECK(doc.ok(), "a state file the reader takes is JSON");
    const json::Value* entries = doc->find("entries");
    FUZZ_CHECK(entries && entries->isArray() && entries->items.size() == snap->entries.size(),
               "the same entries as the JSON layer sees");
    auto next = json::readU64(*doc->find("next_id"));
    FUZZ_CHECK(next.ok() && *next == snap->next_id, "the same next id");
  }

  World& w = world();
  fuzz::writeWhole(w.path, text);
  std::vector<Entry> first;
  uint64_t first_next = 0;
  Status loaded = loadAnd([&](store::Store& s) {
    first = s.entries;
    first_next = s.next_id;
    FUZZ_CHECK(store::persist(s).ok(), "a loaded store writes its file");
  });
  if (!loaded) return 0;
  FUZZ_CHECK(snap.ok(), "the store loads only what the reader takes");

  Status again = loadAnd([&](store::Store& s) {
    FUZZ_CHECK(s.next_id == first_next, "the next id survives a restart");
    FUZZ_CHECK(s.entries.size() == first.size(), "every entry survives a restart");
    for (size_t i = 0; i < first.size(); ++i) FUZZ_CHECK(sameEntry(s.entries[i], first[i]), "entry survives a restart");
  });
  FUZZ_CHECK(again.ok(), "a file the store wrote loads again");
  return 0;
}
