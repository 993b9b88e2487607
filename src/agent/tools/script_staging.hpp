#pragma once
// How a command reaches the shell: wrapped into a small script that keeps the command's exit
// status and prints the final working folder behind a marker, written to a private folder of
// its own, and started with an argument list that runs the file. Also the small pieces the
// command tools share: the environment allow-list, the split of a child's environment, the
// reading of `timeout_ms`, and the folder for files a host process must read.
#include <filesystem>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <tl/expected.hpp>

#include "agent/tools/shell_detect.hpp"
#include "base/json_fwd.hpp"

namespace orvik::agent::tools {

// Printed by every wrapped script, after a line feed, before the folder the command ended in.
inline constexpr std::string_view kCwdMarker = "__ORVIK_CWD__";
inline constexpr std::string_view kScriptFileName = "run.sh";

using EnvList = std::vector<std::pair<std::string, std::string>>;

// The command behind an exit trap that prints the marker and the folder however the script
// ends, keeping its exit status. `host_is_windows` picks the Windows form of the folder where
// the shell offers it (`pwd -W`). Only the POSIX form is built: the PowerShell and cmd forms
// belong to Windows hosts.
std::string wrap_shell_script(std::string_view command, bool host_is_windows);

// Owns the folder of one staged command; removes it, and everything in it, when destroyed.
class StagedScript {
 public:
  StagedScript(std::filesystem::path dir, std::filesystem::path script_path);
  ~StagedScript();
  StagedScript(StagedScript&& other) noexcept;
  StagedScript& operator=(StagedScript&& other) noexcept;
  StagedScript(const StagedScript&) = delete;
  StagedScript& operator=(const StagedScript&) = delete;

  const std::filesystem::path& dir() const { return dir_; }
  const std::filesystem::path& script_path() const { return script_path_; }

 private:
  void remove();
  std::filesystem::path dir_;
  std::filesystem::path script_path_;
};

// Writes the script to <host_temp_dir>/orvik-cmd-<32 hex digits>/run.sh: the folder is new and
// 0700, the file 0600, so no other user can read or swap the command. The error text of the
// failed step otherwise.
tl::expected<StagedScript, std::string> stage_command_script(std::string_view script);

// The arguments that run the script with the selection's program.
std::vector<std::string> shell_command_args(const ShellSelection& shell,
                                            std::string_view script_path);

// Whether a variable of the agent's own environment may pass to a shell command: one of a fixed
// list of names (compared upper-cased) or an LC_ variable.
bool is_allowed_env_var(std::string_view name);

struct SplitEnv {
  EnvList forwarded;  // the pairs whose name is one of the given names, exactly
  EnvList inherited;  // all others; both keep their order
};
SplitEnv split_forwarded_env(const EnvList& env, const std::vector<std::string>& names);

// Removes every pair named exactly ORVIK_LOCAL_AGENT, keeping the order of the others.
void strip_local_agent_env(EnvList& env);

// The agent's own environment, read now, limited to the variables is_allowed_env_var admits.
// Pairs whose name or value is not valid UTF-8 are left out.
EnvList allowed_environment();

// The `timeout_ms` argument (nullptr: absent) in milliseconds: the number-argument reading,
// `default_ms` for anything that is not a finite number, else bounded to [1000, max_ms].
double parse_timeout_ms(const base::Json* value, double default_ms, double max_ms);

// The system temporary folder; inside a Flatpak sandbox a folder under the user's cache that the
// host sees as well (created when missing), falling back to the temporary folder.
std::filesystem::path host_temp_dir();

}  // namespace orvik::agent::tools
