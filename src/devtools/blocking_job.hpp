#pragma once
// One operation of a developer command on the blocking pool, so that no worker of the runtime
// waits for files or children, and its answer. Include only in the rows' .cpp files: it brings
// the runtime and JSON.
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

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

namespace detail {

// The job with its answer already made, type-erased: the blocking pool's hand-off and the race
// against `limit` are compiled once (blocking_job.cpp) rather than for every operation.
commands::Task<commands::CommandResult> run_blocking_job(
    std::string_view failure, std::function<commands::CommandResult()> job,
    std::optional<std::chrono::milliseconds> limit);

}  // namespace detail

// Runs `operation` (answering tl::expected<T, std::string>) on the blocking pool and answers its
// value or its error text. A failure of the job itself, or a job still running after `limit`,
// is answered as "{failure}: {why}"; such a job runs on to its end unheard. No limit: for jobs
// whose children carry bounds of their own.
template <class F>
commands::Task<commands::CommandResult> on_blocking_pool(
    std::string_view failure, F operation,
    std::optional<std::chrono::milliseconds> limit = kBlockingJobLimit) {
  // Shared, so that the job is copyable whatever the operation holds.
  auto shared = std::make_shared<F>(std::move(operation));
  auto job = [shared]() -> commands::CommandResult {
    auto outcome = (*shared)();
    if (!outcome) return tl::unexpected(std::move(outcome.error()));
    return answer_value(std::move(*outcome));
  };
  return detail::run_blocking_job(failure, std::move(job), limit);
}

}  // namespace orvik::devtools
