/*
 * Renders Hits as one-line text for session headers and handoffs. writeHeaderLine builds each line
 * from the kind, freshness text, a snippet cut by snippetEnd, supersede link, up to two file
 * problems and, when needsReview holds, the commands that would settle the entry. writeHeaderRows
 * and writeSection share a ShownList across a header's sections, so an entry appears at most once
 * per header. writeSection fetches a few extra hits through collect to make up for ones already
 * shown. writeHandoffSection writes every hit not excluded, with its title only when at least one
 * line follows.
 */
#include "store/lines.h"

#include <algorithm>
#include <charconv>

namespace vantrel::store {

namespace {

constexpr std::string_view kEllipsis = "\xE2\x80\xA6";  // U+2026
constexpr std::string_view kNeedsReview = ", needs review";
constexpr std::string_view kMoreHead = "  \xE2\x80\xA6" "and ";
constexpr std::string_view kMoreTail = " more (recall to see them)\n";
constexpr std::string_view kBranchMark = "/branch/";
constexpr size_t kStatusesShown = 2;

void appendU64(std::string& out, uint64_t v) {
  char buf[24];
  // 24 bytes hold the 20 digits of the largest uint64_t, so to_chars cannot run short here.
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  out.append(buf, r.ptr);
}

bool isContinuation(unsigned char c) { return c >= 0x80 && c <= 0xBF; }

// The exclusion list as a set: with a huge limit both lists may hold every entry.
std::unordered_set<uint64_t> idSet(const std::vector<Hit>* hits) {
  std::unordered_set<uint64_t> ids;
  if (hits)
    for (const Hit& h : *hits) ids.insert(h.id);
  return ids;
}

void appendStatus(std::string& out, const RefStatus& st) {
  out += st.status;
  out += ": ";
  out += st.ref;
  if (st.suggestion) {
    out += " -> ";
    out += *st.suggestion;
  }
}

}  // namespace

void appendReviewRefActions(std::string& out, uint64_t id) {
  out += ", refs refresh #";
  appendU64(out, id);
  out += ", refs move #";
  appendU64(out, id);
  out += " <old-ref> <new-ref>, refs dismiss #";
  appendU64(out, id);
  out += " <ref>";
}

bool needsReview(const Hit& h, int64_t now) { return isStale(freshnessTime(h), now) || !h.ref_statuses.empty(); }

size_t snippetEnd(std::string_view body) {
  size_t end = std::min(body.size(), kSnippetLimit);
  const size_t lf = body.substr(0, end).find('\n');
  // Example: "fix the parser\nmore text" ends at 14, before the line feed. A 300-byte single line
  // ends at 200, then steps back if that byte continues a character.
  if (lf != std::string_view::npos) end = lf;
  // Step back to a character's first byte; a body that starts with stray
  // continuation bytes stops at its start (an empty snippet).
  while (end > 0 && end < body.size() && isContinuation(static_cast<unsigned char>(body[end]))) --end;
  return end;
}

void writeHeaderLine(std::string& out, const Hit& h, int64_t now) {
  const bool review = needsReview(h, now);
  out += "- #";
  appendU64(out, h.id);
  out += " [";
  out += kindName(h.kind);
  out += ", ";
  out += formatFreshness(h.created_at, h.updated_at, h.confirmed_at, now);
  // The review mark goes inside the bracket, right after the freshness text.
  if (review) out += kNeedsReview;
  out += "] ";
  const size_t end = snippetEnd(h.body);
  out.append(h.body, 0, end);
  if (end < h.body.size()) out += kEllipsis;
  if (h.supersedes) {
    out += " (supersedes #";
    appendU64(out, *h.supersedes);
    out += ')';
  }
  if (!h.ref_statuses.empty()) {
    out += " [refs ";
    // Only the first two problems are listed. Example: five statuses give two entries and then ",
    // +3".
    const size_t shown = std::min(h.ref_statuses.size(), kStatusesShown);
    for (size_t i = 0; i < shown; ++i) {
      if (i) out += ", ";
      appendStatus(out, h.ref_statuses[i]);
    }
    if (h.ref_statuses.size() > kStatusesShown) {
      out += ", +";
      appendU64(out, h.ref_statuses.size() - kStatusesShown);
    }
    out += ']';
  }
  if (review) {
    out += " [actions: touch #";
    appendU64(out, h.id);
    out += ", supersede #";
    appendU64(out, h.id);
    if (h.kind == EntryKind::todo) {
      out += ", done #";
      appendU64(out, h.id);
    }
    if (!h.ref_statuses.empty()) appendReviewRefActions(out, h.id);
    out += ']';
  }
  // Any scope containing "/branch/" anywhere gets the tag.
  if (h.scope.find(kBranchMark) != std::string::npos) out += " [branch]";
  out += '\n';
}

uint64_t writeHeaderRows(std::string& out, const std::vector<Hit>& hits, const std::vector<Hit>* exclusion,
                         ShownList& shown, int64_t now, uint64_t max) {
  const std::unordered_set<uint64_t> excluded = idSet(exclusion);
  uint64_t count = 0;
  for (const Hit& h : hits) {
    if (count >= max) break;
    // Skipped hits do not count toward max. A hit written here is recorded so later sections of
    // the same header skip it.
    if (excluded.count(h.id) || shown.count(h.id)) continue;
    shown.insert(h.id);
    writeHeaderLine(out, h, now);
    ++count;
  }
  return count;
}

Status writeSection(const Store& s, std::string& out, std::string_view scope, EntryKind kind,
                    std::string_view title, uint64_t total, uint64_t max, int64_t now, ShownList& shown,
                    refs::FileHashes& files) {
  if (total == 0) return {};
  // A caller may pass any max: the look-ahead saturates instead of wrapping.
  uint64_t fetch = shown.size();
  // Fetches shown.size() + max + 8 so that enough remain after skipping hits already shown.
  // Example: 3 shown and max 5 gives 16, then capped at total.
  if (__builtin_add_overflow(fetch, max, &fetch) || __builtin_add_overflow(fetch, uint64_t{8}, &fetch))
    fetch = UINT64_MAX;
  fetch = std::min(total, fetch);
  VT_ASSIGN(std::vector<Hit> hits, collect(s, scope, kind, false, fetch, files));
  // When every fetched hit was already written, even the title is left out.
  if (std::all_of(hits.begin(), hits.end(), [&](const Hit& h) { return shown.count(h.id) > 0; })) return {};
  out += '\n';
  out += title;
  out += " (";
  appendU64(out, total);
  out += "):\n";
  // No exclusion list here; only the shared ShownList filters.
  writeHeaderRows(out, hits, nullptr, shown, now, max);
  // The count covers entries never fetched, not fetched ones skipped as shown. Example: total 30,
  // fetched 16, gives "and 14 more".
  if (total > hits.size()) {
    out += kMoreHead;
    appendU64(out, total - hits.size());
    out += kMoreTail;
  }
  return {};
}

bool writeHandoffSection(std::string& out, std::string_view title, const std::vector<Hit>& hits,
                         const std::vector<Hit>* exclusion, int64_t now) {
  const std::unordered_set<uint64_t> excluded = idSet(exclusion);
  bool wrote = false;
  for (const Hit& h : hits) {
    if (excluded.count(h.id)) continue;
    // The title is written lazily, just before the first hit that survives exclusion.
    if (!wrote) {
      out += '\n';
      out += title;
      out += ":\n";
      wrote = true;
    }
    writeHeaderLine(out, h, now);
  }
  return wrote;
}

}  // namespace vantrel::store
