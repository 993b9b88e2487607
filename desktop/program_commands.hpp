#pragma once
// The program's command table, one place for the entry and for the tests that call every
// command through the window.
#include <memory>

#include "commands/command_table.hpp"

namespace orvik::updates {
struct UpdateHooks;
}
namespace orvik::shell {
struct WidgetWindowHooks;
}

namespace orvik::desktop {

// `update_hooks`: what the update commands need of the program (its flags, its ordered shutdown
// before an installer takes over, how the process ends).
std::shared_ptr<const commands::CommandTable> assemble_commands(
    const updates::UpdateHooks& update_hooks);

// The widget window queue and the companion shortcuts' press handlers that the shell's commands,
// shortcuts and setup hook use.
const shell::WidgetWindowHooks& widget_hooks();

}  // namespace orvik::desktop
