#pragma once
// The developer tooling rows besides git: the shell runner and its probe, the project
// instructions, the two launchers, the agent CLI settings, the SSH server list and its test, and
// the repo map and graph.
#include "commands/command_table.hpp"

namespace orvik::devtools {

commands::RowSet tooling_rows();

}  // namespace orvik::devtools
