/*
 * Prepares the conversation for the next model call and lists its text by kind.
 * prepare_request_messages renders the compacted history, then clean_request_history drops old
 * reasoning and has rewrite_superseded_reads replace outdated read results with short notes.
 * build_model_request takes a message list and sorts its texts, with the tool definitions, into
 * groups that flatten joins. Messages are shared, so a changed one is copied first and the stored
 * history stays as it was.
 */
#include "agent/engine/request_prep.hpp"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <charconv>
#include <cstdint>
#include <optional>
#include <unordered_set>
#include <utility>

#include "agent/engine/agent.hpp"
#include "agent/engine/compaction.hpp"
#include "agent/engine/model_settings.hpp"
#include "base/json.hpp"
#include "base/text.hpp"

namespace orvik::agent::engine {

using common::ChatMessage;
using common::ChatRole;
using common::MessageList;

namespace {

constexpr std::string_view kReadTool = "read_file";
constexpr std::string_view kWriteTool = "write_file";

// The prefixes the turn gives failed, denied, blocked and interrupted results.
bool is_error_result(std::string_view content) {
  for (std::string_view prefix : {"[error]", "[denied]", "[blocked]", "[interrupted]"}) {
    if (content.starts_with(prefix)) return true;
  }
  return false;
}

// A numbered line of read_file output: optional white space, the line number, a tab. Digits
// other than ASCII never form a number here.
std::optional<std::uint64_t> line_number(std::string_view line) {
  std::size_t i = 0;
  while (std::size_t n = base::white_space_at(line, i, base::WhiteSpace::UnicodeOnly)) i += n;
  const std::size_t digits = i;
  while (i < line.size() && line[i] >= '0' && line[i] <= '9') ++i;
  // The tab is required: "12\tint x;" gives 12, while "12 apples" or a bare "12" is ordinary text.
  if (i == digits || i >= line.size() || line[i] != '\t') return std::nullopt;
  std::uint64_t value = 0;
  auto [end, ec] = std::from_chars(line.data() + digits, line.data() + i, value);
  // A number too large for 64 bits makes from_chars report an error, and the line then counts as
  // unnumbered.
  if (ec != std::errc() || end != line.data() + i) return std::nullopt;
  return value;
}

// The first and the last line number of a read_file result, in line order.
std::optional<std::pair<std::uint64_t, std::uint64_t>> read_range(std::string_view content) {
  std::optional<std::uint64_t> first;
  std::uint64_t last = 0;
  std::size_t start = 0;
  // With <= the last line is handled even without a newline at its end; start then becomes size +
  // 1 and the loop ends. "3\ta\n4\tb" gives the range 3 to 4.
  while (start <= content.size()) {
    std::size_t end = content.find('\n', start);
    if (end == std::string_view::npos) end = content.size();
    if (auto n = line_number(content.substr(start, end - start))) {
      if (!first) first = *n;
      last = *n;
    }
    start = end + 1;
  }
  if (!first) return std::nullopt;
  return std::make_pair(*first, last);
}

// Lexical normal form of a relative path: empty parts and "." dropped, ".." removing the part
// before it unless there is none or it is itself "..".
std::string normalize_relative(std::string_view path) {
  // The parts are views into path and act as a stack. For "./src/../a//b/", "src" is pushed and
  // popped again, "a" and "b" remain, and the result is "a/b/".
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  while (start <= path.size()) {
    std::size_t end = path.find('/', start);
    if (end == std::string_view::npos) end = path.size();
    std::string_view part = path.substr(start, end - start);
    if (part == "..") {
      if (!parts.empty() && parts.back() != "..") {
        parts.pop_back();
      } else {
        parts.push_back(part);
      }
    } else if (!part.empty() && part != ".") {
      parts.push_back(part);
    }
    start = end + 1;
  }
  if (parts.empty()) return std::string(".");
  std::string out;
  for (std::size_t i = 0; i < parts.size(); ++i) {
    if (i > 0) out += '/';
    out += parts[i];
  }
  // A closing slash is kept, so "a/" and "a" remain different keys.
  if (path.ends_with('/')) out += '/';
  return out;
}

// The path key of one call's arguments, or nothing.
std::optional<std::string> call_path_key(const std::string& arguments, std::string_view folder) {
  auto parsed = base::parse_json(arguments);
  if (!parsed || !parsed->is_object()) return std::nullopt;
  auto it = parsed->find("path");
  if (it == parsed->end() || !it->is_string()) return std::nullopt;
  std::string key = superseded_path_key(it->get_ref<const std::string&>(), folder);
  if (key.empty()) return std::nullopt;
  return key;
}

// tool is a view into a call's name, so the message list must outlive the map that holds these
// entries.
struct CallInfo {
  std::string_view tool;
  std::optional<std::string> key;
};

std::string lines_note(std::uint64_t first, std::uint64_t last, const std::string& key) {
  return fmt::format(
      "[superseded] Lines {}-{} of {} were read again later in this conversation; the later read "
      "is the current content.",
      first, last, key);
}

std::string rewritten_note(const std::string& key) {
  return fmt::format(
      "[superseded] {} was rewritten later in this conversation; read it again for its current "
      "content.",
      key);
}

}  // namespace

std::vector<std::string> RequestTextGroups::flatten() const {
  std::vector<std::string> out;
  out.reserve(system.size() + tools.size() + summary.size() + messages.size() + reasoning.size());
  for (const auto* list : {&system, &tools, &summary, &messages, &reasoning}) {
    out.insert(out.end(), list->begin(), list->end());
  }
  return out;
}

// A call without a recorded folder, or a missing map, gets the fallback. The view borrows its text
// and must not outlive the source.
std::string_view CallFolders::folder_of(const std::string& call_id) const {
  if (by_call != nullptr) {
    auto it = by_call->find(call_id);
    if (it != by_call->end()) return it->second;
  }
  return fallback;
}

// Makes different spellings of one path compare equal. With folder "/w", both "a.txt" and
// "/w/a.txt" reach display_path as "/w/a.txt". A blank path gives an empty key, which
// call_path_key turns into no key.
std::string superseded_path_key(std::string_view path, std::string_view folder) {
  const std::string trimmed = base::trim_text(path);
  if (trimmed.empty()) return {};
  if (trimmed.front() == '/') return base::display_path(trimmed);
  if (!folder.empty()) {
    std::string joined;
    joined.reserve(folder.size() + 1 + trimmed.size());
    joined.append(folder).append(1, '/').append(trimmed);
    return base::display_path(joined);
  }
  return normalize_relative(trimmed);
}

// Calls are first indexed by id, because a tool result names only its call. The results are then
// walked from newest to oldest, so at each one ranges and rewritten describe only what happened
// later. A read made after a write is therefore met before the write is recorded, and is kept.
MessageList rewrite_superseded_reads(const MessageList& messages, const CallFolders& folders) {
  std::unordered_map<std::string_view, CallInfo> calls;
  for (const auto& m : messages) {
    if (!m->tool_calls) continue;
    for (const auto& call : *m->tool_calls) {
      CallInfo info{call.name, std::nullopt};
      if (call.name == kReadTool || call.name == kWriteTool) {
        info.key = call_path_key(call.arguments, folders.folder_of(call.id));
      }
      calls[call.id] = std::move(info);
    }
  }
  if (calls.empty()) return messages;

  std::unordered_map<std::string, std::vector<std::pair<std::uint64_t, std::uint64_t>>> ranges;
  std::unordered_set<std::string> rewritten;
  std::vector<std::pair<std::size_t, std::string>> replacements;
  for (std::size_t i = messages.size(); i-- > 0;) {
    const ChatMessage& m = *messages[i];
    if (m.role != ChatRole::Tool || !m.tool_call_id) continue;
    // A failed read or write is skipped, so it neither gets replaced nor makes an earlier read
    // outdated.
    if (is_error_result(m.content)) continue;
    auto found = calls.find(*m.tool_call_id);
    if (found == calls.end() || !found->second.key) continue;
    const std::string& key = *found->second.key;
    if (found->second.tool == kReadTool) {
      auto range = read_range(m.content);
      if (!range) continue;
      auto& seen = ranges[key];
      // A later write outweighs a later read, since it makes the old content stale whatever lines
      // were read.
      if (rewritten.contains(key)) {
        replacements.emplace_back(i, rewritten_note(key));
      } else {
        for (const auto& [s, e] : seen) {
          if (s <= range->first && range->second <= e) {
            replacements.emplace_back(i, lines_note(range->first, range->second, key));
            break;
          }
        }
      }
      seen.push_back(*range);
    } else if (found->second.tool == kWriteTool) {
      rewritten.insert(key);
    }
  }
  if (replacements.empty()) return messages;
  MessageList out = messages;
  for (auto& [index, text] : replacements) {
    // Only the content of the copy changes; its role and call id stay, so the result still answers
    // its call.
    ChatMessage changed = *out[index];
    changed.content = std::move(text);
    out[index] = common::share_message(std::move(changed));
  }
  return out;
}

MessageList clean_request_history(const MessageList& messages, const CallFolders& folders) {
  std::optional<std::size_t> newest_user;
  for (std::size_t i = messages.size(); i-- > 0;) {
    if (messages[i]->role == ChatRole::User) {
      newest_user = i;
      break;
    }
  }
  MessageList out = messages;
  for (std::size_t i = 0; i < out.size(); ++i) {
    if (!out[i]->reasoning) continue;
    // Reasoning survives only after the newest user message, that is, in the current turn. Without
    // a user message, it is removed everywhere.
    if (newest_user && i > *newest_user) continue;
    ChatMessage changed = *out[i];
    changed.reasoning.reset();
    out[i] = common::share_message(std::move(changed));
  }
  return rewrite_superseded_reads(out, folders);
}

MessageList prepare_request_messages(const AgentState& state) {
  CallFolders folders{&state.call_folders, state.workspace_root};
  // Compaction comes first, so the cleaning compares only reads that are in the rendered history.
  return clean_request_history(render_compacted_history(state.messages, state.compaction), folders);
}

RequestTextGroups build_model_request(const AgentState& state, const MessageList& messages) {
  RequestTextGroups out;
  for (std::size_t i = 0; i < messages.size(); ++i) {
    const ChatMessage& m = *messages[i];
    // The system prompt and the summary are recognised only at positions 0 and 1; elsewhere such
    // messages count as ordinary ones.
    if (i == 0 && m.role == ChatRole::System) {
      out.system.push_back(m.content);
      continue;
    }
    if (i == 1 && is_summary_message(m)) {
      out.summary.push_back(m.content);
      continue;
    }
    if (!m.content.empty()) out.messages.push_back(m.content);
    if (m.tool_calls) {
      for (const auto& call : *m.tool_calls) {
        // A call is listed as its name, a space and its raw arguments, apart from the message's
        // own content.
        std::string text;
        text.reserve(call.name.size() + 1 + call.arguments.size());
        text.append(call.name).append(1, ' ').append(call.arguments);
        out.messages.push_back(std::move(text));
      }
    }
    if (m.reasoning && !m.reasoning->empty()) out.reasoning.push_back(*m.reasoning);
  }
  // Stands in for the schema of a tool that declares no parameters.
  const base::Json null_schema;
  for (const auto& tool : state.tools) {
    const auto schema = tool->parameters();
    out.tools.push_back(
        tool_definition_json(tool->name(), tool->description(), schema ? *schema : null_schema));
  }
  return out;
}

}  // namespace orvik::agent::engine
