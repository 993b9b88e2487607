// Provider headers, model limits from /models, and the chat-completions form of a conversation.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <nlohmann/json.hpp>

#include "agent/engine/model_settings.hpp"
#include "agent/engine/stream_client.hpp"
#include "base/json.hpp"

namespace orvik::agent::engine {
namespace {

using common::ChatMessage;
using common::ChatRole;
using common::ToolCall;
using nlohmann::json;

// Content type, authorization and session come first, followed by the accepted extras in name
// order. An extra Authorization replaces the built-in value in its place instead of adding a
// second header. A name with a space and values with a newline or a DEL byte are dropped, while a
// tab and UTF-8 bytes pass.
TEST(ProviderHeaders, OrderValidationAndReplacement) {
  ModelSettings s;
  s.api_key = "tok";
  s.session_header = "sess";
  s.client_header = "";  // empty: not sent
  s.extra_headers = {{"x-organization-id", "org"},
                     {"Authorization", "Basic other"},
                     {"bad name", "v"},
                     {"x-line", "a\nb"},
                     {"x-tab", "a\tb"},
                     {"x-del", "a\x7f"},
                     {"x-high", "caf\xc3\xa9"}};
  base::HttpHeaders want = {{"content-type", "application/json"}, {"authorization", "Basic other"},
                            {"x-orvik-session", "sess"},          {"x-high", "caf\xc3\xa9"},
                            {"x-organization-id", "org"},         {"x-tab", "a\tb"}};
  EXPECT_EQ(build_provider_headers(s, true), want);
  // Default settings still produce an authorization header, with nothing after "Bearer ", and
  // passing false leaves out the content type.
  ModelSettings plain;
  EXPECT_EQ(build_provider_headers(plain, false),
            (base::HttpHeaders{{"authorization", "Bearer "}}));
}

// The smaller of the two limits wins: 200000 against a reported 128000 gives 128000, while a
// reported 400000 leaves 200000 alone. A reported 0 counts as no report, so 32768 stays. A current
// value of 0 or NaN counts as unset and becomes nullopt when nothing usable is reported.
TEST(ModelLimits, LowerToWhatTheProviderReports) {
  struct Case {
    std::optional<double> current;
    std::optional<std::uint64_t> reported;
    std::optional<double> want;
  };
  const Case cases[] = {
      {200000, 128000, 128000},   {200000, 400000, 200000},        {0, std::nullopt, std::nullopt},
      {std::nullopt, 8192, 8192}, {std::nan(""), 0, std::nullopt}, {32768, 0, 32768},
  };
  for (const auto& c : cases) {
    ModelSettings s;
    // The same pair is used for both limits, so each case checks that they follow the same rule.
    s.context_window = c.current;
    s.max_tokens = c.current;
    s.model = "m";
    ModelInfo info;
    info.context_window = c.reported;
    info.max_output_tokens = c.reported;
    auto out = apply_model_limits(s, info);
    EXPECT_EQ(out.context_window, c.want);
    EXPECT_EQ(out.max_tokens, c.want);
    EXPECT_EQ(out.model, "m");
  }
}

// An entry counts as sized when it has a usable context length under one of the accepted keys. The
// sized entry with the requested id is taken; failing that, a single sized entry wins, and several
// are ambiguous and give an empty result.
TEST(ModelInfoLookup, ChoosesTheSizedEntry) {
  struct Case {
    std::string name;
    json reply;
    ModelInfo want;
  };
  // In the third case "m" is present but has no size, so "x" with 77 is chosen. Fractions,
  // negatives, numeric strings and 9007199254740992, which is 2^53, are unusable, whereas 4096.0
  // is accepted as whole. The numeric id 7 in that case leaves the resulting id unset.
  const std::vector<Case> cases = {
      {"by id",
       json::parse(R"({"data":[{"id":"a","context_window":1},{"id":"m","max_model_len":32768,
                      "max_output_tokens":4096}]})"),
       {32768, 4096, std::nullopt, "m"}},
      {"two sized, none named",
       json::parse(R"({"data":[{"id":"a","context_window":1},
                                                {"id":"b","context_window":2}]})"),
       {}},
      {"one sized wins whatever its id",
       json::parse(R"({"data":[{"id":"x","context_length":77},{"id":"m"}]})"),
       {77, std::nullopt, std::nullopt, "x"}},
      {"zero falls through to the next key",
       json::parse(R"({"data":[{"id":"m","context_window":0,"max_model_len":32768}]})"),
       {32768, std::nullopt, std::nullopt, "m"}},
      {"unusable values",
       json::parse(R"({"data":[{"id":"m","context_window":1.5},{"id":"n","context_window":-3},
                      {"id":"o","context_window":9007199254740992},{"id":"p","context_window":"9"}]})"),
       {}},
      {"whole float is usable",
       json::parse(R"({"data":[{"id":7,"context_window":4096.0}]})"),
       {4096, std::nullopt, std::nullopt, std::nullopt}},
      {"not an object", json::parse("[1]"), {}},
  };
  // The case name is printed on failure, as the loop gives all cases the same source line.
  for (const auto& c : cases) EXPECT_EQ(parse_model_info(c.reply, "m"), c.want) << c.name;
}

