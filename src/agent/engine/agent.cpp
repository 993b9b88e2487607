#include "agent/engine/agent.hpp"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <cmath>
#include <utility>

#include "agent/engine/system_prompt.hpp"
#include "agent/engine/tool_call_repair.hpp"
#include "agent/engine/tool_execution.hpp"
#include "base/async/race.hpp"
#include "base/async/runtime.hpp"
#include "base/text.hpp"

namespace orvik::agent::engine {

namespace {

using common::ChatMessage;
using common::ChatRole;

constexpr double kMinContextWindow = 8192;
constexpr double kFallbackContextWindow = 128000;

std::int64_t rough_tokens(const std::vector<ChatMessage>& messages) {
  std::size_t bytes = 0;
  for (const auto& m : messages) {
    bytes += m.content.size();
    if (m.reasoning) bytes += m.reasoning->size();
    if (m.tool_calls) {
      for (const auto& c : *m.tool_calls) bytes += c.name.size() + c.arguments.size();
    }
  }
  return static_cast<std::int64_t>((bytes + 3) / 4);
}

common::ContextUsage usage_record(std::int64_t used, double window) {
  common::ContextUsage u;
  u.used_tokens = used;
  u.context_window = static_cast<std::int64_t>(window);
  u.compact_at_tokens = static_cast<std::int64_t>(std::floor(window * 0.8));
  u.counting = common::CountingSource::Estimate;
  return u;
}

std::string plain_number(double value) { return base::format_number(base::Json(value)); }

}  // namespace

boost::asio::awaitable<bool> ReadOnlyPermissionGate::authorize_tool_call(
    std::string, std::string, std::string, const base::Json&, bool read_only,
    base::async::CancellationToken) {
  co_return read_only;
}

std::vector<ChatMessage> PassThroughContextManager::prepare_request_messages(
    const AgentState& state) {
  return state.messages;
}

boost::asio::awaitable<void> PassThroughContextManager::count_tokens(
    AgentState&, const std::vector<ChatMessage>&, base::async::CancellationToken) {
  co_return;
}

boost::asio::awaitable<CompactionResult> PassThroughContextManager::maybe_compact(
    AgentState&, double, base::async::CancellationToken, EventSender) {
  co_return CompactionResult{CompactionOutcome::Skipped, {}};
}

tl::expected<FitResult, FitFailure> PassThroughContextManager::fit_active_turn(
    AgentState&, std::vector<ChatMessage> messages, double, std::optional<double> max_tokens) {
  return FitResult{std::move(messages), max_tokens};
}

common::ContextUsage PassThroughContextManager::compute_context_usage(
    const AgentState&, const std::vector<ChatMessage>& fitted, double window,
    std::optional<std::uint64_t> reported) {
  return usage_record(reported ? static_cast<std::int64_t>(*reported) : rough_tokens(fitted),
                      window);
}

common::ContextUsage PassThroughContextManager::estimate_context_usage(const AgentState& state) {
  return usage_record(rough_tokens(state.messages),
                      effective_context_window(state.model_settings->snapshot()));
}

void publish_conversation_snapshot(AgentState& state) {
  auto next = std::make_shared<ConversationSnapshot>();
  next->messages = state.messages;
  next->compaction = state.compaction;
  next->undo_available = state.undo_journal && !state.undo_journal->empty();
  state.snapshot->store(std::move(next));
}

double effective_context_window(const ModelSettings& settings) {
  if (settings.context_window && std::isfinite(*settings.context_window) &&
      *settings.context_window >= kMinContextWindow) {
    return std::floor(*settings.context_window);
  }
  return kFallbackContextWindow;
}

std::string fit_failure_message(const FitFailure& failure) {
  return fmt::format(
      "The active turn still requires about {} tokens after coherent trimming, but the model "
      "supports {}.",
      plain_number(failure.required), plain_number(failure.supported));
}

boost::asio::awaitable<tl::expected<void, AgentError>> run_agent_turn(
    AgentState& state, std::string text, base::async::CancellationToken cancel,
    EventSender events) {
  ContextManager& context = *state.context;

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
      if (state.messages.empty()) {
        state.messages.push_back(std::move(system));
      } else {
        state.messages.front() = std::move(system);
      }
    }
  }
  repair_interrupted_tool_calls(state.messages, state.compaction);
  ChatMessage user;
  user.role = ChatRole::User;
  user.content = std::move(text);
  state.messages.push_back(std::move(user));
  publish_conversation_snapshot(state);

  int iteration = 0;
  bool compaction_failed = false;
  for (;;) {
    if (iteration >= kMaxToolIterations) {
      events.send(common::ErrorEvent{std::string(kToolLimitMessage)});
      events.send(common::TurnEndEvent{std::nullopt, std::string("tool_limit"), true});
      co_return tl::expected<void, AgentError>{};
    }
    ++iteration;

    const double window = effective_context_window(state.model_settings->snapshot());

    {
      auto request = context.prepare_request_messages(state);
      auto counting = context.count_tokens(state, request, cancel);
      co_await std::move(counting);
    }

    if (!compaction_failed) {
      auto compacting = context.maybe_compact(state, window, cancel, events);
      CompactionResult compacted = co_await std::move(compacting);
      if (compacted.outcome == CompactionOutcome::Failed) compaction_failed = true;
      if (compacted.outcome == CompactionOutcome::Aborted) {
        co_return tl::make_unexpected(
            AgentError{AgentError::Kind::TurnAborted, std::move(compacted.error), std::nullopt});
      }
    }

    auto fitted = context.fit_active_turn(state, context.prepare_request_messages(state), window,
                                          state.model_settings->snapshot().max_tokens);
    if (!fitted) {
      co_return tl::make_unexpected(AgentError::turn_failed(fit_failure_message(fitted.error())));
    }
    std::vector<ChatMessage> request = std::move(fitted->messages);

    {
      auto counting = context.count_tokens(state, request, cancel);
      co_await std::move(counting);
    }
    events.send(
        common::ContextUsageEvent{context.compute_context_usage(state, request, window, {})});

    ModelSettings settings = state.model_settings->snapshot();
    settings.max_tokens = fitted->reply_budget;
    std::vector<ToolDefinition> definitions;
    definitions.reserve(state.tools.size());
    for (const auto& tool : state.tools) {
      definitions.push_back(ToolDefinition{tool->name(), tool->description(), tool->parameters()});
    }
    // Each callback holds its own handle on the channel and drops it when the call ends.
    StreamCallbacks callbacks;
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
    if (!reply) co_return tl::make_unexpected(std::move(reply.error()));

    state.messages.push_back(*reply);
    publish_conversation_snapshot(state);
    events.send(common::AssistantMessageEvent{*reply});
    if (reply->usage) {
      events.send(common::ContextUsageEvent{
          context.compute_context_usage(state, request, window, reply->usage->input_tokens)});
    }

    if (reply->tool_calls && !reply->tool_calls->empty()) {
      for (const auto& call : *reply->tool_calls) {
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
      auto last = context.prepare_request_messages(state);
      auto counting = context.count_tokens(state, last, cancel);
      co_await std::move(counting);
    }
    events.send(common::ContextUsageEvent{context.estimate_context_usage(state)});
    events.send(common::TurnEndEvent{std::nullopt, reply->finish_reason, std::nullopt});
    co_return tl::expected<void, AgentError>{};
  }
}

}  // namespace orvik::agent::engine
