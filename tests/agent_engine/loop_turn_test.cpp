/*
 * Runs whole agent turns against a scripted model server, then checks the returned result, the
 * events sent, the conversation left in the state and the request bodies that arrived. make_state
 * prepares a session that talks to the server, and run_turn plays one turn on it while collecting
 * its events. The state is changed in place and outlives a turn, so tests that play two turns on
 * it show how history, repairs and the system prompt carry over. A reply that asks for tools makes
 * the engine run them and call the model again, so one turn can use several scripted replies.
 */
#include <gtest/gtest.h>

#include "agent/engine/agent.hpp"
#include "agent/engine/tool_call_repair.hpp"
#include "loop_fake_tools.hpp"
#include "loop_test_support.hpp"

namespace orvik::agent::engine {
namespace {

using namespace testing;
using base::Json;
using nlohmann::json;

// Keeps the events beside the result, so a test can check what was sent whether the turn succeeded
// or failed.
struct Turn {
  tl::expected<void, AgentError> result;
  std::vector<common::AgentEvent> events;
};

// The collector starts before the turn, and its future is read only after the turn has returned.
Turn run_turn(AgentState& state, std::string text, base::async::CancellationToken cancel = {}) {
  auto [tx, rx] = base::async::unbounded_channel<common::AgentEvent>();
  auto future = start(drain(std::move(rx)));
  // Both the receiver and the sender are moved away: a sender still held here could keep the
  // channel open and leave future.get() waiting.
  Turn t{run(run_agent_turn(state, std::move(text), cancel, std::move(tx))), {}};
  t.events = future.get();
  return t;
}

AgentState make_state(const FakeModelServer& server, ToolList tools) {
  AgentState state;
  ModelSettings s;
  s.base_url = server.base_url();
  s.api_key = "k";
  s.model = "m";
  s.context_window = 200000;
  s.max_tokens = 1000;
  state.model_settings = std::make_shared<SharedModelSettings>(s);
  common::ChatMessage system;
  system.role = common::ChatRole::System;
  system.content = "You are a test.";
  state.messages.push_back(common::share_message(system));
  // Keeps the system message above as it is. The test of prompt rebuilding clears this flag so
  // that each turn writes its own.
  state.prompt_extra.fixed = true;
  // A default AllowGate blocks no command and authorizes each call, so permissions don't influence
  // a turn unless a test changes the gate.
  state.gate = std::make_shared<AllowGate>();
  state.tools = std::move(tools);
  return state;
}

// Streams some text, then two calls under indexes 0 and 1, then the finish reason in a chunk with
// an empty delta. The second call carries an empty argument string, which covers a tool called
// without arguments.
json two_tool_reply() {
  return {
      {"events",
       {chunk({{"content", "Looking"}}), chunk(tool_call_delta(0, "call_1", "look", "{\"p\":1}")),
        chunk(tool_call_delta(1, "call_2", "count", "")), chunk(json::object(), "tool_calls")}},
      {"done", true}};
}

json final_reply(std::string text) {
  return {{"events", {chunk({{"content", text}}), chunk(json::object(), "stop")}}, {"done", true}};
}

TEST(LoopTurn, TextThenTwoToolCallsThenAnswer) {
  clear_proxies();
  TempDir dir;
  FakeModelServer server(dir, {{"chat", {two_tool_reply(), final_reply("Done.")}}});
  auto look = std::make_shared<FakeTool>("look");
  auto count = std::make_shared<FakeTool>("count");
  AgentState state = make_state(server, {look, count});
  Turn turn = run_turn(state, "hi");
  ASSERT_TRUE(turn.result.has_value()) << turn.result.error().message;

  // Both tool_input_start events come while the reply is still streaming, before
  // assistant_message. The tools then run one after the other, so each tool_start is followed by
  // its own tool_result. A context_usage precedes each of the two model replies, and a last one
  // comes just before turn_end.
  EXPECT_EQ(types(turn.events),
            (std::vector<std::string>{
                "context_usage", "text_delta", "tool_input_start", "tool_input_start",
                "assistant_message", "tool_start", "tool_result", "tool_start", "tool_result",
                "context_usage", "text_delta", "assistant_message", "context_usage", "turn_end"}));
  EXPECT_EQ(only<common::TextDeltaEvent>(turn.events)[0].text, "Looking");
  EXPECT_EQ(
      only<common::ToolInputStartEvent>(turn.events),
      (std::vector<common::ToolInputStartEvent>{{0, "call_1", "look"}, {1, "call_2", "count"}}));
  auto results = only<common::ToolResultEvent>(turn.events);
  EXPECT_EQ(results,
            (std::vector<common::ToolResultEvent>{{"call_1", "look", "ran look", false, {}},
                                                  {"call_2", "count", "ran count", false, {}}}));
  auto starts = only<common::ToolStartEvent>(turn.events);
  EXPECT_EQ(*starts[0].args, Json::parse(R"({"p":1})"));
  EXPECT_EQ(*starts[1].args, Json::object());  // no arguments arrived
  EXPECT_EQ(only<common::TurnEndEvent>(turn.events)[0],
            (common::TurnEndEvent{std::nullopt, std::string("stop"), std::nullopt}));

  // system, user, assistant with calls, two results, final answer
  ASSERT_EQ(state.messages.size(), 6u);
  EXPECT_EQ(state.messages[1]->content, "hi");
  EXPECT_EQ(state.messages[2]->tool_calls->size(), 2u);
  EXPECT_EQ(state.messages[3]->tool_call_id, "call_1");
  EXPECT_EQ(state.messages[4]->tool_call_id, "call_2");
  EXPECT_EQ(state.messages[5]->content, "Done.");
  // The snapshot must include the final answer as well, not stop at the tool results.
  EXPECT_EQ(state.snapshot->load()->messages, state.messages);

  // The second request carried the tool results back to the model.
  auto requests = server.requests();
  ASSERT_EQ(requests.size(), 2u);
  const json body = json::parse(FakeModelServer::body_of(requests[1]));
  // Five, not six: system, user, the assistant message with its calls and two tool results. The
  // final answer is the reply to this request, so index 3 is the first tool result.
  ASSERT_EQ(body["messages"].size(), 5u);
  EXPECT_EQ(body["messages"][3]["role"], "tool");
  EXPECT_EQ(body["tools"].size(), 2u);
}

// The reply asks for a tool each time, so the turn can't end by itself and only the limit stops
// it.
TEST(LoopTurn, StopsAfterFiftyModelCalls) {
  clear_proxies();
  TempDir dir;
  json reply = {
      {"events",
       {chunk(tool_call_delta(0, "c", "look", "{}")), chunk(json::object(), "tool_calls")}},
      {"done", true}};
  // One reply is scripted but fifty requests are expected, so the test relies on the server
  // repeating its last reply.
  FakeModelServer server(dir, {{"chat", {reply}}});
  auto look = std::make_shared<FakeTool>("look");
  AgentState state = make_state(server, {look});
  Turn turn = run_turn(state, "loop");
  // Reaching the limit is not an AgentError: the turn returns normally and reports the stop
  // through its last two events.
  ASSERT_TRUE(turn.result.has_value());
  EXPECT_EQ(server.requests().size(), 50u);
  EXPECT_EQ(look->calls.load(), 50);  // the 50th reply's calls still ran
  // Guards the size() - 2 index below, which would wrap around with fewer than two events.
  ASSERT_GE(turn.events.size(), 2u);
  EXPECT_EQ(std::get<common::ErrorEvent>(turn.events[turn.events.size() - 2]).message,
            "Stopped after 50 tool iterations in a single turn.");
  EXPECT_EQ(std::get<common::TurnEndEvent>(turn.events.back()),
            (common::TurnEndEvent{std::nullopt, std::string("tool_limit"), true}));
}

TEST(LoopTurn, CancelDuringAToolAbortsBeforeTheNextCallAndTheNextTurnRepairs) {
  clear_proxies();
  TempDir dir;
  FakeModelServer server(dir, {{"chat", {two_tool_reply(), final_reply("ok")}}});
  // The first tool waits until the turn is cancelled, as a long command would.
  auto look = std::make_shared<FakeTool>(
      "look", true, std::nullopt,
      [](const Json&, ToolContext& ctx) -> boost::asio::awaitable<ToolOutcome> {
        // Waits on the turn's token, so this tool finishes only if the cancellation reaches its
        // context.
        co_await ctx.cancel.cancelled();
        co_return ToolOutcome("stopped early");
      });
  auto count = std::make_shared<FakeTool>("count");
  AgentState state = make_state(server, {look, count});
  base::async::CancellationToken cancel;
  auto [tx, rx] = base::async::unbounded_channel<common::AgentEvent>();
  auto events = start(drain(std::move(rx)));
  // Started without waiting, unlike in run_turn, because the test body has to cancel while the
  // turn is in progress.
  auto result = start(run_agent_turn(state, "hi", cancel, std::move(tx)));
  // Cancelling only after the tool has been entered places the abort inside the first call; any
  // earlier, the turn could stop before a tool ran.
  ASSERT_TRUE(wait_until([&] { return look->calls.load() == 1; }));
  cancel.cancel();
  auto r = result.get();
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().kind, AgentError::Kind::TurnAborted);
  EXPECT_EQ(r.error().message, "aborted");
  auto got = events.get();
  // The interrupted tool's outcome is still reported, while the second call gets no result and its
  // tool is never entered.
  EXPECT_EQ(only<common::ToolResultEvent>(got),
            (std::vector<common::ToolResultEvent>{{"call_1", "look", "stopped early", false, {}}}));
  EXPECT_EQ(count->calls.load(), 0);
  EXPECT_TRUE(only<common::TurnEndEvent>(got).empty());  // the hub closes aborted turns
  // System, user, assistant with two calls, and the result of call_1. call_2 is left unanswered,
  // which the next turn has to mend.
  ASSERT_EQ(state.messages.size(), 4u);
  EXPECT_EQ(state.messages[3]->content, "stopped early");

