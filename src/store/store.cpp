/*
 * Holds entries in three parallel vectors (entries, texts, tags) kept in step with position, which
 * maps each id to its slot, and mirrors their vectors in a search index. Mutations change memory
 * first and then call persist, which rewrites the whole state file from each entry's cached head
 * and tail text; record, resolve, touch, setPinned and refreshRefs restore the earlier values when
 * that write fails. load reads and parses the file, re-embeds entries whose stored vectors cannot
 * be reused, and then builds the index or only prepares it, in which case finishIndex must follow.
 * Queries scan live entries or search the index, filter by scope, and order results newest first.
 */
#include "store/store.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <new>

#include "common/os.h"
#include "store/refs.h"
#include "store/state_file.h"

namespace vantrel::store {

namespace {

// The reminder text is this head, the prompt count, then this tail.
constexpr std::string_view kReminderHead = "agent-vantrel: ";
constexpr std::string_view kReminderTail =
    " user prompts since the last state write. If this investigation produced a decision, finding, rejected "
    "path, or todo, record it.";
// Example for promptActivity: reminders come at the 4th and 8th prompt since the last write, and
// none at the 5th to 7th.
constexpr uint64_t kReminderEvery = 4;
// Size of every search context, and the most results asked for when recall has a scope to filter
// by.
constexpr size_t kRecallPool = 64;

// A clock set on the store replaces the system's seconds.
int64_t now(const Store& s) { return s.clock ? s.clock() : os::nowSeconds(); }

Entry* findMut(Store& s, uint64_t id) {
  auto it = s.position.find(id);
  return it == s.position.end() ? nullptr : &s.entries[it->second];
}

// A fresh layout value; process-wide, so two stores never share one.
uint64_t nextLayout() {
  // The first call returns 1, and every later call returns a larger value.
  static std::atomic<uint64_t> counter{0};
  return ++counter;
}

// Scopes are numbered in order of first appearance and never renumbered. Scopes "a", "b", "a" get
// 0, 1, 0.
EntryTag tagOf(Store& s, const Entry& e) {
  auto [it, added] = s.scope_numbers.try_emplace(e.scope, static_cast<uint32_t>(s.scopes.size()));
  if (added) s.scopes.push_back(e.scope);
  return EntryTag{it->second, e.kind, e.live()};
}

// Re-renders the changed part of an entry's cached file text and its tag.
void refreshHead(Store& s, const Entry& e) {
  // at() throws for an unknown id, so the entry must already be adopted.
  const size_t at = s.position.at(e.id);
  std::string& head = s.texts[at].head;
  head.clear();
  statefile::appendEntryHead(head, e);
  // Only live is refreshed, because no mutation here changes an entry's scope or kind.
  s.tags[at].live = e.live();
}

// A new entry has both texts in memory and no span in a kept file.
EntryText textOf(const Entry& e) {
  EntryText t;
  statefile::appendEntryHead(t.head, e);
  statefile::appendEntryTail(t.tail, e.embedding);
  return t;
}

// Appends an entry that is already in the index.
void adopt(Store& s, Entry&& e, EntryText&& text) {
  // The slot is taken before the push, so it is the index the entry is about to occupy.
  s.position.emplace(e.id, s.entries.size());
  s.tags.push_back(tagOf(s, e));
  s.entries.push_back(std::move(e));
  s.texts.push_back(std::move(text));
  s.layout = nextLayout();
}

// Takes the last entry back out (a record undone).
void dropLast(Store& s) {
  // Valid only right after the adopt it undoes, while that entry is still last.
  s.position.erase(s.entries.back().id);
  s.entries.pop_back();
  s.texts.pop_back();
  s.tags.pop_back();
  s.layout = nextLayout();
}

// Every entry's vector, in the store's order: what the index is built from.
std::vector<index::Vector> indexVectors(const Store& s) {
  std::vector<index::Vector> out;
  out.reserve(s.entries.size());
  // The order matches the slots, so the index is built in the store's order.
  for (const Entry& e : s.entries) out.push_back({e.id, e.embedding});
  return out;
}

// Once forgotten entries fill half the index, searches walk mostly removed
// nodes and miss live ones; rebuilding from the entries gives the index a
// restart would build. Without memory for it the old index serves on.
void compactIndex(Store& s) {
  if (!index::wantsRebuild(s.index)) return;
  try {
    (void)index::rebuild(s.index, indexVectors(s));
  } catch (const std::bad_alloc&) {
  }
}

// A stored vector is used only with exactly kDim finite values; otherwise load re-embeds the body.
bool usableVector(const std::vector<float>& v) {
  if (v.size() != kDim) return false;
  for (float x : v)
    if (!std::isfinite(x)) return false;
  return true;
}

}  // namespace

// The store starts empty with no kept file, so its first persist formats every tail.
Result<Store> init(std::string state_path, std::optional<uint64_t> embedder_fingerprint) {
  VT_ASSIGN(index::Index idx, index::init());
  Store s;
  s.temp_path = state_path + ".tmp";
  s.state_path = std::move(state_path);
  s.index = std::move(idx);
  s.embedder_fingerprint = embedder_fingerprint;
  s.layout = nextLayout();
  return s;
}

const Entry* find(const Store& s, uint64_t id) {
  auto it = s.position.find(id);
  return it == s.position.end() ? nullptr : &s.entries[it->second];
}

// ---- State file -------------------------------------------------------------

Status persist(Store& s) {
  // Tails in the kept file are good only while nobody has rewritten it in
  // place; else they are formatted again from the vectors, which they show.
  const bool kept = statefile::unchanged(s.kept);
  if (!kept) {
    for (size_t i = 0; i < s.texts.size(); ++i) {
      EntryText& t = s.texts[i];
      // A tail held only as a span of the changed file is formatted again, and tail_len is cleared
      // so no piece points into that file.
      if (t.tail.empty()) statefile::appendEntryTail(t.tail, s.entries[i].embedding);
      t.tail_len = 0;
    }
  }

  std::string head;
  statefile::appendSnapshotHead(head, s.next_id, s.embedder_fingerprint);
  std::vector<statefile::Piece> pieces;
  // Up to four pieces per entry (comma, head, tail, close), plus the snapshot head and tail.
  pieces.reserve(s.texts.size() * 4 + 2);
  std::vector<uint64_t> tail_at;  // where each tail lands in the new file
  tail_at.reserve(s.texts.size());
  // The byte offset in the new file. With a 50-byte snapshot head and a 120-byte first entry head,
  // the first tail lands at 170.
  uint64_t at = 0;
  auto put = [&](std::string_view p) {
    pieces.push_back({p});
    at += p.size();
  };
  put(head);
  for (size_t i = 0; i < s.texts.size(); ++i) {
    const EntryText& t = s.texts[i];
    if (i) put(",");
    put(t.head);
    tail_at.push_back(at);
    if (t.tail.empty()) {
      // An empty text with an offset and length copies that span from the kept file. Entries are
      // only appended or erased, so these spans come in the kept file's order, as writeAtomic
      // needs.
      pieces.push_back({{}, t.tail_at, t.tail_len});
      at += t.tail_len;
    } else {
      put(t.tail);
    }
    put(statefile::kEntryClose);
  }
  put(statefile::kSnapshotTail);
  statefile::KeptFile written;
  VT_TRY(statefile::writeAtomic(s.state_path, s.temp_path, pieces, kept ? &s.kept : nullptr, &written));
  // The tails now come from the file just written; the ones formatted since
  // the last write are let go.
  if (written.fd >= 0 && written.size == at) {
    for (size_t i = 0; i < s.texts.size(); ++i) {
      EntryText& t = s.texts[i];
      // A formatted tail's length becomes its span's length; a copied one keeps the length it had.
      if (!t.tail.empty()) t.tail_len = t.tail.size();
      t.tail_at = tail_at[i];
      // Swapping with an empty string releases the tail's memory, not just its contents.
      std::string().swap(t.tail);
    }
    s.kept = std::move(written);
  }
  // Both prompt counters restart at every successful write, so reminders count from here.
  s.prompts_since_write = 0;
  s.prompts_at_last_reminder = 0;
  return {};
}

Status load(Store& s, const EmbedFn& embed, IndexLinking linking) {
  auto bytes = statefile::readWhole(s.state_path);
  // A missing file means an empty store, not an error.
  if (!bytes) return bytes.error() == Error::FileNotFound ? Status() : Status(bytes.error());
  auto parsed = statefile::parse(bytes->view());
  if (!parsed) return parsed.error();
  statefile::Snapshot& snap = *parsed;

  // Stored vectors are reused only when both fingerprints exist and are equal; otherwise every
  // entry is embedded again.
  const bool reuse = snap.embedder_fingerprint && s.embedder_fingerprint &&
                     *snap.embedder_fingerprint == *s.embedder_fingerprint;
  bool reembedded = false;
  // The vector texts stay in the file when what was read is the file as it is.
  const bool keep_file = bytes->file.fd >= 0 && bytes->file.size == bytes->size;
  // Drops everything adopted so far and resets next_id and the kept file, leaving the store as
  // init made it.
  auto undo = [&s](Error e) -> Status {
    for (const Entry& x : s.entries) (void)index::remove(s.index, x.id);
    s.entries.clear();
    s.position.clear();
    s.texts.clear();
    s.tags.clear();
    s.layout = nextLayout();
    s.next_id = 1;
    s.kept = statefile::KeptFile();
    return e;
  };

  s.entries.reserve(snap.entries.size());
  s.texts.reserve(snap.entries.size());
  s.tags.reserve(snap.entries.size());
  s.position.reserve(snap.entries.size());
  for (statefile::LoadedEntry& le : snap.entries) {
    Entry& e = le.entry;
    const bool reembedded_this = !reuse || !usableVector(e.embedding);
    if (reembedded_this) {
      e.embedding.assign(kDim, 0.0f);
      // embed fills the kDim floats in place.
      if (Status st = embed(e.body, e.embedding.data()); !st) return undo(st.error());
      reembedded = true;
    }
    auto kind = kindFromString(le.kind);
    if (!kind) return undo(Error::SnapshotBadKind);
    e.kind = *kind;
    // A second entry with the same id fails the whole load.
    if (s.position.count(e.id)) return undo(Error::DuplicateId);
    EntryText t;
    statefile::appendEntryHead(t.head, e);
    if (keep_file && !le.embedding_text.empty() && !reembedded_this) {
      // The offset of the text inside the read bytes is its offset in the file.
      t.tail_at = static_cast<uint64_t>(le.embedding_text.data() - bytes->data);
      t.tail_len = le.embedding_text.size();
    } else {
      statefile::appendEntryTail(t.tail, e.embedding);
    }
    adopt(s, std::move(e), std::move(t));
  }
  // Now links the index at once; otherwise it is only prepared, and finishIndex must be called
  // before full searches.
  if (Status st = linking == IndexLinking::Now ? index::build(s.index, indexVectors(s))
                                               : index::prepare(s.index, indexVectors(s));
      !st)
    return undo(st.error());
  // The stored next id is taken as is; record skips any ids it finds in use.
  s.next_id = snap.next_id;
  if (keep_file) s.kept = std::move(bytes->file);
  // Re-embedded vectors are written back so the next start can reuse them.
  if (reembedded) {
    if (Status st = persist(s); !st) return undo(st.error());
  }
  return {};
}

Status finishIndex(Store& s) {
  VT_TRY(index::finishLinking(s.index));
  compactIndex(s);
  return {};
}

// ---- Mutations ----------------------------------------------------------------

Entry makeEntry(uint64_t id, int64_t now, const NewEntry& ne, const std::vector<RefState>* states) {
  Entry e;
  e.id = id;
  e.created_at = now;
  e.updated_at = now;
  e.kind = ne.kind;
  e.scope = ne.scope;
  e.body = ne.body;
  e.refs = ne.refs;
  e.author = ne.author;
  e.supersedes = ne.supersedes;
  e.embedding = ne.embedding;
  if (states) {
    e.ref_states = *states;
  } else {
    for (const std::string& ref : ne.refs)
      if (auto st = refs::capture(ne.scope, ne.worktree_root, ref)) e.ref_states.push_back(std::move(*st));
  }
  return e;
}

// Follows superseded_by links to the end of the chain and returns the last id reached. With 3
// superseded by 5 and 5 by 7, asking for 3 gives 7.
std::optional<uint64_t> newestInChain(const Store& s, uint64_t id) {
  if (!find(s, id)) return std::nullopt;
  // The bound stops a cycle of links (only a hand-edited file has one).
  uint64_t current = id;
  for (size_t links = 0; links <= s.entries.size(); ++links) {
    const Entry* c = find(s, current);
    if (!c || !c->superseded_by) break;
    current = *c->superseded_by;
  }
  return current;
}

// Superseding an old entry supersedes its chain's newest one. A new entry with no refs inherits
// the target's refs.
Result<uint64_t> record(Store& s, const NewEntry& ne) {
  if (ne.embedding.size() != kDim) return Error::EmbeddingDimMismatch;
  const int64_t t = now(s);

  std::optional<uint64_t> target;
  if (ne.supersedes) {
    target = newestInChain(s, *ne.supersedes);
    if (!target) return Error::SupersedesUnknownId;
  }

  // A state file may carry a next id at or below a stored id; hand out the
  // first id that no entry uses rather than failing every record. The last
  // id is never handed out, so next id cannot wrap to 0.
  uint64_t id = s.next_id;
  while (id != UINT64_MAX && s.position.count(id)) ++id;
  if (id == UINT64_MAX) return Error::IdSpaceExhausted;

  NewEntry built = ne;
  built.supersedes = target;
  if (built.refs.empty() && target) {
    const Entry* te = find(s, *target);
    built.refs = te ? te->refs : std::vector<std::string>{};
  }
  Entry e = makeEntry(id, t, built, nullptr);
  VT_TRY(index::add(s.index, id, e.embedding));
  EntryText text = textOf(e);
  adopt(s, std::move(e), std::move(text));

  // Looked up only after adopt, whose push may move the entries and leave an earlier pointer
  // dangling.
  Entry* te = target ? findMut(s, *target) : nullptr;
  const int64_t old_updated = te ? te->updated_at : 0;
  if (te) {
    te->superseded_by = id;
    te->updated_at = t;
    refreshHead(s, *te);
  }
  const uint64_t old_next = s.next_id;
  s.next_id = id + 1;

  // A failed write undoes the steps in reverse: next id, target link, the new entry, then its
  // index node.
  if (Status st = persist(s); !st) {
    s.next_id = old_next;
    if (te) {
      te->superseded_by.reset();
      te->updated_at = old_updated;
      refreshHead(s, *te);
    }
    dropLast(s);
    (void)index::remove(s.index, id);
    compactIndex(s);
    return st.error();
  }
  return id;
}

// Gives false for an unknown id, and true without writing when the entry is already resolved.
Result<bool> resolve(Store& s, uint64_t id) {
  Entry* e = findMut(s, id);
  if (!e) return false;
  if (e->resolved) return true;
  const int64_t old = e->updated_at;
  e->resolved = true;
  e->updated_at = now(s);
  refreshHead(s, *e);
  if (Status st = persist(s); !st) {
    e->resolved = false;
    e->updated_at = old;
    refreshHead(s, *e);
    return st.error();
  }
  return true;
}

// Unlike resolve and setPinned, this always writes, since it stamps a new confirmation time.
Result<bool> touch(Store& s, uint64_t id) {
  Entry* e = findMut(s, id);
  if (!e) return false;
  const int64_t old_updated = e->updated_at;
  const std::optional<int64_t> old_confirmed = e->confirmed_at;
  const int64_t t = now(s);
  e->updated_at = t;
  e->confirmed_at = t;
  refreshHead(s, *e);
  if (Status st = persist(s); !st) {
    e->updated_at = old_updated;
    e->confirmed_at = old_confirmed;
    refreshHead(s, *e);
    return st.error();
  }
  return true;
}

Result<bool> setPinned(Store& s, uint64_t id, bool pinned) {
  Entry* e = findMut(s, id);
  if (!e) return false;
  if (e->pinned == pinned) return true;
  const int64_t old = e->updated_at;
  e->pinned = pinned;
  e->updated_at = now(s);
  refreshHead(s, *e);
  if (Status st = persist(s); !st) {
    // Restoring !pinned restores the old value, because an unchanged value already returned early.
    e->pinned = !pinned;
    e->updated_at = old;
    refreshHead(s, *e);
    return st.error();
  }
  return true;
}

// The index decides whether the id existed. Later slots shift down by one, so their positions are
// renumbered from the erased slot.
Result<bool> forget(Store& s, uint64_t id) {
  VT_ASSIGN(bool removed, index::remove(s.index, id));
  if (!removed) return false;
  auto it = s.position.find(id);
  if (it != s.position.end()) {
    const size_t at = it->second;
    s.position.erase(it);
    s.entries.erase(s.entries.begin() + static_cast<ptrdiff_t>(at));
    s.texts.erase(s.texts.begin() + static_cast<ptrdiff_t>(at));
    s.tags.erase(s.tags.begin() + static_cast<ptrdiff_t>(at));
    s.layout = nextLayout();
    for (size_t i = at; i < s.entries.size(); ++i) s.position[s.entries[i].id] = i;
  }
  compactIndex(s);
  VT_TRY(persist(s));
  return true;
}

std::optional<std::string> promptActivity(Store& s) {
  const uint64_t n = ++s.prompts_since_write;
  if (n < kReminderEvery || n < s.prompts_at_last_reminder + kReminderEvery) return std::nullopt;
  s.prompts_at_last_reminder = n;
  std::string text(kReminderHead);
  text += std::to_string(n);
  text += kReminderTail;
  return text;
}

// Re-hashes every tracked state and captures a state for any ref without one, counting each as
// tracked or missing.
Result<std::optional<RefsSummary>> refreshRefs(Store& s, uint64_t id) {
  Entry* e = findMut(s, id);
  if (!e) return std::optional<RefsSummary>();
  RefsSummary sum;
  for (RefState& st : e->ref_states) {
    if (auto h = refs::hashFile(st.path)) {
      st.hash = *h;
      ++sum.tracked;
    } else {
      ++sum.missing;
    }
  }
  for (const std::string& ref : e->refs) {
    bool has_state = std::any_of(e->ref_states.begin(), e->ref_states.end(),
                                 [&](const RefState& st) { return st.ref == ref; });
    if (has_state) continue;
    if (auto st = refs::capture(e->scope, std::nullopt, ref)) {
      e->ref_states.push_back(std::move(*st));
      ++sum.tracked;
    } else {
      ++sum.missing;
    }
  }
  const int64_t old = e->updated_at;
  e->updated_at = now(s);
  refreshHead(s, *e);
  if (Status st = persist(s); !st) {
    e->updated_at = old;  // the new hashes and states stay
    refreshHead(s, *e);
    return st.error();
  }
  sum.total = e->refs.size();
  return std::optional<RefsSummary>(sum);
}

Result<std::optional<RefsSummary>> moveRef(Store& s, uint64_t id, std::string_view old_ref, std::string_view new_ref,
                                           const std::optional<std::string>& worktree_root) {
  Entry* e = findMut(s, id);
  if (!e) return std::optional<RefsSummary>();
  auto ref_it = std::find(e->refs.begin(), e->refs.end(), old_ref);
  if (ref_it == e->refs.end()) return Error::RefNotFound;
  // The new target is captured before any change, so a missing target leaves the entry untouched.
  auto state = refs::capture(e->scope, worktree_root, new_ref);
  if (!state) return Error::RefTargetMissing;
  *ref_it = std::string(new_ref);
  auto st_it = std::find_if(e->ref_states.begin(), e->ref_states.end(),
                            [&](const RefState& st) { return st.ref == old_ref; });
  // The old ref's state is replaced, or one is added when it had none.
  if (st_it != e->ref_states.end()) *st_it = std::move(*state);
  else e->ref_states.push_back(std::move(*state));
  e->updated_at = now(s);
  refreshHead(s, *e);
  VT_TRY(persist(s));
  return std::optional<RefsSummary>(RefsSummary{1, 0, e->refs.size()});
}

// Removes the ref and its state, whichever of them exist; only when neither exists is it an error.
Result<std::optional<RefsSummary>> dismissRef(Store& s, uint64_t id, std::string_view ref) {
  Entry* e = findMut(s, id);
  if (!e) return std::optional<RefsSummary>();
  auto ref_it = std::find(e->refs.begin(), e->refs.end(), ref);
  auto st_it = std::find_if(e->ref_states.begin(), e->ref_states.end(),
                            [&](const RefState& st) { return st.ref == ref; });
  if (ref_it == e->refs.end() && st_it == e->ref_states.end()) return Error::RefNotFound;
  if (ref_it != e->refs.end()) e->refs.erase(ref_it);
  if (st_it != e->ref_states.end()) e->ref_states.erase(st_it);
  e->updated_at = now(s);
  refreshHead(s, *e);
  VT_TRY(persist(s));
  return std::optional<RefsSummary>(RefsSummary{1, 0, e->refs.size()});
}

// ---- Queries ------------------------------------------------------------------

Result<Hit> hydrate(const Store&, const Entry& e, float score, refs::FileHashes& files) {
  Hit h;
  h.id = e.id;
  h.kind = e.kind;
  h.scope = e.scope;
  h.body = e.body;
  h.refs = e.refs;
  h.author = e.author;
  h.supersedes = e.supersedes;
  h.created_at = e.created_at;
  h.updated_at = e.updated_at;
  h.confirmed_at = e.confirmed_at;
  h.score = score;
  // The shared files map is passed to every hit's status check.
  VT_ASSIGN(h.ref_statuses, refs::statuses(e.ref_states, files));
  return h;
}

Result<std::vector<Neighbour>> recall(const Store& s, std::span<const float> query, std::string_view scope) {
  std::vector<Neighbour> hits;
  if (s.entries.empty()) return hits;
  // Without a scope, only the single best match is asked for. With one, up to 64 are fetched and
  // filtered afterwards, so fewer may come back.
  const size_t k = scope.empty() ? 1 : std::min(s.entries.size(), kRecallPool);
  VT_ASSIGN(index::SearchContext ctx, index::initSearchContext(s.index, kRecallPool));
  std::vector<index::SearchResult> results(k);
  VT_ASSIGN(size_t n, index::search(s.index, ctx, query, results));
  for (size_t i = 0; i < n; ++i) {
    const Entry* e = find(s, results[i].id);
    if (!e || !e->live() || !scopeMatches(scope, e->scope)) continue;
    hits.push_back({e->id, e->kind, results[i].score});
  }
  return hits;
}

// The later freshness time sorts first, and a tie goes to the higher id.
bool newerEntry(const Entry& a, const Entry& b) {
  const int64_t ta = a.freshnessTime(), tb = b.freshnessTime();
  if (ta != tb) return ta > tb;
  return a.id > b.id;
}

// Both ids must be stored, since find's result is dereferenced.
bool newerEntry(const Store& s, uint64_t a, uint64_t b) { return newerEntry(*find(s, a), *find(s, b)); }

namespace {

// The first `limit` of the kept entries, newest first, as hits with score 0.
Result<std::vector<Hit>> newestHits(const Store& s, std::vector<const Entry*>& kept, uint64_t limit,
                                    refs::FileHashes& files) {
  // A stable sort keeps store order among entries that compare equal. A limit beyond the count is
  // clamped.
  std::stable_sort(kept.begin(), kept.end(), [](const Entry* a, const Entry* b) { return newerEntry(*a, *b); });
  const size_t n = static_cast<size_t>(std::min<uint64_t>(limit, kept.size()));
  std::vector<Hit> hits;
  hits.reserve(n);
  for (size_t i = 0; i < n; ++i) {
    VT_ASSIGN(Hit h, hydrate(s, *kept[i], 0.0f, files));
    hits.push_back(std::move(h));
  }
  return hits;
}

}  // namespace

Result<std::vector<Hit>> collect(const Store& s, std::string_view scope, std::optional<EntryKind> kind,
                                 std::optional<bool> pinned, uint64_t limit, refs::FileHashes& files) {
  std::vector<const Entry*> kept;
  for (const Entry& e : s.entries) {
    if (!e.live() || !scopeMatches(scope, e.scope)) continue;
    if (kind && e.kind != *kind) continue;
    if (pinned && e.pinned != *pinned) continue;
    kept.push_back(&e);
  }
  return newestHits(s, kept, limit, files);
}

Result<std::vector<Hit>> collectNeedsReview(const Store& s, std::string_view scope, uint64_t limit, int64_t now,
                                            refs::FileHashes& files) {
  std::vector<const Entry*> kept;
  for (const Entry& e : s.entries) {
    // Pinned entries never need review; the rest qualify when stale or when a ref has a problem.
    if (!e.live() || e.pinned || !scopeMatches(scope, e.scope)) continue;
    if (isStale(e.freshnessTime(), now) || refs::anyProblem(e.ref_states, files)) kept.push_back(&e);
  }
  return newestHits(s, kept, limit, files);
}

uint64_t countMatching(const Store& s, std::string_view scope, std::optional<EntryKind> kind) {
  uint64_t n = 0;
  for (const Entry& e : s.entries)
    if (e.live() && !e.pinned && scopeMatches(scope, e.scope) && (!kind || e.kind == *kind)) ++n;
  return n;
}

}  // namespace vantrel::store
