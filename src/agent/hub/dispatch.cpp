// The hub's single entry for client messages: routing checks on the raw value, decoding, and
// the request carried out through the hub's operations. Refusals and session_opened go to the
// sender's reply handle; every change of state is broadcast.
#include <boost/asio/awaitable.hpp>

#include <nlohmann/json.hpp>

#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <cstdlib>
#include <exception>
#include <utility>

#include "agent/common/paths.hpp"
#include "agent/engine/tool_execution.hpp"
#include "agent/hub/client_message.hpp"
#include "agent/hub/session_agent.hpp"
#include "agent/hub/session_files.hpp"
#include "agent/hub/session_hub.hpp"
#include "base/async/runtime.hpp"
#include "base/fs.hpp"
#include "base/json.hpp"
#include "base/path_text.hpp"
#include "base/proxy_env.hpp"
#include "base/text.hpp"

namespace orvik::agent::hub {

namespace {

using base::Json;

constexpr std::string_view kUndoWhileRunning = "wait for the current turn before undoing a change";

// The types that need an open session. open_session and set_auth are absent because
// dispatch_client_message lets them past the session check.
constexpr std::array<std::string_view, 8> kSessionTypes = {
    "forget_session",      "prompt",    "permission",         "abort",
    "set_permission_mode", "set_model", "revoke_permissions", "undo_last_change"};

// Reads the raw value before decoding, so it has to accept anything: a value that is not an
// object, a missing key and a non-string member all give an empty string.
std::string string_member(const Json& message, const char* key) {
  if (!message.is_object()) return {};
  auto it = message.find(key);
  if (it == message.end() || !it->is_string()) return {};
  return it->get<std::string>();
}

std::optional<std::string> non_empty(std::string text) {
  if (text.empty()) return std::nullopt;
  return text;
}

// Prompts of the session that arrived after `known` was copied and are still open.
std::vector<PermissionPrompt> prompts_not_in(const HubSession& session,
                                             const std::vector<PermissionPrompt>& known) {
  std::vector<PermissionPrompt> out;
  // The lock covers only the comparison and the copying. The caller gets copies and can send them
  // without holding it.
  std::lock_guard lock(session.prompts_mutex);
  for (const auto& entry : session.pending_prompts) {
    bool seen = std::any_of(known.begin(), known.end(),
                            [&](const PermissionPrompt& p) { return p.id == entry.prompt.id; });
    if (!seen) out.push_back(entry.prompt);
  }
  return out;
}

void reply_session_opened(const ReplyHandle& reply, const SessionPtr& session,
                          std::optional<std::string> request_id) {
  SessionOpenedMessage opened;
  opened.request_id = std::move(request_id);
  opened.session_id = session->id;
  // Read once and used again below, so the running flag and the partial text in the reply agree
  // with each other.
  opened.running = is_turn_running(*session);
  auto snapshot = read_conversation_snapshot(*session->snapshot);
  opened.messages = common::copy_messages(snapshot->messages);
  opened.can_undo = snapshot->undo_available;
  {
    std::lock_guard lock(session->meta_mutex);
    opened.cwd = session->meta.cwd;
    opened.title = session->meta.title;
  }
  opened.model = session_model(*session);
  opened.permission_mode =
      session->permission_state ? session->permission_state->mode() : common::PermissionMode::Ask;
  // The partial reply is included only for a running turn; otherwise the field keeps its default.
  if (opened.running) {
    std::lock_guard lock(session->partial_mutex);
    opened.partial = session->partial_reply;
  }
  {
    std::lock_guard lock(session->prompts_mutex);
    opened.permissions = clone_permission_prompts(session->pending_prompts);
  }
  // No session lock is held while a sink runs. A question that arrived between the copy and
  // this reply was broadcast, possibly before the reply: it is sent again after it, so that
  // the client knows of it once it knows the session.
  std::vector<PermissionPrompt> known = opened.permissions;
  (*reply)(ServerMessage{std::move(opened)});
  // The ids sent with the reply are compared with those open now: if the reply held p1 and p1 and
  // p2 are pending, only p2 is sent.
  for (auto& prompt : prompts_not_in(*session, known)) {
    (*reply)(ServerMessage{PermissionRequestMessage{session->id, std::move(prompt)}});
  }
}

// Looks for the session in three places in turn: among the open ones, in the store, and last as a
// new session in a folder. Refusals carry the request id so the sender can match them to its
// request.
boost::asio::awaitable<void> open_requested_session(HubPtr hub, ReplyHandle reply,
                                                    OpenSessionMessage request) {
  std::optional<std::string> id = request.id;
  if (id && id->empty()) id.reset();
  std::optional<std::string> cwd = request.cwd;
  // Trimming only tests for a blank folder; a folder that is kept stays exactly as sent, since
  // spaces can belong to a path. The model name is stored trimmed.
  if (cwd && base::trim_text(*cwd).empty()) cwd.reset();
  std::optional<std::string> model;
  if (request.model) model = non_empty(base::trim_text(*request.model));

  SessionPtr session;
  if (id) session = find_session(hub, *id);
  if (!session && id) {
    std::optional<common::PersistedSession> stored;
    auto store = hub->settings.store;
    if (store) {
      try {
        // The lambda owns its copies of the store handle and the key, because it runs on another
        // thread while this coroutine is suspended.
        auto loading = base::async::run_blocking([store, key = *id] { return store->load(key); });
        stored = co_await std::move(loading);
      } catch (const std::exception&) {
        // A load that throws is treated like a session that is not stored.
        stored.reset();
      }
    }
    if (stored) {
      // Looked up again because another request may have opened the same id while the load was
      // suspended; a second session under that id is avoided.
      session = find_session(hub, *id);
      if (!session) {
        // A stored session reopens in its own folder; the cwd of the request is not used.
        const std::string folder = stored->meta.cwd;
        session = open_session(hub, folder, stored->meta, std::nullopt);
        // The stored conversation goes in only while the session holds fewer than two messages, so
        // a live one of five is kept. The snapshot gives a quick answer without the agent mutex;
        // the count is tested again under it because the state may change during the wait.
        if (read_conversation_snapshot(*session->snapshot)->messages.size() < 2) {
          auto locking = session->agent->mutex.lock();
          auto guard = co_await std::move(locking);
          if (session->agent->state.messages.size() < 2) {
            restore_conversation(session->agent->state, std::move(stored->messages),
                                 std::move(stored->compaction));
          }
        }
      }
    } else if (!cwd || !is_valid_session_id(*id)) {
      (*reply)(ErrorMessage{std::nullopt, request.request_id, "session not found: " + *id});
      // Refused when the id is neither open nor stored and there is no cwd, or the id is
      // malformed. With a cwd and a valid id, control goes on and opens a new session under that
      // id.
      co_return;
    }
  }
  if (!session) {
    const std::string folder = cwd ? *cwd : hub->settings.cwd;
    // A folder holding U+0000 is refused whichever check the hub has: the check would look at
    // the whole text, the session's tools at the part before the NUL.
    auto checked = base::check_path_text(folder, "cwd");
    if (checked) {
      // A check supplied by the hub's settings replaces check_work_folder rather than adding to
      // it.
      checked = hub->settings.folder_check ? (*hub->settings.folder_check)(folder)
                                           : check_work_folder(folder);
    }
    if (!checked) {
      (*reply)(ErrorMessage{std::nullopt, request.request_id, checked.error()});
      co_return;
    }
    // The load above may have suspended this coroutine since the last lookup, so the id is tried
    // once more before a session is created.
    if (id) session = find_session(hub, *id);
    if (!session) session = open_session(hub, folder, std::nullopt, id);
  }

  touch_session(*session);
  // The choice is applied before the reply is built, so that session_opened names the resulting
  // model. During a running turn the requested model is skipped and the reply shows the current
  // one.
  if (model && *model != session_model(*session) && !is_turn_running(*session)) {
    auto choosing = apply_model_choice(hub, session, *model);
    co_await std::move(choosing);
  }
  reply_session_opened(reply, session, request.request_id);
  broadcast(hub, SessionStateMessage{hub_session_info(*session)});
  // An update started during a turn would send nothing, because update_context_usage stops while
  // one is running. The last known usage is broadcast instead, if there is one.
  if (is_turn_running(*session)) {
    std::optional<common::ContextUsage> usage;
    {
      std::lock_guard lock(session->usage_mutex);
      usage = session->context_usage;
    }
    if (usage) broadcast(hub, EventMessage{session->id, common::ContextUsageEvent{*usage}});
  } else {
    spawn_context_usage_update(hub, session);
  }
  evict_idle_sessions(hub);
}

boost::asio::awaitable<void> undo_change(HubPtr hub, SessionPtr session) {
  // Advances the usage generation, so an update already under way finds itself out of date and
  // does not broadcast figures from before the undo.
  cancel_context_usage_update(*session);
  UndoResult outcome;
  bool available = false;
  {
    auto locking = session->agent->mutex.lock();
    auto guard = co_await std::move(locking);
    engine::AgentState& state = session->agent->state;
    // The file work runs on the blocking pool; the lock keeps every other user of the state
    // away meanwhile.
    auto undoing = base::async::run_blocking([&state] { return undo_last_agent_change(state); });
    // The worker uses the state by reference. That holds because this coroutine keeps the session
    // and the lock until the work is done.
    outcome = co_await std::move(undoing);
    // Read after the undo and still under the lock, so it tells whether the journal has entries
    // left. The broadcast waits until the lock is released.
    available = !state.undo_journal.empty();
  }
  broadcast(hub, UndoResultMessage{session->id, outcome.ok, std::move(outcome.path),
                                   std::move(outcome.message), available});
}

}  // namespace

tl::expected<void, std::string> check_work_folder(const std::string& folder) {
  if (auto usable = base::check_path_text(folder, "cwd"); !usable) return usable;
  struct stat st {};
  // stat follows symbolic links, so a link to a directory is accepted. A missing path and a plain
  // file give the same message.
  if (::stat(folder.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
    return tl::make_unexpected("folder not found: " + folder);
  }
  // FLATPAK_ID is set inside a Flatpak sandbox; only there must the folder also lie within the
  // home directory.
  if (base::process_env_var("FLATPAK_ID") &&
      !common::is_within_workspace_real(base::home_dir().string(), folder)) {
    return tl::make_unexpected("folder outside home: " + folder);
  }
  return {};
}

// Routing comes before decoding, so a message for a session that is not open gets that answer even
// when its fields are bad too. A value that is not an object has neither type nor session id and
// is refused the same way. The parameters are taken by value because they must outlive the
// suspensions.
boost::asio::awaitable<void> dispatch_client_message(HubPtr hub, ReplyHandle reply, Json message) {
  const std::string type = string_member(message, "type");
  const std::string sid = string_member(message, "sessionId");
  SessionPtr target = sid.empty() ? nullptr : find_session(hub, sid);

  if (type != "open_session" && type != "set_auth") {
    if (!target) {
      (*reply)(ErrorMessage{sid, std::nullopt, "session not open: " + sid});
      co_return;
    }
    if (std::find(kSessionTypes.begin(), kSessionTypes.end(), type) == kSessionTypes.end()) {
      (*reply)(ErrorMessage{sid, std::nullopt, "unknown message type: " + type});
      co_return;
    }
  }

  auto decoded = deserialize_client_message(message);
  // The session id is left out of the error when empty, which can happen here for open_session and
  // set_auth.
  if (!decoded) {
    (*reply)(ErrorMessage{non_empty(sid), std::nullopt, decoded.error()});
    co_return;
  }
  ClientMessage& msg = *decoded;

  if (auto* auth = std::get_if<SetAuthMessage>(&msg)) {
    set_api_key(hub, auth->api_key);
    co_return;
  }
  if (auto* open = std::get_if<OpenSessionMessage>(&msg)) {
    auto opening = open_requested_session(hub, reply, std::move(*open));
    co_await std::move(opening);
    co_return;
  }

  // target is not null from here on: the two types that may come without a session have returned,
  // and the others were refused above.
  touch_session(*target);
  if (std::holds_alternative<ForgetSessionMessage>(msg)) {
    if (is_turn_running(*target)) {
      (*reply)(ErrorMessage{sid, std::nullopt, std::string(kTurnAlreadyRunning)});
    } else {
      close_session(hub, target);
    }
  } else if (auto* prompt = std::get_if<PromptMessage>(&msg)) {
    // A blank prompt is dropped without an answer. Otherwise the text goes on untrimmed.
    if (base::trim_text(prompt->text).empty()) co_return;
    if (is_turn_running(*target)) {
      (*reply)(ErrorMessage{sid, std::nullopt, std::string(kTurnAlreadyRunning)});
    } else {
      // Starting can still fail after the running check, and the sender is then told that the
      // session is not open.
      if (!start_prompt_turn(hub, target, std::move(prompt->text))) {
        (*reply)(ErrorMessage{sid, std::nullopt, "session not open: " + sid});
      }
    }
  } else if (auto* answer = std::get_if<PermissionMessage>(&msg)) {
    resolve_permission(hub, target, answer->id, answer->allow);
  } else if (std::holds_alternative<AbortMessage>(msg)) {
    abort_turn(hub, target);
  } else if (auto* mode = std::get_if<SetPermissionModeMessage>(&msg)) {
    if (target->permission_state)
      set_session_permission_mode(*target->permission_state, mode->mode);
    // The new mode is stored before the questions already waiting are dealt with. Other modes
    // leave those questions open.
    if (mode->mode == common::PermissionMode::Auto) {
      allow_pending_permissions_for_auto_mode(hub, target);
    }
    broadcast(hub, PermissionModeMessage{sid, mode->mode});
  } else if (auto* model = std::get_if<SetModelMessage>(&msg)) {
    // The refusal carries the model in use, so the sender can show the right one again.
    if (is_turn_running(*target)) {
      (*reply)(ModelMessage{sid, session_model(*target), std::string(kTurnAlreadyRunning)});
    } else {
      auto choosing = apply_model_choice(hub, target, base::trim_text(model->model));
      co_await std::move(choosing);
    }
  } else if (std::holds_alternative<RevokePermissionsMessage>(msg)) {
    // Without a permission state the count is 0, and the broadcast still goes out with the mode
    // Ask.
    const std::uint64_t revoked =
        target->permission_state ? revoke_session_grants(*target->permission_state) : 0;
    broadcast(hub, PermissionsRevokedMessage{sid, revoked, common::PermissionMode::Ask});
  } else if (std::holds_alternative<UndoLastChangeMessage>(msg)) {
    if (is_turn_running(*target)) {
      (*reply)(ErrorMessage{sid, std::nullopt, std::string(kUndoWhileRunning)});
    } else {
      auto undoing = undo_change(hub, target);
      co_await std::move(undoing);
    }
  }
}

}  // namespace orvik::agent::hub
