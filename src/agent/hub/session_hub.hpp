#pragma once
// The in-process home of one connected profile's agent sessions: the open sessions, the
// subscribers that receive every ServerMessage meant for all clients, and the operations the
// dispatcher, the turn supervisor, the permission questions and the saves work through.
//
// Locks: the hub lock comes before any lock of a session and is never taken while a session
// lock is held; within a session `meta` comes before `settings`, `turn` and `pending_prompts`.
// Every one of these is held only for a copy or a change, never across a wait, and no sink is
// ever called while one is held. The agent's asynchronous mutex is held by a turn for its whole
// length; the save lock orders the saves of one session.
#include <boost/asio/awaitable.hpp>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <tl/expected.hpp>

#include "agent/common/conversation.hpp"
#include "agent/common/permission.hpp"
#include "agent/engine/agent.hpp"
#include "agent/engine/model_settings.hpp"
#include "agent/engine/permission_state.hpp"
#include "agent/hub/server_message.hpp"
#include "base/async/cancellation.hpp"
#include "base/async/channel.hpp"
#include "base/async/mutex.hpp"

namespace orvik::base::async {
class Clock;
}

namespace orvik::agent::hub {

inline constexpr std::size_t kMaxIdleSessions = 12;

// Access to the session files.
class SessionStore {
 public:
  virtual ~SessionStore() = default;
  // Stamps the record's updatedAt with the time of the write and writes the file; with `prune`
  // the retention rules run afterwards.
  virtual tl::expected<void, std::string> save(common::PersistedSession& session, bool prune) = 0;
  // The stored session; none for an invalid id or a missing, unreadable or malformed file.
  virtual std::optional<common::PersistedSession> load(std::string_view id) = 0;
};

// The session files under one base folder (base/sessions/<project>/<id>.json).
class FileSessionStore final : public SessionStore {
 public:
  explicit FileSessionStore(std::filesystem::path base) : base_(std::move(base)) {}
  tl::expected<void, std::string> save(common::PersistedSession& session, bool prune) override;
  std::optional<common::PersistedSession> load(std::string_view id) override;
  const std::filesystem::path& base() const { return base_; }

 private:
  std::filesystem::path base_;
};

// Hands a new login token to a session's appliance-assistant tool.
using AssistantTokenHolder = std::function<void(const std::string& token)>;

// What the hub gives the agent factory for each session it opens.
struct AgentRequest {
  engine::ModelSettings settings;  // the session's settings record
  std::string session_id;
  std::string cwd;
  std::shared_ptr<const engine::PermissionRequestCallback> permission_callback;
  common::PermissionMode permission_mode = common::PermissionMode::Ask;
};

// What the factory gives back: the agent state (its settings lock and snapshot slot shared),
// the permission state its gate works on, and the assistant tool's token holder when the tool
// set has one.
struct SessionAgent {
  engine::AgentState state;
  std::shared_ptr<engine::PermissionState> permission_state;
  AssistantTokenHolder assistant_tool;
};

using AgentFactory = std::function<SessionAgent(AgentRequest)>;
// Receives one message; false when it could not be delivered (the subscriber is then dropped).
// May be called by several broadcasts at once.
using HubEventSink = std::function<bool(const ServerMessage&)>;
// Takes the place of the built-in /models lookup of a model switch.
using ModelInfoFetcher =
    std::function<boost::asio::awaitable<engine::ModelInfo>(engine::ModelSettings)>;
// Checks the folder of a new session; the refusal text on failure.
using FolderCheck = std::function<tl::expected<void, std::string>(const std::string& folder)>;

struct HubSettings {
  engine::ModelSettings model_settings;
  std::optional<engine::ModelSettings> base_model_settings;
  std::string cwd;
  std::string client_value;
  std::shared_ptr<SessionStore> store;
  std::shared_ptr<const AgentFactory> agent_factory;
  std::shared_ptr<const ModelInfoFetcher> model_info_fetcher;
  std::shared_ptr<const FolderCheck> folder_check;
  common::PermissionMode initial_permission_mode = common::PermissionMode::Ask;
  // The clock of the permission timeouts and the shutdown waits; nullptr: the system clock.
  base::async::Clock* clock = nullptr;
  // How long an unanswered permission question waits before it is denied.
  std::chrono::steady_clock::duration permission_timeout = std::chrono::seconds(600);
};

// The agent state behind its asynchronous lock; `state` is touched only by the lock's holder.
struct AgentCell {
  base::async::AsyncMutex mutex;
  engine::AgentState state;
};

// One open permission question.
struct PendingPermission {
  PermissionPrompt prompt;
  base::async::CancellationToken timeout;  // cancelled when the question is answered
  base::async::OneshotSender<common::PermissionDecision> answer;
};

class HubSession {
 public:
  explicit HubSession(std::string session_id) : id(std::move(session_id)) {}
  HubSession(const HubSession&) = delete;
  HubSession& operator=(const HubSession&) = delete;

