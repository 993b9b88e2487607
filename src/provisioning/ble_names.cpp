/*
 * Reads and writes the appliance's two names over a link that is already held in the locked state.
 * The device name is the bare value of its characteristic, so it is read and written directly,
 * each access under its own timeout. The hostname goes through gatt_request as a JSON request with
 * a text reply. New names pass check_length first, and each step that fails ends the command with
 * its error.
 */
#include "provisioning/ble_names.hpp"

#include <fmt/format.h>

#include <cstdint>

#include "provisioning/ble_messages.hpp"
#include "provisioning/ble_transport.hpp"

namespace orvik::provisioning {

namespace {

constexpr std::uint64_t kDeviceNameSecs = 6;
constexpr std::uint64_t kHostnameReplySecs = 10;

// A timeout stays one; any other failure of a plain read or write is reported as that access
// failing, with the mapped error's text.
BleError read_failure(BleError error) {
  if (error.kind() == BleError::Kind::Timeout) return error;
  return BleError::read_failed(error.display());
}
BleError write_failure(BleError error) {
  if (error.kind() == BleError::Kind::Timeout) return error;
  return BleError::write_failed(error.display());
}

BleResult<void> check_length(const std::string& text, std::size_t max_bytes,
                             std::string_view message) {
  // size() counts bytes, not letters: with a limit of 30, 15 two-byte letters just fit and 16 are
  // refused. Empty text is refused whatever the limit.
  if (text.empty() || text.size() > max_bytes) {
    return tl::unexpected(BleError::validation(std::string(message)));
  }
  return {};
}

}  // namespace

Task<BleResult<std::string>> read_device_name(BleState::Locked& state) {
  ble_log_info("Reading device name");
  auto target = co_await linked_characteristic(state, DEVICE_NAME_CHAR);
  if (!target) co_return tl::unexpected(std::move(target.error()));
  // The six seconds cover the read alone; the lookup of the characteristic comes before, and its
  // errors are returned unmapped.
  auto value = co_await with_ble_timeout(state.clock(), kDeviceNameSecs,
                                         target->peripheral->read(target->characteristic));
  if (!value) co_return tl::unexpected(read_failure(std::move(value.error())));
  // Taken whole: nothing is trimmed, NUL bytes included.
  auto name = decode_utf8(std::move(*value));
  if (!name) co_return name;
  ble_log_info(fmt::format("Current device name: {}", *name));
  co_return name;
}

Task<BleResult<void>> write_device_name(BleState::Locked& state, const std::string& name) {
  ble_log_info(fmt::format("Writing device name: {}", name));
  // Checked before any Bluetooth access, so an invalid name is refused without a link too.
  auto valid = check_length(name, MAX_DEVICE_NAME_BYTES, "Device name must be 1-30 characters");
  if (!valid) co_return valid;
  auto target = co_await linked_characteristic(state, DEVICE_NAME_CHAR);
  if (!target) co_return tl::unexpected(std::move(target.error()));
  // The name goes out as its plain bytes, with no JSON around it and no terminator added.
  auto written = co_await with_ble_timeout(state.clock(), kDeviceNameSecs,
                                           target->peripheral->write(target->characteristic, name));
  if (!written) co_return tl::unexpected(write_failure(std::move(written.error())));
  ble_log_info("Device name changed successfully");
  co_return BleResult<void>{};
}

Task<BleResult<std::string>> get_hostname(BleState::Locked& state) {
  ble_log_info("Getting hostname");
  auto request = to_wire(HostnameRequest{"get", std::nullopt});
  auto reply = co_await gatt_request(state, HOSTNAME_CHAR, std::move(request), kHostnameReplySecs);
  if (!reply) co_return reply;
  // An appliance that answers in plain text is read as that text.
  auto record = read_hostname_response(*reply);
  // The reply {"hostname":"kitchen"} and the plain reply "kitchen" with a line break after it both
  // give "kitchen". Only the plain form is trimmed; a hostname from a record is kept as it came.
  std::string hostname =
      record ? std::move(record->hostname) : std::string(trim_white_space(*reply));
  ble_log_info(fmt::format("Current hostname: {}", hostname));
  co_return hostname;
}

Task<BleResult<std::string>> set_hostname(BleState::Locked& state, const std::string& hostname) {
  ble_log_info(fmt::format("Setting hostname to: {}", hostname));
  auto valid = check_length(hostname, MAX_HOSTNAME_BYTES, "Hostname must be 1-63 characters");
  // check_length returns a result without a value, so its error is wrapped anew for one that holds
  // a string.
  if (!valid) co_return tl::unexpected(std::move(valid.error()));
  // The limit was applied to the bare hostname; the quotes, keys and escapes of the request come
  // on top of it.
  auto request = to_wire(HostnameRequest{"set", hostname});
  auto reply = co_await gatt_request(state, HOSTNAME_CHAR, std::move(request), kHostnameReplySecs);
  if (reply) ble_log_info(fmt::format("Set hostname response: {}", *reply));
  co_return reply;
}

}  // namespace orvik::provisioning
