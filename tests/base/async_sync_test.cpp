// Async mutex and read-write lock, channels, and blocking work.
#include <gtest/gtest.h>

#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>

#include <atomic>
#include <future>
#include <latch>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "async_test_support.hpp"
#include "base/async/channel.hpp"
#include "base/async/clock.hpp"
#include "base/async/mutex.hpp"
#include "base/async/race.hpp"
#include "base/async/runtime.hpp"

// Inside the library's namespace rather than with a using-directive, which would reach the
// global namespace and make gtest's `testing` ambiguous with ours in files compiled after this.
namespace orvik::base::async {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using testing::block_on;

// A log that tasks on several threads append to.
struct Log {
  std::mutex m;
  std::vector<std::string> lines;
  void add(std::string s) {
    std::lock_guard lock(m);
    lines.push_back(std::move(s));
  }
  std::vector<std::string> get() {
    std::lock_guard lock(m);
    return lines;
  }
};

Task<void> yield() { co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable); }

TEST(AsyncMutex, AdmitsWaitersInArrivalOrderAndGuardsMove) {
  Runtime rt(4, 1);
  AsyncMutex mutex;
  Log log;
  auto held = mutex.try_lock();
  ASSERT_TRUE(held);
  EXPECT_FALSE(mutex.try_lock());
  // One strand starts the waiters one after the other, so they queue in this order; each
  // holder then hands its guard to another task on another strand.
  auto starter = rt.make_strand();
  std::vector<std::future<void>> done;
  auto release_elsewhere = [](AsyncMutex::Guard g) -> Task<void> {
    co_await yield();
    g.unlock();
  };
  // Coroutine parameters, not lambda captures: the lambda object dies before the task runs.
  auto waiter = [](Runtime& rt, AsyncMutex& mutex, Log& log, int i,
                   decltype(release_elsewhere) release) -> Task<void> {
    auto guard = co_await mutex.lock();
    log.add(std::to_string(i));
    co_await yield();
    co_await asio::co_spawn(rt.make_strand(), release(std::move(guard)), asio::use_awaitable);
  };
  for (int i = 0; i < 8; ++i) {
    done.push_back(
        asio::co_spawn(starter, waiter(rt, mutex, log, i, release_elsewhere), asio::use_future));
  }
  // The waiters run on the starter strand in order; wait until the last one is queued.
  std::promise<void> queued;
  asio::post(starter, [&] { queued.set_value(); });
  queued.get_future().get();
  held.unlock();
  for (auto& f : done) f.get();
  EXPECT_EQ(log.get(), (std::vector<std::string>{"0", "1", "2", "3", "4", "5", "6", "7"}));
  EXPECT_TRUE(mutex.try_lock());
}

TEST(AsyncMutex, CancelledWaiterLeavesTheQueue) {
  Runtime rt(2, 1);
  AsyncMutex mutex;
  ManualClock clock;
  auto held = mutex.try_lock();
  std::thread advancer([&] {
    clock.wait_for_sleepers(1);
    clock.advance(3s);
  });
  auto r = block_on(rt, first_of(mutex.lock(), CancellationToken(), clock, 3s));
  advancer.join();
  EXPECT_FALSE(r);
  held.unlock();
  EXPECT_TRUE(mutex.try_lock());  // nobody is left waiting for it
}

TEST(AsyncRwLock, FifoFairBetweenReadersAndWriters) {
  Runtime rt(4, 2);
  AsyncRwLock lock;
  Log log;
  auto writer = block_on(rt, lock.write());
  auto starter = rt.make_strand();
  std::latch both_readers(2);
  std::promise<void> release_readers;
  auto readers_released = release_readers.get_future().share();
  std::vector<std::future<void>> done;
  // Queue: R1, R2, W3, R4. R1 and R2 share the lock; R4 must wait for W3 although readers hold
  // the lock when it asks.
  auto task = [](Runtime& rt, AsyncRwLock& lock, Log& log, std::latch& both_readers,
                 std::shared_future<void> released, std::string name) -> Task<void> {
    // Not `co_await (c ? a : b)`: g++ 12 destroys that temporary twice.
    auto acquire = name[0] == 'W' ? lock.write() : lock.read();
    auto g = co_await std::move(acquire);
    log.add(name + "+");
    if (name == "R1" || name == "R2") {
      both_readers.count_down();
      auto wait_for_release = [released] {
        released.wait();
      };  // named: g++ 12 bug, see completion.hpp
      co_await run_blocking(rt.blocking_pool(), std::move(wait_for_release));
    }
    log.add(name + "-");
  };
  for (std::string name : {"R1", "R2", "W3", "R4"}) {
    done.push_back(asio::co_spawn(
        starter, task(rt, lock, log, both_readers, readers_released, name), asio::use_future));
  }
  std::promise<void> queued;
  asio::post(starter, [&] { queued.set_value(); });
  queued.get_future().get();
  writer.unlock();
  both_readers.wait();  // both readers hold the lock at once
  release_readers.set_value();
  for (auto& f : done) f.get();
  auto lines = log.get();
  auto pos = [&](const std::string& s) {
    return std::find(lines.begin(), lines.end(), s) - lines.begin();
  };
  EXPECT_LT(pos("R1-"), pos("W3+"));
  EXPECT_LT(pos("R2-"), pos("W3+"));
  EXPECT_LT(pos("W3-"), pos("R4+"));
}

