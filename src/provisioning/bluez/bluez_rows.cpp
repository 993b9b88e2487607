#include "provisioning/bluez/bluez_rows.hpp"

#include <cstdint>
#include <string>
#include <utility>

#include "commands/command_rows.hpp"
#include "provisioning/ble_commands.hpp"
#include "provisioning/bluez/bluez_central.hpp"

namespace orvik::provisioning::bluez {

BleState& shared_ble_state() {
  // Never destroyed: commands still running at exit may hold it.
  static BleState* state = new BleState(make_bluez_central());
  return *state;
}

commands::RowSet command_rows() {
  return command_rows([]() -> BleState& { return shared_ble_state(); });
}

commands::RowSet command_rows(std::function<BleState&()> state) {
  using commands::args;
  using commands::async_command;
  using commands::CommandResult;
  using commands::key;
  using commands::KeyCase;
  using commands::record;
  using commands::Task;
  using commands::with_result_keys;
  commands::RowSet rows;

  rows.push_back(async_command("ble_initialize", args(), [state]() -> Task<CommandResult> {
    co_return co_await ble_initialize(state());
  }));
  rows.push_back(
      with_result_keys(async_command("ble_scan", args(key<std::uint64_t>("durationMs")),
                                     [state](std::uint64_t duration_ms) -> Task<CommandResult> {
                                       co_return co_await ble_scan(state(), duration_ms);
                                     }),
                       KeyCase::Camel));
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
  rows.push_back(
      async_command("ble_send_wifi_credentials",
                    args(record<WifiCredentials>("credentials", "WifiCredentials", KeyCase::Camel)),
                    [state](WifiCredentials credentials) -> Task<CommandResult> {
                      co_return co_await ble_send_wifi_credentials(state(), std::move(credentials));
                    }));
  return rows;
}

}  // namespace orvik::provisioning::bluez
