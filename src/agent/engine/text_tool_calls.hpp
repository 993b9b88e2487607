#pragma once
// Tool calls that a model writes into its reply text, as tag markup or as JSON inside a tag:
// a streaming filter that keeps the markup out of the shown text, and an all-or-nothing parser
// that runs on the finished reply.
#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "agent/common/conversation.hpp"
#include "agent/engine/model_settings.hpp"

namespace orvik::agent::engine {

struct TextToolCallFilter {
  std::string pending;   // a tail that could be the start of an opening tag
  std::string captured;  // everything from the first opening tag on
  bool capturing = false;
};

struct ParsedToolCalls {
  std::string visible_text;  // the text before the first opening tag, unchanged
  std::vector<common::ToolCall> calls;
};

// Byte position of the first "<tool_call>" or "<function=".
std::optional<std::size_t> find_tool_call_start(std::string_view text);

// The part of `delta` that may be shown now.
std::string filter_text_delta(TextToolCallFilter& filter, std::string_view delta);

// Every block after the first opening tag as a call of an offered tool, or nothing.
std::optional<ParsedToolCalls> parse_text_tool_calls(std::string_view text,
                                                     std::span<const ToolDefinition> tools);

// A new call id: "call_" and a random version-4 UUID.
std::string new_tool_call_id();

}  // namespace orvik::agent::engine
