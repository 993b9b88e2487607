// The provisioning commands over the BlueZ central, against a scripted BlueZ on a private bus:
// scans with and without the service filter, connect and GATT discovery, a credentials write
// answered by notification, a reply in chunks, and D-Bus errors as the commands report them.
#include "provisioning/bluez/bluez_central.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "base/async/clock.hpp"
#include "base/json.hpp"
#include "base/log.hpp"
#include "bluez_peer.hpp"
#include "provisioning/ble_commands.hpp"
#include "provisioning/ble_messages.hpp"
#include "provisioning/ble_transport.hpp"
#include "provisioning/bluez/bluez_bus.hpp"

namespace orvik::provisioning {
namespace {

using base::Json;
using base::OrderedJson;
using testing::BluezPeer;
using testing::run;

constexpr const char* kAppliance = "0A:1B:2C:3D:4E:5F";
const std::string kService(PROVISIONING_SERVICE_UUID);
const std::string kCredentials(WIFI_CREDENTIALS_CHAR);
const std::string kWifiList(WIFI_LIST_CHAR);

Json device(const std::string& address, Json name, Json rssi, bool appliance) {
  Json d = {{"address", address}, {"name", name}, {"rssi", rssi}};
  d["uuids"] = appliance ? Json::array({kService}) : Json::array();
  return d;
}

// An appliance with the provisioning service, answering on the credentials and Wi-Fi list
// characteristics.
Json appliance(Json replies = Json::object()) {
  Json d = device(kAppliance, "Kelvo", -50, true);
  d["services"] = Json::array(
      {{{"uuid", "0000180a-0000-1000-8000-00805f9b34fb"}},
       {{"uuid", kService}, {"characteristics", Json::array({kCredentials, kWifiList})}}});
  d["replies"] = std::move(replies);
  return d;
}

Json with_devices(Json devices) {
  return {{"adapters", Json::array({{{"name", "hci0"}}})}, {"devices", std::move(devices)}};
}

class BluezTest : public ::testing::Test {
 protected:
  void start(const Json& config) {
    peer_ = std::make_unique<BluezPeer>(config);
    state_ = std::make_unique<BleState>(bluez::make_bluez_central({peer_->address()}));
    base::log::set_sink_for_tests([this](std::string_view line) { log_.emplace_back(line); });
  }
  void TearDown() override { base::log::set_sink_for_tests({}); }

  // The record as a successful initialization leaves it, without its settling pause.
  void adopt_first_adapter() {
    auto task = [](BleState& state) -> Task<bool> {
      auto locked = co_await state.lock();
      auto manager = co_await locked.central().create_manager();
      if (!manager) co_return false;
      auto adapters = co_await (*manager)->adapters();
      if (!adapters || adapters->empty()) co_return false;
      locked.record().adapter = adapters->front();
      locked.record().provisioning_service_uuid = *Uuid::parse(PROVISIONING_SERVICE_UUID);
      co_return true;
    };
    ASSERT_TRUE(run(task(*state_)));
  }

  CommandResult scan(std::uint64_t ms) { return run(ble_scan(*state_, ms)); }
  CommandResult connect(const std::string& id) { return run(ble_connect(*state_, id)); }

  bool logged(const std::string& line) const {
    return std::find(log_.begin(), log_.end(), line) != log_.end();
  }

