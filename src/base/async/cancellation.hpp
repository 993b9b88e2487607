#pragma once
// A cancellation token shared by every holder of a piece of work. Copies are cheap handles to
// one state; cancelling any copy cancels all of them, dropping a copy cancels nothing. A child
// token is cancelled with its parent and can also be cancelled on its own.
#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <functional>
#include <memory>

namespace orvik::base::async {

namespace detail {
struct CancelState;
}

// Keeps a callback registered with a token; destroying it (or reset()) unregisters it. When the
// callback is running on another thread at that moment, reset() waits for it to return, so the
// callback never outlives its registration.
class [[nodiscard]] CancelRegistration {
 public:
  CancelRegistration() = default;
  ~CancelRegistration();
  CancelRegistration(CancelRegistration&& other) noexcept;
  CancelRegistration& operator=(CancelRegistration&& other) noexcept;
  CancelRegistration(const CancelRegistration&) = delete;
  CancelRegistration& operator=(const CancelRegistration&) = delete;

  void reset();

 private:
  friend class CancellationToken;
  CancelRegistration(std::shared_ptr<detail::CancelState> state, std::uint64_t id)
      : state_(std::move(state)), id_(id) {}

  std::shared_ptr<detail::CancelState> state_;
  std::uint64_t id_ = 0;
};

class CancellationToken {
 public:
  // A fresh token, not cancelled.
  CancellationToken();

  // Cancels this token and its children. Idempotent; callbacks run once, on the calling thread.
  void cancel() const;
  bool is_cancelled() const;

  // A token cancelled together with this one, that can also be cancelled alone.
  CancellationToken child() const;

  // Runs `fn` once when the token is cancelled; at once (on this thread) if it already is.
  // `fn` must not throw.
  CancelRegistration on_cancel(std::function<void()> fn) const;

  // Completes when the token is cancelled. Cancelling the awaiting operation through asio's
  // cancellation slot (e.g. the losing side of `||`) ends the wait with operation_aborted.
  boost::asio::awaitable<void> cancelled() const;

 private:
  explicit CancellationToken(std::shared_ptr<detail::CancelState> state)
      : state_(std::move(state)) {}
  std::shared_ptr<detail::CancelState> state_;
};

}  // namespace orvik::base::async
