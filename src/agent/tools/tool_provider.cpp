/*
 * Builds the tool objects and the server section of the system prompt for a session. The provider
 * holds no state: each call makes new objects or reads the server file again, so an edited
 * ssh.json shows up in the next section built.
 */
#include "agent/tools/tool_provider.hpp"

#include "agent/tools/bash_tool.hpp"
#include "agent/tools/file_tools.hpp"
#include "agent/tools/glob_tool.hpp"
#include "agent/tools/grep_tool.hpp"
#include "agent/tools/kelvo_assistant.hpp"
#include "agent/tools/ssh_run_tool.hpp"
#include "agent/tools/ssh_servers.hpp"

namespace orvik::agent::tools {

engine::ToolList LocalToolProvider::default_tools() const {
  return {make_bash_tool(),      make_read_file_tool(), make_write_file_tool(),
          make_edit_file_tool(), make_list_dir_tool(),  make_glob_tool(),
          make_grep_tool()};
}

engine::ToolPtr LocalToolProvider::make_ssh_run() const { return make_ssh_run_tool(); }

std::shared_ptr<engine::Tool> LocalToolProvider::make_kelvo_assistant(
    const std::string& base_url, const std::string& api_key,
    const std::map<std::string, std::string>& extra_headers) const {
  return std::make_shared<KelvoAssistantTool>(
      KelvoAssistantSettings{base_url, api_key, extra_headers});
}

std::optional<std::string> LocalToolProvider::ssh_prompt_section(
    const engine::ModelSettings&) const {
  // The `tools::` qualifier is needed: inside this method the bare name finds the member itself,
  // which hides the namespace function.
  std::string section = tools::ssh_prompt_section(load_ssh_servers_from(ssh_config_candidates()));
  if (section.empty()) return std::nullopt;
  return section;
}

}  // namespace orvik::agent::tools
