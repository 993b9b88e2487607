#pragma once
// What a running turn reports, as the engine emits it and as it travels to the frontend inside
// an "event" message: one JSON object per event, "type" first, absent optionals left out.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "agent/common/conversation.hpp"
#include "base/json_fwd.hpp"

namespace orvik::agent::common {

struct ContextBreakdown {
  std::int64_t system = 0;
  std::int64_t tools = 0;
  std::int64_t summary = 0;
  std::int64_t messages = 0;
  std::int64_t reasoning = 0;
  std::int64_t reply = 0;
  std::int64_t margin = 0;

  bool operator==(const ContextBreakdown&) const = default;
};

enum class CountingSource : std::uint8_t { Tokenizer, Model, Estimate };

// "tokenizer", "model", "estimate".
std::string_view counting_source_word(CountingSource source);

struct ContextUsage {
  std::int64_t used_tokens = 0;
  std::int64_t context_window = 0;
  std::int64_t compact_at_tokens = 0;
  std::optional<ContextBreakdown> breakdown;
  std::optional<CountingSource> counting;

  bool operator==(const ContextUsage&) const = default;
};

struct ReasoningDeltaEvent {
  std::string text;
  bool operator==(const ReasoningDeltaEvent&) const = default;
};

struct TextDeltaEvent {
  std::string text;
  bool operator==(const TextDeltaEvent&) const = default;
};

struct ToolInputStartEvent {
  std::uint64_t index = 0;
  std::string id;
  std::string tool;
  bool operator==(const ToolInputStartEvent&) const = default;
};

struct AssistantMessageEvent {
  ChatMessage message;
  bool operator==(const AssistantMessageEvent&) const = default;
};

struct ToolStartEvent {
  std::string id;
  std::string tool;
  // The call's argument object, shared and never changed once built. Its members are written
  // in ascending key order; null is written as {}.
  std::shared_ptr<const base::Json> args;
  std::string label;
  // Arguments compare by value; a missing object equals an empty one.
  bool operator==(const ToolStartEvent& other) const;
};

struct ToolResultEvent {
  std::string id;
  std::string tool;
  std::string result;
  bool is_error = false;
  std::optional<bool> denied;
  bool operator==(const ToolResultEvent&) const = default;
};

struct CompactionStartEvent {
  std::string id;
  bool operator==(const CompactionStartEvent&) const = default;
};

struct CompactionEndEvent {
  std::string id;
  bool ok = false;
  std::uint64_t summarized_messages = 0;
  std::optional<std::string> summary;
  std::optional<std::string> error;
  std::optional<bool> aborted;
  bool operator==(const CompactionEndEvent&) const = default;
};

// The usage members follow "type" directly, not nested.
struct ContextUsageEvent {
  ContextUsage usage;
  bool operator==(const ContextUsageEvent&) const = default;
};

struct TurnEndEvent {
  std::optional<bool> aborted;
  std::optional<std::string> finish_reason;
  std::optional<bool> failed;
  bool operator==(const TurnEndEvent&) const = default;
};

struct ErrorEvent {
  std::string message;
  bool operator==(const ErrorEvent&) const = default;
};

using AgentEvent =
    std::variant<ReasoningDeltaEvent, TextDeltaEvent, ToolInputStartEvent, AssistantMessageEvent,
                 ToolStartEvent, ToolResultEvent, CompactionStartEvent, CompactionEndEvent,
                 ContextUsageEvent, TurnEndEvent, ErrorEvent>;

// The wire tag: "reasoning_delta", "text_delta", ... "error".
std::string_view agent_event_type(const AgentEvent& event);

base::OrderedJson agent_event_to_json(const AgentEvent& event);
// Appends the compact rendering.
void serialize_agent_event(const AgentEvent& event, std::string& out);

// Writes the usage members into an object that already holds its "type".
void write_context_usage_members(const ContextUsage& usage, base::OrderedJson& object);

}  // namespace orvik::agent::common
