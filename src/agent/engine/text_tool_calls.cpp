/*
 * Keeps tool calls written as text out of the streamed reply, then turns them into structured
 * calls once the reply is complete. While streaming, the filter passes text through until an
 * opening tag appears and captures everything from there on. The parser finds the start with the
 * same search, cuts the rest into blocks and reads each one as JSON or as tag markup, against the
 * offered tools by name. One block that cannot be read makes the whole parse return nothing, so a
 * caller never gets part of the calls.
 */
#include "agent/engine/text_tool_calls.hpp"

#include <cmath>
#include <cstdlib>
#include <limits>
#include <map>

#include "agent/common/regex.hpp"
#include "agent/engine/text_scan.hpp"
#include "base/crypto.hpp"
#include "base/json.hpp"
#include "base/text.hpp"

namespace orvik::agent::engine {

using base::Json;
using common::fixed_regex;
using common::FixedPattern;

namespace {

constexpr std::string_view kToolCallOpen = "<tool_call>";
constexpr std::string_view kToolCallClose = "</tool_call>";
constexpr std::string_view kFunctionOpen = "<function=";
constexpr std::string_view kFunctionClose = "</function>";
constexpr std::string_view kParameterClose = "</parameter>";

// Removes a single line break, the one that sets the value apart from its tag. Further blank lines
// belong to the value: "\n\nx" becomes "\nx".
std::string_view strip_one_line_break_front(std::string_view v) {
  if (v.starts_with("\r\n")) return v.substr(2);
  if (v.starts_with("\n")) return v.substr(1);
  return v;
}

std::string_view strip_one_line_break_back(std::string_view v) {
  if (v.ends_with("\r\n")) return v.substr(0, v.size() - 2);
  if (v.ends_with("\n")) return v.substr(0, v.size() - 1);
  return v;
}

// Returns a pointer into the tool's own schema, so it must not outlive that schema. Any gap on the
// way, or a "type" that is not a plain string, such as a list of types, gives null, and the value
// then stays a string.
const std::string* declared_type(const ToolDefinition& tool, const std::string& name) {
  if (!tool.parameters || !tool.parameters->is_object()) return nullptr;
  auto props = tool.parameters->find("properties");
  if (props == tool.parameters->end() || !props->is_object()) return nullptr;
  auto entry = props->find(name);
  if (entry == props->end() || !entry->is_object()) return nullptr;
  auto type = entry->find("type");
  if (type == entry->end() || !type->is_string()) return nullptr;
  return &type->get_ref<const std::string&>();
}

// Converts by the declared type and falls back to the unchanged text when the value does not fit
// it, so a wrongly typed argument still reaches the call instead of voiding it.
Json convert_value(const std::string* type, std::string_view value) {
  if (type == nullptr) return Json(std::string(value));
  if (*type == "integer" || *type == "number") {
    std::string trimmed = base::trim_text(value);
    if (!trimmed.empty()) {
      if (auto d = base::parse_decimal(trimmed); d && std::isfinite(*d)) {
        // Below 2^53 a double holds each whole number exactly, so a value of 42.0 can become the
        // integer 42 without loss. Larger or fractional values stay doubles.
        if (std::fabs(*d) < 9007199254740992.0 && std::floor(*d) == *d) {
          return Json(static_cast<std::int64_t>(*d));
        }
        return Json(*d);
      }
    }
    return Json(std::string(value));
  }
  if (*type == "boolean") {
    std::string word = base::full_lower_case(base::trim_text(value));
    if (word == "true") return Json(true);
    if (word == "false") return Json(false);
    return Json(std::string(value));
  }
  if (*type == "array" || *type == "object") {
    if (auto parsed = base::parse_json(value)) return std::move(*parsed);
    return Json(std::string(value));
  }
  return Json(std::string(value));
}

std::optional<common::ToolCall> json_block(
    std::string_view block, const std::map<std::string, const ToolDefinition*>& by_name) {
  auto parsed = base::parse_json(block);
  if (!parsed || !parsed->is_object()) return std::nullopt;
  auto name = parsed->find("name");
  if (name == parsed->end() || !name->is_string()) return std::nullopt;
  auto tool = by_name.find(name->get<std::string>());
  if (tool == by_name.end()) return std::nullopt;
  Json args = Json::object();
  auto a = parsed->find("arguments");
  auto p = parsed->find("parameters");
  // "arguments" wins when it is present and not null, otherwise "parameters" is used. With
  // neither, the call gets an empty object.
  if (a != parsed->end() && !a->is_null()) {
    args = *a;
  } else if (p != parsed->end() && !p->is_null()) {
    args = *p;
  }
  // Arguments may also come as a string that itself holds a JSON object. It is unwrapped once; a
  // result that is still not an object refuses the block.
  if (args.is_string()) {
    auto inner = base::parse_json(args.get_ref<const std::string&>());
    if (!inner || !inner->is_object()) return std::nullopt;
    args = std::move(*inner);
  } else if (!args.is_object()) {
    return std::nullopt;
  }
  return common::ToolCall{new_tool_call_id(), tool->second->name, base::to_compact(args)};
}

std::optional<common::ToolCall> tag_block(
    std::string_view block, const std::map<std::string, const ToolDefinition*>& by_name) {
  // A block the patterns cannot search is not taken for a call: it stays reply text.
  auto found_tag = fixed_regex(FixedPattern::FunctionTag).find(block);
  if (!found_tag || !*found_tag) return std::nullopt;
  const common::Captures& tag = **found_tag;
  auto tool = by_name.find(std::string(tag.text(block, 1)));
  if (tool == by_name.end()) return std::nullopt;
  // The body is a copy because the closing tag is cut out of it. The parameter offsets found below
  // refer to this shortened body, so the cut has to come first.
  std::string body(block.substr(tag.end()));
  auto close_tag = fixed_regex(FixedPattern::FunctionClose).find(body);
  if (!close_tag) return std::nullopt;
  if (const auto& close = *close_tag) body.erase(close->start(), close->end() - close->start());
  auto found_params = fixed_regex(FixedPattern::ParameterTag).find_all(body);
  if (!found_params) return std::nullopt;
  const std::vector<common::Captures>& params = *found_params;
  // A call without parameters is accepted only when nothing but white space is left over; other
  // text refuses the block.
  if (params.empty()) {
    if (!base::trim_text(body).empty()) return std::nullopt;
    return common::ToolCall{new_tool_call_id(), tool->second->name, "{}"};
  }
  std::vector<std::pair<std::string, Json>> entries;
  for (std::size_t k = 0; k < params.size(); ++k) {
    std::string name(params[k].text(body, 1));
    const std::size_t from = params[k].end();
    // A value's range ends at the next parameter tag or at the end of the body, so a missing
    // closing tag costs only that parameter its exact end.
    const std::size_t to = k + 1 < params.size() ? params[k + 1].start() : body.size();
    std::string_view raw = std::string_view(body).substr(from, to - from);
    std::string value;
    // With a closing tag the value keeps its inner spacing, apart from one line break at each end,
    // and text after the tag is dropped. Without one, the range also takes in the layout before
    // the next tag, so it is trimmed.
    if (auto close = raw.find(kParameterClose); close != std::string_view::npos) {
      value =
          std::string(strip_one_line_break_back(strip_one_line_break_front(raw.substr(0, close))));
    } else {
      value = base::trim_text(raw);
    }
    Json converted = convert_value(declared_type(*tool->second, name), value);
    bool replaced = false;
    // A repeated name keeps its first position but takes the last value, so the object never holds
    // a key twice.
    for (auto& e : entries) {
      if (e.first == name) {
        e.second = std::move(converted);
        replaced = true;
        break;
      }
    }
    if (!replaced) entries.emplace_back(std::move(name), std::move(converted));
  }
  // The object is put together by hand so that the parameters keep the order in which they were
  // written; names and values still go through the JSON writer for escaping.
  std::string args = "{";
  for (std::size_t k = 0; k < entries.size(); ++k) {
    if (k > 0) args += ',';
    args += base::to_compact(Json(entries[k].first));
    args += ':';
    args += base::to_compact(entries[k].second);
  }
  args += '}';
  return common::ToolCall{new_tool_call_id(), tool->second->name, std::move(args)};
}

}  // namespace

std::string new_tool_call_id() { return "call_" + base::uuid_v4(); }

std::optional<std::size_t> find_tool_call_start(std::string_view text) {
  const std::size_t a = text.find(kToolCallOpen);
  const std::size_t b = text.find(kFunctionOpen);
  // npos is the largest size_t, so the minimum is the earlier tag, or the only one found.
  const std::size_t p = std::min(a, b);
  if (p == std::string_view::npos) return std::nullopt;
  return p;
}

// Needs the same filter for every delta of a reply, in order. Once capturing starts it is not
// ended here, and each later delta returns an empty string. Text still in `pending` after the last
// delta has not been returned to the caller.
std::string filter_text_delta(TextToolCallFilter& f, std::string_view delta) {
  if (f.capturing) {
    f.captured.append(delta);
    return {};
  }
  std::string s = std::move(f.pending);
  s.append(delta);
  f.pending.clear();
  if (auto p = find_tool_call_start(s)) {
    f.capturing = true;
    f.captured = s.substr(*p);
    s.resize(*p);
    return s;
  }
  // The longest unfinished tag is 10 bytes, one less than "<tool_call>". Trying long tails first
  // keeps the whole candidate: "see <tool" returns "see " and holds "<tool", which a following
  // "_call>" completes.
  for (std::size_t k = std::min<std::size_t>(10, s.size()); k >= 1; --k) {
    std::string_view tail = std::string_view(s).substr(s.size() - k);
    if (kToolCallOpen.starts_with(tail) || kFunctionOpen.starts_with(tail)) {
      f.pending = std::string(tail);
      s.resize(s.size() - k);
      break;
    }
  }
  return s;
}

std::optional<ParsedToolCalls> parse_text_tool_calls(std::string_view text,
                                                     std::span<const ToolDefinition> tools) {
  if (tools.empty()) return std::nullopt;
  auto start = find_tool_call_start(text);
  if (!start) return std::nullopt;
  ParsedToolCalls out;
  out.visible_text = std::string(text.substr(0, *start));
  std::vector<std::string_view> blocks;
  std::string_view rest = text.substr(*start);
  for (;;) {
    if (trim_view(rest).empty()) break;
    std::string_view t = trim_start_view(rest);
    if (t.starts_with(kToolCallOpen)) {
      std::string_view inner = t.substr(kToolCallOpen.size());
      if (auto close = inner.find(kToolCallClose); close != std::string_view::npos) {
        blocks.push_back(trim_view(inner.substr(0, close)));
        rest = inner.substr(close + kToolCallClose.size());
      } else {
        // An unclosed block runs to the end of the text, so a reply that stops before its closing
        // tag can still give a call.
        blocks.push_back(trim_view(inner));
        rest = {};
      }
    } else if (t.starts_with(kFunctionOpen)) {
      if (auto close = t.find(kFunctionClose); close != std::string_view::npos) {
        // The function tags stay in the block because tag_block searches for them, whereas the
        // <tool_call> wrapper is dropped and may hold either form.
        blocks.push_back(trim_view(t.substr(0, close + kFunctionClose.size())));
        rest = t.substr(close + kFunctionClose.size());
      } else {
        blocks.push_back(trim_view(t));
        rest = {};
      }
    } else {
      // Prose between or after the blocks means the reply is not purely calls, so nothing is
      // parsed.
      return std::nullopt;
    }
  }
  std::map<std::string, const ToolDefinition*> by_name;
  for (const auto& tool : tools) by_name[tool.name] = &tool;
  for (std::string_view block : blocks) {
    auto call = (!block.empty() && block.front() == '{') ? json_block(block, by_name)
                                                         : tag_block(block, by_name);
    if (!call) return std::nullopt;
    out.calls.push_back(std::move(*call));
  }
  if (out.calls.empty()) return std::nullopt;
  return out;
}

}  // namespace orvik::agent::engine
