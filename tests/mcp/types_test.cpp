/*
 * Checks how a CallToolResult is written as JSON text and how the json_utils argument readers
 * accept or reject tool arguments. The written helper runs tools::writeCallToolResult into a fresh
 * string, so each expectation compares the whole output, including key order and which optional
 * keys are left out. The args helper parses a JSON literal; if parsing fails, it records a failure
 * that names the text and returns a default Value so the case can go on. The reader tests pin
 * strict typing: null counts as absent, and any other mismatched type is an error rather than
 * being coerced.
 */
#include "mcp/types.h"

#include <gtest/gtest.h>

namespace vantrel::mcp::types {
namespace {

using tools::Annotations;
using tools::CallToolResult;
using tools::Role;

std::string written(const CallToolResult& r) {
  std::string out;
  tools::writeCallToolResult(out, r);
  return out;
}

// isError appears only for err results. A default-constructed result still writes an empty content
// array instead of dropping the key.
TEST(CallToolResultWriter, IsErrorOnlyWhenSet) {
  EXPECT_EQ(written(CallToolResult::text("ok")), R"({"content":[{"type":"text","text":"ok"}]})");
  EXPECT_EQ(written(CallToolResult::err("bad")),
            R"({"content":[{"type":"text","text":"bad"}],"isError":true})");
  EXPECT_EQ(written(CallToolResult{}), R"({"content":[]})");
}

TEST(CallToolResultWriter, EveryContentKindInMemberOrder) {
  CallToolResult r;
  // Each content entry covers a different optional-field case: audience plus priority, priority
  // only, empty annotations written as {}, and no annotations at all. Absent members must be
  // omitted, never written as null.
  r.content.emplace_back(tools::TextContent{"t\n\"q\"", Annotations{std::vector<Role>{Role::user, Role::assistant}, 0.5}});
  // A priority of 1.0 is expected as 1, so whole-valued doubles are written without a fraction.
  r.content.emplace_back(tools::ImageContent{"aGk=", "image/png", Annotations{std::nullopt, 1.0}});
  r.content.emplace_back(tools::AudioContent{"YQ==", "audio/wav", Annotations{}});
  // Text contents come out as a text key beside uri and mimeType inside the resource object.
  r.content.emplace_back(tools::ResourceContent{
      tools::EmbeddedResource{"file:///a", "text/plain", tools::TextResourceContents{"body"}}, std::nullopt});
  // Blob contents with no mimeType: the expected object holds only uri and blob.
  r.content.emplace_back(tools::ResourceContent{
      tools::EmbeddedResource{"file:///b", std::nullopt, tools::BlobResourceContents{"AAE="}}, std::nullopt});
  // The two links leave different members unset: no description here, and no title or mimeType on
  // the next. The sixth member is unset in both and never appears, so each member is omitted
  // independently.
  r.content.emplace_back(tools::ResourceLink{"file:///c", "c", "C", std::nullopt, "text/x", std::nullopt});
  r.content.emplace_back(tools::ResourceLink{"file:///d", "d", std::nullopt, "desc", std::nullopt, std::nullopt});
  // Escaping is checked too: the newline and the quotes in the first text body must come out as \n
  // and \".
  EXPECT_EQ(written(r),
            "{\"content\":["
            "{\"type\":\"text\",\"text\":\"t\\n\\\"q\\\"\",\"annotations\":{\"audience\":[\"user\",\"assistant\"],\"priority\":0.5}},"
            "{\"type\":\"image\",\"data\":\"aGk=\",\"mimeType\":\"image/png\",\"annotations\":{\"priority\":1}},"
            "{\"type\":\"audio\",\"data\":\"YQ==\",\"mimeType\":\"audio/wav\",\"annotations\":{}},"
            "{\"type\":\"resource\",\"resource\":{\"uri\":\"file:///a\",\"mimeType\":\"text/plain\",\"text\":\"body\"}},"
            "{\"type\":\"resource\",\"resource\":{\"uri\":\"file:///b\",\"blob\":\"AAE=\"}},"
            "{\"type\":\"resource_link\",\"uri\":\"file:///c\",\"name\":\"c\",\"title\":\"C\",\"mimeType\":\"text/x\"},"
            "{\"type\":\"resource_link\",\"uri\":\"file:///d\",\"name\":\"d\",\"description\":\"desc\"}"
            "]}");
}

TEST(CallToolResultWriter, InvalidUtf8BecomesReplacementCharacterNotAnArray) {
  // An entry body can hold any bytes; MCP peers accept only strings.
  std::string out = written(CallToolResult::text(std::string("a\xff") + "b\xc3"));
  // The lone 0xff byte and the truncated two-byte sequence at the end each become one U+FFFD,
  // written as EF BF BD, while the ASCII around them is kept.
  EXPECT_EQ(out, "{\"content\":[{\"type\":\"text\",\"text\":\"a\xEF\xBF\xBD" "b\xEF\xBF\xBD\"}]}");
  EXPECT_EQ(out.find('['), out.find("[{"));  // the only array is the content list
}

// ---- Argument readers ---------------------------------------------------------

json::Value args(std::string_view text) {
  auto v = json::parse(text);
  EXPECT_TRUE(v.ok()) << text;
  return v.ok() ? *v : json::Value{};
}

// Integers must be JSON integer tokens that fit int64. 9223372036854775807 passes and one more
// fails, while 5.0 and 1e3 fail even though their values are integral.
TEST(ArgumentReaders, StrictTypes) {
  using json_utils::boolOr;
  using json_utils::optInteger;
  using json_utils::optString;
  using json_utils::optStringList;

  struct Case {
    const char* name;
    const char* json;
    bool ok;
  };
  const Case integers[] = {
      {"absent", R"({})", true},
      {"null", R"({"n":null})", true},
      {"plain", R"({"n":5})", true},
      {"negative", R"({"n":-3})", true},
      {"i64 max", R"({"n":9223372036854775807})", true},
      {"beyond i64", R"({"n":9223372036854775808})", false},
      {"integral float", R"({"n":5.0})", false},
      {"exponent", R"({"n":1e3})", false},
      {"fraction", R"({"n":2.5})", false},
      {"string", R"({"n":"5"})", false},
      {"bool", R"({"n":true})", false},
  };
  // Only ok() is compared in the loop. The next two lines check values and show that null reads as
  // an empty optional, not an error.
  for (const auto& c : integers) EXPECT_EQ(optInteger(args(c.json), "n").ok(), c.ok) << c.name;
  EXPECT_EQ(*optInteger(args(R"({"n":-3})"), "n"), std::optional<int64_t>(-3));
  EXPECT_EQ(*optInteger(args(R"({"n":null})"), "n"), std::nullopt);

  // An empty string is a present value, distinct from an absent key.
  EXPECT_EQ(*optString(args(R"({"s":""})"), "s"), std::optional<std::string>(""));
  EXPECT_FALSE(optString(args(R"({"s":1})"), "s").ok());
  EXPECT_FALSE(optString(args(R"({"s":["x"]})"), "s").ok());

  // boolOr returns the fallback for null and rejects the string "true" and the number 1, so no
  // coercion takes place.
  EXPECT_EQ(*boolOr(args(R"({"b":null})"), "b", false), false);
  EXPECT_EQ(*boolOr(args(R"({"b":true})"), "b", false), true);
  EXPECT_FALSE(boolOr(args(R"({"b":"true"})"), "b", false).ok());
  EXPECT_FALSE(boolOr(args(R"({"b":1})"), "b", false).ok());

  // optStringList yields an optional vector inside the result, hence the double dereference. An
  // empty array is present and empty, and one wrong element fails the whole list.
  EXPECT_EQ(**optStringList(args(R"({"r":[]})"), "r"), std::vector<std::string>{});
  EXPECT_EQ(**optStringList(args(R"({"r":["a","b"]})"), "r"), (std::vector<std::string>{"a", "b"}));
  EXPECT_FALSE(optStringList(args(R"({"r":["a",1]})"), "r").ok());
  EXPECT_FALSE(optStringList(args(R"({"r":"a"})"), "r").ok());
}

TEST(ArgumentReaders, RefsAndHandoffRecords) {
  // new_ref given as null reads as absent, the same as a missing key.
  auto refs = json_utils::parseRefsArgs(args(R"({"action":"move","id":4,"ref_name":"a","new_ref":null})"));
  ASSERT_TRUE(refs.ok());
  EXPECT_EQ(refs->action, "move");
  EXPECT_EQ(refs->id, 4);
  EXPECT_EQ(refs->ref_name, std::optional<std::string>("a"));
  EXPECT_EQ(refs->new_ref, std::nullopt);

  // action and id are both required, ref_name is type-checked when present, and a top-level array
  // is rejected.
  EXPECT_FALSE(json_utils::parseRefsArgs(json::Value{}).ok());  // action and id are required
  EXPECT_FALSE(json_utils::parseRefsArgs(args(R"({"action":"refresh"})")).ok());
  EXPECT_FALSE(json_utils::parseRefsArgs(args(R"({"id":1})")).ok());
  EXPECT_FALSE(json_utils::parseRefsArgs(args(R"({"action":"refresh","id":1,"ref_name":5})")).ok());
  EXPECT_FALSE(json_utils::parseRefsArgs(args(R"([1])")).ok());

  // An empty Value is accepted, with limit defaulting to 3. A null limit also takes that default,
  // and an empty scope string stays present.
  auto h = json_utils::parseHandoffArgs(json::Value{});
  ASSERT_TRUE(h.ok());
  EXPECT_EQ(h->limit, 3);
  EXPECT_EQ(h->scope, std::nullopt);
  h = json_utils::parseHandoffArgs(args(R"({"limit":null,"scope":""})"));
  ASSERT_TRUE(h.ok());
  EXPECT_EQ(h->limit, 3);
  EXPECT_EQ(h->scope, std::optional<std::string>(""));
  // A string limit and a non-object argument are both rejected.
  EXPECT_FALSE(json_utils::parseHandoffArgs(args(R"({"limit":"3"})")).ok());
  EXPECT_FALSE(json_utils::parseHandoffArgs(args(R"("x")")).ok());
}

}  // namespace
}  // namespace vantrel::mcp::types
