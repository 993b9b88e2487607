#pragma once
// The command rows of the desktop surfaces.
#include "commands/command_table.hpp"
#include "surfaces/notifications.hpp"
#include "surfaces/screenshot.hpp"

namespace orvik::surfaces {

// `open_route` is what a click on a routed notification does; `capture` moves the program's
// floating widgets out of a screenshot's way.
commands::RowSet command_rows(RouteOpener open_route, CaptureHooks capture = {});

}  // namespace orvik::surfaces
