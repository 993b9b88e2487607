/*
 * Runs several awaitables side by side and reports which ended first, or waits until all have
 * ended. The first_to_end() overloads and race() build on asio's `||` and read the winner from the
 * index of the resulting variant. all_to_end() and all_succeed() turn their operations into
 * deferred spawns and start them as one parallel group, differing in whether an exception cancels
 * the rest.
 */
#include "base/async/race.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <utility>

namespace orvik::base::async {

using namespace boost::asio::experimental::awaitable_operators;

boost::asio::awaitable<std::size_t> first_to_end(boost::asio::awaitable<void> a,
                                                 boost::asio::awaitable<void> b) {
  co_return (co_await (std::move(a) || std::move(b))).index();
}

boost::asio::awaitable<std::size_t> first_to_end(boost::asio::awaitable<void> a,
                                                 boost::asio::awaitable<void> b,
                                                 boost::asio::awaitable<void> c) {
  // Chained `||` gives one flat variant, so the index is 0, 1 or 2 for a, b or c.
  co_return (co_await (std::move(a) || std::move(b) || std::move(c))).index();
}

namespace {

using Spawned = decltype(boost::asio::co_spawn(std::declval<boost::asio::any_io_executor>(),
                                               std::declval<boost::asio::awaitable<void>>(),
                                               boost::asio::deferred));

// Moves the awaitables out of `ops`. Being deferred, they do not start here but when the group's
// async_wait() launches them.
std::vector<Spawned> spawn_each(const boost::asio::any_io_executor& ex,
                                std::vector<boost::asio::awaitable<void>>& ops) {
  std::vector<Spawned> spawned;
  spawned.reserve(ops.size());
  for (auto& op : ops) {
    spawned.push_back(boost::asio::co_spawn(ex, std::move(op), boost::asio::deferred));
  }
  return spawned;
}

}  // namespace

boost::asio::awaitable<void> all_to_end(std::vector<boost::asio::awaitable<void>> ops) {
  if (ops.empty()) co_return;
  auto spawned = spawn_each(co_await boost::asio::this_coro::executor, ops);
  // The group's result, which holds the exceptions, is discarded, so a failed operation neither
  // cancels the others nor reaches the caller.
  co_await boost::asio::experimental::make_parallel_group(std::move(spawned))
      .async_wait(boost::asio::experimental::wait_for_all(), boost::asio::use_awaitable);
}

boost::asio::awaitable<void> all_succeed(std::vector<boost::asio::awaitable<void>> ops) {
  if (ops.empty()) co_return;
  auto spawned = spawn_each(co_await boost::asio::this_coro::executor, ops);
  auto [order, errors] =
      co_await boost::asio::experimental::make_parallel_group(std::move(spawned))
          .async_wait(boost::asio::experimental::wait_for_one_error(), boost::asio::use_awaitable);
  // In the order they ended: the first exception is the one that cancelled the rest.
  for (const std::size_t i : order) {
    // `order` lists positions by time of ending, while `errors` is indexed by position. With order
    // {1, 2, 0}, where 1 succeeded, 2 failed and 0 was then aborted, errors[2] is thrown and not
    // the abort in errors[0].
    if (errors[i]) std::rethrow_exception(errors[i]);
  }
}

}  // namespace orvik::base::async

namespace orvik::base::async::detail {

boost::asio::awaitable<std::optional<Interruption>> race(boost::asio::awaitable<void> op,
                                                         CancellationToken token, Clock& clock,
                                                         std::optional<Clock::Duration> limit) {
  // Tested before the limit, so a cancelled token with a zero limit reports Cancelled.
  if (token.is_cancelled()) co_return Interruption::Cancelled;
  if (limit && *limit <= Clock::Duration::zero()) co_return Interruption::TimedOut;
  if (!limit) {
    // `op` must not throw: `||` waits for a success, so a failure would leave the race waiting for
    // the token. first_of() ensures this by wrapping it in capture().
    auto r = co_await (std::move(op) || token.cancelled());
    if (r.index() == 1) co_return Interruption::Cancelled;
    co_return std::nullopt;
  }
  // Index 0 is `op`, 1 the token and 2 the time limit, so an index of 0 falls through to the empty
  // result.
  auto r = co_await (std::move(op) || token.cancelled() || clock.sleep_for(*limit));
  if (r.index() == 1) co_return Interruption::Cancelled;
  if (r.index() == 2) co_return Interruption::TimedOut;
  co_return std::nullopt;
}

}  // namespace orvik::base::async::detail
