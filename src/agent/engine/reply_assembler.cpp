/*
 * Turns a stream of reply events into one assistant message while reporting progress. Both event
 * handlers send reasoning to add_reasoning and pass content through the think splitter into
 * content_, the markup filter and the loop check. content_ keeps the raw text, markup included,
 * because complete_reply searches it for calls, while on_text gets only filtered text. The
 * splitter and the filter can hold text back, so the reply must end with complete_reply or
 * fail_reply, which flush them and take the text out of the buffers.
 */
#include "agent/engine/reply_assembler.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cstdint>
#include <cstring>

#include "agent/engine/long_text.hpp"
#include "agent/engine/text_scan.hpp"
#include "base/json.hpp"
#include "base/text.hpp"

namespace orvik::agent::engine {

using base::Json;
using common::ChatMessage;
using common::ChatRole;

namespace {

// A positive whole number of at most 2^53 - 1.
std::optional<std::uint64_t> prompt_tokens_of(const Json* v) {
  auto n = json_whole_number(v);
  if (n && *n > 0) return n;
  return std::nullopt;
}

std::uint64_t index_of(const Json& item) {
  // Items without a usable index share entry 0, so the pieces of a single call sent without
  // indexes still join into one call.
  if (!item.is_object()) return 0;
  const Json* index = json_member(item, "index");
  // Non-negative integers written without fraction or exponent are read as unsigned.
  if (index != nullptr && index->is_number_unsigned()) return index->get<std::uint64_t>();
  return 0;
}

// The text trimmed, taken out of `text` (which ends the reply).
std::string take_trimmed(GrowingText& text) {
  // trim_view returns a part of the same buffer, so the pointer difference is the offset of the
  // kept text: for "  ok\n" the offset is 2 and the length 2.
  const std::string_view all = text.view();
  const std::string_view kept = trim_view(all);
  return text.take(static_cast<std::size_t>(kept.data() - all.data()), kept.size());
}

}  // namespace

ReplyAssembler::ReplyAssembler(std::vector<ToolDefinition> tools, StreamCallbacks callbacks)
    : tools_(std::move(tools)), callbacks_(std::move(callbacks)) {
  for (const auto& t : tools_) tool_names_.insert(t.name);
}

std::optional<std::string> ReplyAssembler::handle_stream_event(const Json& event) {
  if (const Json* error = json_member(event, "error"); error != nullptr && !error->is_null()) {
    const Json* shown = error;
    if (error->is_object()) {
      if (const Json* message = json_member(*error, "message")) shown = message;
    }
    const std::string text = base::json_value_to_text(shown);
    return fmt::format("Model stream failed: {}", base::truncate_utf16(text, 500));
  }
  // Usage is read before the choices because an event can carry it with an empty choices array,
  // and the check below would then return before the count was stored.
  if (const Json* usage = json_member(event, "usage"); usage != nullptr && usage->is_object()) {
    if (auto n = prompt_tokens_of(json_member(*usage, "prompt_tokens"))) prompt_tokens_ = n;
  }
  const Json* choices = json_member(event, "choices");
  if (choices == nullptr || !choices->is_array() || choices->empty()) return std::nullopt;
  const Json& choice = choices->front();
  if (!choice.is_object()) return std::nullopt;
  if (const Json* fr = json_member(choice, "finish_reason"); fr != nullptr && fr->is_string()) {
    finish_reason_ = fr->get<std::string>();
  }
  const Json* delta = json_member(choice, "delta");
  if (delta == nullptr || !delta->is_object()) return std::nullopt;
  const Json* reasoning = json_member(*delta, "reasoning_content");
  // The second key is tried only when the first is missing or null; a value of another type under
  // the first key hides it.
  if (reasoning == nullptr || reasoning->is_null()) reasoning = json_member(*delta, "reasoning");
  if (reasoning != nullptr && reasoning->is_string()) {
    const auto& text = reasoning->get_ref<const std::string&>();
    if (!text.empty()) add_reasoning(text);
  }
  if (const Json* content = json_member(*delta, "content");
      content != nullptr && content->is_string()) {
    const auto& text = content->get_ref<const std::string&>();
    if (!text.empty()) apply_content(text);
  }
  if (const Json* calls = json_member(*delta, "tool_calls");
      calls != nullptr && calls->is_array()) {
    apply_tool_call_deltas(*calls);
  }
  return std::nullopt;
}

void ReplyAssembler::handle_delta_event(const DeltaEvent& event) {
  if (event.finish_reason) finish_reason_.emplace().assign(*event.finish_reason);
  if (!event.reasoning.empty()) add_reasoning(event.reasoning);
  if (!event.content.empty()) apply_content(event.content);
}

void ReplyAssembler::add_reasoning(std::string_view text) {
  reasoning_.append(text);
  if (callbacks_.on_reasoning) callbacks_.on_reasoning(text);
  record_repetition(reasoning_repetition_, "reasoning", text);
}

void ReplyAssembler::apply_content(std::string_view text) {
  // Once the start is decided outside a think block the splitter holds nothing back and hands
  // every chunk on whole: no need to copy it through.
  if (think_.start_decided && !think_.in_think && think_.pending.empty()) {
    add_visible(text);
  } else {
    apply_think_split(split_think_tags(think_, text));
  }
}

void ReplyAssembler::apply_think_split(const ThinkSplit& split) {
  if (!split.reasoning.empty()) add_reasoning(split.reasoning);
  if (!split.visible.empty()) add_visible(split.visible);
}

// Expects non-empty text, which the callers check. The filter affects only what on_text receives:
// content_ and the loop detector get the raw text, so a loop inside hidden markup is noticed too.
void ReplyAssembler::add_visible(std::string_view text) {
  content_.append(text);
  // Markup starts with "<": a delta without one, with nothing held back or captured, is shown
  // whole, as the filter would show it.
  if (!filter_.capturing && filter_.pending.empty() &&
      std::memchr(text.data(), '<', text.size()) == nullptr) {
    if (callbacks_.on_text) callbacks_.on_text(text);
  } else {
    std::string shown = filter_text_delta(filter_, text);
    if (!shown.empty() && callbacks_.on_text) callbacks_.on_text(shown);
  }
  record_repetition(text_repetition_, "text", text);
}

void ReplyAssembler::record_repetition(RepetitionDetector& detector, std::string_view channel,
                                       std::string_view text) {
  // Only the first report counts, so a stopped reply needs no more checks.
  if (stopped_) return;
  auto match = detect_repetition(detector, text);
  if (!match) return;
  // This only records the stop; the caller has to look at stopped() and end the stream. Text that
  // still arrives is stored and shown but no longer checked.
  stopped_ = true;
  stop_message_ =
      match->sample.empty()
          ? fmt::format("Model {} stopped after a repetition loop was detected.", channel)
          : fmt::format("Model {} stopped after a repetition loop was detected: {}", channel,
                        match->sample);
}

// Works in two passes: the first merges every item of the event, the second announces calls, so a
// name or id spread over several items is joined before the callback sees it.
void ReplyAssembler::apply_tool_call_deltas(const Json& items) {
  for (const auto& item : items) {
    PartialToolCall& call = tool_calls_[index_of(item)];
    if (!item.is_object()) continue;
    if (const Json* id = json_member(item, "id"); id != nullptr && id->is_string()) {
      const auto& text = id->get_ref<const std::string&>();
      // A new id replaces the old one, while names and arguments are appended. An empty id in a
      // later piece must not erase the one already stored.
      if (!text.empty()) call.id = text;
    }
    if (const Json* fn = json_member(item, "function"); fn != nullptr && fn->is_object()) {
      if (const Json* name = json_member(*fn, "name"); name != nullptr && name->is_string()) {
        call.name += name->get_ref<const std::string&>();
      }
      if (const Json* args = json_member(*fn, "arguments"); args != nullptr && args->is_string()) {
        call.arguments += args->get_ref<const std::string&>();
      }
    }
  }
  for (const auto& item : items) {
    const std::uint64_t index = index_of(item);
    const PartialToolCall& call = tool_calls_[index];
    // A call is announced once, when its joined name equals an offered tool. With only read_file
    // offered, "read" stays silent and the next piece "_file" triggers the callback.
    if (call.name.empty() || !tool_names_.contains(call.name) || announced_.contains(index)) {
      continue;
    }
    announced_.insert(index);
    if (callbacks_.on_tool_input_start) callbacks_.on_tool_input_start(index, call.id, call.name);
  }
}

void ReplyAssembler::flush_think_pending() {
  if (think_.pending.empty()) return;
  ThinkSplit rest;
  (think_.in_think ? rest.reasoning : rest.visible) = std::move(think_.pending);
  think_.pending.clear();
  apply_think_split(rest);
}

void ReplyAssembler::flush_tool_call_filter() {
  std::string rest = std::move(filter_.pending);
  rest += filter_.captured;
  filter_.pending.clear();
  filter_.captured.clear();
  if (!rest.empty() && callbacks_.on_text) callbacks_.on_text(rest);
}

// The order matters: the splitter is flushed first so that content_ is whole when it is searched
// for calls, and the filter only afterwards, when it is known whether captured markup became calls
// or must be shown as text.
ChatMessage ReplyAssembler::complete_reply() {
  flush_think_pending();
  std::vector<common::ToolCall> calls;
  for (auto& [index, partial] : tool_calls_) {
    if (partial.name.empty()) continue;
    // A call without an id gets a new unique one: an index-based id would repeat in every
    // reply, and later steps match calls to results by id across the whole conversation.
    calls.push_back({partial.id.empty() ? new_tool_call_id() : partial.id, partial.name,
                     partial.arguments.empty() ? "{}" : partial.arguments});
  }
  // Text is searched only when no native call was found, and reasoning only when the visible text
  // is blank as well. A successful search also replaces the server's finish reason, such as
  // "stop", with "tool_calls".
  if (calls.empty()) {
    if (auto parsed = parse_text_tool_calls(content_.view(), tools_)) {
      content_.assign(parsed->visible_text);
      filter_.captured.clear();
      calls = std::move(parsed->calls);
      finish_reason_ = "tool_calls";
    } else if (trim_view(content_.view()).empty()) {
      if (auto from_reasoning = parse_text_tool_calls(reasoning_.view(), tools_)) {
        reasoning_.assign(from_reasoning->visible_text);
        calls = std::move(from_reasoning->calls);
        finish_reason_ = "tool_calls";
      }
    }
  }
  flush_tool_call_filter();
  ChatMessage m;
  m.role = ChatRole::Assistant;
  m.content = take_trimmed(content_);
  if (std::string r = take_trimmed(reasoning_); !r.empty()) m.reasoning = std::move(r);
  m.finish_reason = finish_reason_ ? *finish_reason_ : (calls.empty() ? "stop" : "tool_calls");
  if (!calls.empty()) m.tool_calls = std::move(calls);
  if (prompt_tokens_) m.usage = common::Usage{*prompt_tokens_};
  return m;
}

// Tool calls gathered so far stay out of the message, and markup is not parsed, so captured markup
// is shown as text. After a repetition stop, text held by the think splitter is dropped.
ChatMessage ReplyAssembler::fail_reply(std::string_view error, bool aborted) {
  if (!stopped_) flush_think_pending();
  flush_tool_call_filter();
  ChatMessage m;
  m.role = ChatRole::Assistant;
  m.content = take_trimmed(content_);
  if (std::string r = take_trimmed(reasoning_); !r.empty()) m.reasoning = std::move(r);
  if (finish_reason_) {
    m.finish_reason = *finish_reason_;
  } else {
    // Repetition is tested before the abort flag, so a looping reply whose stream was then aborted
    // still reports "repetition".
    m.finish_reason = stopped_ ? "repetition" : aborted ? "aborted" : "error";
  }
  m.error = std::string(error);
  return m;
}

}  // namespace orvik::agent::engine
