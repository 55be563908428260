// Entry lines: the one-line text of a Hit in session headers and handoffs
// (id, kind, freshness, a snippet, links, file problems and, when the entry
// needs review, the commands that would settle it), and the rows and
// sections built from such lines. Appends to the caller's string and changes
// nothing in the store. Called by the daemon's header and handoff texts.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "common/error.h"
#include "store/entry.h"
#include "store/store.h"

namespace vantrel::store {

/// Longest snippet of a body, in bytes.
inline constexpr size_t kSnippetLimit = 200;

/// Ids already written in one header, shared by its sections.
using ShownList = std::unordered_set<uint64_t>;

/// The shared review-actions tail of an entry with reference problems:
/// ", refs refresh #<id>, refs move #<id> <old-ref> <new-ref>, refs dismiss #<id> <ref>".
void appendReviewRefActions(std::string& out, uint64_t id);

/// Aged 14 days or more at `now`, or any tracked-file problem. Pinning does
/// not matter here.
bool needsReview(const Hit& h, int64_t now);

/// End of the snippet: at most kSnippetLimit bytes, cut at the first line
/// feed and never inside a UTF-8 character (and never before the body's start).
size_t snippetEnd(std::string_view body);

/// "- #12 [todo, updated 3w ago, stale?, needs review] fix the parser ..." and a line feed.
void writeHeaderLine(std::string& out, const Hit& h, int64_t now);

/// Lines for up to `max` hits in order, skipping those in `exclusion` or in
/// `shown` and adding each written id to `shown`. Returns the lines written.
uint64_t writeHeaderRows(std::string& out, const std::vector<Hit>& hits, const std::vector<Hit>* exclusion,
                         ShownList& shown, int64_t now, uint64_t max);

/// A header section of unpinned entries of one kind: "\n<title> (<total>):\n",
/// up to `max` rows of entries not yet shown and, when `total` exceeds what
/// was fetched, "  …and N more (recall to see them)". Nothing at all when
/// total is 0 or every fetched entry was already shown. Errors: the listing's.
/// `files`: the memo of the request (see collect).
Status writeSection(const Store& s, std::string& out, std::string_view scope, EntryKind kind,
                    std::string_view title, uint64_t total, uint64_t max, int64_t now, ShownList& shown,
                    refs::FileHashes& files);

/// A handoff section: "\n<title>:\n" and one line per hit not in
/// `exclusion`; nothing when there is none. Returns whether it wrote.
bool writeHandoffSection(std::string& out, std::string_view title, const std::vector<Hit>& hits,
                         const std::vector<Hit>* exclusion, int64_t now);

}  // namespace vantrel::store
