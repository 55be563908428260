/*
 * Checks the tool catalogue and how each tool turns its arguments into a daemon request. The
 * catalogue tests compare tools(), kInstructions and listResultJson() against exact names, byte
 * counts, member orders and annotations. The argument tests run a tool's handler against a
 * FakeDaemon bridge and read the DaemonRequest objects it collected in daemon.sent. Invalid calls
 * must produce an error text and leave sent empty. Valid calls must map to the expected op, scope,
 * limit and ids. The expected values repo:/r, /r/wt, branch feat and author tester are what calls
 * through the fake daemon's bridge are expected to yield.
 */
#include "mcp/tool_pack.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>

#include <optional>
#include <string>
#include <vector>

#include "fake_daemon.h"

namespace vantrel::mcp::tool_pack {
namespace {

using protocol::DaemonRequest;
using testing::FakeDaemon;

// The list is compared by position, so want[i] must follow the order of tools(), and each
// schema_bytes value pins the exact schema text.
TEST(Catalogue, NineToolsWithSchemasOfTheListedSizes) {
  struct Want {
    std::string_view name;
    size_t schema_bytes;
    std::vector<std::string> properties;
    std::vector<std::string> required;
    bool read_only;
  };
  // read_only stands for whether a tool has annotations at all; any annotations present must carry
  // readOnlyHint true.
  const Want want[] = {
      {"record", 804, {"kind", "body", "scope", "refs", "supersedes", "branch_local"}, {"kind", "body"}, false},
      {"recall", 501, {"query", "scope", "kind", "limit"}, {"query"}, true},
      {"timeline", 392, {"scope", "kind", "limit"}, {}, true},
      {"supersede", 584, {"supersedes", "kind", "body", "scope", "refs"}, {"supersedes", "kind", "body"}, false},
      {"done", 130, {"id"}, {"id"}, false},
      {"touch", 133, {"id"}, {"id"}, false},
      {"pin", 220, {"id", "unpin"}, {"id"}, false},
      {"refs", 471, {"action", "id", "ref_name", "new_ref"}, {"action", "id"}, false},
      {"handoff", 285, {"scope", "limit"}, {}, true},
  };
  auto list = tools();
  ASSERT_EQ(list.size(), 9u);
  for (size_t i = 0; i < list.size(); ++i) {
    const Tool& t = list[i];
    SCOPED_TRACE(std::string(want[i].name));
    EXPECT_EQ(t.name, want[i].name);
    EXPECT_EQ(t.input_schema.size(), want[i].schema_bytes);
    auto schema = json::parse(t.input_schema);
    ASSERT_TRUE(schema.ok());
    // Dumping the parsed schema must give back the same text, so the schema is already in the
    // compact canonical form and its byte count is stable.
    EXPECT_EQ(json::dump(*schema), t.input_schema);  // compact, no whitespace
    std::vector<std::string> props;
    for (const auto& m : schema->find("properties")->members) {
      props.push_back(m.first);
      // Member order inside each property: type, items, description, default.
      std::vector<std::string> keys;
      for (const auto& k : m.second.members) keys.push_back(k.first);
      // For example, a property with both items and default must list type, items, description,
      // default, and one with neither lists only type, description.
      std::vector<std::string> order = {"type"};
      if (m.second.find("items")) order.push_back("items");
      order.push_back("description");
      if (m.second.find("default")) order.push_back("default");
      EXPECT_EQ(keys, order) << m.first;
    }
    EXPECT_EQ(props, want[i].properties);
    std::vector<std::string> required;
    // A schema without "required" is accepted only when nothing is expected to be required; an
    // empty "required" array would also give an empty list here.
    if (const json::Value* r = schema->find("required"))
      for (const auto& v : r->items) required.push_back(v.text);
    else
      EXPECT_TRUE(want[i].required.empty());
    EXPECT_EQ(required, want[i].required);
    EXPECT_EQ(t.annotations.has_value(), want[i].read_only);
    if (t.annotations) {
      EXPECT_EQ(t.annotations->read_only_hint, std::optional<bool>(true));
    }
  }
}

TEST(Catalogue, InstructionsText) {
  // 973 bytes with 16 line breaks and none at the end; one of the lines must end in the text with
  // scope "".
  EXPECT_EQ(kInstructions.size(), 973u);
  EXPECT_EQ(std::count(kInstructions.begin(), kInstructions.end(), '\n'), 16);
  EXPECT_NE(kInstructions.back(), '\n');
  EXPECT_NE(kInstructions.find("with scope \"\"\n"), std::string_view::npos);
}

TEST(Catalogue, ListResultShape) {
  const std::string& list = listResultJson();
  auto v = json::parse(list);
  ASSERT_TRUE(v.ok());
  const json::Value* tools_v = v->find("tools");
  ASSERT_TRUE(tools_v && tools_v->isArray());
  ASSERT_EQ(tools_v->items.size(), 9u);
  // A single member means the result holds only "tools", with no paging cursor.
  ASSERT_EQ(v->members.size(), 1u);  // no nextCursor
  // Index 1 is recall, a read-only tool, so it has annotations; index 0 is record, which has none.
  const json::Value& recall = tools_v->items[1];
  std::vector<std::string> keys;
  for (const auto& m : recall.members) keys.push_back(m.first);
  EXPECT_EQ(keys, (std::vector<std::string>{"name", "description", "inputSchema", "annotations"}));
  EXPECT_EQ(json::dump(*recall.find("annotations")), R"({"readOnlyHint":true})");
  EXPECT_EQ(tools_v->items[0].find("annotations"), nullptr);
  EXPECT_NE(list.find(R"("description":"Record a decision, finding, rejected path, or todo into shared project state so later sessions and sub-agents don't re-derive it.")"),
            std::string::npos);
}

// ---- Argument rules ---------------------------------------------------------

struct Call {
  // daemon is declared before bridge, so it is already constructed when bridge is initialised from
  // it.
  FakeDaemon daemon;
  Bridge bridge = daemon.bridge();
  CallToolResult result;

  // at() throws when there is no i-th content item, and std::get throws when that item is not
  // text.
  const std::string& text(size_t i = 0) {
    return std::get<types::tools::TextContent>(result.content.at(i)).text;
  }
  // A result that does not set is_error counts as a success.
  bool failed() const { return result.is_error.value_or(false); }
};

// Runs one tool with the arguments given as JSON text ("" for none at all).
std::unique_ptr<Call> run(std::string_view tool, std::string_view arguments) {
  // The Call is built on the heap and handed out by pointer, so the daemon and bridge stay at the
  // address they had while the handler ran.
  auto c = std::make_unique<Call>();
  // An empty arguments string means an empty object rather than no arguments.
  json::Value args = json::Value::object();
  if (!arguments.empty()) {
    auto parsed = json::parse(arguments);
    EXPECT_TRUE(parsed.ok()) << arguments;
    args = *parsed;
  }
  const Tool* t = find(tool);
  EXPECT_NE(t, nullptr) << tool;
  c->result = t->handler(c->bridge, args);
  return c;
}

// The cases cover missing required fields, wrong JSON types, non-integer numbers, and integers out
// of range such as 2^63 and ±1e400. Each must give the same error text and send nothing.
TEST(Arguments, InvalidCallsSendNothing) {
  struct Case {
    std::string_view tool;
    std::string_view args;
  };
  const Case cases[] = {
      {"record", R"({"kind":"note"})"},
      {"record", R"({"kind":"note","body":5})"},
      {"record", R"({"kind":"note","body":"b","refs":["a",1]})"},
      {"record", R"({"kind":"note","body":"b","supersedes":1.0})"},
      {"record", R"({"kind":"note","body":"b","branch_local":"yes"})"},
      {"recall", R"({"query":"q","limit":2.5})"},
      {"recall", R"({"query":"q","limit":"10"})"},
      {"recall", R"({"query":"q","limit":9223372036854775808})"},
      {"recall", R"({"query":"q","limit":1e400})"},
      {"record", R"({"kind":"note","body":"b","supersedes":-1e400})"},
      {"recall", R"({})"},
      {"timeline", R"({"kind":3})"},
      {"supersede", R"({"kind":"note","body":"b"})"},
      {"done", R"({})"},
      {"done", R"({"id":"3"})"},
      {"touch", R"({"id":true})"},
      {"pin", R"({"id":1,"unpin":"true"})"},
      {"refs", R"({})"},
      {"refs", R"({"action":"refresh","id":1,"ref_name":5})"},
      {"handoff", R"({"limit":"3"})"},
  };
  for (const auto& c : cases) {
    auto call = run(c.tool, c.args);
    EXPECT_TRUE(call->failed()) << c.tool << " " << c.args;
    EXPECT_EQ(call->text(), "invalid arguments for tool '" + std::string(c.tool) + "'");
    EXPECT_TRUE(call->daemon.sent.empty()) << c.tool << " " << c.args;
  }
  // An "arguments" array is invalid for every tool.
  for (const Tool& t : tools()) {
    auto call = run(t.name, "[1]");
    EXPECT_EQ(call->text(), "invalid arguments for tool '" + std::string(t.name) + "'");
    EXPECT_TRUE(call->daemon.sent.empty());
  }
}

TEST(Arguments, RecordRequest) {
  // The unknown key "extra" is ignored rather than rejected, and body is sent both as body and as
  // text.
  auto c = run("record", R"({"kind":"decision","body":"use X","refs":["a.cpp","entry:3"],"supersedes":12,"extra":1})");
  ASSERT_EQ(c->daemon.sent.size(), 1u);
  const DaemonRequest& r = c->daemon.sent[0];
  EXPECT_EQ(r.op, "record");
  EXPECT_EQ(r.kind, std::optional<std::string>("decision"));
  EXPECT_EQ(r.scope, std::optional<std::string>("repo:/r"));
  EXPECT_EQ(r.worktree_root, std::optional<std::string>("/r/wt"));
  EXPECT_EQ(r.body, std::optional<std::string>("use X"));
  EXPECT_EQ(r.text, std::optional<std::string>("use X"));
  EXPECT_EQ(r.refs, (std::optional<std::vector<std::string>>({"a.cpp", "entry:3"})));
  EXPECT_EQ(r.author, std::optional<std::string>("tester"));
  EXPECT_EQ(r.supersedes, std::optional<uint64_t>(12));
  // Fields that belong to other tools must stay unset on a record request.
  EXPECT_FALSE(r.limit || r.id || r.action || r.ref_name || r.new_ref || r.embedding);
}

TEST(Arguments, RecordScopesAndSupersedes) {
  struct Case {
    const char* name;
    std::string_view args;
    std::string scope;
    std::optional<uint64_t> supersedes;
    std::optional<std::vector<std::string>> refs;
  };
  // The empty scope "" is kept and wins over branch_local. A null branch_local acts as if absent.
  // A negative supersedes is dropped rather than rejected, while -1e400 counts as invalid. An
  // empty refs array is sent as an empty list, not left out.
  const Case cases[] = {
      {"default repo scope", R"({"kind":"k","body":""})", "repo:/r", std::nullopt, std::nullopt},
      {"branch_local", R"({"kind":"k","body":"b","branch_local":true})", "repo:/r/branch/feat", std::nullopt, std::nullopt},
      {"branch_local null", R"({"kind":"k","body":"b","branch_local":null})", "repo:/r", std::nullopt, std::nullopt},
      {"empty scope wins over branch_local", R"({"kind":"k","body":"b","scope":"","branch_local":true})", "", std::nullopt, std::nullopt},
      {"given scope", R"({"kind":"k","body":"b","scope":"task:x"})", "task:x", std::nullopt, std::nullopt},
      {"negative supersedes", R"({"kind":"k","body":"b","supersedes":-1})", "repo:/r", std::nullopt, std::nullopt},
      {"empty refs", R"({"kind":"k","body":"b","refs":[]})", "repo:/r", std::nullopt, std::vector<std::string>{}},
  };
  for (const auto& c : cases) {
    auto call = run("record", c.args);
    ASSERT_EQ(call->daemon.sent.size(), 1u) << c.name;
    EXPECT_EQ(call->daemon.sent[0].scope, std::optional<std::string>(c.scope)) << c.name;
    EXPECT_EQ(call->daemon.sent[0].supersedes, c.supersedes) << c.name;
    EXPECT_EQ(call->daemon.sent[0].refs, c.refs) << c.name;
  }
}

TEST(Arguments, SupersedeRequest) {
  auto c = run("supersede", R"({"supersedes":12,"kind":"decision","body":"new","refs":["x"]})");
  ASSERT_EQ(c->daemon.sent.size(), 1u);
  const DaemonRequest& r = c->daemon.sent[0];
  EXPECT_EQ(r.op, "record");
  EXPECT_EQ(r.scope, std::optional<std::string>("repo:/r"));
  EXPECT_EQ(r.supersedes, std::optional<uint64_t>(12));
  EXPECT_EQ(r.author, std::optional<std::string>("tester"));
  EXPECT_EQ(r.worktree_root, std::optional<std::string>("/r/wt"));
  EXPECT_EQ(r.text, std::optional<std::string>("new"));

  // supersede ignores branch_local, so the scope stays the repo scope.
  c = run("supersede", R"({"supersedes":-1,"kind":"note","body":"b","branch_local":true})");
  ASSERT_EQ(c->daemon.sent.size(), 1u);
  EXPECT_EQ(c->daemon.sent[0].supersedes, std::nullopt);
  EXPECT_EQ(c->daemon.sent[0].scope, std::optional<std::string>("repo:/r"));  // no branch_local here
}

TEST(Arguments, LimitClamps) {
  struct Case {
    std::string_view tool;
    std::string_view args;
    uint64_t limit;
  };
  // Defaults are 5 for recall, 20 for timeline and 3 for handoff; every limit is raised to at
  // least 1 and capped at 50, 200 and 10. For example, recall with 1000 gives 50, and
  // -9223372036854775808 gives 1, although +2^63 counts as invalid.
  const Case cases[] = {
      {"recall", R"({"query":"q"})", 5},
      {"recall", R"({"query":"q","limit":0})", 1},
      {"recall", R"({"query":"q","limit":-3})", 1},
      {"recall", R"({"query":"q","limit":1000})", 50},
      {"recall", R"({"query":"q","limit":-9223372036854775808})", 1},
      {"timeline", R"({})", 20},
      {"timeline", R"({"limit":0})", 1},
      {"timeline", R"({"limit":201})", 200},
      {"timeline", R"({"limit":9223372036854775807})", 200},
      {"handoff", R"({})", 3},
      {"handoff", R"({"limit":null})", 3},
      {"handoff", R"({"limit":0})", 1},
      {"handoff", R"({"limit":25})", 10},
  };
  for (const auto& c : cases) {
    auto call = run(c.tool, c.args);
    ASSERT_EQ(call->daemon.sent.size(), 1u) << c.tool << c.args;
    EXPECT_EQ(call->daemon.sent[0].limit, std::optional<uint64_t>(c.limit)) << c.tool << c.args;
  }
}

// Read tools default to the branch scope repo:/r/branch/feat, whereas record defaults to repo:/r;
// an explicit "" is passed through unchanged.
TEST(Arguments, ReadToolsDefaultToTheBranchScope) {
  auto c = run("timeline", "");
  ASSERT_EQ(c->daemon.sent.size(), 1u);
  EXPECT_EQ(c->daemon.sent[0].op, "timeline");
  EXPECT_EQ(c->daemon.sent[0].scope, std::optional<std::string>("repo:/r/branch/feat"));
  EXPECT_EQ(c->daemon.sent[0].kind, std::nullopt);

  c = run("recall", R"({"query":"why","kind":"todo","scope":""})");
  ASSERT_EQ(c->daemon.sent.size(), 1u);
  EXPECT_EQ(c->daemon.sent[0].op, "recall");
  EXPECT_EQ(c->daemon.sent[0].text, std::optional<std::string>("why"));
  EXPECT_EQ(c->daemon.sent[0].kind, std::optional<std::string>("todo"));
  EXPECT_EQ(c->daemon.sent[0].scope, std::optional<std::string>(""));

  c = run("handoff", "");
  ASSERT_EQ(c->daemon.sent.size(), 1u);
  EXPECT_EQ(c->daemon.sent[0].op, "handoff");
  EXPECT_EQ(c->daemon.sent[0].scope, std::optional<std::string>("repo:/r/branch/feat"));
}

TEST(Arguments, IdTools) {
  // A negative id gets its own message and is not clamped or dropped, unlike a negative
  // supersedes.
  auto c = run("done", R"({"id":-2})");
  EXPECT_TRUE(c->failed());
  EXPECT_EQ(c->text(), "id must be non-negative");
  EXPECT_TRUE(c->daemon.sent.empty());

  // A null unpin acts as if absent and sends op pin; unpin true changes the op to unpin.
  c = run("pin", R"({"id":7,"unpin":null})");
  ASSERT_EQ(c->daemon.sent.size(), 1u);
  EXPECT_EQ(c->daemon.sent[0].op, "pin");
  EXPECT_EQ(c->daemon.sent[0].id, std::optional<uint64_t>(7));

  c = run("pin", R"({"id":7,"unpin":true})");
  ASSERT_EQ(c->daemon.sent.size(), 1u);
  EXPECT_EQ(c->daemon.sent[0].op, "unpin");

  c = run("touch", R"({"id":0})");
  ASSERT_EQ(c->daemon.sent.size(), 1u);
  EXPECT_EQ(c->daemon.sent[0].op, "touch");
  EXPECT_EQ(c->daemon.sent[0].id, std::optional<uint64_t>(0));

  // A refs request carries the worktree root but no scope.
  c = run("refs", R"({"action":"move","id":3,"ref_name":"a","new_ref":"b"})");
  ASSERT_EQ(c->daemon.sent.size(), 1u);
  const DaemonRequest& r = c->daemon.sent[0];
  EXPECT_EQ(r.op, "refs");
  EXPECT_EQ(r.worktree_root, std::optional<std::string>("/r/wt"));
  EXPECT_EQ(r.action, std::optional<std::string>("move"));
  EXPECT_EQ(r.ref_name, std::optional<std::string>("a"));
  EXPECT_EQ(r.new_ref, std::optional<std::string>("b"));
  EXPECT_EQ(r.scope, std::nullopt);
}

// Lookup is exact: it matches case and spaces, and an empty name finds nothing.
TEST(Catalogue, FindIsExact) {
  EXPECT_NE(find("record"), nullptr);
  EXPECT_EQ(find("Record"), nullptr);
  EXPECT_EQ(find("record "), nullptr);
  EXPECT_EQ(find(""), nullptr);
}

}  // namespace
}  // namespace vantrel::mcp::tool_pack
