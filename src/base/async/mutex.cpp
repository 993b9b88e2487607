/*
 * Provides a mutex and a reader-writer lock whose waiters suspend their coroutine instead of
 * blocking a thread. Both first try to take the lock directly and otherwise queue a completion in
 * a shared state guarded by a short-held std::mutex. Destroying or unlocking a guard releases its
 * hold, which passes the lock to waiters from the front of the queue. Granting and cancelling
 * compete through claim(), so a waiter gets either a guard or an error. Results are delivered
 * after the std::mutex is released.
 */
#include "base/async/mutex.hpp"

#include <boost/asio/error.hpp>
#include <boost/system/system_error.hpp>

#include <algorithm>
#include <deque>
#include <exception>
#include <mutex>
#include <vector>

#include "base/async/detail/completion.hpp"

namespace orvik::base::async {

namespace asio = boost::asio;

namespace {

// asio's use_awaitable rethrows a non-null exception_ptr given as the first completion argument,
// which is how a cancelled lock() or read() throws.
std::exception_ptr aborted_error() {
  return std::make_exception_ptr(
      boost::system::system_error(asio::error::operation_aborted, "lock wait cancelled"));
}

}  // namespace

// ---- AsyncMutex

struct AsyncMutex::State : std::enable_shared_from_this<AsyncMutex::State> {
  using Wait = detail::Completion<std::exception_ptr, Guard>;
  struct Entry {
    std::shared_ptr<Wait> wait;
  };
  std::mutex mutex;
  bool locked = false;
  // Non-empty only while `locked` is true: waiters join behind a held lock, and release() clears
  // the flag only once the queue is empty.
  std::deque<Entry> queue;

  // Hands the lock to the first live waiter, or frees it.
  void release() {
    std::shared_ptr<Wait> next;
    {
      std::lock_guard lock(mutex);
      while (!queue.empty() && !next) {
        auto w = std::move(queue.front().wait);
        queue.pop_front();
        // A waiter whose cancellation claimed it first is dropped here, and the search moves on to
        // the next.
        if (w->claim()) next = std::move(w);
      }
      // With a successor found, `locked` stays true through the hand-over, so try_lock() cannot
      // slip in before the waiter resumes.
      if (!next) locked = false;
    }
    if (next) next->deliver(nullptr, Guard(shared_from_this()));
  }
};

AsyncMutex::Guard& AsyncMutex::Guard::operator=(Guard&& other) noexcept {
  if (this != &other) {
    // Gives up the lock held so far before taking over the other one.
    unlock();
    state_ = std::move(other.state_);
  }
  return *this;
}

void AsyncMutex::Guard::unlock() {
  // Moving the pointer out leaves this guard empty, so a second unlock() or the destructor after
  // it does nothing.
  if (auto state = std::move(state_)) state->release();
}

AsyncMutex::AsyncMutex() : state_(std::make_shared<State>()) {}
AsyncMutex::~AsyncMutex() = default;

AsyncMutex::Guard AsyncMutex::try_lock() {
  std::lock_guard lock(state_->mutex);
  if (state_->locked || !state_->queue.empty()) return {};
  state_->locked = true;
  return Guard(state_);
}

asio::awaitable<AsyncMutex::Guard> AsyncMutex::lock() {
  if (auto g = try_lock()) co_return g;
  std::weak_ptr<State> weak = state_;
  // Named: g++ 12 destroys a capturing lambda made inside a co_await expression twice.
  auto start = [state = state_, weak](const std::shared_ptr<State::Wait>& wait) {
    {
      std::lock_guard lock(state->mutex);
      // Checked again because the lock may have changed hands since try_lock() let go of the
      // mutex.
      if (state->locked || !state->queue.empty()) {
        state->queue.push_back({wait});
        // The raw pointer is only compared, never followed. A shared one would make the completion
        // own itself through its hook.
        wait->set_abort_hook([weak, raw = wait.get()] {
          if (auto s = weak.lock()) {
            std::lock_guard lock(s->mutex);
            auto it = std::find_if(s->queue.begin(), s->queue.end(),
                                   [&](const State::Entry& e) { return e.wait.get() == raw; });
            if (it != s->queue.end()) s->queue.erase(it);
          }
        });
        return;
      }
      state->locked = true;
    }
    if (wait->claim()) wait->deliver(nullptr, Guard(state));
  };
  auto aborted = [] { return std::tuple{aborted_error(), Guard()}; };
  co_return co_await detail::wait_for_completion<std::exception_ptr, Guard>(std::move(start),
                                                                            aborted);
}

// ---- AsyncRwLock

struct AsyncRwLock::State : std::enable_shared_from_this<AsyncRwLock::State> {
  using Wait = detail::Completion<std::exception_ptr, Guard>;
  struct Entry {
    std::shared_ptr<Wait> wait;
    bool write;
  };
  std::mutex mutex;
  std::size_t readers = 0;
  bool writer = false;
  std::deque<Entry> queue;

