#pragma once
// One turn of an agent session: the user's text is appended, then model calls and tool calls
// alternate until the model answers without tool calls, the 50-call limit stops the turn, the
// turn is cancelled or an error ends it. AgentState is the engine's per-session state.
//
// Three parts of the turn belong to other parts of the engine and are reached through named
// seams, each with a default that says what it does until the real one is plugged in:
//   PermissionGate  - hard blocks of shell commands and the approval of each call
//   UndoJournal     - snapshots before file edits and the journal of undoable changes
//   ContextManager  - request preparation, token counting, compaction, fitting and
//                     context-usage records
// The system prompt is no seam: every turn rebuilds it with the real builder.
#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include <tl/expected.hpp>

#include "agent/common/agent_event.hpp"
#include "agent/common/conversation.hpp"
#include "agent/engine/agent_error.hpp"
#include "agent/engine/model_settings.hpp"
#include "agent/engine/permission_state.hpp"
#include "agent/engine/stream_client.hpp"
#include "agent/engine/tool.hpp"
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

// Seam: the undo journal of agent file edits.
class UndoJournal {
 public:
  // What a journal captured before a file change; opaque to the turn.
  using Snapshot = std::shared_ptr<const void>;
  virtual ~UndoJournal() = default;
  // Called before every executed call; nothing for tools other than edit_file and write_file.
  // An error stops the call before the tool runs.
  virtual tl::expected<Snapshot, std::string> record_snapshot(const AgentState& state,
                                                              std::string_view tool_name,
                                                              const base::Json& args) = 0;
  // Called after a successful edit_file or write_file, with what record_snapshot gave.
  virtual void commit(AgentState& state, Snapshot snapshot) = 0;
  virtual bool empty() const = 0;
};

// Default journal until the real one lands: captures nothing and stays empty, so nothing can
// be undone.
class NoUndoJournal final : public UndoJournal {
 public:
  tl::expected<Snapshot, std::string> record_snapshot(const AgentState&, std::string_view,
                                                      const base::Json&) override {
    return Snapshot{};
  }
  void commit(AgentState&, Snapshot) override {}
  bool empty() const override { return true; }
};

enum class CompactionOutcome { Done, Skipped, Failed, Aborted };

struct CompactionResult {
  CompactionOutcome outcome = CompactionOutcome::Skipped;
  std::string error;  // the text of an aborted run
};

struct FitResult {
  std::vector<common::ChatMessage> messages;
  std::optional<double> reply_budget;  // becomes the call's maxTokens
};

struct FitFailure {
  double required = 0;   // tokens the active turn still needs
  double supported = 0;  // tokens the model supports
};

// Seam: everything the turn does to keep the request inside the model's window.
class ContextManager {
 public:
  virtual ~ContextManager() = default;
  // The message list the model would be sent.
  virtual std::vector<common::ChatMessage> prepare_request_messages(const AgentState& state) = 0;
  // Counts the texts of a request remotely; the counts land in the state.
  virtual boost::asio::awaitable<void> count_tokens(AgentState& state,
                                                    const std::vector<common::ChatMessage>& request,
                                                    base::async::CancellationToken cancel) = 0;
  // The compaction check of one iteration, and the run when the conversation is too long.
  virtual boost::asio::awaitable<CompactionResult> maybe_compact(
      AgentState& state, double window, base::async::CancellationToken cancel,
      EventSender events) = 0;
  virtual tl::expected<FitResult, FitFailure> fit_active_turn(
      AgentState& state, std::vector<common::ChatMessage> messages, double window,
      std::optional<double> max_tokens) = 0;
  virtual common::ContextUsage compute_context_usage(
      const AgentState& state, const std::vector<common::ChatMessage>& fitted, double window,
      std::optional<std::uint64_t> reported_input_tokens) = 0;
  virtual common::ContextUsage estimate_context_usage(const AgentState& state) = 0;
};

// Default until budgets, compaction and fitting land: sends the conversation as it is, counts
// nothing remotely, never compacts, never trims (the reply budget is the settings' maxTokens), and
// reports usage as the reported input tokens or, when none, a rough estimate of one token per four
// bytes of message text, with compaction at 80% of the window.
class PassThroughContextManager final : public ContextManager {
 public:
  std::vector<common::ChatMessage> prepare_request_messages(const AgentState& state) override;
  boost::asio::awaitable<void> count_tokens(AgentState&, const std::vector<common::ChatMessage>&,
                                            base::async::CancellationToken) override;
  boost::asio::awaitable<CompactionResult> maybe_compact(AgentState&, double,
                                                         base::async::CancellationToken,
                                                         EventSender) override;
  tl::expected<FitResult, FitFailure> fit_active_turn(AgentState&,
                                                      std::vector<common::ChatMessage> messages,
                                                      double,
                                                      std::optional<double> max_tokens) override;
  common::ContextUsage compute_context_usage(const AgentState&,
                                             const std::vector<common::ChatMessage>& fitted,
                                             double window,
                                             std::optional<std::uint64_t> reported) override;
  common::ContextUsage estimate_context_usage(const AgentState& state) override;
};

// What persistence and newly subscribed views read.
struct ConversationSnapshot {
  std::vector<common::ChatMessage> messages;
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

struct AgentState {
  std::optional<double> calibration;
  std::vector<common::ChatMessage> messages;  // element 0 is the system message
  std::string cwd;
  ToolList tools;
  std::string workspace_root;
  std::shared_ptr<UndoJournal> undo_journal = std::make_shared<NoUndoJournal>();
  std::optional<common::CompactionState> compaction;
  std::optional<std::string> tokenizer;
  PromptExtra prompt_extra;
  std::shared_ptr<SharedModelSettings> model_settings = std::make_shared<SharedModelSettings>();
  // The session's mode, grants and way of asking, shared with the hub; the gate decides on
  // them. No permission state: the mode reads as ask.
  std::shared_ptr<PermissionState> permissions;
  std::shared_ptr<PermissionGate> gate = std::make_shared<ReadOnlyPermissionGate>();
  std::map<std::string, std::uint64_t> token_cache;
  std::optional<std::string> tokenize_unsupported_model;
  std::shared_ptr<SnapshotSlot> snapshot = std::make_shared<SnapshotSlot>();
  double prompt_overhead = 0;
  bool turn_running = false;

  std::shared_ptr<ContextManager> context = std::make_shared<PassThroughContextManager>();
  // Where model calls get their HTTP client and clock (tests swap in their own).
  StreamOptions stream_options;
};

void publish_conversation_snapshot(AgentState& state);

// The window W of one iteration: floor(contextWindow) when finite and at least 8192, else
// 128000.
double effective_context_window(const ModelSettings& settings);

// The fitting failure text, numbers in plain decimal form.
std::string fit_failure_message(const FitFailure& failure);

// Runs one turn with exclusive use of `state`. Success also covers the 50-call limit.
boost::asio::awaitable<tl::expected<void, AgentError>> run_agent_turn(
    AgentState& state, std::string text, base::async::CancellationToken cancel, EventSender events);

}  // namespace orvik::agent::engine
