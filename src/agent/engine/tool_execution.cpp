#include "agent/engine/tool_execution.hpp"

#include <fmt/format.h>
#include <sys/stat.h>
#include <nlohmann/json.hpp>

#include <exception>
#include <memory>
#include <utility>

#include "agent/common/paths.hpp"
#include "agent/engine/secrets.hpp"
#include "agent/engine/tool.hpp"
#include "agent/engine/tool_validation.hpp"
#include "base/async/clock.hpp"
#include "base/async/race.hpp"
#include "base/async/runtime.hpp"
#include "base/json.hpp"
#include "base/json_reader.hpp"
#include "base/text.hpp"

namespace orvik::agent::engine {

namespace {

using base::Json;
using common::ChatMessage;
using common::ChatRole;

constexpr std::string_view kInvalidArgumentsLabel = "(invalid arguments)";

std::shared_ptr<const Json> empty_object() { return std::make_shared<const Json>(Json::object()); }

// The model's argument text as one JSON value; blank text stands for no arguments. Duplicate
// keys keep the last value; nesting beyond the reader's limit is refused, as everywhere else.
tl::expected<Json, std::string> read_arguments(const std::string& text) {
  if (base::trim_text(text).empty()) return Json::object();
  return base::parse_json(text);
}

std::string error_text(std::string text) { return "[error] " + std::move(text); }

}  // namespace

std::string fail_tool_call(const EventSender& events, const std::string& id,
                           const std::string& name, std::shared_ptr<const Json> args,
                           const std::string& label, const std::string& message) {
  events.send(common::ToolStartEvent{id, name, std::move(args), label});
  emit_tool_result(events, id, name, message, true, false);
  return error_text(message);
}

void emit_tool_result(const EventSender& events, const std::string& id, const std::string& name,
                      std::string result, bool is_error, bool denied) {
  events.send(common::ToolResultEvent{id, name, std::move(result), is_error,
                                      denied ? std::optional<bool>(true) : std::nullopt});
}

std::string blocked_note(std::string_view reason) { return "[blocked] " + std::string(reason); }

namespace {

// The tool's outcome, or nothing when the turn was cancelled and the tool did not end within
// kToolAbortGrace after that: a tool that watches the cancellation (a command that is killed)
// finishes with its own text in that time; one that does not is no longer waited for. A tool's
// exception propagates.
boost::asio::awaitable<std::optional<ToolOutcome>> await_tool(
    boost::asio::awaitable<ToolOutcome> running, base::async::CancellationToken cancel,
    base::async::Clock& clock) {
  auto grace = [](base::async::CancellationToken token,
                  base::async::Clock& c) -> boost::asio::awaitable<void> {
    co_await token.cancelled();
    co_await c.sleep_for(kToolAbortGrace);
  };
  base::async::detail::Outcome<ToolOutcome> out;
  auto captured = base::async::detail::capture(std::move(running), out);
  auto waiting = grace(std::move(cancel), clock);
  if (co_await base::async::first_to_end(std::move(captured), std::move(waiting)) == 1) {
    co_return std::nullopt;
  }
  if (out.error) std::rethrow_exception(out.error);
  co_return std::move(*out.value);
}

// Takes everything by value: the awaitable may run after the call's frame is gone.
boost::asio::awaitable<bool> approve_sub_action(std::string tool_name, std::string label,
                                                std::string cwd, Json args,
                                                std::shared_ptr<PermissionGate> gate,
                                                base::async::CancellationToken cancel) {
  if (cancel.is_cancelled() || !gate) co_return false;
  auto decision = gate->authorize_tool_call(std::move(tool_name), std::move(label), std::move(cwd),
                                            args, false, cancel);
  co_return co_await std::move(decision);
}

// Everything up to the result text; the caller appends the message.
boost::asio::awaitable<std::string> run_call(AgentState& state, const common::ToolCall& call,
                                             base::async::CancellationToken cancel,
                                             const EventSender& events) {
  const std::string id = call.id;
  const std::string name = call.name;
  const std::string fallback_label = name;

  auto parsed = read_arguments(call.arguments);
  if (!parsed) {
    co_return fail_tool_call(events, id, name, empty_object(), std::string(kInvalidArgumentsLabel),
                             fmt::format("Invalid JSON arguments for tool \"{}\".", name));
  }
  Json value = std::move(*parsed);

  const ToolPtr tool = find_tool(state.tools, name);
  const std::shared_ptr<const Json> schema = tool ? tool->parameters() : nullptr;
  if (auto refusal = check_tool_arguments(schema.get(), value)) {
    co_return fail_tool_call(events, id, name, empty_object(), std::string(kInvalidArgumentsLabel),
                             fmt::format("Invalid arguments for tool \"{}\": {}", name, *refusal));
  }
  // check_tool_arguments refused every non-object above.
  const auto args = std::make_shared<const Json>(std::move(value));

  if (!tool) {
    co_return fail_tool_call(events, id, name, args, fallback_label,
                             fmt::format("Unknown tool \"{}\".", name));
  }

  auto label = tool->label(*args);
  if (!label) {
    co_return fail_tool_call(events, id, name, args, fallback_label,
                             redact_secrets(std::move(label.error())));
  }

  events.send(common::ToolStartEvent{id, name, args, *label});

  const std::shared_ptr<PermissionGate> gate = state.gate;
  if (name == "bash" && gate) {
    const std::string command = argument_text(*args, "command");
    if (auto reason = gate->hard_block(command)) {
      emit_tool_result(events, id, name, *reason, true, true);
      co_return blocked_note(*reason);
    }
  }

  // The approval callback holds copies of everything it needs: it may outlive this frame
  // inside a tool's own work.
  auto approval = std::make_shared<const ApprovalCallback>(
      [cwd = state.cwd, tool_name = name, gate, cancel](
          std::string sub_action, std::string sub_label, const Json& sub_args) {
        return approve_sub_action(tool_name + ":" + sub_action, std::move(sub_label), cwd, sub_args,
                                  gate, cancel);
      });
  ToolContext context(state.workspace_root, state.cwd, cancel, std::move(approval));

  // A call the tool refuses anyway (a path outside the workspace) is not put to the user. The
  // look at the path is file work, for the blocking pool.
  auto refusing =
      base::async::run_blocking([tool, args, root = state.workspace_root, cwd = state.cwd] {
        const ToolContext probe(root, cwd, base::async::CancellationToken());
        return tool->refusal(*args, probe);
      });
  if (auto refused = co_await std::move(refusing)) {
    std::string r = redact_secrets(std::move(*refused));
    emit_tool_result(events, id, name, r, true, false);
    co_return error_text(std::move(r));
  }

  bool allowed = false;
  if (gate) {
    auto decision =
        gate->authorize_tool_call(name, *label, state.cwd, *args, tool->is_read_only(), cancel);
    allowed = co_await std::move(decision);
  }
  if (!allowed) {
    emit_tool_result(events, id, name, std::string(kDeniedMessage), true, true);
    co_return "[denied] " + std::string(kDeniedMessage);
  }

  std::optional<UndoSnapshot> snapshot;
  {
    auto recording = record_undo_snapshot(state, name, *args);
    auto recorded = co_await std::move(recording);
    if (!recorded) {
      std::string r = redact_secrets(std::move(recorded.error()));
      emit_tool_result(events, id, name, r, true, false);
      co_return error_text(std::move(r));
    }
    snapshot = std::move(*recorded);
  }

  ToolOutcome outcome;
  bool abandoned = false;
  try {
    auto running = tool->execute(*args, context);
    base::async::Clock& clock = state.stream_options.clock != nullptr ? *state.stream_options.clock
                                                                      : base::async::system_clock();
    auto awaited = await_tool(std::move(running), cancel, clock);
    auto settled = co_await std::move(awaited);
    if (settled) {
      outcome = std::move(*settled);
    } else {
      abandoned = true;
    }
  } catch (const std::exception& e) {
    // A throwing tool is this call's failure, not the turn's.
    outcome = tl::make_unexpected(std::string(e.what()));
  } catch (...) {
    outcome = tl::make_unexpected(std::string("the tool failed unexpectedly"));
  }
  if (abandoned) {
    emit_tool_result(events, id, name, std::string(kToolAbortedMessage), true, false);
    co_return error_text(std::string(kToolAbortedMessage));
  }

  if (auto dir = context.shell_cwd()) {
    // An existing folder inside the workspace becomes the session's; looking at it is file work.
    auto checking = base::async::run_blocking([root = state.workspace_root, dir = *dir] {
      struct stat st {};
      return ::stat(dir.c_str(), &st) == 0 && S_ISDIR(st.st_mode) &&
             common::is_within_workspace_real(root, dir);
    });
    if (co_await std::move(checking)) state.cwd = std::move(*dir);
  }

  if (!outcome) {
    std::string r = redact_secrets(std::move(outcome.error()));
    emit_tool_result(events, id, name, r, true, false);
    co_return error_text(std::move(r));
  }
  std::string r = redact_secrets(std::move(*outcome));
  const bool is_error = std::string_view(r).starts_with("[error]");
  if (!is_error && (name == "edit_file" || name == "write_file")) {
    auto committing = commit_undo_record(state, std::move(snapshot));
    co_await std::move(committing);
  }
  emit_tool_result(events, id, name, r, is_error, false);
  co_return r;
}

}  // namespace

boost::asio::awaitable<void> execute_tool_call(AgentState& state, const common::ToolCall& call,
                                               base::async::CancellationToken cancel,
                                               const EventSender& events) {
  state.call_folders[call.id] = state.cwd;
  auto running = run_call(state, call, cancel, events);
  std::string result = co_await std::move(running);
  ChatMessage message;
  message.role = ChatRole::Tool;
  message.tool_call_id = call.id;
  message.tool_name = call.name;
  message.content = base::truncate_middle(result, kToolResultLimit);
  state.messages.push_back(common::share_message(std::move(message)));
  publish_conversation_snapshot(state);
}

}  // namespace orvik::agent::engine
