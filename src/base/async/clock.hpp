#pragma once
// The source of time for waits and limits. Code takes a Clock& so that tests can swap in a
// ManualClock and run waits of seconds or minutes in no real time.
#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstddef>
#include <memory>

namespace orvik::base::async {

class Clock {
 public:
  using Duration = std::chrono::steady_clock::duration;
  using TimePoint = std::chrono::steady_clock::time_point;

  virtual ~Clock() = default;
  virtual TimePoint now() const = 0;
  // Both honour asio's cancellation slot (operation_aborted). A wait of zero or less, or for a
  // point already passed, completes at once.
  virtual boost::asio::awaitable<void> sleep_until(TimePoint deadline) = 0;
  boost::asio::awaitable<void> sleep_for(Duration d);
};

// The steady clock and asio timers, on the awaiting coroutine's executor.
Clock& system_clock();

// Time moves only when advance() is called; sleepers whose deadline has been reached wake in
// deadline order (ties in the order they went to sleep).
class ManualClock final : public Clock {
 public:
  ManualClock();
  ~ManualClock() override;

  TimePoint now() const override;
  boost::asio::awaitable<void> sleep_until(TimePoint deadline) override;

  void advance(Duration d);
  // Sleepers still waiting.
  std::size_t sleepers() const;
  // Blocks the calling (test) thread until at least `n` sleepers wait, or `real_limit` of real
  // time passes; true when they do. Lets a test advance only once a task is asleep.
  bool wait_for_sleepers(std::size_t n,
                         std::chrono::milliseconds real_limit = std::chrono::seconds(10)) const;

 private:
  struct State;
  std::shared_ptr<State> state_;
};

}  // namespace orvik::base::async
