/*
 * Covers the steps that turn a command into a script a shell can run: wrapping it, writing it to a
 * private temporary folder, building the shell's arguments, and choosing the environment and time
 * limit that go with it. The staging and temporary-folder tests steer the location through
 * environment variables, so they set these first. A StagedScript owns its folder: the folder
 * survives a move of the value and goes when the last owner is destroyed.
 */
#include "agent/tools/script_staging.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <nlohmann/json.hpp>

#include <cmath>
#include <regex>
#include <string>
#include <vector>

#include "shell_test_support.hpp"
#include "tools_test_support.hpp"

namespace orvik::agent::tools {
namespace {

using nlohmann::json;
namespace fs = std::filesystem;

mode_t mode_of(const fs::path& p) {
  struct stat st {};
  ::lstat(p.c_str(), &st);
  // lstat reports a symbolic link itself, not its target; the mask keeps the permission bits and
  // drops the file type.
  return st.st_mode & 07777;
}

TEST(WrapScript, TrapBeforeTheCommand) {
  // The trap comes first so that the folder is printed even when the command calls exit. Its
  // single quotes delay $PWD until the trap fires, which gives the final folder, and the leading
  // \n starts the marker on a new line after output without a line end.
  EXPECT_EQ(wrap_shell_script("ls -la\necho done", false),
            "trap 'printf \"\\n__ORVIK_CWD__%s\" \"$PWD\"' EXIT\nls -la\necho done");
  // Here pwd -W gives a Windows path in Git Bash; a shell without -W falls back to pwd.
  EXPECT_EQ(wrap_shell_script("", true),
            "trap 'printf \"\\n__ORVIK_CWD__%s\" \"$(pwd -W 2>/dev/null || pwd)\"' EXIT\n");
}

TEST(StageScript, PrivateFolderRemovedWithTheValue) {
  testing::TempTree tree;
  testing::ScopedEnv env;
  env.set("TMPDIR", tree.str());
  env.set("FLATPAK_ID", std::nullopt);
  fs::path dir;
  {
    auto staged = stage_command_script("echo hi");
    ASSERT_TRUE(staged) << staged.error();
    dir = staged->dir();
    EXPECT_EQ(dir.parent_path(), tree.root());
    // The form of a version 4 UUID without dashes: 12 + 1 + 3 + 1 + 15 = 32 hex digits.
    EXPECT_TRUE(
        std::regex_match(dir.filename().string(),
                         std::regex("orvik-cmd-[0-9a-f]{12}4[0-9a-f]{3}[89ab][0-9a-f]{15}")))
        << dir;
    EXPECT_EQ(staged->script_path(), dir / "run.sh");
    EXPECT_EQ(testing::read_text(staged->script_path()), "echo hi");
    EXPECT_EQ(mode_of(dir), 0700u);
    EXPECT_EQ(mode_of(staged->script_path()), 0600u);
    // The moved-from value must not take the folder with it; the new owner removes it at the end
    // of this block.
    StagedScript moved = std::move(*staged);
    EXPECT_TRUE(fs::exists(dir));
  }
  EXPECT_FALSE(fs::exists(dir));

  // A missing TMPDIR is reported, not created.
  env.set("TMPDIR", tree.str("missing"));
  auto failed = stage_command_script("echo hi");
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error(), "No such file or directory (os error 2)");
}

TEST(StageScript, ArgumentsUseForwardSlashes) {
  EXPECT_EQ(shell_command_args({"bash", ShellKind::GitBash, false},
                               "C:\\Users\\ann\\AppData\\Local\\Temp\\orvik-cmd-0123\\run.sh"),
            std::vector<std::string>{"C:/Users/ann/AppData/Local/Temp/orvik-cmd-0123/run.sh"});
  EXPECT_EQ(shell_command_args({"/usr/bin/zsh", ShellKind::GitBash, false}, "/tmp/x/run.sh"),
            std::vector<std::string>{"/tmp/x/run.sh"});
}

TEST(EnvAllowList, Names) {
  // Case is ignored and LC_ works as a prefix, so LC_ alone passes but LC does not. The long s
  // matches SHELL because its Unicode upper case is S.
  for (const char* yes : {"PATH", "Path", "path", "HOME", "lc_all", "LC_", "LC_CTYPE",
                          "ProgramFiles(x86)", "PKG_CONFIG_PATH", "\xC5\xBFHELL" /* long s */}) {
    EXPECT_TRUE(is_allowed_env_var(yes)) << yes;
  }
  for (const char* no :
       {"LC", "HTTP_PROXY", "SSL_CERT_FILE", "SSH_AUTH_SOCK", "ORVIK_LOCAL_AGENT", "PATH ", ""}) {
    EXPECT_FALSE(is_allowed_env_var(no)) << no;
  }
}

TEST(EnvAllowList, SplitAndStrip) {
  const EnvList env = {{"PATH", "/bin"}, {"ORVIK_LOCAL_AGENT", "1"}, {"orvik_local_agent", "x"}};
  // Unlike the allow list, this match is exact: the lower-case name stays inherited.
  const SplitEnv split = split_forwarded_env(env, {"ORVIK_LOCAL_AGENT"});
  EXPECT_EQ(split.forwarded, (EnvList{{"ORVIK_LOCAL_AGENT", "1"}}));
  EXPECT_EQ(split.inherited, (EnvList{{"PATH", "/bin"}, {"orvik_local_agent", "x"}}));

  EnvList stripped = {
      {"A", "1"}, {"ORVIK_LOCAL_AGENT", "0"}, {"B", "2"}, {"ORVIK_LOCAL_AGENT", ""}};
  // Removes each entry of that name, whatever its value, and keeps the order of the rest.
  strip_local_agent_env(stripped);
  EXPECT_EQ(stripped, (EnvList{{"A", "1"}, {"B", "2"}}));
}

TEST(EnvAllowList, ReadsOnlyAllowedVariables) {
  testing::ScopedEnv env;
  env.set("LC_ORVIK_TEST", "yes");
  env.set("ORVIK_TEST_SECRET", "no");
  env.set("HTTP_PROXY", "http://proxy.invalid");
  const EnvList got = allowed_environment();
  auto has = [&got](const std::string& name) {
    for (const auto& p : got) {
      if (p.first == name) return true;
    }
    return false;
  };
  EXPECT_TRUE(has("LC_ORVIK_TEST"));
  EXPECT_FALSE(has("ORVIK_TEST_SECRET"));
  EXPECT_FALSE(has("HTTP_PROXY"));
}

TEST(TimeoutArgument, Table) {
  struct Case {
    std::optional<json> value;
    double want;
  };
  // Null, booleans, blank text and -5 end at the 1000 ms floor, and 10000000 is lowered to 600000.
  // Hex text, Infinity, other words, arrays and objects give the default of 120000.
  const std::vector<Case> cases = {
      {std::nullopt, 120000},     {json(nullptr), 1000},      {json(false), 1000},
      {json(true), 1000},         {json(""), 1000},           {json("   "), 1000},
      {json(2500), 2500},         {json(" 2500 "), 2500},     {json("2.5e3"), 2500},
      {json(1500.5), 1500.5},     {json(2500.9), 2500.9},     {json(-5), 1000},
      {json(10000000), 600000},   {json("0x10"), 120000},     {json("abc"), 120000},
      {json("Infinity"), 120000}, {json::array({1}), 120000}, {json::object(), 120000},
  };
  for (const Case& c : cases) {
    // An absent argument is a null pointer, which differs from JSON null: 120000 against 1000.
    const json* v = c.value ? &*c.value : nullptr;
    EXPECT_EQ(parse_timeout_ms(v, 120000, 600000), c.want)
        << (c.value ? c.value->dump() : "absent");
  }
}

TEST(HostTempDir, FlatpakUsesTheCache) {
  testing::TempTree tree;
  testing::ScopedEnv env;
  env.set("TMPDIR", tree.str());
  env.set("FLATPAK_ID", std::nullopt);
  EXPECT_EQ(host_temp_dir(), tree.root());

  env.set("FLATPAK_ID", "org.example.App");
  env.set("XDG_CACHE_HOME", std::nullopt);
  EXPECT_EQ(host_temp_dir(), tree.root() / "home" / ".cache" / "orvik-tmp");
  // The folder is not just named but created by the call.
  EXPECT_TRUE(fs::is_directory(tree.root() / "home" / ".cache" / "orvik-tmp"));

  env.set("XDG_CACHE_HOME", tree.str("cache"));
  EXPECT_EQ(host_temp_dir(), tree.root() / "cache" / "orvik-tmp");

  // A cache that cannot hold the folder: the temporary folder.
  testing::write_text(tree.root() / "file", "x");
  // A regular file, so no folder can be made below it.
  env.set("XDG_CACHE_HOME", tree.str("file"));
  EXPECT_EQ(host_temp_dir(), tree.root());
}

}  // namespace
}  // namespace orvik::agent::tools
