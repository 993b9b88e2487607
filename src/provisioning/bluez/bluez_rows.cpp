/*
 * Builds the table rows that let named ble_* commands reach the provisioning coroutines. Each row
 * pairs a command name and its argument description with a small coroutine that asks for the
 * BleState, awaits the matching ble_* function and passes its CommandResult on unchanged. The
 * no-argument command_rows() supplies shared_ble_state() as the source of that state, while the
 * overload takes the source from its caller. Through the shared source, all commands work on one
 * BleState and so see the same provisioning state from call to call.
 */
#include "provisioning/bluez/bluez_rows.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <utility>

#include "commands/command_rows.hpp"
#include "provisioning/ble_commands.hpp"
#include "provisioning/bluez/bluez_central.hpp"

namespace orvik::provisioning::bluez {

// The function-local static is initialised once even when two threads make the first call
// together; later calls return the same object.
BleState& shared_ble_state() {
  // Never destroyed: commands still running at exit may hold it.
  static BleState* state = new BleState(make_bluez_central());
  return *state;
}

// The lambda puts off shared_ble_state() until a command runs, so building the table creates
// neither the state nor the central.
commands::RowSet command_rows() {
  return command_rows([]() -> BleState& { return shared_ble_state(); });
}

// Each handler holds its own copy of `state` and calls it per invocation, so a source that gives
// another BleState later takes effect on the next command. The coroutine reads that capture from
// the lambda object, not from its own frame, so the handler must still exist when its body starts.
// The reference it gets must stay valid until the awaited ble_* call ends.
commands::RowSet command_rows(std::function<BleState&()> state) {
  using commands::args;
  using commands::async_command;
  using commands::CommandResult;
  using commands::key;
  using commands::KeyCase;
  using commands::opt;
  using commands::record;
  using commands::secret;
  using commands::Task;
  using commands::with_result_keys;
  commands::RowSet rows;

  rows.push_back(async_command("ble_initialize", args(), [state]() -> Task<CommandResult> {
    co_return co_await ble_initialize(state());
  }));
  // The key string is the caller's argument name, and its type must match the lambda's parameter:
  // durationMs arrives as duration_ms. with_result_keys() sets the case of the result's keys
  // separately from that of the arguments.
  rows.push_back(
      with_result_keys(async_command("ble_scan", args(key<std::uint64_t>("durationMs")),
                                     [state](std::uint64_t duration_ms) -> Task<CommandResult> {
                                       co_return co_await ble_scan(state(), duration_ms);
                                     }),
                       KeyCase::Camel));
  // Text arguments are taken by value, so the coroutine frame owns them, and are then moved into
  // the ble_* call.
  rows.push_back(async_command("ble_connect", args(key<std::string>("deviceId")),
                               [state](std::string device_id) -> Task<CommandResult> {
                                 co_return co_await ble_connect(state(), std::move(device_id));
                               }));
  rows.push_back(async_command("ble_disconnect", args(), [state]() -> Task<CommandResult> {
    co_return co_await ble_disconnect(state());
  }));
  rows.push_back(async_command("ble_verify_connection", args(), [state]() -> Task<CommandResult> {
    co_return co_await ble_verify_connection(state());
  }));
  // The record is wrapped in secret() because it carries Wi-Fi credentials; the request of
  // ble_change_wifi_network is wrapped the same way. Keep the wrapper when the record changes.
  rows.push_back(async_command(
      "ble_send_wifi_credentials",
      args(secret(record<WifiCredentials>("credentials", "WifiCredentials", KeyCase::Camel))),
      [state](WifiCredentials credentials) -> Task<CommandResult> {
        co_return co_await ble_send_wifi_credentials(state(), std::move(credentials));
      }));
  rows.push_back(with_result_keys(
      async_command(
          "ble_list_wifi_networks", args(),
          [state]() -> Task<CommandResult> { co_return co_await ble_list_wifi_networks(state()); }),
      KeyCase::Camel));
  // This row's result keys use the Upper case, unlike the Camel case of the scan, network list and
  // IP configuration rows, so the setting can't be shared among them.
  rows.push_back(with_result_keys(async_command("ble_get_network_info", args(),
                                                [state]() -> Task<CommandResult> {
                                                  co_return co_await ble_get_network_info(state());
                                                }),
                                  KeyCase::Upper));
  rows.push_back(async_command("ble_get_ip_address", args(), [state]() -> Task<CommandResult> {
    co_return co_await ble_get_ip_address(state());
  }));
  rows.push_back(async_command(
      "ble_change_wifi_network",
      args(secret(record<ChangeWifiRequest>("request", "ChangeWifiRequest", KeyCase::Camel))),
      [state](ChangeWifiRequest request) -> Task<CommandResult> {
        co_return co_await ble_change_wifi_network(state(), std::move(request));
      }));
  rows.push_back(async_command("ble_read_device_name", args(), [state]() -> Task<CommandResult> {
    co_return co_await ble_read_device_name(state());
  }));
  rows.push_back(async_command("ble_write_device_name", args(key<std::string>("name")),
                               [state](std::string name) -> Task<CommandResult> {
                                 co_return co_await ble_write_device_name(state(), std::move(name));
                               }));
  rows.push_back(
      async_command("ble_configure_static_ip",
                    args(record<StaticIPConfig>("config", "StaticIPConfig", KeyCase::Camel)),
                    [state](StaticIPConfig config) -> Task<CommandResult> {
                      co_return co_await ble_configure_static_ip(state(), std::move(config));
                    }));
  // The interface is optional: the handler passes the std::optional through as it is, which leaves
  // the choice for a missing interface to ble_configure_dhcp().
  rows.push_back(
      async_command("ble_configure_dhcp", args(opt<std::string>("networkInterface")),
                    [state](std::optional<std::string> network_interface) -> Task<CommandResult> {
                      co_return co_await ble_configure_dhcp(state(), std::move(network_interface));
                    }));
  rows.push_back(with_result_keys(async_command("ble_get_ip_configuration", args(),
                                                [state]() -> Task<CommandResult> {
                                                  co_return co_await ble_get_ip_configuration(
                                                      state());
                                                }),
                                  KeyCase::Camel));
  rows.push_back(async_command("ble_get_hostname", args(), [state]() -> Task<CommandResult> {
    co_return co_await ble_get_hostname(state());
  }));
  rows.push_back(async_command("ble_set_hostname", args(key<std::string>("hostname")),
                               [state](std::string hostname) -> Task<CommandResult> {
                                 co_return co_await ble_set_hostname(state(), std::move(hostname));
                               }));
  return rows;
}

}  // namespace orvik::provisioning::bluez
