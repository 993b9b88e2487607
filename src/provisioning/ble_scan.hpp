#pragma once
// Device scan: a pass filtered by the provisioning service and, when it finds no appliance, an
// unfiltered pass; appliances first, then by signal strength.
#include <cstdint>
#include <vector>

#include "provisioning/ble_messages.hpp"
#include "provisioning/ble_state.hpp"

namespace orvik::provisioning {

// The longest scan a caller can ask for. The whole scan runs under the provisioning lock, so
// a longer request is cut to this instead of blocking every other command.
inline constexpr std::uint64_t MAX_SCAN_DURATION_MS = 120'000;

// The entries for the peripherals the adapter knows. Filtered: appliances only.
Task<BleResult<std::vector<BleDeviceInfo>>> collect_scan_results(BleState::Locked& state,
                                                                 const Uuid& service_uuid,
                                                                 bool filtered);

// Stable: appliances first; within each group strongest signal first, no rssi counting as -100.
void sort_scan_results(std::vector<BleDeviceInfo>& entries);

// The two fifths of `duration_ms` given to the filtered pass, without overflow.
std::uint64_t filtered_share_ms(std::uint64_t duration_ms);

// The body of `ble_scan`, under the lock.
Task<BleResult<std::vector<BleDeviceInfo>>> scan_devices(BleState::Locked& state,
                                                         std::uint64_t duration_ms);

}  // namespace orvik::provisioning
