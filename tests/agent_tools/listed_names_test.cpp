// Names that do not print as one line of text (a line feed, a tab, other control characters,
// bytes that are not UTF-8): every listing shows them in one form, and every file tool opens
// what it was shown.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "agent/tools/file_tools.hpp"
#include "agent/tools/glob_tool.hpp"
#include "agent/tools/grep_tool.hpp"
#include "base/text.hpp"
#include "scoped_env.hpp"
#include "tools_test_support.hpp"

namespace orvik::agent::tools {
namespace {

using nlohmann::json;
using testing::TempTree;
namespace fs = std::filesystem;

std::vector<std::string> split_lines(const std::string& text) {
  std::vector<std::string> out;
  std::size_t start = 0;
  for (;;) {
    const std::size_t nl = text.find('\n', start);
    out.push_back(text.substr(start, nl - start));
    if (nl == std::string::npos) return out;
    start = nl + 1;
  }
}

class ListedNames : public ::testing::Test {
 protected:
  void SetUp() override {
    ws = tree.root() / "ws";
    // The name on disk, its content, and the form every listing shows.
    files = {
        {"new\nline.txt", "one", "\"new\\nline.txt\""},
        {"tab\there.txt", "two", "\"tab\\there.txt\""},
        {"caf\xE9.txt", "three", "\"caf\\xe9.txt\""},
        {"plain.txt", "four", "plain.txt"},
        {"odd\x01\x7F", "five", "\"odd\\x01\\x7f\""},
        {"\"q\\ty\"", "six", "\"\\\"q\\\\ty\\\"\""},
        {"trail ", "seven", "\"trail \""},
        {"sub\ndir/in\xFF.txt", "eight", "\"sub\\ndir\"/\"in\\xff.txt\""},
    };
    for (const File& f : files) testing::write_text(ws / "names" / f.disk, f.content + "\n");
  }
  tl::expected<std::string, std::string> call(const engine::ToolPtr& tool, const json& args) {
    engine::ToolContext ctx(ws.string(), ws.string(), {});
    return testing::run(tool->execute(args, ctx));
  }
  std::string content_of(const std::string& path) {
    auto read = call(make_read_file_tool(), {{"path", path}});
    if (!read) return "[error] " + read.error();
    // The first line's text, after its number.
    const std::size_t tab = read->find('\t');
    if (tab == std::string::npos) return *read;
    return read->substr(tab + 1, read->find('\n') - tab - 1);
  }

