/*
 * Folds a stream of JSON chunks into one chat message held in State. State::apply picks a handler
 * by the chunk's type; the handlers append to or edit the message's "parts" array. Text and
 * reasoning parts are found again by index through the id maps, which works because parts are
 * appended or changed in place and not removed. Tool parts are found by scanning for their
 * toolCallId, and tool handlers pass a ToolUpdate to upsert_tool_part. Start chunks must come
 * before their deltas, and tool outputs after some input chunk for the same call. The free
 * functions at the end read a message back.
 */
#include "agent/tools/ui_message.hpp"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <unordered_map>

#include "base/json.hpp"
#include "base/text.hpp"

namespace orvik::agent::tools {

namespace {

using base::Json;
using Value = std::optional<Json>;

// Missing or null is absent; anything else unchanged.
Value value_member(const Json& chunk, const char* key) {
  auto it = chunk.find(key);
  if (it == chunk.end() || it->is_null()) return std::nullopt;
  return *it;
}

// A missing key or a value of another type gives "". find on JSON that is not an object finds
// nothing, so a malformed chunk ends up with an empty type and is refused by apply.
std::string text_member(const Json& chunk, const char* key) {
  auto it = chunk.find(key);
  return it != chunk.end() && it->is_string() ? it->get<std::string>() : std::string();
}

bool flag_member(const Json& chunk, const char* key) {
  auto it = chunk.find(key);
  return it != chunk.end() && it->is_boolean() && it->get<bool>();
}

// An absent value deletes the key, so a field from an earlier state of the part does not linger.
// Compare set_if, which leaves the old value in place.
void set_or_remove_field(Json& object, const char* key, const Value& value) {
  if (value) {
    object[key] = *value;
  } else {
    object.erase(key);
  }
}

void set_if(Json& object, const char* key, const Value& value) {
  if (value) object[key] = *value;
}

// Static tools carry their name in the type ("tool-search"), dynamic ones share the type
// "dynamic-tool" and carry it in toolName. The two flags choose which form counts.
bool is_tool_type(const Json& part, bool want_static, bool want_dynamic) {
  if (!part.is_object()) return false;
  auto t = part.find("type");
  if (t == part.end() || !t->is_string()) return false;
  const auto& s = t->get_ref<const std::string&>();
  return (want_static && s.starts_with("tool-")) || (want_dynamic && s == "dynamic-tool");
}

enum class Kind { Static, Dynamic, Any };

// What a tool-input-start said about a call, kept because the deltas that follow are read only for
// the id and more text. The text field collects the raw JSON input across deltas.
struct PartialToolCall {
  std::string text;
  std::string tool_name;
  bool dynamic = false;
  Value title;
};

// The wanted state of one tool part. An empty Value does not mean the same for each field:
// upsert_tool_part removes some fields and keeps others when the update lacks them.
struct ToolUpdate {
  bool dynamic = false;
  std::string id;
  std::string tool_name;
  std::string state;
  Value input, output, error_text, raw_input, preliminary, title, provider_executed;
};

}  // namespace

struct UiMessageBuilder::State {
  // Both maps go from a chunk id to an index in parts, for parts still open. They start empty even
  // when a carried message already has parts, so such parts cannot receive deltas.
  std::unordered_map<std::string, std::size_t> text_ids;
  std::unordered_map<std::string, std::size_t> reasoning_ids;
  std::unordered_map<std::string, PartialToolCall> partial_calls;
  Json message;

  // Creates the array when it is missing or has another type, so callers may index and append at
  // once. The reference points into message and later calls return the same array.
  Json& parts() {
    auto it = message.find("parts");
    if (it == message.end() || !it->is_array()) message["parts"] = Json::array();
    return message["parts"];
  }

  // The first part with this call id wins. Static and Dynamic restrict the search to one form, so
  // a static and a dynamic part with the same id are distinct unless Any is asked for.
  std::optional<std::size_t> find_tool_part(const std::string& id, Kind kind) {
    Json& p = parts();
    for (std::size_t i = 0; i < p.size(); ++i) {
      if (!is_tool_type(p[i], kind != Kind::Dynamic, kind != Kind::Static)) continue;
      auto c = p[i].find("toolCallId");
      if (c != p[i].end() && c->is_string() && c->get_ref<const std::string&>() == id) return i;
    }
    return std::nullopt;
  }

