/*
 * Checks how the tool list of a session is put together and how disabled names are read from
 * settings files. A table builds the list from credentials, a fake provider and disabled names and
 * compares the order of the result. A second table writes settings folders to disk and checks
 * which one decides. A last test looks tools up by name.
 */
#include "agent/engine/tool_set.hpp"

#include <gtest/gtest.h>

#include "agent/engine/model_settings.hpp"
#include "engine_test_support.hpp"
#include "loop_fake_tools.hpp"

namespace orvik::agent::engine {
namespace {

using testing::FakeProvider;

std::vector<std::string> names(const ToolList& tools) {
  std::vector<std::string> out;
  for (const auto& t : tools) out.push_back(t->name());
  return out;
}

// The key alone can be varied, so a case can have a base URL but an empty key.
ModelSettings with_credentials(std::string key = "tok") {
  ModelSettings s;
  s.base_url = "http://127.0.0.1:1/api/v1";
  s.api_key = std::move(key);
  return s;
}

// Disabling removes entries but does not reorder the rest, so each expected list is the full order
// with gaps.
TEST(ToolSet, ComposesInFixedOrderAndHonoursDisableNames) {
  FakeProvider provider;
  struct Case {
    std::vector<std::string> disabled;
    ModelSettings settings;
    std::vector<std::string> expected;
    bool ssh_section;
    bool kelvo;
  };
  // File tools are disabled by short names: read, write, edit, ls and find remove read_file,
  // write_file, edit_file, list_dir and glob. The full name "read_file" and the spelling "Bash"
  // have no effect. The last tool needs a non-empty key and can also be disabled by its own name.
  // The ssh section follows ssh_run: disabling the tool removes both.
  const std::vector<Case> cases = {
      {{},
       with_credentials(),
       {"bash", "read_file", "write_file", "edit_file", "list_dir", "glob", "grep", "ssh_run",
        "kelvo_assistant"},
       true,
       true},
      {{"read_file"},
       {},
       {"bash", "read_file", "write_file", "edit_file", "list_dir", "glob", "grep", "ssh_run"},
       true,
       false},
      {{"read", "find", "ls", "edit", "write"}, {}, {"bash", "grep", "ssh_run"}, true, false},
      {{"ssh_run", "Bash"},
       {},
       {"bash", "read_file", "write_file", "edit_file", "list_dir", "glob", "grep"},
       false,
       false},
      {{"kelvo_assistant", "bash"},
       with_credentials(),
       {"read_file", "write_file", "edit_file", "list_dir", "glob", "grep", "ssh_run"},
       true,
       false},
      {{},
       with_credentials(""),
       {"bash", "read_file", "write_file", "edit_file", "list_dir", "glob", "grep", "ssh_run"},
       true,
       false},
      {{"bash", "read", "write", "edit", "ls", "find", "grep", "ssh_run"},
       with_credentials(),
       {"kelvo_assistant"},
       false,
       true},
  };
  for (const auto& c : cases) {
    ToolSet set = build_session_tools(c.settings, provider, c.disabled);
    EXPECT_EQ(names(set.tools), c.expected);
    EXPECT_EQ(set.ssh_section.has_value(), c.ssh_section);
    EXPECT_EQ(set.kelvo_tool != nullptr, c.kelvo);
  }
  // Without servers there is no ssh section, even though nothing is disabled.
  provider.servers = false;
  EXPECT_FALSE(build_session_tools({}, provider, {}).ssh_section);
}

TEST(ToolSet, DisabledToolsComeFromTheFirstFolderThatAnswers) {
  testing::TempDir dir;
  auto folder = [&](const char* name, const char* settings) {
    std::filesystem::create_directories(dir / name);
    // A null text creates the folder without a settings file, which is different from a file with
    // bad content.
    if (settings) testing::write_text(dir / name / "settings.json", settings);
    return dir / name;
  };
  struct Case {
    std::vector<std::pair<const char*, const char*>> folders;
    std::vector<std::string> expected;
  };
  // The first folder holding a disabledTools array decides, even if the array is empty, and lists
  // are not merged. A missing file, broken JSON, a non-object or a value that is not an array
  // passes the question on to the next folder. Inside the array only strings are kept, with
  // duplicates and empty ones left in.
  const std::vector<Case> cases = {
      {{{"a", nullptr}, {"b", R"({"disabledTools":["bash"]})"}}, {"bash"}},
      {{{"a", R"({"other":1})"}, {"b", R"({"disabledTools":["bash"]})"}}, {"bash"}},
      {{{"a", R"({"disabledTools":[]})"}, {"b", R"({"disabledTools":["bash"]})"}}, {}},
      {{{"a", R"({"disabledTools":"bash"})"}, {"b", R"({"disabledTools":["grep"]})"}}, {"grep"}},
      {{{"a", "{not json"}, {"b", R"([1])"}, {"c", R"({"disabledTools":["x"]})"}}, {"x"}},
      {{{"a", R"({"disabledTools":["", 3, "ls", "ls", null]})"}}, {"", "ls", "ls"}},
      {{{"a", nullptr}}, {}},
  };
  int n = 0;
  for (const auto& c : cases) {
    std::vector<std::filesystem::path> dirs;
    for (const auto& [name, text] : c.folders) {
      // The case number goes in front, giving 0a, 0b, 1a and so on, because the cases reuse folder
      // names in one temporary directory.
      dirs.push_back(folder((std::to_string(n) + name).c_str(), text));
    }
    ++n;
    EXPECT_EQ(load_disabled_tools_from(dirs), c.expected) << n;
  }
}

// Two tools may share a name; the earlier one wins. The match is case-sensitive, and an unknown
// name gives null.
TEST(ToolSet, FindToolTakesTheFirstOfAName) {
  auto a = std::make_shared<testing::FakeTool>("x", true);
  auto b = std::make_shared<testing::FakeTool>("x", false);
  ToolList tools{a, b};
  EXPECT_EQ(find_tool(tools, "x"), a);
  EXPECT_EQ(find_tool(tools, "X"), nullptr);
}

}  // namespace
}  // namespace orvik::agent::engine
