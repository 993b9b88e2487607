/*
 * Checks file search by glob at three levels: the translation of a pattern into a regular
 * expression, the walk done by glob_files, and the text the finished tool returns. The walk tests
 * share a fixture that makes a workspace folder inside a temporary tree and fills it with one-byte
 * files whose times are set by hand. Results come back sorted by those times, so the order test
 * picks them with care, while the test of what is skipped compares its longest list as sets.
 */
#include "agent/tools/glob_tool.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <set>
#include <string>
#include <vector>

#include "agent/tools/workspace.hpp"
#include "tools_test_support.hpp"

namespace orvik::agent::tools {
namespace {

using nlohmann::json;
using testing::TempTree;
namespace fs = std::filesystem;

// lutimes changes a link itself instead of its target. The ASSERT needs a void function, and on
// failure it leaves only this helper, not the test that called it.
void set_mtime(const fs::path& p, long seconds) {
  const struct timeval times[2] = {{seconds, 0}, {seconds, 0}};
  ASSERT_EQ(::lutimes(p.c_str(), times), 0) << p;
}

std::vector<std::string> paths(const std::vector<GlobMatch>& matches) {
  std::vector<std::string> out;
  for (const auto& m : matches) out.push_back(m.path);
  return out;
}

// A pattern without a slash gets an optional folder prefix and so matches at any depth, while one
// with a slash is anchored at the search root. The (?s) flag lets a dot match a newline, which a
// file name may contain.
TEST(GlobPattern, TranslationAndMatching) {
  EXPECT_EQ(glob_pattern_to_regex("*.ts").pattern(), R"((?s)^(?:.*/)?[^/]*\.ts$)");
  EXPECT_EQ(glob_pattern_to_regex("src/**/config.*").pattern(),
            R"((?s)^src/(?:.*/)?config\.[^/]*$)");
  EXPECT_EQ(glob_pattern_to_regex("src/*.ts").pattern(), R"((?s)^src/[^/]*\.ts$)");
  struct Case {
    std::string pattern;
    std::string path;
    bool match;
  };
  // Only * and ? act as wildcards here, and neither crosses a slash unless the star is doubled.
  // Braces, brackets and backslashes stand for themselves, so "*.{ts,tsx}" matches the odd name
  // "a.{ts,tsx}" but not "a.ts".
  const std::vector<Case> cases = {
      {"*.ts", "a.ts", true},
      {"*.ts", "src/lib/b.ts", true},
      {"*.ts", "a.tsx", false},
      {"src/*.ts", "src/a.ts", true},
      {"src/*.ts", "src/lib/a.ts", false},
      {"src/**/config.*", "src/config.json", true},
      {"src/**/config.*", "src/a/b/config.yml", true},
      {"**", "any/depth/file", true},
      {"", "file", false},
      {"/src/*.ts", "src/a.ts", false},
      {"./src/*.ts", "src/a.ts", false},
      {"*.{ts,tsx}", "a.ts", false},
      {"*.{ts,tsx}", "a.{ts,tsx}", true},
      {"[ab].txt", "[ab].txt", true},
      {"[ab].txt", "a.txt", false},
      {"src\\*.ts", "src/a.ts", false},
      {"a?c", "abc", true},
      {"a?c", "a/c", false},
      {"f(1)+$.txt", "f(1)+$.txt", true},
      {"\u00e9t\u00e9.md", "docs/\u00e9t\u00e9.md", true},
      {"Readme.md", "README.md", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(glob_pattern_to_regex(c.pattern).is_match(c.path), c.match)
        << c.pattern << " on " << c.path;
  }
}

class GlobWalk : public ::testing::Test {
 protected:
  void SetUp() override {
    ws = tree.root() / "ws";
    fs::create_directories(ws);
  }
  // With the default time all files tie, which leaves them in the order the walk met them.
  void file(const fs::path& rel, long mtime = 1000) {
    testing::write_text(ws / rel, "x");
    set_mtime(ws / rel, mtime);
  }
  // Goes through the tool, so argument handling and path checks run too, and a refusal arrives as
  // the error side of the result.
  tl::expected<std::string, std::string> call(const json& args) {
    engine::ToolContext ctx(ws.string(), ws.string(), {});
    return testing::run(make_glob_tool()->execute(args, ctx));
  }

  TempTree tree;
  fs::path ws;
};

TEST_F(GlobWalk, WhatTheWalkSeesAndSkips) {
  file("a.yml");
  file(".github/workflows/ci.yml");
  file("node_modules/pkg/x.yml");
  file("Node_Modules/y.yml");
  file("build/out.yml");
  file("src/.env");
  file(".ssh/config.yml");
  file(".env.example");
  fs::create_directories(tree.root() / "outside");
  testing::write_text(tree.root() / "outside" / "o.yml", "o");
  // The link named linked.yml is reported as an entry of its own, yet o.yml behind it must not
  // appear, which shows that links to folders are not entered.
  fs::create_directory_symlink(tree.root() / "outside", ws / "linked.yml");
  fs::create_directory_symlink(tree.root() / "outside", ws / "linked_dir");

  // Skipped folder names are compared with case: node_modules is passed over but Node_Modules is
  // walked. A leading dot alone hides nothing, as the file under .github shows.
  const auto found = paths(glob_files(ws.string(), "**/*.yml"));
  const std::vector<std::string> expected = {"a.yml", "linked.yml", "Node_Modules/y.yml",
                                             ".github/workflows/ci.yml"};
  EXPECT_EQ(std::set<std::string>(found.begin(), found.end()),
            std::set<std::string>(expected.begin(), expected.end()));
  // The pattern also fits src/.env, which has to stay out of the answer.
  EXPECT_EQ(paths(glob_files(ws.string(), ".env*")), std::vector<std::string>{".env.example"});
  EXPECT_EQ(paths(glob_files(ws.string(), "linked_dir")), std::vector<std::string>{"linked_dir"});
  EXPECT_TRUE(glob_files(ws.string(), "").empty());
  // A search root that is a file gives an empty list, not an error.
  EXPECT_TRUE(glob_files((ws / "a.yml").string(), "**").empty());
}

// Times 5000 and 3000 come first. The two files at 100 tie, so top.txt, found in the root,
// precedes the one two folders down.
TEST_F(GlobWalk, NewestFirstTiesInBreadthFirstOrder) {
  file("deep/deeper/old.txt", 100);
  file("deep/new.txt", 5000);
  file("top.txt", 100);
  file("mid.txt", 3000);
  const auto found = glob_files(ws.string(), "*.txt");
  ASSERT_EQ(paths(found), (std::vector<std::string>{"deep/new.txt", "mid.txt", "top.txt",
                                                    "deep/deeper/old.txt"}));
  // Seconds become milliseconds: 5000 s is 5000000.0.
  EXPECT_EQ(found[0].mtime_ms, 5000000.0);
  // Before 1970 counts as unknown: last.
  file("ancient.txt", -10);
  EXPECT_EQ(paths(glob_files(ws.string(), "*.txt")).back(), "ancient.txt");
  EXPECT_EQ(glob_files(ws.string(), "ancient.txt")[0].mtime_ms, 0.0);
}

TEST_F(GlobWalk, DepthLimit) {
  fs::path deep;
  // Builds d0/d1/.../d14, so deep is 15 folders down and its parent 14.
  for (int i = 0; i < 15; ++i) deep /= "d" + std::to_string(i);
  file(deep.parent_path() / "in14.txt");  // inside a folder 14 levels down
  file(deep / "in15.txt");                // inside a folder 15 levels down: never listed
  EXPECT_EQ(paths(glob_files(ws.string(), "*.txt")),
            std::vector<std::string>{(deep.parent_path() / "in14.txt").string()});
}

TEST_F(GlobWalk, ToolAnswers) {
  auto tool = make_glob_tool();
  EXPECT_EQ(tool->name(), "glob");
  EXPECT_TRUE(tool->is_read_only());
  EXPECT_EQ(tool->label({{"pattern", "*.ts"}}).value(), "*.ts");
  EXPECT_EQ(tool->label(json::object()).value(), "");
  EXPECT_EQ(tool->parameters()->dump(),
            R"({"properties":{"path":{"description":"Directory to search in (default: current )"
            R"(working directory).","type":"string"},"pattern":{"description":"Glob pattern to )"
            R"(match against relative file paths.","type":"string"}},"required":["pattern"],)"
            R"("type":"object"})");
  // Pins the length of the description, so an edit to that text must change this number as well.
  EXPECT_EQ(tool->description().size(), 173u);

