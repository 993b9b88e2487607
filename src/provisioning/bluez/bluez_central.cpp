/*
 * Implements the BLE central on BlueZ, with D-Bus calls for actions and BlueZ's objects read as
 * plain values. The central opens a Bus, its manager lists the powered adapters, an adapter scans
 * and lists devices, and a peripheral connects, discovers services and exchanges values. State is
 * read from BlueZ anew on each request, except for the address and the services a peripheral keeps
 * from its last discovery. Connect must come before discover_services, and discovery before
 * notifications, since the stream knows its characteristics only from that result. Manager,
 * adapters and peripherals share the Bus, which lives at least until the last of them is gone.
 */
#include "provisioning/bluez/bluez_central.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cstdint>
#include <map>
#include <utility>
#include <vector>

#include "base/async/runtime.hpp"
#include "provisioning/bluez/bluez_bus.hpp"

namespace orvik::provisioning::bluez {

namespace {

using Request = Bus::Request;
template <class R>
using Parse = std::function<PlatformResult<R>(sdbus::MethodReply&)>;

// D-Bus errors with a meaning of their own here, recognised by the name in the error's text.
bool is_dbus_error(const PlatformError& error, std::string_view name) {
  // Matches what platform_error builds: "Busy (org.bluez.Error.InProgress)" by its ending, and the
  // bare name when the error had no message. The parentheses keep a longer name with the same
  // ending from matching.
  const std::string tail = fmt::format("({})", name);
  return error.text == name ||
         (error.text.size() >= tail.size() &&
          error.text.compare(error.text.size() - tail.size(), tail.size(), tail) == 0);
}

// A missing key and a value of another type both give nullopt, so callers choose a default and a
// surprising reply does not throw here.
template <class T>
std::optional<T> property(const Properties& props, const char* key) {
  auto it = props.find(key);
  if (it == props.end() || !it->second.containsValueOfType<T>()) return std::nullopt;
  return it->second.get<T>();
}

std::vector<Uuid> parse_uuids(const std::vector<std::string>& texts) {
  std::vector<Uuid> out;
  for (const auto& text : texts) {
    if (auto uuid = Uuid::parse(text)) out.push_back(*uuid);
  }
  return out;
}

// The part of org.bluez's object tree the central uses, as plain values (Variants stay on the
// bus thread). Every list is in object-path order, which is BlueZ's own order.
struct AdapterEntry {
  std::string path;
  bool powered = false;
};
struct DeviceEntry {
  std::string path;
  std::string adapter;
  std::optional<BleAddress> address;
  std::optional<std::string> name;
  std::optional<std::int16_t> rssi;
  std::vector<Uuid> uuids;
  bool connected = false;
  bool services_resolved = false;
};
struct ServiceEntry {
  std::string path;
  std::string device;
  std::optional<Uuid> uuid;
  bool primary = true;
};
struct CharacteristicEntry {
  std::string path;
  std::string service;
  std::optional<Uuid> uuid;
  std::vector<std::string> flags;
};
struct DescriptorEntry {
  std::string path;
  std::string characteristic;
  std::optional<Uuid> uuid;
};
// The lists are flat: a service names its device, a characteristic its service and a descriptor
// its characteristic by object path, and gatt_services puts them together again.
struct ObjectTree {
  std::vector<AdapterEntry> adapters;
  std::vector<DeviceEntry> devices;
  std::vector<ServiceEntry> services;
  std::vector<CharacteristicEntry> characteristics;
  std::vector<DescriptorEntry> descriptors;
};

std::optional<Uuid> uuid_property(const Properties& props) {
  auto text = property<std::string>(props, "UUID");
  if (!text) return std::nullopt;
  auto uuid = Uuid::parse(*text);
  if (!uuid) return std::nullopt;
  return *uuid;
}

// Without the property the result is a default path that equals no real object's, so the entry
// finds no parent and is left out by the callers that compare paths.
std::string path_property(const Properties& props, const char* key) {
  return property<sdbus::ObjectPath>(props, key).value_or(sdbus::ObjectPath());
}

// Shared by read_tree and device_state, so a device reads the same from the full tree and from a
// single GetAll. A missing Connected or ServicesResolved counts as false, which makes
// discover_services fail or wait rather than go ahead.
DeviceEntry read_device(std::string path, const Properties& props) {
  DeviceEntry device;
  device.path = std::move(path);
  device.adapter = path_property(props, "Adapter");
  if (auto address = property<std::string>(props, "Address")) {
    device.address = BleAddress::parse(*address);
  }
  device.name = property<std::string>(props, "Name");
  device.rssi = property<std::int16_t>(props, "RSSI");
  device.uuids = parse_uuids(
      property<std::vector<std::string>>(props, "UUIDs").value_or(std::vector<std::string>()));
  device.connected = property<bool>(props, "Connected").value_or(false);
  device.services_resolved = property<bool>(props, "ServicesResolved").value_or(false);
  return device;
}

// Runs on the bus thread as a parse function; a reply of the wrong shape throws, and Bus::call
// turns that into an error. One path can carry several interfaces, and each known one gives an
// entry, while others are skipped.
PlatformResult<ObjectTree> read_tree(sdbus::MethodReply& reply) {
  ManagedObjects objects;
  reply >> objects;
  ObjectTree tree;
  for (const auto& [path, interfaces] : objects) {
    for (const auto& [interface, props] : interfaces) {
      if (interface == ADAPTER_IFACE) {
        tree.adapters.push_back({path, property<bool>(props, "Powered").value_or(false)});
      } else if (interface == DEVICE_IFACE) {
        tree.devices.push_back(read_device(path, props));
      } else if (interface == GATT_SERVICE_IFACE) {
        tree.services.push_back({path, path_property(props, "Device"), uuid_property(props),
                                 property<bool>(props, "Primary").value_or(true)});
      } else if (interface == GATT_CHARACTERISTIC_IFACE) {
        tree.characteristics.push_back({path, path_property(props, "Service"), uuid_property(props),
                                        property<std::vector<std::string>>(props, "Flags")
                                            .value_or(std::vector<std::string>())});
      } else if (interface == GATT_DESCRIPTOR_IFACE) {
        tree.descriptors.push_back(
            {path, path_property(props, "Characteristic"), uuid_property(props)});
      }
    }
  }
  return tree;
}

Task<PlatformResult<ObjectTree>> managed_objects(Bus& bus) {
  Request request{"/", OBJECT_MANAGER_IFACE, "GetManagedObjects", {}};
  Parse<ObjectTree> parse = read_tree;
  auto tree = co_await bus.call<ObjectTree>(std::move(request), std::move(parse));
  co_return tree;
}

// A method whose reply carries nothing the central reads.
Task<PlatformResult<void>> call_void(Bus& bus, std::string path, const char* interface,
                                     const char* method,
                                     std::function<void(sdbus::MethodCall&)> fill = {}) {
  Request request{std::move(path), interface, method, std::move(fill)};
  Parse<bool> parse = [](sdbus::MethodReply&) -> PlatformResult<bool> { return true; };
  auto done = co_await bus.call<bool>(std::move(request), std::move(parse));
  if (!done) co_return tl::unexpected(std::move(done.error()));
  co_return PlatformResult<void>{};
}

Task<PlatformResult<DeviceEntry>> device_state(Bus& bus, std::string path) {
  std::function<void(sdbus::MethodCall&)> fill = [](sdbus::MethodCall& call) {
    call << std::string(DEVICE_IFACE);
  };
  Request request{path, PROPERTIES_IFACE, "GetAll", std::move(fill)};
  Parse<DeviceEntry> parse = [path](sdbus::MethodReply& reply) -> PlatformResult<DeviceEntry> {
    Properties props;
    reply >> props;
    return read_device(path, props);
  };
  auto device = co_await bus.call<DeviceEntry>(std::move(request), std::move(parse));
  co_return device;
}

// ---- notifications ----

class BluezNotificationStream final : public NotificationStream {
 public:
  // Keeps the queue but not the bus, so signals come only while a peripheral or another owner
  // holds the bus. The characteristics are fixed here: one found by a later discovery is unknown
  // to this stream.
  BluezNotificationStream(std::shared_ptr<SignalQueue> queue, std::string device_path,
                          std::map<std::string, Uuid> characteristics)
      : queue_(std::move(queue)),
        device_path_(std::move(device_path)),
        characteristics_(std::move(characteristics)) {}

