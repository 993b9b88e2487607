/*
 * Lets coroutines wait either on the real steady clock or on one whose time is moved by hand. The
 * real clock gives each wait to an asio timer, while the manual one parks it as a completion in a
 * map ordered by deadline. advance() moves the time and takes the due sleepers out under the
 * mutex, then resumes them once the mutex is free. A cancelled sleeper is taken out of the map by
 * its abort hook instead.
 */
#include "base/async/clock.hpp"

#include <boost/asio/error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/system/error_code.hpp>

#include <condition_variable>
#include <map>
#include <mutex>
#include <utility>
#include <vector>

#include "base/async/detail/completion.hpp"

namespace orvik::base::async {

namespace asio = boost::asio;

// An asio awaitable starts lazily, so now() is read when this coroutine first runs, not when
// sleep_for() is called.
asio::awaitable<void> Clock::sleep_for(Duration d) { co_await sleep_until(now() + d); }

namespace {

class SystemClock final : public Clock {
 public:
  TimePoint now() const override { return std::chrono::steady_clock::now(); }
  asio::awaitable<void> sleep_until(TimePoint deadline) override {
    if (deadline <= now()) co_return;
    asio::steady_timer timer(co_await asio::this_coro::executor, deadline);
    co_await timer.async_wait(asio::use_awaitable);
  }
};

}  // namespace

Clock& system_clock() {
  static SystemClock clock;
  return clock;
}

using SleepWait = detail::Completion<boost::system::error_code>;

struct ManualClock::State {
  mutable std::mutex mutex;
  mutable std::condition_variable changed;
  TimePoint now{};
  std::uint64_t next_seq = 0;
  std::map<std::pair<TimePoint, std::uint64_t>, std::shared_ptr<SleepWait>> sleepers;
};

ManualClock::ManualClock() : state_(std::make_shared<State>()) {}
ManualClock::~ManualClock() = default;

Clock::TimePoint ManualClock::now() const {
  std::lock_guard lock(state_->mutex);
  return state_->now;
}

asio::awaitable<void> ManualClock::sleep_until(TimePoint deadline) {
  if (deadline <= now()) co_return;
  std::weak_ptr<State> weak = state_;
  // Named: g++ 12 destroys a capturing lambda made inside a co_await expression twice.
  auto start = [weak, deadline](const std::shared_ptr<SleepWait>& wait) {
    auto state = weak.lock();
    if (!state) {
      if (wait->claim()) wait->deliver(asio::error::operation_aborted);
      return;
    }
    std::unique_lock lock(state->mutex);
    // advance() may have run since the check at the top, which did not keep the mutex. A deadline
    // that has already passed would otherwise stay asleep until the next advance().
    if (deadline <= state->now) {
      lock.unlock();
      if (wait->claim()) wait->deliver({});
      return;
    }
    // The sequence number keeps keys unique: two sleepers for time 10 get (10, 0) and (10, 1),
    // where the deadline alone would make emplace() drop the second.
    auto key = std::pair{deadline, state->next_seq++};
    state->sleepers.emplace(key, wait);
    state->changed.notify_all();
    // The hook is owned by a completion that the state owns, so a strong pointer here would form a
    // cycle.
    wait->set_abort_hook([weak, key] {
      if (auto s = weak.lock()) {
        std::shared_ptr<SleepWait> dropped;
        std::lock_guard lock(s->mutex);
        if (auto it = s->sleepers.find(key); it != s->sleepers.end()) {
          dropped = std::move(it->second);
          s->sleepers.erase(it);
        }
        s->changed.notify_all();
      }
    });
  };
  auto aborted = [] {
    return std::tuple{boost::system::error_code(asio::error::operation_aborted)};
  };
  co_await detail::wait_for_completion<boost::system::error_code>(std::move(start), aborted);
}

void ManualClock::advance(Duration d) {
  std::vector<std::shared_ptr<SleepWait>> due;
  {
    std::lock_guard lock(state_->mutex);
    state_->now += d;
    // The largest sequence number takes in ties: with now at 5 and keys (5, 0), (5, 3) and (6, 1),
    // end is (6, 1) and the first two wake.
    auto end = state_->sleepers.upper_bound({state_->now, UINT64_MAX});
    for (auto it = state_->sleepers.begin(); it != end; ++it) due.push_back(std::move(it->second));
    state_->sleepers.erase(state_->sleepers.begin(), end);
    state_->changed.notify_all();
  }
  for (auto& wait : due) {
    // A sleeper cancelled in the meantime has already been claimed and is skipped.
    if (wait->claim()) wait->deliver({});
  }
}

std::size_t ManualClock::sleepers() const {
  std::lock_guard lock(state_->mutex);
  return state_->sleepers.size();
}

bool ManualClock::wait_for_sleepers(std::size_t n, std::chrono::milliseconds real_limit) const {
  std::unique_lock lock(state_->mutex);
  return state_->changed.wait_for(lock, real_limit, [&] { return state_->sleepers.size() >= n; });
}

}  // namespace orvik::base::async
