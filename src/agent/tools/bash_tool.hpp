#pragma once
// The bash tool: one command of the model's in the detected shell, in the agent's working
// folder, with a time limit and under the turn's cancellation. The folder the command ends in
// becomes the next call's working folder while it stays inside the workspace.
#include <optional>
#include <string>
#include <string_view>

#include "agent/engine/tool.hpp"
#include "agent/tools/command_runner.hpp"
#include "agent/tools/shell_detect.hpp"

namespace orvik::agent::tools {

inline constexpr std::string_view kBashName = "bash";
inline constexpr double kDefaultTimeoutMs = 120000;
inline constexpr double kMaxTimeoutMs = 600000;
inline constexpr std::size_t kBashResultLimit = 30000;

// The result text of a finished run: the output without the marker, "[stderr]" before standard
// error, and a leading "[error] " status line for failures. Stores the reported folder in the
// context when it may be taken. `shell` names the shell in the messages.
std::string finish_command_output(CommandOutcome outcome, double timeout_ms,
                                  engine::ToolContext& ctx, const ShellSelection& shell);

// Both outputs without trailing white space, standard error after "[stderr]"; a stream of only
// white space is left out.
std::string command_output_body(std::string_view out, std::string_view err);
// "[error] " + the note and the body on the next lines; without a note the body, "(no output)"
// when it is empty.
std::string command_result_text(std::string_view note, const std::string& body);

// Stores `dir` as the context's shell folder when it lies inside the workspace (real paths).
bool set_shell_cwd(engine::ToolContext& ctx, const std::string& dir);

// The description the model reads, for the given shell.
std::string bash_description(const ShellSelection& shell);

struct BashToolOptions {
  std::optional<ShellSelection> shell;  // nullopt: the detected shell
  RunnerTiming timing;
};

engine::ToolPtr make_bash_tool();
engine::ToolPtr make_bash_tool(BashToolOptions options);

}  // namespace orvik::agent::tools
