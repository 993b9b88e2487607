// The developer tooling rows besides git as the page calls them: their lines of the command
// list, and a few calls through the command layer (argument errors, answers, settings patches).
#include "devtools/tooling_rows.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "../shell/command_list.hpp"
#include "../support/command_harness.hpp"
#include "base/json.hpp"
#include "commands/command_rows.hpp"
#include "framework/headless/test_client.hpp"
#include "tooling_fixture.hpp"

namespace orvik::devtools {
namespace {

using base::Json;
using testing::TempHome;

TEST(ToolingRows, EachRowIsItsLineOfTheCommandList) {
  const commands::RowSet rows = tooling_rows();
  ASSERT_EQ(rows.size(), 17u);
  for (const commands::CommandRow& row : rows) {
    // The line breaks on both sides force a match of a whole line; a row that is merely part of a
    // longer line would not pass.
    const std::string line = "\n" + shell::testing::command_list_line(row) + "\n";
    EXPECT_NE(shell::testing::COMMAND_LIST.find(line), std::string_view::npos) << line;
  }
}

// The calls share one home and run in order: later answers depend on the files that earlier calls
// wrote.
TEST(ToolingRows, CallsFromThePage) {
  TempHome t;
  auto table = std::make_shared<commands::CommandTable>();
  table->add(tooling_rows());
  auto harness = test_support::start_command_harness(table);
  ASSERT_TRUE(harness) << harness.error();
  auto client = (*harness)->client();

  // `force` is left out on purpose: the call must fail on its arguments, and the error names both
  // the key and the command.
  auto answer = client.invoke("agent_write_project_instructions",
                              {{"folder", t.home().string()}, {"content", "x"}});
  ASSERT_FALSE(answer.ok);
  EXPECT_EQ(answer.value,
            "invalid args `force` for command `agent_write_project_instructions`: command "
            "agent_write_project_instructions missing required key force");
  answer = client.invoke("agent_write_project_instructions",
                         {{"folder", t.home().string()}, {"content", "x"}, {"force", false}});
  ASSERT_TRUE(answer.ok) << answer.value;
  EXPECT_EQ(
      answer.value,
      Json({{"path", (t.home() / "AGENTS.md").string()}, {"saved", true}, {"conflict", false}}));
  answer = client.invoke("agent_read_project_instructions", {{"folder", t.home().string()}});
  EXPECT_EQ(answer.value["content"], "x");

  answer = client.invoke("get_cli_settings");
  EXPECT_EQ(answer.value, Json::object());
  // There is no `ui` object to merge into yet, so the patch's value is taken as it is and its
  // inner null is stored.
  answer = client.invoke("set_cli_settings", {{"patch", {{"b", 1}, {"ui", {{"x", nullptr}}}}}});
  ASSERT_TRUE(answer.ok) << answer.value;
  EXPECT_EQ(answer.value, Json::parse(R"({"b":1,"ui":{"x":null}})"));
  // Now `ui` exists and is merged key by key: the null removes `x`, `y` is added, and `b`, which
  // the patch does not mention, stays 1.
  answer = client.invoke("set_cli_settings", {{"patch", {{"ui", {{"x", nullptr}, {"y", 2}}}}}});
  EXPECT_EQ(answer.value, Json::parse(R"({"b":1,"ui":{"y":2}})"));
  EXPECT_EQ(client.invoke("get_cli_settings").value, answer.value);
  // A patch that is no object replaces the settings entirely and is answered as given. The next
  // read finds no object and answers an empty one.
  answer = client.invoke("set_cli_settings", {{"patch", Json::array({1})}});
  EXPECT_EQ(answer.value, Json::array({1}));
  EXPECT_EQ(client.invoke("get_cli_settings").value, Json::object());

  answer = client.invoke("execute_shell_command",
                         {{"command", "echo hi"}, {"workingDirectory", t.home().string()}});
  ASSERT_TRUE(answer.ok) << answer.value;
  // Compared as text, because comparing the values would not show the order of the keys.
  EXPECT_EQ(base::to_compact(answer.value),
            R"({"exitCode":0,"stderr":"","stdout":"hi\n","success":true})");
  answer = client.invoke("check_command_execution_permission");
  EXPECT_EQ(answer.value, Json::parse(R"({"ok":true,"platform":"linux","shell":"sh"})"));

  // Nothing was installed in this fresh home, so uninstalling answers false instead of failing.
  answer = client.invoke("uninstall_orvik");
  EXPECT_EQ(answer.value, false);
  answer = client.invoke("orvik_install_status");
  ASSERT_TRUE(answer.ok) << answer.value;
  // The path is derived from HOME, so it must lie in the temporary home.
  EXPECT_EQ(answer.value["installedPath"], (t.home() / ".local" / "bin" / "orvik").string());
}

}  // namespace
}  // namespace orvik::devtools
