#pragma once
// The program's command table, one place for the entry and for the tests that call every
// command through the window.
#include <memory>

#include "commands/command_table.hpp"

namespace orvik::desktop {

std::shared_ptr<const commands::CommandTable> assemble_commands();

}  // namespace orvik::desktop
