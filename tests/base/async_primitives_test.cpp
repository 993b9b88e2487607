// Cancellation tokens, the manual clock and "first of" races.
#include <gtest/gtest.h>

#include <boost/asio/local/connect_pair.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/write.hpp>

#include <atomic>
#include <chrono>
#include <latch>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "async_test_support.hpp"
#include "base/async/cancellation.hpp"
#include "base/async/clock.hpp"
#include "base/async/race.hpp"

namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using orvik::base::async::CancellationToken;
using orvik::base::async::Clock;
using orvik::base::async::first_of;
using orvik::base::async::Interruption;
using orvik::base::async::ManualClock;
using orvik::base::async::Runtime;
using orvik::base::async::Task;
using orvik::base::async::testing::block_on;
using Socket = asio::local::stream_protocol::socket;

TEST(CancellationToken, CopiesChildrenAndDrops) {
  // act is a plain function pointer; the lambdas below convert to it because they capture nothing.
  struct Case {
    const char* name;
    void (*act)(CancellationToken& parent, CancellationToken& child);
    bool parent_cancelled, child_cancelled;
  };
  // Cancelling reaches copies and children but does not climb from child to parent, and letting go
  // of a handle is not a cancel.
  const Case cases[] = {
      {"cancel parent", [](auto& p, auto&) { p.cancel(); }, true, true},
      {"cancel child", [](auto&, auto& c) { c.cancel(); }, false, true},
      {"cancel copy of parent", [](auto& p, auto&) { CancellationToken(p).cancel(); }, true, true},
      {"drop a copy", [](auto& p, auto&) { CancellationToken copy = p; }, false, false},
      {"drop parent handle", [](auto& p, auto&) { p = CancellationToken(); }, false, false},
  };
  for (const auto& c : cases) {
    CancellationToken parent;
    // Shares the parent's state, so the result can still be read after the last case has replaced
    // parent with a new token.
    CancellationToken keep = parent;
    CancellationToken child = parent.child();
    c.act(parent, child);
    EXPECT_EQ(keep.is_cancelled(), c.parent_cancelled) << c.name;
    EXPECT_EQ(child.is_cancelled(), c.child_cancelled) << c.name;
  }
}

TEST(CancellationToken, CallbacksRunOnceAndUnregister) {
  CancellationToken token;
  int runs = 0, dropped = 0;
  // The returned registration must be kept: the callback stays registered only as long as it
  // lives. The one named gone ends with its scope, before the cancel, and so its callback does not
  // run.
  auto reg = token.on_cancel([&] { ++runs; });
  {
    auto gone = token.on_cancel([&] { ++dropped; });
  }
  token.cancel();
  // A second cancel must not run the callback again.
  token.cancel();
  EXPECT_EQ(runs, 1);
  EXPECT_EQ(dropped, 0);
  int late = 0;
  auto after = token.on_cancel([&] { ++late; });
  EXPECT_EQ(late, 1);  // already cancelled: runs at once
}

TEST(CancellationToken, UnregisterWaitsForRunningCallback) {
  CancellationToken token;
  std::latch entered(1);
  std::atomic<bool> finished{false};
  auto reg = token.on_cancel([&] {
    entered.count_down();
    // Holds the callback open long enough for reset() to be called while it is still running.
    std::this_thread::sleep_for(50ms);
    finished = true;
  });
  std::thread t([&] { token.cancel(); });
  // Without this wait, reset() could remove the callback before the other thread had started it,
  // and finished would stay false.
  entered.wait();
  reg.reset();
  EXPECT_TRUE(finished.load());  // the callback never outlives its registration
  t.join();
}

// The I/O of the races: a read on one end of a local socket pair.
struct Pair {
  Socket a, b;
  // The two sockets are connected to each other directly, so the tests need no port and no
  // listener.
  explicit Pair(asio::any_io_executor ex) : a(ex), b(ex) { asio::local::connect_pair(a, b); }
};

// Returns what a single read delivers, at most 64 bytes. The buffer lives in the coroutine frame
// and so outlasts the suspension; the socket is only referenced and must outlive the task.
Task<std::string> read_some(Socket& s) {
  std::string buf(64, '\0');
  auto n = co_await s.async_read_some(asio::buffer(buf), asio::use_awaitable);
  buf.resize(n);
  co_return buf;
}