  std::unique_ptr<BluezPeer> peer_;
  std::unique_ptr<BleState> state_;
  std::vector<std::string> log_;
};

OrderedJson entry(const char* id, OrderedJson name, OrderedJson rssi, bool kelvo) {
  return {{"id", id}, {"name", name}, {"rssi", rssi}, {"isKelvo", kelvo}};
}

TEST_F(BluezTest, FilteredScanDiscoversOnlyAdvertisersOfTheService) {
  start(with_devices({device("0A:00:00:00:00:01", "Kelvo-A", -60, true),
                      device("0A:00:00:00:00:02", nullptr, -40, true),
                      device("0A:00:00:00:00:03", "Phone", -30, false)}));
  adopt_first_adapter();

  auto found = scan(20);
  ASSERT_TRUE(found) << found.error();
  EXPECT_EQ(*found, OrderedJson::array({entry("0A:00:00:00:00:02", "Zandrel", -40, true),
                                        entry("0A:00:00:00:00:01", "Kelvo-A", -60, true)}));
  EXPECT_TRUE(logged("[BLE] Filtered scan found 2 kelvo(es)"));

  // The filter reached BlueZ: the phone was never discovered.
  auto known = [](BleState& state) -> Task<std::size_t> {
    auto locked = co_await state.lock();
    auto list = co_await locked.record().adapter->peripherals();
    co_return list ? list->size() : 0;
  };
  EXPECT_EQ(run(known(*state_)), 2u);
}

TEST_F(BluezTest, UnfilteredScanFollowsAnEmptyFilteredOne) {
  start(with_devices({device("0B:00:00:00:00:01", "Phone", -70, false),
                      device("0B:00:00:00:00:02", nullptr, -60, false),
                      device("0B:00:00:00:00:03", nullptr, -80, false),
                      device("0B:00:00:00:00:04", nullptr, nullptr, false)}));
  adopt_first_adapter();

  auto found = scan(20);
  ASSERT_TRUE(found) << found.error();
  EXPECT_EQ(*found, OrderedJson::array({entry("0B:00:00:00:00:02", nullptr, -60, false),
                                        entry("0B:00:00:00:00:01", "Phone", -70, false)}));
  EXPECT_TRUE(logged("[BLE] Filtered scan empty \u2014 falling back to unfiltered scan"));
  EXPECT_TRUE(logged("[BLE] Scan complete, found 2 devices"));
}

TEST_F(BluezTest, CredentialsAreWrittenAndTheNotifiedReplyReturned) {
  start(with_devices({appliance({{kCredentials, {{"echo_prefix", "OK:"}}}})}));
  adopt_first_adapter();
  ASSERT_TRUE(scan(10));

  auto connected = connect(kAppliance);
  ASSERT_TRUE(connected) << connected.error();
  EXPECT_TRUE(logged("[BLE] Connected on attempt 1"));
  EXPECT_TRUE(logged("[BLE] Device connected successfully"));

  // The appliance echoes what it received: the exact JSON, escaping and UTF-8 included.
  WifiCredentials credentials{"Home \"5G\" caf\u00e9", "p\\w"};
  auto reply = run(ble_send_wifi_credentials(*state_, credentials));
  ASSERT_TRUE(reply) << reply.error();
  EXPECT_EQ(*reply, OrderedJson(R"(OK:{"username":"Home \"5G\" café","password":"p\\w"})"));
  EXPECT_TRUE(logged("[BLE] Sending WiFi credentials for SSID: Home \"5G\" caf\u00e9"));

  EXPECT_EQ(run(ble_verify_connection(*state_)), CommandResult(OrderedJson(true)));
  EXPECT_EQ(run(ble_disconnect(*state_)), CommandResult(OrderedJson(nullptr)));
  EXPECT_EQ(run(ble_verify_connection(*state_)), CommandResult(OrderedJson(false)));
}

TEST_F(BluezTest, ConnectToADeviceWithoutTheServiceTearsTheLinkDown) {
  Json other = device(kAppliance, "Kelvo", -50, true);
  other["services"] = Json::array({{{"uuid", "0000180a-0000-1000-8000-00805f9b34fb"}}});
  start(with_devices({other}));
  adopt_first_adapter();
  ASSERT_TRUE(scan(10));

  EXPECT_EQ(
      connect(kAppliance),
      CommandResult(tl::unexpected("Failed to connect to device: Service not found: " + kService)));
  EXPECT_EQ(run(ble_verify_connection(*state_)), CommandResult(OrderedJson(false)));
  EXPECT_EQ(connect("0a:1b:2c:3d:4e:5f"),
            CommandResult(tl::unexpected(
                std::string("Failed to connect to device: Device not found: 0a:1b:2c:3d:4e:5f"))));
}

TEST_F(BluezTest, ChunkedReplyIsJoinedBeforeItIsDecoded) {
  // "é" (c3 a9) is split between the second and the third chunk.
  const std::vector<std::string> chunks = {"5b7b226e6574776f726b223a", "22436166", "c3",
                                           "a9227d5d0a"};
  start(with_devices({appliance({{kWifiList, {{"chunks_hex", chunks}}}})}));
  adopt_first_adapter();
  ASSERT_TRUE(scan(10));
  ASSERT_TRUE(connect(kAppliance));

  auto exchange = [](BleState& state) -> Task<ChunkedReply> {
    auto locked = co_await state.lock();
    auto peripheral = locked.record().connected_peripheral;
    auto found = find_characteristic(locked.record().characteristic_cache, WIFI_LIST_CHAR);
    if (!found) co_return tl::unexpected(found.error());
    const GattCharacteristic characteristic = **found;
    auto subscribed = co_await peripheral->subscribe(characteristic);
    if (!subscribed) co_return tl::unexpected(map_platform_error(subscribed.error()));
    auto stream = co_await peripheral->notifications();
    if (!stream) co_return tl::unexpected(map_platform_error(stream.error()));
    auto reply =
        co_await read_chunked_response(locked.clock(), *peripheral, characteristic, **stream,
                                       std::string(WIFI_FULL_LIST_REQUEST), 6, 7, 16384);
    (void)co_await peripheral->unsubscribe(characteristic);
    co_return reply;
  };
  auto reply = run(exchange(*state_));
  ASSERT_TRUE(reply) << reply.error().display();
  EXPECT_EQ(*reply, std::optional<std::string>(R"([{"network":"Caf)"
                                               "\xc3\xa9"
                                               R"("}])"));
}

