#pragma once
// Builds the assistant's message from the JSON events of one streamed chat-completions reply:
// merges text, reasoning and tool-call deltas, reports them live through the callbacks, splits a
// leading think block into reasoning, watches both channels for repetition loops, keeps
// tool-call markup written as text out of the shown text and, when the server sent no native
// tool calls, turns that markup into calls.
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "agent/common/conversation.hpp"
#include "agent/engine/delta_scan.hpp"
#include "agent/engine/long_text.hpp"
#include "agent/engine/model_settings.hpp"
#include "agent/engine/repetition.hpp"
#include "agent/engine/text_tool_calls.hpp"
#include "agent/engine/think_tags.hpp"
#include "base/json_fwd.hpp"

namespace orvik::agent::engine {

// Progress of one model call, called synchronously on the call's task, in stream order; an
// empty member is skipped. They must not block.
struct StreamCallbacks {
  std::function<void(std::string_view text)> on_reasoning;
  std::function<void(std::string_view text)> on_text;
  std::function<void(std::uint64_t index, std::string_view id, std::string_view tool)>
      on_tool_input_start;
};

struct PartialToolCall {
  std::string id;
  std::string name;
  std::string arguments;
};

class ReplyAssembler {
 public:
  ReplyAssembler(std::vector<ToolDefinition> tools, StreamCallbacks callbacks);

  // Handles one event object; the failure text of an in-band error, else nullopt.
  std::optional<std::string> handle_stream_event(const base::Json& event);
  // The same for an event of the common shape, read by DeltaScanner (it never fails).
  void handle_delta_event(const DeltaEvent& event);

  bool stopped() const { return stopped_; }
  const std::string& stop_message() const { return stop_message_; }
  const std::optional<std::string>& finish_reason() const { return finish_reason_; }

  // Ends the reply: exactly one of the two, once.
  common::ChatMessage complete_reply();
  common::ChatMessage fail_reply(std::string_view error, bool aborted);

 private:
  void apply_content(std::string_view text);
  void apply_think_split(const ThinkSplit& split);
  void add_visible(std::string_view text);
  void add_reasoning(std::string_view text);
  void record_repetition(RepetitionDetector& detector, std::string_view channel,
                         std::string_view text);
  void apply_tool_call_deltas(const base::Json& items);
  void flush_tool_call_filter();
  void flush_think_pending();

  std::vector<ToolDefinition> tools_;
  StreamCallbacks callbacks_;
  std::optional<std::string> finish_reason_;
  std::optional<std::uint64_t> prompt_tokens_;
  std::map<std::uint64_t, PartialToolCall> tool_calls_;
  std::set<std::uint64_t> announced_;
  std::set<std::string, std::less<>> tool_names_;
  ThinkTagSplitter think_;
  TextToolCallFilter filter_;
  RepetitionDetector text_repetition_;
  RepetitionDetector reasoning_repetition_;
  GrowingText content_;
  GrowingText reasoning_;
  std::string stop_message_;
  bool stopped_ = false;
};

}  // namespace orvik::agent::engine
