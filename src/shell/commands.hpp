#pragma once
// The shell's own rows of the command table.
#include "shell/dispatch/command_table.hpp"

namespace orvik::shell {

dispatch::RowSet command_rows();

}  // namespace orvik::shell
