// The connectivity rows against their lines of the command list.
#include "connectivity/connectivity_rows.hpp"

#include <gtest/gtest.h>

#include "../shell/command_list.hpp"

namespace orvik::connectivity {
namespace {

TEST(ConnectivityRows, EachRowIsItsLineOfTheCommandList) {
  const commands::RowSet rows = command_rows();
  EXPECT_EQ(rows.size(), 10u);
  for (const commands::CommandRow& row : rows) {
    const std::string line = "\n" + shell::testing::command_list_line(row) + "\n";
    EXPECT_NE(shell::testing::COMMAND_LIST.find(line), std::string_view::npos) << line;
  }
}

}  // namespace
}  // namespace orvik::connectivity
