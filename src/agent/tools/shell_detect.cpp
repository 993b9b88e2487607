/*
 * Chooses the shell program and describes it to the user and to the system prompt. select_shell
 * decides purely from the ShellSearch it is given, while detect_shell fills one from the
 * environment and keeps the answer for the life of the process. The display name and the prompt
 * source both read that kept answer, so they agree with each other.
 */
#include "agent/tools/shell_detect.hpp"

#include <cstdlib>
#include <mutex>

#include "agent/engine/system_prompt.hpp"
#include "agent/tools/tool_conventions.hpp"
#include "base/proxy_env.hpp"
#include "base/text.hpp"

namespace orvik::agent::tools {

namespace {

using base::ascii_lower;

// A setting that is just one of these words, in any case, is replaced by the host's program name.
struct Keyword {
  std::string_view keyword;
  std::string_view windows_program;
  std::string_view other_program;
  ShellKind kind;
  bool is_pwsh;
};

constexpr Keyword kKeywords[] = {
    {"bash", "bash.exe", "bash", ShellKind::GitBash, false},
    {"powershell", "powershell.exe", "powershell", ShellKind::PowerShell, false},
    {"pwsh", "pwsh.exe", "pwsh", ShellKind::PowerShell, true},
    {"cmd", "cmd.exe", "cmd.exe", ShellKind::Cmd, false},
};

// Shells recognised by the last part of a path; here the user's own text stays the program.
struct NamedShell {
  std::string_view name;
  ShellKind kind;
};

constexpr NamedShell kNamedShells[] = {
    {"sh", ShellKind::GitBash},
    {"bash", ShellKind::GitBash},
    {"zsh", ShellKind::GitBash},
    {"pwsh", ShellKind::PowerShell},
    {"powershell", ShellKind::PowerShell},
    {"cmd", ShellKind::Cmd},
};

// "BASH" gives the program "bash" through the keywords, and "/usr/bin/zsh" keeps its path with the
// POSIX kind. An empty or unknown setting gives nullopt, which leaves the choice to select_shell.
std::optional<ShellSelection> explicit_shell(const std::string& value, bool host_is_windows) {
  const std::string trimmed = trim_white(value);
  if (trimmed.empty()) return std::nullopt;
  // Lower-casing matters only for the ASCII keywords and names compared below.
  const std::string lower = ascii_lower(trimmed);
  for (const Keyword& k : kKeywords) {
    if (lower == k.keyword) {
      return ShellSelection{std::string(host_is_windows ? k.windows_program : k.other_program),
                            k.kind, k.is_pwsh};
    }
  }
  // Taken from the trimmed text, not the lower-cased one, because the returned path must keep its
  // case on a case-sensitive file system.
  const std::string name = shell_name_from_path(trimmed);
  for (const NamedShell& n : kNamedShells) {
    if (name == n.name) return ShellSelection{trimmed, n.kind, name == "pwsh"};
  }
  return std::nullopt;
}

// A variable whose value is not valid UTF-8 counts as unset.
std::optional<std::string> env_text(const char* name) {
  auto v = base::process_env_var(name);
  if (!v || !base::is_valid_utf8(*v)) return std::nullopt;
  return v;
}

}  // namespace

// Both separators count on any host: `C:\Git\bin\Bash.EXE` gives "bash". The size check before the
// comparison keeps the subtraction from wrapping on short names.
std::string shell_name_from_path(std::string_view path) {
  const auto sep = path.find_last_of("\\/");
  std::string name = ascii_lower(sep == std::string_view::npos ? path : path.substr(sep + 1));
  constexpr std::string_view kExe = ".exe";
  if (name.size() >= kExe.size() &&
      name.compare(name.size() - kExe.size(), kExe.size(), kExe) == 0) {
    name.resize(name.size() - kExe.size());
  }
  return name;
}

ShellSelection select_shell(const ShellSearch& search) {
  if (search.shell_env) {
    if (auto chosen = explicit_shell(*search.shell_env, search.host_is_windows)) return *chosen;
  }
  if (!search.host_is_windows) return {"bash", ShellKind::GitBash, false};
  auto found = [](const std::function<std::optional<std::string>()>& find) {
    // Calling an empty std::function would throw, so an unset search counts as finding nothing.
    return find ? find() : std::nullopt;
  };
  // The order is the preference: PowerShell 7, Windows PowerShell, Git Bash, then cmd, which needs
  // no search.
  if (auto p = found(search.find_pwsh)) return {*p, ShellKind::PowerShell, true};
  if (auto p = found(search.find_windows_powershell)) return {*p, ShellKind::PowerShell, false};
  if (auto p = found(search.find_git_bash)) return {*p, ShellKind::GitBash, false};
  return {search.comspec.value_or("cmd.exe"), ShellKind::Cmd, false};
}

const ShellSelection& detect_shell() {
  // Initialisation of a function-local static runs once even when several threads call together,
  // and the returned reference stays valid.
  static const ShellSelection selection = [] {
    ShellSearch search;
    search.comspec = env_text("ComSpec");
    search.shell_env = env_text("ORVIK_SHELL");
    ShellSelection chosen = select_shell(search);
    // host_is_windows is left false, so another kind can come only from ORVIK_SHELL. Choosing
    // again without that setting gives bash.
    if (chosen.kind != ShellKind::GitBash) {
      search.shell_env.reset();
      chosen = select_shell(search);
    }
    return chosen;
  }();
  return selection;
}

std::string shell_display_name(const ShellSelection& shell) {
  switch (shell.kind) {
    case ShellKind::PowerShell:
      return (shell.is_pwsh ? "PowerShell 7 (" : "Windows PowerShell (") + shell.program + ")";
    case ShellKind::Cmd:
      return "cmd.exe (" + shell.program + ")";
    case ShellKind::GitBash:
      break;
  }
  return shell_name_from_path(shell.program) + " (" + shell.program + ")";
}

std::string shell_display_name() { return shell_display_name(detect_shell()); }

void register_prompt_shell() {
  static std::once_flag once;
  std::call_once(once, [] {
    // Registering does not detect anything by itself; the shell is looked up when the source is
    // called.
    engine::set_prompt_shell_source([] {
      const ShellSelection& shell = detect_shell();
      engine::PromptShell out;
      out.display_name = shell_display_name(shell);
      out.kind = shell.kind == ShellKind::PowerShell ? engine::PromptShellKind::PowerShell
                 : shell.kind == ShellKind::Cmd      ? engine::PromptShellKind::Cmd
                                                     : engine::PromptShellKind::Posix;
      return out;
    });
  });
}

}  // namespace orvik::agent::tools
