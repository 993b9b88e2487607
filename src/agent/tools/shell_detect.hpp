#pragma once
// Which shell the bash tool runs commands in. Decided once per process: the user's explicit
// ORVIK_SHELL, otherwise the host's default. On Linux the default is bash, and only POSIX
// shells (sh, dash, bash, zsh) are run; the PowerShell and cmd script forms belong to Windows
// hosts.
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace orvik::agent::tools {

enum class ShellKind {
  GitBash,  // any POSIX shell (the name comes from the Windows host, where it is Git Bash)
  PowerShell,
  Cmd,
};

struct ShellSelection {
  // A path as the user wrote it, or a bare name that the launcher resolves through PATH.
  std::string program;
  ShellKind kind = ShellKind::GitBash;
  bool is_pwsh = false;

  bool operator==(const ShellSelection&) const = default;
};

// Everything the choice depends on; detect_shell supplies the real values.
struct ShellSearch {
  std::optional<std::string> comspec;
  std::optional<std::string> shell_env;  // ORVIK_SHELL
  // The searches of a Windows host; unset ones find nothing.
  std::function<std::optional<std::string>()> find_pwsh;
  std::function<std::optional<std::string>()> find_windows_powershell;
  std::function<std::optional<std::string>()> find_git_bash;
  bool host_is_windows = false;
};

// The explicit setting when it names a known shell, else the automatic choice. Never fails.
ShellSelection select_shell(const ShellSearch& search);

// The lower-case program name of a path, without one final ".exe"; "" for a trailing separator.
std::string shell_name_from_path(std::string_view path);

// The process-wide selection, computed on the first call from ORVIK_SHELL; later changes of the
// environment take effect in a new process only. A setting that names PowerShell or cmd is
// ignored here: their script forms are not built on this host.
const ShellSelection& detect_shell();

// "bash (bash)", "zsh (/usr/bin/zsh)": the shell's name and its program.
std::string shell_display_name(const ShellSelection& shell);
// Of the detected shell.
std::string shell_display_name();

// Lets the engine's system prompt name the detected shell. Idempotent.
void register_prompt_shell();

}  // namespace orvik::agent::tools