  const std::string id;
  // Set once while the session is built, before it is shared; read-only afterwards.
  std::shared_ptr<AgentCell> agent;
  std::shared_ptr<engine::SharedModelSettings> agent_settings;
  std::shared_ptr<engine::PermissionState> permission_state;
  std::shared_ptr<engine::SnapshotSlot> snapshot;
  AssistantTokenHolder assistant_tool;

  mutable std::mutex meta_mutex;
  common::SessionMeta meta;
  mutable std::mutex settings_mutex;
  engine::ModelSettings settings;
  mutable std::mutex turn_mutex;
  std::optional<base::async::CancellationToken> turn;
  // Set, under the turn lock, when an eviction takes the session out: no turn starts after it.
  bool evicted = false;
  mutable std::mutex prompts_mutex;
  std::vector<PendingPermission> pending_prompts;
  mutable std::mutex partial_mutex;
  PartialReply partial_reply;
  mutable std::mutex usage_mutex;
  std::optional<common::ContextUsage> context_usage;
  // Every spawn and every cancellation of a usage update increments it; an update may only
  // broadcast while it still holds the value it was given.
  std::atomic<std::uint64_t> usage_generation{0};
  // A second handle of the newest update's token; cancelling it cuts its /tokenize wait short.
  mutable std::mutex usage_task_mutex;
  std::optional<base::async::CancellationToken> usage_task;
  base::async::AsyncMutex save_lock;
  // What the saves of this session have done, under its own lock: every request to save takes
  // the next number, and a write covers every request numbered up to what it read before taking
  // its snapshot, so requests that queue up behind a write are served by one write after it.
  mutable std::mutex saved_mutex;
  std::uint64_t save_requests = 0;
  std::uint64_t save_covered = 0;
  bool prune_requested = false;  // by a request not yet covered
  // The conversation and meta (updatedAt aside) the file holds since the newest write, and
  // whether that write applied the retention rules.
  std::shared_ptr<const engine::ConversationSnapshot> saved_snapshot;
  std::optional<common::SessionMeta> saved_meta;
  bool saved_pruned = false;
  mutable std::mutex activity_mutex;
  std::chrono::steady_clock::time_point last_activity = std::chrono::steady_clock::now();
};

class SessionHub {
 public:
  explicit SessionHub(HubSettings hub_settings);
  SessionHub(const SessionHub&) = delete;
  SessionHub& operator=(const SessionHub&) = delete;

  const HubSettings settings;
  base::async::Clock& clock() const;

  // The hub lock and what it guards.
  mutable std::mutex mutex;
  engine::ModelSettings current_model_settings;
  // Replaced, never changed in place: a broadcast (one per streamed delta of every session)
  // takes the current list under the lock without copying it.
  using Subscribers = std::vector<std::pair<std::uint64_t, std::shared_ptr<const HubEventSink>>>;
  std::shared_ptr<const Subscribers> subscribers = std::make_shared<const Subscribers>();
  std::map<std::string, std::shared_ptr<HubSession>> sessions;

