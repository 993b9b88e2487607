/*
 * Composes a session's tools from what the provider builds and what the settings switch off, and
 * holds small lookups used around tool calls. The disabled list is read first, as short listed
 * names, and build_session_tools maps each tool's own name through disable_name before comparing
 * the two. The assistant and the SSH prompt section come after that filter, since the section
 * depends on which tools survived it.
 */
#include "agent/engine/tool_set.hpp"

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <utility>

#include "agent/common/paths.hpp"
#include "agent/engine/model_settings.hpp"
#include "base/fixed_file.hpp"
#include "base/fs.hpp"
#include "base/json.hpp"
#include "base/text.hpp"

namespace orvik::agent::engine {

namespace {

struct DisableName {
  std::string_view tool;
  std::string_view listed;
};

constexpr DisableName kDisableNames[] = {
    {"glob", "find"},      {"list_dir", "ls"},      {"read_file", "read"},
    {"edit_file", "edit"}, {"write_file", "write"},
};

bool contains(const std::vector<std::string>& list, std::string_view value) {
  return std::find(list.begin(), list.end(), value) != list.end();
}

}  // namespace

boost::asio::awaitable<bool> ToolContext::request_approval(std::string sub_action,
                                                           std::string label,
                                                           const base::Json& args) const {
  // Without a callback the answer is false at once, so an action that needs approval counts as not
  // approved.
  if (!approval_ || !*approval_) co_return false;
  co_return co_await (*approval_)(std::move(sub_action), std::move(label), args);
}

std::optional<std::string> Tool::refusal(const base::Json&, const ToolContext&) const {
  return std::nullopt;
}

ToolPtr find_tool(const ToolList& tools, std::string_view name) {
  for (const auto& tool : tools) {
    if (tool && tool->name() == name) return tool;
  }
  return nullptr;
}

std::string argument_text(const base::Json& args, std::string_view key) {
  if (!args.is_object()) return {};
  auto it = args.find(key);
  return base::json_value_to_text(it == args.end() ? nullptr : &*it);
}

// The view returned points into the static table or, for a name without an entry such as "bash",
// at the caller's own characters, so it must not outlive the argument.
std::string_view disable_name(std::string_view tool_name) {
  for (const auto& entry : kDisableNames) {
    if (entry.tool == tool_name) return entry.listed;
  }
  return tool_name;
}

// The first folder with a "disabledTools" array wins and lists are never merged; an empty array
// also ends the search. A missing or unparsable file, or a value of another kind, passes the
// search on to the next folder.
std::vector<std::string> load_disabled_tools_from(const std::vector<std::filesystem::path>& dirs) {
  for (const auto& dir : dirs) {
    auto text = base::read_fixed_file(dir / "settings.json");
    if (!text) continue;
    auto value = base::parse_json(*text);
    if (!value || !value->is_object()) continue;
    auto it = value->find("disabledTools");
    if (it == value->end() || !it->is_array()) continue;
    std::vector<std::string> names;
    for (const auto& element : *it) {
      if (element.is_string()) names.push_back(element.get<std::string>());
    }
    return names;
  }
  return {};
}

std::vector<std::string> load_disabled_tools() {
  return load_disabled_tools_from(common::agent_config_dir());
}

ToolSet build_session_tools(const ModelSettings& settings, const ToolProvider& provider,
                            const std::vector<std::string>& disabled) {
  ToolSet set;
  ToolList all = provider.default_tools();
  all.push_back(provider.make_ssh_run());
  for (auto& tool : all) {
    // Only the listed name is compared: "read" removes read_file, while "read_file" in the
    // settings matches nothing.
    if (tool && !contains(disabled, disable_name(tool->name()))) set.tools.push_back(tool);
  }
  if (!settings.base_url.empty() && !settings.api_key.empty() &&
      !contains(disabled, "kelvo_assistant")) {
    set.kelvo_tool =
        provider.make_kelvo_assistant(settings.base_url, settings.api_key, settings.extra_headers);
    if (set.kelvo_tool) set.tools.push_back(set.kelvo_tool);
  }
  // Looks in the filtered list, so switching ssh_run off also keeps its section out of the prompt.
  if (find_tool(set.tools, "ssh_run")) set.ssh_section = provider.ssh_prompt_section(settings);
  return set;
}

ToolSet build_session_tools(const ModelSettings& settings, const ToolProvider& provider) {
  return build_session_tools(settings, provider, load_disabled_tools());
}

}  // namespace orvik::agent::engine
