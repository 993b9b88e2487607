#pragma once
// Conversation compaction: when the conversation no longer fits comfortably, its oldest messages
// are summarized by the model itself and every later request sends the summary in their place.
// The messages stay in the conversation; the CompactionState says how many of them the summary
// stands for. Summaries accumulate: each run merges the previous one with the newly covered
// messages.
#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <tl/expected.hpp>

#include "agent/common/conversation.hpp"
#include "agent/engine/agent.hpp"
#include "agent/engine/model_settings.hpp"
#include "agent/engine/stream_client.hpp"
#include "agent/engine/token_budget.hpp"
#include "base/async/cancellation.hpp"

namespace orvik::agent::engine {

// The first line of the summary message (215 bytes).
inline constexpr std::string_view SUMMARY_HEADER =
    "[Conversation summary] The earlier part of this session was summarized to fit the context "
    "window. Exact file contents and command output from that part are no longer in context: "
    "read files again before editing them.";

inline constexpr std::string_view kEmptySummaryText = "The model returned an empty summary.";
// A summary request that was cancelled fails with this text: NUL, then "aborted".
inline constexpr std::string_view kSummaryAbortedText{"\0aborted", 8};
inline constexpr std::string_view kWindowTooSmallText =
    "The context window is too small to summarize the conversation.";
inline constexpr std::string_view kNothingToSummarizeText = "There was nothing to summarize.";

// A user message that starts with SUMMARY_HEADER.
bool is_summary_message(const common::ChatMessage& message);

// The summarizer's instructions: the coding-agent variant, or the chat variant.
std::string summary_system_prompt(bool chat, std::uint64_t word_limit);
// One message as plain text for the summarizer; empty for a system message.
std::string render_transcript_entry(const common::ChatMessage& message);

struct SummaryRequest {
  ModelSettings settings;  // maxTokens already set by the caller
  base::async::CancellationToken cancel;
  std::optional<std::string> previous_summary;
  std::vector<std::string> entries;
  std::string system_prompt;
  std::uint64_t summary_cap = 0;  // UTF-16 units
};

// One model call; the summary, or the failure text.
boost::asio::awaitable<tl::expected<std::string, std::string>> summarize_messages(
    SummaryRequest request, StreamOptions options = {});

// The conversation as it is sent: its system message, the summary message, then the messages
// the summary does not cover.
common::MessageList render_compacted_history(
    const common::MessageList& messages, const std::optional<common::CompactionState>& compaction);

enum class CompactionOutcome { Done, Skipped, Failed, Aborted };

struct CompactionResult {
  CompactionOutcome outcome = CompactionOutcome::Skipped;
  std::string error;  // the text of a failed or aborted run
};

// One compaction run of the turn: picks the range, summarizes it in one or more requests, sends
// compaction_start and compaction_end, and stores the new CompactionState on success.
boost::asio::awaitable<CompactionResult> run_compaction(AgentState& state, double window,
                                                        ContextBudget budget,
                                                        Calibration calibration,
                                                        base::async::CancellationToken cancel,
                                                        EventSender events);

}  // namespace orvik::agent::engine