TEST(Race, CancelBeforeDuringAndAfterTheIo) {
  Runtime rt(2, 1);
  enum When { Before, During, After };
  // Before cancels ahead of the race, During cancels once it is waiting, and After has the data
  // ready first and cancels when the race is over, which must not change the result.
  for (When when : {Before, During, After}) {
    ManualClock clock;
    CancellationToken token;
    auto out = block_on(rt, [&]() -> Task<std::string> {
      Pair p(co_await asio::this_coro::executor);
      if (when == Before) token.cancel();
      if (when == After)
        co_await asio::async_write(p.b, asio::buffer("hi", 2), asio::use_awaitable);
      std::thread canceller;
      if (when == During)
        canceller = std::thread([&] {
          // The only sleeper on this clock is the race's own 600s limit, so its arrival shows that
          // the race is waiting.
          clock.wait_for_sleepers(1);  // the race has started
          token.cancel();
        });
      // Nothing advances the clock in this test, so the limit cannot end the race; only the read
      // or the token can.
      auto r = co_await first_of(read_some(p.a), token, clock, 600s);
      if (canceller.joinable()) canceller.join();
      if (when == After) token.cancel();
      std::string text =
          r ? "data:" + *r : (r.error() == Interruption::Cancelled ? "cancelled" : "timeout");
      // The losing read is gone: the socket still serves the next read whole.
      co_await asio::async_write(p.b, asio::buffer("next", 4), asio::use_awaitable);
      text += "|" + co_await read_some(p.a);
      // The timer of the race must be gone as well, not just the read.
      EXPECT_EQ(clock.sleepers(), 0u);
      co_return text;
    }());
    // Indexed by When, so the order here has to follow the enum.
    const char* want[] = {"cancelled|next", "cancelled|next", "data:hi|next"};
    EXPECT_EQ(out, want[when]) << when;
  }
}

TEST(Race, TimeLimitOnManualClock) {
  Runtime rt(2, 1);
  ManualClock clock;
  std::thread advancer([&] {
    // Advancing before the race sleeps would move its deadline: started at 15s, the limit would
    // fall at 30s and the test would hang.
    clock.wait_for_sleepers(1);
    clock.advance(14s);
    // 14s and 1s reach the deadline exactly, so a sleeper is due when the clock equals its
    // deadline.
    clock.advance(1s);
  });
  auto r = block_on(rt, [&]() -> Task<orvik::base::async::Interruptible<std::string>> {
    Pair p(co_await asio::this_coro::executor);
    co_return co_await first_of(read_some(p.a), CancellationToken(), clock, 15s);
  }());
  advancer.join();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), Interruption::TimedOut);
}

TEST(Race, ZeroLimitEndsBeforeTheOperationAndErrorsPropagate) {
  Runtime rt(2, 1);
  ManualClock clock;
  bool started = false;
  auto r = block_on(rt, [&]() -> Task<orvik::base::async::Interruptible<void>> {
    co_return co_await first_of(
        [&]() -> Task<void> {
          // Calling the lambda only creates the task; its body starts when it is awaited. With a
          // limit of zero that must not happen, so the flag stays false.
          started = true;
          co_return;
        }(),
        CancellationToken(), clock, 0s);
  }());
  EXPECT_FALSE(started);
  EXPECT_EQ(r.error(), Interruption::TimedOut);
  // A failing operation ends the race at once, the timer does not have to run out.
  EXPECT_THROW(block_on(rt,
                        [&]() -> Task<void> {
                          // The clock stands still, so a race that waited for its timer after the
                          // error would hang here.
                          co_await first_of(
                              []() -> Task<int> {
                                throw std::runtime_error("io failed");
                                // Not reached, but it makes the lambda a coroutine. Without it the
                                // throw would happen in the call itself, before first_of had a
                                // task to run.
                                co_return 1;
                              }(),
                              CancellationToken(), clock, 600s);
                        }()),
               std::runtime_error);
}