  struct File {
    std::string disk;
    std::string content;
    std::string shown;
  };
  std::vector<File> files;
  // grep honours the user's global git excludes: none here.
  test_support::ScopedEnv no_xdg{"XDG_CONFIG_HOME", std::nullopt};
  TempTree tree;
  fs::path ws;
};

TEST_F(ListedNames, EachListedFileOpensUnderTheNameItIsShownBy) {
  // list_dir: one line per entry, each a name the tools take back.
  const std::string listing = call(make_list_dir_tool(), {{"path", "names"}}).value();
  const std::vector<std::string> lines = split_lines(listing);
  ASSERT_EQ(lines.size(), 8u) << listing;
  EXPECT_EQ(lines.front(), "\"sub\\ndir\"/");
  std::map<std::string, std::string> listed;  // shown name -> content read through it
  for (const std::string& line : lines) {
    EXPECT_TRUE(base::is_valid_utf8(line));
    if (line.ends_with("/")) continue;
    ASSERT_TRUE(line.ends_with(" bytes)")) << line;
    const std::string name = line.substr(0, line.rfind(" ("));
    listed[name] = content_of("names/" + name);
  }
  std::map<std::string, std::string> expected;
  for (const File& f : files) {
    if (f.disk.find('/') == std::string::npos) expected[f.shown] = f.content;
  }
  EXPECT_EQ(listed, expected);
  EXPECT_EQ(call(make_list_dir_tool(), {{"path", "names/\"sub\\ndir\""}}).value(),
            "\"in\\xff.txt\" (6 bytes)");

  // glob: relative paths, one per line, each readable below the searched folder.
  const std::string globbed =
      call(make_glob_tool(), {{"pattern", "**"}, {"path", "names"}}).value();
  std::set<std::string> shown_by_glob;
  for (const std::string& path : split_lines(globbed)) {
    shown_by_glob.insert(path);
    bool known = false;
    for (const File& f : files) {
      if (f.shown != path) continue;
      known = true;
      EXPECT_EQ(content_of("names/" + path), f.content) << path;
    }
    EXPECT_TRUE(known) << path;
  }
  EXPECT_EQ(shown_by_glob.size(), files.size()) << globbed;

  // grep: "path:line:content" with the path shown the same way; the path opens, and grep takes
  // it back as its own search path.
  const std::string found = call(make_grep_tool(), {{"pattern", "^"}, {"path", "names"}}).value();
  const std::vector<std::string> hits = split_lines(found);
  ASSERT_EQ(hits.size(), files.size()) << found;
  const std::string prefix = (ws / "names").string() + "/";
  for (const File& f : files) {
    const std::string line = prefix + f.shown + ":1:" + f.content;
    EXPECT_NE(std::find(hits.begin(), hits.end(), line), hits.end()) << line << "\n" << found;
    EXPECT_EQ(content_of(prefix + f.shown), f.content) << f.shown;
    EXPECT_EQ(call(make_grep_tool(), {{"pattern", "."}, {"path", prefix + f.shown}}).value(), line);
  }
}

TEST_F(ListedNames, WritingAndEditingTakeTheShownForm) {
  for (const File& f : files) {
    SCOPED_TRACE(f.shown);
    const std::string path = "names/" + f.shown;
    EXPECT_EQ(call(make_edit_file_tool(),
                   {{"path", path}, {"old_string", f.content}, {"new_string", "edited"}})
                  .value(),
              "Replaced 1 occurrence(s) in " + (ws / "names").string() + "/" + f.shown);
    EXPECT_EQ(testing::read_text(ws / "names" / f.disk), "edited\n");
    EXPECT_EQ(call(make_write_file_tool(), {{"path", path}, {"content", "written"}}).value(),
              "Wrote 7 bytes to " + (ws / "names").string() + "/" + f.shown);
    EXPECT_EQ(testing::read_text(ws / "names" / f.disk), "written");
  }
  // A new file, and a new folder, under names given in the shown form.
  EXPECT_TRUE(call(make_write_file_tool(),
                   {{"path", "made/\"new\\tfolder\"/\"caf\\xe9\\n\""}, {"content", "x"}}));
  EXPECT_EQ(testing::read_text(ws / "made" / "new\tfolder" / "caf\xE9\n"), "x");
  EXPECT_EQ(call(make_list_dir_tool(), {{"path", "made/\"new\\tfolder\""}}).value(),
            "\"caf\\xe9\\n\" (1 bytes)");
  // Failures name the path in the same form.
  EXPECT_EQ(
      call(make_read_file_tool(), {{"path", "names/\"gone\\n\""}}).error(),
      "ENOENT: no such file or directory, realpath '" + (ws / "names").string() + "/\"gone\\n\"'");
}

TEST_F(ListedNames, APathThatIsBothFormsNamesTheFileThatExists) {
  // "q\ty" with its quotes is a real name here, and no file "q<tab>y" exists: written as it is,
  // the path names the file with the quotes.
  EXPECT_EQ(content_of("names/\"q\\ty\""), "six");
  // Once "q<tab>y" exists, the form the listings show it by names it.
  testing::write_text(ws / "names" / "q\ty", "tabbed\n");
  EXPECT_EQ(content_of("names/\"q\\ty\""), "tabbed");
  EXPECT_EQ(content_of("names/\"\\\"q\\\\ty\\\"\""), "six");
  // Escapes the listings do not write still read back; a quoted ordinary name is just a name.
  EXPECT_EQ(content_of("names/\"tab\\x09here.txt\""), "two");
  // (The path in the failure is shown: a name that is itself quoted is quoted once more.)
  EXPECT_EQ(content_of("names/\"plain.txt\""),
            "[error] ENOENT: no such file or directory, realpath '" + (ws / "names").string() +
                "/\"\\\"plain.txt\\\"\"'");
}

TEST_F(ListedNames, TheGuardJudgesTheFileMeant) {
  // The guard's checks see the name the shown form stands for.
  testing::write_text(ws / "keys" / "id_rsa\n", "not a key");
  testing::write_text(ws / ".ssh\t" / "config", "not ssh");
  EXPECT_EQ(content_of("keys/\"id_rsa\\n\""), "not a key");
  EXPECT_EQ(content_of("\".ssh\\t\"/config"), "not ssh");
  testing::write_text(ws / ".env.\t", "A=1\n");
  EXPECT_EQ(content_of("\".env.\\t\""),
            "[error] access to credential or private-key files is blocked: \".env.\\t\"");
  EXPECT_EQ(content_of("\"..\\n\"/../../outside"),
            "[error] path is outside the selected workspace: \"..\\n\"/../../outside");
}

}  // namespace
}  // namespace orvik::agent::tools
