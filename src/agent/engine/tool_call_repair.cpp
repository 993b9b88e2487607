/*
 * Completes a conversation in place by adding a placeholder result for each tool call that has
 * none. One pass collects the answered call ids, and a second walks the messages and inserts what
 * is missing. One template does this for both list types, with small overloads hiding whether an
 * element is a message or a shared pointer to one.
 */
#include "agent/engine/tool_call_repair.hpp"

#include <iterator>
#include <string>
#include <unordered_set>

namespace orvik::agent::engine {

using common::ChatMessage;
using common::ChatRole;

namespace {

const ChatMessage& message_of(const ChatMessage& m) { return m; }
const ChatMessage& message_of(const common::SharedMessage& m) { return *m; }
ChatMessage to_element(ChatMessage m, const ChatMessage*) { return m; }
common::SharedMessage to_element(ChatMessage m, const common::SharedMessage*) {
  return common::share_message(std::move(m));
}

template <class List>
void repair(List& messages, std::optional<common::CompactionState>& compaction) {
  using Element = typename List::value_type;
  // Gathered from the whole list, so a result counts wherever it stands; a repeated run finds the
  // placeholders' ids here and adds nothing.
  std::unordered_set<std::string> answered;
  for (const auto& e : messages) {
    const ChatMessage& m = message_of(e);
    if (m.role == ChatRole::Tool && m.tool_call_id) answered.insert(*m.tool_call_id);
  }
  // Backwards, so that insertions never move a message not yet visited.
  for (std::size_t i = messages.size(); i-- > 0;) {
    const ChatMessage& m = message_of(messages[i]);
    if (!m.tool_calls) continue;
    std::vector<Element> missing;
    for (const auto& call : *m.tool_calls) {
      if (answered.count(call.id) != 0) continue;
      ChatMessage result;
      result.role = ChatRole::Tool;
      result.tool_call_id = call.id;
      result.tool_name = call.name;
      result.content = std::string(kInterruptedResult);
      // The null pointer is never read; its type just selects the to_element overload.
      missing.push_back(to_element(std::move(result), static_cast<const Element*>(nullptr)));
    }
    if (missing.empty()) continue;
    if (compaction && compaction->message_count >= i) compaction->message_count += missing.size();
    // With calls a, b and c at index 2 and b answered at 3, the placeholders for a and c land at 3
    // and 4 and b's result moves to 5.
    messages.insert(messages.begin() + static_cast<std::ptrdiff_t>(i) + 1,
                    std::make_move_iterator(missing.begin()),
                    std::make_move_iterator(missing.end()));
  }
}

}  // namespace

void repair_interrupted_tool_calls(std::vector<ChatMessage>& messages,
                                   std::optional<common::CompactionState>& compaction) {
  repair(messages, compaction);
}

void repair_interrupted_tool_calls(common::MessageList& messages,
                                   std::optional<common::CompactionState>& compaction) {
  repair(messages, compaction);
}

}  // namespace orvik::agent::engine
