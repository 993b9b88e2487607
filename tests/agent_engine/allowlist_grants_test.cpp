// allowlist.json round trips, bash prefix grants and the harmless-command list.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>
#include <nlohmann/json.hpp>

#include <string>
#include <thread>
#include <vector>

#include "../support/stale_temporary.hpp"
#include "agent/engine/allowlist.hpp"
#include "engine_test_support.hpp"

namespace orvik::agent::engine {
namespace {

using nlohmann::json;
using testing::read_text;
using testing::TempDir;
using testing::write_text;

TEST(Allowlist, FirstGrantCreatesTheFolderAndFile) {
  TempDir dir;
  const auto folder = dir / "a" / "b";
  EXPECT_EQ(load_allowlist_entry("/w/proj", folder), AllowlistEntry{});
  ASSERT_TRUE(save_allowlist_grant("/w/proj", "write_file", std::nullopt, folder));
  // Granting the same tool again succeeds but must not list it twice.
  ASSERT_TRUE(save_allowlist_grant("/w/proj", "write_file", std::nullopt, folder));
  const std::string key = allowlist_workspace_key("/w/proj");
  // Compares the exact text: two-space indentation, members in alphabetical order, an empty
  // bashPrefixes list although no prefix was granted, and no newline at the end. The entry is
  // filed under the derived key, while cwd keeps the readable path.
  EXPECT_EQ(read_text(folder / "allowlist.json"),
            "{\n  \"" + key +
                "\": {\n    \"bashPrefixes\": [],\n    \"cwd\": \"/w/proj\",\n    \"tools\": [\n"
                "      \"write_file\"\n    ]\n  }\n}");
  EXPECT_EQ(load_allowlist_entry("/w/proj", folder).tools, std::vector<std::string>{"write_file"});
  EXPECT_TRUE(load_allowlist_entry("/w/other", folder).tools.empty());
}

TEST(Allowlist, TheTemporaryOfAKilledSaveIsGoneAtTheNextRead) {
  TempDir dir;
  const auto left = test_support::plant_stale_temporary(dir / "allowlist.json");
  // Loading alone has to clear the leftover; no save happens in this test.
  EXPECT_EQ(load_allowlist_entry("/w/proj", dir.path()), AllowlistEntry{});
  EXPECT_FALSE(std::filesystem::exists(left));
}

TEST(Allowlist, KeepsOtherWorkspacesAndDropsBadElements) {
  TempDir dir;
  const std::string key = allowlist_workspace_key("/w/proj");
  // The own entry mixes good elements with an empty string and numbers, and both entries carry
  // members that are not part of a grant, to tell apart what a save keeps and what it drops.
  write_text(
      dir / "allowlist.json",
      json{{"other-key", {{"tools", {"bash"}}, {"extra", 1}}},
           {key,
            {{"tools", {"", 5, "write_file"}}, {"bashPrefixes", {"git status", 3}}, {"note", "x"}}}}
          .dump());
  EXPECT_EQ(load_allowlist_entry("/w/proj", dir.path()),
            (AllowlistEntry{{"write_file"}, {"git status"}}));
  // One call can grant a tool and a bash prefix together. Both go after the surviving elements.
  // The own entry is written afresh, so its bad elements and "note" vanish, while the other
  // workspace keeps even its "extra".
  ASSERT_TRUE(save_allowlist_grant("/w/proj", "edit_file", "npm test", dir.path()));
  const auto root = json::parse(read_text(dir / "allowlist.json"));
  EXPECT_EQ(root["other-key"], (json{{"tools", {"bash"}}, {"extra", 1}}));
  EXPECT_EQ(root[key], (json{{"bashPrefixes", {"git status", "npm test"}},
                             {"cwd", "/w/proj"},
                             {"tools", {"write_file", "edit_file"}}}));
}

TEST(Allowlist, WorkspaceKeyIgnoresTheFormOfThePath) {
  const std::string key = allowlist_workspace_key("/w/proj");
  // Trailing slash, ".", ".." and doubled slashes all have to lead to the same key, or a grant
  // would be lost when the folder is spelled differently.
  for (const char* form : {"/w/proj/", "/w/./proj", "/w/x/../proj", "//w//proj"}) {
    EXPECT_EQ(allowlist_workspace_key(form), key) << form;
  }
  // Linux folders differ by letter case.
  EXPECT_NE(allowlist_workspace_key("/w/Proj"), key);
  EXPECT_EQ(key.find('/'), std::string::npos);
}

TEST(Allowlist, ANonObjectFileIsReplaced) {
  TempDir dir;
  // This is valid JSON but holds no entries, so replacing it loses no grant. A file that does not
  // parse is treated differently in the next test.
  write_text(dir / "allowlist.json", "[]");
  EXPECT_EQ(load_allowlist_entry("/w", dir.path()), AllowlistEntry{});
  ASSERT_TRUE(save_allowlist_grant("/w", "bash", std::nullopt, dir.path()));
  const auto root = json::parse(read_text(dir / "allowlist.json"));
  ASSERT_TRUE(root.is_object());
  EXPECT_EQ(root.size(), 1u);
}

TEST(Allowlist, AFileItCannotReadIsNeverOverwritten) {
  TempDir dir;
  // Not JSON (perhaps a hand edit with a typo): the grants in it are unknown, so keep it.
  write_text(dir / "allowlist.json", "{\"k\": {\"tools\": [\"bash\"]},}");
  // Loading only reports no grants; it is the save that returns the error and leaves the text byte
  // for byte as it was.
  EXPECT_EQ(load_allowlist_entry("/w", dir.path()), AllowlistEntry{});
  auto saved = save_allowlist_grant("/w", "write_file", std::nullopt, dir.path());
  ASSERT_FALSE(saved);
  EXPECT_NE(saved.error().find("not valid JSON"), std::string::npos);
  EXPECT_EQ(read_text(dir / "allowlist.json"), "{\"k\": {\"tools\": [\"bash\"]},}");

  // Cannot be opened (a folder in its place stands for any read error).
  TempDir other;
  std::filesystem::create_directory(other / "allowlist.json");
  EXPECT_FALSE(save_allowlist_grant("/w", "write_file", std::nullopt, other.path()));
  EXPECT_TRUE(std::filesystem::is_directory(other / "allowlist.json"));
}

TEST(Allowlist, AFailedWriteIsReported) {
  // No file there, and no folder can be made there, whoever runs the test.
  auto saved = save_allowlist_grant("/w", "write_file", std::nullopt, "/proc/self/orvik-grants");
  ASSERT_FALSE(saved);
  // The message has to name the folder, so that the user can tell which place could not be
  // written.
  EXPECT_NE(saved.error().find("/proc/self/orvik-grants"), std::string::npos) << saved.error();
}

TEST(Allowlist, ConcurrentSavesKeepEveryGrant) {
  TempDir dir;
  std::vector<std::thread> threads;
  for (int i = 0; i < 8; ++i) {
    // i is captured by value because the loop goes on changing it while the thread runs. Each save
    // reads the file, adds its tool and writes it back, so overlapping saves that did not wait for
    // each other would drop grants.
    threads.emplace_back([&, i] {
      EXPECT_TRUE(save_allowlist_grant("/w", "tool" + std::to_string(i), std::nullopt, dir.path()));
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(load_allowlist_entry("/w", dir.path()).tools.size(), 8u);
}

TEST(Allowlist, BashPrefixGrants) {
  const std::vector<std::string> prefixes = {"git status"};
  // The command is compared with the prefix word by word, so extra spaces do not matter but "git
  // statusx" fails, as does a different letter case. Operators, redirections, substitutions and
  // line breaks refuse the grant even after a matching prefix, since they could bring in a second
  // command or write a file.
  struct Case {
    const char* command;
    bool granted;
  } cases[] = {
      {"git status --short", true},  {"git    status", true},
      {"  git status\t", true},      {"git statusx", false},
      {"Git status", false},         {"git", false},
      {"git status && rm x", false}, {"git status; rm x", false},
      {"git status | less", false},  {"git status > out", false},
      {"git status `rm x`", false},  {"git status $(rm x)", false},
      {"git status\nrm x", false},   {"", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(match_bash_prefix_grant(c.command, prefixes), c.granted) << c.command;
  }
  // A prefix without words would match the start of every command, so it must grant nothing.
  EXPECT_FALSE(match_bash_prefix_grant("ls", {"", "   "}));
  // A non-breaking space separates words like any Unicode white space.
  EXPECT_TRUE(match_bash_prefix_grant("git\xC2\xA0status", prefixes));
}

TEST(Allowlist, HarmlessCommands) {
  // Letter case is ignored in the command words, as "GIT Branch" shows, but not in options: "npm
  // -v" passes and "node -V" below does not.
  for (const char* safe : {"pwd", "PWD", " pwd ", "node --version", "npm -v", "git branch",
                           "git branch -a --list", "GIT Branch -vv", "git branch --show-current"}) {
    EXPECT_TRUE(is_read_only_command(safe)) << safe;
  }
  // A harmless beginning is not enough. An extra argument, an option outside the accepted ones, a
  // pipe or a second line each rule the command out, and so does a bare "git".
  for (const char* unsafe :
       {"pwd -L", "npm --version x", "node -V", "git branch -D x", "git branch --all | cat",
        "git log", "echo $(pwd)", "pwd\npwd", "pwd; rm -rf build", "", "git"}) {
    EXPECT_FALSE(is_read_only_command(unsafe)) << unsafe;
  }
}

}  // namespace
}  // namespace orvik::agent::engine
