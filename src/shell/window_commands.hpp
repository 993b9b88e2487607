#pragma once
// The frontend's window commands: the theme pair (no effect here), how far the calling window
// reaches below the usable screen, opening and releasing the widget windows through the surfaces'
// queue, and showing or raising a window.
#include <chrono>
#include <cstdint>
#include <optional>

#include "commands/command_table.hpp"
#include "framework/types.hpp"
#include "shell/widget_hooks.hpp"

namespace orvik::base::async {
class Clock;
}

namespace orvik::shell {

// How long open_widget_window waits for its operation to run.
inline constexpr std::chrono::seconds OPEN_WIDGET_WAIT{15};

// Physical pixels of a client area whose bottom edge is at `client_bottom` that lie below the
// bottom of the monitor's work area; 0 without a monitor.
std::int32_t bottom_obstruction(std::int32_t client_bottom,
                                const std::optional<framework::Monitor>& monitor);

// The seven rows. `clock` times open_widget_window's wait (none: the system's).
orvik::commands::RowSet window_command_rows(const WidgetWindowHooks& hooks,
                                            base::async::Clock* clock = nullptr);

}  // namespace orvik::shell