  EXPECT_EQ(call({{"pattern", "*.ts"}}).value(), "No files matched.");
  file("src/lib/x.ts");
  // Both the pattern and the answer are relative to the path argument: the file is src/lib/x.ts,
  // but the answer is lib/x.ts.
  EXPECT_EQ(call({{"pattern", "lib/*.ts"}, {"path", "src"}}).value(), "lib/x.ts");
  EXPECT_EQ(call({{"pattern", "*.ts"}, {"path", "gone"}}).error(),
            "ENOENT: no such file or directory, realpath '" + (ws / "gone").string() + "'");
  EXPECT_EQ(call({{"pattern", "*"}, {"path", ".."}}).error(),
            std::string(kOutsideWorkspaceText) + "..");

  for (int i = 0; i < 200; ++i) file(fs::path("many") / ("f" + std::to_string(i) + ".md"));
  auto two_hundred = call({{"pattern", "*.md"}}).value();
  // Paths are joined without a final newline, so 200 of them hold 199 newlines, and exactly 200
  // matches bring no note.
  EXPECT_EQ(std::count(two_hundred.begin(), two_hundred.end(), '\n'), 199);
  EXPECT_EQ(two_hundred.find("more matches"), std::string::npos);
  file("many/last.md");
  auto over = call({{"pattern", "*.md"}}).value();
  EXPECT_TRUE(over.ends_with("\n[1 more matches not shown]")) << over.substr(over.size() - 60);
  // The 201st match is replaced by the note: 199 newlines between the 200 paths and one before the
  // note.
  EXPECT_EQ(std::count(over.begin(), over.end(), '\n'), 200);
}

// The limit is tested between folders, not between files, so the total may pass 800: 790 from a
// plus 20 from a/b makes 810, and only then does the walk stop.
TEST_F(GlobWalk, StopsCollectingAfterEightHundredBeforeTheNextFolder) {
  for (int i = 0; i < 790; ++i) file(fs::path("a") / ("f" + std::to_string(i) + ".c"));
  for (int i = 0; i < 20; ++i) file(fs::path("a/b") / ("g" + std::to_string(i) + ".c"));
  for (int i = 0; i < 5; ++i) file(fs::path("a/b/c") / ("h" + std::to_string(i) + ".c"));
  // a/b is listed whole (790 < 800 when it is reached), a/b/c is not.
  EXPECT_EQ(glob_files(ws.string(), "*.c").size(), 810u);
}

}  // namespace
}  // namespace orvik::agent::tools