ChatMessage request_msg(ChatRole role, std::string content) {
  ChatMessage m;
  m.role = role;
  m.content = std::move(content);
  return m;
}

// Checks which members each role sends. Finish reason, usage and tool name stay local, and
// reasoning goes out only for an assistant message where it isn't empty.
TEST(RequestMessages, MembersPerRole) {
  ChatMessage with_calls = request_msg(ChatRole::Assistant, "");
  with_calls.reasoning = "why";
  with_calls.finish_reason = "tool_calls";
  // Arguments that parse as a JSON object are sent exactly as they came, outer spaces included.
  // Blank text, an array and invalid JSON are each replaced by "{}", so the model gets an object
  // back for each call.
  with_calls.tool_calls = std::vector<ToolCall>{{"c1", "read_file", R"( {"path": "a"} )"},
                                                {"c2", "list_dir", "   "},
                                                {"c3", "grep", "[1]"},
                                                {"c4", "glob", "not json"}};
  // Empty content without tool calls is sent as "", whereas with_calls, also empty, sends null.
  // The empty reasoning is left out.
  ChatMessage plain = request_msg(ChatRole::Assistant, "");
  plain.reasoning = "";
  plain.usage = common::Usage{5};
  ChatMessage tool = request_msg(ChatRole::Tool, "out");
  // An empty id is still sent as "", while the last tool message, whose id was never set, has no
  // tool_call_id member.
  tool.tool_call_id = "";
  tool.tool_name = "read_file";
  ChatMessage user = request_msg(ChatRole::User, "hi");
  user.reasoning = "ignored for users";
  const std::string got = base::to_compact(
      serialize_request_messages({request_msg(ChatRole::System, "sys"), user, with_calls, plain,
                                  tool, request_msg(ChatRole::Tool, "x")}));
  EXPECT_EQ(
      got,
      R"([{"content":"sys","role":"system"},{"content":"hi","role":"user"},)"
      R"({"content":null,"reasoning_content":"why","role":"assistant","tool_calls":[)"
      R"({"function":{"arguments":" {\"path\": \"a\"} ","name":"read_file"},"id":"c1","type":"function"},)"
      R"({"function":{"arguments":"{}","name":"list_dir"},"id":"c2","type":"function"},)"
      R"({"function":{"arguments":"{}","name":"grep"},"id":"c3","type":"function"},)"
      R"({"function":{"arguments":"{}","name":"glob"},"id":"c4","type":"function"}]},)"
      R"({"content":"","role":"assistant"},{"content":"out","role":"tool","tool_call_id":""},)"
      R"({"content":"x","role":"tool"}])");
}

// The outer members keep a fixed order, with name before description. Inside the schema the keys
// are sorted, as nlohmann::json does by default, so "properties" precedes "type" although the
// input has them the other way round.
TEST(ToolDefinitionText, FixedMemberOrder) {
  json schema = json::parse(R"({"type":"object","properties":{"path":{"type":"string"}}})");
  EXPECT_EQ(tool_definition_json("read_file", "Reads \"a\" file", schema),
            R"({"type":"function","function":{"name":"read_file","description":"Reads \"a\" file",)"
            R"("parameters":{"properties":{"path":{"type":"string"}},"type":"object"}}})");
}

