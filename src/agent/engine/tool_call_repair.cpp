#include "agent/engine/tool_call_repair.hpp"

#include <iterator>
#include <string>
#include <unordered_set>

namespace orvik::agent::engine {

using common::ChatMessage;
using common::ChatRole;

void repair_interrupted_tool_calls(std::vector<ChatMessage>& messages,
                                   std::optional<common::CompactionState>& compaction) {
  std::unordered_set<std::string> answered;
  for (const auto& m : messages) {
    if (m.role == ChatRole::Tool && m.tool_call_id) answered.insert(*m.tool_call_id);
  }
  // Backwards, so that insertions never move a message not yet visited.
  for (std::size_t i = messages.size(); i-- > 0;) {
    if (!messages[i].tool_calls) continue;
    std::vector<ChatMessage> missing;
    for (const auto& call : *messages[i].tool_calls) {
      if (answered.count(call.id) != 0) continue;
      ChatMessage result;
      result.role = ChatRole::Tool;
      result.tool_call_id = call.id;
      result.tool_name = call.name;
      result.content = std::string(kInterruptedResult);
      missing.push_back(std::move(result));
    }
    if (missing.empty()) continue;
    if (compaction && compaction->message_count >= i) compaction->message_count += missing.size();
    messages.insert(messages.begin() + static_cast<std::ptrdiff_t>(i) + 1,
                    std::make_move_iterator(missing.begin()),
                    std::make_move_iterator(missing.end()));
  }
}

}  // namespace orvik::agent::engine
