#pragma once
// The shell's own rows of the command table.
#include "commands/command_table.hpp"

namespace orvik::shell {

orvik::commands::RowSet command_rows();

}  // namespace orvik::shell
