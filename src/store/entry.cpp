/*
 * Maps entry kinds to their names and back, decides whether an entry's scope is visible from a
 * query scope, and turns an entry's age into short freshness text. formatFreshness gets its age
 * from ageSeconds, so timestamps at any extreme produce a saturated age and never overflow.
 */
#include "store/entry.h"

#include <array>

namespace vantrel {

namespace {
constexpr std::array<std::string_view, 6> kKindNames = {"decision", "finding", "rejected",
                                                         "todo",     "artifact", "note"};
}  // namespace

std::string_view kindName(EntryKind k) {
  auto i = static_cast<size_t>(k);
  // Any value past the table falls back to "note" and is never used to index out of bounds.
  return i < kKindNames.size() ? kKindNames[i] : std::string_view("note");
}

std::optional<EntryKind> kindFromString(std::string_view name) {
  for (size_t i = 0; i < kKindNames.size(); ++i)
    if (kKindNames[i] == name) return static_cast<EntryKind>(i);
  return std::nullopt;
}

bool scopeMatches(std::string_view q, std::string_view e) {
  if (q.empty() || e.empty() || q == e) return true;
  // Example: query "repo:x/branch/b" sees entry scope "repo:x" because the byte after the prefix
  // is '/'. Query "repo:xy" does not see it.
  return q.size() > e.size() && q.substr(0, e.size()) == e && q[e.size()] == '/';
}

int64_t ageSeconds(int64_t now, int64_t t) {
  int64_t d;
  if (!__builtin_sub_overflow(now, t, &d)) return d;
  // Subtraction overflows only when the signs differ. A negative t means the true age is above the
  // maximum, otherwise it is below the minimum.
  return t < 0 ? INT64_MAX : INT64_MIN;
}

std::string formatFreshness(int64_t created_at, int64_t updated_at, std::optional<int64_t> confirmed_at,
                            int64_t now) {
  int64_t t = confirmed_at ? *confirmed_at : updated_at;
  int64_t d = ageSeconds(now, t);
  // A confirmation wins. "updated" is used only when updated_at is strictly later than created_at.
  std::string out = confirmed_at ? "confirmed " : updated_at > created_at ? "updated " : "created ";
  if (d <= 59) {
    out += "just now";
    return out;
  }
  // Example: d = 7200 gives "2h ago". d = 1209600 gives "2w ago, stale?". Negative ages, from
  // times in the future, all read "just now".
  if (d < 3'600) out += std::to_string(d / 60) + "m ago";
  else if (d < 86'400) out += std::to_string(d / 3'600) + "h ago";
  else if (d < 604'800) out += std::to_string(d / 86'400) + "d ago";
  else out += std::to_string(d / 604'800) + "w ago";
  if (d >= kStaleSeconds) out += ", stale?";
  return out;
}

}  // namespace vantrel
