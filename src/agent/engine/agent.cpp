/*
 * Runs one turn as a loop over the session's message list. The turn refreshes the system message,
 * repairs interrupted tool calls and appends the user's text; each pass then estimates the
 * request, compacts the history when it nears the budget, fits the request to the window, streams
 * a reply and runs its tool calls. Tool calls lead to another pass, and a reply without them ends
 * the turn. The state is changed in place across waits, so one turn at a time must own it; other
 * readers use the published snapshot.
 */
#include "agent/engine/agent.hpp"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <cmath>
#include <utility>

#include "agent/engine/compaction.hpp"
#include "agent/engine/request_prep.hpp"
#include "agent/engine/system_prompt.hpp"
#include "agent/engine/token_budget.hpp"
#include "agent/engine/token_count.hpp"
#include "agent/engine/tool_call_repair.hpp"
#include "agent/engine/tool_execution.hpp"
#include "agent/engine/turn_fitting.hpp"
#include "base/async/race.hpp"
#include "base/async/runtime.hpp"

namespace orvik::agent::engine {

namespace {

using common::ChatMessage;
using common::ChatRole;
using common::MessageList;

// Counts the texts of a request remotely; the counts land in the state. The texts (copies of
// the whole conversation) are built only when a count may be asked for.
// Takes the list by value: the awaitable starts only when it is awaited.
boost::asio::awaitable<void> count_request(AgentState& state, MessageList request,
                                           base::async::CancellationToken cancel) {
  ModelSettings settings = state.model_settings->snapshot();
  // Checked before build_model_request, so a session that may not count remotely skips the
  // copying.
  if (!remote_counting_allowed(settings, state.counting)) co_return;
  auto counting = count_tokens_remote(build_model_request(state, request).flatten(),
                                      std::move(settings), state.counting, std::move(cancel),
                                      {state.stream_options.client, state.stream_options.clock});
  co_await std::move(counting);
}

}  // namespace

// Decides from `read_only` alone and never waits, so the cancellation token plays no part.
boost::asio::awaitable<bool> ReadOnlyPermissionGate::authorize_tool_call(
    std::string, std::string, std::string, const base::Json&, bool read_only,
    base::async::CancellationToken) {
  co_return read_only;
}

// The snapshot is filled before store() swaps the pointer, so a reader gets the old or the new
// conversation whole, and one already loaded stays valid. A later change to the state shows only
// after another call.
void publish_conversation_snapshot(AgentState& state) {
  auto next = std::make_shared<ConversationSnapshot>();
  next->messages = state.messages;
  next->compaction = state.compaction;
  next->undo_available = !state.undo_journal.empty();
  state.snapshot->store(std::move(next));
}

// An error return rolls nothing back: the user's message and earlier replies stay in
// `state.messages`. It also sends no TurnEndEvent, which only the two successful exits do, so the
// caller must act on the returned error.
boost::asio::awaitable<tl::expected<void, AgentError>> run_agent_turn(
    AgentState& state, std::string text, base::async::CancellationToken cancel,
    EventSender events) {
  if (!state.prompt_extra.fixed) {
    // The instruction files are read on the blocking pool. A turn cancelled meanwhile keeps the
    // prompt it had; its next wait ends it.
    auto building = base::async::run_blocking(
        [inputs = prompt_inputs(state)] { return build_system_prompt(inputs); });
    auto racing = base::async::with_cancel(std::move(building), cancel);
    auto built = co_await std::move(racing);
    if (built) {
      ChatMessage system;
      system.role = ChatRole::System;
      system.content = std::move(*built);
      // Element 0 is reserved for the system message: the first turn inserts it, later turns
      // replace it.
      if (state.messages.empty()) {
        state.messages.push_back(common::share_message(std::move(system)));
      } else {
        state.messages.front() = common::share_message(std::move(system));
      }
    }
  }
  // A turn cancelled between tool calls leaves a reply whose remaining calls never ran. The repair
  // comes before the new user message, so it sees the list as that turn left it.
  repair_interrupted_tool_calls(state.messages, state.compaction);
  ChatMessage user;
  user.role = ChatRole::User;
  user.content = std::move(text);
  state.messages.push_back(common::share_message(std::move(user)));
  publish_conversation_snapshot(state);

  int iteration = 0;
  // Once compaction fails it is not tried again in this turn; the next turn starts afresh.
  bool compaction_failed = false;
  for (;;) {
    // Tested before the increment, so 50 model calls can run and the tools of the fiftieth still
    // execute; the next pass stops here.
    if (iteration >= kMaxToolIterations) {
      events.send(common::ErrorEvent{std::string(kToolLimitMessage)});
      events.send(common::TurnEndEvent{std::nullopt, std::string("tool_limit"), true});
      co_return tl::expected<void, AgentError>{};
    }
    ++iteration;

    const double window = effective_context_window(state.model_settings->snapshot());
    const ContextBudget budget = compute_context_budget(state, window);

    {
      // Counted first because the calibration and the estimate below can draw on the counts stored
      // in the state.
      auto counting = count_request(state, prepare_request_messages(state), cancel);
      co_await std::move(counting);
    }

    if (!compaction_failed) {
      const MessageList prepared = prepare_request_messages(state);
      const Calibration calibration = update_token_calibration(state, prepared, budget.tool_tokens);
      const double estimate = estimate_messages_tokens(prepared);
      const double input = budget.input_budget;
      const std::optional<double> q = calibration.usable();
      // A higher ratio lowers the threshold. With an input budget of 100000, no ratio or 1.0
      // compacts above 80000 and 1.6 above 50000; the clamp keeps the factor between about 0.27
      // and 1.0.
      const double factor = q ? 0.8 / std::clamp(*q, 0.8, 3.0) : 0.8;
      if (input > 0 && estimate > std::floor(input * factor)) {
        auto compacting = run_compaction(state, window, budget, calibration, cancel, events);
        CompactionResult compacted = co_await std::move(compacting);
        // A failed compaction does not end the turn: fitting below still has to make the request
        // small enough. An aborted one does end it.
        if (compacted.outcome == CompactionOutcome::Failed) compaction_failed = true;
        if (compacted.outcome == CompactionOutcome::Aborted) {
          co_return tl::make_unexpected(
              AgentError{AgentError::Kind::TurnAborted, std::move(compacted.error), std::nullopt});
        }
      }
    }

    FitRequest fit;
    // Prepared again, since compaction may have changed what the state holds.
    fit.messages = prepare_request_messages(state);
    fit.calibration = update_token_calibration(state, fit.messages, budget.tool_tokens);
    fit.window = window;
    fit.max_tokens = state.model_settings->snapshot().max_tokens;
    fit.tools = &state.tools;
    auto fitted = fit_active_turn(std::move(fit));
    if (!fitted) {
      co_return tl::make_unexpected(AgentError::turn_failed(fit_failure_message(fitted.error())));
    }
    // The fitted list goes to the model only and is not written back to `state.messages`.
    const MessageList request = std::move(fitted->messages);

    {
      auto counting = count_request(state, request, cancel);
      co_await std::move(counting);
    }
    events.send(common::ContextUsageEvent{
        compute_context_usage(state, request, window, budget, std::nullopt)});

    ModelSettings settings = state.model_settings->snapshot();
    // The reply limit is the one fitting worked out for this request, in place of the configured
    // one.
    settings.max_tokens = fitted->reply_budget;
    std::vector<ToolDefinition> definitions;
    definitions.reserve(state.tools.size());
    for (const auto& tool : state.tools) {
      definitions.push_back(ToolDefinition{tool->name(), tool->description(), tool->parameters()});
    }
    // Each callback holds its own handle on the channel and drops it when the call ends.
    StreamCallbacks callbacks;
    // The text arrives as a view, so each event takes its own copy to carry through the channel.
    callbacks.on_reasoning = [sender = events](std::string_view t) {
      sender.send(common::ReasoningDeltaEvent{std::string(t)});
    };
    callbacks.on_text = [sender = events](std::string_view t) {
      sender.send(common::TextDeltaEvent{std::string(t)});
    };
    callbacks.on_tool_input_start = [sender = events](std::uint64_t index, std::string_view id,
                                                      std::string_view tool) {
      sender.send(common::ToolInputStartEvent{index, std::string(id), std::string(tool)});
    };
    auto calling = stream_chat_completion(std::move(settings), request, std::move(definitions),
                                          std::move(callbacks), cancel, state.stream_options);
    auto reply = co_await std::move(calling);
    // A failed call adds no message to the conversation; a reply cut off midway travels in the
    // error's `partial`.
    if (!reply) co_return tl::make_unexpected(std::move(reply.error()));

    // Kept by moving: the reply can be the whole streamed text, and the event needs a copy of
    // its own anyway.
    const common::SharedMessage answer = common::share_message(std::move(*reply));
    // Appended and published before any tool runs, so the calls are on record ahead of their
    // results.
    state.messages.push_back(answer);
    publish_conversation_snapshot(state);
    events.send(common::AssistantMessageEvent{*answer});
    // Repeats the usage event with the input count the model reported, when it gave one.
    if (answer->usage) {
      events.send(common::ContextUsageEvent{
          compute_context_usage(state, request, window, budget, answer->usage->input_tokens)});
    }

    if (answer->tool_calls && !answer->tool_calls->empty()) {
      // Calls run one after another, with cancellation checked before each. The loop walks
      // `answer`, so changes to `state.messages` during a call do not disturb it.
      for (const auto& call : *answer->tool_calls) {
        if (cancel.is_cancelled()) {
          co_return tl::make_unexpected(
              AgentError{AgentError::Kind::TurnAborted, "aborted", std::nullopt});
        }
        auto executing = execute_tool_call(state, call, cancel, events);
        co_await std::move(executing);
      }
      continue;
    }

    {
      // The last reply was not part of `request`, so it is counted before the closing usage
      // estimate.
      auto counting = count_request(state, prepare_request_messages(state), cancel);
      co_await std::move(counting);
    }
    events.send(common::ContextUsageEvent{estimate_context_usage(state)});
    events.send(common::TurnEndEvent{std::nullopt, answer->finish_reason, std::nullopt});
    co_return tl::expected<void, AgentError>{};
  }
}

}  // namespace orvik::agent::engine
