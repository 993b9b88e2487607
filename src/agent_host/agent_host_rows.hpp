#pragma once
// The agent_connect and agent_send rows of the command table.
#include <memory>

#include "commands/command_table.hpp"

namespace orvik::agent_host {

class AgentHost;

// Over AgentHost::shared().
commands::RowSet command_rows();
// Over the given host (tests give each one a registry of its own).
commands::RowSet command_rows(std::shared_ptr<AgentHost> host);

}  // namespace orvik::agent_host
