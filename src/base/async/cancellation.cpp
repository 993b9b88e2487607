#include "base/async/cancellation.hpp"

#include "base/async/detail/completion.hpp"

#include <boost/asio/error.hpp>
#include <boost/system/error_code.hpp>

#include <atomic>
#include <condition_variable>
#include <map>
#include <mutex>
#include <optional>
#include <thread>

namespace orvik::base::async {

namespace asio = boost::asio;

namespace detail {

struct CancelState {
  std::mutex mutex;
  std::condition_variable idle;
  std::atomic<bool> cancelled{false};
  std::map<std::uint64_t, std::function<void()>> callbacks;
  std::uint64_t next_id = 1;
  // The callback cancel() is running right now, so that unregistering it can wait for it.
  std::uint64_t running_id = 0;
  std::thread::id running_thread;
  // A child's link to its parent, dropped with the child.
  CancelRegistration parent_link;

  void cancel() {
    std::unique_lock lock(mutex);
    if (cancelled.exchange(true)) return;
    while (!callbacks.empty()) {
      auto node = callbacks.extract(callbacks.begin());
      running_id = node.key();
      running_thread = std::this_thread::get_id();
      lock.unlock();
      node.mapped()();
      node = {};  // the callback may own registrations of this token: drop it unlocked
      lock.lock();
      running_id = 0;
      idle.notify_all();
    }
  }

  void unregister(std::uint64_t id) {
    std::unique_lock lock(mutex);
    if (auto node = callbacks.extract(id)) {
      lock.unlock();  // destroy the callback unlocked, see cancel()
      return;
    }
    if (running_thread == std::this_thread::get_id()) return;
    idle.wait(lock, [&] { return running_id != id; });
  }
};

}  // namespace detail

CancelRegistration::~CancelRegistration() { reset(); }

CancelRegistration::CancelRegistration(CancelRegistration&& other) noexcept
    : state_(std::move(other.state_)), id_(other.id_) {
  other.id_ = 0;
}

CancelRegistration& CancelRegistration::operator=(CancelRegistration&& other) noexcept {
  if (this != &other) {
    reset();
    state_ = std::move(other.state_);
    id_ = other.id_;
    other.id_ = 0;
  }
  return *this;
}

void CancelRegistration::reset() {
  if (auto state = std::move(state_)) {
    if (id_ != 0) state->unregister(id_);
  }
  id_ = 0;
}

CancellationToken::CancellationToken() : state_(std::make_shared<detail::CancelState>()) {}

void CancellationToken::cancel() const { state_->cancel(); }

bool CancellationToken::is_cancelled() const { return state_->cancelled.load(); }

CancellationToken CancellationToken::child() const {
  auto state = std::make_shared<detail::CancelState>();
  std::weak_ptr<detail::CancelState> weak = state;
  state->parent_link = on_cancel([weak] {
    if (auto s = weak.lock()) s->cancel();
  });
  return CancellationToken(std::move(state));
}

CancelRegistration CancellationToken::on_cancel(std::function<void()> fn) const {
  {
    std::lock_guard lock(state_->mutex);
    if (!state_->cancelled.load()) {
      auto id = state_->next_id++;
      state_->callbacks.emplace(id, std::move(fn));
      return CancelRegistration(state_, id);
    }
  }
  fn();
  return {};
}

asio::awaitable<void> CancellationToken::cancelled() const {
  if (is_cancelled()) co_return;
  using Wait = detail::Completion<boost::system::error_code>;
  // Named: g++ 12 destroys a capturing lambda made inside a co_await expression twice.
  auto start = [token = *this](const std::shared_ptr<Wait>& wait) {
    auto reg = token.on_cancel([wait] {
      if (wait->claim()) wait->deliver({});
    });
    if (wait->claimed()) return;
    // Held by the wait itself: an abort through the slot unregisters the callback.
    auto shared = std::make_shared<CancelRegistration>(std::move(reg));
    wait->set_abort_hook([shared] { shared->reset(); });
  };
  auto aborted = [] {
    return std::tuple{boost::system::error_code(asio::error::operation_aborted)};
  };
  co_await detail::wait_for_completion<boost::system::error_code>(std::move(start), aborted);
}

}  // namespace orvik::base::async
