#pragma once
// The one shared asynchronous runtime: a multi-thread io_context for I/O and tasks, and a
// separate pool for blocking work (files, registry, processes, cards).
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/thread_pool.hpp>

#include <functional>
#include <memory>
#include <string>

namespace orvik::base::async {

using Executor = boost::asio::any_io_executor;
template <class T = void>
using Task = boost::asio::awaitable<T>;

class Runtime {
 public:
  // The process-wide runtime, started on first use with one worker per core.
  static Runtime& shared();

  Runtime(unsigned io_workers, unsigned blocking_workers);
  ~Runtime();
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;

  boost::asio::io_context& io();
  Executor executor();
  boost::asio::thread_pool& blocking_pool();

  // Starts a detached task. An exception escaping it is caught here and handed to on_panic
  // with the exception's message (the task's "panic").
  void spawn(Task<void> task, std::function<void(std::string)> on_panic = {});

  // Stops the workers and joins them; pending work is dropped.
  void stop();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace orvik::base::async
