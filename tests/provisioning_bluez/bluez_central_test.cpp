// The provisioning commands over the BlueZ central, against a scripted BlueZ on a private bus:
// scans with and without the service filter, connect and GATT discovery, a credentials write
// answered by notification, a reply in chunks, every request command of the appliance (with
// the Wi-Fi list and the network information paged), and D-Bus errors as the commands report
// them.
#include "provisioning/bluez/bluez_central.hpp"

#include <fmt/format.h>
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
// These are std::string copies so that they can serve as JSON keys and be joined to expected error
// texts.
const std::string kService(PROVISIONING_SERVICE_UUID);
const std::string kCredentials(WIFI_CREDENTIALS_CHAR);
const std::string kWifiList(WIFI_LIST_CHAR);

// `name` and `rssi` are Json values so that a test can pass nullptr for a device that has none. No
// "services" entry is set here; a test that goes on to connect has to add one, as appliance()
// does.
Json device(const std::string& address, Json name, Json rssi, bool appliance) {
  Json d = {{"address", address}, {"name", name}, {"rssi", rssi}};
  d["uuids"] = appliance ? Json::array({kService}) : Json::array();
  return d;
}

// An appliance with the provisioning service and all its characteristics, answering writes as
// `replies` says.
Json appliance(Json replies = Json::object()) {
  Json d = device(kAppliance, "Kelvo", -50, true);
  Json characteristics = Json::array();
  for (auto uuid : {WIFI_CREDENTIALS_CHAR, WIFI_LIST_CHAR, IP_ADDRESS_CHAR, CHANGE_WIFI_CHAR,
                    NETWORK_INFO_CHAR, IP_CONFIG_CHAR, DEVICE_NAME_CHAR, HOSTNAME_CHAR}) {
    characteristics.push_back(std::string(uuid));
  }
  // The provisioning service comes second, after an unrelated one without characteristics, so
  // discovery has to find it by UUID and not by position.
  d["services"] = Json::array({{{"uuid", "0000180a-0000-1000-8000-00805f9b34fb"}},
                               {{"uuid", kService}, {"characteristics", characteristics}}});
  // Keyed by characteristic UUID. The value says how a write is answered: echo_prefix, chunks,
  // chunks_hex or by_request.
  d["replies"] = std::move(replies);
  return d;
}

// A reply of several notifications, given as text.
Json chunks(std::vector<std::string> texts) { return {{"chunks", std::move(texts)}}; }

// A reply chosen by the exact request text; anything else is answered with `otherwise`.
Json by_request(std::vector<std::pair<std::string, Json>> answers, Json otherwise = nullptr) {
  // The key is the whole request text, so a command must produce it byte for byte, member order
  // and nulls included: {"offset":"20"} would not match {"offset":20}.
  Json table = Json::object();
  // The vector was passed by value, so its replies can be moved out. If a request is listed twice,
  // the later reply replaces the earlier one.
  for (auto& [request, reply] : answers) table[request] = std::move(reply);
  Json out = {{"by_request", std::move(table)}};
  // With the default null the key is left out altogether, so the script then holds no answer for
  // unlisted requests.
  if (!otherwise.is_null()) out["otherwise"] = std::move(otherwise);
  return out;
}

// Echoing the request behind a prefix lets a test compare the exact bytes a command wrote by
// looking at the command's result.
const Json kEcho = {{"echo_prefix", "OK:"}};

Json with_devices(Json devices) {
  return {{"adapters", Json::array({{{"name", "hci0"}}})}, {"devices", std::move(devices)}};
}

// A test calls start() first, because peer_ and state_ are null until then. Next come
// adopt_first_adapter(), a scan and a connect, or connected(), which does all of these. Each
// command runs to its end on an io_context of its own, and the BleState carries the adapter, the
// link and the characteristic cache from one command to the next.
class BluezTest : public ::testing::Test {
 protected:
  void start(const Json& config) {
    // The constructor blocks until the peer has printed its bus address, which the central on the
    // next line needs.
    peer_ = std::make_unique<BluezPeer>(config);
    state_ = std::make_unique<BleState>(bluez::make_bluez_central({peer_->address()}));
    base::log::set_sink_for_tests([this](std::string_view line) { log_.emplace_back(line); });
  }
  // The sink holds `this`, so it must be removed before the fixture and its log_ are destroyed.
  void TearDown() override { base::log::set_sink_for_tests({}); }

