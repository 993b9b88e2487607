#pragma once
// Everything the hub tells the frontend: one compact JSON object per message, "type" first,
// the other members in a fixed order, absent optionals left out (a present empty text is kept).
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <tl/expected.hpp>

#include "agent/common/agent_event.hpp"
#include "agent/common/conversation.hpp"
#include "agent/common/permission.hpp"

namespace orvik::agent::hub {

inline constexpr std::uint32_t kProtocolVersion = 4;

// One open session as listed to the frontend.
struct HubSessionInfo {
  std::string session_id;
  std::string cwd;
  std::string model;
  std::optional<std::string> title;
  std::optional<std::string> updated_at;
  bool running = false;
  std::uint64_t waiting = 0;  // unanswered permission questions

  bool operator==(const HubSessionInfo&) const = default;
};

// One unanswered permission question.
struct PermissionPrompt {
  std::string id;
  std::string tool;
  std::string description;
  common::PermissionRequest impact;
  std::optional<std::string> session_scope;
  std::optional<std::string> persistent_scope;

  bool operator==(const PermissionPrompt&) const = default;
};

// The reply of the running turn streamed so far.
struct PartialReply {
  std::string reasoning;
  std::string text;

  bool operator==(const PartialReply&) const = default;
};

struct ReadyMessage {  // protocolVersion is always kProtocolVersion
  std::string model;
  std::string cwd;
  std::vector<HubSessionInfo> sessions;
};

struct SessionOpenedMessage {
  std::optional<std::string> request_id;
  std::string session_id;
  std::string cwd;
  std::string model;
  common::PermissionMode permission_mode = common::PermissionMode::Ask;
  std::optional<std::string> title;
  std::vector<common::ChatMessage> messages;
  bool running = false;
  std::optional<PartialReply> partial;
  std::vector<PermissionPrompt> permissions;
  bool can_undo = false;
};

struct SessionStateMessage {
  HubSessionInfo session;
};

struct SessionClosedMessage {
  std::string session_id;
};

struct EventMessage {
  std::string session_id;
  common::AgentEvent event;
};

// The prompt's members follow sessionId directly: one flat object.
struct PermissionRequestMessage {
  std::string session_id;
  PermissionPrompt prompt;
};

struct PermissionClosedMessage {
  std::string session_id;
  std::string id;
};

struct PermissionModeMessage {
  std::string session_id;
  common::PermissionMode mode = common::PermissionMode::Ask;
};

struct ModelMessage {
  std::string session_id;
  std::string model;
  std::optional<std::string> error;
};

struct PermissionsRevokedMessage {
  std::string session_id;
  std::uint64_t revoked = 0;
  common::PermissionMode mode = common::PermissionMode::Ask;
};

struct UndoStateMessage {
  std::string session_id;
  bool available = false;
};

struct UndoResultMessage {
  std::string session_id;
  bool ok = false;
  std::optional<std::string> path;
  std::string message;
  bool available = false;
};

struct ErrorMessage {
  std::optional<std::string> session_id;
  std::optional<std::string> request_id;
  std::string message;
};

using ServerMessage =
    std::variant<ReadyMessage, SessionOpenedMessage, SessionStateMessage, SessionClosedMessage,
                 EventMessage, PermissionRequestMessage, PermissionClosedMessage,
                 PermissionModeMessage, ModelMessage, PermissionsRevokedMessage, UndoStateMessage,
                 UndoResultMessage, ErrorMessage>;

// The wire tag: "ready", "session_opened", ... "error".
std::string_view server_message_type(const ServerMessage& message);

// The compact JSON text, or the JSON writer's failure.
tl::expected<std::string, std::string> serialize_server_message(const ServerMessage& message);

}  // namespace orvik::agent::hub