TEST(ManualClock, WakesSleepersInDeadlineOrder) {
  Runtime rt(2, 1);
  ManualClock clock;
  std::mutex m;
  std::vector<int> woke;
  std::vector<std::future<void>> done;
  auto strand = rt.make_strand();  // one strand: wake-ups run in the order they are posted
  // The start order differs from the order of the deadlines, so waking in start order would be
  // noticed. In done, index 0 is the 600s sleeper, 1 the 3s one and 2 the 15s one.
  for (int secs : {600, 3, 15}) {
    // Coroutine parameters, not lambda captures: the lambda object dies before the task runs.
    auto sleeper = [](ManualClock& clock, std::mutex& m, std::vector<int>& woke,
                      int secs) -> Task<void> {
      co_await clock.sleep_for(std::chrono::seconds(secs));
      std::lock_guard lock(m);
      woke.push_back(secs);
    };
    done.push_back(asio::co_spawn(strand, sleeper(clock, m, woke, secs), asio::use_future));
  }
  // All three must be asleep before the clock moves, or a late one would count its time from the
  // advanced clock.
  ASSERT_TRUE(clock.wait_for_sleepers(3));
  // At 14s only the 3s sleeper is due.
  clock.advance(14s);
  done[1].get();
  {
    std::lock_guard lock(m);
    EXPECT_EQ(woke, (std::vector<int>{3}));
  }
  // The clock jumps to 614s and passes the deadlines at 15s and 600s in one step; they must still
  // wake in that order.
  clock.advance(600s);
  done[2].get();
  done[0].get();
  EXPECT_EQ(woke, (std::vector<int>{3, 15, 600}));
  // The manual clock starts at the zero time point, so it now reads 14s + 600s.
  EXPECT_EQ(clock.now() - Clock::TimePoint{}, 614s);
}

TEST(Race, CancelledWaitLeavesWhenTheOtherSideWins) {
  // token.cancelled() as the loser: it ends through the slot, and a later cancel is harmless.
  Runtime rt(2, 1);
  ManualClock clock;
  CancellationToken token;
  std::thread advancer([&] {
    clock.wait_for_sleepers(1);
    clock.advance(3s);
  });
  auto r = block_on(rt, [&]() -> Task<orvik::base::async::Interruptible<void>> {
    // The token's wait is the operation here, and the fresh token is the race's own and is not
    // cancelled, so only the clock can end the race.
    co_return co_await first_of(token.cancelled(), CancellationToken(), clock, 3s);
  }());
  advancer.join();
  EXPECT_EQ(r.error(), Interruption::TimedOut);
  token.cancel();
  EXPECT_TRUE(token.is_cancelled());
}

TEST(Race, FirstToEndNamesTheWinnerAndAllToEndWaitsForEvery) {
  Runtime rt(2, 1);
  ManualClock clock;
  // The loser is cancelled and awaited: its cancellation wait ends before the race does.
  std::optional<std::string> read;
  // Nobody cancels this token, so a wait on it ends only when the race cancels the wait.
  CancellationToken never;
  const std::size_t winner = block_on(rt, [&]() -> Task<std::size_t> {
    Pair p(co_await asio::this_coro::executor);
    // The data is written before the race starts, so the read can win without help from another
    // thread.
    co_await asio::async_write(p.b, asio::buffer(std::string("hi")), asio::use_awaitable);
    co_return co_await orvik::base::async::first_to_end(
        never.cancelled(), orvik::base::async::keep_result(read_some(p.a), read));
  }());
  // The result is the zero-based position of the winner. The value itself does not come back from
  // first_to_end, which is why keep_result stores it in read.
  EXPECT_EQ(winner, 1u);
  EXPECT_EQ(read, "hi");
  // A side that throws does not win; the other side's end decides.
  std::thread advancer([&] {
    clock.wait_for_sleepers(1);
    clock.advance(1s);
  });
  const std::size_t after_throw = block_on(rt, [&]() -> Task<std::size_t> {
    co_return co_await orvik::base::async::first_to_end(
        []() -> Task<void> {
          throw std::runtime_error("io failed");
          co_return;
        }(),
        never.cancelled(), clock.sleep_for(1s));
  }());
  advancer.join();
  // Position 0 threw and position 1 waits on the uncancelled token, so the sleep at position 2
  // wins once the clock has moved.
  EXPECT_EQ(after_throw, 2u);
  // Every operation runs to its end; one that throws leaves the others' results.
  std::vector<std::optional<int>> results(3);
  block_on(rt, [&]() -> Task<void> {
    std::vector<Task<void>> ops;
    ops.push_back(
        orvik::base::async::keep_result([]() -> Task<int> { co_return 1; }(), results[0]));
    ops.push_back(orvik::base::async::keep_result(
        []() -> Task<int> {
          throw std::runtime_error("query failed");
          co_return 0;
        }(),
        results[1]));
    ops.push_back(
        orvik::base::async::keep_result([]() -> Task<int> { co_return 3; }(), results[2]));
    co_await orvik::base::async::all_to_end(std::move(ops));
  }());
  // The failed operation leaves its slot empty, and its exception does not come out of all_to_end,
  // or block_on would have thrown.
  EXPECT_EQ(results, (std::vector<std::optional<int>>{1, std::nullopt, 3}));
}

}  // namespace
