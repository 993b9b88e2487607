/*
 * Hands out exclusive access to one shared Bluetooth record and supplies the helpers that commands
 * use to wait and log. lock() suspends until the mutex is free, then returns a Locked that carries
 * the guard together with pointers into this object, so the BleState must outlive each Locked it
 * gives out. Stack operations go through with_ble_timeout, which turns a count of seconds into a
 * saturated clock duration, races the operation against it, and reports a timeout or a stack
 * failure as one error type.
 */
#include "provisioning/ble_state.hpp"

#include <fmt/format.h>

#include "base/json.hpp"
#include "base/log.hpp"
#include "provisioning/ble_wait.hpp"

namespace orvik::provisioning {

using base::async::Clock;

BleState::BleState(std::shared_ptr<BleCentral> central, Clock& clock)
    : central_(std::move(central)), clock_(clock) {}

BleState::~BleState() = default;

Task<BleState::Locked> BleState::lock() {
  auto guard = co_await mutex_.lock();
  co_return Locked(std::move(guard), record_, *central_, clock_);
}

void ble_log_info(std::string_view message) {
  base::log::tagged_out(fmt::format("[BLE] {}", message));
}
void ble_log_warn(std::string_view message) {
  base::log::tagged_err(fmt::format("[BLE:WARN] {}", message));
}
void ble_log_error(std::string_view message) {
  base::log::tagged_err(fmt::format("[BLE:ERROR] {}", message));
}

// Text that is not JSON, JSON that is not an object, and an empty object all give the size alone.
// For example, {"status":"ok"} gives "15 bytes (members status)". Member names reach the log
// unchanged, so only the values are withheld.
std::string reply_outline(std::string_view reply) {
  std::string out = fmt::format("{} bytes", reply.size());
  auto parsed = base::parse_json(reply);
  if (!parsed || !parsed->is_object() || parsed->empty()) return out;
  std::string names;
  for (const auto& [name, value] : parsed->items()) {
    if (!names.empty()) names += ", ";
    names += name;
  }
  return fmt::format("{} (members {})", out, names);
}

Clock::Duration saturating_seconds(std::uint64_t seconds) {
  using Sec = std::chrono::duration<std::int64_t>;
  constexpr auto kMax = std::chrono::duration_cast<Sec>(Clock::Duration::max()).count();
  // Compared as unsigned before the cast, because a count beyond the signed 64-bit range could
  // turn negative and become a limit already passed. On a 64-bit nanosecond clock kMax is
  // 9223372036, so 10000000000 seconds gives the longest duration.
  if (seconds >= static_cast<std::uint64_t>(kMax)) return Clock::Duration::max();
  return std::chrono::duration_cast<Clock::Duration>(Sec(static_cast<std::int64_t>(seconds)));
}

Clock::Duration saturating_millis(std::uint64_t millis) {
  using Ms = std::chrono::duration<std::int64_t, std::milli>;
  constexpr auto kMax = std::chrono::duration_cast<Ms>(Clock::Duration::max()).count();
  if (millis >= static_cast<std::uint64_t>(kMax)) return Clock::Duration::max();
  return std::chrono::duration_cast<Clock::Duration>(Ms(static_cast<std::int64_t>(millis)));
}

// The body lives in this source file, so a new T also needs an instantiation line at the end, or
// callers elsewhere fail to link.
template <class T>
Task<BleResult<T>> with_ble_timeout(Clock& clock, std::uint64_t seconds,
                                    Task<PlatformResult<T>> operation) {
  auto outcome = co_await within(clock, saturating_seconds(seconds), std::move(operation));
  // Two layers are unpacked: the outer one is empty when the limit passed first, the inner one
  // holds the stack's own error. The outer must be tested before the inner is touched.
  if (!outcome) co_return tl::unexpected(BleError::timeout());
  if (!*outcome) co_return tl::unexpected(map_platform_error(std::move(outcome->error())));
  if constexpr (std::is_void_v<T>) {
    co_return BleResult<void>{};
  } else {
    co_return BleResult<T>(std::move(**outcome));
  }
}

Task<void> ignore_within(Clock& clock, std::uint64_t seconds,
                         Task<PlatformResult<void>> operation) {
  (void)co_await within(clock, saturating_seconds(seconds), std::move(operation));
}

// The value kinds the provisioning commands run through the limit.
template Task<BleResult<void>> with_ble_timeout(Clock&, std::uint64_t, Task<PlatformResult<void>>);
template Task<BleResult<bool>> with_ble_timeout(Clock&, std::uint64_t, Task<PlatformResult<bool>>);
template Task<BleResult<std::string>> with_ble_timeout(Clock&, std::uint64_t,
                                                       Task<PlatformResult<std::string>>);
template Task<BleResult<PeripheralList>> with_ble_timeout(Clock&, std::uint64_t,
                                                          Task<PlatformResult<PeripheralList>>);
template Task<BleResult<std::optional<PeripheralProperties>>> with_ble_timeout(
    Clock&, std::uint64_t, Task<PlatformResult<std::optional<PeripheralProperties>>>);
template Task<BleResult<std::unique_ptr<BleManager>>> with_ble_timeout(
    Clock&, std::uint64_t, Task<PlatformResult<std::unique_ptr<BleManager>>>);
template Task<BleResult<std::vector<std::shared_ptr<BleAdapter>>>> with_ble_timeout(
    Clock&, std::uint64_t, Task<PlatformResult<std::vector<std::shared_ptr<BleAdapter>>>>);
template Task<BleResult<std::unique_ptr<NotificationStream>>> with_ble_timeout(
    Clock&, std::uint64_t, Task<PlatformResult<std::unique_ptr<NotificationStream>>>);

}  // namespace orvik::provisioning
