/*
 * Checks how a shell is chosen and named. select_shell gets its inputs through a ShellSearch
 * (setting, host flag, finders, comspec), so the tests can play a Windows host without being on
 * one. A usable explicit setting decides first; otherwise a Windows host goes through the finders
 * and another host gets plain bash. The detect_shell test takes one answer before changing the
 * variable and expects the same one afterwards.
 */
#include "agent/tools/shell_detect.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "shell_test_support.hpp"

namespace orvik::agent::tools {
namespace {

TEST(SelectShell, ExplicitSetting) {
  struct Case {
    std::optional<std::string> setting;
    bool windows;
    ShellSelection want;
  };
  // Also the fallback: off Windows, an unknown program such as fish, a path with no file name and
  // a blank setting all end here, just like no setting.
  const ShellSelection bash{"bash", ShellKind::GitBash, false};
  // Names are trimmed and matched without case: "  PWSH \t" becomes pwsh.exe on Windows, while
  // "pwsh" stays pwsh elsewhere. A path is kept as written after trimming, and its last part,
  // without .exe, picks the kind.
  const std::vector<Case> cases = {
      {std::nullopt, false, bash},
      {"bash", false, bash},
      {"BASH", true, {"bash.exe", ShellKind::GitBash, false}},
      {"  PWSH \t", true, {"pwsh.exe", ShellKind::PowerShell, true}},
      {"pwsh", false, {"pwsh", ShellKind::PowerShell, true}},
      {"powershell", false, {"powershell", ShellKind::PowerShell, false}},
      {"cmd", false, {"cmd.exe", ShellKind::Cmd, false}},
      {"/usr/bin/zsh", false, {"/usr/bin/zsh", ShellKind::GitBash, false}},
      {" /bin/sh ", false, {"/bin/sh", ShellKind::GitBash, false}},
      {"C:\\Tools\\Git\\usr\\bin\\ZSH.EXE",
       false,
       {"C:\\Tools\\Git\\usr\\bin\\ZSH.EXE", ShellKind::GitBash, false}},
      {"/opt/pwsh.exe", false, {"/opt/pwsh.exe", ShellKind::PowerShell, true}},
      {"D:\\ps\\powershell.exe", false, {"D:\\ps\\powershell.exe", ShellKind::PowerShell, false}},
      {"fish", false, bash},
      {"/usr/bin/fish", false, bash},
      {"/usr/bin/", false, bash},
      {"   ", false, bash},
  };
  for (const Case& c : cases) {
    ShellSearch search;
    search.shell_env = c.setting;
    search.host_is_windows = c.windows;
    // If the setting were passed over on Windows, the result would be this "x" instead of
    // bash.exe.
    if (c.windows) search.find_git_bash = [] { return std::optional<std::string>("x"); };
    EXPECT_EQ(select_shell(search), c.want) << c.setting.value_or("<unset>");
  }
}

TEST(SelectShell, AutomaticChoice) {
  int searches = 0;
  // Both helpers count their calls, so the last case can prove that no finder ran.
  auto hit = [&searches](std::string path) {
    return [&searches, path] {
      ++searches;
      return std::optional<std::string>(path);
    };
  };
  auto miss = [&searches] {
    ++searches;
    return std::optional<std::string>();
  };

  // Both finders would succeed, so the result shows PowerShell 7 going ahead of Git Bash.
  ShellSearch both;
  both.host_is_windows = true;
  both.find_pwsh = hit("C:\\pwsh.exe");
  both.find_git_bash = hit("C:\\bash.exe");
  EXPECT_EQ(select_shell(both), (ShellSelection{"C:\\pwsh.exe", ShellKind::PowerShell, true}));

  ShellSearch git_only;
  git_only.host_is_windows = true;
  git_only.find_pwsh = miss;
  git_only.find_windows_powershell = miss;
  git_only.find_git_bash = hit("C:\\Git\\bin\\bash.exe");
  EXPECT_EQ(select_shell(git_only),
            (ShellSelection{"C:\\Git\\bin\\bash.exe", ShellKind::GitBash, false}));

  ShellSearch none;
  none.host_is_windows = true;
  EXPECT_EQ(select_shell(none), (ShellSelection{"cmd.exe", ShellKind::Cmd, false}));
  // Unlike the setting, comspec is passed on with its spaces.
  none.comspec = " C:\\Windows\\cmd.exe ";
  EXPECT_EQ(select_shell(none), (ShellSelection{" C:\\Windows\\cmd.exe ", ShellKind::Cmd, false}));

  // Elsewhere nothing is searched.
  searches = 0;
  ShellSearch linux_host;
  linux_host.find_pwsh = hit("pwsh");
  linux_host.find_git_bash = hit("bash");
  EXPECT_EQ(select_shell(linux_host), (ShellSelection{"bash", ShellKind::GitBash, false}));
  EXPECT_EQ(searches, 0);
}

TEST(ShellNames, FromPathAndDisplay) {
  EXPECT_EQ(shell_name_from_path("C:\\Program Files\\Git\\bin\\Bash.EXE"), "bash");
  EXPECT_EQ(shell_name_from_path("/usr/bin/zsh"), "zsh");
  EXPECT_EQ(shell_name_from_path("sh"), "sh");
  EXPECT_EQ(shell_name_from_path("/usr/bin/"), "");
  // Just one .exe is dropped.
  EXPECT_EQ(shell_name_from_path("a.exe.exe"), "a.exe");

  EXPECT_EQ(shell_display_name({"bash", ShellKind::GitBash, false}), "bash (bash)");
  EXPECT_EQ(shell_display_name({"/usr/bin/zsh", ShellKind::GitBash, false}), "zsh (/usr/bin/zsh)");
  EXPECT_EQ(shell_display_name({"pwsh.exe", ShellKind::PowerShell, true}),
            "PowerShell 7 (pwsh.exe)");
  EXPECT_EQ(shell_display_name({"powershell.exe", ShellKind::PowerShell, false}),
            "Windows PowerShell (powershell.exe)");
  EXPECT_EQ(shell_display_name({"cmd.exe", ShellKind::Cmd, false}), "cmd.exe (cmd.exe)");
}

TEST(DetectShell, DecidedOnceAndPosixOnly) {
  const ShellSelection first = detect_shell();
  EXPECT_EQ(first.kind, ShellKind::GitBash);
  testing::ScopedEnv env;
  env.set("ORVIK_SHELL", "/bin/dash-changed-later");
  EXPECT_EQ(detect_shell(), first);
  // Without an argument, the name is that of the selection detect_shell gives.
  EXPECT_EQ(shell_display_name(), shell_display_name(first));
}

}  // namespace
}  // namespace orvik::agent::tools
