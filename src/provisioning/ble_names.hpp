#pragma once
// The appliance's two names: its device name, a plain GATT value of DEVICE_NAME_CHAR (UTF-8,
// 1 to 30 bytes), and its hostname, asked for and set by requests on HOSTNAME_CHAR (1 to 63
// bytes). The limits count UTF-8 bytes of the text as passed.
#include <cstddef>
#include <string>

#include "provisioning/ble_state.hpp"

namespace orvik::provisioning {

inline constexpr std::size_t MAX_DEVICE_NAME_BYTES = 30;
inline constexpr std::size_t MAX_HOSTNAME_BYTES = 63;

// Bodies of the four commands, under the lock.
Task<BleResult<std::string>> read_device_name(BleState::Locked& state);
Task<BleResult<void>> write_device_name(BleState::Locked& state, const std::string& name);
// The reply's `hostname`, or the whole reply trimmed when it is no hostname record.
Task<BleResult<std::string>> get_hostname(BleState::Locked& state);
// The appliance's reply text, whatever it says.
Task<BleResult<std::string>> set_hostname(BleState::Locked& state, const std::string& hostname);

}  // namespace orvik::provisioning
