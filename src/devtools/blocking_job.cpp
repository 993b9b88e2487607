/*
 * Races a job on the blocking pool against an optional time limit and turns timeouts and
 * exceptions into error text.
 */
#include "devtools/blocking_job.hpp"

#include <fmt/format.h>

#include <exception>

#include "base/async/clock.hpp"
#include "base/async/race.hpp"
#include "base/async/runtime.hpp"

namespace orvik::devtools::detail {

// `failure` is only a view and is read after the suspension, so its characters must outlive the
// task.
commands::Task<commands::CommandResult> run_blocking_job(
    std::string_view failure, std::function<commands::CommandResult()> job,
    std::optional<std::chrono::milliseconds> limit) {
  std::string text;
  try {
    auto running = base::async::run_blocking(std::move(job));
    base::async::CancellationToken never_cancelled;
    std::optional<base::async::Clock::Duration> bound;
    if (limit) bound = *limit;
    auto raced = base::async::first_of(std::move(running), std::move(never_cancelled),
                                       base::async::system_clock(), bound);
    auto outcome = co_await std::move(raced);
    if (!outcome) {
      // Nothing cancels the token, so an empty outcome means the bound passed and `limit` is set.
      // Whole seconds are shown: 1500 ms reads "1 s".
      text = fmt::format("{}: the job did not end within {} s", failure,
                         std::chrono::duration_cast<std::chrono::seconds>(*limit).count());
    } else {
      co_return std::move(*outcome);
    }
  } catch (const std::exception& e) {
    text = fmt::format("{}: {}", failure, e.what());
  }
  co_return tl::unexpected(std::move(text));
}

}  // namespace orvik::devtools::detail
