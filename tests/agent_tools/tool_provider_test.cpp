#include "agent/tools/tool_provider.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "agent/engine/model_settings.hpp"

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
  const std::vector<bool> read_only = {false, true, false, false, true, true, true};
  for (std::size_t i = 0; i < tools.size(); ++i) {
    EXPECT_EQ(tools[i]->is_read_only(), read_only[i]) << tools[i]->name();
  }
  // Fresh objects on every call.
  EXPECT_NE(provider.default_tools()[5], tools[5]);
}

TEST(LocalToolProvider, SessionToolSetLeavesOutWhatIsNotBuilt) {
  LocalToolProvider provider;
  engine::ModelSettings settings;
  settings.base_url = "http://127.0.0.1:1/api/v1";
  settings.api_key = "token";
  auto set = engine::build_session_tools(settings, provider, {"find"});
  EXPECT_EQ(names(set.tools), (std::vector<std::string>{"bash", "read_file", "write_file",
                                                        "edit_file", "list_dir", "grep"}));
  EXPECT_FALSE(set.ssh_section);
  EXPECT_EQ(set.kelvo_tool, nullptr);
}

}  // namespace
}  // namespace orvik::agent::tools
