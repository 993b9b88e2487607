#pragma once
// The permission gate of a session: before a tool call runs it tries, in a fixed order, what
// lets the call through without asking (read-only tool, harmless command, auto mode, the
// workspace's allowlist, a session grant, edits mode); otherwise it asks the user through the
// hub and applies the answer (once, for the session, or for good).
#include <boost/asio/awaitable.hpp>

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "agent/engine/agent.hpp"
#include "agent/engine/permission_state.hpp"

namespace orvik::agent::engine {

// Told when an "always" answer could not be recorded in allowlist.json (the call still runs).
using GrantSaveFailureReporter = std::function<void(const std::string& error)>;

// True when the call may run. Never fails: no callback, a cancelled turn and a callback that
// throws all mean no. A turn cancelled before or while the user is asked settles the question as
// deny at once.
boost::asio::awaitable<bool> authorize_tool_call(std::string tool_name, std::string label,
                                                 std::string cwd,
                                                 std::shared_ptr<PermissionState> state,
                                                 base::Json args, bool read_only,
                                                 base::async::CancellationToken cancel,
                                                 GrantSaveFailureReporter report_save_failure = {});

// The question put to the user for one call.
PermissionAsk build_permission_ask(std::string_view tool_name, std::string_view label,
                                   const base::Json& args, const common::PermissionRequest& impact,
                                   bool persistent_grants);

class SessionPermissionGate final : public PermissionGate {
 public:
  // Without a reporter a failed save is logged as a warning.
  explicit SessionPermissionGate(std::shared_ptr<PermissionState> state,
                                 GrantSaveFailureReporter report_save_failure = {});

  // The elevation block, then the credential and .env block.
  std::optional<std::string> hard_block(std::string_view command) const override;
  boost::asio::awaitable<bool> authorize_tool_call(std::string tool_name, std::string label,
                                                   std::string cwd, const base::Json& args,
                                                   bool read_only,
                                                   base::async::CancellationToken cancel) override;

  const std::shared_ptr<PermissionState>& state() const { return state_; }

 private:
  std::shared_ptr<PermissionState> state_;
  GrantSaveFailureReporter report_save_failure_;
};

}  // namespace orvik::agent::engine
