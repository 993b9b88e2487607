#pragma once
// Real git in a private temporary tree: a bare repository as "origin" and clones of it, with
// git's global and system settings kept out (GIT_CONFIG_GLOBAL, GIT_CONFIG_NOSYSTEM) and no
// terminal prompt. The operations under test get the same variables through their GitSetup, and
// find git and the stand-in gh (tests/peers/gh_cli) through PATH only.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>
#include <vector>

#include "../support/source_paths.hpp"
#include "base/fs.hpp"
#include "devtools/git_tools.hpp"

namespace orvik::devtools::testing {

namespace fs = std::filesystem;

inline void write_file(const fs::path& path, std::string_view bytes) {
  fs::create_directories(path.parent_path());
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

inline std::string read_file(const fs::path& path) {
  return base::read_file(path).value_or("<unreadable>");
}

class GitTest : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = fs::canonical(base::make_private_temp_dir("orvik-git-test-").value());
    write_file(root_ / "gitconfig",
               "[user]\n\tname = Orvik Test\n\temail = test@example.invalid\n"
               "[init]\n\tdefaultBranch = main\n"
               "[advice]\n\tdetachedHead = false\n");
    fs::create_directories(root_ / "gh-state");
    const char* path = std::getenv("PATH");
    setup_.program_folders = {};
    setup_.child_env = {
        {"GIT_CONFIG_GLOBAL", (root_ / "gitconfig").string()},
        {"GIT_CONFIG_NOSYSTEM", "1"},
        {"GIT_TERMINAL_PROMPT", "0"},
        {"GH_STANDIN_STATE", (root_ / "gh-state").string()},
        {"PATH", test::peers_dir() + "/gh_cli:" + (path ? path : "/usr/bin:/bin")},
    };
  }
  void TearDown() override {
    std::error_code ignored;
    fs::remove_all(root_, ignored);
  }

  // git in `dir` with the test's settings; the test fails when it does not succeed.
  std::string git(const fs::path& dir, std::vector<std::string> args) {
    auto run = run_git("git", args, dir.string(), setup_, std::chrono::seconds(60));
    EXPECT_TRUE(run.has_value()) << (run ? "" : run.error());
    if (!run) return {};
    std::string line;
    for (const auto& a : args) line += " " + a;
    EXPECT_TRUE(run->success) << "git" << line << ": " << run->stderr_text;
    return run->stdout_text;
  }

  // origin.git (bare) with one commit on main, cloned as `name`.
  fs::path clone(const std::string& name = "work") {
    if (!fs::exists(root_ / "origin.git")) {
      git(root_, {"init", "--bare", "-q", "origin.git"});
      git(root_, {"clone", "-q", "origin.git", "seed"});
      write_file(root_ / "seed" / "README.md", "first line\nsecond line\n");
      git(root_ / "seed", {"add", "-A"});
      git(root_ / "seed", {"commit", "-q", "-m", "Initial"});
      git(root_ / "seed", {"push", "-q", "origin", "main"});
    }
    git(root_, {"clone", "-q", "origin.git", name});
    return root_ / name;
  }

  // A setup whose git (and gh) cannot be found.
  GitSetup without_programs() const {
    GitSetup none = setup_;
    none.child_env["PATH"] = (root_ / "no-programs").string();
    return none;
  }

  std::vector<std::string> gh_calls() const {
    std::vector<std::string> calls;
    std::ifstream in(root_ / "gh-state" / "calls.log");
    for (std::string line; std::getline(in, line);) calls.push_back(line);
    return calls;
  }

  fs::path root_;
  GitSetup setup_;
};

}  // namespace orvik::devtools::testing
