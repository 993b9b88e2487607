#pragma once
// "First of": an operation against the cancellation token and a time limit. The loser is
// cancelled through asio's cancellation slot and awaited, so nothing of it runs on afterwards.
#include <boost/asio/awaitable.hpp>
#include <tl/expected.hpp>

#include <cstddef>
#include <exception>
#include <optional>
#include <type_traits>
#include <variant>
#include <vector>

#include "base/async/cancellation.hpp"
#include "base/async/clock.hpp"

namespace orvik::base::async {

enum class Interruption { Cancelled, TimedOut };

// The index of the first operation to end without an exception; the others are cancelled
// through asio's cancellation slot and awaited. An exception counts only when every operation
// ends with one: the race then throws (asio's multiple_exceptions, holding the first). Compiled
// once here: asio's awaitable operators are costly to instantiate in every file that races.
boost::asio::awaitable<std::size_t> first_to_end(boost::asio::awaitable<void> a,
                                                 boost::asio::awaitable<void> b);
boost::asio::awaitable<std::size_t> first_to_end(boost::asio::awaitable<void> a,
                                                 boost::asio::awaitable<void> b,
                                                 boost::asio::awaitable<void> c);

// Every operation side by side until all have ended; an exception ends only its own.
boost::asio::awaitable<void> all_to_end(std::vector<boost::asio::awaitable<void>> ops);

// Every operation side by side; the first exception cancels the others and is rethrown once
// they have ended.
boost::asio::awaitable<void> all_succeed(std::vector<boost::asio::awaitable<void>> ops);

// `op`'s result, kept in `out` when it ends, for the operations above that only say which ended.
template <class T>
boost::asio::awaitable<void> keep_result(boost::asio::awaitable<T> op, std::optional<T>& out) {
  out.emplace(co_await std::move(op));
}

template <class T>
using Interruptible = tl::expected<T, Interruption>;

namespace detail {

// An exception of the operation must end the race as well: asio's `||` waits for the first
// success, so a failing operation would otherwise wait for the timer.
template <class T>
struct Outcome {
  std::optional<std::conditional_t<std::is_void_v<T>, std::monostate, T>> value;
  std::exception_ptr error;
};

// Runs `op` into `out`; it never throws, so the race below ends when it does.
template <class T>
boost::asio::awaitable<void> capture(boost::asio::awaitable<T> op, Outcome<T>& out) {
  try {
    if constexpr (std::is_void_v<T>) {
      co_await std::move(op);
      out.value.emplace();
    } else {
      out.value.emplace(co_await std::move(op));
    }
  } catch (...) {
    out.error = std::current_exception();
  }
}

template <class T>
Interruptible<T> unwrap(Outcome<T>&& out) {
  if (out.error) std::rethrow_exception(out.error);
  if constexpr (std::is_void_v<T>) {
    return {};
  } else {
    return std::move(*out.value);
  }
}

// The race itself, once for every value type (asio's awaitable operators are costly to
// instantiate): what ended it first, or nothing when `op` did.
boost::asio::awaitable<std::optional<Interruption>> race(boost::asio::awaitable<void> op,
                                                         CancellationToken token, Clock& clock,
                                                         std::optional<Clock::Duration> limit);

}  // namespace detail

// Runs `op` until it ends, the token is cancelled or `limit` passes on `clock`, whichever comes
// first. An exception of `op` propagates. A token already cancelled or a limit of zero or less
// ends the race before `op` starts. No limit: only the token.
template <class T>
boost::asio::awaitable<Interruptible<T>> first_of(boost::asio::awaitable<T> op,
                                                  CancellationToken token, Clock& clock,
                                                  std::optional<Clock::Duration> limit) {
  detail::Outcome<T> out;
  auto captured = detail::capture(std::move(op), out);
  auto interruption = co_await detail::race(std::move(captured), std::move(token), clock, limit);
  if (interruption) co_return tl::unexpected(*interruption);
  co_return detail::unwrap<T>(std::move(out));
}

template <class T>
boost::asio::awaitable<Interruptible<T>> with_cancel(boost::asio::awaitable<T> op,
                                                     CancellationToken token) {
  co_return co_await first_of(std::move(op), std::move(token), system_clock(), std::nullopt);
}

template <class T>
boost::asio::awaitable<Interruptible<T>> with_timeout(boost::asio::awaitable<T> op, Clock& clock,
                                                      Clock::Duration limit) {
  // Named, not a temporary: g++ 12 destroys temporaries inside co_await twice.
  CancellationToken never_cancelled;
  co_return co_await first_of(std::move(op), std::move(never_cancelled), clock, limit);
}

}  // namespace orvik::base::async
