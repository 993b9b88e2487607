#pragma once
// The Bluetooth LE central stack as the provisioning commands see it. The shape follows what
// BlueZ offers over D-Bus: adapters (Adapter1) with discovery and a filter, devices (Device1)
// with their advertised properties, connect and disconnect, resolved GATT services and
// characteristics (GattService1, GattCharacteristic1 with ReadValue, WriteValue with
// type=request, StartNotify/StopNotify), and value notifications (PropertiesChanged "Value")
// merged into one stream per device.
//
// Every operation is a coroutine. A pending operation must end soon after the awaiting
// coroutine's cancellation slot fires (terminal cancellation): the commands race each one
// against a deadline and abandon the loser.
#include <tl/expected.hpp>

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/async/runtime.hpp"

namespace orvik::provisioning {

using base::async::Task;

// A 128-bit UUID. Text form: 36 characters, lower-case hyphenated 8-4-4-4-12.
struct Uuid {
  std::array<std::uint8_t, 16> bytes{};

  // Accepts the hyphenated form and the 32-digit simple form, in either case.
  static tl::expected<Uuid, std::string> parse(std::string_view text);
  std::string to_string() const;
  friend bool operator==(const Uuid&, const Uuid&) = default;
};

// A Bluetooth device address, bytes in written order (Device1.Address "0A:1B:2C:3D:4E:5F").
struct BleAddress {
  std::array<std::uint8_t, 6> bytes{};

  static std::optional<BleAddress> parse(std::string_view text);
  // Six two-digit upper-case hex bytes joined by colons.
  std::string to_string() const;
  friend bool operator==(const BleAddress&, const BleAddress&) = default;
};

// An error of the stack; `text` is its display text.
struct PlatformError {
  std::string text;
};

template <class T>
using PlatformResult = tl::expected<T, PlatformError>;

struct GattDescriptor {
  Uuid uuid;
};

// A copy of a characteristic as the stack describes it. `handle` is the stack's own reference
// (the object path under BlueZ); operations take the whole record back.
struct GattCharacteristic {
  Uuid uuid;
  Uuid service_uuid;
  std::vector<std::string> flags;  // "read", "write", "notify", ... as BlueZ names them
  std::vector<GattDescriptor> descriptors;
  std::string handle;
};

struct GattService {
  Uuid uuid;
  bool primary = true;
  std::vector<GattCharacteristic> characteristics;
};

// What a device advertises (Device1 Address, Name, RSSI, UUIDs).
struct PeripheralProperties {
  BleAddress address;
  std::optional<std::string> local_name;
  std::optional<std::int16_t> rssi;
  std::vector<Uuid> services;
};

struct ValueNotification {
  Uuid uuid;          // the characteristic that changed
  std::string value;  // raw bytes
};

// The notifications of every subscribed characteristic of one device, in arrival order, from
// the moment the stream was opened. It ends when the link goes away.
class NotificationStream {
 public:
  enum class Poll { Ready, Empty, Ended };

  virtual ~NotificationStream() = default;
  // Takes a notification that is already waiting, without waiting for one.
  virtual Poll try_next(ValueNotification& out) = 0;
  // Waits for the next notification; nullopt once the stream has ended.
  virtual Task<std::optional<ValueNotification>> next() = 0;
};

class BlePeripheral {
 public:
  virtual ~BlePeripheral() = default;

  virtual BleAddress address() const = 0;
  // nullopt when the stack holds no properties for the device.
  virtual Task<PlatformResult<std::optional<PeripheralProperties>>> properties() = 0;
  virtual Task<PlatformResult<void>> connect() = 0;
  virtual Task<PlatformResult<void>> disconnect() = 0;
  virtual Task<PlatformResult<bool>> is_connected() = 0;
  virtual Task<PlatformResult<void>> discover_services() = 0;
  // The services found by the last discovery, in the stack's order.
  virtual std::vector<GattService> services() const = 0;
  virtual Task<PlatformResult<void>> subscribe(const GattCharacteristic& characteristic) = 0;
  virtual Task<PlatformResult<void>> unsubscribe(const GattCharacteristic& characteristic) = 0;
  virtual Task<PlatformResult<std::unique_ptr<NotificationStream>>> notifications() = 0;
  // Write with response: completes when the device has acknowledged the value.
  virtual Task<PlatformResult<void>> write(const GattCharacteristic& characteristic,
                                           std::string value) = 0;
  // Reads the value from the device itself, never from a cache of attribute values.
  virtual Task<PlatformResult<std::string>> read(const GattCharacteristic& characteristic) = 0;
};

using PeripheralList = std::vector<std::shared_ptr<BlePeripheral>>;

class BleAdapter {
 public:
  virtual ~BleAdapter() = default;
  // An empty filter scans for every device.
  virtual Task<PlatformResult<void>> start_scan(std::vector<Uuid> service_filter) = 0;
  virtual Task<PlatformResult<void>> stop_scan() = 0;
  // Every device the adapter knows, from this scan or earlier ones.
  virtual Task<PlatformResult<PeripheralList>> peripherals() = 0;
};

class BleManager {
 public:
  virtual ~BleManager() = default;
  // The adapters in the stack's order.
  virtual Task<PlatformResult<std::vector<std::shared_ptr<BleAdapter>>>> adapters() = 0;
};

// Entry point of the stack (the system bus connection under BlueZ).
class BleCentral {
 public:
  virtual ~BleCentral() = default;
  virtual Task<PlatformResult<std::unique_ptr<BleManager>>> create_manager() = 0;
};

}  // namespace orvik::provisioning
