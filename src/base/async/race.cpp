#include "base/async/race.hpp"

#include <boost/asio/experimental/awaitable_operators.hpp>

namespace orvik::base::async::detail {

boost::asio::awaitable<std::optional<Interruption>> race(boost::asio::awaitable<void> op,
                                                         CancellationToken token, Clock& clock,
                                                         std::optional<Clock::Duration> limit) {
  using namespace boost::asio::experimental::awaitable_operators;
  if (token.is_cancelled()) co_return Interruption::Cancelled;
  if (limit && *limit <= Clock::Duration::zero()) co_return Interruption::TimedOut;
  if (!limit) {
    auto r = co_await (std::move(op) || token.cancelled());
    if (r.index() == 1) co_return Interruption::Cancelled;
    co_return std::nullopt;
  }
  auto r = co_await (std::move(op) || token.cancelled() || clock.sleep_for(*limit));
  if (r.index() == 1) co_return Interruption::Cancelled;
  if (r.index() == 2) co_return Interruption::TimedOut;
  co_return std::nullopt;
}

}  // namespace orvik::base::async::detail
