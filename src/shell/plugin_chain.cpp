/*
 * Holds the ordered table of plugins and feeds it to the builder. For each row whose condition
 * holds, registration computes the settings, obtains a plugin from one of three sources and falls
 * back to FrameworkPlugin when that yields nothing. The conditions read process-wide state, so
 * AIRGAP_ACTIVE has to be settled before register_plugins runs; start-up does this in
 * prepare_process. The returned names cover the table's registered rows and the geometry plugin,
 * but not the image plugin.
 */
#include "shell/plugin_chain.hpp"

#include <fmt/format.h>

#include <cstdlib>
#include <functional>

#include "base/json.hpp"
#include "base/proxy_env.hpp"
#include "framework/app.hpp"
#include "framework/invocation.hpp"
#include "framework/plugins/plugins.hpp"
#include "shell/embedded_links.hpp"
#include "shell/flags.hpp"
#include "shell/http_reload_cleanup.hpp"
#include "shell/window_state.hpp"

namespace orvik::shell {

FrameworkPlugin::FrameworkPlugin(std::string name, const base::Json& settings)
    : name_(std::move(name)), settings_(std::make_unique<base::Json>(settings)) {}

// Defined here because the header only forward-declares the JSON type, and destroying the
// unique_ptr needs the complete type.
FrameworkPlugin::~FrameworkPlugin() = default;

bool FrameworkPlugin::invoke(framework::Invocation& inv) {
  inv.reject_message(fmt::format("Command {} is not available in this build", inv.command()));
  return true;
}

bool running_under_flatpak() { return base::process_env_var("FLATPAK_ID").has_value(); }

namespace {

using base::Json;

// One row of the table. The own member has a default, so rows for the framework's plugins can stop
// after their settings.
struct ChainEntry {
  std::string_view name;
  std::function<bool()> condition;  // empty: always
  std::function<Json(std::string_view identifier)> settings;
  // The program's own plugins; empty for the framework's, which are made by name.
  std::function<std::unique_ptr<framework::Plugin>()> own = {};
};

Json defaults(std::string_view) { return Json::object(); }

// window-geometry, the program's own plugin after "autostart", comes with its own code.
const std::vector<ChainEntry>& chain() {
  // Built once, on first use; row order is registration order. Conditions and settings are stored
  // as callables, so they are evaluated on each registration and not frozen when the table is
  // built.
  static const std::vector<ChainEntry> entries = {
      {"deep-link", {}, defaults},  // its schemes come from the configuration
      {"opener", {}, defaults},
      {EMBEDDED_LINKS_PLUGIN, {}, defaults, embedded_links_plugin},
      {"http", {}, defaults},
      {HTTP_RELOAD_CLEANUP_PLUGIN, {}, defaults, http_reload_cleanup_plugin},
      {"upload", {}, defaults},
      {"dialog", {}, defaults},
      {"fs", {}, defaults},
      {"notification", {}, defaults},
      {"clipboard-manager", {}, defaults},
      {"sql",
       {},
       [](std::string_view) {
         return Json{{"preload", Json::array()}, {"migrations", Json::array()}};
       }},
      {"log",
       {},
       [](std::string_view) {
         // Warnings and errors only, to standard output and the webview, no log file, records as
         // "[time][target][LEVEL] message".
         return Json{{"targets", Json::array({"stdout", "webview"})},
                     {"level", "warn"},
                     {"logFile", nullptr},
                     {"format", "[{}][{}][{}] {}"}};
       }},
      {"google-auth", {}, defaults},
      {"oauth", {}, defaults},
      {"updater",
       [] { return !running_under_flatpak() && !AIRGAP_ACTIVE.load(std::memory_order_relaxed); },
       defaults},  // endpoint, key and install mode come from the configuration
      {"global-shortcut",
       {},
       [](std::string_view) {
         return Json{{"shortcuts", Json::array()}, {"handler", nullptr}};
       }},
      {"autostart", [] { return !running_under_flatpak(); },
       [](std::string_view identifier) {
         return Json{{"args", Json::array()}, {"name", identifier}};
       }},
  };
  return entries;
}

}  // namespace

std::vector<std::string> register_plugins(framework::Builder& builder, std::string_view identifier,
                                          const ProvidedPlugins& provided) {
  // The framework's core image plugin comes with every application, outside the chain.
  builder.plugin(framework::plugins::image_plugin());
  std::vector<std::string> names;
  for (const ChainEntry& entry : chain()) {
    // An empty condition must be tested before the call, since calling an empty std::function
    // throws. With FLATPAK_ID set, both updater and autostart are skipped; with only the air gap
    // active, just updater is. A skipped row is missing from the returned names too.
    if (entry.condition && !entry.condition()) continue;
    const Json settings = entry.settings(identifier);
    std::unique_ptr<framework::Plugin> plugin;
    // The program's own factory wins, then a provided one, then the framework's. A provided plugin
    // under the name of a row with its own factory is therefore never used. Neither kind of
    // factory receives the row's settings.
    if (entry.own) {
      plugin = entry.own();
    } else if (auto given = provided.find(entry.name); given != provided.end()) {
      plugin = given->second();
    } else {
      plugin = framework::plugins::make_plugin(entry.name, settings);
    }
    builder.plugin(plugin ? std::move(plugin)
                          : std::make_unique<FrameworkPlugin>(std::string(entry.name), settings));
    names.emplace_back(entry.name);
    if (entry.name == "updater") UPDATER_REGISTERED.store(true, std::memory_order_relaxed);
  }
  // Registered outside the table, without a condition, and last.
  builder.plugin(window_geometry_plugin());
  names.emplace_back(WINDOW_GEOMETRY_PLUGIN);
  return names;
}

}  // namespace orvik::shell
