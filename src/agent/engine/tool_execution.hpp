#pragma once
// Runs one tool call of a reply: parse, validate, label, hard-block, the tool's own refusal,
// gate, undo snapshot, execute, adopt the shell folder, redact, append. Every call ends with
// exactly one tool_start, one tool_result and one tool result message, whatever happens to it.
#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstddef>
#include <string>
#include <string_view>

#include "agent/engine/agent.hpp"

namespace orvik::agent::engine {

// The tool result message keeps at most this many UTF-16 units (plus the truncation marker).
inline constexpr std::size_t kToolResultLimit = 30000;
inline constexpr std::string_view kDeniedMessage = "The user denied permission for this tool call.";
// When the turn is cancelled, a tool has this long to end on its own before the call is given up
// with kToolAbortedMessage.
inline constexpr std::chrono::milliseconds kToolAbortGrace{500};
inline constexpr std::string_view kToolAbortedMessage =
    "The tool call was stopped because the turn was aborted.";

boost::asio::awaitable<void> execute_tool_call(AgentState& state, const common::ToolCall& call,
                                               base::async::CancellationToken cancel,
                                               const EventSender& events);

// Sends tool_start and an error tool_result; the result text "[error] " + message.
std::string fail_tool_call(const EventSender& events, const std::string& id,
                           const std::string& name, std::shared_ptr<const base::Json> args,
                           const std::string& label, const std::string& message);
void emit_tool_result(const EventSender& events, const std::string& id, const std::string& name,
                      std::string result, bool is_error, bool denied);
std::string blocked_note(std::string_view reason);

}  // namespace orvik::agent::engine
