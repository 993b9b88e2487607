#pragma once
// The current user's desktop proxy configuration, in the four values the proxy code works with
// (a static proxy switch, the proxy address list, the bypass list and a PAC address).
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

namespace orvik::platform {

struct InternetSettings {
  bool proxy_enable = false;    // a static proxy is in use
  std::string proxy_server;     // "host:port", or "http=host:port;https=host:port"
  std::string proxy_override;   // bypass entries separated by ";"
  std::string auto_config_url;  // the PAC script address, "" when none

  bool operator==(const InternetSettings&) const = default;
};

class SystemProxySettings {
 public:
  virtual ~SystemProxySettings() = default;
  // Nothing when the settings cannot be read at all.
  virtual std::optional<InternetSettings> read() = 0;
};

// GSettings org.gnome.system.proxy from the default settings backend: mode "manual" turns on
// the static proxy built from the http and https hosts (with use-same-proxy, the http host also
// stands for https when that has none), mode "auto" gives its autoconfig-url,
// and ignore-hosts becomes the bypass list whatever the mode. Nothing when the schema is not
// installed.
SystemProxySettings& system_proxy_settings();

// The same reading from a GSettings key file (the format of the "keyfile" backend, groups named
// after the schema paths such as [system/proxy]), for tests and diagnostics.
std::unique_ptr<SystemProxySettings> gsettings_keyfile_proxy_settings(std::filesystem::path file);

}  // namespace orvik::platform
