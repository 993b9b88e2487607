/*
 * Turns a settings record into the headers and JSON of a provider request, and turns a model
 * listing into limits. Headers pass through one insertion helper that checks and merges them.
 * Limits go from the listing through parse_model_info into a ModelInfo, which apply_model_limits
 * then folds into a copy of the settings. Conversation messages are converted one by one, with
 * tool calls and their argument text handled by helpers of their own. Apart from the locked
 * snapshot, the functions work only on their arguments.
 */
#include "agent/engine/model_settings.hpp"

#include <cmath>
#include <limits>

#include "base/json.hpp"
#include "base/text.hpp"

namespace orvik::agent::engine {

using base::Json;
using common::ChatMessage;
using common::ChatRole;
using common::ToolCall;

namespace {

// The characters HTTP allows in a header name. The ranges are spelled out in ASCII, so the locale
// plays no part and bytes from 0x80 up are refused.
bool is_token_char(unsigned char c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  constexpr std::string_view kExtra = "!#$%&'*+-.^_`|~";
  return kExtra.find(static_cast<char>(c)) != std::string_view::npos;
}

bool valid_header_name(std::string_view name) {
  if (name.empty()) return false;
  for (char c : name) {
    if (!is_token_char(static_cast<unsigned char>(c))) return false;
  }
  return true;
}

bool valid_header_value(std::string_view value) {
  for (char ch : value) {
    // Where char is signed, bytes from 0x80 up are negative and would fail the test against 0x20;
    // the cast lets UTF-8 values through.
    const auto c = static_cast<unsigned char>(ch);
    if ((c < 0x20 && c != '\t') || c == 0x7F) return false;
  }
  return true;
}

void insert_header(base::HttpHeaders& headers, std::string_view name, std::string_view value) {
  // A rejected pair returns before the list is touched, so an earlier valid value under the same
  // name stays.
  if (!valid_header_name(name) || !valid_header_value(value)) return;
  std::string lower(name);
  for (char& c : lower) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  for (auto& h : headers) {
    // Names are stored in lower case, so an exact comparison finds a duplicate in any case.
    if (h.name == lower) {
      h.value = std::string(value);
      return;
    }
  }
  headers.push_back({std::move(lower), std::string(value)});
}

// Zero and NaN both mean "no limit given". Keeping NaN out matters to lowered(), where std::min
// with NaN as its first argument would return NaN.
bool counts(const std::optional<double>& v) { return v && *v != 0 && !std::isnan(*v); }

// The smaller of the two limits when both count, else the one that does: 128000 against a reported
// 32768 gives 32768, and so does 0 against 32768.
std::optional<double> lowered(const std::optional<double>& current,
                              const std::optional<std::uint64_t>& reported) {
  const bool have_current = counts(current);
  const bool have_reported = reported && *reported != 0;
  if (have_current && have_reported) return std::min(*current, static_cast<double>(*reported));
  if (have_current) return current;
  if (have_reported) return static_cast<double>(*reported);
  return std::nullopt;
}

// A positive whole number: a size of zero says nothing.
std::optional<std::uint64_t> usable_size(const Json* v) {
  auto n = json_whole_number(v);
  if (n && *n > 0) return n;
  return std::nullopt;
}

// In order of preference: the first key with a usable size wins, so a "context_window" of 0 beside
// a "max_model_len" of 4096 gives 4096.
constexpr const char* kSizeKeys[] = {"context_window", "max_model_len", "context_length"};

std::optional<std::uint64_t> first_size(const Json& entry) {
  for (const char* key : kSizeKeys) {
    if (auto v = usable_size(json_member(entry, key))) return v;
  }
  return std::nullopt;
}

}  // namespace

const Json* json_member(const Json& object, std::string_view key) {
  // The result points into `object` and must not outlive it.
  auto it = object.find(key);
  return it == object.end() ? nullptr : &*it;
}

std::optional<std::uint64_t> json_whole_number(const Json* v) {
  constexpr std::uint64_t kMaxSafeInteger = 9007199254740991ull;  // 2^53 - 1
  if (v == nullptr) return std::nullopt;
  if (v->is_number_unsigned()) {
    const auto n = v->get<std::uint64_t>();
    if (n <= kMaxSafeInteger) return n;
    return std::nullopt;
  }
  if (v->is_number_integer()) {
    const auto n = v->get<std::int64_t>();
    if (n >= 0 && static_cast<std::uint64_t>(n) <= kMaxSafeInteger) {
      return static_cast<std::uint64_t>(n);
    }
    return std::nullopt;
  }
  if (v->is_number_float()) {
    const double d = v->get<double>();
    // 4096.0 passes and 4096.5 does not. The range is checked before the cast because converting a
    // double that does not fit the integer type is undefined.
    if (std::isfinite(d) && d >= 0 && std::floor(d) == d &&
        d <= static_cast<double>(kMaxSafeInteger)) {
      return static_cast<std::uint64_t>(d);
    }
  }
  return std::nullopt;
}

ModelSettings snapshot_model_settings(const SharedModelSettings& shared) {
  return shared.snapshot();
}

ModelSettings clone_model_settings(const ModelSettings& settings) { return settings; }

base::HttpHeaders build_provider_headers(const ModelSettings& s, bool json_body) {
  base::HttpHeaders headers;
  if (json_body) insert_header(headers, "content-type", "application/json");
  insert_header(headers, "authorization", "Bearer " + s.api_key);
  if (s.session_header && !s.session_header->empty()) {
    insert_header(headers, "x-orvik-session", *s.session_header);
  }
  if (s.client_header && !s.client_header->empty()) {
    insert_header(headers, "x-orvik-client", *s.client_header);
  }
  // Inserted last, so an extra "Authorization" replaces the bearer value set above while keeping
  // its place.
  for (const auto& [name, value] : s.extra_headers) insert_header(headers, name, value);
  return headers;
}

ModelSettings apply_model_limits(const ModelSettings& settings, const ModelInfo& info) {
  ModelSettings out = settings;
  // A limit of zero or NaN with nothing reported comes out absent, not unchanged.
  out.context_window = lowered(settings.context_window, info.context_window);
  out.max_tokens = lowered(settings.max_tokens, info.max_output_tokens);
  return out;
}

ModelInfo parse_model_info(const Json& reply, std::string_view model) {
  ModelInfo info;
  if (!reply.is_object()) return info;
  const Json* data = json_member(reply, "data");
  if (data == nullptr || !data->is_array()) return info;
  // Entries without a usable size are dropped before ids are compared, so a matching id that
  // reports no size is not chosen.
  std::vector<const Json*> sized;  // select_sized_models
  for (const auto& entry : *data) {
    if (entry.is_object() && first_size(entry)) sized.push_back(&entry);
  }
  const Json* chosen = nullptr;
  for (const Json* entry : sized) {
    const Json* id = json_member(*entry, "id");
    if (id != nullptr && id->is_string() && id->get_ref<const std::string&>() == model) {
      chosen = entry;
      break;
    }
  }
  // With no match, a lone sized entry is taken whatever its id; info.id then tells which entry the
  // limits came from. Two or more leave the result empty.
  if (chosen == nullptr && sized.size() == 1) chosen = sized.front();
  if (chosen == nullptr) return info;
  info.context_window = first_size(*chosen);
  info.max_output_tokens = usable_size(json_member(*chosen, "max_output_tokens"));
  if (const Json* id = json_member(*chosen, "id"); id != nullptr && id->is_string()) {
    info.id = id->get<std::string>();
  }
  return info;
}

std::string normalize_tool_arguments(std::string_view arguments) {
  if (base::trim_text(arguments).empty()) return "{}";
  auto parsed = base::parse_json(arguments);
  // The original text is returned, not the parsed value written out again, so spacing and number
  // forms survive. An array such as [1] or a cut-off object becomes "{}".
  if (parsed && parsed->is_object()) return std::string(arguments);
  return "{}";
}

Json serialize_tool_calls(const std::vector<ToolCall>& calls) {
  Json out = Json::array();
  for (const auto& call : calls) {
    // The arguments go out as a string holding JSON, not as a nested object.
    out.push_back(
        {{"id", call.id},
         {"type", "function"},
         {"function",
          {{"name", call.name}, {"arguments", normalize_tool_arguments(call.arguments)}}}});
  }
  return out;
}

namespace {

Json request_message(const ChatMessage& m) {
  Json item = Json::object();
  item["role"] = common::role_json_value(m.role);
  if (m.role == ChatRole::Tool) {
    if (m.tool_call_id) item["tool_call_id"] = *m.tool_call_id;
    item["content"] = m.content;
  } else if (m.role == ChatRole::Assistant && m.tool_calls && !m.tool_calls->empty()) {
    // Beside tool calls, empty content is sent as null; in the other branches it stays an empty
    // string.
    item["content"] = m.content.empty() ? Json(nullptr) : Json(m.content);
    if (m.reasoning && !m.reasoning->empty()) item["reasoning_content"] = *m.reasoning;
    item["tool_calls"] = serialize_tool_calls(*m.tool_calls);
  } else {
    item["content"] = m.content;
    if (m.role == ChatRole::Assistant && m.reasoning && !m.reasoning->empty()) {
      item["reasoning_content"] = *m.reasoning;
    }
  }
  return item;
}

}  // namespace

Json serialize_request_messages(const std::vector<ChatMessage>& messages) {
  Json out = Json::array();
  for (const auto& m : messages) out.push_back(request_message(m));
  return out;
}

Json serialize_request_messages(const common::MessageList& messages) {
  Json out = Json::array();
  for (const auto& m : messages) out.push_back(request_message(*m));
  return out;
}

// Written as text so that the member order is fixed. The name and description get their quotes and
// escapes from append_json_string, while the schema is already JSON and goes in as it is.
std::string tool_definition_json(std::string_view name, std::string_view description,
                                 const Json& parameters) {
  std::string out = R"({"type":"function","function":{"name":)";
  base::append_json_string(out, name);
  out += R"(,"description":)";
  base::append_json_string(out, description);
  out += R"(,"parameters":)";
  out += base::to_compact(parameters);
  out += "}}";
  return out;
}

}  // namespace orvik::agent::engine
