#pragma once
// Conversations built by hand for the budget, preparation, fitting and compaction tests.
#include <optional>
#include <string>
#include <vector>

#include "agent/common/conversation.hpp"

namespace orvik::agent::engine::testing {

inline common::SharedMessage message(common::ChatRole role, std::string content) {
  common::ChatMessage m;
  m.role = role;
  m.content = std::move(content);
  return common::share_message(std::move(m));
}
inline common::SharedMessage system_msg(std::string c) {
  return message(common::ChatRole::System, std::move(c));
}
inline common::SharedMessage user_msg(std::string c) {
  return message(common::ChatRole::User, std::move(c));
}
inline common::SharedMessage assistant_msg(std::string c, std::vector<common::ToolCall> calls = {},
                                           std::optional<std::string> reasoning = {}) {
  common::ChatMessage m;
  m.role = common::ChatRole::Assistant;
  m.content = std::move(c);
  if (!calls.empty()) m.tool_calls = std::move(calls);
  m.reasoning = std::move(reasoning);
  return common::share_message(std::move(m));
}
inline common::SharedMessage tool_msg(std::string id, std::string name, std::string content) {
  common::ChatMessage m;
  m.role = common::ChatRole::Tool;
  m.tool_call_id = std::move(id);
  m.tool_name = std::move(name);
  m.content = std::move(content);
  return common::share_message(std::move(m));
}

inline std::vector<std::string> contents(const common::MessageList& list) {
  std::vector<std::string> out;
  for (const auto& m : list) out.push_back(m->content);
  return out;
}

}  // namespace orvik::agent::engine::testing
