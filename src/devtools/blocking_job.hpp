#pragma once
// One operation of a developer command on the blocking pool, so that no worker of the runtime
// waits for files or children, and its answer. Include only in the rows' .cpp files: it brings
// the runtime and JSON.
#include <fmt/format.h>

#include <chrono>
#include <exception>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "base/async/clock.hpp"
#include "base/async/race.hpp"
#include "base/async/runtime.hpp"
#include "commands/command_rows.hpp"

namespace orvik::devtools {

// Long enough for any file work on a sane disk; a hung file system answers instead of holding
// the command for ever.
inline constexpr std::chrono::milliseconds kBlockingJobLimit = std::chrono::minutes(2);

// The value written as the command's answer: a record's to_json, or the value itself.
template <class T>
commands::OrderedJson answer_value(T&& value) {
  if constexpr (requires { value.to_json(); }) {
    return value.to_json();
  } else if constexpr (requires { to_json(value); }) {
    return to_json(value);
  } else {
    return commands::OrderedJson(std::forward<T>(value));
  }
}

// Runs `operation` (answering tl::expected<T, std::string>) on the blocking pool and answers its
// value or its error text. A failure of the job itself, or a job still running after `limit`,
// is answered as "{failure}: {why}"; such a job runs on to its end unheard. No limit: for jobs
// whose children carry bounds of their own.
template <class F>
commands::Task<commands::CommandResult> on_blocking_pool(
    std::string_view failure, F operation,
    std::optional<std::chrono::milliseconds> limit = kBlockingJobLimit) {
  std::string text;
  try {
    auto running = base::async::run_blocking(std::move(operation));
    base::async::CancellationToken never_cancelled;
    std::optional<base::async::Clock::Duration> bound;
    if (limit) bound = *limit;
    auto raced = base::async::first_of(std::move(running), std::move(never_cancelled),
                                       base::async::system_clock(), bound);
    auto outcome = co_await std::move(raced);
    if (!outcome) {
      text = fmt::format("{}: the job did not end within {} s", failure,
                         std::chrono::duration_cast<std::chrono::seconds>(*limit).count());
    } else if (!*outcome) {
      co_return tl::unexpected(std::move(outcome->error()));
    } else {
      co_return answer_value(std::move(**outcome));
    }
  } catch (const std::exception& e) {
    text = fmt::format("{}: {}", failure, e.what());
  }
  co_return tl::unexpected(std::move(text));
}

}  // namespace orvik::devtools