  void upsert_tool_part(const ToolUpdate& u) {
    Json& p = parts();
    if (auto at = find_tool_part(u.id, u.dynamic ? Kind::Dynamic : Kind::Static)) {
      Json& part = p[*at];
      part["state"] = u.state;
      if (u.dynamic) part["toolName"] = u.tool_name;
      // These four describe the current state and are replaced as a whole. For example, a final
      // output without "preliminary" clears the flag left by a preliminary one, and an error
      // removes an earlier output.
      set_or_remove_field(part, "input", u.input);
      set_or_remove_field(part, "output", u.output);
      set_or_remove_field(part, "errorText", u.error_text);
      set_or_remove_field(part, "preliminary", u.preliminary);
      // A dynamic part keeps its rawInput when the update has none; a static part loses it. That
      // is why tool_output copies rawInput back for static errors.
      if (u.dynamic) {
        set_if(part, "rawInput", u.raw_input);
      } else {
        set_or_remove_field(part, "rawInput", u.raw_input);
      }
      // Title and providerExecuted are facts about the call, so an update that omits them keeps
      // what an earlier chunk supplied.
      set_if(part, "title", u.title);
      set_if(part, "providerExecuted", u.provider_executed);
      return;
    }
    Json part = {{"type", u.dynamic ? std::string("dynamic-tool") : "tool-" + u.tool_name},
                 {"toolCallId", u.id},
                 {"state", u.state}};
    if (u.dynamic) part["toolName"] = u.tool_name;
    set_if(part, "title", u.title);
    set_if(part, "input", u.input);
    set_if(part, "output", u.output);
    set_if(part, "rawInput", u.raw_input);
    set_if(part, "errorText", u.error_text);
    set_if(part, "providerExecuted", u.provider_executed);
    set_if(part, "preliminary", u.preliminary);
    p.push_back(std::move(part));
  }

  // Merges one level deep when both sides are objects: {"a":1,"b":2} with {"b":3} gives
  // {"a":1,"b":3}, and a nested object is replaced whole. In other cases the new value replaces
  // the old.
  void merge_message_metadata(const Value& value) {
    if (!value) return;
    auto it = message.find("metadata");
    if (it != message.end() && it->is_object() && value->is_object()) {
      for (const auto& [k, v] : value->items()) (*it)[k] = v;
      return;
    }
    message["metadata"] = *value;
  }

  tl::expected<void, std::string> text_chunk(const std::string& type, const Json& chunk) {
    const bool text = type.starts_with("text");
    auto& ids = text ? text_ids : reasoning_ids;
    const std::string id = text_member(chunk, "id");
    const Value meta = value_member(chunk, "providerMetadata");
    Json& p = parts();
    if (type.ends_with("-start")) {
      Json part = {{"type", text ? "text" : "reasoning"}, {"text", ""}, {"state", "streaming"}};
      set_if(part, "providerMetadata", meta);
      p.push_back(std::move(part));
      // The index is taken after the push, so it names the new part. Starting an id again points
      // it at the newer part, and later deltas go there.
      ids[id] = p.size() - 1;
      return {};
    }
    auto found = ids.find(id);
    if (found == ids.end()) {
      return tl::unexpected(fmt::format("Received {} for missing {} part with ID \"{}\".", type,
                                        text ? "text" : "reasoning", id));
    }
    const bool end = type.ends_with("-end");
    // The index is checked before use because the message may have been moved out since the start
    // chunk; the chunk is then accepted without effect.
    if (found->second < p.size() && p[found->second].is_object()) {
      Json& part = p[found->second];
      if (end) {
        part["state"] = "done";
      } else {
        auto t = part.find("text");
        std::string now = t != part.end() && t->is_string() ? t->get<std::string>() : "";
        part["text"] = now + text_member(chunk, "delta");
      }
      set_if(part, "providerMetadata", meta);
    }
    // Once ended, the id is unknown, so a further delta for it is an error until a new start
    // arrives.
    if (end) ids.erase(found);
    return {};
  }