  // A writer needs the lock to itself; a reader only needs no writer.
  bool admits(bool write) const { return write ? !writer && readers == 0 : !writer; }

  // Admits waiters from the front while they fit; called with the mutex held.
  std::vector<Entry> admit_front() {
    std::vector<Entry> granted;
    while (!queue.empty()) {
      auto& front = queue.front();
      // An already cancelled entry is let through whatever its kind, so that it is removed below
      // instead of blocking those behind it. With the lock free and a queue of read, read, write,
      // read, the two reads are granted, the write stops the loop and the last read stays behind
      // it.
      if (!front.wait->claimed() && !admits(front.write)) break;
      Entry e = std::move(front);
      queue.pop_front();
      if (!e.wait->claim()) continue;  // cancelled meanwhile
      // The hold is recorded under the mutex, before the guard exists, so no other caller can take
      // the lock in between.
      if (e.write) {
        writer = true;
      } else {
        ++readers;
      }
      granted.push_back(std::move(e));
      if (writer) break;
    }
    return granted;
  }

  void deliver(std::vector<Entry> granted) {
    // Each guard carries its mode, since release() must undo the same kind of hold that was
    // counted.
    for (auto& e : granted) e.wait->deliver(nullptr, Guard(shared_from_this(), e.write));
  }

  void release(bool write) {
    std::vector<Entry> granted;
    {
      std::lock_guard lock(mutex);
      if (write) {
        writer = false;
      } else {
        --readers;
      }
      granted = admit_front();
    }
    deliver(std::move(granted));
  }

  bool try_acquire(bool write) {
    std::lock_guard lock(mutex);
    // A newcomer that would fit still queues behind earlier waiters; otherwise new readers could
    // keep overtaking a writer.
    if (!queue.empty() || !admits(write)) return false;
    if (write) {
      writer = true;
    } else {
      ++readers;
    }
    return true;
  }

  // Static with its own share of the state, so the coroutine does not depend on the lock object
  // once it has been created.
  static asio::awaitable<Guard> acquire(std::shared_ptr<State> state, bool write) {
    if (state->try_acquire(write)) co_return Guard(state, write);
    std::weak_ptr<State> weak = state;
    // Named: g++ 12 destroys a capturing lambda made inside a co_await expression twice.
    auto start = [self = state, weak, write](const std::shared_ptr<Wait>& wait) {
      std::vector<Entry> granted;
      {
        std::lock_guard lock(self->mutex);
        self->queue.push_back({wait, write});
        // The lock may have been freed since try_acquire() failed, with no later release() to wake
        // this entry. Admitting from the front right after queuing covers that, and `granted` may
        // then hold this very wait.
        granted = self->admit_front();
      }
      self->deliver(std::move(granted));
      wait->set_abort_hook([weak, raw = wait.get()] {
        auto s = weak.lock();
        if (!s) return;
        std::vector<Entry> granted;
        {
          std::lock_guard lock(s->mutex);
          auto it = std::find_if(s->queue.begin(), s->queue.end(),
                                 [&](const Entry& e) { return e.wait.get() == raw; });
          // Not found when admit_front() has already popped the claimed entry.
          if (it != s->queue.end()) s->queue.erase(it);
          // A cancelled writer at the front may have held back readers behind it.
          granted = s->admit_front();
        }
        s->deliver(std::move(granted));
      });
    };
    auto aborted = [] { return std::tuple{aborted_error(), Guard()}; };
    co_return co_await detail::wait_for_completion<std::exception_ptr, Guard>(std::move(start),
                                                                              aborted);
  }
};

AsyncRwLock::Guard& AsyncRwLock::Guard::operator=(Guard&& other) noexcept {
  if (this != &other) {
    unlock();
    state_ = std::move(other.state_);
    write_ = other.write_;
  }
  return *this;
}

void AsyncRwLock::Guard::unlock() {
  if (auto state = std::move(state_)) state->release(write_);
}

AsyncRwLock::AsyncRwLock() : state_(std::make_shared<State>()) {}
AsyncRwLock::~AsyncRwLock() = default;

asio::awaitable<AsyncRwLock::Guard> AsyncRwLock::read() { return State::acquire(state_, false); }
asio::awaitable<AsyncRwLock::Guard> AsyncRwLock::write() { return State::acquire(state_, true); }

}  // namespace orvik::base::async
