/*
 * Finds nearby devices in up to two passes and returns them sorted, appliances first. The first
 * pass scans for the provisioning service alone; if it finds an appliance, the scan ends there,
 * and otherwise a second pass without a filter uses the rest of the time. Each pass starts the
 * adapter, sleeps, stops it and then lists what the adapter knows. The caller holds the state lock
 * throughout, and the adapter and service UUID must be set beforehand.
 */
#include "provisioning/ble_scan.hpp"

#include <fmt/format.h>

#include <algorithm>

#include "provisioning/ble_wait.hpp"

namespace orvik::provisioning {

namespace {

constexpr std::uint64_t kScanStepSecs = 6;    // start, stop, listing
constexpr std::uint64_t kPropertiesSecs = 3;  // one peripheral's properties
constexpr std::int16_t kWeakestNamelessRssi = -79;
// Used for comparing only: an entry without a signal strength keeps it empty, but sorts level with
// one at -100.
constexpr std::int16_t kSortRssiWhenUnknown = -100;

// One pass: scan with `filter` for `ms`, then list. A scan that was started is left running
// when a later step fails.
Task<BleResult<std::vector<BleDeviceInfo>>> scan_pass(BleState::Locked& state,
                                                      std::vector<Uuid> filter, std::uint64_t ms,
                                                      Uuid service_uuid, bool filtered) {
  auto& clock = state.clock();
  // Used without a null test, because scan_devices has checked the adapter before either pass.
  auto adapter = state.record().adapter;
  auto started =
      co_await with_ble_timeout(clock, kScanStepSecs, adapter->start_scan(std::move(filter)));
  if (!started) co_return tl::unexpected(std::move(started.error()));
  // Only this wait counts against the requested duration; starting, stopping and listing have
  // their own timeouts and come on top.
  co_await clock.sleep_for(saturating_millis(ms));
  auto stopped = co_await with_ble_timeout(clock, kScanStepSecs, adapter->stop_scan());
  if (!stopped) co_return tl::unexpected(std::move(stopped.error()));
  co_return co_await collect_scan_results(state, service_uuid, filtered);
}

}  // namespace

// The share of the filtered pass, rounded down: 10000 gives 4000, and 9 gives 2 + 1 = 3.
std::uint64_t filtered_share_ms(std::uint64_t duration_ms) {
  // duration_ms * 2 / 5, computed so that it cannot overflow.
  return duration_ms / 5 * 2 + duration_ms % 5 * 2 / 5;
}

void sort_scan_results(std::vector<BleDeviceInfo>& entries) {
  std::stable_sort(entries.begin(), entries.end(), [](const auto& a, const auto& b) {
    // Being an appliance outweighs signal strength, so an appliance at -90 comes before another
    // device at -40. Equal entries keep the order of the listing.
    if (a.is_kelvo != b.is_kelvo) return a.is_kelvo;
    return a.rssi.value_or(kSortRssiWhenUnknown) > b.rssi.value_or(kSortRssiWhenUnknown);
  });
}

Task<BleResult<std::vector<BleDeviceInfo>>> collect_scan_results(BleState::Locked& state,
                                                                 const Uuid& service_uuid,
                                                                 bool filtered) {
  auto adapter = state.record().adapter;
  if (!adapter) co_return tl::unexpected(BleError::not_initialized());
  auto peripherals =
      co_await with_ble_timeout(state.clock(), kScanStepSecs, adapter->peripherals());
  if (!peripherals) co_return tl::unexpected(std::move(peripherals.error()));

  std::vector<BleDeviceInfo> entries;
  for (const auto& peripheral : *peripherals) {
    // Each peripheral gets its own three seconds, so a silent one delays the listing but does not
    // fail it.
    auto read = co_await within(state.clock(), saturating_seconds(kPropertiesSecs),
                                peripheral->properties());
    if (!read || !*read || !**read) continue;  // no answer in time, an error, or no properties
    const PeripheralProperties& props = ***read;
    // Tested in the filtered pass as well, so the result does not depend on the adapter listing
    // matches only.
    const bool is_kelvo = std::find(props.services.begin(), props.services.end(), service_uuid) !=
                          props.services.end();
    if (is_kelvo) {
      entries.push_back({props.address.to_string(),
                         props.local_name.value_or(std::string(DEFAULT_APPLIANCE_NAME)), props.rssi,
                         true});
    } else if (filtered) {
      // Dropping the others keeps the filtered result empty when no appliance was found, which is
      // what triggers the second pass.
      continue;
    } else if (props.local_name) {
      entries.push_back({props.address.to_string(), props.local_name, props.rssi, false});
    } else if (props.rssi && *props.rssi >= kWeakestNamelessRssi) {
      // A nameless device needs a known, strong enough signal: -79 is kept, while -80 or an
      // unknown strength is left out.
      entries.push_back({props.address.to_string(), std::nullopt, props.rssi, false});
    }
  }
  co_return entries;
}

Task<BleResult<std::vector<BleDeviceInfo>>> scan_devices(BleState::Locked& state,
                                                         std::uint64_t duration_ms) {
  auto& record = state.record();
  if (!record.adapter || !record.provisioning_service_uuid) {
    co_return tl::unexpected(BleError::not_initialized());
  }
  const Uuid service_uuid = *record.provisioning_service_uuid;
  const std::uint64_t duration = std::min(duration_ms, MAX_SCAN_DURATION_MS);
  ble_log_info(fmt::format("Starting scan for {} ms", duration));

  const std::uint64_t filtered_ms = filtered_share_ms(duration);

  std::vector<Uuid> filter;
  filter.push_back(service_uuid);
  auto found = co_await scan_pass(state, std::move(filter), filtered_ms, service_uuid, true);
  // An error ends the scan here; only a pass that worked and found nothing leads to the unfiltered
  // one.
  if (!found) co_return found;
  if (!found->empty()) {
    sort_scan_results(*found);
    ble_log_info(fmt::format("Filtered scan found {} kelvo(es)", found->size()));
    co_return found;
  }
  ble_log_info("Filtered scan empty \u2014 falling back to unfiltered scan");
  // The share is at most the duration, so the subtraction cannot wrap: of 10000 ms, 4000 went to
  // the first pass and 6000 remain.
  auto all =
      co_await scan_pass(state, std::vector<Uuid>(), duration - filtered_ms, service_uuid, false);
  if (!all) co_return all;
  sort_scan_results(*all);
  ble_log_info(fmt::format("Scan complete, found {} devices", all->size()));
  co_return all;
}

}  // namespace orvik::provisioning
