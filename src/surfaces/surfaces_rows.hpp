#pragma once
// The command rows of the desktop surfaces.
#include "commands/command_table.hpp"
#include "surfaces/notifications.hpp"

namespace orvik::surfaces {

// `open_route` is what a click on a routed notification does.
commands::RowSet command_rows(RouteOpener open_route);

}  // namespace orvik::surfaces
