#pragma once
// The rows of the proxy, system-proxy, trusted-CA, smart-card signing and PCT commands. The
// commands that load a PKCS#11 module the page names answer only the application's own pages.
#include "commands/command_table.hpp"

namespace orvik::trust {

commands::RowSet command_rows();

}  // namespace orvik::trust
