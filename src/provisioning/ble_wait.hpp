#pragma once
// Internal to the provisioning library: one stack operation raced against a limit on the
// state's clock. Included by .cpp files only (it pulls in asio's awaitable operators).
#include "base/async/race.hpp"

namespace orvik::provisioning {

// The operation's value, or Interruption::TimedOut when `limit` passed first (the operation is
// then cancelled and abandoned).
template <class T>
base::async::Task<base::async::Interruptible<T>> within(base::async::Clock& clock,
                                                        base::async::Clock::Duration limit,
                                                        base::async::Task<T> operation) {
  // A named token: g++ 12 destroys a temporary argument of an awaited call twice.
  const base::async::CancellationToken never;
  auto outcome = co_await base::async::first_of(std::move(operation), never, clock, limit);
  co_return outcome;
}

}  // namespace orvik::provisioning
