#pragma once
// The records of a saved agent conversation, read by both sides of the comparison: the strict
// reader (from_json) and simdjson's On-Demand reader (ondemand_peer.cpp), into the same structs.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <tl/expected.hpp>

namespace orvik::base::json {
class Node;
}

namespace bench {

using orvik::base::json::Node;

enum class Role { System, User, Assistant, Tool };

struct ToolCall {
  std::string id, name, arguments;
  static tl::expected<ToolCall, std::string> from_json(const Node& node);
  bool operator==(const ToolCall&) const = default;
};

struct Usage {
  std::uint64_t input_tokens = 0, output_tokens = 0;
  static tl::expected<Usage, std::string> from_json(const Node& node);
  bool operator==(const Usage&) const = default;
};

struct ChatMessage {
  Role role = Role::User;
  std::string content;
  std::optional<std::string> tool_call_id, tool_name, reasoning, finish_reason, error;
  std::optional<std::vector<ToolCall>> tool_calls;
  std::optional<Usage> usage;
  static tl::expected<ChatMessage, std::string> from_json(const Node& node);
  bool operator==(const ChatMessage&) const = default;
};

struct SessionMeta {
  std::string id, cwd, model, created_at, updated_at;
  std::optional<std::string> title;
  static tl::expected<SessionMeta, std::string> from_json(const Node& node);
  bool operator==(const SessionMeta&) const = default;
};

struct Session {
  SessionMeta meta;
  std::vector<ChatMessage> messages;
  static tl::expected<Session, std::string> from_json(const Node& node);
  bool operator==(const Session&) const = default;
};

// simdjson On-Demand over a padded copy of `doc`, made once; read() fills a Session with the
// checks of the strict reader: every record an object, required fields present, no known field
// given twice, strings and u64 counters of the right kind, the role one of its four names (as a
// string or as {"name": null}), null for an absent optional, nothing after the document. The
// text is checked as UTF-8 by simdjson as a whole, as the strict reader checks every string.
class OnDemandReader {
 public:
  explicit OnDemandReader(std::string_view doc);
  ~OnDemandReader();
  tl::expected<Session, std::string> read();

 private:
  struct Impl;
  Impl* impl_;
};

}  // namespace bench
