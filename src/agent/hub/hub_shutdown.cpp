// Bringing hubs to rest at exit and when the host stops a profile's hub.
#include <boost/asio/awaitable.hpp>
#include <utility>

#include "agent/hub/session_hub.hpp"
#include "base/async/channel.hpp"
#include "base/async/clock.hpp"
#include "base/async/race.hpp"
#include "base/async/runtime.hpp"
#include "base/log.hpp"

namespace orvik::agent::hub {

namespace {

constexpr auto kTurnPoll = std::chrono::milliseconds(25);

boost::asio::awaitable<void> save_all(HubPtr hub, std::vector<SessionPtr> sessions,
                                      base::async::OneshotSender<bool> done) {
  for (const auto& session : sessions) {
    auto saving = persist_session(hub, session, true);
    co_await std::move(saving);
  }
  done.send(true);
}

}  // namespace

boost::asio::awaitable<void> shutdown_hub(HubPtr hub, std::chrono::steady_clock::duration grace,
                                          std::chrono::steady_clock::duration save_limit) {
  std::vector<SessionPtr> sessions;
  {
    std::lock_guard lock(hub->mutex);
    for (const auto& [id, session] : hub->sessions) sessions.push_back(session);
  }
  for (const auto& session : sessions) {
    abort_turn(hub, session);
    cancel_context_usage_update(*session);
  }

  base::async::Clock& clock = hub->clock();
  const auto deadline = clock.now() + grace;
  for (;;) {
    bool running = false;
    for (const auto& session : sessions) {
      if (is_turn_running(*session)) {
        running = true;
        break;
      }
    }
    if (!running || clock.now() >= deadline) break;
    auto pausing = clock.sleep_for(kTurnPoll);
    co_await std::move(pausing);
  }

  // The saves run in a task of their own so that a save hung on the disk cannot hold up the
  // exit: past the limit it goes on detached and the shutdown returns.
  auto [done, finished] = base::async::oneshot<bool>();
  base::async::Runtime::shared().spawn(
      save_all(hub, sessions, std::move(done)),
      [](std::string what) { base::log::warn("agent::hub", "shutdown save failed: " + what); });
  auto waiting = finished.recv();
  auto bounded = base::async::with_timeout(std::move(waiting), clock, save_limit);
  auto outcome = co_await std::move(bounded);
  if (!outcome) base::log::warn("agent::hub", "sessions still saving at exit");
}

// Every hub at once.
boost::asio::awaitable<void> shutdown_hubs(std::vector<HubPtr> hubs) {
  std::vector<boost::asio::awaitable<void>> each;
  for (const auto& hub : hubs) each.push_back(shutdown_hub(hub, kShutdownGrace, kShutdownGrace));
  auto all = base::async::all_succeed(std::move(each));
  co_await std::move(all);
}

}  // namespace orvik::agent::hub
