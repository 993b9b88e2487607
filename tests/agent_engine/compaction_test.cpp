// Compaction: the summary message in requests, the transcript the summarizer reads, and runs
// inside a turn against the scripted model server.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include "agent/engine/agent.hpp"
#include "agent/engine/compaction.hpp"
#include "context_test_support.hpp"
#include "loop_test_support.hpp"

namespace orvik::agent::engine {
namespace {

using namespace testing;
using common::CompactionState;
using common::MessageList;

const std::string kHeader(SUMMARY_HEADER);

TEST(Compaction, SummaryMessageTakesThePlaceOfTheSummarizedPart) {
  const MessageList list = {system_msg("sys"), user_msg("A"), assistant_msg("a1"), user_msg("B"),
                            assistant_msg("b1")};
  MessageList out = render_compacted_history(list, CompactionState{"S", 3});
  EXPECT_EQ(contents(out),
            (std::vector<std::string>{
                "sys", kHeader + "\n\nS\n\nThe user's current request, verbatim:\nB", "b1"}));
  EXPECT_EQ(out[1]->role, common::ChatRole::User);
  out = render_compacted_history(list, CompactionState{"S", 2});
  EXPECT_EQ(contents(out), (std::vector<std::string>{"sys", kHeader + "\n\nS", "B", "b1"}));
  EXPECT_EQ(render_compacted_history(list, CompactionState{"S", 0}), list);
  EXPECT_EQ(render_compacted_history(list, CompactionState{"S", 99}).size(), 2u);
  // Without a system message the count starts at the first message.
  out = render_compacted_history({user_msg("A"), assistant_msg("a1")}, CompactionState{"S", 1});
  EXPECT_EQ(contents(out),
            (std::vector<std::string>{kHeader + "\n\nS\n\nThe user's current request, verbatim:\nA",
                                      "a1"}));
  EXPECT_EQ(kHeader.size(), 215u);
}

TEST(Compaction, TranscriptEntries) {
  EXPECT_EQ(render_transcript_entry(*user_msg("hi")), "USER:\nhi");
  EXPECT_EQ(render_transcript_entry(*system_msg("sys")), "");
  EXPECT_EQ(render_transcript_entry(
                *assistant_msg("", {{"1", "read_file", "{\"path\":\"a\"}"}, {"2", "bash", "{}"}})),
            "ASSISTANT:\n\u2192 read_file {\"path\":\"a\"}\n\u2192 bash {}");
  common::ChatMessage nameless;
  nameless.role = common::ChatRole::Tool;
  nameless.content = std::string(4001, 'r');
  const std::string entry = render_transcript_entry(nameless);
  EXPECT_TRUE(entry.starts_with("RESULT of tool:\n" + std::string(2000, 'r') + "\n... [1 "));
  const std::string long_user(12000, 'u');
  EXPECT_EQ(render_transcript_entry(*user_msg(long_user)), "USER:\n" + long_user);
}

std::string filler(int i) {
  std::string text = fmt::format("message {:02} ", i);
  text.resize(600, 'x');
  return text;
}

const char* kSummaryPrompt =
    "You compress the history of a coding-agent session so the agent can continue the same work "
    "with a smaller context.\n"
    "Write a faithful summary in the language the user writes in. Include:\n"
    "- the user's requests, constraints and preferences, quoting exact wording where it matters;\n"
    "- decisions taken and why;\n"
    "- files read, created or modified, with the findings that matter (paths, symbols, line "
    "numbers);\n"
    "- commands run and their outcomes, errors met and how they were resolved;\n"
    "- what is done and what remains to be done.\n"
    "When a previous summary is given, merge it with the new messages into one summary.\n"
    "Do not invent anything. Use plain text or short lists, at most about 460 words. Output only "
    "the summary.";

// An 8192-token window without tools: reply reserve 2048, input budget 5120, compaction above an
// estimate of 4096. Ten earlier exchanges of 208 estimated tokens per message cross it.
AgentState long_conversation(const FakeModelServer& server) {
  AgentState state;
  ModelSettings s;
  s.base_url = server.base_url();
  s.api_key = "k";
  s.model = "m";
  s.context_window = 8192;
  state.model_settings = std::make_shared<SharedModelSettings>(s);
  state.prompt_extra.fixed = true;
  state.messages.push_back(system_msg("You are a test."));
  for (int i = 0; i < 20; ++i) {
    state.messages.push_back(i % 2 == 0 ? user_msg(filler(i)) : assistant_msg(filler(i)));
  }
  return state;
}

json text_reply(const std::string& text) {
  return {{"events", {chunk({{"content", text}}), chunk(json::object(), "stop")}}, {"done", true}};
}

std::vector<common::AgentEvent> compaction_turn(AgentState& state, std::string text) {
  auto [tx, rx] = base::async::unbounded_channel<common::AgentEvent>();
  auto events = start(drain(std::move(rx)));
  auto result = run(run_agent_turn(state, std::move(text), {}, std::move(tx)));
  EXPECT_TRUE(result.has_value()) << result.error().message;
  return events.get();
}

TEST(Compaction, LongConversationIsSummarizedThroughTheModel) {
  clear_proxies();
  TempDir dir;
  FakeModelServer server(dir, {{"chat", {text_reply("  Short summary.\n"), text_reply("Done.")}}});
  AgentState state = long_conversation(server);
  auto events = compaction_turn(state, "continue");

  // The newest messages within 35% of the input budget (1792) stay whole, from a user or
  // assistant message on: entries 12 to 20 of the conversation after its system message.
  auto ends = only<common::CompactionEndEvent>(events);
  ASSERT_EQ(ends.size(), 1u);
  EXPECT_TRUE(ends[0].ok);
  EXPECT_EQ(ends[0].summarized_messages, 12u);
  EXPECT_EQ(ends[0].summary, "Short summary.");
  EXPECT_EQ(only<common::CompactionStartEvent>(events).at(0).id, ends[0].id);
  EXPECT_TRUE(ends[0].id.starts_with("compaction-"));
  EXPECT_EQ(state.compaction, (CompactionState{"Short summary.", 12}));
  EXPECT_EQ(state.snapshot->load()->compaction, state.compaction);
  EXPECT_EQ(state.messages.size(), 23u);  // nothing removed; the user message and the answer added

  auto requests = server.requests();
  ASSERT_EQ(requests.size(), 2u);
  std::string transcript = "Messages to summarize:\n\n";
  for (int i = 0; i < 12; ++i) {
    if (i > 0) transcript += "\n\n";
    transcript += (i % 2 == 0 ? "USER:\n" : "ASSISTANT:\n") + filler(i);
  }
  const json want = {{"max_tokens", 2048},
                     {"messages",
                      {{{"content", kSummaryPrompt}, {"role", "system"}},
                       {{"content", transcript}, {"role", "user"}}}},
                     {"model", "m"},
                     {"stream", true},
                     {"stream_options", {{"include_usage", true}}}};
  EXPECT_EQ(FakeModelServer::body_of(requests[0]), want.dump());

  const json chat = json::parse(FakeModelServer::body_of(requests[1]));
  ASSERT_EQ(chat["messages"].size(), 11u);  // system, summary, entries 12 to 20
  EXPECT_EQ(chat["messages"][1]["content"], kHeader + "\n\nShort summary.");
  EXPECT_EQ(chat["messages"][2]["content"], filler(12));
  EXPECT_EQ(chat["messages"][10]["content"], "continue");
}

TEST(Compaction, FailedSummaryIsReportedAndTheTurnGoesOn) {
  clear_proxies();
  TempDir dir;
  json failing = {{"status", 500}, {"json", {{"error", {{"message", "overloaded"}}}}}};
  FakeModelServer server(dir, {{"chat", {failing, text_reply("Done.")}}});
  AgentState state = long_conversation(server);
  auto events = compaction_turn(state, "continue");
  auto ends = only<common::CompactionEndEvent>(events);
  ASSERT_EQ(ends.size(), 1u);
  EXPECT_FALSE(ends[0].ok);
  EXPECT_EQ(ends[0].summarized_messages, 0u);
  EXPECT_FALSE(ends[0].summary);
  EXPECT_FALSE(ends[0].aborted);
  EXPECT_NE(ends[0].error.value_or("").find("overloaded"), std::string::npos);
  EXPECT_FALSE(state.compaction);
  // The conversation went to the model whole; fitting keeps it inside the window.
  EXPECT_EQ(server.requests().size(), 2u);
}

TEST(Compaction, SecondRunStartsAtThePreviousCountAndMergesThePreviousSummary) {
  clear_proxies();
  TempDir dir;
  FakeModelServer server(dir, {{"chat", {text_reply("Merged.")}}});
  AgentState state = long_conversation(server);
  state.compaction = CompactionState{"Earlier.", 4};
  auto [tx, rx] = base::async::unbounded_channel<common::AgentEvent>();
  ContextBudget budget = compute_context_budget(state, 8192);
  auto result = run(run_compaction(state, 8192, budget, {}, {}, tx));
  tx.reset();
  EXPECT_EQ(result.outcome, CompactionOutcome::Done);
  // Eight messages of 208 fit in the kept tail of 1792: it starts at entry 12.
  EXPECT_EQ(state.compaction, (CompactionState{"Merged.", 12}));
  auto requests = server.requests();
  ASSERT_EQ(requests.size(), 1u);
  const json body = json::parse(FakeModelServer::body_of(requests[0]));
  const std::string user = body["messages"][1]["content"];
  EXPECT_TRUE(user.starts_with("Previous summary:\nEarlier.\n\nMessages to summarize:\n\nUSER:\n" +
                               filler(4) + "\n\n"));
  auto got = run(drain(std::move(rx)));
  EXPECT_EQ(only<common::CompactionEndEvent>(got).at(0).summarized_messages, 8u);
}

}  // namespace
}  // namespace orvik::agent::engine
