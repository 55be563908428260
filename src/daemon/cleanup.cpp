#include "daemon/cleanup.h"

#include <cstdio>

#include "daemon/recall.h"
#include "daemon/texts.h"

namespace vantrel::daemon {

struct CleanupState {
  std::string scope;
};

CleanupCache::CleanupCache() = default;
CleanupCache::~CleanupCache() = default;

namespace {

std::string duplicateLine(uint64_t a, uint64_t b, float score) {
  char buf[160];
  std::snprintf(buf, sizeof buf, "#%llu and #%llu look like duplicates (score %.2f); consider `supersede`.",
                static_cast<unsigned long long>(std::min(a, b)), static_cast<unsigned long long>(std::max(a, b)),
                static_cast<double>(score));
  return buf;
}

std::string todoLine(uint64_t todo, uint64_t other, EntryKind kind) {
  std::string out = "todo #" + std::to_string(todo) + " may already be addressed by #" + std::to_string(other) + " (";
  out += kindName(kind);
  out += "); verify and `done " + std::to_string(todo) + "`.";
  return out;
}

std::vector<const Entry*> liveInScope(const store::Store& s, std::string_view scope) {
  std::vector<const Entry*> list;
  for (const Entry& e : s.entries)
    if (e.live() && scopeMatches(scope, e.scope)) list.push_back(&e);
  return list;
}

}  // namespace

std::vector<std::string> cleanupReference(const store::Store& s, std::string_view scope) {
  std::vector<std::string> lines;
  const std::vector<const Entry*> list = liveInScope(s, scope);
  for (size_t a = 0; a < list.size() && lines.size() < kCleanupLines; ++a) {
    for (size_t b = a + 1; b < list.size() && lines.size() < kCleanupLines; ++b) {
      const std::vector<float>& va = list[a]->embedding;
      const std::vector<float>& vb = list[b]->embedding;
      if (va.empty() || va.size() != vb.size()) continue;
      const float d = dotSequential(va.data(), vb.data(), va.size());
      if (d >= kCleanupDuplicate) lines.push_back(duplicateLine(list[a]->id, list[b]->id, d));
    }
  }
  for (const Entry* t : list) {
    if (lines.size() >= kCleanupLines) break;
    if (t->kind != EntryKind::todo) continue;
    const Entry* best = nullptr;
    float best_score = 0.0f;
    for (const Entry* o : list) {
      if (o->kind == EntryKind::todo || o->id <= t->id || o->embedding.size() != t->embedding.size()) continue;
      const float d = dotSequential(t->embedding.data(), o->embedding.data(), t->embedding.size());
      if (d >= kCleanupAddressed && d < kCleanupDuplicate && (!best || d >= best_score)) {
        best = o;
        best_score = d;
      }
    }
    if (best) lines.push_back(todoLine(t->id, best->id, best->kind));
  }
  return lines;
}

std::vector<std::string> cleanupCandidates(const store::Store& s, std::string_view scope, CleanupCache* cache) {
  (void)cache;
  return cleanupReference(s, scope);
}

}  // namespace vantrel::daemon
