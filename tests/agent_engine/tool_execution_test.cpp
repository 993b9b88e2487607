/*
 * Runs single tool calls through the executor with fake tools and checks what comes out: the
 * events for the viewer, the message added to the history and the changed agent state. A helper
 * runs one call, closes the event channel and collects the events and new messages, and the table
 * tests compare these. Further tests cover the working folder a shell tool reports, a turn aborted
 * while a tool runs, and approval through the gate. The abort test uses a manual clock, where the
 * order of start, cancel and clock advance matters.
 */
#include "agent/engine/tool_execution.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <thread>

#include "base/async/clock.hpp"
#include "base/async/runtime.hpp"

#include "agent/engine/secrets.hpp"
#include "base/text.hpp"
#include "loop_fake_tools.hpp"
#include "loop_test_support.hpp"

namespace orvik::agent::engine {
namespace {

using namespace testing;
using base::Json;
using common::ToolResultEvent;
using common::ToolStartEvent;

struct Outcome {
  std::vector<common::AgentEvent> events;
  std::vector<common::ChatMessage> appended;
};

// Runs one call to its end and returns only what that call added, so one state can serve many
// calls in a row.
Outcome execute(AgentState& state, common::ToolCall call) {
  auto [tx, rx] = base::async::unbounded_channel<common::AgentEvent>();
  const std::size_t before = state.messages.size();
  base::async::CancellationToken cancel;
  run(execute_tool_call(state, call, cancel, tx));
  // The local sender has to go before draining; while it exists the channel stays open and the
  // drain would wait for more events.
  tx.reset();
  Outcome out;
  out.events = run(drain(std::move(rx)));
  for (std::size_t i = before; i < state.messages.size(); ++i) {
    out.appended.push_back(*state.messages[i]);
  }
  return out;
}

// Makes a tool body that gives the same outcome on each call. The captured value lives in the
// closure and not in the coroutine frame, so the closure must outlive every coroutine it starts.
FakeTool::Run returning(ToolOutcome outcome) {
  return [outcome](const Json&, ToolContext&) -> boost::asio::awaitable<ToolOutcome> {
    co_return outcome;
  };
}

// Whatever happens to a call, the viewer gets one start and one result, and the history gets one
// tool message. The result text and the message may differ, for example by a prefix or by
// shortening.
TEST(ToolExecution, EveryCallEndsWithOneStartOneResultOneMessage) {
  TempDir dir;
  std::filesystem::create_directories(dir / "ws" / "sub");
  const std::string ws = (dir / "ws").string();
  const std::string secret = "password=abcdefghijkl";
  // Redaction keeps the key and replaces only the value, so the expected text still starts with
  // "password=".
  const std::string redacted = "password=" + std::string(REDACTION_MARKER);

  auto gate = std::make_shared<AllowGate>();
  // A call containing this word is blocked outright, before the gate is asked for approval.
  gate->blocked_word = "sudo";
  auto schema = Json::parse(R"({"type":"object","required":["path"]})");
  auto label_fails = std::make_shared<FakeTool>("labelled", true);
  label_fails->label_error = "bad label " + secret;
  // The co_return behind the throw cannot be reached but is needed: it makes the lambda a
  // coroutine, so the exception appears when the call is awaited and not when it is created.
  auto throwing = std::make_shared<FakeTool>(
      "throws", true, std::nullopt,
      [](const Json&, ToolContext&) -> boost::asio::awaitable<ToolOutcome> {
        throw std::runtime_error("boom");
        co_return ToolOutcome("unreachable");
      });
  auto refuses = std::make_shared<FakeTool>("refuses", false);
  refuses->refusal_text = "outside the workspace " + secret;
  struct Case {
    std::string name;
    std::string arguments;
    std::string start_label;  // "" when no tool_start is expected to carry a label check
    std::string result;       // tool_result text
    bool is_error;
    // Stays unset for ordinary errors; it is true only when a call was blocked or denied.
    std::optional<bool> denied;
    std::string message;  // tool result message content
  };
  // Long enough to be shortened for the history. The event still carries all 40000 characters.
  const std::string big(40000, 'x');
  // 128 levels of nesting are read; one more is refused, not cut short.
  const std::string deepest = "{\"a\":" + std::string(127, '[') + std::string(127, ']') + "}";
  // The outer object is one level itself, so 127 arrays make 128 levels and 128 arrays make 129.
  const std::string too_deep = "{\"a\":" + std::string(128, '[') + std::string(128, ']') + "}";
  // The rows also fix the order of the checks. "nope" with [1] is reported for its arguments and
  // only with {} as unknown, so the shape of the arguments is checked before the name. Blank
  // arguments count as {}. A failed label falls back to the tool name. Output that already starts
  // with "[error]" is flagged as an error but gets no second prefix.
  const std::vector<Case> cases = {
      {"read", deepest, "read " + deepest, "ran read", false, {}, "ran read"},
      {"read",
       too_deep,
       "(invalid arguments)",
       "Invalid JSON arguments for tool \"read\".",
       true,
       {},
       "[error] Invalid JSON arguments for tool \"read\"."},
      {"read", "  \n", "read {}", "ran read", false, {}, "ran read"},
      {"read",
       "{} x",
       "(invalid arguments)",
       "Invalid JSON arguments for tool \"read\".",
       true,
       {},
       "[error] Invalid JSON arguments for tool \"read\"."},
      {"needs_path",
       "{}",
       "(invalid arguments)",
       "Invalid arguments for tool \"needs_path\": arguments must have required property 'path'",
       true,
       {},
       "[error] Invalid arguments for tool \"needs_path\": arguments must have required property "
       "'path'"},
      {"nope",
       "[1]",
       "(invalid arguments)",
       "Invalid arguments for tool \"nope\": arguments must be an object",
       true,
       {},
       "[error] Invalid arguments for tool \"nope\": arguments must be an object"},
      {"nope", "{}", "nope", "Unknown tool \"nope\".", true, {}, "[error] Unknown tool \"nope\"."},
      {"labelled",
       "{}",
       "labelled",
       "bad label " + redacted,
       true,
       {},
       "[error] bad label " + redacted},
      {"bash", R"({"command":"sudo rm -rf /"})", "bash {\"command\":\"sudo rm -rf /\"}",
       "elevation is not allowed", true, true, "[blocked] elevation is not allowed"},
      {"refuses",
       "{}",
       "refuses {}",
       "outside the workspace " + redacted,
       true,
       {},
       "[error] outside the workspace " + redacted},
      {"fails", "{}", "fails {}", redacted, true, {}, "[error] " + redacted},
      {"soft_error", "{}", "soft_error {}", "[error]" + redacted, true, {}, "[error]" + redacted},
      {"throws", "{}", "throws {}", "boom", true, {}, "[error] boom"},
      {"big", "{}", "big {}", big, false, {}, base::truncate_middle(big, kToolResultLimit)},
  };

  AgentState state;
  state.workspace_root = ws;
  state.cwd = ws;
  state.gate = gate;
  // The history starts with one message, so the results are appended behind existing content.
  state.messages.push_back(common::share_message({}));
  state.tools = {
      std::make_shared<FakeTool>("read"),
      std::make_shared<FakeTool>("needs_path", true, schema),
      label_fails,
      std::make_shared<FakeTool>("bash", false),
      refuses,
      std::make_shared<FakeTool>("fails", true, std::nullopt,
                                 returning(tl::make_unexpected(secret))),
      std::make_shared<FakeTool>("soft_error", true, std::nullopt,
                                 returning(ToolOutcome("[error]" + secret))),
      throwing,
      std::make_shared<FakeTool>("big", true, std::nullopt, returning(ToolOutcome(big))),
  };
  // All rows share one state, so the history grows from row to row.
  for (const auto& c : cases) {
    Outcome out = execute(state, {"id-" + c.name, c.name, c.arguments});
    // An ASSERT, because the lines below read events 0 and 1 by index.
    ASSERT_EQ(types(out.events), (std::vector<std::string>{"tool_start", "tool_result"}))
        << c.name << " " << c.arguments;
    const auto start = std::get<ToolStartEvent>(out.events[0]);
    EXPECT_EQ(start.label, c.start_label) << c.name;
    const auto result = std::get<ToolResultEvent>(out.events[1]);
    EXPECT_EQ(result, (ToolResultEvent{"id-" + c.name, c.name, c.result, c.is_error, c.denied}))
        << c.name << " " << c.arguments;
    ASSERT_EQ(out.appended.size(), 1u);
    EXPECT_EQ(out.appended[0].role, common::ChatRole::Tool);
    EXPECT_EQ(out.appended[0].tool_call_id, "id-" + c.name);
    EXPECT_EQ(out.appended[0].tool_name, c.name);
    EXPECT_EQ(out.appended[0].content, c.message) << c.name;
  }
  // Neither the hard block nor the tool's own refusal reached the gate; the refused call did not
  // run.
  EXPECT_EQ(std::count(gate->asked.begin(), gate->asked.end(), "bash"), 0);
  EXPECT_EQ(std::count(gate->asked.begin(), gate->asked.end(), "refuses"), 0);
  EXPECT_EQ(refuses->calls, 0);
  // The published snapshot holds the appended messages.
  EXPECT_EQ(state.snapshot->load()->messages, state.messages);

  // Now the gate itself says no. The text starts with "[denied]", unlike the "[blocked]" of the
  // hard block, but both set the denied flag.
  gate->allow = false;
  Outcome denied = execute(state, {"id-d", "read", "{}"});
  EXPECT_EQ(std::get<ToolResultEvent>(denied.events[1]),
            (ToolResultEvent{"id-d", "read", std::string(kDeniedMessage), true, true}));
  EXPECT_EQ(denied.appended[0].content, "[denied] " + std::string(kDeniedMessage));
}

// A shell tool can report the folder it ended in. The state takes it over only if it exists and
// really lies inside the workspace.
TEST(ToolExecution, ShellFolderIsAdoptedOnlyInsideTheWorkspace) {
  TempDir dir;
  std::filesystem::create_directories(dir / "ws" / "sub");
  std::filesystem::create_directories(dir / "out");
  // This link lies inside the workspace by its path but leads out of it, so comparing path text
  // alone would wrongly accept it.
  std::filesystem::create_symlink(dir / "out", dir / "ws" / "escape");
  const std::string ws = (dir / "ws").string();
  auto moving = [](std::string to) {
    return [to](const Json&, ToolContext& ctx) -> boost::asio::awaitable<ToolOutcome> {
      ctx.set_shell_cwd(to);
      co_return ToolOutcome("moved");
    };
  };
  struct Case {
    std::string to;
    std::string expected_cwd;
  };
  // Only the real subfolder is adopted. The outside folder, the link and the missing folder leave
  // the workspace root as the current folder.
  const std::vector<Case> cases = {
      {(dir / "ws" / "sub").string(), (dir / "ws" / "sub").string()},
      {(dir / "out").string(), ws},
      {(dir / "ws" / "escape").string(), ws},
      {(dir / "ws" / "missing").string(), ws},
  };
  for (const auto& c : cases) {
    // A new state for each row, so a folder adopted earlier cannot influence the next check.
    AgentState state;
    state.workspace_root = ws;
    state.cwd = ws;
    state.gate = std::make_shared<AllowGate>();
    state.messages.push_back(common::share_message({}));
    state.tools = {std::make_shared<FakeTool>("sh", false, std::nullopt, moving(c.to))};
    execute(state, {"1", "sh", "{}"});
    EXPECT_EQ(state.cwd, c.expected_cwd) << c.to;
  }
}

// A turn aborted while a tool runs ends the call: a tool that notices the abort keeps its own
// text; one that does not (stuck in blocking work) is given up after the grace period.
TEST(ToolExecution, AbortingTheTurnEndsTheCall) {
  // Keeps the stuck tool's blocking work waiting until the end of the test. The future is shared
  // because the tool and its blocking task each hold a copy.
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  // The turn is aborted once the tool runs, and the grace period passes on a manual clock only
  // when the case asks for it: a loaded machine cannot make a watching tool miss it.
  auto started = std::make_shared<std::atomic<int>>(0);
  // Ignores the abort: it waits on blocking work that no token can interrupt, so the executor has
  // to give up on it.
  auto stuck = std::make_shared<FakeTool>(
      "stuck", true, std::nullopt,
      [released, started](const Json&, ToolContext&) -> boost::asio::awaitable<ToolOutcome> {
        started->fetch_add(1);
        auto blocked = base::async::run_blocking([released] { released.wait(); });
        co_await std::move(blocked);
        co_return ToolOutcome("finished late");
      });
  // Waits for the abort and then returns its own text, which must reach the history instead of the
  // general abort message.
  auto watching = std::make_shared<FakeTool>(
      "watching", true, std::nullopt,
      [started](const Json&, ToolContext& ctx) -> boost::asio::awaitable<ToolOutcome> {
        started->fetch_add(1);
        auto waiting = ctx.cancel.cancelled();
        co_await std::move(waiting);
        co_return ToolOutcome("[error] stopped by itself");
      });
  struct Case {
    std::string tool;
    bool grace_passes;
    std::string message;
  } cases[] = {{"stuck", true, "[error] " + std::string(kToolAbortedMessage)},
               {"watching", false, "[error] stopped by itself"}};
  for (const Case& c : cases) {
    base::async::ManualClock clock;
    AgentState state;
    // The grace period runs on this clock, so it passes only when the test advances it.
    state.stream_options.clock = &clock;
    state.messages.push_back(common::share_message({}));
    state.tools = {stuck, watching};
    auto [tx, rx] = base::async::unbounded_channel<common::AgentEvent>();
    base::async::CancellationToken cancel;
    // Both tools raise the same counter, 0 to 1 and then 1 to 2. The aborter therefore waits for a
    // change from this value and not for a fixed number.
    const int before = started->load();
    // Cancels from a second thread, because the call below blocks this one. The token is captured
    // as a copy that shares its state with the one given to the call.
    std::thread aborter([&, cancel]() mutable {
      // A real time limit, so a tool that fails to start cannot keep the thread looping forever.
      const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(30);
      while (started->load() == before && std::chrono::steady_clock::now() < limit) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
      }
      cancel.cancel();
      // The grace period must already be waited for when the clock moves; advancing earlier would
      // be lost and the call would hang.
      if (c.grace_passes && clock.wait_for_sleepers(1, std::chrono::seconds(30))) {
        clock.advance(kToolAbortGrace);
      }
    });
    run(execute_tool_call(state, {"1", c.tool, "{}"}, cancel, tx));
    // Joined before the loop body ends, since the thread uses the clock and other locals by
    // reference.
    aborter.join();
    EXPECT_EQ(state.messages.back()->content, c.message);
    tx.reset();
    std::size_t results = 0;
    for (const auto& e : run(drain(std::move(rx)))) {
      results += std::holds_alternative<ToolResultEvent>(e) ? 1 : 0;
    }
    // Giving up on a tool must still yield exactly one result event.
    EXPECT_EQ(results, 1u);
  }
  // Lets the abandoned blocking work finish; otherwise its thread would wait forever.
  release.set_value();
}

// Two ways to get a no: a state whose gate was not set refuses the writing tool, and a request
// made after the turn was cancelled is refused even with an allowing gate.
TEST(ToolExecution, DefaultGateDeniesWritingToolsAndApprovalAfterCancelIsNo) {
  AgentState state;
  state.messages.push_back(common::share_message({}));
  // Starts as true so that the final false has to come from the approval request.
  bool approved = true;
  state.tools = {
      std::make_shared<FakeTool>("writer", false),
      std::make_shared<FakeTool>(
          "asks", true, std::nullopt,
          [&approved](const Json&, ToolContext& ctx) -> boost::asio::awaitable<ToolOutcome> {
            // Cancels first and asks second; the order is the point of the case.
            ctx.cancel.cancel();
            approved = co_await ctx.request_approval("step", "l", Json::object());
            co_return ToolOutcome("asked");
          })};
  Outcome out = execute(state, {"1", "writer", "{}"});
  EXPECT_EQ(std::get<ToolResultEvent>(out.events[1]).denied, true);
  auto gate = std::make_shared<AllowGate>();
  state.gate = gate;
  execute(state, {"2", "asks", "{}"});
  EXPECT_FALSE(approved);
  EXPECT_EQ(gate->asked, (std::vector<std::string>{"asks"}));  // the sub-action never asked
}

}  // namespace
}  // namespace orvik::agent::engine
