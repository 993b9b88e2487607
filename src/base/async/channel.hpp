#pragma once
// Channels between tasks. The unbounded channel has many senders and one receiver: send never
// waits, a send after the receiver is gone is dropped (false), and recv() yields nullopt once
// every sender is gone and the queue is drained. A oneshot carries at most one value; its
// receiver sees nullopt when the sender is dropped without sending.
#include <boost/asio/awaitable.hpp>
#include <boost/asio/error.hpp>
#include <boost/system/system_error.hpp>

#include <algorithm>
#include <cstddef>
#include <exception>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include "base/async/detail/completion.hpp"

namespace orvik::base::async {

namespace detail {

// A FIFO queue in one circular buffer that grows by doubling: once it has grown to what the
// channel holds at once, a value goes in and out without allocating. A std::deque of values as
// large as an agent event allocates a block for each, which the receiving thread frees: with
// many streams at once, an allocation and a free on two threads for every event. The buffer
// is let go when the queue empties after holding many values, so a burst does not stay.
template <class T>
class RingQueue {
 public:
  bool empty() const { return count_ == 0; }
  T& front() { return *slots_[head_]; }
  void push_back(T value) {
    if (count_ == slots_.size()) grow();
    slots_[(head_ + count_) % slots_.size()].emplace(std::move(value));
    ++count_;
  }
  void pop_front() {
    slots_[head_].reset();
    head_ = (head_ + 1) % slots_.size();
    if (--count_ == 0) {
      head_ = 0;
      if (slots_.size() > kKeptSlots) std::vector<std::optional<T>>().swap(slots_);
    }
  }
  void swap(RingQueue& other) noexcept {
    slots_.swap(other.slots_);
    std::swap(head_, other.head_);
    std::swap(count_, other.count_);
  }

 private:
  static constexpr std::size_t kKeptSlots = 64;

  void grow() {
    std::vector<std::optional<T>> bigger(std::max<std::size_t>(8, 2 * slots_.size()));
    for (std::size_t i = 0; i < count_; ++i) {
      bigger[i].emplace(std::move(*slots_[(head_ + i) % slots_.size()]));
    }
    slots_.swap(bigger);
    head_ = 0;
  }

  std::vector<std::optional<T>> slots_;
  std::size_t head_ = 0;
  std::size_t count_ = 0;
};

template <class T>
struct ChannelState {
  using Wait = Completion<std::exception_ptr, std::optional<T>>;
  std::mutex mutex;
  RingQueue<T> queue;
  std::size_t senders = 0;
  bool receiver_alive = true;
  std::shared_ptr<Wait> waiter;

  // Takes the pending waiter if it can still be completed; called with the mutex held.
  std::shared_ptr<Wait> take_waiter() {
    auto w = std::move(waiter);
    return (w && w->claim()) ? w : nullptr;
  }
};

}  // namespace detail

template <class T>
class Sender;
template <class T>
class Receiver;
template <class T>
class OneshotSender;
template <class T>
class OneshotReceiver;
template <class T>
std::pair<Sender<T>, Receiver<T>> unbounded_channel();
template <class T>
std::pair<OneshotSender<T>, OneshotReceiver<T>> oneshot();

template <class T>
class Sender {
 public:
  Sender() = default;
  ~Sender() { reset(); }
  Sender(const Sender& other) : state_(other.state_) { add_ref(); }
  Sender(Sender&& other) noexcept : state_(std::move(other.state_)) {}
  Sender& operator=(const Sender& other) {
    if (this != &other) {
      reset();
      state_ = other.state_;
      add_ref();
    }
    return *this;
  }
  Sender& operator=(Sender&& other) noexcept {
    if (this != &other) {
      reset();
      state_ = std::move(other.state_);
    }
    return *this;
  }

  // Never waits. False when the receiver is gone (the value is dropped) or this sender is empty.
  bool send(T value) const {
    if (!state_) return false;
    std::shared_ptr<typename detail::ChannelState<T>::Wait> w;
    {
      std::lock_guard lock(state_->mutex);
      if (!state_->receiver_alive) return false;
      w = state_->take_waiter();
      if (!w) {
        state_->queue.push_back(std::move(value));
        return true;
      }
    }
    w->deliver(nullptr, std::optional<T>(std::move(value)));
    return true;
  }

  bool is_closed() const {
    if (!state_) return true;
    std::lock_guard lock(state_->mutex);
    return !state_->receiver_alive;
  }

  // Drops this sender; the last one ends the receiver's stream.
  void reset() {
    auto state = std::move(state_);
    if (!state) return;
    std::shared_ptr<typename detail::ChannelState<T>::Wait> w;
    {
      std::lock_guard lock(state->mutex);
      if (--state->senders == 0 && state->queue.empty()) w = state->take_waiter();
    }
    if (w) w->deliver(nullptr, std::nullopt);
  }

