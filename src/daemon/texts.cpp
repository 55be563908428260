/*
 * Renders two text summaries of a scope's entries, the state header and the handoff note. Each one
 * collects hit lists through one shared file memo and then writes sections in a fixed order. The
 * header uses a shown list so an entry written in an earlier section is not repeated later. The
 * handoff leaves out entries of its review list from its other sections and ends with cleanup
 * candidates and close-loop steps.
 */
#include "daemon/texts.h"

#include <algorithm>
#include <cstdio>

#include "daemon/cleanup.h"
#include "store/lines.h"

namespace vantrel::daemon {

namespace {

constexpr std::string_view kHeaderTitle = "## agent-vantrel state: ";
constexpr std::string_view kAllScopes = "all scopes";
constexpr std::string_view kPinnedHeading = "\nPinned:\n";
constexpr std::string_view kCurrentTruthHeading = "\nCurrent truth:\n";
constexpr std::string_view kNeedsReviewHeading = "\nNeeds review:\n";
constexpr std::string_view kOpenTodos = "Open todos";
constexpr std::string_view kRecentDecisions = "Recent decisions";

constexpr std::string_view kHandoffTitle = "# For the next agent\n\n";
constexpr std::string_view kScopeLine = "Scope: ";
constexpr std::string_view kNeedsReview = "Needs review";
constexpr std::string_view kCurrentDecisions = "Current decisions";
constexpr std::string_view kOpenRisks = "Open risks and findings";
constexpr std::string_view kDeadEnds = "Dead ends to avoid";
constexpr std::string_view kRelevantArtifacts = "Relevant artifacts";
constexpr std::string_view kNothingMatched = "\nNo active vantrels matched this scope.\n";
constexpr std::string_view kCleanupHeading = "\nCleanup candidates:\n";
constexpr std::string_view kCloseLoop =
    "\nClose loop:\n"
    "- Mark finished todos with `done <id>`.\n"
    "- Confirm durable entries with `touch <id>`.\n"
    "- Resolve stale file refs with `refs refresh`, `refs move`, or `refs dismiss`.\n";

// An empty scope is titled "all scopes".
std::string_view scopeTitle(std::string_view scope) { return scope.empty() ? kAllScopes : scope; }

// Entries of `hits` that are neither in the review list nor shown yet, up to max.
uint64_t countUnshown(const std::vector<Hit>& hits, const std::vector<Hit>& review, const store::ShownList& shown,
                      uint64_t max) {
  // Each hit is compared against the whole review list, and counting stops once max are found.
  uint64_t n = 0;
  for (const Hit& h : hits) {
    if (n >= max) break;
    const bool in_review = std::any_of(review.begin(), review.end(), [&](const Hit& r) { return r.id == h.id; });
    if (!in_review && !shown.count(h.id)) ++n;
  }
  return n;
}

}  // namespace

// Pinned and needs-review lists are capped at kHeaderFixedRows. Decisions and artifacts are capped
// at rows, and the totals feed the section counts.
Result<std::string> headerText(const store::Store& s, std::string_view scope, std::optional<uint64_t> limit,
                               int64_t now) {
  const uint64_t rows = limit.value_or(kHeaderLimit);
  // One memo for every listing of this header: an entry in several sections
  // has its files read once.
  refs::FileHashes files;
  VT_ASSIGN(std::vector<Hit> pinned, store::collect(s, scope, std::nullopt, true, kHeaderFixedRows, files));
  VT_ASSIGN(std::vector<Hit> review, store::collectNeedsReview(s, scope, kHeaderFixedRows, now, files));
  VT_ASSIGN(std::vector<Hit> decisions, store::collect(s, scope, EntryKind::decision, false, rows, files));
  VT_ASSIGN(std::vector<Hit> artifacts, store::collect(s, scope, EntryKind::artifact, false, rows, files));
  const uint64_t todos_total = store::countMatching(s, scope, EntryKind::todo);
  const uint64_t decisions_total = store::countMatching(s, scope, EntryKind::decision);

  std::string out;
  // Nothing to report yields an empty string, with not even a title.
  if (pinned.empty() && review.empty() && decisions.empty() && artifacts.empty() && todos_total == 0 &&
      decisions_total == 0)
    return out;

  out += kHeaderTitle;
  out += scopeTitle(scope);
  out += '\n';

  // shown grows as rows are written, so later sections can skip entries already printed. Pinned
  // and review rows are written with UINT64_MAX as their row limit.
  store::ShownList shown;
  if (!pinned.empty()) {
    out += kPinnedHeading;
    store::writeHeaderRows(out, pinned, nullptr, shown, now, UINT64_MAX);
  }

  // Current truth appears only if at least one row would show. Decisions fill rows first and
  // artifacts get the rest: with rows 5 and 3 unshown decisions, up to 2 artifacts follow. A limit
  // of 0 gives 0 and 0, so the heading is skipped.
  const uint64_t truth_decisions = countUnshown(decisions, review, shown, rows);
  const uint64_t truth_artifacts = countUnshown(artifacts, review, shown, rows - truth_decisions);
  if (truth_decisions + truth_artifacts >= 1) {
    out += kCurrentTruthHeading;
    const uint64_t written = store::writeHeaderRows(out, decisions, &review, shown, now, rows);
    if (written < rows) store::writeHeaderRows(out, artifacts, &review, shown, now, rows - written);
  }

  if (!review.empty()) {
    out += kNeedsReviewHeading;
    store::writeHeaderRows(out, review, nullptr, shown, now, UINT64_MAX);
  }

  VT_TRY(store::writeSection(s, out, scope, EntryKind::todo, kOpenTodos, todos_total, rows, now, shown, files));
  VT_TRY(store::writeSection(s, out, scope, EntryKind::decision, kRecentDecisions, decisions_total, rows, now, shown,
                             files));
  return out;
}

Result<std::string> handoffText(const store::Store& s, std::string_view scope, std::optional<uint64_t> limit,
                                int64_t now, CleanupCache* cache) {
  // A limit of 0 still lists one row per section.
  const uint64_t rows = std::max<uint64_t>(limit.value_or(kHandoffLimit), 1);
  std::string out;
  out += kHandoffTitle;
  out += kScopeLine;
  out += scopeTitle(scope);
  out += '\n';

  refs::FileHashes files;  // one memo for every listing of this handoff
  VT_ASSIGN(std::vector<Hit> review, store::collectNeedsReview(s, scope, rows, now, files));
  VT_ASSIGN(std::vector<Hit> decisions, store::collect(s, scope, EntryKind::decision, std::nullopt, rows, files));
  VT_ASSIGN(std::vector<Hit> todos, store::collect(s, scope, EntryKind::todo, std::nullopt, rows, files));
  VT_ASSIGN(std::vector<Hit> findings, store::collect(s, scope, EntryKind::finding, std::nullopt, rows, files));
  VT_ASSIGN(std::vector<Hit> rejected, store::collect(s, scope, EntryKind::rejected, std::nullopt, rows, files));
  VT_ASSIGN(std::vector<Hit> artifacts, store::collect(s, scope, EntryKind::artifact, std::nullopt, rows, files));

  // `|=` rather than `||` means every section is written, even after one has already written. Each
  // later section receives the review list as its third argument.
  bool any = store::writeHandoffSection(out, kNeedsReview, review, nullptr, now);
  any |= store::writeHandoffSection(out, kCurrentDecisions, decisions, &review, now);
  any |= store::writeHandoffSection(out, kOpenTodos, todos, &review, now);
  any |= store::writeHandoffSection(out, kOpenRisks, findings, &review, now);
  any |= store::writeHandoffSection(out, kDeadEnds, rejected, &review, now);
  any |= store::writeHandoffSection(out, kRelevantArtifacts, artifacts, &review, now);
  // With no section written, the handoff ends with the no-match note and skips the cleanup and
  // close-loop text.
  if (!any) {
    out += kNothingMatched;
    return out;
  }

  const std::vector<std::string> cleanup = cleanupCandidates(s, scope, cache);
  if (!cleanup.empty()) {
    out += kCleanupHeading;
    for (const std::string& line : cleanup) {
      out += "- ";
      out += line;
      out += '\n';
    }
  }
  out += kCloseLoop;
  return out;
}

}  // namespace vantrel::daemon