  // The record as a successful initialization leaves it, without its settling pause.
  void adopt_first_adapter() {
    // The state is a parameter, not a capture: parameters are kept in the coroutine frame, while
    // captures stay in the closure object, which would have to outlive the coroutine.
    auto task = [](BleState& state) -> Task<bool> {
      auto locked = co_await state.lock();
      auto manager = co_await locked.central().create_manager();
      // Failures are returned as false because gtest's ASSERT macros contain a plain return, which
      // a coroutine may not have.
      if (!manager) co_return false;
      auto adapters = co_await (*manager)->adapters();
      // An empty list counts as a failure too, since front() below needs at least one element.
      if (!adapters || adapters->empty()) co_return false;
      locked.record().adapter = adapters->front();
      locked.record().provisioning_service_uuid = *Uuid::parse(PROVISIONING_SERVICE_UUID);
      co_return true;
    };
    // A failed ASSERT leaves this helper but not the test that called it, which goes on with its
    // next statement.
    ASSERT_TRUE(run(task(*state_)));
  }

  // Started, scanned and connected to the one appliance of `device`.
  void connected(const Json& device) {
    start(with_devices({device}));
    adopt_first_adapter();
    // BlueZ has an object for a device once it has been discovered, so the scan must come before
    // the connect. The check passes for any scan that returns a value, even an empty list.
    ASSERT_TRUE(scan(10));
    auto linked = connect(kAppliance);
    ASSERT_TRUE(linked) << linked.error();
  }

  // `ms` passes in real time, as run() has no manual clock, so tests keep it to 10 or 20.
  CommandResult scan(std::uint64_t ms) { return run(ble_scan(*state_, ms)); }
  CommandResult connect(const std::string& id) { return run(ble_connect(*state_, id)); }

  // Compares whole lines, so a text that is merely part of a logged line does not count.
  bool logged(const std::string& line) const {
    return std::find(log_.begin(), log_.end(), line) != log_.end();
  }

  // Members are destroyed in reverse order: state_ with its central goes before peer_, whose
  // destructor ends the bus and waits for the process to exit.
  std::unique_ptr<BluezPeer> peer_;
  std::unique_ptr<BleState> state_;
  std::vector<std::string> log_;
};

OrderedJson entry(const char* id, OrderedJson name, OrderedJson rssi, bool kelvo) {
  return {{"id", id}, {"name", name}, {"rssi", rssi}, {"isKelvo", kelvo}};
}

TEST_F(BluezTest, FilteredScanDiscoversOnlyAdvertisersOfTheService) {
  // The phone has the strongest signal, -30, and lacks the service, so a filter that let it
  // through would show up in the result.
  start(with_devices({device("0A:00:00:00:00:01", "Kelvo-A", -60, true),
                      device("0A:00:00:00:00:02", nullptr, -40, true),
                      device("0A:00:00:00:00:03", "Phone", -30, false)}));
  adopt_first_adapter();

  auto found = scan(20);
  ASSERT_TRUE(found) << found.error();
  // Strongest signal first: -40 comes before -60, the reverse of the configured order. The
  // advertiser without a name is listed as "Zandrel".
  EXPECT_EQ(*found, OrderedJson::array({entry("0A:00:00:00:00:02", "Zandrel", -40, true),
                                        entry("0A:00:00:00:00:01", "Kelvo-A", -60, true)}));
  EXPECT_TRUE(logged("[BLE] Filtered scan found 2 kelvo(es)"));

  // The filter reached BlueZ: the phone was never discovered.
  auto known = [](BleState& state) -> Task<std::size_t> {
    auto locked = co_await state.lock();
    auto list = co_await locked.record().adapter->peripherals();
    // A failed listing counts as 0, so it shows up as a wrong count in the expectation below.
    co_return list ? list->size() : 0;
  };
  EXPECT_EQ(run(known(*state_)), 2u);
}

