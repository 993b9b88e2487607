/*
 * Checks by name which tools a session gets and in what order. LocalToolProvider supplies the
 * default set; build_session_tools() takes out the excluded ones, appends ssh_run and the
 * assistant, and adds a prompt section if servers are configured.
 */
#include "agent/tools/tool_provider.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "agent/engine/model_settings.hpp"
#include "shell_test_support.hpp"
#include "tools_test_support.hpp"

namespace orvik::agent::tools {
namespace {

std::vector<std::string> names(const engine::ToolList& tools) {
  std::vector<std::string> out;
  for (const auto& t : tools) out.push_back(t->name());
  return out;
}

TEST(LocalToolProvider, DefaultToolsInSessionOrder) {
  LocalToolProvider provider;
  const auto tools = provider.default_tools();
  EXPECT_EQ(names(tools), (std::vector<std::string>{"bash", "read_file", "write_file", "edit_file",
                                                    "list_dir", "glob", "grep"}));
  // Matched by position with the names above, so a reordered list needs both changed.
  const std::vector<bool> read_only = {false, true, false, false, true, true, true};
  for (std::size_t i = 0; i < tools.size(); ++i) {
    EXPECT_EQ(tools[i]->is_read_only(), read_only[i]) << tools[i]->name();
  }
  // Fresh objects on every call.
  EXPECT_NE(provider.default_tools()[5], tools[5]);
}

TEST(LocalToolProvider, SessionToolSetEndsWithTheAssistantWhenLoggedIn) {
  testing::TempTree tree;
  // Points at a file that does not exist yet, which keeps the developer's own servers out of the
  // result.
  testing::ScopedEnv env("ORVIK_SSH_CONFIG", tree.str("ssh.json"));
  LocalToolProvider provider;
  engine::ModelSettings settings;
  settings.base_url = "http://127.0.0.1:1/api/v1";
  settings.api_key = "token";
  // Excluding "find" removes the tool named "glob"; the others keep their order.
  auto set = engine::build_session_tools(settings, provider, {"find"});
  EXPECT_EQ(names(set.tools),
            (std::vector<std::string>{"bash", "read_file", "write_file", "edit_file", "list_dir",
                                      "grep", "ssh_run", "kelvo_assistant"}));
  ASSERT_NE(set.kelvo_tool, nullptr);
  // Compares pointers: the separate member and the last list entry are the same object.
  EXPECT_EQ(set.kelvo_tool, set.tools.back());
  // No servers, no section; one server gives the section.
  EXPECT_FALSE(set.ssh_section);
  testing::write_text(tree.root() / "ssh.json", R"([{"name": "a", "host": "h"}])");
  set = engine::build_session_tools(settings, provider, {"find"});
  ASSERT_TRUE(set.ssh_section);
  EXPECT_TRUE(set.ssh_section->ends_with("\n- a (h)")) << *set.ssh_section;
}

}  // namespace
}  // namespace orvik::agent::tools
