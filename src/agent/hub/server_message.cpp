/*
 * Turns a hub message into compact JSON text. serialize_server_message starts an ordered object
 * with the type word, which server_message_type looks up by the variant's index, then std::visit
 * calls the write_members overload for the alternative held. The overloads append to the same
 * object, so the order of their statements is the member order on the wire. Small helpers keep the
 * session listing, the prompt members and the treatment of absent optionals the same across
 * messages.
 */
#include "agent/hub/server_message.hpp"

#include <array>
#include <exception>

#include "base/json.hpp"

namespace orvik::agent::hub {

namespace {

using base::OrderedJson;
using common::permission_mode_word;

// Entry i names alternative i of ServerMessage, so both lists must change together: index 4 is
// EventMessage and gives "event". The size comes from the variant, so a surplus word fails to
// compile, but a missing one compiles and leaves an empty type.
constexpr std::array<std::string_view, std::variant_size_v<ServerMessage>> kTypes = {
    "ready", "session_opened",      "session_state",     "session_closed",
    "event", "permission_request",  "permission_closed", "permission_mode",
    "model", "permissions_revoked", "undo_state",        "undo_result",
    "error"};

// An absent value adds no key at all, not a null, so a reader has to test for the key.
void put_optional(OrderedJson& o, const char* key, const std::optional<std::string>& v) {
  if (v) o[key] = *v;
}

OrderedJson mode_value(common::PermissionMode mode) {
  return std::string(permission_mode_word(mode));
}

// Shared by the list in "ready" and by "session_state", so a member added here appears in both.
OrderedJson hub_session_info_to_json(const HubSessionInfo& s) {
  OrderedJson o = OrderedJson::object();
  o["sessionId"] = s.session_id;
  o["cwd"] = s.cwd;
  o["model"] = s.model;
  put_optional(o, "title", s.title);
  put_optional(o, "updatedAt", s.updated_at);
  o["running"] = s.running;
  o["waiting"] = s.waiting;
  return o;
}

// The prompt's members into `o`: its own object, or the flat form of "permission_request".
void write_prompt_members(const PermissionPrompt& p, OrderedJson& o) {
  // In the flat form these keys sit beside "type" and "sessionId"; a prompt member given either
  // name would overwrite it.
  o["id"] = p.id;
  o["tool"] = p.tool;
  o["description"] = p.description;
  o["impact"] = common::permission_request_to_json(p.impact);
  put_optional(o, "sessionScope", p.session_scope);
  put_optional(o, "persistentScope", p.persistent_scope);
}

void write_members(const ReadyMessage& m, OrderedJson& o) {
  o["protocolVersion"] = kProtocolVersion;
  o["model"] = m.model;
  o["cwd"] = m.cwd;
  OrderedJson sessions = OrderedJson::array();
  for (const HubSessionInfo& s : m.sessions) sessions.push_back(hub_session_info_to_json(s));
  o["sessions"] = std::move(sessions);
}

void write_members(const SessionOpenedMessage& m, OrderedJson& o) {
  put_optional(o, "requestId", m.request_id);
  o["sessionId"] = m.session_id;
  o["cwd"] = m.cwd;
  o["model"] = m.model;
  o["permissionMode"] = mode_value(m.permission_mode);
  put_optional(o, "title", m.title);
  OrderedJson messages = OrderedJson::array();
  for (const common::ChatMessage& msg : m.messages) {
    messages.push_back(common::chat_message_to_json(msg));
  }
  o["messages"] = std::move(messages);
  o["running"] = m.running;
  // Once a partial reply exists, both texts are written, even when one is still empty.
  if (m.partial) {
    OrderedJson partial = OrderedJson::object();
    partial["reasoning"] = m.partial->reasoning;
    partial["text"] = m.partial->text;
    o["partial"] = std::move(partial);
  }
  // Written even when empty, with one nested object per question, unlike the flat
  // "permission_request".
  OrderedJson permissions = OrderedJson::array();
  for (const PermissionPrompt& p : m.permissions) {
    OrderedJson entry = OrderedJson::object();
    write_prompt_members(p, entry);
    permissions.push_back(std::move(entry));
  }
  o["permissions"] = std::move(permissions);
  o["canUndo"] = m.can_undo;
}

void write_members(const SessionStateMessage& m, OrderedJson& o) {
  o["session"] = hub_session_info_to_json(m.session);
}

void write_members(const SessionClosedMessage& m, OrderedJson& o) { o["sessionId"] = m.session_id; }

void write_members(const EventMessage& m, OrderedJson& o) {
  o["sessionId"] = m.session_id;
  o["event"] = common::agent_event_to_json(m.event);
}

void write_members(const PermissionRequestMessage& m, OrderedJson& o) {
  o["sessionId"] = m.session_id;
  write_prompt_members(m.prompt, o);
}

void write_members(const PermissionClosedMessage& m, OrderedJson& o) {
  o["sessionId"] = m.session_id;
  o["id"] = m.id;
}

void write_members(const PermissionModeMessage& m, OrderedJson& o) {
  o["sessionId"] = m.session_id;
  o["mode"] = mode_value(m.mode);
}

void write_members(const ModelMessage& m, OrderedJson& o) {
  o["sessionId"] = m.session_id;
  o["model"] = m.model;
  put_optional(o, "error", m.error);
}

void write_members(const PermissionsRevokedMessage& m, OrderedJson& o) {
  o["sessionId"] = m.session_id;
  o["revoked"] = m.revoked;
  o["mode"] = mode_value(m.mode);
}

void write_members(const UndoStateMessage& m, OrderedJson& o) {
  o["sessionId"] = m.session_id;
  o["available"] = m.available;
}

void write_members(const UndoResultMessage& m, OrderedJson& o) {
  o["sessionId"] = m.session_id;
  o["ok"] = m.ok;
  put_optional(o, "path", m.path);
  o["message"] = m.message;
  o["available"] = m.available;
}

// Both ids are optional, so an error can concern a session, a request, both or neither.
void write_members(const ErrorMessage& m, OrderedJson& o) {
  put_optional(o, "sessionId", m.session_id);
  put_optional(o, "requestId", m.request_id);
  o["message"] = m.message;
}

}  // namespace

std::string_view server_message_type(const ServerMessage& message) {
  // The variant must hold a value: a valueless one has index variant_npos, which lies outside the
  // table.
  return kTypes[message.index()];
}

tl::expected<std::string, std::string> serialize_server_message(const ServerMessage& message) {
  try {
    OrderedJson o = OrderedJson::object();
    // Set before the visit, because the first key inserted comes first in the text.
    o["type"] = std::string(server_message_type(message));
    // The overload is chosen at compile time, so a new alternative needs its own write_members
    // before this builds.
    std::visit([&](const auto& m) { write_members(m, o); }, message);
    return base::to_compact(o);
  } catch (const std::exception& e) {
    // A standard exception from building or writing the object becomes the error value, so the
    // caller gets either the whole text or a reason.
    return tl::unexpected(std::string(e.what()));
  }
}

}  // namespace orvik::agent::hub
