#pragma once
// A session's tool list, composed once when the session is created: the seven default tools and
// ssh_run, less what the user switched off under "disabledTools" in settings.json, plus
// kelvo_assistant when the session has provider credentials.
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "agent/engine/tool.hpp"

namespace orvik::agent::engine {

struct ModelSettings;

struct ToolSet {
  ToolList tools;
  // The remote-servers section of the system prompt: only with ssh_run in `tools` and at least
  // one configured server.
  std::optional<std::string> ssh_section;
  // Kept so that new login credentials can replace the assistant's token while the session
  // lives.
  std::shared_ptr<Tool> kelvo_tool;
};

// Where the concrete tools come from. The engine composes; the tools library builds.
class ToolProvider {
 public:
  virtual ~ToolProvider() = default;
  // Seven new objects: bash, read_file, write_file, edit_file, list_dir, glob, grep.
  virtual ToolList default_tools() const = 0;
  // A new ssh_run that looks its server list up itself on each use.
  virtual ToolPtr make_ssh_run() const = 0;
  virtual std::shared_ptr<Tool> make_kelvo_assistant(
      const std::string& base_url, const std::string& api_key,
      const std::map<std::string, std::string>& extra_headers) const = 0;
  // The prompt section for the configured SSH servers of this session; nullopt when none are
  // configured.
  virtual std::optional<std::string> ssh_prompt_section(const ModelSettings& settings) const = 0;
};

// The short name under which a tool is listed in "disabledTools" ("read" for read_file, ...);
// its own name for tools without one.
std::string_view disable_name(std::string_view tool_name);

// The "disabledTools" of the first candidate configuration folder whose settings.json answers.
std::vector<std::string> load_disabled_tools();
std::vector<std::string> load_disabled_tools_from(const std::vector<std::filesystem::path>& dirs);

ToolSet build_session_tools(const ModelSettings& settings, const ToolProvider& provider,
                            const std::vector<std::string>& disabled);
// Reads "disabledTools" from the configuration folders first.
ToolSet build_session_tools(const ModelSettings& settings, const ToolProvider& provider);

}  // namespace orvik::agent::engine
