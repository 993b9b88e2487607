#pragma once
// The desktop's own proxy configuration (platform::SystemProxySettings) as the proxy code reads
// it, and the two records the proxy commands answer with.
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "base/json_fwd.hpp"
#include "platform/system_proxy_settings.hpp"
#include "trust/proxy_choice.hpp"

namespace orvik::trust {

using platform::InternetSettings;

// The http and https proxy URLs of a proxy server value: one address for both, or per-scheme
// entries "http=host:port;https=host:port" (other schemes are ignored).
std::pair<std::optional<std::string>, std::optional<std::string>> parse_proxy_server_value(
    std::string_view value);

// The stored choice beside what is in force.
struct ProxySettingsStatus {
  std::string mode;
  std::string url;
  std::string no_proxy;
  std::optional<std::string> effective_http;
  std::optional<std::string> effective_https;
  std::string effective_no_proxy;
  std::optional<std::string> system_proxy;
  std::optional<std::string> system_bypass;
  bool system_detection = true;
  bool inherited_environment = false;

  bool operator==(const ProxySettingsStatus&) const = default;
};

// How the system proxy was resolved for one address.
struct ProxyDetection {
  std::string mode;  // "direct", "proxy" or "unsupported"
  std::optional<std::string> proxy;
  std::string source;  // "manual", "environment", "registry", "pac" or "none"
  std::optional<std::string> detail;

  bool operator==(const ProxyDetection&) const = default;
};

// Never fails. The effective values come from the process's proxy state.
ProxySettingsStatus read_system_proxy_state(
    const ProxyOverride& choice,
    platform::SystemProxySettings& system = platform::system_proxy_settings());
ProxySettingsStatus read_system_proxy_state(const ProxyOverride& choice,
                                            platform::SystemProxySettings& system,
                                            const InheritedProxyEnv& inherited);

ProxyDetection direct_proxy_detection(std::string_view source,
                                      std::optional<std::string> detail = std::nullopt);

// Compact JSON, members in their fixed order, null for absent values. Proxy addresses go out
// with their passwords masked (mask_proxy_password).
base::OrderedJson to_json(const ProxySettingsStatus& status);
base::OrderedJson to_json(const ProxyDetection& detection);
std::string to_json_text(const ProxySettingsStatus& status);
std::string to_json_text(const ProxyDetection& detection);

}  // namespace orvik::trust