  // Signals that carry no value are consumed on the way. With a ServicesResolved change and then a
  // known value queued, the first pass finds nothing to return and the second gives Ready with the
  // value.
  Poll try_next(ValueNotification& out) override {
    while (!ended_) {
      bool closed = false;
      auto signal = queue_->try_pop(&closed);
      if (!signal) {
        if (closed) ended_ = true;
        break;
      }
      if (auto item = take(*signal)) {
        out = std::move(*item);
        return Poll::Ready;
      }
    }
    return ended_ ? Poll::Ended : Poll::Empty;
  }

  // Filters like try_next but waits between signals. If take ends the stream, the loop stops and
  // the caller gets nullopt, the same as for a closed connection.
  Task<std::optional<ValueNotification>> next() override {
    while (!ended_) {
      auto signal = co_await queue_->next();
      if (!signal) {
        ended_ = true;
        break;
      }
      if (auto item = take(*signal)) co_return item;
    }
    co_return std::nullopt;
  }

 private:
  // A value change of a known characteristic, or nothing (the stream may have ended).
  std::optional<ValueNotification> take(const BusSignal& signal) {
    if (signal.kind == BusSignal::Kind::InterfacesRemoved) {
      // Removal counts only when the device object itself loses Device1; a characteristic or
      // another interface going away leaves the stream open.
      const bool device_gone =
          signal.path == device_path_ &&
          std::find(signal.removed_interfaces.begin(), signal.removed_interfaces.end(),
                    DEVICE_IFACE) != signal.removed_interfaces.end();
      if (device_gone) ended_ = true;
      return std::nullopt;
    }
    // connected is optional: a change of ServicesResolved alone leaves it unset, which is not
    // equal to false, so the stream goes on.
    if (signal.interface == DEVICE_IFACE) {
      // The link went away: nothing more will come on it.
      if (signal.path == device_path_ && signal.connected == false) ended_ = true;
      return std::nullopt;
    }
    if (!signal.value) return std::nullopt;
    auto it = characteristics_.find(signal.path);
    if (it == characteristics_.end()) return std::nullopt;
    return ValueNotification{it->second, *signal.value};
  }

