#pragma once
// Tool work on the runtime's blocking pool: the file work of a tool (the guard's look at the
// path included) never runs on the shared runtime's own threads, and the engine can stop waiting
// for it when the turn is cancelled.
#include <exception>
#include <utility>

#include "agent/engine/tool.hpp"
#include "agent/tools/tool_conventions.hpp"
#include "base/async/runtime.hpp"

namespace orvik::agent::tools {

// `work` returns an engine::ToolOutcome; a worker that throws, or whose wait is abandoned,
// becomes the tool's failure.
template <class F>
boost::asio::awaitable<engine::ToolOutcome> run_tool_work(F work) {
  std::exception_ptr failure;
  try {
    auto task = base::async::run_blocking(std::move(work));
    co_return co_await std::move(task);
  } catch (...) {
    failure = std::current_exception();
  }
  co_return tl::unexpected(worker_failure(failure));
}

}  // namespace orvik::agent::tools
