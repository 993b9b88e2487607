#include "agent/tools/command_runner.hpp"

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/this_coro.hpp>

#include <cstdint>
#include <cstdlib>
#include <utility>

#include "base/async/runtime.hpp"
#include "base/process.hpp"
#include "base/text.hpp"

namespace orvik::agent::tools {

namespace asio = boost::asio;
using base::async::Clock;
using base::async::Task;

namespace {

void take_decoded(OutputAccumulator& acc, std::string_view bytes) {
  const std::string decoded = base::sanitize_utf8(bytes);
  acc.units += base::utf16_len(decoded);
  acc.text += decoded;
}

Task<void> pump(std::optional<base::PipeReader>& pipe, OutputAccumulator& acc) {
  if (!pipe) co_return;
  while (auto chunk = co_await pipe->read(kReadBufferSize)) append_output_chunk(acc, *chunk);
}

Task<void> reap(base::ChildProcess& child) {
  try {
    co_await child.wait();
  } catch (...) {
    // Given up after the grace period: the status stays unknown.
  }
}

// Finishes first only after a kill and the grace period that follows it.
Task<void> watchdog(base::ChildProcess& child, base::async::CancellationToken cancel, Clock& clock,
                    Clock::Duration limit, std::chrono::milliseconds grace,
                    CommandOutcome& outcome) {
  using namespace asio::experimental::awaitable_operators;
  auto first = co_await (cancel.cancelled() || clock.sleep_for(limit));
  (first.index() == 0 ? outcome.aborted : outcome.timed_out) = true;
  kill_process_tree(child);
  co_await clock.sleep_for(grace);
}

}  // namespace

void append_output_chunk(OutputAccumulator& acc, std::string_view bytes) {
  acc.pending.append(bytes);
  const base::Utf8Scan scan = base::scan_utf8(acc.pending);
  // An unfinished character waits for the next read only when nothing before it was invalid.
  const bool whole = scan.valid_up_to == acc.pending.size();
  const std::size_t take = whole || !scan.cut_at_end ? acc.pending.size() : scan.valid_up_to;
  take_decoded(acc, std::string_view(acc.pending).substr(0, take));
  acc.pending.erase(0, take);
  if (acc.units > kOutputCutUnits) {
    acc.text = base::truncate_middle(acc.text, kOutputKeepUnits);
    acc.units = base::utf16_len(acc.text);
  }
}

std::string flush_output(OutputAccumulator& acc) {
  if (!acc.pending.empty()) {
    take_decoded(acc, acc.pending);
    acc.pending.clear();
  }
  return std::move(acc.text);
}

HostCommand spawn_host_command(std::string program, std::vector<std::string> args,
                               std::string folder, const ChildEnvironment& env) {
  HostCommand cmd;
  if (std::getenv("FLATPAK_ID") != nullptr) {
    cmd.program = "flatpak-spawn";
    cmd.args = {"--host", "--watch-bus", "--directory=" + folder};
    for (const auto& [name, value] : env.forwarded)
      cmd.args.push_back("--env=" + name + "=" + value);
    cmd.args.push_back("--env=TMPDIR=" + host_temp_dir().string());
    cmd.args.push_back(std::move(program));
    for (auto& a : args) cmd.args.push_back(std::move(a));
    return cmd;
  }
  cmd.program = std::move(program);
  cmd.args = std::move(args);
  cmd.cwd = std::move(folder);
  auto& vars = cmd.env.emplace();
  for (const auto& [name, value] : env.inherited) vars[name] = value;
  for (const auto& [name, value] : env.forwarded) vars[name] = value;
  return cmd;
}

void kill_process_tree(base::ChildProcess& child) { child.kill_tree(SIGKILL); }

Task<CommandOutcome> run_host_command(HostCommand command, double timeout_ms,
                                      base::async::CancellationToken cancel, RunnerTiming timing) {
  using namespace asio::experimental::awaitable_operators;
  CommandOutcome outcome;
  base::ChildSpec spec;
  spec.program = std::move(command.program);
  spec.args = std::move(command.args);
  spec.env = std::move(command.env);
  spec.cwd = command.cwd;
  spec.in = base::Stdio::null();
  spec.kill_on_drop = true;
  auto child = base::ChildProcess::spawn(spec, co_await asio::this_coro::executor);
  if (!child) {
    outcome.spawn_error = child.error();
    co_return outcome;
  }
  auto out_pipe = child->take_stdout();
  auto err_pipe = child->take_stderr();
  OutputAccumulator out_acc, err_acc;
  Clock& clock = timing.clock != nullptr ? *timing.clock : base::async::system_clock();
  const auto limit = std::chrono::duration_cast<Clock::Duration>(
      std::chrono::duration<double, std::milli>(timeout_ms));

  // Named first: g++ 12 mishandles temporaries made inside a co_await expression.
  auto collected = pump(out_pipe, out_acc) && pump(err_pipe, err_acc) && reap(*child);
  auto guard = watchdog(*child, cancel, clock, limit, timing.grace, outcome);
  co_await (std::move(collected) || std::move(guard));

  // Past the grace period a stream still open keeps what was read from it.
  outcome.stdout_text = flush_output(out_acc);
  outcome.stderr_text = flush_output(err_acc);
  if (auto status = child->try_wait()) {
    if (status->code) {
      outcome.exit_code = *status->code;
    } else if (status->signal) {
      outcome.exit_code = 128 + *status->signal;
    }
  }
  co_return outcome;
}

}  // namespace orvik::agent::tools