  std::shared_ptr<SignalQueue> queue_;
  std::string device_path_;
  std::map<std::string, Uuid> characteristics_;  // object path to UUID
  // Never reset: once set, both try_next and next end, even with signals still in the queue.
  bool ended_ = false;
};

// ---- devices ----

class BluezPeripheral final : public BlePeripheral {
 public:
  BluezPeripheral(std::shared_ptr<Bus> bus, std::string path, BleAddress address)
      : bus_(std::move(bus)), path_(std::move(path)), address_(address) {}

  BleAddress address() const override { return address_; }

  Task<PlatformResult<std::optional<PeripheralProperties>>> properties() override {
    auto device = co_await device_state(*bus_, path_);
    if (!device) co_return tl::unexpected(std::move(device.error()));
    if (!device->address) co_return std::optional<PeripheralProperties>();
    PeripheralProperties props;
    props.address = *device->address;
    props.local_name = std::move(device->name);
    props.rssi = device->rssi;
    props.services = std::move(device->uuids);
    co_return std::optional<PeripheralProperties>(std::move(props));
  }

  Task<PlatformResult<void>> connect() override {
    auto done = co_await call_void(*bus_, path_, DEVICE_IFACE, "Connect");
    // A link that is up already is what was asked for.
    if (!done && is_dbus_error(done.error(), "org.bluez.Error.AlreadyConnected")) {
      co_return PlatformResult<void>{};
    }
    co_return done;
  }

