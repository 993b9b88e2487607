#pragma once
// The one link the provisioning commands use: connect with bounded retries, service discovery
// and the characteristic cache; the link check; disconnect.
#include <string>

#include "provisioning/ble_state.hpp"

namespace orvik::provisioning {

// Bodies of `ble_connect`, `ble_disconnect` and `ble_verify_connection`, under the lock.
Task<BleResult<void>> connect_device(BleState::Locked& state, const std::string& device_id);
Task<void> disconnect_device(BleState::Locked& state);
Task<bool> verify_connection(BleState::Locked& state);

}  // namespace orvik::provisioning
