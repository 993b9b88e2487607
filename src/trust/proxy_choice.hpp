#pragma once
// The user's proxy choice ("system", "manual" or "direct"), kept in proxy.json in the
// application's settings folder, and its application to the process's proxy state
// (base/proxy_env.hpp: HTTP_PROXY, HTTPS_PROXY, NO_PROXY and their lower-case twins), from
// which every HTTP client and child process of the program takes its proxy, and to the webviews.
#include <tl/expected.hpp>

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/proxy_env.hpp"
#include "platform/secret_store.hpp"
#include "platform/system_proxy_settings.hpp"

namespace orvik::trust {

struct ProxyOverride {
  std::string mode = "system";  // compared byte for byte; anything but "manual"/"direct" is system
  std::string url;              // the manual proxy address
  std::string no_proxy;         // "noProxy": the user's exceptions as typed

  bool operator==(const ProxyOverride&) const = default;
};

// The proxy variables the process was started with: each upper-case name, else its lower-case
// form; a value counts only when it is valid UTF-8 and not empty.
struct InheritedProxyEnv {
  std::optional<std::string> http;
  std::optional<std::string> https;
  std::optional<std::string> no_proxy;

  bool any() const { return http || https || no_proxy; }
  bool operator==(const InheritedProxyEnv&) const = default;
};

// What one application of a choice put into the proxy state.
struct EffectiveProxy {
  std::string no_proxy;
  std::optional<std::string> http;
  std::optional<std::string> https;

  bool operator==(const EffectiveProxy&) const = default;
};

// The proxy setting a webview is created with; nothing means "follow the system".
struct WebviewProxy {
  bool direct = false;              // no proxy at all
  std::string proxy_url;            // otherwise: every request goes through this proxy,
  std::vector<std::string> bypass;  // except to these hosts (no-proxy entries)

  bool operator==(const WebviewProxy&) const = default;
};

// The folder of the application's own settings: $XDG_CONFIG_HOME/<identifier>.
std::optional<std::filesystem::path> app_settings_dir(std::string_view identifier);

std::optional<std::filesystem::path> proxy_override_path(std::string_view identifier);

// Never fails: a missing or malformed file gives the default choice. The password of a manual
// address comes back from the secret store.
ProxyOverride load_proxy_override(std::string_view identifier,
                                  platform::SecretStore& secrets = platform::secret_store());

// Writes proxy.json (0600, in a 0700 folder) by atomic replacement, without the password of the
// address, which goes to the secret store instead (or is deleted there when the address has
// none). On failure the previous file and secret stay as they were. The Italian error texts are
// for the user.
tl::expected<void, std::string> save_proxy_override(
    std::string_view identifier, const ProxyOverride& choice,
    platform::SecretStore& secrets = platform::secret_store());

// The normalised manual proxy address, or the Italian reason it is refused. The login, read by
// base's one rule (base/web_url.hpp: up to the address's last "@", any characters), comes back
// percent-encoded in full (CORP\jdoe:a#b gives CORP%5Cjdoe:a%23b), so that the URL parser that
// checks it, libcurl, which uses it, and the children that inherit it read the same user,
// password and host. A login the HTTP client could not send is refused.
tl::expected<std::string, std::string> validate_proxy_settings(std::string_view url);

std::optional<std::string> normalize_proxy_url(std::string_view text);

// Windows-style and Unix-style exception lists in one no-proxy list joined by ",", always
// ending with the three local entries.
std::string normalize_no_proxy_list(std::string_view text);

// The inherited proxy variables as the process environment holds them now.
InheritedProxyEnv read_inherited_proxy_env();
// The first call takes read_inherited_proxy_env() for the whole process; later calls return it.
// Start-up makes that first call before anything changes the variables.
const InheritedProxyEnv& snapshot_inherited_proxy_env();

// Restores the inherited state and applies the choice on top of it, all three variables in one
// step under the proxy state's lock; concurrent applications run one after the other.
EffectiveProxy apply_proxy_environment(
    const ProxyOverride& choice,
    platform::SystemProxySettings& system = platform::system_proxy_settings());
// The same from a given inherited state instead of the process snapshot.
EffectiveProxy apply_proxy_environment(const ProxyOverride& choice,
                                       const InheritedProxyEnv& inherited,
                                       platform::SystemProxySettings& system);

// Changes the process's proxy state in one step, under the lock the applications above hold, so
// that no concurrent application is lost.
void update_proxy_environment(const std::function<void(base::ProxyEnv&)>& change);

// The stored choice as a webview proxy setting: direct mode gives no proxy, manual mode with an
// address gives that proxy and its exceptions, anything else nothing.
std::optional<WebviewProxy> webview_proxy_browser_args(
    std::string_view identifier, platform::SecretStore& secrets = platform::secret_store());
std::optional<WebviewProxy> webview_proxy_for(const ProxyOverride& choice);

// A proxy address safe to log: user and password become "***" ("http://***@host:3128");
// "none" for no address.
std::string redact_proxy_url(const std::optional<std::string>& url);

// What a password shows as in the answers to the page.
inline constexpr std::string_view kMaskedPassword = "***";
// A proxy address for the page: the user name stays, so that the page can show the login it
// saved, and a password becomes kMaskedPassword.
std::string mask_proxy_password(std::string_view url);
// An address whose password is kMaskedPassword, as the page got it back, keeps the stored
// password when it names the stored user and proxy; any other address comes back unchanged.
std::string keep_masked_password(std::string_view identifier, const std::string& url,
                                 platform::SecretStore& secrets = platform::secret_store());

// The start-up's proxy steps in their order: the inherited snapshot, the stored choice, its
// application, and the "native_http proxy configured ..." line on standard error.
EffectiveProxy configure_startup_proxy(std::string_view identifier);
// The same, handing back the stored choice it loaded (for the webviews, without a second read).
EffectiveProxy configure_startup_proxy(std::string_view identifier, ProxyOverride& loaded);

}  // namespace orvik::trust
