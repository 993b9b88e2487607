#pragma once
// IP addressing of the appliance's interfaces, all on IP_CONFIG_CHAR: static or DHCP for one
// interface ("eth0" unless named), and the configuration of every interface.
#include <optional>
#include <string>
#include <vector>

#include "provisioning/ble_messages.hpp"
#include "provisioning/ble_state.hpp"

namespace orvik::provisioning {

inline constexpr std::string_view DEFAULT_INTERFACE = "eth0";

// The three requests, exactly as written to the appliance.
IpConfigRequest static_ip_request(const StaticIPConfig& config);
IpConfigRequest dhcp_request(const std::optional<std::string>& network_interface);
IpConfigRequest get_config_request();

// Bodies of `ble_configure_static_ip` and `ble_configure_dhcp`, under the lock: the
// appliance's reply text, whatever it says.
Task<BleResult<std::string>> configure_static_ip(BleState::Locked& state,
                                                 const StaticIPConfig& config);
Task<BleResult<std::string>> configure_dhcp(BleState::Locked& state,
                                            const std::optional<std::string>& network_interface);

// Body of `ble_get_ip_configuration`, under the lock: the reply joined until it reads as a list
// of interface configurations, within one 10-second deadline and 8192 bytes.
Task<BleResult<std::vector<NetworkConfiguration>>> get_ip_configuration(BleState::Locked& state);

}  // namespace orvik::provisioning
