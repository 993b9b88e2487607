/*
 * Shrinks one request until its estimated tokens fit the model's window, or reports how many it
 * would need. fit_active_turn first sets aside the reply, the tool schemas and a margin, then
 * spends what is left on messages: it shortens long tool results, drops the oldest turns, and last
 * drops the oldest steps of the remaining turn. Rest carries the messages through these stages and
 * keeps their token sum current, so each stage can test the fit without estimating everything
 * again.
 */
#include "agent/engine/turn_fitting.hpp"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <cmath>
#include <vector>

#include "base/json.hpp"
#include "base/text.hpp"

namespace orvik::agent::engine {

using common::ChatMessage;
using common::ChatRole;
using common::MessageList;

namespace {

// The rest of a request with each message's estimate and their running sum.
class Rest {
 public:
  void push(common::SharedMessage m) {
    estimates_.push_back(estimate_message_tokens(*m));
    sum_ += estimates_.back();
    messages_.push_back(std::move(m));
  }
  std::size_t size() const { return messages_.size() - begin_; }
  const ChatMessage& at(std::size_t i) const { return *messages_[begin_ + i]; }
  double sum() const { return sum_; }
  // Only moves the start index; the dropped entries stay in both vectors, which is why every other
  // access adds begin_. The caller must keep n within size().
  void drop_front(std::size_t n) {
    for (std::size_t i = 0; i < n; ++i) sum_ -= estimates_[begin_ + i];
    begin_ += n;
  }
  // Takes positions relative to begin_, with `to` excluded. Both vectors lose the same range,
  // since an estimate is matched to its message by index alone.
  void erase(std::size_t from, std::size_t to) {
    for (std::size_t i = from; i < to; ++i) sum_ -= estimates_[begin_ + i];
    const auto f = static_cast<std::ptrdiff_t>(begin_ + from);
    const auto t = static_cast<std::ptrdiff_t>(begin_ + to);
    messages_.erase(messages_.begin() + f, messages_.begin() + t);
    estimates_.erase(estimates_.begin() + f, estimates_.begin() + t);
  }
  // Copies the live range and leaves the sum untouched; fit_active_turn still calls sum() after
  // taking the messages.
  MessageList take() const {
    return MessageList(messages_.begin() + static_cast<std::ptrdiff_t>(begin_), messages_.end());
  }
  void trim_tool_results() {
    MessageList kept = take();
    messages_.clear();
    estimates_.clear();
    begin_ = 0;
    sum_ = 0;
    for (auto& m : trim_large_tool_results(kept)) push(std::move(m));
  }

