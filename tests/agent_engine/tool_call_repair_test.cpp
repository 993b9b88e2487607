/*
 * Checks that a history in which tool calls were left without answers is completed with
 * placeholder results. Small builders create the messages, and one table lists each history before
 * and after the repair, together with the compaction state that counts summarized messages. Names
 * and ids are derived from the same letter in all builders, so an expected placeholder matches its
 * call exactly. Each repair runs twice, because a history that is already complete must stay
 * unchanged.
 */
#include "agent/engine/tool_call_repair.hpp"

#include <gtest/gtest.h>

namespace orvik::agent::engine {
namespace {

using common::ChatMessage;
using common::ChatRole;
using common::CompactionState;
using common::ToolCall;

ChatMessage msg(ChatRole role, std::string content = {}) {
  ChatMessage m;
  m.role = role;
  m.content = std::move(content);
  return m;
}
ChatMessage assistant(std::vector<std::string> ids) {
  ChatMessage m = msg(ChatRole::Assistant);
  m.tool_calls.emplace();
  // The name is "t_" plus the id. The result builders use the same rule, so the repair has to copy
  // the name from the call to match.
  for (auto& id : ids) m.tool_calls->push_back(ToolCall{id, "t_" + id, "{\"x\":1}"});
  return m;
}
ChatMessage result(std::string id) {
  ChatMessage m = msg(ChatRole::Tool, "ok " + id);
  m.tool_call_id = id;
  m.tool_name = "t_" + id;
  return m;
}
ChatMessage interrupted(std::string id) {
  ChatMessage m = msg(ChatRole::Tool, std::string(kInterruptedResult));
  m.tool_call_id = id;
  m.tool_name = "t_" + id;
  return m;
}

TEST(ToolCallRepair, Table) {
  const ChatMessage sys = msg(ChatRole::System, "s");
  const ChatMessage user = msg(ChatRole::User, "u");
  struct Case {
    std::vector<ChatMessage> in;
    std::vector<ChatMessage> out;
    std::optional<CompactionState> compaction_in, compaction_out;
  };
  // Placeholders go directly behind the assistant message, in call order and ahead of results
  // already there: with calls a and b and a result for a, the placeholder for b comes first. In
  // the compaction cases the assistant message is at index 2. The numbers fit a count that leaves
  // out the system message: 2 covers user and assistant, so the insertion makes it 3, while 1 ends
  // before the assistant and stays.
  const std::vector<Case> cases = {
      {{sys, user}, {sys, user}, {}, {}},
      {{sys, assistant({"a"}), result("a")}, {sys, assistant({"a"}), result("a")}, {}, {}},
      {{sys, assistant({"a", "b"}), result("a")},
       {sys, assistant({"a", "b"}), interrupted("b"), result("a")},
       {},
       {}},
      {{sys, assistant({"a"}), user, assistant({"b"})},
       {sys, assistant({"a"}), interrupted("a"), user, assistant({"b"}), interrupted("b")},
       {},
       {}},
      {{sys, user, assistant({"a", "b", "c"})},
       {sys, user, assistant({"a", "b", "c"}), interrupted("a"), interrupted("b"),
        interrupted("c")},
       {},
       {}},
      // an answer anywhere counts
      {{sys, result("a"), assistant({"a"})}, {sys, result("a"), assistant({"a"})}, {}, {}},
      // inside the summarized part the count grows; after it, it stays
      {{sys, user, assistant({"a"}), user},
       {sys, user, assistant({"a"}), interrupted("a"), user},
       CompactionState{"sum", 2},
       CompactionState{"sum", 3}},
      {{sys, user, assistant({"a"}), user},
       {sys, user, assistant({"a"}), interrupted("a"), user},
       CompactionState{"sum", 1},
       CompactionState{"sum", 1}},
  };
  for (std::size_t i = 0; i < cases.size(); ++i) {
    // Copies, since the repair changes both arguments in place.
    auto messages = cases[i].in;
    auto compaction = cases[i].compaction_in;
    repair_interrupted_tool_calls(messages, compaction);
    EXPECT_EQ(messages, cases[i].out) << i;
    EXPECT_EQ(compaction, cases[i].compaction_out) << i;
    repair_interrupted_tool_calls(messages, compaction);  // idempotent
    EXPECT_EQ(messages, cases[i].out) << i;
  }
}

}  // namespace
}  // namespace orvik::agent::engine