 private:
  friend std::pair<Sender<T>, Receiver<T>> unbounded_channel<T>();
  explicit Sender(std::shared_ptr<detail::ChannelState<T>> state) : state_(std::move(state)) {
    add_ref();
  }
  void add_ref() {
    if (!state_) return;
    std::lock_guard lock(state_->mutex);
    ++state_->senders;
  }
  std::shared_ptr<detail::ChannelState<T>> state_;
};

template <class T>
class Receiver {
 public:
  Receiver() = default;
  ~Receiver() { close(); }
  Receiver(Receiver&&) noexcept = default;
  Receiver& operator=(Receiver&& other) noexcept {
    if (this != &other) {
      close();
      state_ = std::move(other.state_);
    }
    return *this;
  }
  Receiver(const Receiver&) = delete;
  Receiver& operator=(const Receiver&) = delete;

  // The next value; nullopt when every sender is gone and nothing is queued. One recv() at a
  // time. Cancelled through asio's slot it throws operation_aborted and loses no value.
  boost::asio::awaitable<std::optional<T>> recv() {
    auto state = state_;
    if (!state) co_return std::nullopt;
    if (auto v = take(*state)) co_return v;
    using Wait = typename detail::ChannelState<T>::Wait;
    // Named: g++ 12 destroys a capturing lambda made inside a co_await expression twice.
    auto start = [state](const std::shared_ptr<Wait>& wait) {
      std::optional<T> ready;
      bool ended = false;
      {
        std::lock_guard lock(state->mutex);
        if (!state->queue.empty()) {
          ready.emplace(std::move(state->queue.front()));
          state->queue.pop_front();
        } else if (state->senders == 0) {
          ended = true;
        } else {
          state->waiter = wait;
        }
      }
      if (ready || ended) {
        if (wait->claim()) wait->deliver(nullptr, std::move(ready));
        return;
      }
      std::weak_ptr<detail::ChannelState<T>> weak = state;
      wait->set_abort_hook([weak, raw = wait.get()] {
        if (auto s = weak.lock()) {
          std::shared_ptr<Wait> dropped;
          std::lock_guard lock(s->mutex);
          if (s->waiter.get() == raw) dropped = std::move(s->waiter);
        }
      });
    };
    auto aborted = [] {
      return std::tuple{std::make_exception_ptr(boost::system::system_error(
                            boost::asio::error::operation_aborted, "receive cancelled")),
                        std::optional<T>()};
    };
    co_return co_await detail::wait_for_completion<std::exception_ptr, std::optional<T>>(
        std::move(start), aborted);
  }

  // A queued value without waiting.
  std::optional<T> try_recv() { return state_ ? take(*state_) : std::nullopt; }

  // Refuses further sends and drops what is queued.
  void close() {
    auto state = std::move(state_);
    if (!state) return;
    detail::RingQueue<T> dropped;
    std::lock_guard lock(state->mutex);
    state->receiver_alive = false;
    dropped.swap(state->queue);
  }

 private:
  friend std::pair<Sender<T>, Receiver<T>> unbounded_channel<T>();
  explicit Receiver(std::shared_ptr<detail::ChannelState<T>> state) : state_(std::move(state)) {}

  static std::optional<T> take(detail::ChannelState<T>& state) {
    std::lock_guard lock(state.mutex);
    if (state.queue.empty()) return std::nullopt;
    std::optional<T> v(std::move(state.queue.front()));
    state.queue.pop_front();
    return v;
  }

  std::shared_ptr<detail::ChannelState<T>> state_;
};

template <class T>
std::pair<Sender<T>, Receiver<T>> unbounded_channel() {
  auto state = std::make_shared<detail::ChannelState<T>>();
  return {Sender<T>(state), Receiver<T>(state)};
}

// ---- oneshot

template <class T>
class OneshotSender {
 public:
  OneshotSender() = default;
  // Consumes the sender. False when the receiver is gone or a value was already sent.
  bool send(T value) {
    Sender<T> s = std::move(inner_);
    return s.send(std::move(value));
  }
  bool is_closed() const { return inner_.is_closed(); }

 private:
  friend std::pair<OneshotSender<T>, OneshotReceiver<T>> oneshot<T>();
  explicit OneshotSender(Sender<T> inner) : inner_(std::move(inner)) {}
  Sender<T> inner_;
};

template <class T>
class OneshotReceiver {
 public:
  OneshotReceiver() = default;
  // The value, or nullopt when the sender was dropped without sending.
  boost::asio::awaitable<std::optional<T>> recv() { return inner_.recv(); }
  std::optional<T> try_recv() { return inner_.try_recv(); }
  void close() { inner_.close(); }

 private:
  friend std::pair<OneshotSender<T>, OneshotReceiver<T>> oneshot<T>();
  explicit OneshotReceiver(Receiver<T> inner) : inner_(std::move(inner)) {}
  Receiver<T> inner_;
};

template <class T>
std::pair<OneshotSender<T>, OneshotReceiver<T>> oneshot() {
  auto [s, r] = unbounded_channel<T>();
  return {OneshotSender<T>(std::move(s)), OneshotReceiver<T>(std::move(r))};
}

}  // namespace orvik::base::async
