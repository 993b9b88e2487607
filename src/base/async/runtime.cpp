#include "base/async/runtime.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>

#include <sched.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <exception>
#include <mutex>
#include <thread>
#include <vector>

#include "base/memory.hpp"

namespace orvik::base::async {

namespace asio = boost::asio;

namespace {

// How long a worker waits awake for the next post_blocking task. Waking a sleeping thread costs
// tens of microseconds on a virtual machine; the next call of a page that sends them one after
// the other comes within a few hundred.
constexpr auto kLinger = std::chrono::microseconds(300);

}  // namespace

unsigned usable_cores() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (::sched_getaffinity(0, sizeof set, &set) == 0) {
    return std::max(1, CPU_COUNT(&set));
  }
  return std::max(1u, std::thread::hardware_concurrency());
}

struct Runtime::Impl {
  asio::io_context io;
  asio::executor_work_guard<asio::io_context::executor_type> guard{io.get_executor()};
  asio::thread_pool blocking;
  std::vector<std::thread> workers;
  std::once_flag stopped;

  // A task handed straight to a lingering worker. Only placed while one lingers, and a worker
  // that stops lingering takes what is there, both under the lock: nothing is left behind.
  std::mutex handoff_mutex;
  std::function<void()> handed;
  unsigned lingering = 0;
  std::atomic<bool> has_handed{false};
  std::atomic<bool> stopping{false};

  // Runs `task`, then lingers for the next handed task and runs that too, until none comes.
  void run_lingering(std::function<void()> task) {
    while (task) {
      task();
      task = nullptr;
      {
        std::lock_guard lock(handoff_mutex);
        ++lingering;
      }
      const auto until = std::chrono::steady_clock::now() + kLinger;
      for (;;) {
        const bool leaving =
            stopping.load(std::memory_order_relaxed) || std::chrono::steady_clock::now() >= until;
        if (leaving || has_handed.load(std::memory_order_acquire)) {
          std::lock_guard lock(handoff_mutex);
          if (handed) {
            task = std::move(handed);
            handed = nullptr;
            has_handed.store(false, std::memory_order_relaxed);
          }
          if (task || leaving) {
            --lingering;
            break;
          }
        }
        for (int i = 0; i < 16; ++i) pause();
      }
    }
  }

  static void pause() {
#if defined(__x86_64__) || defined(__i386__)
    __builtin_ia32_pause();
#elif defined(__aarch64__)
    asm volatile("yield");
#endif
  }

  Impl(unsigned io_workers, unsigned blocking_workers)
      : io(static_cast<int>(std::max(1u, io_workers))), blocking(std::max(1u, blocking_workers)) {
    for (unsigned i = 0; i < std::max(1u, io_workers); ++i) {
      workers.emplace_back([this] { io.run(); });
    }
  }
};

Runtime& Runtime::shared() {
  // Leaked on purpose: detached tasks may still run while static destructors do.
  static Runtime* rt = [] {
    tune_allocator();
    unsigned cores = std::max(2u, usable_cores());
    return new Runtime(cores, std::max(4u, cores));
  }();
  return *rt;
}

Runtime::Runtime(unsigned io_workers, unsigned blocking_workers)
    : impl_(std::make_unique<Impl>(io_workers, blocking_workers)) {}

Runtime::~Runtime() { stop(); }

asio::io_context& Runtime::io() { return impl_->io; }
Executor Runtime::executor() { return impl_->io.get_executor(); }
asio::thread_pool& Runtime::blocking_pool() { return impl_->blocking; }

void Runtime::post_blocking(std::function<void()> task) {
  Impl& impl = *impl_;
  {
    std::lock_guard lock(impl.handoff_mutex);
    if (impl.lingering > 0 && !impl.handed) {
      impl.handed = std::move(task);
      impl.has_handed.store(true, std::memory_order_release);
      return;
    }
  }
  asio::post(impl.blocking,
             [&impl, task = std::move(task)]() mutable { impl.run_lingering(std::move(task)); });
}

Executor Runtime::make_strand() { return asio::make_strand(impl_->io); }

void Runtime::spawn(Task<void> task, std::function<void(std::string)> on_panic) {
  asio::co_spawn(make_strand(), std::move(task),
                 [on_panic = std::move(on_panic)](std::exception_ptr e) {
                   if (!e) return;
                   std::string what = "unknown panic";
                   try {
                     std::rethrow_exception(e);
                   } catch (const std::exception& ex) {
                     what = ex.what();
                   } catch (...) {
                   }
                   if (on_panic) on_panic(what);
                 });
}

void Runtime::stop() {
  if (!impl_) return;
  std::call_once(impl_->stopped, [this] {
    impl_->guard.reset();
    impl_->io.stop();
    for (auto& t : impl_->workers) {
      if (t.joinable()) t.join();
    }
    impl_->stopping.store(true);
    impl_->blocking.stop();
    impl_->blocking.join();
  });
}

}  // namespace orvik::base::async
