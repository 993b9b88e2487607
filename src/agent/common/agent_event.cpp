/*
 * Turns agent events into the JSON objects sent to the frontend. The variant's index picks the
 * "type" word from a table, then std::visit picks the write_members overload that adds the event's
 * own members after it. The objects keep insertion order, so the order of the assignments is the
 * order on the wire. Nothing here holds state between calls.
 */
#include "agent/common/agent_event.hpp"

#include <array>

#include "base/json.hpp"

namespace orvik::agent::common {

namespace {

using base::OrderedJson;

// Indexed by the enum's value, so the order must follow CountingSource: Model is 1 and gives
// "model".
constexpr std::array<std::string_view, 3> kCountingWords = {"tokenizer", "model", "estimate"};

// Indexed by the variant's index, so the order must follow AgentEvent: ContextUsageEvent is
// alternative 8 and gives "context_usage". The size comes from the variant, so one word too many
// does not compile, but one too few leaves an empty type.
constexpr std::array<std::string_view, std::variant_size_v<AgentEvent>> kEventTypes = {
    "reasoning_delta",   "text_delta",     "tool_input_start",
    "assistant_message", "tool_start",     "tool_result",
    "compaction_start",  "compaction_end", "context_usage",
    "turn_end",          "error"};

// Tests presence, not the value: an optional holding false is written as false, and only an empty
// one leaves the key out.
template <class T>
void put_optional(OrderedJson& object, const char* key, const std::optional<T>& v) {
  if (v) object[key] = *v;
}

OrderedJson breakdown_to_json(const ContextBreakdown& b) {
  OrderedJson out = OrderedJson::object();
  out["system"] = b.system;
  out["tools"] = b.tools;
  out["summary"] = b.summary;
  out["messages"] = b.messages;
  out["reasoning"] = b.reasoning;
  out["reply"] = b.reply;
  out["margin"] = b.margin;
  return out;
}

// Members in ascending key order, as nlohmann's sorted object keeps them.
OrderedJson args_to_json(const std::shared_ptr<const base::Json>& args) {
  // A null pointer and a JSON null both give {}, so readers get an object in either case.
  if (!args || args->is_null()) return OrderedJson::object();
  return OrderedJson(*args);
}

// One overload per alternative of AgentEvent; a new alternative without one fails to compile in
// agent_event_to_json.
void write_members(const ReasoningDeltaEvent& e, OrderedJson& o) { o["text"] = e.text; }
void write_members(const TextDeltaEvent& e, OrderedJson& o) { o["text"] = e.text; }
void write_members(const ToolInputStartEvent& e, OrderedJson& o) {
  o["index"] = e.index;
  o["id"] = e.id;
  o["tool"] = e.tool;
}
void write_members(const AssistantMessageEvent& e, OrderedJson& o) {
  o["message"] = chat_message_to_json(e.message);
}
void write_members(const ToolStartEvent& e, OrderedJson& o) {
  o["id"] = e.id;
  o["tool"] = e.tool;
  o["args"] = args_to_json(e.args);
  o["label"] = e.label;
}
void write_members(const ToolResultEvent& e, OrderedJson& o) {
  o["id"] = e.id;
  o["tool"] = e.tool;
  o["result"] = e.result;
  o["isError"] = e.is_error;
  put_optional(o, "denied", e.denied);
}
void write_members(const CompactionStartEvent& e, OrderedJson& o) { o["id"] = e.id; }
void write_members(const CompactionEndEvent& e, OrderedJson& o) {
  o["id"] = e.id;
  o["ok"] = e.ok;
  o["summarizedMessages"] = e.summarized_messages;
  put_optional(o, "summary", e.summary);
  put_optional(o, "error", e.error);
  put_optional(o, "aborted", e.aborted);
}
void write_members(const ContextUsageEvent& e, OrderedJson& o) {
  write_context_usage_members(e.usage, o);
}
void write_members(const TurnEndEvent& e, OrderedJson& o) {
  // With all three absent the event is just {"type":"turn_end"}.
  put_optional(o, "aborted", e.aborted);
  put_optional(o, "finishReason", e.finish_reason);
  put_optional(o, "failed", e.failed);
}
void write_members(const ErrorEvent& e, OrderedJson& o) { o["message"] = e.message; }

}  // namespace

std::string_view counting_source_word(CountingSource source) {
  return kCountingWords[static_cast<std::size_t>(source)];
}

// Compares the arguments as they would be written, so a null pointer equals {} and two separate
// objects with equal content match. Both sides are copied for this.
bool ToolStartEvent::operator==(const ToolStartEvent& other) const {
  return id == other.id && tool == other.tool && label == other.label &&
         args_to_json(args) == args_to_json(other.args);
}

std::string_view agent_event_type(const AgentEvent& event) { return kEventTypes[event.index()]; }

void write_context_usage_members(const ContextUsage& u, OrderedJson& o) {
  o["usedTokens"] = u.used_tokens;
  o["contextWindow"] = u.context_window;
  o["compactAtTokens"] = u.compact_at_tokens;
  // The breakdown is a nested object, unlike the counts above, which go straight into the event.
  if (u.breakdown) o["breakdown"] = breakdown_to_json(*u.breakdown);
  if (u.counting) o["counting"] = std::string(counting_source_word(*u.counting));
}

OrderedJson agent_event_to_json(const AgentEvent& event) {
  OrderedJson out = OrderedJson::object();
  // Must come before the visit, or "type" would not be the first member.
  out["type"] = std::string(agent_event_type(event));
  std::visit([&](const auto& e) { write_members(e, out); }, event);
  return out;
}

// Text already in `out` stays in front of the event.
void serialize_agent_event(const AgentEvent& event, std::string& out) {
  out += base::to_compact(agent_event_to_json(event));
}

}  // namespace orvik::agent::common
