#include <gtest/gtest.h>

#include <boost/asio/use_future.hpp>
#include <boost/asio/co_spawn.hpp>

#include <atomic>
#include <chrono>
#include <future>
#include <stdexcept>
#include <thread>
#include <vector>

#include "base/async/runtime.hpp"

namespace {

using orvik::base::async::Runtime;
using orvik::base::async::Task;

TEST(Runtime, EscapedExceptionBecomesPanicText) {
  Runtime rt(2, 2);
  std::promise<std::string> panic;
  rt.spawn([]() -> Task<void> {
    throw std::runtime_error("boom");
    co_return;
  }(), [&](std::string what) { panic.set_value(std::move(what)); });
  EXPECT_EQ(panic.get_future().get(), "boom");
}

// Tasks handed to a worker that lingers after its last one, and tasks that find none lingering,
// posted one after the other and from many threads at once: each runs exactly once, and a
// runtime stopped while a worker lingers stops.
TEST(Runtime, PostedBlockingTasksEachRunOnce) {
  constexpr int kThreads = 6, kEach = 400;
  std::vector<std::atomic<int>> runs(kThreads * kEach);
  {
    Runtime rt(1, 3);
    // One after the other, each posted when the one before has run: the lingering path.
    for (int i = 0; i < kEach; ++i) {
      std::promise<void> ran;
      rt.post_blocking([&, i] {
        ++runs[i];
        ran.set_value();
      });
      ASSERT_EQ(ran.get_future().wait_for(std::chrono::seconds(60)), std::future_status::ready)
          << "task " << i << " never ran";
    }
    // From several threads at once, with workers lingering and busy.
    std::atomic<int> done{0};
    std::vector<std::thread> posters;
    for (int t = 1; t < kThreads; ++t) {
      posters.emplace_back([&, t] {
        for (int i = 0; i < kEach; ++i) {
          rt.post_blocking([&, index = t * kEach + i] {
            ++runs[index];
            ++done;
          });
        }
      });
    }
    for (auto& poster : posters) poster.join();
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (done.load() < (kThreads - 1) * kEach && std::chrono::steady_clock::now() < until) {
      std::this_thread::yield();
    }
    ASSERT_EQ(done.load(), (kThreads - 1) * kEach) << "tasks never ran";
    std::promise<void> last;
    rt.post_blocking([&] { last.set_value(); });
    ASSERT_EQ(last.get_future().wait_for(std::chrono::seconds(60)), std::future_status::ready);
    rt.stop();  // a worker is lingering now
  }
  for (std::size_t i = 0; i < runs.size(); ++i) ASSERT_EQ(runs[i].load(), 1) << "task " << i;
}

}  // namespace
