#pragma once
// What the frontend sends the hub: a JSON object tagged by "type". Reading is lenient: missing
// keys take defaults, unknown keys are skipped, and the two answer fields never fail.
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include <tl/expected.hpp>

#include "agent/common/permission.hpp"
#include "base/json_fwd.hpp"

namespace orvik::agent::hub {

struct OpenSessionMessage {
  std::optional<std::string> request_id;
  std::optional<std::string> id;
  std::optional<std::string> cwd;
  std::optional<std::string> model;
  bool operator==(const OpenSessionMessage&) const = default;
};

struct ForgetSessionMessage {
  std::string session_id;
  bool operator==(const ForgetSessionMessage&) const = default;
};

struct PromptMessage {
  std::string session_id;
  std::string text;
  bool operator==(const PromptMessage&) const = default;
};

struct PermissionMessage {
  std::string session_id;
  std::string id;
  common::PermissionDecision allow = common::PermissionDecision::Deny;
  bool operator==(const PermissionMessage&) const = default;
};

struct AbortMessage {
  std::string session_id;
  bool operator==(const AbortMessage&) const = default;
};

struct SetPermissionModeMessage {
  std::string session_id;
  common::PermissionMode mode = common::PermissionMode::Ask;
  bool operator==(const SetPermissionModeMessage&) const = default;
};

struct SetModelMessage {
  std::string session_id;
  std::string model;
  bool operator==(const SetModelMessage&) const = default;
};

struct RevokePermissionsMessage {
  std::string session_id;
  bool operator==(const RevokePermissionsMessage&) const = default;
};

struct UndoLastChangeMessage {
  std::string session_id;
  bool operator==(const UndoLastChangeMessage&) const = default;
};

struct SetAuthMessage {
  std::string api_key;
  bool operator==(const SetAuthMessage&) const = default;
};

using ClientMessage =
    std::variant<OpenSessionMessage, ForgetSessionMessage, PromptMessage, PermissionMessage,
                 AbortMessage, SetPermissionModeMessage, SetModelMessage, RevokePermissionsMessage,
                 UndoLastChangeMessage, SetAuthMessage>;

// The ten "type" tags in variant order: "open_session" ... "set_auth".
inline constexpr std::string_view kClientMessageTypes[] = {"open_session",
                                                           "forget_session",
                                                           "prompt",
                                                           "permission",
                                                           "abort",
                                                           "set_permission_mode",
                                                           "set_model",
                                                           "revoke_permissions",
                                                           "undo_last_change",
                                                           "set_auth"};

// Decodes one message. Keys are visited in ascending byte order, so of two bad fields the one
// whose key sorts first is reported, e.g. "invalid type: integer `7`, expected a string".
tl::expected<ClientMessage, std::string> deserialize_client_message(const base::Json& value);

// true: Once; false: Deny; "session": Session; "always": Always; anything else: Deny.
common::PermissionDecision read_permission_decision(const base::Json& value);
// "edits": Edits; "auto": Auto; anything else: Ask.
common::PermissionMode read_permission_mode(const base::Json& value);

}  // namespace orvik::agent::hub
