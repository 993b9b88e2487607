#pragma once
// An in-process Bluetooth LE stack with one or more Kelvo appliances on it, for the provisioning
// tests. The appliance side speaks the provisioning protocol as the appliance does: a GATT
// service "ffffffff-ffff-ffff-ffff-fffffffffff0" whose characteristics take a JSON request by
// write-with-response and answer with notifications on the same characteristic, possibly in
// several pieces; a refusal starts with "ERROR:". Every stack step can be delayed, made to
// fail with a text, or made to hang, all on the test's manual clock.
#include <chrono>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/async/clock.hpp"
#include "provisioning/ble_central.hpp"

namespace orvik::provisioning::testing {

using base::async::Clock;
using Duration = Clock::Duration;
using TimePoint = Clock::TimePoint;

// How one stack step behaves.
struct Step {
  enum class Kind { Ok, Fail, Hang };
  Kind kind = Kind::Ok;
  Duration delay{};
  std::string error;

  static Step ok(Duration delay = {}) { return {Kind::Ok, delay, {}}; }
  static Step fail(std::string text, Duration delay = {}) {
    return {Kind::Fail, delay, std::move(text)};
  }
  static Step hang() { return {Kind::Hang, {}, {}}; }
};

// The UUID texts of the appliance's service, written out here on their own.
namespace appliance {
inline constexpr const char* kService = "ffffffff-ffff-ffff-ffff-fffffffffff0";
inline constexpr const char* kWifiCredentials = "ffffffff-ffff-ffff-ffff-fffffffffff1";
inline constexpr const char* kWifiList = "ffffffff-ffff-ffff-ffff-fffffffffff3";
inline constexpr const char* kIpAddress = "ffffffff-ffff-ffff-ffff-fffffffffff4";
inline constexpr const char* kChangeWifi = "ffffffff-ffff-ffff-ffff-fffffffffff5";
inline constexpr const char* kNetworkInfo = "ffffffff-ffff-ffff-ffff-fffffffffff6";
inline constexpr const char* kIpConfig = "ffffffff-ffff-ffff-ffff-fffffffffff7";
inline constexpr const char* kDeviceName = "ffffffff-ffff-ffff-ffff-fffffffffff8";
inline constexpr const char* kHostname = "ffffffff-ffff-ffff-ffff-fffffffffff9";
}  // namespace appliance

// A UUID from its hyphenated text (the fake's own parser).
Uuid uuid_of(const std::string& text);

// One piece of a reply: sent `after` the previous piece (the first: after the write's
// acknowledgement).
struct Chunk {
  Duration after{};
  std::string bytes;
};

struct FakeEnv {
  Clock& clock;
};

class FakeDevice final : public BlePeripheral, public std::enable_shared_from_this<FakeDevice> {
 public:
  FakeDevice(FakeEnv env, BleAddress address);
  ~FakeDevice() override;

  // --- What the device advertises and publishes.
  std::optional<PeripheralProperties> advert;  // nullopt: the stack holds no properties
  Step properties_step;
  // Services published after a discovery; an appliance by default.
  std::vector<GattService> published;
  static std::vector<GattService> appliance_services();

  // --- Link behaviour. Attempts are taken from the front; `connect_default` afterwards.
  std::deque<Step> connect_attempts;
  Step connect_default;
  Step disconnect_step;
  Step is_connected_step;
  Step discover_step;
  Step subscribe_step;
  Step notifications_step;
  // Writes take their step from the front of `write_steps`, then `write_step`.
  std::deque<Step> write_steps;
  Step write_step;
  Step unsubscribe_step;
  Step read_step;
  bool link_up = false;

  // --- The appliance. Scripted replies per characteristic, used one per write, in order;
  // then `answer`, when it gives one; otherwise the appliance answers by itself (see
  // reply_for). A write to the device name characteristic is kept in `values`, unanswered.
  std::map<std::string, std::deque<std::vector<Chunk>>> scripted_replies;
  std::function<std::optional<std::vector<Chunk>>(const std::string& uuid,
                                                  const std::string& request)>
      answer;
  std::string wifi_reply = R"({"status":"connecting"})";
  Duration reply_delay = std::chrono::milliseconds(200);
  std::map<std::string, std::string> values;  // read characteristic values
  // Notifications already waiting when a stream opens (late replies to an earlier request).
  std::vector<std::pair<std::string, std::string>> backlog_on_open;

