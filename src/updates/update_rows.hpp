#pragma once
// The rows of the self-update and suite update commands.
#include "commands/command_table.hpp"
#include "updates/update_commands.hpp"

namespace orvik::updates {

// Without a registry in the hooks, this platform's.
commands::RowSet command_rows(UpdateHooks hooks);

}  // namespace orvik::updates
