#pragma once
// The application context the framework is built from: the compiled configuration, the
// frontend assets, the default window icon, the package information and the command authority.
// The program fills it once at start and hands it to Builder::build, which takes it over.
#include <tl/expected.hpp>

#include <array>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/json.hpp"
#include "framework/fwd.hpp"
#include "framework/types.hpp"

namespace orvik::framework {

// The proxy a window's webview is created with. Other engines take it as browser switches;
// here it is a setting of its own that the backend applies to the webview's network session.
struct WebviewProxyConfig {
  bool direct = false;              // no proxy at all
  std::string url;                  // otherwise every request goes through this proxy,
  std::vector<std::string> bypass;  // except to these hosts

  friend bool operator==(const WebviewProxyConfig&, const WebviewProxyConfig&) = default;
};

// One window definition. Sizes and positions are logical pixels.
struct WindowConfig {
  std::string label = "main";
  bool create = true;  // built by the framework itself before the setup hook runs
  // A page of the application's content ("index.html") or an external URL.
  std::string url = "index.html";
  std::string title = "app";
  double width = 800;
  double height = 600;
  std::optional<double> min_width;
  std::optional<double> min_height;
  std::optional<double> max_width;
  std::optional<double> max_height;
  std::optional<double> x;
  std::optional<double> y;
  bool center = false;
  bool resizable = true;
  bool maximizable = true;
  bool minimizable = true;
  bool closable = true;
  bool maximized = false;
  bool fullscreen = false;
  bool visible = true;
  bool focus = true;
  bool focusable = true;
  bool decorations = true;
  bool transparent = false;
  bool shadow = true;
  bool always_on_top = false;
  bool always_on_bottom = false;
  bool skip_taskbar = false;
  bool visible_on_all_workspaces = false;
  bool content_protected = false;
  std::optional<std::string> parent;
  std::optional<std::string> theme;  // "light" or "dark"; none follows the system
  std::optional<std::array<std::uint8_t, 4>> background_color;
  std::optional<std::string> user_agent;
  std::optional<std::string> additional_browser_args;
  // None: the webview follows the system's proxy settings.
  std::optional<WebviewProxyConfig> webview_proxy;
  bool drag_drop_enabled = true;
  bool incognito = false;
  std::optional<std::string> data_directory;
  std::optional<bool> devtools;
  bool zoom_hotkeys_enabled = false;
  bool browser_extensions_enabled = false;
  bool use_https_scheme = false;
  bool javascript_disabled = false;
};

struct AssetProtocolConfig {
  bool enable = false;
  // Path patterns ("$APPDATA/**", absolute globs) the asset protocol may serve.
  std::vector<std::string> scope;
  std::vector<std::string> scope_deny;
};

struct SecuritySettings {
  // The content-security policy sent with every HTML page of the application's content.
  std::optional<std::string> csp;
  // Directives that must go out exactly as configured, without hash sources appended.
  std::vector<std::string> csp_exempt_directives;
  AssetProtocolConfig asset_protocol;
  bool freeze_prototype = false;
  Headers headers;  // extra response headers of the application protocol
};

struct ApplicationConfig {
  std::string product_name;
  std::string version;
  std::string identifier;
  std::vector<WindowConfig> windows;
  SecuritySettings security;
  // Plugin name to that plugin's settings; a plugin without an entry gets null.
  std::map<std::string, Json> plugins;
  // The program's own settings by name (the tunnel's STUN server, say), for the parts of the
  // program that read them.
  std::map<std::string, std::string> settings;

  const WindowConfig* find_window(std::string_view label) const;
};

struct SemanticVersion {
  std::uint64_t major = 0;
  std::uint64_t minor = 0;
  std::uint64_t patch = 0;
  std::string pre_release;
  std::string build;

  // "MAJOR.MINOR.PATCH[-pre][+build]", numbers without leading zeros.
  static tl::expected<SemanticVersion, std::string> parse(std::string_view text);
  std::string to_string() const;
};

struct PackageInfo {
  std::string name;
  SemanticVersion version;
  std::string authors;
  std::string description;
  std::string package_name;
};

// A content-security-policy hash source ("'sha256-...'") recorded for a script or a style.
struct CspHashSource {
  enum class Kind { Script, Style };
  Kind kind = Kind::Script;
  std::string text;
};

// The frontend's files, served to the webviews by the application protocol.
class AssetProvider {
 public:
  virtual ~AssetProvider() = default;
  // Called once when the application is built.
  virtual void setup(AppHandle& app);
  // The file's bytes for an asset key ("/index.html"), or nothing.
  virtual std::optional<std::string> get(std::string_view key) const = 0;
  // (key, stored bytes) of every asset; the bytes as stored, not decoded.
  virtual std::vector<std::pair<std::string_view, std::string_view>> entries() const = 0;
  // The hash sources to add to the policy of one HTML page: the global ones, then the page's.
  virtual std::vector<CspHashSource> csp_sources(std::string_view page_key) const = 0;
};

struct AppContext {
  ApplicationConfig config;
  std::unique_ptr<AssetProvider> assets;  // none: the application protocol serves nothing
  std::optional<Image> default_window_icon;
  PackageInfo package_info;
  // Decides every page's call; none admits every call of the application's own content and no
  // call of a remote page.
  std::shared_ptr<const CommandAuthority> authority;
};

}  // namespace orvik::framework
