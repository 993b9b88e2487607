/*
 * Decodes a JSON object into one alternative of ClientMessage by means of tables. The position of
 * the "type" tag in kClientMessageTypes selects both the variant alternative to construct and the
 * row of kFields that describes it. Each key of the object is then looked up in that row, and the
 * reader found there writes the value into the message through an untyped pointer. The tag list,
 * kFields and the variant must therefore keep the same order.
 */
#include "agent/hub/client_message.hpp"

#include <algorithm>
#include <iterator>
#include <span>
#include <type_traits>

#include <fmt/core.h>

#include "base/json.hpp"
#include "base/json_reader.hpp"

namespace orvik::agent::hub {

namespace {

using base::Json;
using common::PermissionDecision;
using common::PermissionMode;

using FieldRead = tl::expected<void, std::string> (*)(void* message, const Json& value);

// Binds a JSON key to the function that reads it. The void pointer lets fields of different
// structs share one function type, so the caller must pass the struct the reader was made for.
struct FieldDef {
  std::string_view key;
  FieldRead read;
};

// Splits a pointer-to-member type into its class and value types: &PromptMessage::text gives
// PromptMessage and std::string. The primary template has no body, so any other type fails to
// compile.
template <class T>
struct MemberOf;
template <class C, class V>
struct MemberOf<V C::*> {
  using Class = C;
  using Value = V;
};

std::string invalid_string(const Json& value) {
  return fmt::format("invalid type: {}, expected a string", base::json::to_node(value).describe());
}

// Reads one field into the message by the field's kind.
template <auto Member>
tl::expected<void, std::string> read_field(void* message, const Json& value) {
  using Traits = MemberOf<decltype(Member)>;
  using Value = typename Traits::Value;
  // The cast is valid only because the message and its field table were chosen by the same index.
  Value& field = static_cast<typename Traits::Class*>(message)->*Member;
  if constexpr (std::is_same_v<Value, std::string>) {
    if (!value.is_string()) return tl::unexpected(invalid_string(value));
    field = value.get_ref<const std::string&>();
  } else if constexpr (std::is_same_v<Value, std::optional<std::string>>) {
    // An explicit null clears an optional string, just as a missing key leaves it empty; for a
    // plain string null is a type error.
    if (value.is_null()) {
      field.reset();
    } else {
      if (!value.is_string()) return tl::unexpected(invalid_string(value));
      field = value.get_ref<const std::string&>();
    }
  } else if constexpr (std::is_same_v<Value, PermissionDecision>) {
    field = read_permission_decision(value);
  } else {
    // A field of a new type stops the build here until it gets a branch of its own.
    static_assert(std::is_same_v<Value, PermissionMode>);
    field = read_permission_mode(value);
  }
  return {};
}

template <auto Member>
constexpr FieldDef field(std::string_view key) {
  return {key, &read_field<Member>};
}

constexpr FieldDef kOpenSession[] = {
    field<&OpenSessionMessage::request_id>("requestId"), field<&OpenSessionMessage::id>("id"),
    field<&OpenSessionMessage::cwd>("cwd"), field<&OpenSessionMessage::model>("model")};
constexpr FieldDef kForgetSession[] = {field<&ForgetSessionMessage::session_id>("sessionId")};
constexpr FieldDef kPrompt[] = {field<&PromptMessage::session_id>("sessionId"),
                                field<&PromptMessage::text>("text")};
constexpr FieldDef kPermission[] = {field<&PermissionMessage::session_id>("sessionId"),
                                    field<&PermissionMessage::id>("id"),
                                    field<&PermissionMessage::allow>("allow")};
constexpr FieldDef kAbort[] = {field<&AbortMessage::session_id>("sessionId")};
constexpr FieldDef kSetPermissionMode[] = {
    field<&SetPermissionModeMessage::session_id>("sessionId"),
    field<&SetPermissionModeMessage::mode>("mode")};
constexpr FieldDef kSetModel[] = {field<&SetModelMessage::session_id>("sessionId"),
                                  field<&SetModelMessage::model>("model")};
constexpr FieldDef kRevokePermissions[] = {
    field<&RevokePermissionsMessage::session_id>("sessionId")};
constexpr FieldDef kUndoLastChange[] = {field<&UndoLastChangeMessage::session_id>("sessionId")};
constexpr FieldDef kSetAuth[] = {field<&SetAuthMessage::api_key>("apiKey")};

// The fields of each alternative, in variant order.
constexpr std::span<const FieldDef> kFields[] = {
    kOpenSession, kForgetSession,     kPrompt,         kPermission, kAbort, kSetPermissionMode,
    kSetModel,    kRevokePermissions, kUndoLastChange, kSetAuth};
// These checks compare only the counts. Swapping two rows would still compile, and read_field
// would then cast the message to the wrong struct.
static_assert(std::size(kFields) == std::variant_size_v<ClientMessage>);
static_assert(std::size(kClientMessageTypes) == std::variant_size_v<ClientMessage>);

template <std::size_t... I>
ClientMessage make_alternative(std::size_t index, std::index_sequence<I...>) {
  // The fold tests each position and default-constructs the one that matches: index 2 gives a
  // PromptMessage. An index out of range would leave the first alternative in place. The trailing
  // 0 gives both arms of the conditional the same type.
  ClientMessage out;
  ((index == I ? (out.emplace<I>(), 0) : 0), ...);
  return out;
}

}  // namespace

PermissionDecision read_permission_decision(const Json& value) {
  if (value.is_boolean()) {
    return value.get<bool>() ? PermissionDecision::Once : PermissionDecision::Deny;
  }
  // Words match exactly, so "Always" with a capital, the number 1 and null all end as Deny.
  if (value.is_string()) {
    const auto& word = value.get_ref<const std::string&>();
    if (word == "session") return PermissionDecision::Session;
    if (word == "always") return PermissionDecision::Always;
  }
  return PermissionDecision::Deny;
}

PermissionMode read_permission_mode(const Json& value) {
  if (value.is_string()) {
    const auto& word = value.get_ref<const std::string&>();
    if (word == "edits") return PermissionMode::Edits;
    if (word == "auto") return PermissionMode::Auto;
  }
  // Unknown words and other types fall back to asking, so a malformed mode does not grant more.
  return PermissionMode::Ask;
}

tl::expected<ClientMessage, std::string> deserialize_client_message(const Json& value) {
  if (!value.is_object()) {
    return tl::unexpected(
        fmt::format("invalid type: {}, expected internally tagged enum ClientMessage",
                    base::json::to_node(value).describe()));
  }
  const auto type = value.find("type");
  if (type == value.end()) return tl::unexpected(std::string("missing field `type`"));
  if (!type->is_string()) {
    return tl::unexpected(fmt::format("invalid type: {}, expected variant identifier",
                                      base::json::to_node(*type).describe()));
  }
  const auto& tag = type->get_ref<const std::string&>();
  const std::size_t index = static_cast<std::size_t>(
      std::find(std::begin(kClientMessageTypes), std::end(kClientMessageTypes), tag) -
      std::begin(kClientMessageTypes));
  // std::find returns the end for an unknown tag, which makes the index equal to the number of
  // types. Returning here keeps that index away from kFields.
  if (index == std::size(kClientMessageTypes)) {
    std::string names;
    for (std::string_view name : kClientMessageTypes) {
      names += names.empty() ? "`" : ", `";
      names += name;
      names += '`';
    }
    return tl::unexpected(fmt::format("unknown variant `{}`, expected one of {}", tag, names));
  }
  ClientMessage message =
      make_alternative(index, std::make_index_sequence<std::variant_size_v<ClientMessage>>());
  void* target = nullptr;
  // The pointer leads into the storage of message itself, so message must not be moved or given
  // another alternative until the fields are read.
  std::visit([&](auto& m) { target = &m; }, message);
  // The object keeps its keys in ascending byte order; the first bad field ends the reading.
  for (const auto& [key, item] : value.items()) {
    // A key without a match, "type" included, runs through the row and is skipped.
    for (const FieldDef& field : kFields[index]) {
      if (field.key != key) continue;
      if (auto ok = field.read(target, item); !ok) return tl::unexpected(std::move(ok.error()));
      break;
    }
  }
  return message;
}

}  // namespace orvik::agent::hub
