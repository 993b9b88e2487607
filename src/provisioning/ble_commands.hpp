#pragma once
// The provisioning commands as the command table binds them: typed arguments in, one JSON
// value or one error text out. Each takes the provisioning state exclusively for its whole run.
// Only the command table and tests include this header, so it may carry the JSON value type.
#include <tl/expected.hpp>

#include <cstdint>
#include <string>

#include "base/json.hpp"
#include "provisioning/ble_messages.hpp"
#include "provisioning/ble_state.hpp"

namespace orvik::provisioning {

using CommandResult = tl::expected<base::OrderedJson, std::string>;

// null; "Failed to initialize BLE: " + error.
Task<CommandResult> ble_initialize(BleState& state);
// Array of BleDeviceInfo; "Failed to scan for devices: " + error.
Task<CommandResult> ble_scan(BleState& state, std::uint64_t duration_ms);
// null; "Failed to connect to device: " + error.
Task<CommandResult> ble_connect(BleState& state, std::string device_id);
// null; never fails.
Task<CommandResult> ble_disconnect(BleState& state);
// Boolean; never fails.
Task<CommandResult> ble_verify_connection(BleState& state);
// The appliance's reply text as a string; "Failed to send WiFi credentials: " + error.
Task<CommandResult> ble_send_wifi_credentials(BleState& state, WifiCredentials credentials);

// Body of `ble_initialize`, under the lock.
Task<BleResult<void>> initialize_adapter(BleState::Locked& state);

}  // namespace orvik::provisioning
