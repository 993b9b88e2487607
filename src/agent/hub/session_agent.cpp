/*
 * Builds the agent state behind a hub session, refills it from a saved conversation and changes
 * its model. create_agent_state comes first and leaves exactly one message, the system prompt;
 * restore_conversation appends to that and relies on the count to accept a compaction. A model
 * change runs through apply_model_choice, which looks the model up, may refuse it, switches the
 * agent under its mutex, then updates the session's records and tells the clients.
 */
#include "agent/hub/session_agent.hpp"

#include <nlohmann/json.hpp>

#include <cctype>
#include <filesystem>
#include <utility>

#include "agent/engine/agent_http_client.hpp"
#include "agent/engine/permission_gate.hpp"
#include "agent/engine/stream_client.hpp"
#include "agent/engine/system_prompt.hpp"
#include "agent/tools/tool_provider.hpp"
#include "base/json.hpp"
#include "base/text.hpp"

namespace orvik::agent::hub {

namespace {

// Limits the whole request, since a model change without a configured fetcher waits for this
// lookup before it is answered.
constexpr auto kModelLookupTimeout = std::chrono::seconds(3);

// The error_code overload makes a failure, such as a deleted working directory, an empty text
// instead of an exception.
std::string current_directory_text() {
  std::error_code ec;
  auto dir = std::filesystem::current_path(ec);
  if (ec) return {};
  return base::sanitize_utf8(dir.string());
}

// Takes unsigned char because std::isalnum is undefined for negative values, which bytes of 0x80
// and above could be as plain char.
bool is_unreserved(unsigned char c) {
  return std::isalnum(c) != 0 || c == '-' || c == '_' || c == '.' || c == '!' || c == '~' ||
         c == '*' || c == '\'' || c == '(' || c == ')';
}

// An empty name or "default" adds no query. Otherwise each byte outside the unreserved set becomes
// % and two hex digits, high half first: "a/b:c" gives "?model=a%2Fb%3Ac".
std::string model_query(const std::string& model) {
  if (model.empty() || model == "default") return {};
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out = "?model=";
  for (unsigned char c : model) {
    if (is_unreserved(c)) {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 0xF];
    }
  }
  return out;
}

// Changes nothing in the session: the message pairs the model from session_model, not the
// requested one, with the reason.
void refuse_model(const HubPtr& hub, const SessionPtr& session, std::string text) {
  broadcast(hub, ModelMessage{session->id, session_model(*session), std::move(text)});
}

}  // namespace

SessionAgent create_agent_state(AgentConfig config) {
  SessionAgent out;
  engine::AgentState& state = out.state;
  state.cwd = config.cwd ? *config.cwd : current_directory_text();
  state.workspace_root = state.cwd;
  // Only an absent list falls back to the default tools; a present but empty one is kept as it is.
  state.tools =
      config.tools ? std::move(*config.tools) : tools::LocalToolProvider().default_tools();
  // One permission state is shared by the returned struct, the agent state and the gate, so a mode
  // change or a revocation made through any of them acts on the same object.
  out.permission_state = std::make_shared<engine::PermissionState>(
      state.cwd, std::move(config.allowlist_dir), std::move(config.permission_callback),
      config.persistent_grants, config.permission_mode);
  state.permissions = out.permission_state;
  state.gate = config.gate ? config.gate(out.permission_state)
                           : std::make_shared<engine::SessionPermissionGate>(out.permission_state);
  state.model_settings = std::make_shared<engine::SharedModelSettings>(std::move(config.settings));
  state.edit_path_guard = std::move(config.edit_path_guard);
  state.snapshot = std::make_shared<engine::SnapshotSlot>();

  common::ChatMessage system;
  system.role = common::ChatRole::System;
  if (config.system_prompt) {
    state.prompt_extra.fixed = true;
    // Copied here before the next line moves the text out; the other order would store a
    // moved-from string.
    state.prompt_extra.text = config.system_prompt;
    system.content = std::move(*config.system_prompt);
  } else {
    state.prompt_extra.text = std::move(config.prompt_section);
    // Reads the state, so the fields above, the extra section included, have to be filled in
    // before this call.
    system.content = engine::refresh_system_prompt(state);
  }
  state.messages.push_back(common::share_message(std::move(system)));
  engine::publish_conversation_snapshot(state);
  return out;
}

void restore_conversation(engine::AgentState& agent, std::vector<common::ChatMessage> messages,
                          std::optional<common::CompactionState> compaction) {
  std::vector<common::ChatMessage> restored = prepare_restored_messages(std::move(messages));
  // Counted after preparation, so the compaction's count is checked against the list that is
  // really appended.
  const std::size_t n = restored.size();
  bool take = false;
  if (compaction && agent.messages.size() == 1 && !base::trim_text(compaction->summary).empty()) {
    const std::uint64_t c = compaction->message_count;
    // The count must leave at least one message after it, and that message must not be a tool
    // result, which would be cut off from the call it answers. With n = 10, c = 4 passes if
    // restored[4] is no tool message, while 0 and 10 fail; testing c < n first keeps the index in
    // range.
    take = c >= 1 && c < n && restored[c].role != common::ChatRole::Tool;
  }
  // Runs after the checks, which need the agent's original message count and the roles still
  // unmoved. The messages are appended in full even when the compaction is dropped.
  for (auto& m : restored) agent.messages.push_back(common::share_message(std::move(m)));
  if (take) agent.compaction = std::move(compaction);
  engine::publish_conversation_snapshot(agent);
}

