// Tool calls written as text: the streaming hold-back filter and the all-or-nothing parser.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "agent/engine/text_tool_calls.hpp"

namespace orvik::agent::engine {
namespace {

using nlohmann::json;

// Three tools for the parser tests. The last one, typed, declares one parameter per JSON type, so
// the conversion cases can pick a target type by parameter name. The descriptions stay empty
// because only names and schemas matter here.
std::vector<ToolDefinition> text_call_tools() {
  // Wraps a property map in an object schema. No required list is written, which is why a list_dir
  // call without a path can still be expected to parse to {}.
  auto schema = [](json props) {
    return std::make_shared<const json>(json{{"type", "object"}, {"properties", std::move(props)}});
  };
  return {
      {"read_file", "", schema({{"path", {{"type", "string"}}}, {"limit", {{"type", "integer"}}}})},
      {"list_dir", "", schema({{"path", {{"type", "string"}}}})},
      {"typed", "",
       schema({{"n", {{"type", "number"}}},
               {"i", {{"type", "integer"}}},
               {"b", {{"type", "boolean"}}},
               {"a", {{"type", "array"}}},
               {"o", {{"type", "object"}}}})},
  };
}

// Call names and arguments; ids are checked separately.
std::vector<std::pair<std::string, std::string>> calls_of(const ParsedToolCalls& p) {
  // Keeps the parser's order and the raw argument text, so comparing two results also checks call
  // order, key order and spacing.
  std::vector<std::pair<std::string, std::string>> out;
  for (const auto& c : p.calls) out.emplace_back(c.name, c.arguments);
  return out;
}

// Inputs the parser must accept, in both the tag form and the JSON form. Each case fixes the text
// left for the user and the exact calls.
TEST(TextToolCalls, ParsesWrappedBareAndJsonBlocks) {
  struct Case {
    std::string name;
    std::string text;
    std::string visible;
    std::vector<std::pair<std::string, std::string>> calls;
  };
  // The two forms order keys differently: tag parameters keep the order in which they were
  // written, while JSON arguments come out sorted at every level. For path=a, limit=1, path=b the
  // second path replaces the value but not the position, giving {"path":"b","limit":1}. A closed
  // value loses one line break at each end and keeps its inner spaces; an unclosed one is trimmed
  // completely. White space between two blocks does not count as visible text.
  const std::vector<Case> cases = {
      {"wrapped tag form",
       "I will read it.\n<tool_call>\n<function=read_file>\n<parameter=path>\na.txt\n</parameter>\n"
       "</function>\n</tool_call>",
       "I will read it.\n",
       {{"read_file", R"({"path":"a.txt"})"}}},
      {"two blocks in order",
       "<function=list_dir></function>\n  <tool_call>{\"name\":\"list_dir\"}</tool_call>",
       "",
       {{"list_dir", "{}"}, {"list_dir", "{}"}}},
      {"written order kept, typed values",
       "<function=read_file><parameter=path>a.txt</parameter><parameter=limit>10</parameter>",
       "",
       {{"read_file", R"({"path":"a.txt","limit":10})"}}},
      {"repeated parameter keeps first place and last value",
       "<function=read_file><parameter=path>a<parameter=limit>1<parameter=path>b",
       "",
       {{"read_file", R"({"path":"b","limit":1})"}}},
      {"unclosed wrapper at the end", "<tool_call><function=list_dir>", "", {{"list_dir", "{}"}}},
      {"json arguments as a string, keys sorted",
       R"(<tool_call>{"name":"read_file","arguments":"{\"z\":1,\"a\":{\"y\":2,\"b\":3}}"}</tool_call>)",
       "",
       {{"read_file", R"({"a":{"b":3,"y":2},"z":1})"}}},
      {"json parameters when arguments is null",
       R"(<tool_call>{"name":"read_file","arguments":null,"parameters":{"b":1,"a":2}}</tool_call>)",
       "",
       {{"read_file", R"({"a":2,"b":1})"}}},
      {"closing tag with CRLF values",
       "<function=read_file><parameter=path>\r\n  x  \r\n</parameter>",
       "",
       {{"read_file", R"({"path":"  x  "})"}}},
      {"unclosed value is trimmed",
       "<function=read_file><parameter=path>\n  x  \n<parameter=limit>2",
       "",
       {{"read_file", R"({"path":"x","limit":2})"}}},
  };
  for (const auto& c : cases) {
    auto parsed = parse_text_tool_calls(c.text, text_call_tools());
    // An ASSERT, because the next lines dereference the result.
    ASSERT_TRUE(parsed) << c.name;
    EXPECT_EQ(parsed->visible_text, c.visible) << c.name;
    EXPECT_EQ(calls_of(*parsed), c.calls) << c.name;
  }
}

// One flaw anywhere means no calls at all, so the caller can show the reply unchanged instead of
// running half of it.
TEST(TextToolCalls, AnythingOffMakesTheWholeReplyText) {
  // The flaws include words after the last block, stray text inside a block, a space in the tag
  // name, a name that is not on offer, arguments that are not an object (directly or inside a
  // string) and a closing wrapper that was not opened.
  const std::vector<std::string> texts = {
      "no markup at all",
      "<tool_call><function=read_file><parameter=path>a</parameter></function></tool_call> done.",
      "<function=list_dir>stray words</function>",
      "<function=list_dir ></function>",
      "<function=unknown></function>",
      R"(<tool_call>{"name":"nope"}</tool_call>)",
      R"(<tool_call>{"name":"read_file","arguments":[1]}</tool_call>)",
      R"(<tool_call>{"name":"read_file","arguments":"[1]"}</tool_call>)",
      R"(<tool_call>{"name":"read_file"} trailing</tool_call>)",
      "<tool_call></tool_call>",
      "<function=list_dir></function></tool_call>",
      "<function=read_file><parameter=path>a</function> then </function>",
  };
  for (const auto& t : texts) EXPECT_FALSE(parse_text_tool_calls(t, text_call_tools())) << t;
  // With no tools on offer even a well-formed call is refused, since its name matches nothing.
  EXPECT_FALSE(parse_text_tool_calls("<function=list_dir></function>", {}));
}

// Tag values arrive as plain text, and the declared type decides how they are turned into JSON. A
// value that does not fit falls back to a JSON string rather than failing the call.
TEST(TextToolCalls, ConvertsTagValuesByDeclaredType) {
  struct Case {
    std::string param;
    std::string value;
    std::string json_value;
  };
  // Numbers are kept, not forced: 2.5 for an integer stays 2.5, and 3.0 for a number is written as
  // 3. NaN, inf and 1e400, which overflows a double, have no JSON number form and stay strings. An
  // array parameter takes whatever parses as JSON, so 5 stays 5 while "a, b" becomes a string. A
  // parameter missing from the schema is a string even if it looks numeric.
  const std::vector<Case> cases = {
      {"i", "42", "42"},
      {"i", " -7 ", "-7"},
      {"i", "2.5", "2.5"},
      {"i", "abc", R"("abc")"},
      {"i", "NaN", R"("NaN")"},
      {"n", "3", "3"},
      {"n", "1e3", "1000"},
      {"n", "3.0", "3"},
      {"n", "inf", R"("inf")"},
      {"n", "1e400", R"("1e400")"},
      {"b", "TRUE", "true"},
      {"b", " false", "false"},
      {"b", "yes", R"("yes")"},
      {"a", "[1, 2]", "[1,2]"},
      {"a", "a, b", R"("a, b")"},
      {"a", "5", "5"},
      {"o", R"({"b":1,"a":2})", R"({"a":2,"b":1})"},
      {"undeclared", "7", R"("7")"},
  };
  for (const auto& c : cases) {
    // The function block is left open on purpose; the parser accepts that at the end of the text.
    std::string text = "<function=typed><parameter=" + c.param + ">" + c.value + "</parameter>";
    auto parsed = parse_text_tool_calls(text, text_call_tools());
    ASSERT_TRUE(parsed) << c.param << "=" << c.value;
    // The expected text is assembled from the case: parameter i with value " -7 " has to give
    // {"i":-7}.
    EXPECT_EQ(parsed->calls[0].arguments, "{\"" + c.param + "\":" + c.json_value + "}")
        << c.param << "=" << c.value;
  }
  // An empty value stays a string even when declared numeric.
  auto empty =
      parse_text_tool_calls("<function=typed><parameter=i></parameter>", text_call_tools());
  ASSERT_TRUE(empty);
  EXPECT_EQ(empty->calls[0].arguments, R"({"i":""})");
}

// Both calls have the same name and the same empty arguments, so an id computed from the content
// alone would repeat and fail the last check.
TEST(TextToolCalls, EveryCallGetsItsOwnUuidId) {
  auto parsed =
      parse_text_tool_calls("<function=list_dir></function><function=list_dir>", text_call_tools());
  ASSERT_TRUE(parsed);
  ASSERT_EQ(parsed->calls.size(), 2u);
  for (const auto& c : parsed->calls) {
    // The fixed 4 and the [89ab] group are the version and variant digits of a random (version 4)
    // UUID.
    EXPECT_THAT(c.id,
                ::testing::MatchesRegex(
                    "call_[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}"));
  }
  EXPECT_NE(parsed->calls[0].id, parsed->calls[1].id);
}

// Feeds a reply in pieces, as a stream would. Text that might be the start of a tag is held in
// pending; once a tag is complete, it and everything after it go to captured.
TEST(TextToolCallFilter, HoldsBackPartialTagsAndSwallowsMarkup) {
  struct Case {
    std::string name;
    std::vector<std::string> pieces;
    std::vector<std::string> shown;
    std::string pending;
    std::string captured;
  };
  // Trace of the first case: "Sure <too" shows "Sure " and holds "<too"; "l_call>{...}" completes
  // the tag, so nothing is shown; " more" is captured too. In the second case "<fu" is held until
  // "n stuff" rules out a tag, and then "<fun stuff" is released in one go.
  const std::vector<Case> cases = {
      {"partial wrapper completed",
       {"Sure <too", "l_call>{...}", " more"},
       {"Sure ", "", ""},
       "",
       "<tool_call>{...} more"},
      {"partial function tag abandoned", {"a <fu", "n stuff"}, {"a ", "<fun stuff"}, "", ""},
      {"text then a tag", {"look: <function=x>"}, {"look: "}, "", "<function=x>"},
      {"last character could start a tag", {"end <"}, {"end "}, "<", ""},
  };
  for (const auto& c : cases) {
    TextToolCallFilter f;
    std::vector<std::string> shown;
    // One filter serves all pieces of a case, because the held text has to carry over from one
    // call to the next. Each piece yields one entry, even an empty one.
    for (const auto& p : c.pieces) shown.push_back(filter_text_delta(f, p));
    EXPECT_EQ(shown, c.shown) << c.name;
    // What is still held when the pieces run out stays in pending; the filter cannot know by
    // itself that the stream has ended.
    EXPECT_EQ(f.pending, c.pending) << c.name;
    EXPECT_EQ(f.captured, c.captured) << c.name;
  }
}

}  // namespace
}  // namespace orvik::agent::engine
