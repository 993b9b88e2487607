/*
 * Runs each provisioning command as a coroutine that locks the shared BleState, passes the locked
 * view to a body such as connect_device, and turns the outcome into JSON or a prefixed error text.
 * The adapter has to be set up first: initialize_adapter stores the adapter that connect_device
 * needs and the service UUID by which the characteristic cache is filled. Commands that return
 * text or lists share two small helpers, and the rest build their answer in place. An error stays
 * a BleError until the last step, where it is flattened to text.
 */
#include "provisioning/ble_commands.hpp"

#include <fmt/format.h>

#include <chrono>

#include "base/json.hpp"
#include "provisioning/ble_connection.hpp"
#include "provisioning/ble_ip_config.hpp"
#include "provisioning/ble_names.hpp"
#include "provisioning/ble_network_info.hpp"
#include "provisioning/ble_scan.hpp"
#include "provisioning/ble_transport.hpp"
#include "provisioning/ble_wait.hpp"
#include "provisioning/ble_wifi_networks.hpp"

namespace orvik::provisioning {

using namespace std::chrono_literals;

namespace {

// Limits for the steps of initialize_adapter. Replacing an adapter that no longer answers can use
// them all: 3 + 8 + 5 s and the 500 ms pause, about 16.5 s, with the state locked throughout.
constexpr std::uint64_t kProbeSecs = 3;
constexpr std::uint64_t kManagerSecs = 8;
constexpr std::uint64_t kAdapterListSecs = 5;
constexpr auto kSettlePause = 500ms;
constexpr std::uint64_t kWifiReplySecs = 30;

// Command error texts: the command's prefix and the error's display text.
constexpr std::string_view kInitializeFailed = "Failed to initialize BLE: ";
constexpr std::string_view kScanFailed = "Failed to scan for devices: ";
constexpr std::string_view kConnectFailed = "Failed to connect to device: ";
constexpr std::string_view kWifiCredentialsFailed = "Failed to send WiFi credentials: ";
constexpr std::string_view kListWifiFailed = "Failed to list WiFi networks: ";
constexpr std::string_view kChangeWifiFailed = "Failed to change WiFi network: ";
constexpr std::string_view kNetworkInfoFailed = "Failed to get network info: ";
constexpr std::string_view kIpAddressFailed = "Failed to get IP address: ";
constexpr std::string_view kStaticIpFailed = "Failed to configure static IP: ";
constexpr std::string_view kDhcpFailed = "Failed to configure DHCP: ";
constexpr std::string_view kIpConfigurationFailed = "Failed to get IP configuration: ";
constexpr std::string_view kReadDeviceNameFailed = "Failed to read device name: ";
constexpr std::string_view kWriteDeviceNameFailed = "Failed to write device name: ";
constexpr std::string_view kGetHostnameFailed = "Failed to get hostname: ";
constexpr std::string_view kSetHostnameFailed = "Failed to set hostname: ";

// Nothing is put between the two parts, so a prefix has to end in its own colon and space. A
// Timeout under kScanFailed reads "Failed to scan for devices: Timeout waiting for response".
tl::unexpected<std::string> failure(std::string_view prefix, const BleError& error) {
  return tl::unexpected(fmt::format("{}{}", prefix, error.display()));
}

// The answer of a command whose body gives a text: that text as a JSON string.
CommandResult text_answer(std::string_view prefix, BleResult<std::string> text) {
  if (!text) return failure(prefix, text.error());
  // The text is not parsed. A reply that is itself JSON, such as {"ok":true}, reaches the caller
  // as a string holding those characters.
  return base::OrderedJson(std::move(*text));
}

// The answer of a command whose body gives a list of records: a JSON array.
template <class T>
CommandResult list_answer(std::string_view prefix, const BleResult<std::vector<T>>& list) {
  // Only the error side is tested, so an empty list counts as success.
  if (!list) return failure(prefix, list.error());
  return list_to_json(*list);
}

}  // namespace

// May be called again at any time: an adapter that answers the probe is kept, otherwise a new one
// is built. If the manager or the adapter list fails, the record is left without an adapter and
// connect_device answers NotInitialized.
Task<BleResult<void>> initialize_adapter(BleState::Locked& state) {
  auto& record = state.record();
  auto& clock = state.clock();
  if (record.adapter) {
    // An adapter that still answers is kept, with the link and the cache it carries.
    auto probe =
        co_await within(clock, saturating_seconds(kProbeSecs), record.adapter->peripherals());
    // The result has two layers: the outer one is empty when time ran out, the inner one carries
    // the stack's own error. Both must hold; the peripherals listed are ignored.
    if (probe && *probe) co_return BleResult<void>{};
    ble_log_warn("Existing adapter unresponsive \u2014 rebuilding");
    // Dropped before the rebuild starts, so a failure further down cannot leave the dead adapter
    // in the record.
    record.adapter.reset();
    if (record.connected_peripheral) {
      ble_log_warn("Dropping stale connection tied to the old adapter");
      record.connected_peripheral.reset();
      // The cache describes the link just dropped, so the two are cleared together.
      record.characteristic_cache.clear();
    }
  }
  ble_log_info("Initializing BLE adapter...");
  auto manager = co_await with_ble_timeout(clock, kManagerSecs, state.central().create_manager());
  if (!manager) co_return tl::unexpected(std::move(manager.error()));
  auto adapters = co_await with_ble_timeout(clock, kAdapterListSecs, (*manager)->adapters());
  if (!adapters) co_return tl::unexpected(std::move(adapters.error()));
  if (adapters->empty()) co_return tl::unexpected(BleError::adapter_not_found());
  // With several adapters the first one listed is used. The check above guarantees that there is
  // one.
  record.adapter = adapters->front();
  adapters->clear();
  // The manager had to live until its adapters were listed; it is released here and not held
  // through the pause below.
  manager->reset();

  auto uuid = Uuid::parse(PROVISIONING_SERVICE_UUID);
  if (!uuid) co_return tl::unexpected(BleError::uuid_parse(std::move(uuid.error())));
  // connect_device hands this to cache_characteristics, which fails with NotInitialized when it is
  // unset.
  record.provisioning_service_uuid = *uuid;

  // Reached only after a rebuild, since a kept adapter returns early. The lock is still held, so
  // no other command uses the new adapter before the pause ends.
  co_await clock.sleep_for(kSettlePause);
  ble_log_info("BLE adapter initialized successfully");
  co_return BleResult<void>{};
}

Task<CommandResult> ble_initialize(BleState& state) {
  // The lock object lives in the coroutine's frame, so it is held across each suspension of the
  // body and released when the command finishes.
  auto locked = co_await state.lock();
  auto done = co_await initialize_adapter(locked);
  if (!done) co_return failure(kInitializeFailed, done.error());
  co_return base::OrderedJson(nullptr);
}

Task<CommandResult> ble_scan(BleState& state, std::uint64_t duration_ms) {
  auto locked = co_await state.lock();
  // The duration is handed on as given; no limit is applied here.
  auto found = co_await scan_devices(locked, duration_ms);
  if (!found) co_return failure(kScanFailed, found.error());
  co_return list_to_json(*found);
}

// The id is taken by value because the body keeps a reference to it across suspensions; the copy
// in this frame outlives them.
Task<CommandResult> ble_connect(BleState& state, std::string device_id) {
  auto locked = co_await state.lock();
  auto connected = co_await connect_device(locked, device_id);
  if (!connected) co_return failure(kConnectFailed, connected.error());
  co_return base::OrderedJson(nullptr);
}

// The body reports nothing back, so the answer is null whether or not there was a link to close.
Task<CommandResult> ble_disconnect(BleState& state) {
  auto locked = co_await state.lock();
  co_await disconnect_device(locked);
  co_return base::OrderedJson(nullptr);
}

Task<CommandResult> ble_verify_connection(BleState& state) {
  auto locked = co_await state.lock();
  // A lost link is the value false, not an error. The check also changes state: on false, a
  // recorded peripheral and its cache have been dropped.
  co_return base::OrderedJson(co_await verify_connection(locked));
}

Task<CommandResult> ble_send_wifi_credentials(BleState& state, WifiCredentials credentials) {
  auto locked = co_await state.lock();
  // The SSID is logged; the pass phrase never is.
  ble_log_info(fmt::format("Sending WiFi credentials for SSID: {}", credentials.username));
  auto reply = co_await gatt_request(locked, WIFI_CREDENTIALS_CHAR, to_wire(credentials.to_json()),
                                     kWifiReplySecs);
  if (!reply) {
    // A timeout only gains a log line of its own; it is returned to the caller like the other
    // errors.
    if (reply.error().kind() == BleError::Kind::Timeout) {
      ble_log_warn("Timeout waiting for WiFi response");
    }
    co_return failure(kWifiCredentialsFailed, reply.error());
  }
  // An appliance may repeat the pass phrase in its reply: the log shows only its outline.
  ble_log_info(fmt::format("WiFi credentials response: {}", reply_outline(*reply)));
  // The caller gets the full reply, not the outline. The move empties the reply, so it has to come
  // after the logging.
  co_return base::OrderedJson(std::move(*reply));
}

Task<CommandResult> ble_list_wifi_networks(BleState& state) {
  auto locked = co_await state.lock();
  co_return list_answer(kListWifiFailed, co_await list_wifi_networks(locked));
}

Task<CommandResult> ble_change_wifi_network(BleState& state, ChangeWifiRequest request) {
  auto locked = co_await state.lock();
  // The reply is not judged here: a text that reports a refusal still counts as success unless the
  // body turned it into an error.
  co_return text_answer(kChangeWifiFailed, co_await change_wifi_network(locked, request));
}

Task<CommandResult> ble_get_network_info(BleState& state) {
  auto locked = co_await state.lock();
  co_return list_answer(kNetworkInfoFailed, co_await get_network_info(locked));
}

Task<CommandResult> ble_get_ip_address(BleState& state) {
  auto locked = co_await state.lock();
  co_return text_answer(kIpAddressFailed, co_await get_ip_address(locked));
}

Task<CommandResult> ble_configure_static_ip(BleState& state, StaticIPConfig config) {
  auto locked = co_await state.lock();
  co_return text_answer(kStaticIpFailed, co_await configure_static_ip(locked, config));
}

Task<CommandResult> ble_configure_dhcp(BleState& state,
                                       std::optional<std::string> network_interface) {
  auto locked = co_await state.lock();
  // A missing interface is passed on as nullopt; dhcp_request puts the default in its place.
  co_return text_answer(kDhcpFailed, co_await configure_dhcp(locked, network_interface));
}

Task<CommandResult> ble_get_ip_configuration(BleState& state) {
  auto locked = co_await state.lock();
  co_return list_answer(kIpConfigurationFailed, co_await get_ip_configuration(locked));
}

Task<CommandResult> ble_read_device_name(BleState& state) {
  auto locked = co_await state.lock();
  co_return text_answer(kReadDeviceNameFailed, co_await read_device_name(locked));
}

Task<CommandResult> ble_write_device_name(BleState& state, std::string name) {
  auto locked = co_await state.lock();
  auto written = co_await write_device_name(locked, name);
  if (!written) co_return failure(kWriteDeviceNameFailed, written.error());
  // Writing the name yields no reply text, so success is null, unlike ble_set_hostname, which
  // returns the reply.
  co_return base::OrderedJson(nullptr);
}

Task<CommandResult> ble_get_hostname(BleState& state) {
  auto locked = co_await state.lock();
  co_return text_answer(kGetHostnameFailed, co_await get_hostname(locked));
}

Task<CommandResult> ble_set_hostname(BleState& state, std::string hostname) {
  auto locked = co_await state.lock();
  co_return text_answer(kSetHostnameFailed, co_await set_hostname(locked, hostname));
}

}  // namespace orvik::provisioning
