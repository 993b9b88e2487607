#pragma once
// The failure of a model call or of a turn.
#include <optional>
#include <string>

#include "agent/common/conversation.hpp"

namespace orvik::agent::engine {

struct AgentError {
  enum class Kind {
    Failed,         // streaming had begun: `partial` holds the reply so far
    Aborted,        // cancelled before a response arrived
    RequestFailed,  // no usable response
    TurnFailed,
    TurnAborted,
  };

  Kind kind = Kind::RequestFailed;
  std::string message;                         // empty for the two aborts
  std::optional<common::ChatMessage> partial;  // Failed only

  static AgentError failed(common::ChatMessage partial, std::string message) {
    return {Kind::Failed, std::move(message), std::move(partial)};
  }
  static AgentError aborted() { return {Kind::Aborted, {}, std::nullopt}; }
  static AgentError request_failed(std::string message) {
    return {Kind::RequestFailed, std::move(message), std::nullopt};
  }
  static AgentError turn_failed(std::string message) {
    return {Kind::TurnFailed, std::move(message), std::nullopt};
  }

  bool is_abort() const { return kind == Kind::Aborted || kind == Kind::TurnAborted; }

  bool operator==(const AgentError&) const = default;
};

}  // namespace orvik::agent::engine
