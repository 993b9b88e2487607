#include "provisioning/ble_wifi_networks.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <string_view>

#include "provisioning/ble_transport.hpp"

namespace orvik::provisioning {

using base::async::Clock;
using namespace std::chrono_literals;

namespace {

// The full-list request.
constexpr std::uint64_t kWifiFullWriteSecs = 6;
constexpr std::uint64_t kWifiFullFirstChunkSecs = 7;
constexpr std::size_t kFullListLimit = 16384;

// Per-index paging.
constexpr auto kWifiPagingBudget = 20s;
// An unusable page reply may grow to this many bytes before the attempt fails.
constexpr std::size_t kPageBufferLimit = 2000;
constexpr std::string_view kEndMarker = "end";
constexpr std::string_view kSkipMarker = R"("skip":true)";

// Index 0 asks the appliance to scan afresh, so it gets longer waits and one retry fewer.
std::uint64_t wifi_page_write_secs(std::uint64_t index) { return index == 0 ? 10 : 6; }
std::uint64_t page_window_secs(std::uint64_t index) { return index == 0 ? 7 : 3; }
std::uint32_t page_retry_limit(std::uint64_t index) { return index == 0 ? 1 : 2; }

// The change.
constexpr std::uint64_t kChangeReplySecs = 10;
// Left to the appliance before the next command may talk to it.
constexpr auto kChangeSettle = 2s;

struct Paging {
  std::uint64_t index = 0;
  std::vector<WifiNetwork> networks;
};

enum class Attempt { Advanced, EndOfList, Failed };

bool listed(const std::vector<WifiNetwork>& networks, const std::string& name) {
  return std::any_of(networks.begin(), networks.end(),
                     [&](const WifiNetwork& n) { return n.network == name; });
}

// The reply to one page request, joined from the notifications that come within its window.
Task<Attempt> read_page_reply(Clock& clock, Subscription& sub, Paging& paging) {
  const auto deadline = saturating_deadline(clock, page_window_secs(paging.index));
  std::string buffer;
  for (;;) {
    bool ended = false;
    auto chunk = co_await sub.next_until(clock, deadline, &ended);
    if (!chunk) {
      // Nothing more comes on an ended stream; the attempt still lasts its window.
      if (ended) co_await clock.sleep_until(deadline);
      co_return Attempt::Failed;
    }
    buffer += chunk->value;
    if (check_utf8(buffer)) {
      if (buffer.size() > kPageBufferLimit) co_return Attempt::Failed;
      continue;
    }
    if (buffer == kEndMarker) co_return Attempt::EndOfList;
    if (auto network = read_wifi_network(buffer)) {
      if (listed(paging.networks, network->network)) {
        // The same network again: not an answer for this index; wait on.
        buffer.clear();
        continue;
      }
      paging.networks.push_back(std::move(*network));
      ++paging.index;
      co_return Attempt::Advanced;
    }
    if (buffer.find(kSkipMarker) != std::string::npos) {
      ++paging.index;
      co_return Attempt::Advanced;
    }
    if (buffer.size() > kPageBufferLimit) {
      ble_log_warn(fmt::format("Buffer too large at index {}, retrying same index", paging.index));
      co_return Attempt::Failed;
    }
  }
}

// Asks index after index until the end marker, the index bound, the retry limit, a failed write
// or the budget; only an empty list turns these into an error.
Task<BleResult<std::vector<WifiNetwork>>> page_networks(Clock& clock, Subscription& sub) {
  drain_notifications(*sub.stream);
  Paging paging;
  std::uint32_t retries = 0;
  const auto start = clock.now();
  for (;;) {
    // Tested only here: an attempt that has begun runs to its own end.
    if (clock.now() - start >= kWifiPagingBudget) {
      ble_log_warn(fmt::format("List overall budget reached; returning {} networks",
                               paging.networks.size()));
      if (paging.networks.empty()) co_return tl::unexpected(BleError::timeout());
      co_return std::move(paging.networks);
    }
    auto request = wifi_page_request(paging.index);
    auto written =
        co_await with_ble_timeout(clock, wifi_page_write_secs(paging.index),
                                  sub.peripheral->write(sub.characteristic, std::move(request)));
    if (!written) {
      const auto cause = written.error().display();
      ble_log_warn(fmt::format("Write failed at index {}: {}", paging.index, cause));
      if (paging.networks.empty()) co_return tl::unexpected(BleError::write_failed(cause));
      co_return std::move(paging.networks);
    }
    const Attempt attempt = co_await read_page_reply(clock, sub, paging);
    if (attempt == Attempt::EndOfList) {
      ble_log_info(fmt::format("End of network list ({} found)", paging.networks.size()));
      co_return std::move(paging.networks);
    }
    if (attempt == Attempt::Advanced) {
      retries = 0;
      if (paging.index > WIFI_LAST_INDEX) {
        ble_log_info(fmt::format("Found {} WiFi networks", paging.networks.size()));
        co_return std::move(paging.networks);
      }
      continue;
    }
    if (retries >= page_retry_limit(paging.index)) {
      if (paging.index == 0) {
        ble_log_warn("List timed out on first request with no networks");
        co_return tl::unexpected(BleError::timeout());
      }
      ble_log_warn(fmt::format("Giving up at index {} after retries; returning {} networks",
                               paging.index, paging.networks.size()));
      co_return std::move(paging.networks);
    }
    // The same request again, without what a late answer may have left queued.
    drain_notifications(*sub.stream);
    ++retries;
  }
}

Task<BleResult<std::vector<WifiNetwork>>> read_network_list(Clock& clock, Subscription& sub) {
  auto full = co_await read_chunked_response(
      clock, *sub.peripheral, sub.characteristic, *sub.stream, std::string(WIFI_FULL_LIST_REQUEST),
      kWifiFullWriteSecs, kWifiFullFirstChunkSecs, kFullListLimit);
  if (!full) co_return tl::unexpected(std::move(full.error()));
  if (*full) {
    auto networks = read_wifi_network_list(**full);
    if (!networks) {
      co_return tl::unexpected(
          BleError::invalid_response(fmt::format("Malformed network list: {}", networks.error())));
    }
    // As the appliance sent them, duplicates included.
    ble_log_info(fmt::format("Full-list protocol returned {} networks", networks->size()));
    co_return std::move(*networks);
  }
  ble_log_info("Kelvo lacks the full-list protocol \u2014 using per-index paging");
  auto paged = co_await page_networks(clock, sub);
  co_return paged;
}

}  // namespace

Task<BleResult<std::vector<WifiNetwork>>> list_wifi_networks(BleState::Locked& state) {
  ble_log_info("Starting WiFi network scan");
  auto sub = co_await subscribe_characteristic(state, WIFI_LIST_CHAR);
  if (!sub) co_return tl::unexpected(std::move(sub.error()));
  auto networks = co_await read_network_list(state.clock(), *sub);
  co_await sub->close(state.clock());
  co_return networks;
}

Task<BleResult<std::string>> change_wifi_network(BleState::Locked& state,
                                                 const ChangeWifiRequest& request) {
  // The SSID and the pass phrase stay out of the log.
  ble_log_info(fmt::format("Changing WiFi network: action={}", request.action));
  auto reply = co_await gatt_request(state, CHANGE_WIFI_CHAR, to_wire(request), kChangeReplySecs);
  if (!reply) co_return reply;
  ble_log_info(fmt::format("Change WiFi response: {}", reply_outline(*reply)));
  co_await state.clock().sleep_for(kChangeSettle);
  co_return reply;
}

}  // namespace orvik::provisioning
