/*
 * Maps each of nine tool names to a fixed description, an input schema and a handler that checks
 * the call's arguments and builds one daemon request for the Bridge. The tools/list reply comes
 * from listResultJson, which serializes the kTools table once. A call is dispatched by looking its
 * name up with find and calling that entry's handler. Handlers read arguments through the
 * json_utils readers: a wrongly typed value gives an error Result, and an absent or null value
 * gives an empty optional. Either problem in a required field ends in the same "invalid arguments"
 * tool result. Default scopes come from the Bridge's branch_scope and repo_scope.
 */
#include "mcp/tool_pack.h"

#include <algorithm>
#include <array>

#include "mcp/types.h"

namespace vantrel::mcp::tool_pack {

using protocol::DaemonRequest;
using types::json_utils::boolOr;
using types::json_utils::optInteger;
using types::json_utils::optString;
using types::json_utils::optStringList;

// Sent unchanged as the initialize reply's instructions. It names tools by their kTools names
// (record, supersede, touch, done, refs, recall, timeline, handoff), so renaming a tool leaves
// this text pointing at a name that find no longer matches.
const std::string_view kInstructions =
    "Shared working-state for this project, so work carries across\n"
    "sessions and sub-agents. Be proactive about writing to it:\n"
    "  - When you make an architectural decision, hit a dead end, learn\n"
    "    a non-obvious fact, or take on a task, record it (record /\n"
    "    supersede / touch / done). Capture decisions and dead ends, not\n"
    "    every thought.\n"
    "  - If an old entry is still true, touch it instead of rewriting it.\n"
    "  - If a file ref warning is expected after a refactor, use refs to\n"
    "    refresh, move, or dismiss it.\n"
    "  - Before investigating something non-trivial, recall first to see\n"
    "    if it was already decided or tried.\n"
    "  - Before handing work to another agent, call handoff and close any\n"
    "    obvious done/superseded/stale entries.\n"
    "  - If expected context is missing, try recall/timeline with scope \"\"\n"
    "    to inspect all scopes in the current store.\n"
    "Relevant prior entries are injected automatically at session start\n"
    "and on each prompt; build on them instead of starting cold.";

namespace {

// A wrong argument of any tool gets this result; no request is sent.
CallToolResult invalid(std::string_view tool) {
  // The tool name is copied into the message as given, e.g. "invalid arguments for tool 'pin'".
  return CallToolResult::err("invalid arguments for tool '" + std::string(tool) + "'");
}

// Limits reach the daemon as unsigned values; out-of-range requests are
// clamped, not refused.
uint64_t clampLimit(std::optional<int64_t> given, int64_t fallback, int64_t max) {
  // Worked example for recall: a limit of 0 sends 1, 500 sends 50, and no limit sends the fallback
  // 5. Clamping to at least 1 before the cast keeps a negative value from wrapping to a huge
  // unsigned one.
  return static_cast<uint64_t>(std::clamp<int64_t>(given.value_or(fallback), 1, max));
}

// A negative supersedes id is sent as absent: the entry is recorded new.
std::optional<uint64_t> supersedesId(std::optional<int64_t> v) {
  // Zero is not negative, so supersedes 0 is sent as id 0, while -3 is dropped.
  if (!v || *v < 0) return std::nullopt;
  return static_cast<uint64_t>(*v);
}

// The record and supersede tools send the same request; they differ in
// which arguments they require and in the default scope.
CallToolResult recordEntry(Bridge& b, const std::string& kind, const std::string& scope, const std::string& body,
                           std::optional<std::vector<std::string>> refs, std::optional<int64_t> supersedes) {
  DaemonRequest req;
  req.op = "record";
  req.kind = kind;
  req.scope = scope;
  req.worktree_root = b.worktree_root;
  req.body = body;
  req.refs = std::move(refs);
  req.author = b.author;
  req.supersedes = supersedesId(supersedes);
  // The body is also sent as req.text. refs stay absent when the caller gave none, so the request
  // tells "no refs" apart from an empty list.
  req.text = body;
  return doRecord(b, req);
}

CallToolResult recordTool(Bridge& b, const json::Value& args) {
  constexpr std::string_view name = "record";
  if (!args.isObject()) return invalid(name);
  auto kind = optString(args, "kind");
  auto body = optString(args, "body");
  auto scope = optString(args, "scope");
  auto refs = optStringList(args, "refs");
  auto supersedes = optInteger(args, "supersedes");
  auto branch_local = boolOr(args, "branch_local", false);
  // Each reader's Result fails on a wrongly typed value, which the first six tests catch. !*kind
  // and !*body then reject a kind or body that was absent or null. An empty string counts as
  // given, so "" passes.
  if (!kind || !body || !scope || !refs || !supersedes || !branch_local || !*kind || !*body)
    return invalid(name);
  // Example: branch_local true with no scope records under b.branch_scope, while false or omitted
  // uses b.repo_scope. An explicit scope, even an empty one, wins over both.
  const std::string& fallback = *branch_local ? b.branch_scope : b.repo_scope;
  return recordEntry(b, **kind, *scope ? **scope : fallback, **body, std::move(*refs), *supersedes);
}

CallToolResult recallTool(Bridge& b, const json::Value& args) {
  constexpr std::string_view name = "recall";
  if (!args.isObject()) return invalid(name);
  auto query = optString(args, "query");
  auto scope = optString(args, "scope");
  auto kind = optString(args, "kind");
  auto limit = optInteger(args, "limit");
  // Only query is required. Scope, kind and limit may be absent, and an absent kind is forwarded
  // as an empty optional.
  if (!query || !scope || !kind || !limit || !*query) return invalid(name);
  DaemonRequest req;
  req.op = "recall";
  req.kind = *kind;
  // Unlike record, the default scope here is the branch scope. A scope given explicitly, including
  // an empty string, is sent unchanged.
  req.scope = *scope ? **scope : b.branch_scope;
  req.text = **query;
  // Passes the optional itself, so a missing limit takes the default 5 and a given one is clamped
  // into 1..50.
  req.limit = clampLimit(*limit, 5, 50);
  return hits(b, req, /*show_score=*/true);
}

CallToolResult timelineTool(Bridge& b, const json::Value& args) {
  constexpr std::string_view name = "timeline";
  if (!args.isObject()) return invalid(name);
  auto scope = optString(args, "scope");
  auto kind = optString(args, "kind");
  auto limit = optInteger(args, "limit");
  // Nothing is required: a call with {} lists the branch scope with the default limit of 20, and a
  // given limit is clamped into 1..200.
  if (!scope || !kind || !limit) return invalid(name);
  DaemonRequest req;
  req.op = "timeline";
  req.kind = *kind;
  req.scope = *scope ? **scope : b.branch_scope;
  req.limit = clampLimit(*limit, 20, 200);
  return hits(b, req, /*show_score=*/false);
}

CallToolResult supersedeTool(Bridge& b, const json::Value& args) {
  constexpr std::string_view name = "supersede";
  if (!args.isObject()) return invalid(name);
  auto supersedes = optInteger(args, "supersedes");
  auto kind = optString(args, "kind");
  auto body = optString(args, "body");
  auto scope = optString(args, "scope");
  auto refs = optStringList(args, "refs");
  // Unlike record, supersedes must be given here. A negative value still passes this check and is
  // then sent as absent by supersedesId.
  if (!supersedes || !kind || !body || !scope || !refs || !*supersedes || !*kind || !*body)
    return invalid(name);
  // Supersede has no branch_local argument, so a missing scope always falls back to b.repo_scope.
  return recordEntry(b, **kind, *scope ? **scope : b.repo_scope, **body, std::move(*refs), *supersedes);
}

CallToolResult doneTool(Bridge& b, const json::Value& args) {
  if (!args.isObject()) return invalid("done");
  auto id = optInteger(args, "id");
  // Any integer id, zero or negative, is passed on. Only an absent, null or non-integer id is
  // refused here.
  if (!id || !*id) return invalid("done");
  return done(b, **id);
}

CallToolResult touchTool(Bridge& b, const json::Value& args) {
  if (!args.isObject()) return invalid("touch");
  auto id = optInteger(args, "id");
  if (!id || !*id) return invalid("touch");
  return touch(b, **id);
}

CallToolResult pinTool(Bridge& b, const json::Value& args) {
  if (!args.isObject()) return invalid("pin");
  auto id = optInteger(args, "id");
  // A missing or null unpin reads as false, so {"id":7} pins entry 7 and {"id":7,"unpin":true}
  // removes the pin.
  auto unpin = boolOr(args, "unpin", false);
  if (!id || !unpin || !*id) return invalid("pin");
  return pin(b, **id, *unpin);
}

CallToolResult refsTool(Bridge& b, const json::Value& args) {
  auto parsed = types::json_utils::parseRefsArgs(args);
  // parseRefsArgs does all the checking, including that args is an object and that action and id
  // are given. Every failure it reports becomes the same message.
  if (!parsed) return invalid("refs");
  return refs(b, *parsed);
}

CallToolResult handoffTool(Bridge& b, const json::Value& args) {
  auto parsed = types::json_utils::parseHandoffArgs(args);
  // Unlike refs, null arguments are accepted here and give the defaults (no scope, limit 3). The
  // limit is passed on as read, with no clamping at this point.
  if (!parsed) return invalid("handoff");
  return handoff(b, *parsed);
}

// Only readOnlyHint is set, so the listing shows "annotations":{"readOnlyHint":true} for recall,
// timeline and handoff. The other six tools have no annotations member.
constexpr ToolAnnotations kReadOnly{std::nullopt, true, std::nullopt, std::nullopt, std::nullopt};

// Array order is the tools/list order, and find returns the first entry whose name matches, so
// names must stay distinct. Each schema string is appended unquoted, so it must be one valid
// compact JSON object. Handlers never read these strings, so a default or a required field changed
// here must also be changed in the matching handler.
const std::array<Tool, 9> kTools{{
    {"record",
     "Record a decision, finding, rejected path, or todo into shared project state so later "
     "sessions and sub-agents don't re-derive it.",
     
     R"json({"type":"object","properties":{"kind":{"type":"string","description":"Kind of entry. One of: decision, finding, rejected, todo, artifact, note."},"body":{"type":"string","description":"The content: the decision made, the finding, the rejected path and why, or the todo."},"scope":{"type":"string","description":"Project/task scope. Defaults to the whole repo."},"refs":{"type":"array","items":{"type":"string"},"description":"Optional related file paths, symbols, or \"entry:N\" references."},"supersedes":{"type":"integer","description":"Id of an earlier entry this replaces (e.g. a changed decision)."},"branch_local":{"type":"boolean","description":"Scope this to the current git branch only (use for work specific to this branch). Defaults to repo-wide.","default":false}},"required":["kind","body"]})json", std::nullopt, recordTool},
    {"recall",
     "Search shared project state for entries relevant to a query. Results are ordered by hybrid "
     "relevance (semantic similarity fused with exact-token matching, so identifiers like file "
     "paths and env var names rank even when paraphrase similarity is low); the score shown is "
     "semantic similarity alone, so order can differ from score order.",
     
     R"json({"type":"object","properties":{"query":{"type":"string","description":"What you want to recall, in natural language."},"scope":{"type":"string","description":"Restrict to a scope. Defaults to the current project. Use an empty string to search all scopes in the current store."},"kind":{"type":"string","description":"Restrict to one kind. One of: decision, finding, rejected, todo, artifact, note."},"limit":{"type":"integer","description":"Maximum results (1-50).","default":5}},"required":["query"]})json", kReadOnly, recallTool},
    {"timeline",
     "List recent project state newest-first (the decision/finding log), for browsing rather than "
     "search.",
     
     R"json({"type":"object","properties":{"scope":{"type":"string","description":"Restrict to a scope. Defaults to the current project. Use an empty string to list all scopes in the current store."},"kind":{"type":"string","description":"Restrict to one kind. One of: decision, finding, rejected, todo, artifact, note."},"limit":{"type":"integer","description":"Maximum results (1-200).","default":20}}})json", kReadOnly, timelineTool},
    {"supersede",
     "Replace an earlier entry with a new one, preserving the chain (e.g. a decision that changed).",
     
     R"json({"type":"object","properties":{"supersedes":{"type":"integer","description":"Id of the entry being replaced."},"kind":{"type":"string","description":"Kind of the replacement entry. One of: decision, finding, rejected, todo, artifact, note."},"body":{"type":"string","description":"The new content."},"scope":{"type":"string","description":"Project/task scope. Defaults to the current project."},"refs":{"type":"array","items":{"type":"string"},"description":"Optional related file paths, symbols, issue keys, PRs, or \"entry:N\" references."}},"required":["supersedes","kind","body"]})json", std::nullopt, supersedeTool},
    {"done", "Mark a todo done so it drops out of the session header. Kept for history.",
     
     R"json({"type":"object","properties":{"id":{"type":"integer","description":"Id of the todo (or entry) to mark done."}},"required":["id"]})json", std::nullopt, doneTool},
    {"touch",
     "Confirm an existing entry is still valid without rewriting it. Use this for old decisions or "
     "findings that still hold.",
     
     R"json({"type":"object","properties":{"id":{"type":"integer","description":"Id of the entry to confirm as still valid."}},"required":["id"]})json", std::nullopt, touchTool},
    {"pin",
     "Pin a foundational entry so it always appears in the session header, not subject to recency "
     "truncation. Use sparingly. Set unpin to remove.",
     
     R"json({"type":"object","properties":{"id":{"type":"integer","description":"Id of the entry to pin (or unpin)."},"unpin":{"type":"boolean","description":"Set true to remove an existing pin.","default":false}},"required":["id"]})json", std::nullopt, pinTool},
    {"refs",
     "Maintain file refs on an entry: refresh current hashes, move a ref after a rename, or dismiss "
     "an expected stale ref.",
     
     R"json({"type":"object","properties":{"action":{"type":"string","description":"One of: refresh, move, dismiss. refresh accepts current hashes, move updates a renamed ref, dismiss removes an expected stale ref."},"id":{"type":"integer","description":"Id of the entry whose refs should be maintained."},"ref_name":{"type":"string","description":"Existing ref for move or dismiss."},"new_ref":{"type":"string","description":"Replacement ref for move."}},"required":["action","id"]})json", std::nullopt, refsTool},
    {"handoff",
     "Emit a compact next-agent summary grouped by decisions, todos, findings, dead ends, "
     "artifacts, and entries needing review.",
     
     R"json({"type":"object","properties":{"scope":{"type":"string","description":"Restrict to a scope. Defaults to the current project. Use an empty string to summarize all scopes in the current store."},"limit":{"type":"integer","description":"Maximum entries per section (1-10).","default":3}}})json", kReadOnly, handoffTool},
}};

