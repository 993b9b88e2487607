#include "agent/tools/command_runner.hpp"

#include <fmt/format.h>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <array>
#include <cstdint>
#include <cstring>
#include <utility>
#include <vector>

#include "base/async/race.hpp"
#include "base/async/runtime.hpp"
#include "base/process.hpp"
#include "base/proxy_env.hpp"
#include "base/text.hpp"

namespace orvik::agent::tools {

namespace asio = boost::asio;
using base::async::Clock;
using base::async::Task;

namespace {

// Reads until the pipe closes. One system call takes up to kReadsPerCall reads' worth of what is
// waiting, which is handed on in reads of kReadBufferSize, as if each had been read alone; data
// already waiting is taken without a hop through the runtime. Every kYieldCalls calls the task
// yields all the same, so that the time limit, the cancellation and the other stream are served
// during a flood.
constexpr std::size_t kReadsPerCall = 16;
constexpr int kYieldCalls = 16;

void hand_on(OutputAccumulator& acc, const char* data, std::size_t n) {
  for (std::size_t at = 0; at < n; at += kReadBufferSize) {
    acc.append(std::string_view(data + at, std::min(kReadBufferSize, n - at)));
  }
}

Task<void> pump(std::optional<base::PipeReader>& pipe, OutputAccumulator& acc) {
  if (!pipe) co_return;
  std::vector<char> buf(kReadBufferSize * kReadsPerCall);
  // A pipe that holds more than one call's worth lets a flooding child run ahead of us.
  pipe->set_pipe_capacity(2 * buf.size());
  for (int calls = 1;; ++calls) {
    const std::size_t n = co_await pipe->read_into(buf.data(), buf.size());
    if (n == 0) break;
    hand_on(acc, buf.data(), n);
    if (calls % kYieldCalls == 0) {
      const auto executor = co_await asio::this_coro::executor;
      co_await asio::post(executor, asio::use_awaitable);
    }
  }
}

// What the child wrote before the grace period ended but the pump had not yet been woken for;
// at most one full pipe, so a child that goes on writing cannot hold us here.
void drain(std::optional<base::PipeReader>& pipe, OutputAccumulator& acc) {
  if (!pipe) return;
  std::vector<char> buf(kReadBufferSize * kReadsPerCall);
  for (std::size_t taken = 0; taken < 2 * buf.size();) {
    const std::size_t n = pipe->read_waiting(buf.data(), buf.size());
    if (n == 0) break;
    hand_on(acc, buf.data(), n);
    taken += n;
  }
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
  const std::size_t first =
      co_await base::async::first_to_end(cancel.cancelled(), clock.sleep_for(limit));
  (first == 0 ? outcome.aborted : outcome.timed_out) = true;
  kill_process_tree(child);
  co_await clock.sleep_for(grace);
}

// The UTF-16 length of well-formed UTF-8: one unit per character, two for the four-byte ones.
std::size_t valid_utf16_len(std::string_view text) {
  std::size_t n = 0;
  for (const char ch : text) {
    const auto b = static_cast<unsigned char>(ch);
    n += static_cast<std::size_t>((b & 0xC0) != 0x80) + static_cast<std::size_t>(b >= 0xF0);
  }
  return n;
}

bool is_continuation(char c) { return (static_cast<unsigned char>(c) & 0xC0) == 0x80; }
std::size_t width_of_lead(char c) { return static_cast<unsigned char>(c) >= 0xF0 ? 2 : 1; }

}  // namespace

void OutputAccumulator::take(std::string_view bytes) {
  if (bytes.empty()) return;
  const bool valid = base::scan_utf8(bytes).valid_up_to == bytes.size();
  const std::string decoded = valid ? std::string() : base::sanitize_utf8(bytes);
  const std::string_view text = valid ? bytes : std::string_view(decoded);
  const std::size_t units = valid ? valid_utf16_len(text) : base::utf16_len(text);
  back_.append(text);
  back_units_ += units;
  pieces_.push_back({back_.size(), units});
}

void OutputAccumulator::append(std::string_view bytes) {
  if (pending_.empty() && base::is_ascii(bytes)) {
    if (!bytes.empty()) {
      back_.append(bytes);
      back_units_ += bytes.size();
      pieces_.push_back({back_.size(), bytes.size()});
    }
  } else {
    pending_.append(bytes);
    const base::Utf8Scan scan = base::scan_utf8(pending_);
    // An unfinished character waits for the next read only when nothing before it was invalid.
    const bool whole = scan.valid_up_to == pending_.size();
    const std::size_t n = whole || !scan.cut_at_end ? pending_.size() : scan.valid_up_to;
    take(std::string_view(pending_).substr(0, n));
    pending_.erase(0, n);
  }
  if (units() > kOutputCutUnits) cut();
}

// The shortest suffix of `back_` that holds at least `keep` units (the tail that truncate_middle
// keeps): where it begins and its length, found from the pieces without walking the text before
// it.
OutputAccumulator::Tail OutputAccumulator::tail_of(std::size_t keep) const {
  std::size_t need = keep;
  for (std::size_t i = pieces_.size(); i-- > 0;) {
    const std::size_t begin = i > 0 ? pieces_[i - 1].end : 0;
    const Piece& p = pieces_[i];
    if (p.units < need) {
      need -= p.units;
      continue;
    }
    if (p.end - begin == p.units) return {p.end - need, keep};  // one byte per unit
    std::size_t pos = p.end;
    std::size_t got = 0;
    while (got < need) {
      --pos;
      while (pos > begin && is_continuation(back_[pos])) --pos;
      got += width_of_lead(back_[pos]);
    }
    return {pos, keep - need + got};
  }
  return {0, back_units_};
}

// truncate_middle(text, kOutputKeepUnits) on the three parts. The head is the longest prefix of
// at most half the limit: taken from the text at the first cut, and afterwards still the same
// head, extended by the start of the old notice when it fell one unit short (a character of two
// units came next). The tail always lies in the recent text, which holds well over half the
// limit whenever a cut is due.
void OutputAccumulator::cut() {
  constexpr std::size_t half = kOutputKeepUnits / 2;
  const std::size_t total = units();
  if (!cut_) {
    std::size_t pos = 0;
    std::size_t begin = 0;
    for (const Piece& p : pieces_) {
      if (head_units_ + p.units <= half) {
        head_units_ += p.units;
        pos = begin = p.end;
        continue;
      }
      if (p.end - begin == p.units) {
        pos = begin + (half - head_units_);
        head_units_ = half;
        break;
      }
      pos = begin;
      while (pos < p.end) {
        std::size_t len = 1;
        while (pos + len < p.end && is_continuation(back_[pos + len])) ++len;
        const std::size_t w = width_of_lead(back_[pos]);
        if (head_units_ + w > half) break;
        head_units_ += w;
        pos += len;
      }
      break;
    }
    head_.assign(back_, 0, pos);
    cut_ = true;
  } else if (head_units_ < half) {
    const std::size_t more = std::min(half - head_units_, notice_.size());
    head_.append(notice_, 0, more);
    head_units_ += more;
  }
  const Tail tail = tail_of(half);
  back_.erase(0, tail.begin);
  back_units_ = tail.units;
  pieces_.assign(1, Piece{back_.size(), back_units_});
  notice_ = fmt::format("\n... [{} characters truncated] ...\n", total - kOutputKeepUnits);
}

std::string OutputAccumulator::text() const {
  if (!cut_) return back_;
  return head_ + notice_ + back_;
}

std::string OutputAccumulator::finish() {
  if (!pending_.empty()) {
    const std::string decoded = base::sanitize_utf8(pending_);
    pending_.clear();
    back_units_ += base::utf16_len(decoded);
    back_ += decoded;
    pieces_.push_back({back_.size(), base::utf16_len(decoded)});
  }
  if (!cut_) return std::move(back_);
  return head_ + notice_ + back_;
}

HostCommand spawn_host_command(std::string program, std::vector<std::string> args,
                               std::string folder, const ChildEnvironment& env) {
  HostCommand cmd;
  if (base::process_env_var("FLATPAK_ID")) {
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

  std::vector<Task<void>> collect;
  collect.push_back(pump(out_pipe, out_acc));
  collect.push_back(pump(err_pipe, err_acc));
  collect.push_back(reap(*child));
  // Named first: g++ 12 mishandles temporaries made inside a co_await expression.
  auto collected = base::async::all_succeed(std::move(collect));
  auto guard = watchdog(*child, cancel, clock, limit, timing.grace, outcome);
  co_await base::async::first_to_end(std::move(collected), std::move(guard));

  // Past the grace period a stream still open keeps what was written to it so far.
  drain(out_pipe, out_acc);
  drain(err_pipe, err_acc);
  outcome.stdout_text = out_acc.finish();
  outcome.stderr_text = err_acc.finish();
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
