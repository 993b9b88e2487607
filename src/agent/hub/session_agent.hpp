#pragma once
// A session's agent state: how it is made, how a stored conversation goes back into it, how
// the permission mode and the session grants change, and how the session's model is switched.
#include <boost/asio/awaitable.hpp>

#include <exception>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <tl/expected.hpp>

#include "agent/common/conversation.hpp"
#include "agent/common/permission.hpp"
#include "agent/engine/agent.hpp"
#include "agent/engine/model_settings.hpp"
#include "agent/engine/permission_state.hpp"
#include "agent/hub/session_hub.hpp"

namespace orvik::agent::hub {

inline constexpr std::string_view kTurnAlreadyRunning = "a turn is already running";
inline constexpr std::string_view kTurnRunningSwitchRefusal =
    "A turn is running: switch the model once it ends.";
inline constexpr std::string_view kModelNotSupported = "model choice not supported by this Kelvo";

// Builds the permission gate that the turn loop consults, over the session's permission state.
using PermissionGateBuilder = std::function<std::shared_ptr<engine::PermissionGate>(
    std::shared_ptr<engine::PermissionState>)>;

struct AgentConfig {
  engine::ModelSettings settings;
  std::optional<std::string> cwd;
  std::optional<engine::ToolList> tools;      // absent: the built-in set
  std::optional<std::string> system_prompt;   // absent: built
  std::optional<std::string> prompt_section;  // ignored with a ready prompt
  std::optional<std::filesystem::path> allowlist_dir;
  std::shared_ptr<const engine::PermissionRequestCallback> permission_callback;
  bool persistent_grants = false;
  common::PermissionMode permission_mode = common::PermissionMode::Ask;
  // Absent: the engine's session gate.
  PermissionGateBuilder gate;
  // How file edits resolve their path (the tools' workspace guard); absent: no edit can be
  // undone.
  engine::EditPathGuard edit_path_guard;
};

// The state with its first system message and its first published snapshot. Cannot fail.
SessionAgent create_agent_state(AgentConfig config);

// Called with the agent lock held, on an agent that holds only its system prompt.
void restore_conversation(engine::AgentState& agent, std::vector<common::ChatMessage> messages,
                          std::optional<common::CompactionState> compaction);

void set_session_permission_mode(engine::PermissionState& state, common::PermissionMode mode);
// Empties the session grants and sets the mode to ask; the number of grants removed.
std::uint64_t revoke_session_grants(engine::PermissionState& state);

tl::expected<void, std::string> switch_agent_model(engine::AgentState& agent,
                                                   engine::ModelSettings settings);

// Asks the model server about the model, switches the session to it and reports with "model"
// messages to every subscriber. `requested` is trimmed and may be empty (the base model).
boost::asio::awaitable<void> apply_model_choice(HubPtr hub, SessionPtr session,
                                                std::string requested);

// The built-in /models lookup: every failure gives a ModelInfo without fields.
boost::asio::awaitable<engine::ModelInfo> fetch_model_info(engine::ModelSettings settings);

// The text of a caught failure: its message, or "the agent stopped unexpectedly".
std::string panic_payload_text(const std::exception_ptr& error);

}  // namespace orvik::agent::hub
