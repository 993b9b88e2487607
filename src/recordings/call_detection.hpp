#pragma once
// Call detection: which applications hold the microphone, told from the microphone consent
// store, and "call-started" / "call-ended" when it goes from free to held and back, from one
// background thread that probes every few seconds while detection is on.
#include <tl/expected.hpp>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/json_fwd.hpp"
#include "platform/microphone_consent.hpp"

namespace orvik::recordings {

struct MicHolder {
  std::string label;
  std::string provider;

  bool operator==(const MicHolder&) const = default;
};

// The label of a consent entry's name: the executable's name for one outside a package ("#"
// separates its path), else the package name before its publisher id.
std::string consent_label(std::string_view name);
std::string_view classify_call_provider(std::string_view name);
std::optional<std::uint64_t> read_consent_timestamp(const platform::ConsentEntry& entry,
                                                    const std::string& value_name);
// The provider and label of the first holder that is not "generic", else of the first.
std::pair<std::string, std::optional<std::string>> pick_primary_holder(
    const std::vector<MicHolder>& holders);

// The holders now, in the order found; entries of process `own_pid` are left out, so that our
// own recording is never taken for a call.
tl::expected<std::vector<MicHolder>, std::string> probe_microphone_holders(
    platform::MicrophoneConsentStore& store, int own_pid);

// Delivers "call-started" / "call-ended" to every window; what it cannot deliver it drops.
using CallEventSink = std::function<void(std::string_view event, const base::Json& payload)>;

struct CallDetectionTimings {
  // Wall-clock milliseconds since the UNIX epoch.
  std::function<std::uint64_t()> now_ms;
  // The wait after each probe of the detection thread.
  std::function<void()> period_sleep;
};

class CallDetection {
 public:
  CallDetection(std::shared_ptr<platform::MicrophoneConsentStore> store,
                CallDetectionTimings timings = {}, int own_pid = -1);
  // The process's own, on the Linux store.
  static const std::shared_ptr<CallDetection>& shared();

  // Starts the detection thread unless it runs.
  void start(CallEventSink events);
  // The thread ends at its next wake-up.
  void stop();
  // One probe now, stored; the status after it.
  base::OrderedJson probe();
  base::OrderedJson snapshot() const;

 private:
  using Probe = tl::expected<std::vector<MicHolder>, std::string>;
  void update_call_status(const Probe& result);
  void record_call_transition(bool in_call, std::optional<std::string> provider);
  static void run(std::shared_ptr<CallDetection> self, CallEventSink events,
                  std::uint64_t generation);

  std::shared_ptr<platform::MicrophoneConsentStore> store_;
  CallDetectionTimings timings_;
  int own_pid_;
  std::atomic<bool> running_{false};
  std::atomic<std::uint64_t> generation_{0};
  std::weak_ptr<CallDetection> self_;

  mutable std::mutex mutex_;
  bool mic_in_use_ = false;
  std::vector<MicHolder> holders_;
  bool in_call_ = false;
  std::optional<std::uint64_t> scanned_at_;
  std::optional<std::string> last_error_;
  std::optional<std::uint64_t> last_call_at_;
  std::optional<std::string> last_call_provider_;

  friend std::shared_ptr<CallDetection> make_call_detection(
      std::shared_ptr<platform::MicrophoneConsentStore>, CallDetectionTimings, int);
};

// Made through here, so that its thread can hold it.
std::shared_ptr<CallDetection> make_call_detection(
    std::shared_ptr<platform::MicrophoneConsentStore> store, CallDetectionTimings timings = {},
    int own_pid = -1);

}  // namespace orvik::recordings