TEST_F(BluezTest, UnfilteredScanFollowsAnEmptyFilteredOne) {
  // No device here has the service, so the filtered scan ends empty and the fallback has to run.
  start(with_devices({device("0B:00:00:00:00:01", "Phone", -70, false),
                      device("0B:00:00:00:00:02", nullptr, -60, false),
                      device("0B:00:00:00:00:03", nullptr, -80, false),
                      device("0B:00:00:00:00:04", nullptr, nullptr, false)}));
  adopt_first_adapter();

  auto found = scan(20);
  ASSERT_TRUE(found) << found.error();
  // Two of the four remain. The unnamed devices at -80 and without a signal value are dropped,
  // while the unnamed one at -60 stays. Its name is null here, not the substitute that advertisers
  // of the service get.
  EXPECT_EQ(*found, OrderedJson::array({entry("0B:00:00:00:00:02", nullptr, -60, false),
                                        entry("0B:00:00:00:00:01", "Phone", -70, false)}));
  EXPECT_TRUE(logged("[BLE] Filtered scan empty \u2014 falling back to unfiltered scan"));
  // The count is of the devices returned, not of the four that were on offer.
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
  // After a disconnect the check still succeeds and answers false; a missing link is a value here,
  // not an error.
  EXPECT_EQ(run(ble_verify_connection(*state_)), CommandResult(OrderedJson(false)));
}

TEST_F(BluezTest, ConnectToADeviceWithoutTheServiceTearsTheLinkDown) {
  Json other = device(kAppliance, "Kelvo", -50, true);
  // The device still advertises the service in "uuids", so the scan finds it. Its GATT services
  // lack it, so the failure comes after the link is up.
  other["services"] = Json::array({{{"uuid", "0000180a-0000-1000-8000-00805f9b34fb"}}});
  start(with_devices({other}));
  adopt_first_adapter();
  ASSERT_TRUE(scan(10));

  EXPECT_EQ(
      connect(kAppliance),
      CommandResult(tl::unexpected("Failed to connect to device: Service not found: " + kService)));
  // The failed connect must leave no link behind that later commands would take for a working one.
  EXPECT_EQ(run(ble_verify_connection(*state_)), CommandResult(OrderedJson(false)));
  // This id differs from kAppliance in letter case alone. The expected answer is that no such
  // device exists, with the id repeated as it was given.
  EXPECT_EQ(connect("0a:1b:2c:3d:4e:5f"),
            CommandResult(tl::unexpected(
                std::string("Failed to connect to device: Device not found: 0a:1b:2c:3d:4e:5f"))));
}

TEST_F(BluezTest, ChunkedReplyIsJoinedBeforeItIsDecoded) {
  // "é" (c3 a9) is split between the second and the third chunk.
  const std::vector<std::string> chunks = {"5b7b226e6574776f726b223a", "22436166", "c3",
                                           "a9227d5d0a"};
  // Hex is needed because the chunk c3 is not valid UTF-8 by itself, and dumping the config as
  // JSON text would throw on it. The local `chunks` hides the helper of that name in this test.
  connected(appliance({{kWifiList, {{"chunks_hex", chunks}}}}));

  auto exchange = [](BleState& state) -> Task<ChunkedReply> {
    auto locked = co_await state.lock();
    auto peripheral = locked.record().connected_peripheral;
    // The cache was filled by the connect, so the exchange needs no discovery of its own.
    auto found = find_characteristic(locked.record().characteristic_cache, WIFI_LIST_CHAR);
    if (!found) co_return tl::unexpected(found.error());
    const GattCharacteristic characteristic = **found;
    // Subscribing and opening the stream both come before the request is sent; a notification that
    // arrived earlier would have no reader.
    auto subscribed = co_await peripheral->subscribe(characteristic);
    if (!subscribed) co_return tl::unexpected(map_platform_error(subscribed.error()));
    auto stream = co_await peripheral->notifications();
    if (!stream) co_return tl::unexpected(map_platform_error(stream.error()));
    auto reply =
        co_await read_chunked_response(locked.clock(), *peripheral, characteristic, **stream,
                                       std::string(WIFI_FULL_LIST_REQUEST), 6, 7, 16384);
    (void)co_await peripheral->unsubscribe(characteristic);
    // The reply is held until after the unsubscribe, so a failed read ends the subscription too.
    // An error from the unsubscribe itself is ignored.
    co_return reply;
  };
  auto reply = run(exchange(*state_));
  ASSERT_TRUE(reply) << reply.error().display();
  // The last chunk ends in 0a, a newline, which is missing from the expected text: the reader
  // returns the joined reply without it.
  EXPECT_EQ(*reply, std::optional<std::string>(R"([{"network":"Caf)"
                                               "\xc3\xa9"
                                               R"("}])"));
}

