#pragma once
// The seven agent_git_* rows of the command table. Each runs its operation on the blocking pool
// and answers its record, or the operation's error text.
#include <memory>

#include "commands/command_table.hpp"

namespace orvik::devtools {

struct GitSetup;

// With the machine's git and gh, followed by every other developer tooling row.
commands::RowSet command_rows();
// With the given setup (tests bring their own programs, variables and bounds).
commands::RowSet command_rows(std::shared_ptr<const GitSetup> setup);

}  // namespace orvik::devtools
