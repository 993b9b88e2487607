// The agent event wire form and the permission assessment, against literal JSON.
#include "agent/common/agent_event.hpp"

#include <gtest/gtest.h>

#include "agent/common/permission.hpp"
#include "base/json.hpp"

namespace orvik::agent::common {
namespace {

// The serializer writes into a string the caller passes. This one starts empty, so the result
// holds one event's text and nothing else.
std::string text(const AgentEvent& e) {
  std::string out;
  serialize_agent_event(e, out);
  return out;
}

// Events are compared as finished text, not as parsed JSON, so key order, spacing and the choice
// between leaving a member out and writing it as empty are all part of what this test fixes.
TEST(AgentEventTest, EveryAlternativeAsLiteralJson) {
  // Reasoning, tool calls, usage and error stay unset, so the assistant_message row also shows
  // that they leave no null placeholders.
  const ChatMessage message{
      .role = ChatRole::Assistant, .content = "done", .finish_reason = "stop"};
  // Keys arrive as path then content; they are written in ascending order, nested ones too.
  auto args = std::make_shared<const base::Json>(
      base::Json::parse(R"({"path":"a.txt","content":"x","opts":{"b":1,"a":[true,null]}})"));
  const std::pair<AgentEvent, const char*> cases[] = {
      {ReasoningDeltaEvent{"th"}, R"({"type":"reasoning_delta","text":"th"})"},
      {TextDeltaEvent{"Ciao "}, R"({"type":"text_delta","text":"Ciao "})"},
      {ToolInputStartEvent{2, "call_1", "bash"},
       R"({"type":"tool_input_start","index":2,"id":"call_1","tool":"bash"})"},
      {AssistantMessageEvent{message},
       R"({"type":"assistant_message","message":{"role":"assistant","content":"done",)"
       R"("finishReason":"stop"}})"},
      {ToolStartEvent{"call_1", "write_file", args, "Write a.txt"},
       R"({"type":"tool_start","id":"call_1","tool":"write_file","args":{"content":"x",)"
       R"("opts":{"a":[true,null],"b":1},"path":"a.txt"},"label":"Write a.txt"})"},
      {ToolStartEvent{"c", "t", nullptr, ""},
       R"({"type":"tool_start","id":"c","tool":"t","args":{},"label":""})"},
      {ToolResultEvent{"c", "t", "ok", false, std::nullopt},
       R"({"type":"tool_result","id":"c","tool":"t","result":"ok","isError":false})"},
      {ToolResultEvent{"c", "t", "no", true, false},
       R"({"type":"tool_result","id":"c","tool":"t","result":"no","isError":true,"denied":false})"},
      {CompactionStartEvent{"k1"}, R"({"type":"compaction_start","id":"k1"})"},
      {CompactionEndEvent{"k1", true, 12, "sum", std::nullopt, std::nullopt},
       R"({"type":"compaction_end","id":"k1","ok":true,"summarizedMessages":12,"summary":"sum"})"},
      {CompactionEndEvent{"k1", false, 0, std::nullopt, "", true},
       R"({"type":"compaction_end","id":"k1","ok":false,"summarizedMessages":0,"error":"",)"
       R"("aborted":true})"},
      {ContextUsageEvent{{100, 200, 150, std::nullopt, std::nullopt}},
       R"({"type":"context_usage","usedTokens":100,"contextWindow":200,"compactAtTokens":150})"},
      {ContextUsageEvent{
           {100, 200, 150, ContextBreakdown{1, 2, 3, 4, 5, 6, -7}, CountingSource::Tokenizer}},
       R"({"type":"context_usage","usedTokens":100,"contextWindow":200,"compactAtTokens":150,)"
       R"("breakdown":{"system":1,"tools":2,"summary":3,"messages":4,"reasoning":5,"reply":6,)"
       R"("margin":-7},"counting":"tokenizer"})"},
      {TurnEndEvent{}, R"({"type":"turn_end"})"},
      {TurnEndEvent{false, "stop", true},
       R"({"type":"turn_end","aborted":false,"finishReason":"stop","failed":true})"},
      {ErrorEvent{"bad \x01"}, R"({"type":"error","message":"bad \u0001"})"},
  };
  for (const auto& [event, json] : cases) {
    SCOPED_TRACE(json);
    EXPECT_EQ(text(event), json);
  }
}

// The event table above has only the tokenizer word under counting, so the other two are fixed
// here.
TEST(AgentEventTest, CountingSourceWords) {
  EXPECT_EQ(counting_source_word(CountingSource::Tokenizer), "tokenizer");
  EXPECT_EQ(counting_source_word(CountingSource::Model), "model");
  EXPECT_EQ(counting_source_word(CountingSource::Estimate), "estimate");
}

TEST(PermissionRequestTest, LiteralJsonWithAndWithoutCommand) {
  // Members not named here take their defaults, which the text below shows as false for the flags.
  // usesNetwork stays false although a host is listed: the serializer writes the flag as set and
  // does not derive it from networkHosts.
  PermissionRequest r{.category = PermissionCategory::Command,
                      .risk = RiskLevel::Critical,
                      .cwd = "/w",
                      .targets = {},
                      .command = "rm -rf build",
                      .network_hosts = {"example.org"},
                      .changes_files = true,
                      .destructive = true,
                      .can_grant_session = true};
  std::string out;
  serialize_permission_request(r, out);
  EXPECT_EQ(out, R"({"category":"command","risk":"critical","cwd":"/w","targets":[],)"
                 R"("command":"rm -rf build","networkHosts":["example.org"],"changesFiles":true,)"
                 R"("usesNetwork":false,"dataLeavesDevice":false,"reversible":false,)"
                 R"("destructive":true,"requiresElevation":false,"canGrantSession":true,)"
                 R"("canGrantPermanent":false})");
  // Assigning a fresh value resets the command and the flags of the first request; changing single
  // members would let changes_files or destructive carry over. The unset command loses its key,
  // while the empty cwd and host list are still written.
  r = PermissionRequest{.category = PermissionCategory::Files,
                        .risk = RiskLevel::Low,
                        .cwd = "",
                        .targets = {"/w/a", "/w/b"}};
  // out still holds the first request's text, and the comparison below is against the second
  // alone.
  out.clear();
  serialize_permission_request(r, out);
  EXPECT_EQ(out, R"({"category":"files","risk":"low","cwd":"","targets":["/w/a","/w/b"],)"
                 R"("networkHosts":[],"changesFiles":false,"usesNetwork":false,)"
                 R"("dataLeavesDevice":false,"reversible":false,"destructive":false,)"
                 R"("requiresElevation":false,"canGrantSession":false,"canGrantPermanent":false})");
}

// The category and risk words are also the values that the request JSON above carries, so changing
// one changes that wire form too.
TEST(PermissionWordsTest, Tables) {
  EXPECT_EQ(permission_mode_word(PermissionMode::Ask), "ask");
  EXPECT_EQ(permission_mode_word(PermissionMode::Edits), "edits");
  EXPECT_EQ(permission_mode_word(PermissionMode::Auto), "auto");
  const std::pair<PermissionCategory, const char*> categories[] = {
      {PermissionCategory::Files, "files"},
      {PermissionCategory::Command, "command"},
      {PermissionCategory::Remote, "remote"},
      {PermissionCategory::Cloud, "cloud"},
      {PermissionCategory::Other, "other"}};
  for (const auto& [c, w] : categories) EXPECT_EQ(permission_category_word(c), w);
  const std::pair<RiskLevel, const char*> risks[] = {{RiskLevel::Low, "low"},
                                                     {RiskLevel::Medium, "medium"},
                                                     {RiskLevel::High, "high"},
                                                     {RiskLevel::Critical, "critical"}};
  for (const auto& [r, w] : risks) EXPECT_EQ(risk_level_word(r), w);
}

}  // namespace
}  // namespace orvik::agent::common