TEST_F(BluezTest, RefusedWriteIsReportedWithTheDbusError) {
  // A reply is scripted as well, so the error can come from the refused write and not from a
  // missing answer.
  Json d = appliance({{kCredentials, {{"echo_prefix", "OK:"}}}});
  // The D-Bus error name and its message, split by "|". The expected text shows them the other way
  // round, with the name in parentheses.
  d["write_error"] = "org.bluez.Error.NotPermitted|Write not permitted";
  connected(d);

  EXPECT_EQ(run(ble_send_wifi_credentials(*state_, WifiCredentials{"Home", ""})),
            CommandResult(tl::unexpected(std::string(
                "Failed to send WiFi credentials: Write operation failed: BLE platform error: "
                "Write not permitted (org.bluez.Error.NotPermitted)"))));
}

TEST_F(BluezTest, WifiNetworksAreListedAndChanged) {
  Json replies = Json::object();
  // Neither chunk is valid JSON alone; the list can be parsed once both are joined.
  replies[kWifiList] = by_request({{std::string(WIFI_FULL_LIST_REQUEST),
                                    chunks({R"([{"network":"Home","signal":"-40"},)",
                                            R"({"network":"Cafe","security":"WPA2"}])"})}});
  replies[std::string(CHANGE_WIFI_CHAR)] = kEcho;
  connected(appliance(replies));

  auto networks = run(ble_list_wifi_networks(*state_));
  ASSERT_TRUE(networks) << networks.error();
  // Members the appliance left out are filled in as null in a fixed order, and "signal" stays the
  // string it was sent as.
  EXPECT_EQ(
      base::to_compact(*networks),
      R"([{"network":"Home","mode":null,"channel":null,"rate":null,"signal":"-40","bars":null,"security":null},)"
      R"({"network":"Cafe","mode":null,"channel":null,"rate":null,"signal":null,"bars":null,"security":"WPA2"}])");
  EXPECT_TRUE(logged("[BLE] Full-list protocol returned 2 networks"));

  auto changed = run(ble_change_wifi_network(*state_, {"connect", "Cafe", "pw"}));
  ASSERT_TRUE(changed) << changed.error();
  EXPECT_EQ(*changed, OrderedJson(R"(OK:{"action":"connect","ssid":"Cafe","password":"pw"})"));
}

// An appliance that repeats the pass phrase in its replies: the log shows their outline only, for
// the credentials and for a network change alike.
TEST_F(BluezTest, APassPhraseTheApplianceRepeatsStaysOutOfTheLog) {
  const std::string secret = "PW-ECHO-SECRET";
  const std::string refusal = R"({"status":"error","message":"bad password PW-ECHO-SECRET"})";
  Json replies = Json::object();
  replies[kCredentials] = chunks({refusal});
  replies[std::string(CHANGE_WIFI_CHAR)] = kEcho;
  connected(appliance(replies));

  // The caller still gets the reply in full, pass phrase included; it is the log that must not
  // show it.
  ASSERT_EQ(run(ble_send_wifi_credentials(*state_, {"Home", secret})),
            CommandResult(OrderedJson(refusal)));
  auto changed = run(ble_change_wifi_network(*state_, {"connect", "Home", secret}));
  ASSERT_TRUE(changed) << changed.error();
  const std::string echoed = changed->get<std::string>();
  EXPECT_TRUE(logged("[BLE] Sending WiFi credentials for SSID: Home"));
  // Member names are logged in alphabetical order, so "message" precedes "status" although the
  // reply has them the other way round.
  EXPECT_TRUE(
      logged(fmt::format("[BLE] WiFi credentials response: {} bytes (members message, "
                         "status)",
                         refusal.size())));
  // The echo starts with "OK:" and so is not JSON; with no members to name, the line gives just
  // the size.
  EXPECT_TRUE(logged(fmt::format("[BLE] Change WiFi response: {} bytes", echoed.size())));
  // Covers the lines from scanning and connecting too, since the sink has been collecting since
  // start().
  for (const std::string& line : log_) EXPECT_EQ(line.find(secret), std::string::npos) << line;
}