TEST(Channel, DeliversInOrderAndEndsWithTheLastSender) {
  Runtime rt(4, 1);
  auto [tx, rx] = unbounded_channel<int>();
  std::vector<std::thread> producers;
  for (int p = 0; p < 3; ++p) {
    producers.emplace_back([tx = tx, p]() mutable {
      for (int i = 0; i < 100; ++i) EXPECT_TRUE(tx.send(p * 1000 + i));
    });
  }
  tx.reset();
  auto got = block_on(rt, [&]() -> Task<std::vector<int>> {
    std::vector<int> all;
    while (auto v = co_await rx.recv()) all.push_back(*v);
    co_return all;
  }());
  for (auto& t : producers) t.join();
  ASSERT_EQ(got.size(), 300u);
  int last[3] = {-1, -1, -1};
  for (int v : got) {
    EXPECT_GT(v % 1000, last[v / 1000]);  // each sender's values stay in order
    last[v / 1000] = v % 1000;
  }
}

// The queue is one circular buffer: values stay in order when its start has wrapped round and
// it grows, and when it empties after a burst and starts again.
TEST(Channel, QueuedValuesKeepTheirOrderAcrossWrapAndGrowth) {
  auto [tx, rx] = unbounded_channel<std::string>();
  int next_sent = 0, next_taken = 0;
  auto take = [&, &rx = rx](int n) {
    for (int i = 0; i < n; ++i) {
      auto v = rx.try_recv();
      ASSERT_TRUE(v);
      EXPECT_EQ(*v, "value " + std::to_string(next_taken++));
    }
  };
  for (auto [sent, taken] : {std::pair{5, 3}, {6, 4}, {20, 10}, {100, 114}, {200, 150}, {0, 50}}) {
    for (int i = 0; i < sent; ++i) EXPECT_TRUE(tx.send("value " + std::to_string(next_sent++)));
    take(taken);
  }
  EXPECT_EQ(rx.try_recv(), std::nullopt);
  EXPECT_EQ(next_taken, next_sent);
}

TEST(Channel, PendingReceiveEndsWhenSendersGoAndSendAfterReceiverFails) {
  Runtime rt(2, 1);
  auto [tx, rx] = unbounded_channel<std::string>();
  auto copy = tx;
  std::thread dropper([tx = std::move(tx), copy = std::move(copy)]() mutable {
    std::this_thread::sleep_for(20ms);
    tx.reset();
    copy.reset();
  });
  EXPECT_EQ(block_on(rt, rx.recv()), std::nullopt);
  dropper.join();

  auto [tx2, rx2] = unbounded_channel<std::string>();
  EXPECT_TRUE(tx2.send("queued"));
  rx2.close();
  EXPECT_FALSE(tx2.send("late"));
  EXPECT_TRUE(tx2.is_closed());
}

TEST(Oneshot, ValueOrDroppedSender) {
  Runtime rt(2, 1);
  auto [tx, rx] = oneshot<int>();
  std::thread t([tx = std::move(tx)]() mutable { EXPECT_TRUE(tx.send(7)); });
  EXPECT_EQ(block_on(rt, rx.recv()), 7);
  t.join();
  auto [tx2, rx2] = oneshot<int>();
  { auto gone = std::move(tx2); }
  EXPECT_EQ(block_on(rt, rx2.recv()), std::nullopt);
}

TEST(RunBlocking, ResultExceptionAndAbandon) {
  Runtime rt(2, 2);
  auto strand = asio::make_strand(rt.io());
  auto on_strand = [&]() -> Task<bool> {
    int v = co_await run_blocking(rt.blocking_pool(), [] { return 41 + 1; });
    // Resumed on the caller's strand, not on the pool.
    co_return v == 42 && strand.running_in_this_thread();
  };
  auto r = asio::co_spawn(strand, on_strand(), asio::use_future);
  EXPECT_TRUE(r.get());
  EXPECT_THROW(block_on(rt, run_blocking(rt.blocking_pool(),
                                         []() -> int { throw std::runtime_error("disk"); })),
               std::runtime_error);
  // A caller that stops waiting gets control back at once; the work still finishes.
  std::promise<void> release;
  std::atomic<bool> finished{false};
  ManualClock clock;
  std::thread advancer([&] {
    clock.wait_for_sleepers(1);
    clock.advance(1s);
  });
  auto out = block_on(rt, first_of(run_blocking(rt.blocking_pool(),
                                                [&, f = release.get_future().share()] {
                                                  f.wait();
                                                  finished = true;
                                                }),
                                   CancellationToken(), clock, 1s));
  advancer.join();
  EXPECT_EQ(out.error(), Interruption::TimedOut);
  EXPECT_FALSE(finished.load());
  release.set_value();
}

}  // namespace
}  // namespace orvik::base::async
