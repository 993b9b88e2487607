#pragma once
// The Bluetooth LE central of Linux: BlueZ (org.bluez) over D-Bus. Adapters and devices come
// from the ObjectManager tree; scans go through Adapter1 with a discovery filter on the LE
// transport; links, GATT discovery, reads, writes with response and notifications through
// Device1, GattService1 and GattCharacteristic1, value changes arriving as PropertiesChanged
// "Value". D-Bus errors become stack errors whose text names the D-Bus error.
#include <memory>
#include <optional>
#include <string>

#include "provisioning/ble_central.hpp"

namespace orvik::provisioning::bluez {

struct BluezOptions {
  // The bus that carries org.bluez; nullopt: the system bus.
  std::optional<std::string> bus_address;
};

// Connects nothing yet: the bus connection is made by create_manager(), so a machine without a
// system bus fails there with the connection's error text.
std::shared_ptr<BleCentral> make_bluez_central(BluezOptions options = {});

}  // namespace orvik::provisioning::bluez