TEST_F(BluezTest, WifiListIsPagedWhenTheFullListIsRefused) {
  Json replies = Json::object();
  // The refused full list leads to one request per index, with the index as a string and refresh
  // true for index 0 alone. Index 1 answers in two chunks, index 2 is a skip entry that adds
  // nothing but does not stop the paging, and "end" at index 3 does. Four requests thus give two
  // networks.
  replies[kWifiList] =
      by_request({{std::string(WIFI_FULL_LIST_REQUEST), chunks({"ERROR: unknown request"})},
                  {R"({"index":"0","refresh":true})", chunks({R"({"network":"Home"})"})},
                  {R"({"index":"1","refresh":false})", chunks({R"({"netw)", R"(ork":"Cafe"})"})},
                  {R"({"index":"2","refresh":false})", chunks({R"({"index":"2","skip":true})"})},
                  {R"({"index":"3","refresh":false})", chunks({"end"})}});
  connected(appliance(replies));

  auto networks = run(ble_list_wifi_networks(*state_));
  ASSERT_TRUE(networks) << networks.error();
  // ASSERT, because the lines below index into the list.
  ASSERT_EQ(networks->size(), 2u);
  EXPECT_EQ((*networks)[0]["network"], "Home");
  EXPECT_EQ((*networks)[1]["network"], "Cafe");
  EXPECT_TRUE(logged("[BLE] Kelvo lacks the full-list protocol \u2014 using per-index paging"));
  EXPECT_TRUE(logged("[BLE] End of network list (2 found)"));
}

TEST_F(BluezTest, NetworkInformationByOffsetsAndTheAddress) {
  const std::string text = R"([{"TYPE":"wifi","STATE":"up","DEVICE":"wlan0"}])";
  Json replies = Json::object();
  // The text is 47 bytes long and is served in pieces of 20, 20 and 7. Each offset is the number
  // of bytes received so far: 0, 20, 40. Nothing is scripted for offset 47, so the command has to
  // stop once the last piece completes the array.
  replies[std::string(NETWORK_INFO_CHAR)] =
      by_request({{std::string(NETWORK_INFO_FULL_REQUEST), chunks({"ERROR: unknown request"})},
                  {R"({"offset":"0"})", chunks({text.substr(0, 20)})},
                  {R"({"offset":"20"})", chunks({text.substr(20, 20)})},
                  {R"({"offset":"40"})", chunks({text.substr(40)})}});
  // The address is also requested by offset. The space and newline around it must be gone from the
  // result.
  replies[std::string(IP_ADDRESS_CHAR)] =
      by_request({{R"({"offset":"0"})", chunks({" 192.0.2.10\n"})}});
  connected(appliance(replies));

  auto info = run(ble_get_network_info(*state_));
  ASSERT_TRUE(info) << info.error();
  // The absent CONNECTION comes back as null, in its place between STATE and DEVICE.
  EXPECT_EQ(base::to_compact(*info),
            R"([{"TYPE":"wifi","STATE":"up","CONNECTION":null,"DEVICE":"wlan0"}])");
  EXPECT_TRUE(logged("[BLE] Parsed 1 network connections"));

  EXPECT_EQ(run(ble_get_ip_address(*state_)), CommandResult(OrderedJson("192.0.2.10")));
}