  std::atomic<std::uint64_t> permission_counter{0};
  std::atomic<std::uint64_t> subscriber_counter{1};
};

using HubPtr = std::shared_ptr<SessionHub>;
using SessionPtr = std::shared_ptr<HubSession>;

HubPtr create_hub(HubSettings settings);

// Adds the sink and sends it "ready"; the subscription id (the first is 1).
std::uint64_t subscribe_client(const HubPtr& hub, HubEventSink sink);
void unsubscribe_client(const HubPtr& hub, std::uint64_t id);
// To every subscriber, outside every lock; sinks that refuse are dropped afterwards.
void broadcast(const HubPtr& hub, const ServerMessage& message);

SessionPtr find_session(const HubPtr& hub, std::string_view id);
// Builds a session (new, under a requested id, or adopting a stored meta) and inserts it; when
// the id is already open, the open session is returned and the new one dropped.
SessionPtr open_session(const HubPtr& hub, const std::string& cwd,
                        std::optional<common::SessionMeta> restored,
                        std::optional<std::string> requested_id);
// Denies the session's questions, cancels its turn and its usage update, removes it and
// announces session_closed. The file stays on disk.
void close_session(const HubPtr& hub, const SessionPtr& session);
// Closes all but the 12 most recently active idle sessions. Whether a session is idle is decided
// under its turn lock in the same step that takes it out, so a turn that starts meanwhile keeps
// its session open.
void evict_idle_sessions(const HubPtr& hub);
void set_api_key(const HubPtr& hub, std::string_view key);

engine::ModelSettings build_session_config(const SessionHub& hub, engine::ModelSettings settings,
                                           const std::string& session_id);
bool is_turn_running(const HubSession& session);
bool any_turn_running(const HubPtr& hub);
std::string session_model(const HubSession& session);
void touch_session(HubSession& session);
HubSessionInfo hub_session_info(const HubSession& session);
std::vector<PermissionPrompt> clone_permission_prompts(const std::vector<PendingPermission>& list);
std::shared_ptr<const engine::ConversationSnapshot> read_conversation_snapshot(
    const engine::SnapshotSlot& slot);
// System messages dropped, tool results redacted, the rest unchanged.
std::vector<common::ChatMessage> prepare_restored_messages(
    std::vector<common::ChatMessage> messages);

// ---- dispatch

using ReplyHandle = std::shared_ptr<const HubEventSink>;

// The hub's one entry for a client message (any JSON value); every answer is a ServerMessage,
// refusals to `reply` alone, state changes to every subscriber.
boost::asio::awaitable<void> dispatch_client_message(HubPtr hub, ReplyHandle reply,
                                                     base::Json message);

// The built-in folder check of a new session: "folder not found: {}", "folder outside home: {}";
// a folder holding U+0000 fails with base's path rule first.
tl::expected<void, std::string> check_work_folder(const std::string& folder);

// ---- turns

// Marks the session running and spawns the turn supervisor. The caller has checked that the
// text is not blank and that no turn runs. False, starting nothing, when an eviction has taken
// the session out meanwhile.
bool start_prompt_turn(const HubPtr& hub, const SessionPtr& session, std::string text);
// Cancels the running turn's token (it stays in place until the turn ends) and denies the
// session's open questions.
void abort_turn(const HubPtr& hub, const SessionPtr& session);

// ---- permission questions

// The session's permission callback: weak references only.
std::shared_ptr<const engine::PermissionRequestCallback> make_permission_callback(
    std::weak_ptr<SessionHub> hub, std::weak_ptr<HubSession> session);
boost::asio::awaitable<common::PermissionDecision> request_permission(
    std::weak_ptr<SessionHub> hub, std::weak_ptr<HubSession> session, engine::PermissionAsk ask,
    base::async::CancellationToken turn);
void resolve_permission(const HubPtr& hub, const SessionPtr& session, const std::string& id,
                        common::PermissionDecision decision);
void settle_pending_permissions(const HubPtr& hub, const SessionPtr& session,
                                common::PermissionDecision decision);
// Allows every pending question that auto mode would not have asked.
void allow_pending_permissions_for_auto_mode(const HubPtr& hub, const SessionPtr& session);

// ---- saving

// Writes the session (title on its first save that finds a user message) under its save lock.
// A failed write is logged and reported to the subscribers as an "error" message. Saves that
// queue up while another one runs are served by the one write that runs next, which reads the
// newest state; a save whose state the file already holds (and pruned, when `prune`) writes
// nothing. Either way, when it returns the file holds the state from the time of the call or a
// newer one, unless the write failed.
boost::asio::awaitable<void> persist_session(HubPtr hub, SessionPtr session, bool prune);
void save_in_background(const HubPtr& hub, const SessionPtr& session);
// The words of the first user message joined by single spaces, cut to 80 UTF-16 units; none
// when nothing is left.
std::optional<std::string> derive_session_title(std::string_view first_user_content);

// ---- context usage

// Supersedes a usage update in progress so that it sends nothing, and abandons its /tokenize
// request.
void cancel_context_usage_update(HubSession& session);
// Starts a usage update of an idle session: the texts of the next request are counted with the
// provider's /tokenize where possible, and the usage record is broadcast as a context_usage
// event, unless a turn or a newer update came first.
void spawn_context_usage_update(const HubPtr& hub, const SessionPtr& session);
boost::asio::awaitable<void> update_context_usage(HubPtr hub, SessionPtr session,
                                                  base::async::CancellationToken cancel,
                                                  std::uint64_t generation);

// ---- undo

// What undoing the agent's last file change answered.
struct UndoResult {
  bool ok = false;
  std::optional<std::string> path;
  std::string message;
};

inline constexpr std::string_view kNothingToUndo =
    "Nessuna modifica dell\u2019agente da annullare.";
inline constexpr std::string_view kUndoFileChanged =
    "Il file \u00e8 cambiato dopo l\u2019azione dell\u2019agente. Annullamento interrotto per non "
    "sovrascrivere modifiche pi\u00f9 recenti.";
inline constexpr std::string_view kUndoRestoreFailed = "Impossibile ripristinare il file: ";
inline constexpr std::string_view kUndoRestored = "Ripristinato ";

// Restores the newest journal record's file when it still holds exactly what the agent wrote;
// otherwise forgets the whole journal. Called with the agent lock held; blocking file work.
UndoResult undo_last_agent_change(engine::AgentState& agent);

// ---- shutdown

inline constexpr std::chrono::seconds kShutdownGrace{3};

// Brings one hub to rest: turns cancelled, questions denied, usage updates cancelled, a wait of
// at most `grace` for the turns (in steps of 25 ms), then every session saved with pruning. The
// saves are bounded by `save_limit`: a save still running then goes on detached.
boost::asio::awaitable<void> shutdown_hub(HubPtr hub, std::chrono::steady_clock::duration grace,
                                          std::chrono::steady_clock::duration save_limit);
// Every hub concurrently, each with a grace and a save limit of 3 seconds.
boost::asio::awaitable<void> shutdown_hubs(std::vector<HubPtr> hubs);

}  // namespace orvik::agent::hub
