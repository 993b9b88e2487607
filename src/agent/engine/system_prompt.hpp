#pragma once
// The text of the conversation's first message: who the agent is, how it works, which tools and
// permission mode it has, how it talks, what the project's instruction files (AGENTS.md,
// CLAUDE.md, ORVIK.md from the working folder up to the repository root) say and what the
// environment is. Rebuilt from scratch at every turn.
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "agent/common/permission.hpp"

namespace orvik::agent::engine {

struct AgentState;

// The shell family of the bash tool decides the syntax note after the shell line.
enum class PromptShellKind { Posix, PowerShell, Cmd };

struct PromptShell {
  std::string display_name;  // names the shell and its program, e.g. "bash (/usr/bin/bash)"
  PromptShellKind kind = PromptShellKind::Posix;
};

struct PromptInputs {
  std::vector<std::string> tool_names;
  std::string cwd;  // as the session holds it
  std::optional<std::string> extra_section;
  common::PermissionMode mode = common::PermissionMode::Ask;
  // Facts of the environment; when absent they are read at the build (the registered shell, the
  // clock).
  std::optional<PromptShell> shell;
  std::optional<std::string> timestamp;
};

inline constexpr std::size_t kInstructionBudget = 24000;
inline constexpr int kRepositorySearchLimit = 30;

std::string build_system_prompt(const PromptInputs& inputs);
// The inputs the state gives: tool names, cwd, the extra section unless the prompt is fixed, and
// the permission mode, read under its lock.
PromptInputs prompt_inputs(const AgentState& state);
// build_system_prompt of prompt_inputs.
std::string refresh_system_prompt(const AgentState& state);

// The nearest folder, from `folder` upwards (at most 30), that holds an entry named .git.
std::optional<std::string> find_repository_root(std::string_view folder);

// The shell the bash tool runs, as the prompt names it. The tools library registers its own
// detection; until then it is bash as found on PATH.
PromptShell prompt_shell();
void set_prompt_shell_source(std::function<PromptShell()> source);

}  // namespace orvik::agent::engine