 private:
  MessageList messages_;
  std::vector<double> estimates_;
  std::size_t begin_ = 0;
  double sum_ = 0;
};

std::string plain_number(double value) { return base::format_number(base::Json(value)); }

}  // namespace

// Lengths are in UTF-16 units; the marker is plain ASCII, so its byte size is the same count. For
// a limit of 12000 the 58-unit marker leaves 11942: the head gets 55 percent rounded up, 6569, and
// the tail 5373. The floor of 256 keeps some text on both sides even when the limit is tiny.
std::string trim_middle_for_context(std::string_view text, std::size_t limit) {
  if (base::utf16_len(text) <= limit) return std::string(text);
  const std::size_t marker = TRIM_MARKER.size();
  const std::size_t budget = std::max<std::size_t>(limit > marker ? limit - marker : 0, 256);
  const auto head = static_cast<std::size_t>(std::ceil(0.55 * static_cast<double>(budget)));
  const std::size_t tail = budget - head;
  std::string out(base::truncate_utf16(text, head));
  out += TRIM_MARKER;
  out += base::tail_utf16(text, tail);
  return out;
}

MessageList trim_large_tool_results(const MessageList& messages) {
  MessageList out = messages;
  for (auto& m : out) {
    if (m->role != ChatRole::Tool || base::utf16_len(m->content) <= kToolResultFitLimit) continue;
    // The shortened text goes into a new message, so other holders of the shared original keep the
    // full result.
    ChatMessage changed = *m;
    changed.content = trim_middle_for_context(m->content, kToolResultFitLimit);
    m = common::share_message(std::move(changed));
  }
  return out;
}

tl::expected<FitResult, FitFailure> fit_active_turn(FitRequest request) {
  const double window = request.window;
  const double reply = reply_reserve(request.max_tokens, window);
  const double tools = request.tools ? estimate_tool_schema_tokens(*request.tools) : 0;
  const double limit = window - reply - tools - kContextMargin;
  // Nothing is left for messages, so trimming could not help.
  if (limit <= 0) return tl::unexpected(FitFailure{reply + tools + kContextMargin, window});

  // Calibration can raise the estimate up to threefold but never lower it: a factor of 0.8 counts
  // as 1, and 1.5 turns a sum of 1000 into 1500.
  const double factor =
      request.calibration.usable() ? std::clamp(*request.calibration.usable(), 1.0, 3.0) : 1.0;
  auto estimate = [factor](double sum) { return std::ceil(factor * sum); };

  const MessageList& input = request.messages;
  // The system message stays outside Rest, so it is counted in each estimate but can never be
  // dropped.
  std::optional<common::SharedMessage> head;
  double head_sum = 0;
  std::size_t first = 0;
  if (!input.empty() && input.front()->role == ChatRole::System) {
    head = input.front();
    head_sum = estimate_message_tokens(*input.front());
    first = 1;
  }
  Rest rest;
  for (std::size_t i = first; i < input.size(); ++i) rest.push(input[i]);

  if (estimate(head_sum + rest.sum()) > limit) rest.trim_tool_results();

  // Removes one turn or one step per pass and then estimates again, so no more goes than needed.
  // Each pass removes at least one message, which guarantees an end.
  while (rest.size() > 1) {
    if (estimate(head_sum + rest.sum()) <= limit) break;
    std::optional<std::size_t> newest_user;
    // With user, assistant, tool, user, assistant this is 3: the first three messages go and the
    // list again starts with a user message.
    std::optional<std::size_t> later_user;  // the first user message after rest[0]
    for (std::size_t i = 0; i < rest.size(); ++i) {
      if (rest.at(i).role != ChatRole::User) continue;
      newest_user = i;
      if (i >= 1 && !later_user) later_user = i;
    }
    if (later_user) {
      // The oldest turn goes, with whatever preceded its user message.
      rest.drop_front(*later_user);
      continue;
    }
    if (!newest_user) break;
    // Only rest[0] is a user message: the oldest step of the active turn goes, its assistant
    // message with the results up to the next assistant message.
    std::vector<std::size_t> assistants;
    for (std::size_t i = *newest_user + 1; i < rest.size() && assistants.size() < 2; ++i) {
      if (rest.at(i).role == ChatRole::Assistant) assistants.push_back(i);
    }
    // The last step is kept whole. For user, A1, T1, A2, T2 the erase below takes A1 and T1
    // together, leaving user, A2, T2; the next pass finds a single assistant message and stops
    // here.
    if (assistants.size() < 2) break;
    rest.erase(assistants[0], assistants[1]);
  }

  if (estimate(head_sum + rest.sum()) > limit) rest.trim_tool_results();

  FitResult fitted;
  if (head) fitted.messages.push_back(*head);
  for (auto& m : rest.take()) fitted.messages.push_back(std::move(m));
  // The calibration factor applies to the messages only; the schema estimate is added as it is.
  const double input_tokens = tools + estimate(head_sum + rest.sum());
  if (reply + input_tokens + kContextMargin <= window) {
    fitted.reply_budget = reply;
    fitted.estimated_input = input_tokens + kContextMargin;
    return fitted;
  }
  return tl::unexpected(FitFailure{reply + input_tokens + kContextMargin, window});
}

std::string fit_failure_message(const FitFailure& failure) {
  return fmt::format(
      "The active turn still requires about {} tokens after coherent trimming, but the model "
      "supports {}.",
      plain_number(failure.required), plain_number(failure.supported));
}

}  // namespace orvik::agent::engine
