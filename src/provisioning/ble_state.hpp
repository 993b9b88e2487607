#pragma once
// The process-wide Bluetooth provisioning record and its lock. Every provisioning command takes
// the lock exclusively for its whole run, radio waits included, so the commands run strictly
// one at a time in the order they asked (the lock is FIFO).
#include <cstdint>
#include <memory>
#include <optional>
#include <string_view>

#include "base/async/clock.hpp"
#include "base/async/mutex.hpp"
#include "provisioning/ble_central.hpp"
#include "provisioning/ble_error.hpp"

namespace orvik::provisioning {

struct BleRecord {
  std::shared_ptr<BleAdapter> adapter;
  std::shared_ptr<BlePeripheral> connected_peripheral;
  CharacteristicCache characteristic_cache;
  std::optional<Uuid> provisioning_service_uuid;
};

class BleState {
 public:
  // `clock` must outlive the state; the real clock unless a test swaps it.
  explicit BleState(std::shared_ptr<BleCentral> central,
                    base::async::Clock& clock = base::async::system_clock());
  ~BleState();
  BleState(const BleState&) = delete;
  BleState& operator=(const BleState&) = delete;

  // Exclusive access to the record while it is alive. Destroying it (also when the command's
  // task is abandoned) releases the lock.
  class Locked {
   public:
    Locked(Locked&&) noexcept = default;
    Locked& operator=(Locked&&) noexcept = default;

    BleRecord& record() { return *record_; }
    BleCentral& central() { return *central_; }
    base::async::Clock& clock() { return *clock_; }

   private:
    friend class BleState;
    Locked(base::async::AsyncMutex::Guard guard, BleRecord& record, BleCentral& central,
           base::async::Clock& clock)
        : guard_(std::move(guard)), record_(&record), central_(&central), clock_(&clock) {}

    base::async::AsyncMutex::Guard guard_;
    BleRecord* record_;
    BleCentral* central_;
    base::async::Clock* clock_;
  };

  Task<Locked> lock();

 private:
  std::shared_ptr<BleCentral> central_;
  base::async::Clock& clock_;
  base::async::AsyncMutex mutex_;
  BleRecord record_;
};

// Diagnostic lines of the subsystem: "[BLE] " on standard output, "[BLE:WARN] " and
// "[BLE:ERROR] " on standard error.
void ble_log_info(std::string_view message);
void ble_log_warn(std::string_view message);
void ble_log_error(std::string_view message);

// A reply as the log shows it when it may repeat what was sent (a pass phrase): its size, and
// for a JSON object its member names ("42 bytes (members message, status)"), never a value.
std::string reply_outline(std::string_view reply);

// Runs one stack operation under a limit of whole seconds: Timeout when the limit passes first
// (the operation is abandoned), the mapped error when the stack fails.
template <class T>
Task<BleResult<T>> with_ble_timeout(base::async::Clock& clock, std::uint64_t seconds,
                                    Task<PlatformResult<T>> operation);

// The same limit for an operation whose outcome does not matter (teardown disconnects,
// unsubscriptions).
Task<void> ignore_within(base::async::Clock& clock, std::uint64_t seconds,
                         Task<PlatformResult<void>> operation);

// A whole-second count as a clock duration, saturated instead of overflowing.
base::async::Clock::Duration saturating_seconds(std::uint64_t seconds);
// The same for milliseconds.
base::async::Clock::Duration saturating_millis(std::uint64_t millis);

}  // namespace orvik::provisioning
