#pragma once
// Which proxy the desktop's proxy configuration names for one address, and its application to
// the process's proxy state. A static proxy is matched against the bypass list here (with the
// desktop's own rules for it); a proxy auto-configuration script is fetched and asked about
// each address, in a child process (pacparser's `pactester`) with a time bound, so that a
// script that hangs or crashes costs only that child.
#include <boost/asio/awaitable.hpp>
#include <tl/expected.hpp>

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include "base/web_url.hpp"
#include "platform/system_proxy_settings.hpp"
#include "trust/system_proxy.hpp"

namespace orvik::trust {

struct ProxyResolutionOptions {
  platform::SystemProxySettings* system = nullptr;  // none: platform::system_proxy_settings()
  const InheritedProxyEnv* inherited = nullptr;     // none: snapshot_inherited_proxy_env()
  std::string pac_evaluator = "pactester";
  // Fetching the script and asking it, together.
  std::chrono::milliseconds timeout{5000};
  std::size_t max_pac_bytes = 1u << 20;
};

// Whether a bypass list (entries separated by ";" or ",") sends the URL's host direct: "*";
// host names with an optional "*." or "." in front, matching the name and every name below it
// (ASCII case ignored); IP addresses and CIDR ranges, matching IP-literal hosts; any of these
// with ":port", matching only that port.
bool proxy_bypassed(std::string_view bypass_list, const base::WebUrl& url);

// The answer for `url` under the stored choice of `identifier`; fails only on a bad address in
// system mode. A direct answer adds the host to NO_PROXY; a static proxy becomes HTTP_PROXY and
// HTTPS_PROXY (each scheme its own), and a proxy that a PAC script names becomes both.
boost::asio::awaitable<tl::expected<ProxyDetection, std::string>> resolve_system_proxy(
    std::string identifier, std::string url, ProxyResolutionOptions options = {});

}  // namespace orvik::trust
