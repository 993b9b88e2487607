// Permission questions: the engine's gate asks through the session's callback, the hub numbers
// the question, keeps it pending on the session, announces it and hands back whichever answer
// comes first: the client's, the hub's own (abort, auto mode, turn end, close, shutdown), the
// turn's cancellation, or the timeout's deny.
#include <boost/asio/awaitable.hpp>

#include <fmt/format.h>

#include <algorithm>
#include <exception>
#include <utility>

#include "agent/engine/shell_words.hpp"
#include "agent/hub/session_hub.hpp"
#include "base/async/clock.hpp"
#include "base/async/race.hpp"
#include "base/async/runtime.hpp"
#include "base/log.hpp"

namespace orvik::agent::hub {

namespace {

using common::PermissionDecision;

boost::asio::awaitable<void> permission_timeout(std::string id, std::weak_ptr<SessionHub> hub,
                                                std::weak_ptr<HubSession> session,
                                                base::async::CancellationToken answered,
                                                base::async::Clock* clock,
                                                base::async::Clock::Duration limit) {
  auto sleeping = clock->sleep_for(limit);
  auto slept = co_await base::async::with_cancel(std::move(sleeping), answered);
  if (!slept) co_return;
  auto h = hub.lock();
  auto s = session.lock();
  if (h && s) resolve_permission(h, s, id, PermissionDecision::Deny);
}

}  // namespace

std::shared_ptr<const engine::PermissionRequestCallback> make_permission_callback(
    std::weak_ptr<SessionHub> hub, std::weak_ptr<HubSession> session) {
  return std::make_shared<const engine::PermissionRequestCallback>(
      [hub = std::move(hub), session = std::move(session)](engine::PermissionAsk ask,
                                                           base::async::CancellationToken turn) {
        return request_permission(hub, session, std::move(ask), std::move(turn));
      });
}

boost::asio::awaitable<PermissionDecision> request_permission(
    std::weak_ptr<SessionHub> weak_hub, std::weak_ptr<HubSession> weak_session,
    engine::PermissionAsk ask, base::async::CancellationToken turn) {
  base::async::OneshotReceiver<PermissionDecision> answer;
  base::async::CancelRegistration on_abort;
  {
    auto hub = weak_hub.lock();
    auto session = weak_session.lock();
    if (!hub || !session) co_return PermissionDecision::Deny;
    // An aborted turn asks nobody: the abort has already settled the questions it could see.
    if (turn.is_cancelled()) co_return PermissionDecision::Deny;

    PermissionPrompt prompt;
    prompt.id = fmt::format("perm_{}", hub->permission_counter.fetch_add(1) + 1);
    prompt.tool = std::move(ask.tool);
    prompt.description = std::move(ask.description);
    prompt.impact = std::move(ask.impact);
    prompt.session_scope = std::move(ask.session_scope);
    prompt.persistent_scope = std::move(ask.persistent_scope);

    auto [sender, receiver] = base::async::oneshot<PermissionDecision>();
    answer = std::move(receiver);
    base::async::CancellationToken answered;
    base::async::Runtime::shared().spawn(
        permission_timeout(prompt.id, weak_hub, weak_session, answered, &hub->clock(),
                           hub->settings.permission_timeout),
        [](std::string what) {
          base::log::warn("agent::hub", "permission timer failed: " + what);
        });
    {
      std::lock_guard lock(session->prompts_mutex);
      session->pending_prompts.push_back(PendingPermission{prompt, answered, std::move(sender)});
    }
    const std::string id = prompt.id;
    broadcast(hub, PermissionRequestMessage{session->id, std::move(prompt)});
    broadcast(hub, SessionStateMessage{hub_session_info(*session)});

    // An abort that came after the check above found no question to settle: the turn's token
    // answers it instead (at once when it is cancelled already).
    on_abort = turn.on_cancel([weak_hub, weak_session, id] {
      try {
        auto h = weak_hub.lock();
        auto s = weak_session.lock();
        if (h && s) resolve_permission(h, s, id, PermissionDecision::Deny);
      } catch (const std::exception& e) {
        base::log::warn("agent::hub", std::string("denying a question failed: ") + e.what());
      }
    });
  }
  auto waiting = answer.recv();
  std::optional<PermissionDecision> decision = co_await std::move(waiting);
  on_abort.reset();
  co_return decision.value_or(PermissionDecision::Deny);
}

void resolve_permission(const HubPtr& hub, const SessionPtr& session, const std::string& id,
                        PermissionDecision decision) {
  std::optional<PendingPermission> entry;
  {
    std::lock_guard lock(session->prompts_mutex);
    auto& list = session->pending_prompts;
    auto it = std::find_if(list.begin(), list.end(),
                           [&](const PendingPermission& p) { return p.prompt.id == id; });
    if (it == list.end()) return;
    entry.emplace(std::move(*it));
    list.erase(it);
  }
  entry->timeout.cancel();
  entry->answer.send(decision);
  broadcast(hub, PermissionClosedMessage{session->id, id});
  broadcast(hub, SessionStateMessage{hub_session_info(*session)});
}

namespace {

template <class Filter>
void settle_pending(const HubPtr& hub, const SessionPtr& session, PermissionDecision decision,
                    Filter settles) {
  std::vector<std::string> ids;
  {
    std::lock_guard lock(session->prompts_mutex);
    for (const auto& p : session->pending_prompts) {
      if (settles(p.prompt)) ids.push_back(p.prompt.id);
    }
  }
  for (const auto& id : ids) resolve_permission(hub, session, id, decision);
}

}  // namespace

void settle_pending_permissions(const HubPtr& hub, const SessionPtr& session,
                                PermissionDecision decision) {
  settle_pending(hub, session, decision, [](const PermissionPrompt&) { return true; });
}

void allow_pending_permissions_for_auto_mode(const HubPtr& hub, const SessionPtr& session) {
  // Auto mode answers what it would have let through itself: a command whose code the reading
  // cannot see stays asked.
  settle_pending(hub, session, PermissionDecision::Once, [](const PermissionPrompt& prompt) {
    return !(prompt.tool == "bash" && prompt.impact.command &&
             engine::read_shell_command(*prompt.impact.command)->unresolved);
  });
}

}  // namespace orvik::agent::hub
