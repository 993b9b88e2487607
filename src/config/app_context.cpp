#include "config/app_context.hpp"

#include <stdexcept>
#include <string>
#include <utility>

#include "config/build_settings.hpp"
#include "config/command_authority.hpp"
#include "config/identity.hpp"
#include "config/plugin_settings.hpp"
#include "config/security.hpp"

namespace orvik::config {

framework::WindowConfig main_window_config() {
  framework::WindowConfig w;
  w.label = "main";
  w.create = false;
  w.url = "index.html";
  // The title stays the framework's placeholder; the setup hook sets the one shown.
  w.width = 1200;
  w.height = 800;
  w.min_width = 720;
  w.min_height = 560;
  w.center = false;
  w.resizable = true;
  w.maximizable = true;
  w.minimizable = true;
  w.closable = true;
  w.maximized = false;
  w.fullscreen = false;
  w.visible = false;
  w.focus = true;
  w.focusable = true;
  w.decorations = false;
  w.transparent = true;
  w.shadow = false;
  w.always_on_top = false;
  w.always_on_bottom = false;
  w.skip_taskbar = false;
  w.visible_on_all_workspaces = false;
  w.content_protected = false;
  w.drag_drop_enabled = true;
  w.incognito = false;
  w.zoom_hotkeys_enabled = false;
  w.browser_extensions_enabled = false;
  w.use_https_scheme = false;
  w.javascript_disabled = false;
  return w;
}

framework::AppContext build_app_context(std::unique_ptr<framework::AssetProvider> assets) {
  framework::AppContext context;
  framework::ApplicationConfig& config = context.config;
  config.product_name = std::string(PRODUCT_NAME);
  config.version = std::string(VERSION);
  config.identifier = std::string(IDENTIFIER);
  config.windows.push_back(main_window_config());
  config.security = security_settings();
  config.plugins = plugin_settings();
  config.settings[std::string(STUN_SERVER_SETTING)] = std::string(stun_server());
  config.settings[std::string(TUNNEL_UPLINK_RATE_SETTING)] = std::string(tunnel_uplink_rate());

  context.assets = std::move(assets);

  // There is no icon resource in a Linux executable: windows get their icon from the desktop
  // entry, so the context carries no default window icon.

  framework::PackageInfo& package = context.package_info;
  package.name = std::string(PRODUCT_NAME);
  auto version = framework::SemanticVersion::parse(VERSION);
  // The version is a constant of the build; a bad one is a build fault.
  if (!version) throw std::logic_error("invalid application version: " + version.error());
  package.version = std::move(*version);
  package.authors = "";
  package.description = "";
  package.package_name = std::string(PACKAGE_NAME);

  context.authority = command_authority();
  return context;
}

framework::AppContext build_app_context(AssetStore assets) {
  return build_app_context(std::make_unique<AssetStore>(std::move(assets)));
}

framework::AppContext context_thread_body(const AssetTables& frontend) {
  return build_app_context(AssetStore(frontend));
}

framework::AppContext context_thread_body() { return build_app_context(nullptr); }

}  // namespace orvik::config