  // --- What happened, with the manual clock's time.
  struct Write {
    std::string uuid;
    std::string bytes;
    TimePoint at;
  };
  std::vector<Write> writes;
  std::vector<TimePoint> connect_calls;
  std::vector<TimePoint> disconnect_calls;
  std::vector<std::string> subscribe_calls;
  std::vector<std::string> unsubscribe_calls;
  std::size_t open_streams() const;

  // Sends a notification now to every open stream (a stray or late one, for instance).
  void notify(const std::string& uuid, std::string bytes);
  // The link goes down: open streams end.
  void drop_link();

  // --- BlePeripheral
  BleAddress address() const override { return address_; }
  Task<PlatformResult<std::optional<PeripheralProperties>>> properties() override;
  Task<PlatformResult<void>> connect() override;
  Task<PlatformResult<void>> disconnect() override;
  Task<PlatformResult<bool>> is_connected() override;
  Task<PlatformResult<void>> discover_services() override;
  std::vector<GattService> services() const override { return discovered_; }
  Task<PlatformResult<void>> subscribe(const GattCharacteristic& characteristic) override;
  Task<PlatformResult<void>> unsubscribe(const GattCharacteristic& characteristic) override;
  Task<PlatformResult<std::unique_ptr<NotificationStream>>> notifications() override;
  Task<PlatformResult<void>> write(const GattCharacteristic& characteristic,
                                   std::string value) override;
  Task<PlatformResult<std::string>> read(const GattCharacteristic& characteristic) override;

 private:
  struct Hub;
  // What the appliance answers to one request when nothing is scripted.
  std::vector<Chunk> reply_for(const std::string& uuid, const std::string& request) const;
  Task<void> send_reply(std::string uuid, std::vector<Chunk> chunks);

  FakeEnv env_;
  BleAddress address_;
  std::vector<GattService> discovered_;
  std::shared_ptr<Hub> hub_;
};

class FakeAdapter final : public BleAdapter {
 public:
  explicit FakeAdapter(FakeEnv env) : env_(env) {}

  std::vector<std::shared_ptr<FakeDevice>> devices;  // what the adapter knows, in its order
  Step start_scan_step;
  Step stop_scan_step;
  Step peripherals_step;

  struct Scan {
    std::vector<std::string> filter;
    TimePoint started;
    std::optional<TimePoint> stopped;
  };
  std::vector<Scan> scans;
  std::size_t peripheral_listings = 0;
  // Called when a scan starts (devices heard only during that scan are added here).
  std::function<void(const Scan&)> on_start_scan;

  Task<PlatformResult<void>> start_scan(std::vector<Uuid> service_filter) override;
  Task<PlatformResult<void>> stop_scan() override;
  Task<PlatformResult<PeripheralList>> peripherals() override;

 private:
  FakeEnv env_;
};

class FakeStack final : public BleCentral {
 public:
  explicit FakeStack(FakeEnv env) : env_(env) {}

  std::vector<std::shared_ptr<FakeAdapter>> adapters;
  Step manager_step;
  Step adapters_step;
  std::size_t managers_created = 0;

  Task<PlatformResult<std::unique_ptr<BleManager>>> create_manager() override;

 private:
  FakeEnv env_;
};

// Runs one scripted step on the clock: waits its delay (or for ever), then succeeds with
// `value` or fails with its text.
template <class T>
Task<PlatformResult<T>> run_step(Clock& clock, Step step, T value) {
  if (step.kind == Step::Kind::Hang) co_await clock.sleep_for(std::chrono::hours(24 * 365));
  if (step.delay > Duration::zero()) co_await clock.sleep_for(step.delay);
  if (step.kind == Step::Kind::Fail) co_return tl::unexpected(PlatformError{step.error});
  co_return PlatformResult<T>(std::move(value));
}
Task<PlatformResult<void>> run_step(Clock& clock, Step step);

}  // namespace orvik::provisioning::testing
