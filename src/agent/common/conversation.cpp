/*
 * Turns conversation records into JSON and back. Reading starts at parse_persisted_session and
 * goes down through the from_json methods, which name their members to read_record and hand a
 * failure up as text. Writing has two paths: chat_message_to_json builds an ordered tree for the
 * compact rendering, while persisted_session_to_json writes session text directly through
 * PrettyWriter. The two paths spell out a message's members separately, so a new member has to be
 * added to both and to from_json.
 */
#include "agent/common/conversation.hpp"

#include <array>
#include <cstdint>
#include <string>

#include "base/json.hpp"
#include "base/json_reader.hpp"

namespace orvik::agent::common {

namespace json = base::json;
using base::OrderedJson;

namespace {

// Indexed by the numeric value of ChatRole, so the order must follow the enum: ChatRole::Assistant
// is 2 and gives "assistant". read_role repeats the list and has to change with it.
constexpr std::array<std::string_view, 4> kRoleWords = {"system", "user", "assistant", "tool"};

// A role is its word, or an object whose only key is the word and whose value is null.
tl::expected<ChatRole, std::string> read_role(const json::Node& value) {
  auto index = json::read_variant_index(value, {"system", "user", "assistant", "tool"});
  if (!index) return tl::unexpected(std::move(index.error()));
  // The index is the position in the list above, cast unchecked, which holds only while list and
  // enum agree.
  return static_cast<ChatRole>(*index);
}

// Any well-formed value within the nesting limit; what it holds is judged by read_compaction.
tl::expected<std::optional<CompactionState>, std::string> read_compaction_member(
    const json::Node& value) {
  // Nesting beyond the limit fails the whole session, while a value of the wrong shape merely
  // reads as no compaction. read_compaction looks only at the top level, so depth has to be
  // checked here.
  if (auto ok = json::detail::check_depth(value); !ok) return tl::unexpected(std::move(ok.error()));
  return read_compaction(value);
}

// An absent value adds no key, while a present empty string is written as "", which keeps the two
// apart when read back.
void put_optional(OrderedJson& object, const char* key, const std::optional<std::string>& v) {
  if (v) object[key] = *v;
}

OrderedJson tool_call_to_json(const ToolCall& call) {
  OrderedJson out = OrderedJson::object();
  out["id"] = call.id;
  out["name"] = call.name;
  // Stays a JSON string holding JSON text, not a nested object: {"a":1} is written as "{\"a\":1}".
  out["arguments"] = call.arguments;
  return out;
}

OrderedJson session_meta_to_ordered(const SessionMeta& meta) {
  OrderedJson out = OrderedJson::object();
  out["id"] = meta.id;
  out["cwd"] = meta.cwd;
  out["model"] = meta.model;
  out["createdAt"] = meta.created_at;
  out["updatedAt"] = meta.updated_at;
  put_optional(out, "title", meta.title);
  return out;
}

bool is_u64(const json::Node& v) { return v.kind() == json::Kind::Uint; }

// The layout of to_pretty: every member and element on a line of its own, two spaces per level,
// ": " after keys, "{}" and "[]" for empty containers.
class PrettyWriter {
 public:
  explicit PrettyWriter(std::string& out) : out_(out) {}

  // Writes no line break of its own: the bracket follows the key, or the indent that item() has
  // just written.
  void open(char bracket) {
    out_ += bracket;
    ++depth_;
    empty_ = true;
  }
  // The depth drops first so that the bracket lines up with the line that opened it. An untouched
  // container closes at once, as "[]". Clearing empty_ afterwards is right for the parent, which
  // now holds at least this container; that is why one flag serves in place of a stack.
  void close(char bracket) {
    --depth_;
    if (!empty_) new_line();
    out_ += bracket;
    empty_ = false;
  }
  // Starts the next element of an array.
  void item() {
    if (!empty_) out_ += ',';
    new_line();
    empty_ = false;
  }
  // Must be followed by exactly one value or an open(), since the comma is written only when the
  // next item starts.
  void key(std::string_view name) {
    item();
    base::append_json_string(out_, name);
    out_ += ": ";
  }
  void member(std::string_view name, std::string_view value) {
    key(name);
    base::append_json_string(out_, value);
  }
  // Without this overload a std::string argument would convert equally well to a string_view and
  // to an optional, and the call would be ambiguous.
  void member(std::string_view name, const std::string& value) {
    member(name, std::string_view(value));
  }
  // Writes neither key nor comma when the value is absent.
  void member(std::string_view name, const std::optional<std::string>& value) {
    if (value) member(name, std::string_view(*value));
  }
  void member(std::string_view name, std::uint64_t value) {
    key(name);
    out_ += std::to_string(value);
  }