  Task<PlatformResult<void>> disconnect() override {
    auto done = co_await call_void(*bus_, path_, DEVICE_IFACE, "Disconnect");
    co_return done;
  }

  Task<PlatformResult<bool>> is_connected() override {
    auto device = co_await device_state(*bus_, path_);
    if (!device) co_return tl::unexpected(std::move(device.error()));
    co_return device->connected;
  }

  // BlueZ resolves the services itself once the link is up; this waits for ServicesResolved
  // (the caller bounds the wait) and then reads the GATT objects below the device.
  Task<PlatformResult<void>> discover_services() override {
    // The watch comes before the first read of the state. In the other order, a ServicesResolved
    // change between the read and the watch would be missed and the loop would wait for a signal
    // that had passed.
    auto watched = co_await bus_->watch(path_);
    if (!watched) co_return tl::unexpected(std::move(watched.error()));
    std::shared_ptr<SignalQueue> queue = std::move(*watched);
    // Signals only wake the loop, and the state is read afresh on each pass. For example:
    // connected but unresolved, so it waits; a signal comes; the second read shows
    // services_resolved true and the loop ends. Another signal below the device just costs one
    // more read.
    for (;;) {
      auto device = co_await device_state(*bus_, path_);
      if (!device) co_return tl::unexpected(std::move(device.error()));
      // A lost link ends the wait with an error; its services would not be resolved without a new
      // connection.
      if (!device->connected) {
        co_return tl::unexpected(
            PlatformError{"device disconnected before its services were resolved"});
      }
      if (device->services_resolved) break;
      auto changed = co_await queue->next();
      if (!changed) co_return tl::unexpected(closed_bus());
    }
    auto tree = co_await managed_objects(*bus_);
    if (!tree) co_return tl::unexpected(std::move(tree.error()));
    // Replaced only here, after each step has succeeded, so a failed discovery leaves the earlier
    // list in place.
    services_ = gatt_services(*tree);
    co_return PlatformResult<void>{};
  }

  std::vector<GattService> services() const override { return services_; }

  Task<PlatformResult<void>> subscribe(const GattCharacteristic& characteristic) override {
    // The handle is the characteristic's object path, filled in by gatt_services, so the
    // characteristic has to come from a discovery.
    auto done =
        co_await call_void(*bus_, characteristic.handle, GATT_CHARACTERISTIC_IFACE, "StartNotify");
    co_return done;
  }

  Task<PlatformResult<void>> unsubscribe(const GattCharacteristic& characteristic) override {
    auto done =
        co_await call_void(*bus_, characteristic.handle, GATT_CHARACTERISTIC_IFACE, "StopNotify");
    co_return done;
  }

  Task<PlatformResult<std::unique_ptr<NotificationStream>>> notifications() override {
    // Values that came before this watch are not replayed, so a caller that needs the first one
    // takes the stream before it subscribes. The path covers the device and the characteristics
    // below it.
    auto watched = co_await bus_->watch(path_);
    if (!watched) co_return tl::unexpected(std::move(watched.error()));
    std::map<std::string, Uuid> characteristics;
    // Built from the last discovery; without one the map is empty and the stream drops each value.
    for (const auto& service : services_) {
      for (const auto& c : service.characteristics) characteristics.emplace(c.handle, c.uuid);
    }
    std::unique_ptr<NotificationStream> stream = std::make_unique<BluezNotificationStream>(
        std::move(*watched), path_, std::move(characteristics));
    co_return stream;
  }

