/*
 * Keeps a hub's open sessions and its subscribers, and carries changes from one to the other as
 * messages. The session map, the subscriber list and the current model settings are shared under
 * the hub lock, while each session guards its own parts with separate locks. Slow or foreign work,
 * such as the agent factory and the sinks, runs after the hub lock is released, so code that comes
 * back to the map checks again that it still holds the session it started from. A session enters
 * the map only once fully built, and leaves it through close_session or evict_idle_sessions.
 */
#include "agent/hub/session_hub.hpp"

#include <algorithm>
#include <utility>

#include "agent/engine/secrets.hpp"
#include "agent/hub/session_files.hpp"
#include "base/async/clock.hpp"
#include "base/memory.hpp"
#include "base/text.hpp"

namespace orvik::agent::hub {

tl::expected<void, std::string> FileSessionStore::save(common::PersistedSession& session,
                                                       bool prune) {
  // The save stamps the caller's record with a new updated_at even if the write then fails; the
  // returned path is not passed on.
  auto saved = save_session_file(session, base_, prune);
  if (!saved) return tl::make_unexpected(std::move(saved.error()));
  return {};
}

std::optional<common::PersistedSession> FileSessionStore::load(std::string_view id) {
  return load_session_file(id, base_);
}

// The second initializer reads the member, not the parameter, which has been moved from by then.
// This relies on `settings` being declared before `current_model_settings`. The former keeps the
// starting values, the latter changes later.
SessionHub::SessionHub(HubSettings hub_settings)
    : settings(std::move(hub_settings)), current_model_settings(settings.model_settings) {}

// The configured clock is a plain pointer that the hub does not own, so it must outlive the hub.
base::async::Clock& SessionHub::clock() const {
  return settings.clock ? *settings.clock : base::async::system_clock();
}

HubPtr create_hub(HubSettings settings) {
  return std::make_shared<SessionHub>(std::move(settings));
}

// The sink is added and the session list read under one hold of the lock, so a session inserted
// later is not in "ready" but its broadcasts reach the sink. Since "ready" is sent after the lock
// is released, a concurrent broadcast can arrive before it.
std::uint64_t subscribe_client(const HubPtr& hub, HubEventSink sink,
                               const std::function<void(std::uint64_t)>& subscribed) {
  const std::uint64_t id = hub->subscriber_counter.fetch_add(1);
  auto shared = std::make_shared<const HubEventSink>(std::move(sink));
  ReadyMessage ready;
  {
    std::lock_guard lock(hub->mutex);
    // The list is copied, extended and swapped in, so a broadcast that is walking the old one is
    // not disturbed.
    auto next = std::make_shared<SessionHub::Subscribers>(*hub->subscribers);
    next->emplace_back(id, shared);
    hub->subscribers = std::move(next);
    ready.model = hub->current_model_settings.model;
    ready.cwd = hub->settings.cwd;
    // hub_session_info takes session locks while the hub lock is held, which is the permitted
    // order.
    for (const auto& [sid, session] : hub->sessions)
      ready.sessions.push_back(hub_session_info(*session));
  }
  // The caller learns the id before "ready" goes out. Both calls run without the hub lock, so they
  // may call back into the hub. The sink's answer to "ready" is not looked at here.
  if (subscribed) subscribed(id);
  (*shared)(ServerMessage{std::move(ready)});
  return id;
}

namespace {

// Drops the subscribers `gone` names; under the hub lock.
void drop_subscribers(SessionHub& hub, const std::vector<std::uint64_t>& gone) {
  // Ids that are no longer in the list are ignored, so dropping a subscriber twice does no harm.
  auto next = std::make_shared<SessionHub::Subscribers>(*hub.subscribers);
  std::erase_if(*next, [&](const auto& entry) {
    return std::find(gone.begin(), gone.end(), entry.first) != gone.end();
  });
  hub.subscribers = std::move(next);
}

}  // namespace

// A broadcast that took the list earlier can still call the sink after this returns.
void unsubscribe_client(const HubPtr& hub, std::uint64_t id) {
  std::lock_guard lock(hub->mutex);
  drop_subscribers(*hub, {id});
}

void broadcast(const HubPtr& hub, const ServerMessage& message) {
  // Holding the list also keeps its sinks alive, even if one is unsubscribed during the loop.
  std::shared_ptr<const SessionHub::Subscribers> current;
  {
    std::lock_guard lock(hub->mutex);
    current = hub->subscribers;
  }
  std::vector<std::uint64_t> gone;
  for (const auto& [id, sink] : *current) {
    if (!(*sink)(message)) gone.push_back(id);
  }
  if (gone.empty()) return;
  // The lock is taken anew and the list of this moment is filtered, not the one walked above, so
  // subscribers added meanwhile are kept.
  std::lock_guard lock(hub->mutex);
  drop_subscribers(*hub, gone);
}

SessionPtr find_session(const HubPtr& hub, std::string_view id) {
  std::lock_guard lock(hub->mutex);
  // The map's default ordering looks up only std::string keys, hence the temporary.
  auto it = hub->sessions.find(std::string(id));
  return it == hub->sessions.end() ? nullptr : it->second;
}

// Works on its own copy of the settings, so the hub's record does not pick up one session's
// header.
engine::ModelSettings build_session_config(const SessionHub& hub, engine::ModelSettings settings,
                                           const std::string& session_id) {
  settings.session_header = session_id;
  settings.client_header = hub.settings.client_value;
  settings.remote_token_counting = true;
  return settings;
}

// Builds the whole session without the hub lock and takes it only to read the current settings and
// to insert. Two calls with the same id may therefore both build one; the later insertion loses
// and gets the session already there.
SessionPtr open_session(const HubPtr& hub, const std::string& cwd,
                        std::optional<common::SessionMeta> restored,
                        std::optional<std::string> requested_id) {
  engine::ModelSettings current;
  {
    std::lock_guard lock(hub->mutex);
    current = hub->current_model_settings;
  }
  const std::string now = base::utc_timestamp_millis();
  common::SessionMeta meta;
  const bool was_restored = restored.has_value();
  if (restored) {
    meta = std::move(*restored);
  } else {
    meta.id = requested_id ? *requested_id : new_session_id();
    meta.cwd = cwd;
    meta.created_at = now;
    meta.updated_at = now;
  }
  // A restored session also takes the hub's current model, not the one it was stored with.
  meta.model = current.model;
  engine::ModelSettings record = build_session_config(*hub, current, meta.id);

  auto session = std::make_shared<HubSession>(meta.id);
  AgentRequest request;
  request.settings = record;
  request.session_id = meta.id;
  // The agent works in the folder passed in, while a restored meta keeps the folder it was stored
  // with.
  request.cwd = cwd;
  // The callback needs the session to refer to, so the session object is made before its agent.
  request.permission_callback = make_permission_callback(hub, session);
  request.permission_mode = common::PermissionMode::Ask;
  SessionAgent built = (*hub->settings.agent_factory)(std::move(request));
  // The agent is requested in ask mode, and only a new session is then moved to the configured
  // mode. A restored one starts by asking, whatever the hub's setting.
  if (hub->settings.initial_permission_mode != common::PermissionMode::Ask && !was_restored &&
      built.permission_state) {
    built.permission_state->set_mode(hub->settings.initial_permission_mode);
  }

  session->agent = std::make_shared<AgentCell>();
  session->agent->state = std::move(built.state);
  // Read from the state in its final place, after the move above. The handles for settings,
  // permissions and snapshot are shared with the agent, so they can be used without waiting for
  // the agent lock that a turn holds throughout.
  session->agent_settings = session->agent->state.model_settings;
  session->permission_state = built.permission_state;
  session->snapshot = session->agent->state.snapshot;
  session->assistant_tool = std::move(built.assistant_tool);
  session->meta = std::move(meta);
  session->settings = std::move(record);

  std::lock_guard lock(hub->mutex);
  // emplace leaves an existing entry untouched, and the returned iterator then points to it.
  auto [it, inserted] = hub->sessions.emplace(session->id, session);
  return it->second;
}

void close_session(const HubPtr& hub, const SessionPtr& session) {
  // A turn left running on a closed session could no longer be aborted, answered or saved by
  // anyone: it is stopped like an abort and ends through its own closing steps.
  abort_turn(hub, session);
  cancel_context_usage_update(*session);
  {
    std::lock_guard lock(hub->mutex);
    auto it = hub->sessions.find(session->id);
    // The pointer is compared as well as the id, so another session opened under the same id stays
    // in the map.
    if (it != hub->sessions.end() && it->second == session) hub->sessions.erase(it);
  }
  // broadcast takes the hub lock itself, and the mutex is not recursive, so the block above must
  // have ended.
  broadcast(hub, SessionClosedMessage{session->id});
  base::release_free_memory_soon();  // its conversation is gone
}

// Works in two passes: the first collects the idle sessions under the hub lock, the second removes
// the surplus one at a time and announces each without any lock held.
void evict_idle_sessions(const HubPtr& hub) {
  std::vector<std::pair<std::chrono::steady_clock::time_point, SessionPtr>> idle;
  {
    std::lock_guard lock(hub->mutex);
    for (const auto& [id, session] : hub->sessions) {
      if (is_turn_running(*session)) continue;
      bool waiting = false;
      {
        std::lock_guard prompts(session->prompts_mutex);
        // A session with an unanswered question is not idle, even without a turn.
        waiting = !session->pending_prompts.empty();
      }
      if (waiting) continue;
      std::lock_guard activity(session->activity_mutex);
      idle.emplace_back(session->last_activity, session);
    }
  }
  std::stable_sort(idle.begin(), idle.end(),
                   [](const auto& a, const auto& b) { return a.first > b.first; });
  // With 15 idle sessions, sorted by latest activity, those at 12, 13 and 14 go; with 12 or fewer
  // the loop does not run.
  for (std::size_t i = kMaxIdleSessions; i < idle.size(); ++i) {
    const SessionPtr& session = idle[i].second;
    // A turn may have started since the look above: the session is taken out only while its
    // turn lock shows none, and start_prompt_turn refuses it from then on.
    bool taken = false;
    {
      std::lock_guard lock(hub->mutex);
      std::lock_guard turn(session->turn_mutex);
      auto it = hub->sessions.find(session->id);
      if (!session->turn && it != hub->sessions.end() && it->second == session) {
        session->evicted = true;
        hub->sessions.erase(it);
        taken = true;
      }
    }
    if (!taken) continue;
    // No turn is left to abort here, so only open questions and the usage update need ending.
    settle_pending_permissions(hub, session, common::PermissionDecision::Deny);
    cancel_context_usage_update(*session);
    broadcast(hub, SessionClosedMessage{session->id});
  }
}

void set_api_key(const HubPtr& hub, std::string_view key) {
  const std::string k = base::trim_text(key);
  // A blank key is ignored, so this call cannot clear the key.
  if (k.empty()) return;
  std::vector<SessionPtr> sessions;
  {
    std::lock_guard lock(hub->mutex);
    hub->current_model_settings.api_key = k;
    // Only the pointers are collected here; the loop below can then take session locks and call
    // the tool holders without the hub lock.
    for (const auto& [id, session] : hub->sessions) sessions.push_back(session);
  }
  for (const auto& session : sessions) {
    {
      // The key lives in several places: the session's own record, the settings shared with its
      // agent, and the assistant tool. Each has to be updated, or that part would go on using the
      // old key.
      std::lock_guard lock(session->settings_mutex);
      session->settings.api_key = k;
    }
    if (session->agent_settings) {
      // The shared settings are replaced as a whole: a copy is taken, its key changed and the copy
      // put back.
      engine::ModelSettings next = session->agent_settings->snapshot();
      next.api_key = k;
      session->agent_settings->replace(std::move(next));
    }
    if (session->assistant_tool) session->assistant_tool(k);
  }
}

bool any_turn_running(const HubPtr& hub) {
  std::lock_guard lock(hub->mutex);
  return std::any_of(hub->sessions.begin(), hub->sessions.end(),
                     [](const auto& entry) { return is_turn_running(*entry.second); });
}

bool is_turn_running(const HubSession& session) {
  std::lock_guard lock(session.turn_mutex);
  // The token stays set after an abort until the turn has ended, so a turn that is winding down
  // still counts as running.
  return session.turn.has_value();
}

std::string session_model(const HubSession& session) {
  std::lock_guard lock(session.settings_mutex);
  return session.settings.model;
}

void touch_session(HubSession& session) {
  std::lock_guard lock(session.activity_mutex);
  // A steady clock keeps the eviction order right when the system time is changed.
  session.last_activity = std::chrono::steady_clock::now();
}

HubSessionInfo hub_session_info(const HubSession& session) {
  HubSessionInfo info;
  // Held to the end, with the other locks taken one by one inside it in the order the header lays
  // down. The turn and the questions are read at slightly different moments, so the two values may
  // not belong together.
  std::lock_guard meta(session.meta_mutex);
  info.session_id = session.id;
  info.cwd = session.meta.cwd;
  {
    std::lock_guard settings(session.settings_mutex);
    info.model = session.settings.model;
  }
  info.title = session.meta.title;
  // Without a recorded time the field stays unset instead of being sent as an empty text.
  if (!session.meta.updated_at.empty()) info.updated_at = session.meta.updated_at;
  {
    std::lock_guard turn(session.turn_mutex);
    info.running = session.turn.has_value();
  }
  {
    std::lock_guard prompts(session.prompts_mutex);
    info.waiting = session.pending_prompts.size();
  }
  return info;
}

// Takes no lock: a caller passing a session's pending questions must hold its prompts lock. Only
// the prompts are copied; the timeout tokens and answer channels stay with the session.
std::vector<PermissionPrompt> clone_permission_prompts(const std::vector<PendingPermission>& list) {
  std::vector<PermissionPrompt> out;
  out.reserve(list.size());
  for (const auto& entry : list) out.push_back(entry.prompt);
  return out;
}

std::shared_ptr<const engine::ConversationSnapshot> read_conversation_snapshot(
    const engine::SnapshotSlot& slot) {
  // An empty slot gives an empty conversation, so callers need no null check.
  auto current = slot.load();
  return current ? current : std::make_shared<const engine::ConversationSnapshot>();
}

std::vector<common::ChatMessage> prepare_restored_messages(
    std::vector<common::ChatMessage> messages) {
  std::vector<common::ChatMessage> out;
  out.reserve(messages.size());
  for (auto& message : messages) {
    // The agent that receives these messages already holds its own system prompt; keeping the
    // stored one would give it two.
    if (message.role == common::ChatRole::System) continue;
    if (message.role == common::ChatRole::Tool) {
      // Only tool output is redacted; user and assistant messages pass through unchanged and in
      // order.
      message.content = engine::redact_secrets(std::move(message.content));
    }
    out.push_back(std::move(message));
  }
  return out;
}

}  // namespace orvik::agent::hub