 private:
  void new_line() {
    out_ += '\n';
    out_.append(2 * depth_, ' ');
  }

  std::string& out_;
  std::size_t depth_ = 0;
  bool empty_ = true;  // nothing written yet in the innermost open container
};

}  // namespace

// The index is not checked, so the role must be one of the declared enumerators.
std::string_view role_word(ChatRole role) { return kRoleWords[static_cast<std::size_t>(role)]; }

base::Json role_json_value(ChatRole role) { return base::Json(std::string(role_word(role))); }

tl::expected<ToolCall, std::string> ToolCall::from_json(const json::Node& node) {
  ToolCall t;
  auto ok =
      json::read_record(node, "ToolCall", json::required("id", t.id),
                        json::required("name", t.name), json::required("arguments", t.arguments));
  if (!ok) return tl::unexpected(std::move(ok.error()));
  return t;
}

tl::expected<Usage, std::string> Usage::from_json(const json::Node& node) {
  Usage u;
  auto ok = json::read_record(node, "Usage", json::required("inputTokens", u.input_tokens));
  if (!ok) return tl::unexpected(std::move(ok.error()));
  return u;
}

// Only the role is required: {"role":"user"} reads as a user message with empty content and the
// optional members absent.
tl::expected<ChatMessage, std::string> ChatMessage::from_json(const json::Node& node) {
  ChatMessage m;
  auto ok = json::read_record(
      node, "ChatMessage", json::required("role", m.role, read_role),
      json::defaulted("toolCallId", m.tool_call_id), json::defaulted("toolName", m.tool_name),
      json::defaulted("content", m.content), json::defaulted("reasoning", m.reasoning),
      json::defaulted("finishReason", m.finish_reason), json::defaulted("toolCalls", m.tool_calls),
      json::defaulted("usage", m.usage), json::defaulted("error", m.error));
  if (!ok) return tl::unexpected(std::move(ok.error()));
  return m;
}

tl::expected<SessionMeta, std::string> SessionMeta::from_json(const json::Node& node) {
  SessionMeta s;
  auto ok = json::read_record(
      node, "SessionMeta", json::required("id", s.id), json::required("cwd", s.cwd),
      json::required("model", s.model), json::required("createdAt", s.created_at),
      json::defaulted("updatedAt", s.updated_at), json::defaulted("title", s.title));
  if (!ok) return tl::unexpected(std::move(ok.error()));
  return s;
}

tl::expected<PersistedSession, std::string> PersistedSession::from_json(const json::Node& node) {
  PersistedSession p;
  auto ok = json::read_record(node, "PersistedSession", json::required("meta", p.meta),
                              json::required("messages", p.messages),
                              json::defaulted("compaction", p.compaction, read_compaction_member));
  // A malformed message ends up here and fails the session; a malformed compaction leaves
  // p.compaction absent and the session still loads.
  if (!ok) return tl::unexpected(std::move(ok.error()));
  return p;
}

// Both shapes lead to the same two pointers: ["text", 12] gives the summary "text" and the count
// 12. An array of three elements, or a scalar, leaves them null and the result absent.
std::optional<CompactionState> read_compaction(const json::Node& value) {
  const json::Node* summary = nullptr;
  const json::Node* count = nullptr;
  if (value.is_object()) {
    // A generic value: a repeated key keeps its last occurrence.
    summary = value.find("summary");
    count = value.find("messageCount");
  } else if (value.is_array() && value.items().size() == 2) {
    summary = &value.items()[0];
    count = &value.items()[1];
  }
  // The kinds are tested before as_string and as_u64 are called below.
  if (summary == nullptr || count == nullptr || !summary->is_string() || !is_u64(*count)) {
    return std::nullopt;
  }
  return CompactionState{summary->as_string(), count->as_u64()};
}

// The order of the assignments is the order of the output.
OrderedJson chat_message_to_json(const ChatMessage& m) {
  OrderedJson out = OrderedJson::object();
  out["role"] = std::string(role_word(m.role));
  put_optional(out, "toolCallId", m.tool_call_id);
  put_optional(out, "toolName", m.tool_name);
  out["content"] = m.content;
  put_optional(out, "reasoning", m.reasoning);
  put_optional(out, "finishReason", m.finish_reason);
  // A present but empty list is written as [], distinct from an absent one.
  if (m.tool_calls) {
    OrderedJson calls = OrderedJson::array();
    for (const ToolCall& call : *m.tool_calls) calls.push_back(tool_call_to_json(call));
    out["toolCalls"] = std::move(calls);
  }
  if (m.usage) {
    OrderedJson usage = OrderedJson::object();
    usage["inputTokens"] = m.usage->input_tokens;
    out["usage"] = std::move(usage);
  }
  put_optional(out, "error", m.error);
  return out;
}

void serialize_chat_message(const ChatMessage& message, std::string& out) {
  out += base::to_compact(chat_message_to_json(message));
}

// The conversion drops the declared order: the keys come out as createdAt, cwd, id, model, title,
// updatedAt.
base::Json session_meta_to_value(const SessionMeta& meta) {
  return base::Json(session_meta_to_ordered(meta));
}

std::string persisted_session_to_json(const PersistedSession& session) {
  // Written straight into the text, in the layout to_pretty gives the same members: a session
  // file is rewritten whole at every save, and building a value tree first costs several copies
  // of every message.
  std::size_t size = 256 + session.meta.cwd.size();
  // An estimate for reserve only: a message with 1000 bytes of content and no reasoning counts
  // 1128. The constants allow for keys, indent and short members; escapes can exceed the sum,
  // which costs a reallocation and nothing else.
  for (const ChatMessage& m : session.messages) {
    size += 128 + m.content.size() + (m.reasoning ? m.reasoning->size() : 0);
    if (m.tool_calls) {
      for (const ToolCall& call : *m.tool_calls) size += 96 + call.arguments.size();
    }
  }
  if (session.compaction) size += 64 + session.compaction->summary.size();
  std::string out;
  out.reserve(size);
  PrettyWriter w(out);
  w.open('{');
  w.key("meta");
  w.open('{');
  w.member("id", session.meta.id);
  w.member("cwd", session.meta.cwd);
  w.member("model", session.meta.model);
  w.member("createdAt", session.meta.created_at);
  w.member("updatedAt", session.meta.updated_at);
  w.member("title", session.meta.title);
  w.close('}');
  w.key("messages");
  w.open('[');
  for (const ChatMessage& m : session.messages) {
    // Array elements have no key, so item() supplies the comma and indent that key() gives a
    // member.
    w.item();
    w.open('{');
    w.member("role", role_word(m.role));
    w.member("toolCallId", m.tool_call_id);
    w.member("toolName", m.tool_name);
    w.member("content", m.content);
    w.member("reasoning", m.reasoning);
    w.member("finishReason", m.finish_reason);
    if (m.tool_calls) {
      w.key("toolCalls");
      w.open('[');
      for (const ToolCall& call : *m.tool_calls) {
        w.item();
        w.open('{');
        w.member("id", call.id);
        w.member("name", call.name);
        w.member("arguments", call.arguments);
        w.close('}');
      }
      w.close(']');
    }
    if (m.usage) {
      w.key("usage");
      w.open('{');
      w.member("inputTokens", m.usage->input_tokens);
      w.close('}');
    }
    w.member("error", m.error);
    w.close('}');
  }
  w.close(']');
  if (session.compaction) {
    w.key("compaction");
    w.open('{');
    w.member("summary", session.compaction->summary);
    w.member("messageCount", session.compaction->message_count);
    w.close('}');
  }
  w.close('}');
  return out;
}

// The message becomes const here, so changing one later means making a new message.
SharedMessage share_message(ChatMessage message) {
  return std::make_shared<const ChatMessage>(std::move(message));
}

// Moves each message out of the by-value argument; a caller that passes its vector with std::move
// copies no text.
MessageList share_messages(std::vector<ChatMessage> messages) {
  MessageList out;
  out.reserve(messages.size());
  for (auto& m : messages) out.push_back(share_message(std::move(m)));
  return out;
}

// Makes independent copies that can be edited without touching the shared messages. No pointer in
// the list may be null.
std::vector<ChatMessage> copy_messages(const MessageList& messages) {
  std::vector<ChatMessage> out;
  out.reserve(messages.size());
  for (const auto& m : messages) out.push_back(*m);
  return out;
}

tl::expected<PersistedSession, std::string> parse_persisted_session(std::string_view bytes) {
  return json::read_document<PersistedSession>(bytes);
}

}  // namespace orvik::agent::common
