/*
 * Collects what a turn sends and builds the streamed replies that drive it. drain gathers the
 * events of a channel into a vector, which types reduces to event names for order checks and only
 * narrows to one event kind for checks of its fields. The gate answers permission questions from
 * its public fields, and the chunk helpers produce the JSON pieces a scripted model server
 * streams.
 */
#pragma once
// Running turns and tool calls from a test body and collecting what they sent.
#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include <string>
#include <vector>

#include "agent/engine/agent.hpp"
#include "base/async/channel.hpp"
#include "engine_test_support.hpp"

namespace orvik::agent::engine::testing {

// Loops until recv() yields nothing, so whoever waits for the result waits for the end of the
// stream.
inline boost::asio::awaitable<std::vector<common::AgentEvent>> drain(
    base::async::Receiver<common::AgentEvent> rx) {
  std::vector<common::AgentEvent> out;
  while (auto e = co_await rx.recv()) out.push_back(std::move(*e));
  co_return out;
}

inline std::vector<std::string> types(const std::vector<common::AgentEvent>& events) {
  std::vector<std::string> out;
  for (const auto& e : events) out.emplace_back(common::agent_event_type(e));
  return out;
}

template <class T>
std::vector<T> only(const std::vector<common::AgentEvent>& events) {
  std::vector<T> out;
  for (const auto& e : events) {
    // Copies each match, because the events are const and stay usable for further checks.
    if (auto* p = std::get_if<T>(&e)) out.push_back(*p);
  }
  return out;
}

// Lets every call through, or blocks bash commands containing `blocked_word`.
class AllowGate final : public PermissionGate {
 public:
  std::optional<std::string> hard_block(std::string_view command) const override {
    // The emptiness test is needed: find() with an empty word matches at position 0, which would
    // block every command.
    if (!blocked_word.empty() && command.find(blocked_word) != std::string_view::npos) {
      return std::string("elevation is not allowed");
    }
    return std::nullopt;
  }
  boost::asio::awaitable<bool> authorize_tool_call(std::string name, std::string, std::string,
                                                   const base::Json&, bool,
                                                   base::async::CancellationToken) override {
    // Recorded before the answer is given, so refused calls are listed too.
    asked.push_back(name);
    co_return allow;
  }
  std::string blocked_word;
  bool allow = true;
  std::vector<std::string> asked;
};

// An OpenAI-style streamed chunk.
inline nlohmann::json chunk(nlohmann::json delta, std::optional<std::string> finish = {}) {
  nlohmann::json choice = {{"index", 0}, {"delta", std::move(delta)}};
  // Without a finish reason the member is left out altogether, not sent as null.
  if (finish) choice["finish_reason"] = *finish;
  return {{"choices", nlohmann::json::array({choice})}};
}

inline nlohmann::json tool_call_delta(int index, std::string id, std::string name,
                                      std::string args) {
  // The value of tool_calls is an array holding one call; the index inside it tells parallel calls
  // apart.
  return {{"tool_calls",
           {{{"index", index},
             {"id", std::move(id)},
             {"type", "function"},
             {"function", {{"name", std::move(name)}, {"arguments", std::move(args)}}}}}}};
}

}  // namespace orvik::agent::engine::testing