  // Uses the same state but a fresh token from run_turn's default argument, so the earlier
  // cancellation doesn't touch this turn.
  Turn next = run_turn(state, "again");
  ASSERT_TRUE(next.result.has_value());
  // The four earlier messages plus the inserted result for call_2, the new user message and the
  // answer.
  ASSERT_EQ(state.messages.size(), 7u);
  // The repair answers call_2 right after its assistant message, ahead of call_1's result.
  EXPECT_EQ(state.messages[3]->tool_call_id, "call_2");
  EXPECT_EQ(state.messages[3]->content, kInterruptedResult);
  EXPECT_EQ(state.messages[4]->tool_call_id, "call_1");
  EXPECT_EQ(state.messages[5]->content, "again");
}

TEST(LoopTurn, ModelErrorIsReturnedAndTheUserMessageStays) {
  clear_proxies();
  TempDir dir;
  FakeModelServer server(dir, {{"chat", {{{"status", 500}, {"json", {{"error", "nope"}}}}}}});
  AgentState state = make_state(server, {});
  Turn turn = run_turn(state, "hi");
  ASSERT_FALSE(turn.result.has_value());
  EXPECT_EQ(turn.result.error().kind, AgentError::Kind::RequestFailed);
  // Only the system and user messages: a failed request adds no assistant message.
  ASSERT_EQ(state.messages.size(), 2u);
  EXPECT_EQ(state.messages[1]->content, "hi");
}

// Each turn tells the model the permission mode and the working folder (with its instruction
// files) of that turn, not those the session started with.
TEST(LoopTurn, EveryTurnRebuildsTheSystemPromptFromTheSession) {
  clear_proxies();
  TempDir dir;
  FakeModelServer server(dir, {{"chat", {final_reply("one"), final_reply("two")}}});
  AgentState state = make_state(server, {});
  const fs::path first = dir.path() / "first";
  const fs::path second = dir.path() / "second";
  fs::create_directories(first);
  fs::create_directories(second);
  // Only the second folder has instructions, so their absence from the first prompt and presence
  // in the second shows that the folder is read for each turn.
  write_text(second / "AGENTS.md", "Indent with tabs in this folder.");
  state.prompt_extra.fixed = false;
  state.cwd = first.string();
  state.permissions = std::make_shared<PermissionState>(state.cwd, std::nullopt, nullptr, false,
                                                        common::PermissionMode::Ask);
  ASSERT_TRUE(run_turn(state, "hi").result.has_value());
  // Mode and folder change between the turns on the same state, with no new session.
  state.permissions->set_mode(common::PermissionMode::Auto);
  state.cwd = second.string();
  ASSERT_TRUE(run_turn(state, "again").result.has_value());

  auto requests = server.requests();
  ASSERT_EQ(requests.size(), 2u);
  std::vector<std::string> prompts;
  // Reads the prompts from the request bodies, since the state keeps only the latest one.
  for (const auto& r : requests) {
    const json body = json::parse(FakeModelServer::body_of(r));
    ASSERT_EQ(body["messages"][0]["role"], "system");
    prompts.push_back(body["messages"][0]["content"].get<std::string>());
  }
  // The opening parenthesis after the mode makes the match cover the whole word.
  EXPECT_NE(prompts[0].find("- Permission mode: ask ("), std::string::npos);
  EXPECT_NE(prompts[0].find("- Working directory: " + first.string() + "\n"), std::string::npos);
  EXPECT_EQ(prompts[0].find("Indent with tabs"), std::string::npos);
  EXPECT_NE(prompts[1].find("- Permission mode: auto ("), std::string::npos);
  EXPECT_NE(prompts[1].find("- Working directory: " + second.string() + "\n"), std::string::npos);
  EXPECT_NE(prompts[1].find("# Project instructions\nInstructions from AGENTS.md:\n\n"
                            "Indent with tabs in this folder."),
            std::string::npos);
  // The system message is replaced at the front of the list; a second one is not added.
  EXPECT_EQ(state.messages.front()->content, prompts[1]);
  EXPECT_EQ(state.messages.size(), 5u);  // one system message, two turns of two messages
}

}  // namespace
}  // namespace orvik::agent::engine