  Task<PlatformResult<void>> write(const GattCharacteristic& characteristic,
                                   std::string value) override {
    // type "request": a write with response, acknowledged by the device.
    std::function<void(sdbus::MethodCall&)> fill = [value =
                                                        std::move(value)](sdbus::MethodCall& call) {
      // D-Bus takes the value as a byte array; as a string it would have to be valid UTF-8 without
      // zero bytes.
      std::vector<std::uint8_t> bytes(value.begin(), value.end());
      std::map<std::string, sdbus::Variant> options;
      options.emplace("type", sdbus::Variant(std::string("request")));
      call << bytes << options;
    };
    auto done = co_await call_void(*bus_, characteristic.handle, GATT_CHARACTERISTIC_IFACE,
                                   "WriteValue", std::move(fill));
    co_return done;
  }

  Task<PlatformResult<std::string>> read(const GattCharacteristic& characteristic) override {
    std::function<void(sdbus::MethodCall&)> fill = [](sdbus::MethodCall& call) {
      call << std::map<std::string, sdbus::Variant>();
    };
    Request request{characteristic.handle, GATT_CHARACTERISTIC_IFACE, "ReadValue", std::move(fill)};
    Parse<std::string> parse = [](sdbus::MethodReply& reply) -> PlatformResult<std::string> {
      std::vector<std::uint8_t> bytes;
      reply >> bytes;
      return std::string(bytes.begin(), bytes.end());
    };
    auto value = co_await bus_->call<std::string>(std::move(request), std::move(parse));
    co_return value;
  }

 private:
  // Rebuilds the hierarchy by matching parent paths, in tree order. For a device /d, a service
  // /d/s with device /d is taken, then the characteristics whose service is /d/s, then the
  // descriptors whose characteristic is that path.
  std::vector<GattService> gatt_services(const ObjectTree& tree) const {
    std::vector<GattService> out;
    for (const auto& s : tree.services) {
      // A service without a readable UUID is left out with everything below it.
      if (s.device != path_ || !s.uuid) continue;
      GattService service;
      service.uuid = *s.uuid;
      service.primary = s.primary;
      for (const auto& c : tree.characteristics) {
        if (c.service != s.path || !c.uuid) continue;
        GattCharacteristic characteristic;
        characteristic.uuid = *c.uuid;
        characteristic.service_uuid = *s.uuid;
        characteristic.flags = c.flags;
        characteristic.handle = c.path;
        for (const auto& d : tree.descriptors) {
          if (d.characteristic == c.path && d.uuid) characteristic.descriptors.push_back({*d.uuid});
        }
        service.characteristics.push_back(std::move(characteristic));
      }
      out.push_back(std::move(service));
    }
    return out;
  }

  std::shared_ptr<Bus> bus_;
  std::string path_;
  BleAddress address_;
  std::vector<GattService> services_;
};

// ---- adapters ----

class BluezAdapter final : public BleAdapter {
 public:
  BluezAdapter(std::shared_ptr<Bus> bus, std::string path)
      : bus_(std::move(bus)), path_(std::move(path)) {}

  // The filter is set before discovery starts, and a failure to set it stops there, so no scan is
  // started without the filter asked for.
  Task<PlatformResult<void>> start_scan(std::vector<Uuid> service_filter) override {
    std::vector<std::string> uuids;
    for (const auto& uuid : service_filter) uuids.push_back(uuid.to_string());
    // LE only; an empty UUID list lets every advertiser through.
    std::function<void(sdbus::MethodCall&)> fill = [uuids =
                                                        std::move(uuids)](sdbus::MethodCall& call) {
      std::map<std::string, sdbus::Variant> filter;
      filter.emplace("UUIDs", sdbus::Variant(uuids));
      filter.emplace("Transport", sdbus::Variant(std::string("le")));
      call << filter;
    };
    auto filtered =
        co_await call_void(*bus_, path_, ADAPTER_IFACE, "SetDiscoveryFilter", std::move(fill));
    if (!filtered) co_return filtered;
    auto started = co_await call_void(*bus_, path_, ADAPTER_IFACE, "StartDiscovery");
    // Our own discovery still running: the new filter applies to it.
    if (!started && is_dbus_error(started.error(), "org.bluez.Error.InProgress")) {
      co_return PlatformResult<void>{};
    }
    co_return started;
  }

