#include "agent/tools/tool_provider.hpp"

#include "agent/tools/bash_tool.hpp"
#include "agent/tools/file_tools.hpp"
#include "agent/tools/glob_tool.hpp"
#include "agent/tools/grep_tool.hpp"

namespace orvik::agent::tools {

engine::ToolList LocalToolProvider::default_tools() const {
  return {make_bash_tool(),      make_read_file_tool(), make_write_file_tool(),
          make_edit_file_tool(), make_list_dir_tool(),  make_glob_tool(),
          make_grep_tool()};
}

engine::ToolPtr LocalToolProvider::make_ssh_run() const { return nullptr; }

std::shared_ptr<engine::Tool> LocalToolProvider::make_kelvo_assistant(
    const std::string&, const std::string&, const std::map<std::string, std::string>&) const {
  return nullptr;
}

std::optional<std::string> LocalToolProvider::ssh_prompt_section(
    const engine::ModelSettings&) const {
  return std::nullopt;
}

}  // namespace orvik::agent::tools
