#pragma once
// The rows of the tunnel, signaling, LAN discovery and health probe commands.
#include "commands/command_table.hpp"

namespace orvik::connectivity {

commands::RowSet command_rows();

}  // namespace orvik::connectivity