  // Each branch fills a ToolUpdate for the shared upsert at the end. Only a delta can fail, when
  // no start was seen for its id; the other types create the part if there is none.
  tl::expected<void, std::string> tool_input(const std::string& type, const Json& chunk) {
    const std::string id = text_member(chunk, "toolCallId");
    ToolUpdate u;
    u.id = id;
    if (type == "tool-input-start") {
      u.dynamic = flag_member(chunk, "dynamic");
      u.tool_name = text_member(chunk, "toolName");
      u.title = value_member(chunk, "title");
      partial_calls[id] = PartialToolCall{"", u.tool_name, u.dynamic, u.title};
      u.state = "input-streaming";
      u.provider_executed = value_member(chunk, "providerExecuted");
    } else if (type == "tool-input-delta") {
      auto it = partial_calls.find(id);
      if (it == partial_calls.end()) {
        return tl::unexpected(
            fmt::format("Received tool-input-delta for missing tool call with ID \"{}\".", id));
      }
      it->second.text += text_member(chunk, "inputTextDelta");
      u.dynamic = it->second.dynamic;
      u.tool_name = it->second.tool_name;
      u.state = "input-streaming";
      // The whole text is parsed again after each delta. With {"q": so far there is no input, and
      // the upsert removes the field; once the text reads {"q":1} the input becomes that object.
      if (auto parsed = base::parse_json(it->second.text)) u.input = std::move(*parsed);
      u.title = it->second.title;
    } else if (type == "tool-input-available") {
      u.dynamic = flag_member(chunk, "dynamic");
      u.tool_name = text_member(chunk, "toolName");
      u.state = "input-available";
      u.input = value_member(chunk, "input");
      u.title = value_member(chunk, "title");
      u.provider_executed = value_member(chunk, "providerExecuted");
    } else {  // tool-input-error
      // An existing part decides the form, whatever the chunk's flag says, so the upsert below
      // finds that part instead of appending a second one for the same call.
      if (auto at = find_tool_part(id, Kind::Any)) {
        u.dynamic = parts()[*at]["type"] == "dynamic-tool";
      } else {
        u.dynamic = flag_member(chunk, "dynamic");
      }
      u.tool_name = text_member(chunk, "toolName");
      // The failed input is stored as input on a dynamic part but as rawInput on a static one,
      // where the empty input field also makes the upsert drop any earlier input.
      u.state = "output-error";
      (u.dynamic ? u.input : u.raw_input) = value_member(chunk, "input");
      u.error_text = value_member(chunk, "errorText");
      u.provider_executed = value_member(chunk, "providerExecuted");
    }
    upsert_tool_part(u);
    return {};
  }

  // Outputs need an existing part of either form. Denial and approval requests change it in place
  // and keep its input; results and errors go through the upsert.
  tl::expected<void, std::string> tool_output(const std::string& type, const Json& chunk) {
    const std::string id = text_member(chunk, "toolCallId");
    auto at = find_tool_part(id, Kind::Any);
    if (!at) {
      return tl::unexpected(fmt::format("No tool invocation found for tool call ID \"{}\".", id));
    }
    const Json part = parts()[*at];
    if (type == "tool-output-denied") {
      parts()[*at]["state"] = "output-denied";
      return {};
    }
    if (type == "tool-approval-request") {
      parts()[*at]["state"] = "approval-requested";
      parts()[*at]["approval"] = Json{{"id", text_member(chunk, "approvalId")}};
      return {};
    }
    ToolUpdate u;
    u.id = id;
    u.dynamic = part.at("type") == "dynamic-tool";
    u.tool_name = tool_part_name(part);
    // Input is copied from the existing part because the upsert would delete it if the update had
    // none.
    u.input = value_member(part, "input");
    u.title = value_member(part, "title");
    u.provider_executed = value_member(chunk, "providerExecuted");
    if (type == "tool-output-available") {
      u.state = "output-available";
      u.output = value_member(chunk, "output");
      u.preliminary = value_member(chunk, "preliminary");
    } else {
      u.state = "output-error";
      u.error_text = value_member(chunk, "errorText");
      if (!u.dynamic) u.raw_input = value_member(part, "rawInput");
    }
    upsert_tool_part(u);
    return {};
  }

  // Transient data leaves no trace in the message. A chunk with an id replaces the data of the
  // first part with equal type and id; otherwise the whole chunk is appended as a part.
  void data_chunk(const std::string& type, const Json& chunk) {
    if (flag_member(chunk, "transient")) return;
    Json& p = parts();
    if (const Value id = value_member(chunk, "id")) {
      for (Json& part : p) {
        if (!part.is_object()) continue;
        auto t = part.find("type");
        auto pid = part.find("id");
        if (t == part.end() || !t->is_string() || *t != type || pid == part.end() ||
            !base::json_equal_strict(*pid, *id)) {
          continue;
        }
        set_or_remove_field(part, "data", value_member(chunk, "data"));
        return;
      }
    }
    p.push_back(chunk);
  }

