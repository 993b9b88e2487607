/*
 * Returns the proxy settings a test supplied and counts how often they were asked for. It has no
 * lock, so calls must not overlap.
 */
#pragma once
// A SystemProxySettings that answers what the test put in.
#include <optional>

#include "platform/system_proxy_settings.hpp"

namespace orvik::platform {

class FakeSystemProxySettings : public SystemProxySettings {
 public:
  FakeSystemProxySettings() = default;
  explicit FakeSystemProxySettings(std::optional<InternetSettings> settings)
      : settings_(std::move(settings)) {}

  void set(std::optional<InternetSettings> settings) { settings_ = std::move(settings); }
  int reads() const { return reads_; }

  std::optional<InternetSettings> read() override {
    // Reads that return no settings count as well.
    ++reads_;
    return settings_;
  }

 private:
  std::optional<InternetSettings> settings_;
  int reads_ = 0;
};

}  // namespace orvik::platform
