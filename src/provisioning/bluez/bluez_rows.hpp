#pragma once
// The ble_* rows of the command table, bound to the process-wide provisioning state with the
// BlueZ central on the system bus.
#include <functional>

#include "commands/command_table.hpp"
#include "provisioning/ble_state.hpp"

namespace orvik::provisioning::bluez {

// The process's provisioning state, made on first use. Making it connects nothing: a machine
// without a system bus or without an adapter fails the commands with their own texts.
BleState& shared_ble_state();

// The rows over shared_ble_state().
commands::RowSet command_rows();
// The rows over the state `state` gives (asked at each call).
commands::RowSet command_rows(std::function<BleState&()> state);

}  // namespace orvik::provisioning::bluez
