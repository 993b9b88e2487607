/*
 * Builds the IP configuration requests, sends them over one characteristic and returns the answer.
 * The two configure commands use the shared gatt_request and pass its reply text on. Reading the
 * configuration runs its own subscribe, write and collect sequence, because it joins notifications
 * until they read as a list. All of it works on the locked state, so a connection must have been
 * made before.
 */
#include "provisioning/ble_ip_config.hpp"

#include <fmt/format.h>

#include <cstddef>
#include <cstdint>

#include "provisioning/ble_transport.hpp"

namespace orvik::provisioning {

using base::async::Clock;

namespace {

constexpr std::uint64_t kConfigureReplySecs = 10;

// The read has a reply loop of its own.
constexpr std::uint64_t kReadWriteSecs = 15;
// One deadline for the whole reply, from the end of the write: deliveries do not extend it.
constexpr std::uint64_t kReadReplySecs = 10;
// Bytes, tested after each chunk has been tried as a list: a longer reply that already reads as
// one is accepted, and exactly 8192 bytes may still grow.
constexpr std::size_t kReadReplyLimit = 8192;

// Joins the reply on an open subscription until it reads as a list, is a refusal, passes the
// limit, the stream ends or the deadline passes.
Task<BleResult<std::vector<NetworkConfiguration>>> read_configurations(Clock& clock,
                                                                       Subscription& sub,
                                                                       std::string request) {
  // Removes notifications left from earlier, which would otherwise be joined to this reply. It has
  // to come before the write, or it could discard the answer itself.
  drain_notifications(*sub.stream);
  auto written = co_await with_ble_timeout(
      clock, kReadWriteSecs, sub.peripheral->write(sub.characteristic, std::move(request)));
  // Every write failure becomes WriteFailed with the first error's text inside, so a timeout here
  // reads "Write operation failed: Timeout waiting for response" and stays distinct from a missing
  // reply.
  if (!written) co_return tl::unexpected(BleError::write_failed(written.error().display()));

  const auto deadline = saturating_deadline(clock, kReadReplySecs);
  std::string buffer;
  for (;;) {
    bool ended = false;
    auto chunk = co_await sub.next_until(clock, deadline, &ended);
    if (!chunk) {
      // Both cases arrive as an empty chunk; the flag tells a closed stream from a passed
      // deadline.
      if (ended) co_return tl::unexpected(BleError::invalid_response("Notification stream ended"));
      ble_log_warn("Timed out waiting for IP configuration");
      co_return tl::unexpected(BleError::timeout());
    }
    buffer += chunk->value;
    // A chunk may end inside a character: such a buffer is only held to the limit.
    if (!check_utf8(buffer)) {
      // Tested on the joined buffer, so a prefix split over two chunks is recognised once the
      // second arrives.
      if (buffer.starts_with(ERROR_REPLY_PREFIX)) {
        co_return tl::unexpected(BleError::invalid_response(std::move(buffer)));
      }
      // A buffer that does not read as a list is not an error yet; the loop waits for the next
      // chunk.
      if (auto list = read_network_configuration_list(buffer)) {
        ble_log_info(fmt::format("Parsed {} network configurations", list->size()));
        co_return std::move(*list);
      }
    }
    if (buffer.size() > kReadReplyLimit) {
      co_return tl::unexpected(BleError::invalid_response("IP configuration response too large"));
    }
  }
}

}  // namespace

IpConfigRequest static_ip_request(const StaticIPConfig& config) {
  // The members are filled by position, so this order has to follow the struct's. A missing
  // interface becomes DEFAULT_INTERFACE.
  return {"configure_static", config.interface.value_or(std::string(DEFAULT_INTERFACE)),
          config.ip,          config.subnet_mask,
          config.gateway,     config.dns};
}

IpConfigRequest dhcp_request(const std::optional<std::string>& network_interface) {
  // The interface is set in every case, which configure_dhcp relies on when it dereferences it for
  // the log. The address fields stay empty.
  return {"configure_dhcp", network_interface.value_or(std::string(DEFAULT_INTERFACE)),
          std::nullopt,     std::nullopt,
          std::nullopt,     std::nullopt};
}

IpConfigRequest get_config_request() { return {"get_config", {}, {}, {}, {}, {}}; }

Task<BleResult<std::string>> configure_static_ip(BleState::Locked& state,
                                                 const StaticIPConfig& config) {
  ble_log_info(fmt::format("Configuring static IP: {}", config.ip));
  auto request = to_wire(static_ip_request(config));
  auto reply =
      co_await gatt_request(state, IP_CONFIG_CHAR, std::move(request), kConfigureReplySecs);
  if (reply) ble_log_info(fmt::format("Configure static IP response: {}", *reply));
  // An error is returned unchanged, and the reply text is not examined for success.
  co_return reply;
}

Task<BleResult<std::string>> configure_dhcp(BleState::Locked& state,
                                            const std::optional<std::string>& network_interface) {
  const IpConfigRequest request = dhcp_request(network_interface);
  ble_log_info(fmt::format("Configuring DHCP for interface: {}", *request.interface));
  auto reply = co_await gatt_request(state, IP_CONFIG_CHAR, to_wire(request), kConfigureReplySecs);
  if (reply) ble_log_info(fmt::format("Configure DHCP response: {}", *reply));
  co_return reply;
}

Task<BleResult<std::vector<NetworkConfiguration>>> get_ip_configuration(BleState::Locked& state) {
  ble_log_info("Getting IP configuration");
  auto request = to_wire(get_config_request());
  // Subscribed before the request is written, so that a quick reply is not missed.
  auto sub = co_await subscribe_characteristic(state, IP_CONFIG_CHAR);
  if (!sub) co_return tl::unexpected(std::move(sub.error()));
  auto list = co_await read_configurations(state.clock(), *sub, std::move(request));
  // The outcome is held in a variable first, so the subscription is closed after a failed read as
  // well as after a good one.
  co_await sub->close(state.clock());
  co_return list;
}

}  // namespace orvik::provisioning
