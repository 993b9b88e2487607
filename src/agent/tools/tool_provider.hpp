#pragma once
// The tools library's side of the session tool set: the engine composes a session's tools, this
// provider builds them.
#include <map>
#include <memory>
#include <optional>
#include <string>

#include "agent/engine/tool_set.hpp"

namespace orvik::agent::tools {

class LocalToolProvider final : public engine::ToolProvider {
 public:
  // bash, read_file, write_file, edit_file, list_dir, glob, grep: new objects on every call.
  engine::ToolList default_tools() const override;
  // A new ssh_run that reads the server list afresh on every use.
  engine::ToolPtr make_ssh_run() const override;
  // Not available yet: nullptr, so no session offers the cloud assistant.
  std::shared_ptr<engine::Tool> make_kelvo_assistant(
      const std::string& base_url, const std::string& api_key,
      const std::map<std::string, std::string>& extra_headers) const override;
  // The configured servers as a system-prompt section; nothing when none is configured.
  std::optional<std::string> ssh_prompt_section(
      const engine::ModelSettings& settings) const override;
};

}  // namespace orvik::agent::tools
