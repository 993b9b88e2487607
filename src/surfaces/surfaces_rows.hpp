#pragma once
// The command rows of the desktop surfaces.
#include "commands/command_table.hpp"

namespace orvik::surfaces {

commands::RowSet command_rows();

}  // namespace orvik::surfaces
