#pragma once
// One turn of an agent session: the user's text is appended, then model calls and tool calls
// alternate until the model answers without tool calls, the 50-call limit stops the turn, the
// turn is cancelled or an error ends it. AgentState is the engine's per-session state.
//
// The permission gate is reached through a seam, with a default that says what it does until
// the real one is plugged in. Budgets, compaction, fitting, request preparation, the undo journal
// and the system prompt are the engine's own and are called directly.
#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include <tl/expected.hpp>

#include "agent/common/agent_event.hpp"
#include "agent/common/conversation.hpp"
#include "agent/engine/agent_error.hpp"
#include "agent/engine/model_settings.hpp"
#include "agent/engine/permission_state.hpp"
#include "agent/engine/stream_client.hpp"
#include "agent/engine/token_count.hpp"
#include "agent/engine/tool.hpp"
#include "agent/engine/undo_journal.hpp"
#include "base/async/cancellation.hpp"
#include "base/async/channel.hpp"

namespace orvik::agent::engine {

using EventSender = base::async::Sender<common::AgentEvent>;

inline constexpr int kMaxToolIterations = 50;
inline constexpr std::string_view kToolLimitMessage =
    "Stopped after 50 tool iterations in a single turn.";

struct AgentState;

// Seam: the permission gate and the hard blocks of shell commands.
class PermissionGate {
 public:
  virtual ~PermissionGate() = default;
  // The refusal reason when a bash command must never run, in any mode.
  virtual std::optional<std::string> hard_block(std::string_view command) const = 0;
  // Whether the call may run; may wait for the user's answer.
  virtual boost::asio::awaitable<bool> authorize_tool_call(
      std::string tool_name, std::string label, std::string cwd, const base::Json& args,
      bool read_only, base::async::CancellationToken cancel) = 0;
};

// Default gate until the real one lands: blocks no command, lets read-only calls through and
// denies every other call without asking anyone.
class ReadOnlyPermissionGate final : public PermissionGate {
 public:
  std::optional<std::string> hard_block(std::string_view) const override { return std::nullopt; }
  boost::asio::awaitable<bool> authorize_tool_call(std::string, std::string, std::string,
                                                   const base::Json&, bool read_only,
                                                   base::async::CancellationToken) override;
};

// What persistence and newly subscribed views read.
struct ConversationSnapshot {
  common::MessageList messages;
  std::optional<common::CompactionState> compaction;
  bool undo_available = false;
};

class SnapshotSlot {
 public:
  std::shared_ptr<const ConversationSnapshot> load() const {
    std::shared_lock lock(mutex_);
    return current_;
  }
  void store(std::shared_ptr<const ConversationSnapshot> next) {
    std::unique_lock lock(mutex_);
    current_ = std::move(next);
  }

 private:
  mutable std::shared_mutex mutex_;
  std::shared_ptr<const ConversationSnapshot> current_ =
      std::make_shared<const ConversationSnapshot>();
};

// The system prompt option: fixed (given by the session's creator, never rebuilt), or the
// optional extra section of the built prompt.
struct PromptExtra {
  bool fixed = false;
  std::optional<std::string> text;
};

// Resolves the path argument of a file edit the way the file tools do (relative to `cwd`,
// confined to `workspace_root`, a missing file allowed): the absolute path, or the refusal.
using EditPathGuard = std::function<tl::expected<std::string, std::string>(
    std::string_view path, std::string_view cwd, std::string_view workspace_root)>;

struct AgentState {
  std::optional<double> calibration;
  common::MessageList messages;  // element 0 is the system message
  std::string cwd;
  ToolList tools;
  std::string workspace_root;
  UndoJournal undo_journal;
  // Without a guard no file edit can be recorded, so nothing can be undone.
  EditPathGuard edit_path_guard;
  std::optional<common::CompactionState> compaction;
  PromptExtra prompt_extra;
  std::shared_ptr<SharedModelSettings> model_settings = std::make_shared<SharedModelSettings>();
  // The session's mode, grants and way of asking, shared with the hub; the gate decides on
  // them. No permission state: the mode reads as ask.
  std::shared_ptr<PermissionState> permissions;
  std::shared_ptr<PermissionGate> gate = std::make_shared<ReadOnlyPermissionGate>();
  // token_cache, tokenize_unsupported_model and tokenizer.
  TokenCountState counting;
  // The folder each tool call of this session ran in, by call id: a relative path names a
  // different file in another folder. Not saved; calls of a restored session have none.
  std::unordered_map<std::string, std::string> call_folders;
  std::shared_ptr<SnapshotSlot> snapshot = std::make_shared<SnapshotSlot>();
  double prompt_overhead = 0;
  bool turn_running = false;

  // Where model calls and token counts get their HTTP client and clock (tests swap in their
  // own).
  StreamOptions stream_options;
};

void publish_conversation_snapshot(AgentState& state);

// Runs one turn with exclusive use of `state`. Success also covers the 50-call limit.
boost::asio::awaitable<tl::expected<void, AgentError>> run_agent_turn(
    AgentState& state, std::string text, base::async::CancellationToken cancel, EventSender events);

}  // namespace orvik::agent::engine
