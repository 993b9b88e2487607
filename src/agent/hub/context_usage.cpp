// Context usage between turns: after a turn, after a model switch and when a client opens a
// session, one update counts the next request's texts with the provider's /tokenize (cached in
// the agent) and broadcasts the usage record. A turn start cancels it; an update that is out of
// date sends nothing.
#include <boost/asio/awaitable.hpp>

#include <utility>

#include "agent/engine/request_prep.hpp"
#include "agent/engine/token_budget.hpp"
#include "agent/engine/token_count.hpp"
#include "agent/hub/session_hub.hpp"
#include "base/async/runtime.hpp"

namespace orvik::agent::hub {

namespace {

bool is_current(const HubSession& session, std::uint64_t generation) {
  return session.usage_generation.load() == generation && !is_turn_running(session);
}

// Puts `next` in the session's slot (or empties it) and cancels the update that was there.
void replace_usage_task(HubSession& session, std::optional<base::async::CancellationToken> next) {
  std::optional<base::async::CancellationToken> previous;
  {
    std::lock_guard lock(session.usage_task_mutex);
    previous = std::exchange(session.usage_task, std::move(next));
  }
  if (previous) previous->cancel();
}

}  // namespace

void cancel_context_usage_update(HubSession& session) {
  session.usage_generation.fetch_add(1);
  replace_usage_task(session, std::nullopt);
}

void spawn_context_usage_update(const HubPtr& hub, const SessionPtr& session) {
  const std::uint64_t generation = session->usage_generation.fetch_add(1) + 1;
  base::async::CancellationToken token;
  replace_usage_task(*session, token);
  // Failures are silent: the next update asks again.
  base::async::Runtime::shared().spawn(update_context_usage(hub, session, token, generation),
                                       [](std::string) {});
}

boost::asio::awaitable<void> update_context_usage(HubPtr hub, SessionPtr session,
                                                  base::async::CancellationToken cancel,
                                                  std::uint64_t generation) {
  if (!is_current(*session, generation)) co_return;
  std::optional<common::ContextUsage> usage;
  {
    auto locking = session->agent->mutex.lock();
    auto guard = co_await std::move(locking);
    if (!is_current(*session, generation)) co_return;
    engine::AgentState& state = session->agent->state;
    engine::ModelSettings settings = engine::snapshot_model_settings(*state.model_settings);
    if (engine::remote_counting_allowed(settings, state.counting)) {
      std::vector<std::string> texts =
          engine::build_model_request(state, engine::prepare_request_messages(state)).flatten();
      auto counting =
          engine::count_tokens_remote(std::move(texts), std::move(settings), state.counting, cancel,
                                      {state.stream_options.client, state.stream_options.clock});
      co_await std::move(counting);
    }
    usage = engine::estimate_context_usage(state);
  }
  if (!is_current(*session, generation)) co_return;
  broadcast(hub, EventMessage{session->id, common::ContextUsageEvent{*usage}});
}

}  // namespace orvik::agent::hub
