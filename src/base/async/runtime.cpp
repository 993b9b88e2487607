#include "base/async/runtime.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>

#include <algorithm>
#include <exception>
#include <mutex>
#include <thread>
#include <vector>

#include "base/memory.hpp"

namespace orvik::base::async {

namespace asio = boost::asio;

struct Runtime::Impl {
  asio::io_context io;
  asio::executor_work_guard<asio::io_context::executor_type> guard{io.get_executor()};
  asio::thread_pool blocking;
  std::vector<std::thread> workers;
  std::once_flag stopped;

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
    unsigned cores = std::max(2u, std::thread::hardware_concurrency());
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
    impl_->blocking.stop();
    impl_->blocking.join();
  });
}

}  // namespace orvik::base::async
