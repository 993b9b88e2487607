/*
 * Opens, checks and closes the single link kept in the locked state record. Connecting finds the
 * peripheral by address, connects with retries, discovers services and fills the characteristic
 * cache, in that order, because each step needs the one before. The peripheral is recorded only
 * when all of them succeed. Closing and a failed check clear the peripheral and the cache
 * together, so later requests do not use characteristics of a link that is gone.
 */
#include "provisioning/ble_connection.hpp"

#include <fmt/format.h>

#include <chrono>
#include <cstdint>

#include "provisioning/ble_wait.hpp"

namespace orvik::provisioning {

using base::async::Clock;
using namespace std::chrono_literals;

namespace {

constexpr std::uint64_t kListSecs = 6;
constexpr std::uint32_t kMaxAttempts = 3;
constexpr std::uint64_t kAttemptSecs = 6;
constexpr auto kFirstPause = 1000ms;
// Checked only before a pause, so it limits when an attempt may start and does not cut one short.
// An attempt starting at 8 s may still run its 6 s, to about 14 s.
constexpr auto kConnectBudget = 8s;
constexpr std::uint64_t kTeardownSecs = 3;
constexpr std::uint64_t kDiscoverSecs = 6;
constexpr std::uint64_t kDisconnectSecs = 3;
constexpr std::uint64_t kLinkCheckSecs = 3;
// Reported whatever number of attempts was made.
constexpr std::uint32_t kReportedRetries = 3;
constexpr std::string_view kAttemptTimedOut = "connection attempt timed out";

// Connects, retrying a refused attempt after 1 s and 2 s while the budget allows; an attempt
// that runs out of time ends the retries. Returns the text of the last failure, or nullopt
// once connected.
Task<std::optional<std::string>> connect_with_retries(Clock& clock, BlePeripheral& peripheral) {
  const auto start = clock.now();
  std::string last_error;
  for (std::uint32_t attempt = 1; attempt <= kMaxAttempts; ++attempt) {
    auto outcome = co_await within(clock, saturating_seconds(kAttemptSecs), peripheral.connect());
    if (outcome && *outcome) {
      ble_log_info(fmt::format("Connected on attempt {}", attempt));
      co_return std::nullopt;
    }
    if (!outcome) {
      last_error = kAttemptTimedOut;
      ble_log_warn(fmt::format("Connection attempt {} timed out \u2014 cancelling", attempt));
      // The timed-out request may still be pending in the stack, so a disconnect is sent to end
      // it. Its result is ignored and its wait is limited, so the timeout stays the reported
      // failure.
      co_await ignore_within(clock, kTeardownSecs, peripheral.disconnect());
      break;
    }
    // The stack's own text, not mapped: it explains the refusal best.
    last_error = outcome->error().text;
    ble_log_warn(fmt::format("Connection attempt {} failed: {}", attempt, last_error));
    if (attempt == kMaxAttempts) break;
    // Doubles each time: 1000 ms after attempt 1, 2000 ms after attempt 2. The last attempt has
    // already left the loop.
    const auto pause = kFirstPause * (1 << (attempt - 1));
    // Clamped at zero so that a clock that steps back cannot lengthen the budget.
    const auto elapsed = std::max(clock.now() - start, Clock::Duration::zero());
    // With refusals that take 3 s each, the first gives 3 + 1 = 4 s and goes on; the second ends
    // at 7 s, and 7 + 2 = 9 s exceeds 8 s, so there is no third attempt.
    if (elapsed + pause > kConnectBudget) {
      ble_log_warn("Connect budget exhausted \u2014 stopping retries");
      break;
    }
    co_await clock.sleep_for(pause);
  }
  co_return last_error;
}

}  // namespace

Task<BleResult<void>> connect_device(BleState::Locked& state, const std::string& device_id) {
  ble_log_info(fmt::format("Connecting to device: {}", device_id));
  auto& record = state.record();
  auto& clock = state.clock();
  if (!record.adapter) co_return tl::unexpected(BleError::not_initialized());
  auto adapter = record.adapter;

  // Searches only what the adapter lists and starts no scan, so a device the adapter does not list
  // ends as DeviceNotFound.
  auto known = co_await with_ble_timeout(clock, kListSecs, adapter->peripherals());
  if (!known) co_return tl::unexpected(std::move(known.error()));
  std::shared_ptr<BlePeripheral> peripheral;
  for (auto& candidate : *known) {
    // An exact text comparison: an id that differs only in letter case does not match.
    if (candidate->address().to_string() == device_id) {
      peripheral = std::move(candidate);
      break;
    }
  }
  // Lets go of the other peripherals before the long connection steps.
  known->clear();
  if (!peripheral) co_return tl::unexpected(BleError::device_not_found(device_id));

  if (auto failure = co_await connect_with_retries(clock, *peripheral)) {
    ble_log_error(fmt::format("Connection failed after retries: {}", *failure));
    co_return tl::unexpected(BleError::connection_failed(kReportedRetries, std::move(*failure)));
  }

  // Has to finish before the cache is filled, which reads the services found here.
  auto discovered =
      co_await with_ble_timeout(clock, kDiscoverSecs, peripheral->discover_services());
  if (!discovered) {
    ble_log_warn(fmt::format("discover_services failed ({}); tearing down link",
                             discovered.error().display()));
    co_await ignore_within(clock, kTeardownSecs, peripheral->disconnect());
    co_return tl::unexpected(std::move(discovered.error()));
  }

  auto cached = cache_characteristics(record.characteristic_cache, record.provisioning_service_uuid,
                                      *peripheral);
  if (!cached) {
    ble_log_warn(fmt::format("characteristic cache failed ({}); tearing down link",
                             cached.error().display()));
    // The link is up but unusable without its characteristics, so it is closed. The disconnect's
    // own outcome is dropped and the caching error is returned.
    co_await ignore_within(clock, kTeardownSecs, peripheral->disconnect());
    co_return tl::unexpected(std::move(cached.error()));
  }

  // A peripheral recorded before is let go without a disconnect request.
  record.connected_peripheral = std::move(peripheral);
  ble_log_info("Device connected successfully");
  co_return BleResult<void>{};
}

Task<void> disconnect_device(BleState::Locked& state) {
  auto& record = state.record();
  if (!record.connected_peripheral) co_return;
  ble_log_info("Disconnecting...");
  co_await ignore_within(state.clock(), kDisconnectSecs, record.connected_peripheral->disconnect());
  // Cleared even when the disconnect failed or timed out, so the record is free for a new
  // connection either way.
  record.connected_peripheral.reset();
  record.characteristic_cache.clear();
}

Task<bool> verify_connection(BleState::Locked& state) {
  auto& record = state.record();
  if (!record.connected_peripheral) co_return false;
  auto connected = co_await within(state.clock(), saturating_seconds(kLinkCheckSecs),
                                   record.connected_peripheral->is_connected());
  // Three conditions in turn: the answer came in time, the stack reported no error, and the link
  // is up. Missing one of them counts as a lost link.
  if (connected && *connected && **connected) co_return true;
  ble_log_warn("Link check failed \u2014 clearing stale connection");
  // Only the record is cleared; no disconnect request is sent.
  record.connected_peripheral.reset();
  record.characteristic_cache.clear();
  co_return false;
}

}  // namespace orvik::provisioning
