/*
 * Takes one tool call through a series of early returns and puts a question to the user only when
 * none of them settles it. The mode, the session's grants and the callback come from a
 * PermissionState shared with the session, while the call's impact and the allowlist entry are
 * worked out afresh for each call that gets that far. A session answer stores a key that the same
 * lookup finds on a later call. An always answer goes to the allowlist file instead. The hard
 * blocks are not consulted by authorize_tool_call, so a caller has to apply them itself.
 */
#include "agent/engine/permission_gate.hpp"

#include <nlohmann/json.hpp>

#include <exception>
#include <filesystem>

#include "agent/common/paths.hpp"
#include "agent/engine/allowlist.hpp"
#include "agent/engine/risk.hpp"
#include "agent/engine/shell_words.hpp"
#include "agent/engine/tool.hpp"
#include "base/async/clock.hpp"
#include "base/async/race.hpp"
#include "base/async/runtime.hpp"
#include "base/log.hpp"
#include "base/text.hpp"

namespace orvik::agent::engine {

namespace {

using common::PermissionDecision;
using common::PermissionMode;
using Json = base::Json;

// Both the load and the save of a grant take their folder from here, so a saved grant is looked
// for where it was written.
std::filesystem::path allowlist_folder(const PermissionState& state) {
  return state.allowlist_dir() ? *state.allowlist_dir() : common::agent_harness_dir();
}

// The user's answer, or deny when the turn is cancelled first or the question fails.
boost::asio::awaitable<PermissionDecision> ask_user(
    std::shared_ptr<const PermissionRequestCallback> callback, PermissionAsk ask,
    base::async::CancellationToken cancel) {
  // Checked before the callback is called, so a turn that is already cancelled never shows a
  // question.
  if (cancel.is_cancelled()) co_return PermissionDecision::Deny;
  try {
    // Called inside the try, so a throw from the call itself ends in deny just like one raised
    // while waiting.
    auto question = (*callback)(std::move(ask), cancel);
    auto answer = base::async::first_of(std::move(question), cancel, base::async::system_clock(),
                                        std::nullopt);
    auto settled = co_await std::move(answer);
    // The token is looked at again because an answer can arrive together with the cancellation:
    // Once on a cancelled turn still becomes Deny.
    if (!settled || cancel.is_cancelled()) co_return PermissionDecision::Deny;
    co_return *settled;
  } catch (const std::exception& e) {
    base::log::warn("permissions", std::string("the permission question failed: ") + e.what());
  }
  co_return PermissionDecision::Deny;
}

}  // namespace

PermissionAsk build_permission_ask(std::string_view tool_name, std::string_view label,
                                   const Json& args, const common::PermissionRequest& impact,
                                   bool persistent_grants) {
  PermissionAsk ask;
  ask.tool = std::string(tool_name);
  ask.description = std::string(label);
  ask.impact = impact;
  // This scope is the text shown in the question; the grant itself is stored under
  // session_grant_key. For bash, a command of "  ls -l " is shown as "ls -l".
  if (impact.can_grant_session) {
    if (tool_name == "bash") {
      ask.session_scope = base::trim_text(argument_text(args, "command"));
    } else if (!impact.targets.empty()) {
      ask.session_scope = impact.targets.front();
    } else {
      ask.session_scope = std::string(label);
    }
  }
  if (persistent_grants && impact.can_grant_permanent) ask.persistent_scope = ask.tool;
  if (args.is_object() && !args.empty()) ask.arguments = std::make_shared<const Json>(args);
  return ask;
}

// The parameters are taken by value because the coroutine suspends while assessing and asking, and
// references could dangle by then.
boost::asio::awaitable<bool> authorize_tool_call(std::string tool_name, std::string label,
                                                 std::string cwd,
                                                 std::shared_ptr<PermissionState> state, Json args,
                                                 bool read_only,
                                                 base::async::CancellationToken cancel,
                                                 GrantSaveFailureReporter report_save_failure) {
  // Comes before the null check on the state, so a read-only call runs even without one.
  if (read_only) co_return true;
  std::optional<std::string> command;
  if (tool_name == "bash") {
    // Stays empty for other tools, and the steps below use that to tell whether the call is a bash
    // command.
    command = argument_text(args, "command");
    if (is_read_only_command(*command)) co_return true;
  }
  if (!state) co_return false;
  // Read once: the same value decides the edits step below, whatever changes while we ask.
  const PermissionMode mode = state->mode();
  // Auto mode runs everything the hard blocks let through; a command whose code the reading
  // cannot see may be what they block, so it is asked about (and no grant covers it).
  if (mode == PermissionMode::Auto && !(command && read_shell_command(*command)->unresolved)) {
    co_return true;
  }

  // The assessment looks where a file target really is, and the allowlist is a file: both are
  // file work, for the blocking pool. The work holds copies, as the turn may stop waiting.
  struct Assessed {
    common::PermissionRequest impact;
    std::optional<AllowlistEntry> entry;
  };
  auto assessing = base::async::run_blocking(
      [tool_name, args, cwd, persistent = state->persistent_grants(),
       workspace = state->workspace(), folder = allowlist_folder(*state)] {
        Assessed a{assess_tool_call(tool_name, args, cwd), std::nullopt};
        // With persistent grants off the file is not read, so grants recorded in it earlier do not
        // count.
        if (persistent) a.entry = load_allowlist_entry(workspace, folder);
        return a;
      });
  const Assessed assessed = co_await std::move(assessing);
  const common::PermissionRequest& impact = assessed.impact;
  if (assessed.entry) {
    const AllowlistEntry& entry = *assessed.entry;
    bool granted = false;
    for (const auto& t : entry.tools) granted = granted || t == tool_name;
    granted = granted || (command && match_bash_prefix_grant(*command, entry.bash_prefixes));
    // A match in the allowlist is not enough: a listed tool whose present call has
    // can_grant_permanent false goes on to the steps below.
    if (granted && impact.can_grant_permanent) co_return true;
  }
  // Worked out once, so the key looked up here is the one a session answer stores. Without a key,
  // that answer lets only this call run.
  const std::optional<std::string> key = session_grant_key(tool_name, args, cwd, impact);
  if (key && state->has_grant(*key)) co_return true;
  // Edits mode stands for a grant of file edits: it covers what a grant may cover.
  if (mode == PermissionMode::Edits && (tool_name == "edit_file" || tool_name == "write_file") &&
      impact.can_grant_permanent) {
    co_return true;
  }
  const auto callback = state->request_callback();
  // Either the pointer or the function it holds may be empty, and both mean nobody can be asked.
  if (!callback || !*callback) co_return false;

  PermissionAsk ask =
      build_permission_ask(tool_name, label, args, impact, state->persistent_grants());
  auto asking = ask_user(callback, std::move(ask), cancel);
  const PermissionDecision decision = co_await std::move(asking);
  switch (decision) {
    case PermissionDecision::Deny:
      co_return false;
    case PermissionDecision::Once:
      co_return true;
    case PermissionDecision::Session:
      if (key) state->add_grant(*key);
      co_return true;
    case PermissionDecision::Always:
      // When the impact rules out a permanent grant, the call still runs but nothing is recorded.
      if (impact.can_grant_permanent) {
        auto saved = save_allowlist_grant(state->workspace(), tool_name, std::nullopt,
                                          allowlist_folder(*state));
        if (!saved) {
          const std::string error =
              "the permanent grant for " + tool_name + " was not saved: " + saved.error();
          if (report_save_failure) {
            report_save_failure(error);
          } else {
            base::log::warn("permissions", error);
          }
        }
      }
      co_return true;
  }
  // Reached only by a value outside the four named answers, which counts as a refusal.
  co_return false;
}

SessionPermissionGate::SessionPermissionGate(std::shared_ptr<PermissionState> state,
                                             GrantSaveFailureReporter report_save_failure)
    : state_(std::move(state)), report_save_failure_(std::move(report_save_failure)) {}

std::optional<std::string> SessionPermissionGate::hard_block(std::string_view command) const {
  // When both blocks apply, the elevation reason is the one returned.
  if (auto reason = check_elevation_block(command)) return reason;
  return check_sensitive_access_block(command);
}

boost::asio::awaitable<bool> SessionPermissionGate::authorize_tool_call(
    std::string tool_name, std::string label, std::string cwd, const base::Json& args,
    bool read_only, base::async::CancellationToken cancel) {
  // The qualified name is needed because the plain one would find this member. The args reference
  // is copied here, when the body starts, so the caller must keep the object alive until then.
  auto gate =
      engine::authorize_tool_call(std::move(tool_name), std::move(label), std::move(cwd), state_,
                                  args, read_only, std::move(cancel), report_save_failure_);
  co_return co_await std::move(gate);
}

}  // namespace orvik::agent::engine