  Task<PlatformResult<void>> stop_scan() override {
    auto stopped = co_await call_void(*bus_, path_, ADAPTER_IFACE, "StopDiscovery");
    co_return stopped;
  }

  // Lists what BlueZ knows under this adapter, not just what this scan has found, so the list can
  // hold devices that are out of range now.
  Task<PlatformResult<PeripheralList>> peripherals() override {
    auto tree = co_await managed_objects(*bus_);
    if (!tree) co_return tl::unexpected(std::move(tree.error()));
    PeripheralList out;
    for (const auto& device : tree->devices) {
      if (device.adapter != path_ || !device.address) continue;
      out.push_back(std::make_shared<BluezPeripheral>(bus_, device.path, *device.address));
    }
    co_return out;
  }

 private:
  std::shared_ptr<Bus> bus_;
  std::string path_;
};

class BluezManager final : public BleManager {
 public:
  explicit BluezManager(std::shared_ptr<Bus> bus) : bus_(std::move(bus)) {}

  // With hci0 off and hci1 on, the result is hci1 alone. With both off it is an error naming hci0,
  // and with no adapter at all an empty list, which is not an error.
  Task<PlatformResult<std::vector<std::shared_ptr<BleAdapter>>>> adapters() override {
    using List = std::vector<std::shared_ptr<BleAdapter>>;
    auto tree = co_await managed_objects(*bus_);
    if (!tree) {
      // No BlueZ on the bus: no adapter either.
      if (is_dbus_error(tree.error(), "org.freedesktop.DBus.Error.ServiceUnknown") ||
          is_dbus_error(tree.error(), "org.freedesktop.DBus.Error.NameHasNoOwner")) {
        co_return List();
      }
      co_return tl::unexpected(std::move(tree.error()));
    }
    List out;
    std::string off;
    for (const auto& adapter : tree->adapters) {
      if (adapter.powered) {
        out.push_back(std::make_shared<BluezAdapter>(bus_, adapter.path));
      } else if (off.empty()) {
        off = adapter.path;
      }
    }
    // Adapters that are all switched off: the radio is not ready.
    if (out.empty() && !off.empty()) {
      co_return tl::unexpected(
          PlatformError{fmt::format("device is not ready: {} is powered off", off)});
    }
    co_return out;
  }

 private:
  std::shared_ptr<Bus> bus_;
};

class BluezCentral final : public BleCentral {
 public:
  explicit BluezCentral(BluezOptions options) : options_(std::move(options)) {}

  // Each successful call opens a connection and starts a bus thread of its own.
  Task<PlatformResult<std::unique_ptr<BleManager>>> create_manager() override {
    // Bus::open blocks while it connects, so it runs on a blocking worker and not on the caller's
    // executor. The address is copied in, so the worker does not depend on this object.
    auto open = [address = options_.bus_address] { return Bus::open(address); };
    auto bus = co_await base::async::run_blocking(std::move(open));
    if (!bus) co_return tl::unexpected(std::move(bus.error()));
    std::unique_ptr<BleManager> manager = std::make_unique<BluezManager>(std::move(*bus));
    co_return manager;
  }

 private:
  BluezOptions options_;
};

}  // namespace

// Nothing is connected here; a failure to reach the bus shows up in create_manager.
std::shared_ptr<BleCentral> make_bluez_central(BluezOptions options) {
  return std::make_shared<BluezCentral>(std::move(options));
}

}  // namespace orvik::provisioning::bluez
