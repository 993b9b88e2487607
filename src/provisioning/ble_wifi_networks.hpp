#pragma once
// The Wi-Fi networks the appliance sees, and a change of its Wi-Fi network. The list is asked
// for in full first; an appliance without the full-list request is asked one index at a time,
// within a reply window per request, a retry limit per index, 20 indexes and a 20-second
// budget, and what has been collected is returned when one of them runs out.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "provisioning/ble_messages.hpp"
#include "provisioning/ble_state.hpp"

namespace orvik::provisioning {

// The highest index the per-index paging asks for.
inline constexpr std::uint64_t WIFI_LAST_INDEX = 19;

// Body of `ble_list_wifi_networks`, under the lock.
Task<BleResult<std::vector<WifiNetwork>>> list_wifi_networks(BleState::Locked& state);

// Body of `ble_change_wifi_network`, under the lock: the appliance's reply text, answered 2 s
// after it came.
Task<BleResult<std::string>> change_wifi_network(BleState::Locked& state,
                                                 const ChangeWifiRequest& request);

}  // namespace orvik::provisioning
