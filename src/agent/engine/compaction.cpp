/*
 * Replaces the oldest stretch of a conversation with a summary written by the model, and builds
 * the message list that is sent afterwards. A run cleans the history, picks a cut, renders the
 * messages before it as text and sends them in batches, each reply becoming the previous summary
 * of the next request. The outcome is kept in the agent state as the summary and a count of
 * covered messages, which the rendering of the compacted history takes as input. In both places
 * that count leaves out a leading system message.
 */
#include "agent/engine/compaction.hpp"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <algorithm>
#include <cmath>
#include <utility>

#include "agent/engine/request_prep.hpp"
#include "base/crypto.hpp"
#include "base/text.hpp"

namespace orvik::agent::engine {

using common::ChatMessage;
using common::ChatRole;
using common::MessageList;

namespace {

// Limits for the parts of one rendered message, so that a single huge file or tool output does not
// crowd out the rest. The arguments limit applies to each call separately.
constexpr std::size_t kEntryContentLimit = 12000;
constexpr std::size_t kEntryArgumentsLimit = 1000;
constexpr std::size_t kEntryResultLimit = 4000;

constexpr std::string_view kCodingLines[] = {
    "You compress the history of a coding-agent session so the agent can continue the same work "
    "with a smaller context.",
    "Write a faithful summary in the language the user writes in. Include:",
    "- the user's requests, constraints and preferences, quoting exact wording where it matters;",
    "- decisions taken and why;",
    "- files read, created or modified, with the findings that matter (paths, symbols, line "
    "numbers);",
    "- commands run and their outcomes, errors met and how they were resolved;",
    "- what is done and what remains to be done.",
};

constexpr std::string_view kChatLines[] = {
    "You compress the history of a chat between a user and an AI assistant so the assistant can "
    "continue the same conversation with a smaller context.",
    "Write a faithful summary in the language the user writes in. Include:",
    "- the user's requests, constraints and preferences, quoting exact wording where it matters;",
    "- the answers and decisions given, with the facts, figures, names and sources they relied "
    "on;",
    "- documents, folders, records or tools consulted and what they returned;",
    "- what is settled and what is still open.",
};

// Lengths are in UTF-16 code units, so a character outside the basic plane counts as 2.
double units(std::string_view text) { return static_cast<double>(base::utf16_len(text)); }

// The kept tail may begin only at these roles. Beginning at a tool result would part it from the
// assistant message whose call it answers.
bool takes_a_cut(const ChatMessage& m) {
  return m.role == ChatRole::User || m.role == ChatRole::Assistant;
}

// Truncation toward zero, saturating; not-a-number gives 0.
std::int64_t whole(double value) { return token_integer(value); }

using base::join;

}  // namespace

// The text is the only marker, so render_compacted_history has to put the header at the very start
// of the message.
bool is_summary_message(const ChatMessage& message) {
  return message.role == ChatRole::User && message.content.starts_with(SUMMARY_HEADER);
}

// The word limit is only a request to the model; the hard limit is the cap that summarize_messages
// applies to the reply.
std::string summary_system_prompt(bool chat, std::uint64_t word_limit) {
  std::string out;
  auto add = [&out](std::string_view line) {
    if (!out.empty()) out += '\n';
    out += line;
  };
  if (chat) {
    for (auto line : kChatLines) add(line);
  } else {
    for (auto line : kCodingLines) add(line);
  }
  add("When a previous summary is given, merge it with the new messages into one summary.");
  add(fmt::format(
      "Do not invent anything. Use plain text or short lists, at most about {} words. Output only "
      "the summary.",
      word_limit));
  return out;
}

// An empty result makes run_compaction pass over the message. The limits apply per part, so an
// assistant message with three calls can reach about 12000 + 3 * 1000 units plus the call names.
std::string render_transcript_entry(const ChatMessage& m) {
  switch (m.role) {
    case ChatRole::System:
      return {};
    case ChatRole::User:
      return "USER:\n" + base::truncate_middle(m.content, kEntryContentLimit);
    case ChatRole::Tool:
      return fmt::format("RESULT of {}:\n{}", m.tool_name ? *m.tool_name : std::string("tool"),
                         base::truncate_middle(m.content, kEntryResultLimit));
    case ChatRole::Assistant:
      break;
  }
  std::string out = "ASSISTANT:";
  std::string content = base::truncate_middle(m.content, kEntryContentLimit);
  if (!content.empty()) {
    out += '\n';
    out += content;
  }
  if (m.tool_calls) {
    for (const auto& call : *m.tool_calls) {
      out += "\n\u2192 ";
      out += call.name;
      out += ' ';
      out += base::truncate_middle(call.arguments, kEntryArgumentsLimit);
    }
  }
  return out;
}

// The request is taken by value so that it lives in the coroutine frame: its cap is still needed
// after the wait for the reply.
boost::asio::awaitable<tl::expected<std::string, std::string>> summarize_messages(
    SummaryRequest request, StreamOptions options) {
  std::vector<std::string> parts;
  if (request.previous_summary && !request.previous_summary->empty()) {
    parts.push_back("Previous summary:\n" + *request.previous_summary);
  }
  parts.push_back("Messages to summarize:\n\n" + join(request.entries, "\n\n"));
  ChatMessage system;
  system.role = ChatRole::System;
  system.content = std::move(request.system_prompt);
  ChatMessage user;
  user.role = ChatRole::User;
  user.content = join(parts, "\n\n");
  MessageList messages = {common::share_message(std::move(system)),
                          common::share_message(std::move(user))};
  auto calling = stream_chat_completion(std::move(request.settings), std::move(messages), {}, {},
                                        request.cancel, options);
  auto reply = co_await std::move(calling);
  if (!reply) {
    if (reply.error().kind == AgentError::Kind::Aborted) {
      // The leading NUL lets a plain string carry the difference between an abort and a failure;
      // run_compaction tests for it and strips it.
      co_return tl::unexpected(std::string(kSummaryAbortedText));
    }
    co_return tl::unexpected(std::move(reply.error().message));
  }
  const std::string trimmed = base::trim_text(reply->content);
  // Tested after trimming, so a reply of white space alone is a failure and cannot take the place
  // of an earlier summary.
  if (trimmed.empty()) co_return tl::unexpected(std::string(kEmptySummaryText));
  co_return base::truncate_middle(trimmed, request.summary_cap);
}

MessageList render_compacted_history(const MessageList& messages,
                                     const std::optional<common::CompactionState>& compaction) {
  if (!compaction || compaction->message_count == 0) return messages;
  // Positions below are relative to the first message after the system message, hence the head
  // offset on each access.
  const std::size_t head = !messages.empty() && messages.front()->role == ChatRole::System ? 1 : 0;
  const std::size_t n = messages.size() - head;
  const std::uint64_t c = compaction->message_count;

  std::string text(SUMMARY_HEADER);
  text += "\n\n";
  text += compaction->summary;
  // Looks for the newest user message. If the summary covers it, its exact wording is appended, so
  // the task in progress is not left to a paraphrase; if it is in the tail, it is sent anyway.
  // With a user message at 0, only assistant and tool messages at 1 to 6, and c = 5, message 0 is
  // quoted.
  for (std::size_t i = n; i-- > 0;) {
    const ChatMessage& m = *messages[head + i];
    if (m.role != ChatRole::User) continue;
    if (i < c) {
      text += "\n\nThe user's current request, verbatim:\n";
      text += m.content;
    }
    break;
  }
  ChatMessage summary;
  summary.role = ChatRole::User;
  summary.content = std::move(text);

  MessageList out;
  // The comparison keeps the unsigned n - c from wrapping when the count exceeds the list.
  out.reserve(head + 1 + (c < n ? n - c : 0));
  if (head) out.push_back(messages.front());
  out.push_back(common::share_message(std::move(summary)));
  // A count beyond the list is clamped: c = 9 with n = 6 sends the summary and no tail.
  for (std::size_t i = static_cast<std::size_t>(std::min<std::uint64_t>(c, n)); i < n; ++i) {
    out.push_back(messages[head + i]);
  }
  return out;
}

boost::asio::awaitable<CompactionResult> run_compaction(AgentState& state, double window,
                                                        ContextBudget budget,
                                                        Calibration calibration,
                                                        base::async::CancellationToken cancel,
                                                        EventSender events) {
  const std::optional<double> q = calibration.usable();
  // The budgets below are compared with estimated tokens, so they are divided by the calibration
  // ratio. With an input budget of 100000 and a ratio of 1.25, keep is 28000, summary_budget 12000
  // and minimum_range 16000.
  const double q1 = q ? std::clamp(*q, 0.8, 3.0) : 1.0;
  const double input = std::max(budget.input_budget, 0.0);
  const double keep = std::floor(input * 0.35 / q1);
  const double summary_budget = std::floor(input * 0.15 / q1);
  const double minimum_range = input * 0.2 / q1;

  MessageList working =
      clean_request_history(state.messages, CallFolders{&state.call_folders, state.workspace_root});
  // Dropped so that positions start where render_compacted_history starts counting.
  if (!working.empty() && working.front()->role == ChatRole::System) {
    working.erase(working.begin());
  }
  // Messages before start are already covered by the stored summary and are not rendered again;
  // the clamp handles a list shorter than the stored count.
  const std::size_t start = state.compaction ? static_cast<std::size_t>(std::min<std::uint64_t>(
                                                   state.compaction->message_count, working.size()))
                                             : 0;

  // The kept tail: the newest messages within `keep`, beginning at a user or assistant message.
  std::optional<std::size_t> cut;
  double tail = 0;
  // Stops at start + 1, so at least one message is left to summarize. With keep = 100 and
  // estimates of 60 (user), 40 (assistant) and 30 (tool), oldest first, the tail grows to 70, the
  // user message would make it 130, and the cut falls on the assistant message.
  for (std::size_t i = working.size(); i-- > start + 1;) {
    const double e = estimate_message_tokens(*working[i]);
    if (tail + e > keep) break;
    tail += e;
    if (takes_a_cut(*working[i])) cut = i;
  }
  // No message that may begin the tail fitted, for example because the newest one alone exceeds
  // keep. The newest eligible message is taken instead, even if the tail then goes over keep.
  if (!cut) {
    for (std::size_t i = working.size(); i-- > start + 1;) {
      if (takes_a_cut(*working[i])) {
        cut = i;
        break;
      }
    }
  }
  if (!cut) co_return CompactionResult{};
  double range_tokens = 0;
  for (std::size_t i = start; i < *cut; ++i) range_tokens += estimate_message_tokens(*working[i]);
  // Both early returns give the default outcome, Skipped, and come before the start event, so a
  // skipped run sends no events.
  if (range_tokens < minimum_range) co_return CompactionResult{};

  const std::string id = "compaction-" + base::uuid_v4();
  // From here on each co_return is preceded by an end event with the same id.
  events.send(common::CompactionStartEvent{id});

  auto fail = [&](std::string error) {
    // The token is checked as well as the text, because a cancelled run may end with an ordinary
    // error.
    const bool aborted = cancel.is_cancelled() || error.starts_with('\0');
    // Removes leading NULs only; a text without them is left as it is.
    if (aborted) error.erase(0, error.find_first_not_of('\0'));
    events.send(common::CompactionEndEvent{id, false, 0, std::nullopt, error,
                                           aborted ? std::optional<bool>(true) : std::nullopt});
    return CompactionResult{aborted ? CompactionOutcome::Aborted : CompactionOutcome::Failed,
                            std::move(error)};
  };

  // One copy of the settings serves all the batches of this run.
  ModelSettings settings = state.model_settings->snapshot();
  settings.max_tokens = budget.reply_reserve;
  std::optional<std::string> previous;
  if (state.compaction) previous = state.compaction->summary;

  std::vector<std::string> entries;
  entries.reserve(*cut - start);
  for (std::size_t i = start; i < *cut; ++i)
    entries.push_back(render_transcript_entry(*working[i]));

  // The cap allows 3 units per token of summary_budget and the word limit 0.6 words. A budget of
  // 12000 gives a cap of 36000, and 7200 words are clamped to 1500; a budget of 1000 gives 3000
  // and 600.
  const auto cap = static_cast<std::uint64_t>(std::max(3 * summary_budget, 1000.0));
  const auto words =
      static_cast<std::uint64_t>(std::clamp(std::floor(0.6 * summary_budget), 200.0, 1500.0));
  const std::string prompt = summary_system_prompt(false, words);
  // The lower bound is 1 here, not 0.8, so a ratio below 1 does not enlarge the requests.
  const double q3 = q ? std::clamp(*q, 1.0, 3.0) : 1.0;
  // What the window leaves after the reply, the margin and the prompt, converted at 3 units per
  // token.
  const std::int64_t char_budget = whole(std::floor(
      3 * (window - budget.reply_reserve - kContextMargin - std::ceil(units(prompt) / 3)) / q3));
  // A request must hold a previous summary of full cap size and still have 4000 units for new
  // messages. A window that is not a number gives a budget of 0 and ends here too.
  if (static_cast<double>(char_budget) < static_cast<double>(cap) + 4000) {
    co_return fail(std::string(kWindowTooSmallText));
  }

  std::optional<std::string> current;
  if (previous) current = base::truncate_middle(*previous, cap);
  // The room for entries depends on the running summary sent with them: a char_budget of 40000 and
  // a summary of 10000 leave 29936.
  auto limit_now = [&]() -> std::int64_t {
    const auto used = static_cast<std::int64_t>(current ? base::utf16_len(*current) : 0);
    return std::max<std::int64_t>(char_budget - used - 64, 0);
  };

  std::vector<std::string> batch;
  std::int64_t batch_size = 0;
  // Reads current at the moment of the call, so each request carries the latest summary. The batch
  // is cleared after the move because a moved-from vector has unspecified contents.
  auto take_batch = [&] {
    SummaryRequest request{settings, cancel, current, std::move(batch), prompt, cap};
    batch.clear();
    batch_size = 0;
    return request;
  };

  for (const auto& entry : entries) {
    if (entry.empty()) continue;
    const auto length = static_cast<std::int64_t>(base::utf16_len(entry));
    // The batch is sent before an entry that would overflow it. A first entry is never held back
    // by this test, however long it is.
    if (!batch.empty() && batch_size + length > limit_now()) {
      auto asking = summarize_messages(take_batch(), state.stream_options);
      auto summary = co_await std::move(asking);
      if (!summary) co_return fail(std::move(summary.error()));
      current = std::move(*summary);
    }
    // The limit is computed afresh, since the summary may just have changed, and an entry longer
    // than it is shortened to fit.
    std::string piece = base::truncate_middle(entry, static_cast<std::size_t>(limit_now()));
    // The 2 stands for the blank line that joins entries.
    batch_size += static_cast<std::int64_t>(base::utf16_len(piece)) + 2;
    batch.push_back(std::move(piece));
  }
  if (!batch.empty()) {
    auto asking = summarize_messages(take_batch(), state.stream_options);
    auto summary = co_await std::move(asking);
    if (!summary) co_return fail(std::move(summary.error()));
    current = std::move(*summary);
  }
  // Reached without a summary only when all entries were empty and there was no earlier one.
  if (!current) co_return fail(std::string(kNothingToSummarizeText));

  // Assigned only after all batches succeeded, so a failed or aborted run keeps the earlier
  // summary. The stored count runs from the start of the list, while the event reports the newly
  // covered messages: start = 10 and a cut at 25 store 25 and report 15.
  state.compaction = common::CompactionState{*current, *cut};
  publish_conversation_snapshot(state);
  events.send(
      common::CompactionEndEvent{id, true, *cut - start, *current, std::nullopt, std::nullopt});
  co_return CompactionResult{CompactionOutcome::Done, {}};
}

}  // namespace orvik::agent::engine