TEST(ChatRequest, BodyUrlAndIdleTimeout) {
  ModelSettings s;
  s.model = "m";
  s.base_url = "http://h/v1/";
  EXPECT_EQ(provider_url(s, "/chat/completions"), "http://h/v1/chat/completions");
  // Only one trailing slash is removed, so a base URL ending in two keeps one and the path adds
  // another.
  s.base_url = "http://h/v1//";
  EXPECT_EQ(provider_url(s, "/chat/completions"), "http://h/v1//chat/completions");
  s.base_url = "http://h/v1";
  EXPECT_EQ(provider_url(s, "/tokenize"), "http://h/v1/tokenize");

  struct Case {
    std::optional<double> max_tokens;
    std::string max_member;
  };
  // An unset, zero, negative or infinite limit leaves max_tokens out. 4096.7 is cut to 4096, and
  // 1e30 is clamped to the largest 64-bit unsigned value, since converting it directly would be
  // undefined.
  const Case cases[] = {{std::nullopt, ""},
                        {0, ""},
                        {-5, ""},
                        {std::numeric_limits<double>::infinity(), ""},
                        {4096.7, R"("max_tokens":4096,)"},
                        {1e30, R"("max_tokens":18446744073709551615,)"}};
  auto schema = std::make_shared<const json>(json::parse(R"({"type":"object"})"));
  for (const auto& c : cases) {
    s.max_tokens = c.max_tokens;
    // max_member brings its own trailing comma because it comes first in the body; when empty, the
    // body opens directly with "messages". An empty tool list produces no "tools" member.
    EXPECT_EQ(build_chat_request_body(s, {request_msg(ChatRole::User, "hi")}, {}),
              "{" + c.max_member +
                  R"("messages":[{"content":"hi","role":"user"}],"model":"m","stream":true,)"
                  R"("stream_options":{"include_usage":true}})");
  }
  // The loop leaves 1e30 behind, which would otherwise add max_tokens to the bodies below.
  s.max_tokens.reset();
  // An empty conversation is still written as [], unlike an empty tool list.
  EXPECT_EQ(build_chat_request_body(s, common::MessageList{}, {{"t", "d", schema}}),
            R"({"messages":[],"model":"m","stream":true,"stream_options":{"include_usage":true},)"
            R"("tools":[{"function":{"description":"d","name":"t","parameters":{"type":"object"}},)"
            R"("type":"function"}]})");
  // Escapes as a document would write them, and a tool without a schema.
  EXPECT_EQ(build_chat_request_body(s, common::MessageList{},
                                    {{"t", "say \"é\"\n\x01", schema}, {"u", "", nullptr}}),
            R"({"messages":[],"model":"m","stream":true,"stream_options":{"include_usage":true},)"
            R"("tools":[{"function":{"description":"say \"é\"\n\u0001","name":"t",)"
            R"("parameters":{"type":"object"}},"type":"function"},)"
            R"({"function":{"description":"","name":"u","parameters":null},"type":"function"}]})");

  // Unset, zero, negative and NaN all fall back to the default of 300000 ms, so none of them turns
  // the timeout off or makes it fire at once.
  for (auto v : {std::optional<double>(), std::optional<double>(0), std::optional<double>(-1),
                 std::optional<double>(std::nan(""))}) {
    s.idle_timeout_ms = v;
    EXPECT_EQ(stream_idle_timeout_ms(s), 300000);
  }
  s.idle_timeout_ms = 1500;
  EXPECT_EQ(stream_idle_timeout_ms(s), 1500);
}

// A snapshot taken before replace() keeps the old model, so work that holds one isn't affected by
// a later settings change; only a new snapshot sees "two".
TEST(SharedSettings, SnapshotsAreIndependentCopies) {
  ModelSettings a;
  a.model = "one";
  SharedModelSettings shared(a);
  ModelSettings copy = snapshot_model_settings(shared);
  ModelSettings b;
  b.model = "two";
  shared.replace(b);
  EXPECT_EQ(copy.model, "one");
  EXPECT_EQ(snapshot_model_settings(shared).model, "two");
  EXPECT_EQ(clone_model_settings(copy), copy);
}

}  // namespace
}  // namespace orvik::agent::engine