TEST_F(BluezTest, IpConfigurationIsSetAndRead) {
  // Fields an action does not use are sent as null, not left out, so the key has to spell out all
  // of them.
  const std::string get_config =
      R"({"action":"get_config","interface":null,"ip":null,"subnetMask":null,"gateway":null,"dns":null})";
  Json replies = Json::object();
  // The read request gets the list in two chunks; the two configure requests are not in the table
  // and fall through to the echo.
  replies[std::string(IP_CONFIG_CHAR)] = by_request(
      {{get_config, chunks({R"([{"name":"Wired","type":"ethernet","device":"eth0",)",
                            R"("ip":"192.0.2.5","gateway":"192.0.2.1","dns":"192.0.2.53"}])"})}},
      kEcho);
  connected(appliance(replies));

  // No interface is given (the last field is nullopt), and the request is expected to name eth0.
  EXPECT_EQ(
      run(ble_configure_static_ip(
          *state_, {"192.0.2.5", "255.255.255.0", "192.0.2.1", "192.0.2.53", std::nullopt})),
      CommandResult(OrderedJson(
          R"(OK:{"action":"configure_static","interface":"eth0","ip":"192.0.2.5","subnetMask":"255.255.255.0","gateway":"192.0.2.1","dns":"192.0.2.53"})")));
  EXPECT_EQ(
      run(ble_configure_dhcp(*state_, std::string("wlan0"))),
      CommandResult(OrderedJson(
          R"(OK:{"action":"configure_dhcp","interface":"wlan0","ip":null,"subnetMask":null,"gateway":null,"dns":null})")));
  auto config = run(ble_get_ip_configuration(*state_));
  ASSERT_TRUE(config) << config.error();
  EXPECT_EQ(
      base::to_compact(*config),
      R"([{"name":"Wired","type":"ethernet","device":"eth0","ip":"192.0.2.5","gateway":"192.0.2.1","dns":"192.0.2.53"}])");
}

TEST_F(BluezTest, DeviceNameAndHostname) {
  Json d = appliance();
  // The device name is a stored value that is read and written directly, so it goes under "values"
  // and not under "replies".
  d["values"] = {{std::string(DEVICE_NAME_CHAR), "Kelvo-01"}};
  d["replies"][std::string(HOSTNAME_CHAR)] = by_request(
      {{R"({"action":"get","hostname":null})", chunks({R"({"hostname":"kelvo-01"})"})}}, kEcho);
  connected(d);

  EXPECT_EQ(run(ble_read_device_name(*state_)), CommandResult(OrderedJson("Kelvo-01")));
  // A successful write answers null, so the read that follows is what shows that the name, euro
  // sign included, was stored.
  EXPECT_EQ(run(ble_write_device_name(*state_, "Ufficio \u20ac")),
            CommandResult(OrderedJson(nullptr)));
  EXPECT_EQ(run(ble_read_device_name(*state_)), CommandResult(OrderedJson("Ufficio \u20ac")));
  // Reading takes the name out of the JSON reply, whereas setting, below, returns the appliance's
  // reply as it came.
  EXPECT_EQ(run(ble_get_hostname(*state_)), CommandResult(OrderedJson("kelvo-01")));
  EXPECT_EQ(run(ble_set_hostname(*state_, "kelvo-ufficio")),
            CommandResult(OrderedJson(R"(OK:{"action":"set","hostname":"kelvo-ufficio"})")));
}

// `what` is printed when a case fails, as all cases run in one test.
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
    // Each case gets its own peer, and the state is declared after it so that the central is
    // destroyed first.
    BluezPeer peer(Json{{"adapters", c.adapters}});
    BleState state(bluez::make_bluez_central({peer.address()}));
    auto answer = run(ble_initialize(state));
    if (c.answer.empty()) {
      EXPECT_EQ(answer, CommandResult(OrderedJson(nullptr))) << c.what;
    } else {
      // An adapter that is present but switched off must give the same text as no adapter at all.
      EXPECT_EQ(answer, CommandResult(tl::unexpected(c.answer))) << c.what;
    }
  }
}

TEST(BluezInitializeTest, NoBusIsAPlatformError) {
  BleState state(bluez::make_bluez_central({"unix:path=/nonexistent/orvik-test-bus"}));
  auto answer = run(ble_initialize(state));
  // Reading error() is valid only when there is no value, so a success has to end the test here.
  ASSERT_FALSE(answer);
  // Just the prefix is compared; what follows is the reason the bus connection failed, which this
  // test leaves open.
  EXPECT_THAT(answer.error(),
              ::testing::StartsWith("Failed to initialize BLE: BLE platform error: "));
}

TEST(BluezErrorTextTest, DbusErrorsReadAsTheProvisioningLayerExpects) {
  struct Case {
    const char* name;
    const char* message;
    const char* display;
  };
  // NotReady becomes the adapter message and its own text is dropped. Other errors read as
  // message, then name in parentheses; with an empty message the name stands alone.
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