TEST_F(BluezTest, RefusedWriteIsReportedWithTheDbusError) {
  Json d = appliance({{kCredentials, {{"echo_prefix", "OK:"}}}});
  d["write_error"] = "org.bluez.Error.NotPermitted|Write not permitted";
  start(with_devices({d}));
  adopt_first_adapter();
  ASSERT_TRUE(scan(10));
  ASSERT_TRUE(connect(kAppliance));

  EXPECT_EQ(run(ble_send_wifi_credentials(*state_, WifiCredentials{"Home", ""})),
            CommandResult(tl::unexpected(std::string(
                "Failed to send WiFi credentials: Write operation failed: BLE platform error: "
                "Write not permitted (org.bluez.Error.NotPermitted)"))));
}

struct InitializeCase {
  const char* what;
  Json adapters;
  std::string answer;  // the error text, or empty for success
};

TEST(BluezInitializeTest, AdaptersAndTheirAbsence) {
  const std::vector<InitializeCase> cases = {
      {"a powered adapter", Json::array({{{"name", "hci0"}}}), ""},
      {"no adapter", Json::array(),
       "Failed to initialize BLE: Bluetooth adapter not found or not enabled"},
      {"the radio switched off", Json::array({{{"name", "hci0"}, {"powered", false}}}),
       "Failed to initialize BLE: Bluetooth adapter not found or not enabled"},
  };
  for (const auto& c : cases) {
    BluezPeer peer(Json{{"adapters", c.adapters}});
    BleState state(bluez::make_bluez_central({peer.address()}));
    auto answer = run(ble_initialize(state));
    if (c.answer.empty()) {
      EXPECT_EQ(answer, CommandResult(OrderedJson(nullptr))) << c.what;
    } else {
      EXPECT_EQ(answer, CommandResult(tl::unexpected(c.answer))) << c.what;
    }
  }
}

TEST(BluezInitializeTest, NoBusIsAPlatformError) {
  BleState state(bluez::make_bluez_central({"unix:path=/nonexistent/orvik-test-bus"}));
  auto answer = run(ble_initialize(state));
  ASSERT_FALSE(answer);
  EXPECT_THAT(answer.error(),
              ::testing::StartsWith("Failed to initialize BLE: BLE platform error: "));
}

TEST(BluezErrorTextTest, DbusErrorsReadAsTheProvisioningLayerExpects) {
  struct Case {
    const char* name;
    const char* message;
    const char* display;
  };
  const std::vector<Case> cases = {
      {"org.bluez.Error.NotReady", "Resource Not Ready",
       "Bluetooth adapter not found or not enabled"},
      {"org.bluez.Error.Failed", "le-connection-abort-by-local",
       "BLE platform error: le-connection-abort-by-local (org.bluez.Error.Failed)"},
      {"org.freedesktop.DBus.Error.NoReply", "",
       "BLE platform error: org.freedesktop.DBus.Error.NoReply"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(map_platform_error(bluez::platform_error(c.name, c.message)).display(), c.display)
        << c.name;
  }
}

}  // namespace
}  // namespace orvik::provisioning
