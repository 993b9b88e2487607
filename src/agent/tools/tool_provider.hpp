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
  // Not available yet: nullptr, which the session tool set leaves out.
  engine::ToolPtr make_ssh_run() const override;
  // Not available yet: nullptr, so no session offers the cloud assistant.
  std::shared_ptr<engine::Tool> make_kelvo_assistant(
      const std::string& base_url, const std::string& api_key,
      const std::map<std::string, std::string>& extra_headers) const override;
  // Without ssh_run there are no configured servers to list.
  std::optional<std::string> ssh_prompt_section(
      const engine::ModelSettings& settings) const override;
};

}  // namespace orvik::agent::tools