  tl::expected<void, std::string> apply(const Json& chunk) {
    const std::string type = text_member(chunk, "type");
    if (type == "start") {
      // Without a messageId the id already in the message stays, whether carried or the initial
      // empty one.
      if (auto id = value_member(chunk, "messageId")) message["id"] = *id;
      merge_message_metadata(value_member(chunk, "messageMetadata"));
    } else if (type == "finish" || type == "message-metadata") {
      merge_message_metadata(value_member(chunk, "messageMetadata"));
    } else if (type == "abort" || type == "error") {
    } else if (type == "start-step") {
      parts().push_back(Json{{"type", "step-start"}});
    } else if (type == "finish-step") {
      // Ids last for one step: the next step may use them again, and a delta for an old id needs a
      // new start first.
      text_ids.clear();
      reasoning_ids.clear();
    } else if (type == "text-start" || type == "reasoning-start" || type == "text-delta" ||
               type == "reasoning-delta" || type == "text-end" || type == "reasoning-end") {
      return text_chunk(type, chunk);
    } else if (type == "file" || type == "source-url" || type == "source-document") {
      Json part = {{"type", type}};
      // Only these keys are copied, and only when present and not null; other members of the chunk
      // are dropped.
      for (const char* key :
           {"sourceId", "mediaType", "url", "title", "filename", "providerMetadata"}) {
        set_if(part, key, value_member(chunk, key));
      }
      parts().push_back(std::move(part));
    } else if (type == "tool-input-start" || type == "tool-input-delta" ||
               type == "tool-input-available" || type == "tool-input-error") {
      return tool_input(type, chunk);
    } else if (type == "tool-output-available" || type == "tool-output-error" ||
               type == "tool-output-denied" || type == "tool-approval-request") {
      return tool_output(type, chunk);
    } else if (type.starts_with("data-")) {
      data_chunk(type, chunk);
    } else {
      return tl::unexpected("Invalid UI message chunk type: " + type);
    }
    return {};
  }
};

UiMessageBuilder::UiMessageBuilder(const Json* carried) : state_(std::make_unique<State>()) {
  if (carried) {
    state_->message = *carried;
  } else {
    state_->message = Json{{"id", ""}, {"role", "assistant"}, {"parts", Json::array()}};
  }
}

UiMessageBuilder::~UiMessageBuilder() = default;
UiMessageBuilder::UiMessageBuilder(UiMessageBuilder&&) noexcept = default;
UiMessageBuilder& UiMessageBuilder::operator=(UiMessageBuilder&&) noexcept = default;

tl::expected<void, std::string> UiMessageBuilder::apply(const Json& chunk) {
  return state_->apply(chunk);
}

const Json& UiMessageBuilder::message() const { return state_->message; }
// Moving leaves the builder's own message null, so take it after the last chunk.
Json UiMessageBuilder::take_message() { return std::move(state_->message); }

std::string message_text(const UiMessageBuilder& builder) {
  return message_text(builder.message());
}

std::string message_text(const Json& message) {
  if (!message.is_object()) return {};
  auto parts = message.find("parts");
  if (parts == message.end() || !parts->is_array()) return {};
  std::string out;
  bool first = true;
  // Parts without a string text are skipped and add no line break, while an empty text does add
  // one: "a", "" and "b" give "a\n\nb".
  for (const Json& part : *parts) {
    if (!part.is_object() || part.value("type", Json()) != "text") continue;
    auto t = part.find("text");
    if (t == part.end() || !t->is_string()) continue;
    if (!first) out += '\n';
    first = false;
    out += t->get_ref<const std::string&>();
  }
  return base::trim_text(out);
}

// A type that is neither form is returned unchanged, so a "text" part gives "text"; check the
// part's type first where that matters.
std::string tool_part_name(const Json& part) {
  if (!part.is_object()) return {};
  auto t = part.find("type");
  if (t == part.end() || !t->is_string()) return {};
  const auto& type = t->get_ref<const std::string&>();
  if (type == "dynamic-tool") return text_member(part, "toolName");
  return type.starts_with("tool-") ? type.substr(5) : type;
}

bool is_approval_requested(const Json& part) {
  if (!is_tool_type(part, true, true)) return false;
  auto s = part.find("state");
  return s != part.end() && *s == "approval-requested";
}

}  // namespace orvik::agent::tools
