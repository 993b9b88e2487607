#pragma once
// One pending asynchronous wait that completes exactly once: either the owner (a lock, a
// channel, a clock) delivers a result, or asio's cancellation slot of the awaiting operation
// aborts it. Both sides first claim() and only the winner delivers, so a result is never
// handed to a wait that was already aborted.
//
// g++ 12 destroys a lambda with non-trivial captures twice when the lambda is created inside a
// co_await expression (`co_await f([p = ptr] {...})`): callers name such lambdas first.
#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/cancellation_type.hpp>
#include <boost/asio/execution/outstanding_work.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/prefer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <tuple>
#include <utility>

namespace orvik::base::async::detail {

template <class... Args>
class Completion {
 public:
  virtual ~Completion() = default;

  // True for exactly one caller; that caller must then deliver().
  bool claim() { return !claimed_.exchange(true); }
  bool claimed() const { return claimed_.load(); }

  // Resumes the waiter on its own executor (never inline).
  virtual void deliver(Args... args) = 0;

  // Run after an abort through the slot, so the owner can forget this wait.
  void set_abort_hook(std::function<void()> hook) {
    std::lock_guard lock(hook_mutex_);
    abort_hook_ = std::move(hook);
  }
  void run_abort_hook() {
    std::function<void()> hook;
    {
      std::lock_guard lock(hook_mutex_);
      hook.swap(abort_hook_);
    }
    if (hook) hook();
  }

 private:
  std::atomic<bool> claimed_{false};
  std::mutex hook_mutex_;
  std::function<void()> abort_hook_;
};

template <class Handler, class... Args>
class HandlerCompletion final : public Completion<Args...> {
 public:
  explicit HandlerCompletion(Handler h)
      : work_(boost::asio::prefer(boost::asio::get_associated_executor(h),
                                  boost::asio::execution::outstanding_work.tracked)),
        handler_(std::move(h)) {}

  void deliver(Args... args) override {
    if (!handler_) return;
    auto ex = work_;
    boost::asio::post(
        ex, [h = std::move(*handler_), a = std::tuple<Args...>(std::move(args)...)]() mutable {
          std::apply([&](Args&... v) { std::move(h)(std::move(v)...); }, a);
        });
    handler_.reset();
  }

 private:
  using Work = std::decay_t<decltype(boost::asio::prefer(
      boost::asio::get_associated_executor(std::declval<Handler&>()),
      boost::asio::execution::outstanding_work.tracked))>;
  Work work_;
  std::optional<Handler> handler_;
};

// Awaitable wait on a Completion<Args...>. `start` receives the shared completion and hands it
// to the owner (it may deliver at once). `aborted` yields the arguments for a cancelled wait.
template <class... Args, class Start, class Aborted>
auto wait_for_completion(Start start, Aborted aborted) {
  return boost::asio::async_initiate<const boost::asio::use_awaitable_t<>, void(Args...)>(
      [](auto handler, Start start, Aborted aborted) {
        using C = HandlerCompletion<decltype(handler), Args...>;
        auto slot = boost::asio::get_associated_cancellation_slot(handler);
        auto c = std::make_shared<C>(std::move(handler));
        std::shared_ptr<Completion<Args...>> base = c;
        start(base);
        if (slot.is_connected() && !base->claimed()) {
          std::weak_ptr<Completion<Args...>> weak = base;
          slot.assign([weak, aborted = std::move(aborted)](boost::asio::cancellation_type type) {
            if ((type & boost::asio::cancellation_type::all) ==
                boost::asio::cancellation_type::none)
              return;
            auto c = weak.lock();
            if (!c || !c->claim()) return;
            std::apply([&](auto&&... a) { c->deliver(std::move(a)...); }, aborted());
            c->run_abort_hook();
          });
        }
      },
      boost::asio::use_awaitable, std::move(start), std::move(aborted));
}

}  // namespace orvik::base::async::detail
