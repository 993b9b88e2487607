#pragma once
// The one shared asynchronous runtime: a multi-thread io_context for I/O and tasks, and a
// separate pool for blocking work (files, registry, processes, cards).
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/system/system_error.hpp>

#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <type_traits>
#include <variant>

#include "base/async/detail/completion.hpp"

namespace orvik::base::async {

using Executor = boost::asio::any_io_executor;
template <class T = void>
using Task = boost::asio::awaitable<T>;

// The processors this process may run on (its affinity mask), at least 1: a program given two
// cores of a larger machine that started a worker per core of the machine kept its workers waking
// each other on those two.
unsigned usable_cores();

class Runtime {
 public:
  // The process-wide runtime, started on first use with one worker per usable core.
  static Runtime& shared();

  Runtime(unsigned io_workers, unsigned blocking_workers);
  ~Runtime();
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;

  boost::asio::io_context& io();
  Executor executor();
  boost::asio::thread_pool& blocking_pool();

  // Runs `task` on the blocking pool. A worker that has just run such a task stays awake for a
  // moment and takes the next one itself, so that calls sent one after the other (the chunks
  // of a recording) do not each wait for a sleeping thread to be woken.
  void post_blocking(std::function<void()> task);

  // A new strand on the I/O context. A task and the branches of its `||` races must run on
  // one strand: asio's cancellation slots are not safe across threads.
  Executor make_strand();

  // Starts a detached task on a strand of its own. An exception escaping it is caught here and
  // handed to on_panic with the exception's message (the task's "panic").
  void spawn(Task<void> task, std::function<void(std::string)> on_panic = {});

  // Stops the workers and joins them; pending work is dropped.
  void stop();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// Runs `f` on a blocking pool and resumes the caller on its own executor with f's result; an
// exception of `f` is rethrown to the caller. Cancelling the awaiting operation (asio's slot)
// ends the wait at once with operation_aborted; `f` still runs to its end and its result is
// dropped.
template <class F>
auto run_blocking(boost::asio::thread_pool& pool, F f) -> Task<std::invoke_result_t<F&>> {
  using R = std::invoke_result_t<F&>;
  using Stored = std::conditional_t<std::is_void_v<R>, std::monostate, R>;
  using Wait = detail::Completion<std::exception_ptr, std::optional<Stored>>;
  // Named: g++ 12 destroys a capturing lambda made inside a co_await expression twice.
  auto start = [&pool, f = std::move(f)](const std::shared_ptr<Wait>& wait) mutable {
    boost::asio::post(pool, [f = std::move(f), wait]() mutable {
      std::exception_ptr error;
      std::optional<Stored> value;
      try {
        if constexpr (std::is_void_v<R>) {
          f();
          value.emplace();
        } else {
          value.emplace(f());
        }
      } catch (...) {
        error = std::current_exception();
      }
      if (wait->claim()) wait->deliver(error, std::move(value));
    });
  };
  auto aborted = [] {
    return std::tuple{std::make_exception_ptr(boost::system::system_error(
                          boost::asio::error::operation_aborted, "blocking task abandoned")),
                      std::optional<Stored>()};
  };
  [[maybe_unused]] auto out =
      co_await detail::wait_for_completion<std::exception_ptr, std::optional<Stored>>(
          std::move(start), aborted);
  if constexpr (!std::is_void_v<R>) co_return std::move(*out);
}

// On the shared runtime's blocking pool.
template <class F>
auto run_blocking(F f) -> Task<std::invoke_result_t<F&>> {
  return run_blocking(Runtime::shared().blocking_pool(), std::move(f));
}

}  // namespace orvik::base::async
