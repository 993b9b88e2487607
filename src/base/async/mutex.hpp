#pragma once
// Asynchronous locks for state that is changed across suspension points. Waiters are admitted
// strictly in the order they asked; a waiter cancelled through asio's cancellation slot leaves
// the queue (its lock() throws operation_aborted). Guards own a share of the lock's state, so
// they may be moved into other tasks and outlive the lock object.
#include <boost/asio/awaitable.hpp>

#include <memory>
#include <optional>

namespace orvik::base::async {

class AsyncMutex {
  struct State;

 public:
  class Guard {
   public:
    Guard() = default;
    ~Guard() { unlock(); }
    Guard(Guard&& other) noexcept : state_(std::move(other.state_)) {}
    Guard& operator=(Guard&& other) noexcept;
    Guard(const Guard&) = delete;
    Guard& operator=(const Guard&) = delete;

    bool owns_lock() const { return state_ != nullptr; }
    explicit operator bool() const { return owns_lock(); }
    void unlock();

   private:
    friend class AsyncMutex;
    friend struct AsyncMutex::State;
    explicit Guard(std::shared_ptr<State> state) : state_(std::move(state)) {}
    std::shared_ptr<State> state_;
  };

  AsyncMutex();
  ~AsyncMutex();
  AsyncMutex(const AsyncMutex&) = delete;
  AsyncMutex& operator=(const AsyncMutex&) = delete;

  boost::asio::awaitable<Guard> lock();
  // The lock when it is free and nobody waits; an empty guard otherwise.
  Guard try_lock();

 private:
  std::shared_ptr<State> state_;
};

// Many readers or one writer. FIFO-fair: a reader that asks after a waiting writer waits for
// that writer, so writers are never starved by a stream of readers.
class AsyncRwLock {
  struct State;

 public:
  class Guard {
   public:
    Guard() = default;
    ~Guard() { unlock(); }
    Guard(Guard&& other) noexcept : state_(std::move(other.state_)), write_(other.write_) {}
    Guard& operator=(Guard&& other) noexcept;
    Guard(const Guard&) = delete;
    Guard& operator=(const Guard&) = delete;

    bool owns_lock() const { return state_ != nullptr; }
    explicit operator bool() const { return owns_lock(); }
    bool is_write() const { return write_; }
    void unlock();

   private:
    friend class AsyncRwLock;
    friend struct AsyncRwLock::State;
    Guard(std::shared_ptr<State> state, bool write) : state_(std::move(state)), write_(write) {}
    std::shared_ptr<State> state_;
    bool write_ = false;
  };
  using ReadGuard = Guard;
  using WriteGuard = Guard;

  AsyncRwLock();
  ~AsyncRwLock();
  AsyncRwLock(const AsyncRwLock&) = delete;
  AsyncRwLock& operator=(const AsyncRwLock&) = delete;

  boost::asio::awaitable<Guard> read();
  boost::asio::awaitable<Guard> write();

 private:
  std::shared_ptr<State> state_;
};

}  // namespace orvik::base::async
