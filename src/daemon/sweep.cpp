/*
 * Turns a transcript tail into new entries. A language-model server proposes candidates, and each
 * one is filtered by size, given a kind, embedded, and recorded unless the scope already holds a
 * near duplicate. Extraction and embedding run without the store lock; only recordIfNew takes it.
 */
#include "daemon/sweep.h"

#include <mutex>
#include <new>
#include <optional>
#include <string>
#include <utility>

#include "daemon/extractor.h"
#include "embedding/embedder.h"
#include "store/store.h"

namespace vantrel::daemon {

// The word is lowercased in ASCII and cut to kKindWordPrefix bytes. The needles are tried in table
// order and the first hit wins: "found a decision", failing the exact test, matches deci before
// found and gives decision.
EntryKind fuzzyKind(std::string_view word) {
  std::string w(word.substr(0, kKindWordPrefix));
  for (char& ch : w)
    if (ch >= 'A' && ch <= 'Z') ch = static_cast<char>(ch - 'A' + 'a');
  if (std::optional<EntryKind> exact = kindFromString(w)) return *exact;
  static constexpr std::pair<std::string_view, EntryKind> kTests[] = {
      {"reject", EntryKind::rejected}, {"dead", EntryKind::rejected}, {"todo", EntryKind::todo},
      {"deci", EntryKind::decision},   {"find", EntryKind::finding},  {"found", EntryKind::finding},
  };
  for (const auto& [needle, kind] : kTests)
    if (w.find(needle) != std::string::npos) return kind;
  return EntryKind::note;
}

// Holding the exclusive lock across the test and the insert keeps another writer from recording
// the same entry in between. A failed duplicate test also returns false, recording nothing.
bool recordIfNew(DaemonContext& ctx, std::string_view scope, EntryKind kind, std::string_view body,
                 std::vector<float> vector, float threshold) {
  std::unique_lock lock(ctx.store_lock);
  Result<std::optional<store::Neighbour>> dup = nearDuplicate(*ctx.store, vector, scope, threshold);
  if (!dup || dup->has_value()) return false;
  NewEntry e;
  e.scope = std::string(scope);
  e.body = std::string(body);
  e.author = std::string(kSweepAuthor);
  e.embedding = std::move(vector);
  e.kind = kind;
  return store::record(*ctx.store, e).ok();
}

Result<protocol::DaemonResponse> opSweep(DaemonContext& ctx, const protocol::DaemonRequest& req) {
  if (!req.text) return protocol::errorResponse(kSweepNeedsText);
  const std::string scope = req.scope.value_or(std::string());
  // Every entry of the sweep would carry it: refused as "record" refuses it.
  if (auto refused = entryOverBounds(scope, {}, {})) return protocol::errorResponse(*refused);
  try {
    extractor::ExtractSettings settings;
    settings.url = ctx.config.extract_url;
    settings.model = ctx.config.extract_model;
    const std::vector<extractor::ExtractedEntry> candidates = extractor::extract(settings, *req.text);

    uint64_t recorded = 0;
    for (const extractor::ExtractedEntry& c : candidates) {
      if (c.body.size() < kMinSweepBody) continue;
      // As "record" refuses it: a body no reply could carry whole.
      if (protocol::wireSize(c.body) > protocol::kMaxBodyBytes) continue;
      const EntryKind kind = fuzzyKind(c.kind);
      Result<std::vector<float>> vector = embed(*ctx.embedder, c.body);
      // A candidate whose embedding fails is skipped; the rest still go on.
      if (!vector) continue;
      if (recordIfNew(ctx, scope, kind, c.body, std::move(*vector), ctx.config.sweep_dedup)) ++recorded;
    }

    protocol::DaemonResponse r;
    r.ok = true;
    r.version = std::string(kVersion);
    r.count = recorded;
    return r;
  } catch (const std::bad_alloc&) {
    return Error::OutOfMemory;
  }
}

}  // namespace vantrel::daemon
