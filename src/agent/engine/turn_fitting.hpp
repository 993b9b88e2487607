#pragma once
// Keeps one request inside the model's window after compaction: over-long tool results are
// shortened around a marker, and whole older turns, then older steps of the active turn, are
// left out, so that the model never sees a tool result without the assistant message that asked
// for it or a turn without its user message. Works on a copy, for one request.
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include <tl/expected.hpp>

#include "agent/common/conversation.hpp"
#include "agent/engine/token_budget.hpp"
#include "agent/engine/tool.hpp"

namespace orvik::agent::engine {

inline constexpr std::string_view TRIM_MARKER =
    "\n[...middle content trimmed to fit the context window...]\n";
inline constexpr std::size_t kToolResultFitLimit = 12000;

struct FitRequest {
  common::MessageList messages;
  double window = 0;
  std::optional<double> max_tokens;
  Calibration calibration;
  const ToolList* tools = nullptr;
};

struct FitResult {
  common::MessageList messages;
  double reply_budget = 0;     // becomes the call's maxTokens
  double estimated_input = 0;  // tools, messages and the margin
};

struct FitFailure {
  double required = 0;   // tokens the active turn still needs
  double supported = 0;  // tokens the model supports
};

tl::expected<FitResult, FitFailure> fit_active_turn(FitRequest request);
common::MessageList trim_large_tool_results(const common::MessageList& messages);
std::string trim_middle_for_context(std::string_view text, std::size_t limit);

// "The active turn still requires about {} tokens after coherent trimming, but the model
// supports {}.", numbers in plain decimal form.
std::string fit_failure_message(const FitFailure& failure);

}  // namespace orvik::agent::engine
