// The agent host's rows as the command list has them: the calling webview's label comes with
// the call and is no listed parameter.
#include "agent_host/agent_host_rows.hpp"

#include <gtest/gtest.h>

#include "../shell/command_list.hpp"
#include "commands/command_table.hpp"

namespace orvik::agent_host {
namespace {

std::string list_line(const commands::CommandRow& row) {
  std::string params;
  for (const commands::ParamInfo& p : row.params) {
    if (!params.empty()) params += ", ";
    if (p.type == commands::ParamType::AppHandle) {
      params += "@app";
      continue;
    }
    std::string type(commands::param_type_name(p.type));
    if (p.type == commands::ParamType::Json) type = "json";
    params += p.key + ":" + type + (p.optional ? "?" : "");
  }
  const std::string keys = row.result_keys == commands::KeyCase::Camel ? "camel" : "-";
  return row.name + (row.kind == commands::CommandKind::Sync ? "|S|" : "|A|") + params + "|" + keys;
}

TEST(AgentHostRows, EachRowIsItsLineOfTheCommandList) {
  const commands::RowSet rows = command_rows();
  ASSERT_EQ(rows.size(), 16u);
  for (const commands::CommandRow& row : rows) {
    const std::string line = "\n" + list_line(row) + "\n";
    EXPECT_NE(shell::testing::COMMAND_LIST.find(line), std::string_view::npos) << line;
  }
}

}  // namespace
}  // namespace orvik::agent_host
