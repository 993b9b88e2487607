// Preparing the request of a 2,000-message conversation, as every model call does several
// times (compaction check, fitting, counting, usage). Target: under 5 ms per preparation.
// BM_CopyConversation is what one deep copy of the same conversation costs, for comparison:
// the preparation shares every message it does not change.
#include <benchmark/benchmark.h>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <string>

#include "agent/engine/agent.hpp"
#include "agent/engine/request_prep.hpp"
#include "agent/engine/token_budget.hpp"
#include "agent/engine/turn_fitting.hpp"

namespace {

using namespace orvik::agent;
using common::ChatMessage;
using common::ChatRole;

std::string numbered_lines(int from, int count) {
  std::string out;
  for (int n = from; n < from + count; ++n) {
    out += fmt::format("{:>6}\t    let value_{} = compute(input, {}); // step\n", n, n, n);
  }
  return out;
}

// Turns of a coding session: a prompt, then reads, writes and commands with their results, each
// assistant message with reasoning; 2,000 messages after the system prompt, about 1.5 MB.
engine::AgentState make_state() {
  engine::AgentState state;
  state.workspace_root = "/work/project";
  state.cwd = state.workspace_root;
  ChatMessage system{.role = ChatRole::System, .content = std::string(6000, 's')};
  state.messages.push_back(common::share_message(std::move(system)));
  int call = 0;
  // The size is tested before messages are added, so the total can pass 2001. A full turn adds 9
  // messages: 222 turns bring the list from 1 to 1999, then a prompt and one call with its result
  // end it at 2002.
  while (state.messages.size() < 2001) {
    const int turn = static_cast<int>(state.messages.size());
    state.messages.push_back(common::share_message(
        {.role = ChatRole::User, .content = fmt::format("Please fix the failing test {}.", turn)}));
    for (int step = 0; step < 4 && state.messages.size() < 2001; ++step) {
      // The same id goes into the assistant's tool call and the tool message below, which is what
      // pairs a result with its call.
      const std::string id = fmt::format("call_{}", ++call);
      const char* tool = step == 2 ? "write_file" : (step == 3 ? "bash" : "read_file");
      // Integer division makes neighbouring calls share a path: calls 3, 4 and 5 all name
      // module_1, and call 120 returns to module_0.
      const std::string path = fmt::format("src/module_{}.rs", (call / 3) % 40);
      const std::string args = step == 3 ? std::string(R"({"command":"cargo test"})")
                                         : nlohmann::json{{"path", path}, {"content", "x"}}.dump();
      ChatMessage assistant{.role = ChatRole::Assistant,
                            .content = "Looking at it.",
                            .reasoning = std::string(300, 'r'),
                            .tool_calls = std::vector<common::ToolCall>{{id, tool, args}}};
      state.messages.push_back(common::share_message(std::move(assistant)));
      std::string result = step == 2   ? std::string("Wrote 120 lines.")
                           : step == 3 ? std::string(1500, 'o')
                                       : numbered_lines(1 + (call % 3) * 10, 40);
      state.messages.push_back(common::share_message({.role = ChatRole::Tool,
                                                      .tool_call_id = id,
                                                      .tool_name = std::string(tool),
                                                      .content = std::move(result)}));
    }
  }
  state.compaction = common::CompactionState{std::string(4000, 'c'), 400};
  return state;
}

// The state is built before the loop, so its cost is not timed, and being const it gives every
// iteration the same input.
void BM_PrepareRequest(benchmark::State& bench) {
  const engine::AgentState state = make_state();
  for (auto _ : bench) {
    auto prepared = engine::prepare_request_messages(state);
    benchmark::DoNotOptimize(prepared);
  }
  // Reports the real list size, system prompt included.
  bench.counters["messages"] = static_cast<double>(state.messages.size());
}
BENCHMARK(BM_PrepareRequest)->Unit(benchmark::kMillisecond);

void BM_PrepareAndFit(benchmark::State& bench) {
  const engine::AgentState state = make_state();
  for (auto _ : bench) {
    engine::FitRequest fit;
    // The messages are prepared anew in each iteration because the request is moved into the
    // fitting call. The time therefore covers both steps.
    fit.messages = engine::prepare_request_messages(state);
    fit.window = 200000;
    fit.max_tokens = 32768;
    auto fitted = engine::fit_active_turn(std::move(fit));
    benchmark::DoNotOptimize(fitted);
  }
}
BENCHMARK(BM_PrepareAndFit)->Unit(benchmark::kMillisecond);

void BM_CopyConversation(benchmark::State& bench) {
  const engine::AgentState state = make_state();
  for (auto _ : bench) {
    // The copy is destroyed at the end of each iteration, so the measured time includes freeing
    // it.
    auto copy = common::copy_messages(state.messages);
    benchmark::DoNotOptimize(copy);
  }
}
BENCHMARK(BM_CopyConversation)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
