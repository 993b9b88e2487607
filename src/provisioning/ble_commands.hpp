#pragma once
// The provisioning commands as the command table binds them: typed arguments in, one JSON
// value or one error text out. Each takes the provisioning state exclusively for its whole run.
// Only the command table and tests include this header, so it may carry the JSON value type.
#include <tl/expected.hpp>

#include <cstdint>
#include <optional>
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
// Array of WifiNetwork; "Failed to list WiFi networks: " + error.
Task<CommandResult> ble_list_wifi_networks(BleState& state);
// The reply text; "Failed to change WiFi network: " + error.
Task<CommandResult> ble_change_wifi_network(BleState& state, ChangeWifiRequest request);
// Array of NetworkConnection; "Failed to get network info: " + error.
Task<CommandResult> ble_get_network_info(BleState& state);
// The address text; "Failed to get IP address: " + error.
Task<CommandResult> ble_get_ip_address(BleState& state);
// The reply text; "Failed to configure static IP: " + error.
Task<CommandResult> ble_configure_static_ip(BleState& state, StaticIPConfig config);
// The reply text; "Failed to configure DHCP: " + error.
Task<CommandResult> ble_configure_dhcp(BleState& state,
                                       std::optional<std::string> network_interface);
// Array of NetworkConfiguration; "Failed to get IP configuration: " + error.
Task<CommandResult> ble_get_ip_configuration(BleState& state);
// The name; "Failed to read device name: " + error.
Task<CommandResult> ble_read_device_name(BleState& state);
// null; "Failed to write device name: " + error.
Task<CommandResult> ble_write_device_name(BleState& state, std::string name);
// The hostname; "Failed to get hostname: " + error.
Task<CommandResult> ble_get_hostname(BleState& state);
// The reply text; "Failed to set hostname: " + error.
Task<CommandResult> ble_set_hostname(BleState& state, std::string hostname);

// Body of `ble_initialize`, under the lock.
Task<BleResult<void>> initialize_adapter(BleState::Locked& state);

}  // namespace orvik::provisioning
