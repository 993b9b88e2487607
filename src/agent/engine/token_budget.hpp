#pragma once
// How much of the model's window a request occupies: token estimates from text length, the
// window split into fixed shares, a calibration ratio learned from exact counts (the provider's
// tokenizer, through the token cache) or from the prompt tokens a reply reports, and the
// ContextUsage record the turn and the hub send as context_usage events.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "agent/common/agent_event.hpp"
#include "agent/common/conversation.hpp"
#include "agent/engine/model_settings.hpp"
#include "agent/engine/tool.hpp"

namespace orvik::agent::engine {

struct AgentState;

inline constexpr double kFallbackContextWindow = 128000;
// Tokens kept free besides the reply reserve and the tool definitions.
inline constexpr double kContextMargin = 1024;

struct ContextBudget {
  double reply_reserve = 0;
  double tool_tokens = 0;
  double input_budget = 0;  // may be zero or negative
};

// system, tools, summary, messages, reasoning
struct TokenGroups {
  double system = 0;
  double tools = 0;
  double summary = 0;
  double messages = 0;
  double reasoning = 0;
  double total() const { return system + tools + summary + messages + reasoning; }
};

// The outcome of a calibration: whether a ratio is held, and its value.
struct Calibration {
  bool calibrated = false;
  double ratio = 0;
  // The ratio when it is usable (finite, above 0).
  std::optional<double> usable() const;
};

double estimate_message_tokens(const common::ChatMessage& message);
double estimate_messages_tokens(const common::MessageList& messages);
double estimate_tool_schema_tokens(const ToolList& tools);

// The window W: the configured contextWindow taken down to a whole number when it is finite and
// at least 1, else 128000. A small real window (4k, 8k) is used as it is: replacing it with the
// default would make such a model overflow at every request and never compact.
double effective_context_window(const ModelSettings& settings);
// floor(maxTokens) when present, finite and above 0; else min(floor(W / 4), 32768), at least
// 1024.
double reply_reserve(std::optional<double> max_tokens, double window);
ContextBudget compute_context_budget(const AgentState& state, double window);

TokenGroups estimate_group_tokens(const common::MessageList& messages, double tool_tokens);
// Nothing when counting is off, the cache is empty or a non-empty text has no entry.
std::optional<double> sum_cached_counts(const AgentState& state,
                                        const std::vector<std::string>& texts);
std::optional<TokenGroups> cached_group_counts(const AgentState& state,
                                               const common::MessageList& messages);

Calibration update_token_calibration(AgentState& state, const common::MessageList& messages,
                                     double tool_tokens);

common::ContextUsage compute_context_usage(AgentState& state, const common::MessageList& messages,
                                           double window, const ContextBudget& budget,
                                           std::optional<std::uint64_t> reported_prompt_tokens);
// The usage of the request the state would send next.
common::ContextUsage estimate_context_usage(AgentState& state);

// Record integers: truncation toward zero, saturating; not-a-number gives 0.
std::int64_t token_integer(double value);

}  // namespace orvik::agent::engine