// Writes only the members that are set, in a fixed order: title, then the four hints. sep puts a
// comma before every member but the first, so annotations with nothing set come out as {}.
void writeAnnotations(std::string& out, const ToolAnnotations& a) {
  out.append("{");
  bool first = true;
  auto sep = [&] {
    if (!first) out.push_back(',');
    first = false;
  };
  if (a.title) {
    sep();
    out.append("\"title\":");
    json::writeStringLossy(out, *a.title);
  }
  // Keys here are literal names, so they are appended without escaping.
  auto flag = [&](std::string_view key, const std::optional<bool>& v) {
    if (!v) return;
    sep();
    out.append("\"").append(key).append("\":").append(*v ? "true" : "false");
  };
  flag("readOnlyHint", a.read_only_hint);
  flag("destructiveHint", a.destructive_hint);
  flag("idempotentHint", a.idempotent_hint);
  flag("openWorldHint", a.open_world_hint);
  out.append("}");
}

// Builds the whole result text by hand. Names and descriptions go through writeStringLossy, so an
// invalid UTF-8 byte becomes U+FFFD, while each schema is copied raw.
std::string buildList() {
  std::string out = "{\"tools\":[";
  for (size_t i = 0; i < kTools.size(); ++i) {
    const Tool& t = kTools[i];
    if (i) out.push_back(',');
    out.append("{\"name\":");
    json::writeStringLossy(out, t.name);
    out.append(",\"description\":");
    json::writeStringLossy(out, t.description);
    out.append(",\"inputSchema\":");
    out.append(t.input_schema);
    if (t.annotations) {
      out.append(",\"annotations\":");
      writeAnnotations(out, *t.annotations);
    }
    out.push_back('}');
  }
  out.append("]}");
  return out;
}

}  // namespace

// A span over the static table, valid for the whole run.
std::span<const Tool> tools() { return kTools; }

const std::string& listResultJson() {
  // The function-local static is built on the first call only, and C++ makes that initialization
  // thread-safe. Later calls return the same string, which stays correct because kTools never
  // changes.
  static const std::string list = buildList();
  return list;
}

const Tool* find(std::string_view name) {
  // A linear scan of the nine entries with exact byte comparison, so "Record" or "record " matches
  // nothing and the caller gets nullptr.
  for (const Tool& t : kTools)
    if (t.name == name) return &t;
  return nullptr;
}

}  // namespace vantrel::mcp::tool_pack
