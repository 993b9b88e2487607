#pragma once
// Gives every tool call of the conversation that never got a result a synthetic one, so that a
// turn interrupted between a reply and its tool results leaves a conversation the model accepts.
#include <optional>
#include <string_view>
#include <vector>

#include "agent/common/conversation.hpp"

namespace orvik::agent::engine {

inline constexpr std::string_view kInterruptedResult =
    "[interrupted] No confirmed result was recorded. Check the current state before retrying "
    "any action.";

// Inserts one result per unanswered call right after its assistant message, in call order.
// When the message lies inside the summarized part, the summary's count grows with it.
// Idempotent; publishes nothing.
void repair_interrupted_tool_calls(std::vector<common::ChatMessage>& messages,
                                   std::optional<common::CompactionState>& compaction);
void repair_interrupted_tool_calls(common::MessageList& messages,
                                   std::optional<common::CompactionState>& compaction);

}  // namespace orvik::agent::engine
