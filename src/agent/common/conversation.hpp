#pragma once
// The conversation records shared by the engine, the tools and the hub, with their one JSON
// mapping: a compact rendering for the frontend, a pretty one for session files, and the
// tolerant reader of session files.
//
// Optional members are std::optional; absent is distinct from present and empty. Writers leave
// an absent member out (never null) and keep the declared member order.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <tl/expected.hpp>

#include "base/json_fwd.hpp"

namespace orvik::base::json {
class Node;
}

namespace orvik::agent::common {

enum class ChatRole : std::uint8_t { System, User, Assistant, Tool };

// "system", "user", "assistant", "tool".
std::string_view role_word(ChatRole role);
// The role as the JSON string value of a chat-completions request.
base::Json role_json_value(ChatRole role);

struct ToolCall {
  std::string id;
  std::string name;
  std::string arguments;  // the argument object as JSON text, kept as the model sent it

  bool operator==(const ToolCall&) const = default;
  static tl::expected<ToolCall, std::string> from_json(const base::json::Node& node);
};

struct Usage {
  std::uint64_t input_tokens = 0;

  bool operator==(const Usage&) const = default;
  static tl::expected<Usage, std::string> from_json(const base::json::Node& node);
};

struct ChatMessage {
  ChatRole role = ChatRole::User;
  std::optional<std::string> tool_call_id;
  std::optional<std::string> tool_name;
  std::string content;
  std::optional<std::string> reasoning;
  std::optional<std::string> finish_reason;
  std::optional<std::vector<ToolCall>> tool_calls;
  std::optional<Usage> usage;
  std::optional<std::string> error;

  bool operator==(const ChatMessage&) const = default;
  static tl::expected<ChatMessage, std::string> from_json(const base::json::Node& node);
};

// A conversation as the engine keeps it: each message is immutable once made and shared by the
// agent state, its published snapshots and every request list built from it, so that none of
// them copies the conversation.
using SharedMessage = std::shared_ptr<const ChatMessage>;
using MessageList = std::vector<SharedMessage>;

SharedMessage share_message(ChatMessage message);
MessageList share_messages(std::vector<ChatMessage> messages);
std::vector<ChatMessage> copy_messages(const MessageList& messages);

struct CompactionState {
  std::string summary;
  // Messages at the start of the conversation the summary stands for, not counting a leading
  // system message.
  std::uint64_t message_count = 0;

  bool operator==(const CompactionState&) const = default;
};

// Timestamps are "%Y-%m-%dT%H:%M:%S%.3fZ" in UTC, so byte order is time order.
struct SessionMeta {
  std::string id;
  std::string cwd;
  std::string model;
  std::string created_at;
  std::string updated_at;  // empty when a file had none: sorts before every real time
  std::optional<std::string> title;

  bool operator==(const SessionMeta&) const = default;
  static tl::expected<SessionMeta, std::string> from_json(const base::json::Node& node);
};

struct PersistedSession {
  SessionMeta meta;
  std::vector<ChatMessage> messages;
  std::optional<CompactionState> compaction;

  bool operator==(const PersistedSession&) const = default;
  static tl::expected<PersistedSession, std::string> from_json(const base::json::Node& node);
};

// Writers. Every rendering has the same members in the same order; they differ only in white
// space.
base::OrderedJson chat_message_to_json(const ChatMessage& message);
// Appends the compact rendering.
void serialize_chat_message(const ChatMessage& message, std::string& out);
// The object for the agent data commands: members in ascending key order.
base::Json session_meta_to_value(const SessionMeta& meta);
// The pretty rendering of a session file: two-space indent, no line feed at the end.
std::string persisted_session_to_json(const PersistedSession& session);

// Reads a session file: one JSON value and nothing but white space around it (a byte-order
// mark fails), records as objects or as arrays in member order, unknown keys skipped, repeated
// keys, wrong types, missing required members and nesting beyond 128 levels failing.
tl::expected<PersistedSession, std::string> parse_persisted_session(std::string_view bytes);
// The compaction member: an object or a two-element array of a string and a u64, else absent.
std::optional<CompactionState> read_compaction(const base::json::Node& value);

}  // namespace orvik::agent::common