void set_session_permission_mode(engine::PermissionState& state, common::PermissionMode mode) {
  state.set_mode(mode);
}

std::uint64_t revoke_session_grants(engine::PermissionState& state) { return state.revoke(); }

tl::expected<void, std::string> switch_agent_model(engine::AgentState& agent,
                                                   engine::ModelSettings settings) {
  // Refuses before anything is changed. apply_model_choice holds the agent's mutex around this
  // call.
  if (agent.turn_running) return tl::make_unexpected(std::string(kTurnRunningSwitchRefusal));
  // Compared before replace() overwrites the old name. The reset values were gathered for the old
  // model; a change of other settings under the same name keeps them.
  if (settings.model != agent.model_settings->snapshot().model) {
    agent.calibration.reset();
    agent.prompt_overhead = 0;
    agent.counting.tokenizer.reset();
  }
  agent.model_settings->replace(std::move(settings));
  return {};
}

// Failures come back inside ModelInfo. No reply, or a body that is not JSON, gives an empty
// result; status 404 with {"error":{"message":"gone"}} gives error = "gone", while
// {"error":"gone"} gives an empty result because error is no object.
boost::asio::awaitable<engine::ModelInfo> fetch_model_info(engine::ModelSettings settings) {
  engine::ModelInfo none;
  base::HttpRequest request(
      "GET", engine::provider_url(settings, "/models") + model_query(settings.model));
  request.headers = engine::build_provider_headers(settings, false);
  request.total_timeout =
      std::chrono::duration_cast<std::chrono::milliseconds>(kModelLookupTimeout);
  auto sending = engine::shared_http_client().send(std::move(request));
  auto reply = co_await std::move(sending);
  if (!reply) co_return none;
  auto body = base::parse_json(reply->body);
  if (!body) co_return none;
  if (reply->status >= 200 && reply->status <= 299) {
    co_return engine::parse_model_info(*body, settings.model);
  }
  if (body->is_object()) {
    auto error = body->find("error");
    if (error != body->end() && error->is_object()) {
      auto message = error->find("message");
      if (message != error->end() && message->is_string()) {
        none.error = message->get<std::string>();
      }
    }
  }
  co_return none;
}

// The parameters are taken by value so that they outlive the suspensions below.
boost::asio::awaitable<void> apply_model_choice(HubPtr hub, SessionPtr session,
                                                std::string requested) {
  std::string token;
  {
    // The key is copied in a block of its own so that the hub's mutex is not held across a
    // co_await.
    std::lock_guard lock(hub->mutex);
    token = hub->current_model_settings.api_key;
  }
  // Starts from the configured settings, not from an earlier choice; only the key is the current
  // one. An empty request therefore goes back to the configured model.
  engine::ModelSettings next = hub->settings.base_model_settings
                                   ? *hub->settings.base_model_settings
                                   : hub->settings.model_settings;
  next.api_key = token;
  if (!requested.empty()) next.model = requested;

  engine::ModelInfo info;
  if (hub->settings.model_info_fetcher) {
    auto asking = (*hub->settings.model_info_fetcher)(next);
    info = co_await std::move(asking);
  } else {
    auto asking = fetch_model_info(next);
    info = co_await std::move(asking);
  }

  if (info.error) {
    refuse_model(hub, session, *info.error);
    co_return;
  }
  // A name with a colon needs the lookup to confirm that exact id: "a:b" is refused when the id is
  // "a" or absent, so a failed lookup refuses it too. A name without a colon goes on with an empty
  // result.
  if (requested.find(':') != std::string::npos && (!info.id || *info.id != requested)) {
    refuse_model(hub, session, std::string(kModelNotSupported));
    co_return;
  }
  // Checked after the lookup because a turn may have started meanwhile. switch_agent_model checks
  // again under the agent's mutex, for a turn that starts while this waits for the lock.
  if (is_turn_running(*session)) {
    refuse_model(hub, session, std::string(kTurnAlreadyRunning));
    co_return;
  }
  engine::ModelSettings limited = engine::apply_model_limits(next, info);
  cancel_context_usage_update(*session);

  tl::expected<void, std::string> switched;
  {
    // The guard ends with this block, so the agent's mutex is free before the metadata and
    // settings mutexes are taken one after the other.
    auto locking = session->agent->mutex.lock();
    auto guard = co_await std::move(locking);
    switched =
        switch_agent_model(session->agent->state, build_session_config(*hub, limited, session->id));
  }
  if (!switched) {
    refuse_model(hub, session, switched.error());
    co_return;
  }
  {
    std::lock_guard lock(session->meta_mutex);
    session->meta.model = limited.model;
  }
  {
    std::lock_guard lock(session->settings_mutex);
    // The session's record keeps its session and client values and exact counting.
    session->settings = build_session_config(*hub, limited, session->id);
  }
  // Sent once the agent and both records hold the new model and no lock is held here.
  broadcast(hub, ModelMessage{session->id, limited.model, std::nullopt});
  broadcast(hub, SessionStateMessage{hub_session_info(*session)});
  spawn_context_usage_update(hub, session);
}

// Rethrowing is how the stored exception's type is found. A null pointer, or a thrown value that
// is neither a std::exception nor a string, falls through to the fixed text.
std::string panic_payload_text(const std::exception_ptr& error) {
  try {
    if (error) std::rethrow_exception(error);
  } catch (const std::exception& e) {
    return e.what();
  } catch (const std::string& s) {
    return s;
  } catch (const char* s) {
    return s;
  } catch (...) {
  }
  return "the agent stopped unexpectedly";
}

}  // namespace orvik::agent::hub
