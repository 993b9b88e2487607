#pragma once
// The one interface through which the engine knows a tool, and what every execution receives.
// Tools are shared, immutable objects (apart from what a tool keeps behind its own lock); the
// turn loop, the request builder and the system prompt read them concurrently.
#include <boost/asio/awaitable.hpp>

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <tl/expected.hpp>

#include "base/async/cancellation.hpp"
#include "base/json_fwd.hpp"

namespace orvik::agent::engine {

// A tool's execution result: the result text, or a failure text.
using ToolOutcome = tl::expected<std::string, std::string>;

// Lets a running tool ask the user about one of its own sub-actions: (sub-action name, label,
// arguments) -> yes/no. Built per call by the tool-call execution.
using ApprovalCallback = std::function<boost::asio::awaitable<bool>(
    std::string sub_action, std::string label, const base::Json& args)>;

class ToolContext {
 public:
  ToolContext() = default;
  ToolContext(std::string workspace_root, std::string cwd, base::async::CancellationToken cancel,
              std::shared_ptr<const ApprovalCallback> approval = nullptr)
      : workspace_root(std::move(workspace_root)),
        cwd(std::move(cwd)),
        cancel(std::move(cancel)),
        approval_(std::move(approval)) {}
  ToolContext(const ToolContext&) = delete;
  ToolContext& operator=(const ToolContext&) = delete;

  // The session's workspace folder; tools refuse paths outside it.
  std::string workspace_root;
  // The session's current directory, the base of relative paths.
  std::string cwd;
  // The turn's token, for tools to observe; tools never cancel it.
  base::async::CancellationToken cancel;

  // A command tool records the directory its command ended in; the engine takes it once after
  // the execution and adopts it when it lies inside the workspace.
  void set_shell_cwd(std::string dir) {
    std::lock_guard lock(mutex_);
    shell_cwd_ = std::move(dir);
  }
  std::optional<std::string> shell_cwd() const {
    std::lock_guard lock(mutex_);
    return shell_cwd_;
  }

  // Asks the user to approve a sub-action of this call. The tool name put to the gate is the
  // calling tool's name, ":" and `sub_action`. No when the context has no callback.
  boost::asio::awaitable<bool> request_approval(std::string sub_action, std::string label,
                                                const base::Json& args) const;
  // Whether request_approval can ask anyone.
  bool has_approval() const { return approval_ && *approval_; }

 private:
  mutable std::mutex mutex_;
  std::optional<std::string> shell_cwd_;
  std::shared_ptr<const ApprovalCallback> approval_;
};

// The six operations, in this order, are the contract between the engine and a tool; the
// seventh, refusal, has a default.
class Tool {
 public:
  virtual ~Tool() = default;

  // The name the model calls; the key of every lookup (the first tool of a name wins). Fixed.
  virtual std::string name() const = 0;
  // Sent to the model; may be computed on each call.
  virtual std::string description() const = 0;
  // JSON schema of the argument object, sent to the model and checked before execution;
  // nullptr when the tool gives none. Every request and estimate asks for it: a fixed schema is
  // best built once.
  virtual std::shared_ptr<const base::Json> parameters() const = 0;
  // Constant per tool. A read-only tool never needs approval.
  virtual bool is_read_only() const = 0;
  // A short human summary of one call (tool_start label, permission description).
  virtual tl::expected<std::string, std::string> label(const base::Json& args) const = 0;
  // Runs the call. `args` and `context` outlive the returned awaitable. A success text that
  // begins with "[error]" counts as a failed call. An exception escaping it is reported as the
  // call's error and does not end the turn.
  virtual boost::asio::awaitable<ToolOutcome> execute(const base::Json& args,
                                                      ToolContext& context) const = 0;
  // What execute would refuse before touching anything (a path the workspace guard rejects),
  // asked before the user is asked to approve the call: nobody approves a call that cannot run.
  // Blocking file-system reads only, no writes. Nothing by default.
  virtual std::optional<std::string> refusal(const base::Json& args,
                                             const ToolContext& context) const;
};

using ToolPtr = std::shared_ptr<const Tool>;
using ToolList = std::vector<ToolPtr>;

// The first tool named `name` exactly, or nullptr.
ToolPtr find_tool(const ToolList& tools, std::string_view name);

// The argument `key` as text (base::json_value_to_text); "" when `args` is not an object or has
// no such member.
std::string argument_text(const base::Json& args, std::string_view key);

}  // namespace orvik::agent::engine
