#include "program.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include <chrono>
#include <filesystem>
#include <memory>
#include <utility>
#include <vector>

#include "agent/common/launcher_overrides.hpp"
#include "agent_host/agent_runtime.hpp"
#include "agent_host/hub_registry.hpp"
#include "agent_host/serve_sidecar.hpp"
#include "base/async/runtime.hpp"
#include "base/fs.hpp"
#include "devtools/launcher_install.hpp"
#include "framework/app.hpp"
#include "framework/gtk/gtk_backend.hpp"
#include "framework/paths.hpp"
#include "platform/app_registry.hpp"
#include "platform/window_system.hpp"
#include "program_commands.hpp"
#include "recordings/upload_lifecycle.hpp"
#include "shell/app_profile.hpp"
#include "shell/commands.hpp"
#include "shell/exit.hpp"
#include "shell/flags.hpp"
#include "shell/setup.hpp"
#include "shell/shortcuts.hpp"
#include "shell/tray.hpp"
#include "shell/webview_policy.hpp"
#include "shell/widget_hooks.hpp"
#include "shell/window_state.hpp"
#include "surfaces/widgets.hpp"
#include "trust/proxy_choice.hpp"
#include "trust/trusted_ca.hpp"
#include "updates/update_commands.hpp"
#include "updates/updater_plugin.hpp"

namespace orvik::desktop {

namespace {

// The agent hubs stop their turns and save their sessions, each within its own time bound, so
// exit never waits long on a hung turn or save.
void shutdown_agent_host() {
  auto stopping = boost::asio::co_spawn(
      base::async::Runtime::shared().executor(),
      agent_host::shutdown_agent_host(agent_host::HubRegistry::shared()), boost::asio::use_future);
  stopping.wait_for(std::chrono::seconds(10));
}

updates::UpdateHooks update_hooks() {
  updates::UpdateHooks hooks;
  hooks.airgap_active = [] { return shell::AIRGAP_ACTIVE.load(std::memory_order_relaxed); };
  hooks.updater_registered = [] {
    return shell::UPDATER_REGISTERED.load(std::memory_order_relaxed);
  };
  hooks.registry = platform::linux_app_registry();
  return hooks;
}

// Exit and restart stop the agent host off the event loop, before the loop ends. No upload
// registry exists in this build, so there are no upload sessions to clear.
shell::ExitParts exit_parts() {
  shell::ExitParts parts;
  parts.stop_serve_sidecar = [] { agent_host::stop_serve_sidecar(); };
  parts.shutdown_agent_host = shutdown_agent_host;
  parts.save_all_window_geometry = [](framework::AppHandle& app) {
    shell::save_all_window_geometry(app);
  };
  parts.clear_upload_sessions = recordings::clear_upload_sessions;
  return parts;
}

// The files of the program's trust and network settings, which the agent's tools must never
// touch: with the home folder as workspace they would otherwise be within reach.
void protect_program_settings(std::string_view identifier) {
  std::vector<std::filesystem::path> files;
  if (auto bundle = trust::shared_trusted_ca_path()) files.push_back(*bundle);
  for (auto file :
       {trust::legacy_trusted_ca_path(identifier), trust::trusted_ca_metadata_path(identifier),
        trust::proxy_override_path(identifier), shell::airgap_marker_path(identifier)}) {
    if (file) files.push_back(*file);
  }
  agent::common::set_program_settings_files(std::move(files));
}

// The release self-test installs the runtime launcher as the install_orvik command does and
// checks that the packaged runtime starts.
shell::SetupParts release_self_test_parts() {
  shell::SetupParts parts;
  parts.install_orvik_launcher = [](framework::AppHandle& app, std::string_view address,
                                    std::string_view token, std::optional<std::string> organization)
      -> tl::expected<shell::InstallResult, std::string> {
    auto installed =
        devtools::install_orvik_launcher(app.path().resource_dir(), address, token, organization);
    if (!installed) return tl::unexpected(std::move(installed.error()));
    return shell::InstallResult{
        installed->ok,         installed->command, installed->installed_path,
        installed->config_dir, installed->on_path, installed->message};
  };
  parts.check_packaged_runtime = [](framework::AppHandle& app) {
    return agent_host::check_packaged_runtime(app.path().resource_dir());
  };
  return parts;
}

// The widget windows of the app profile, on the X server the windows are on. Each widget
// window built later gets the stored webview proxy as it is at that moment.
void install_widgets(framework::AppHandle& app) {
  surfaces::WidgetOptions options;
  for (std::string_view label : shell::widget_window_labels()) options.labels.emplace_back(label);
  options.window_system = platform::x11_window_system();
  options.configure_window = [identifier =
                                  app.config().identifier](framework::WindowConfig& config) {
    if (auto proxy = trust::webview_proxy_browser_args(identifier)) {
      config.webview_proxy =
          framework::WebviewProxyConfig{proxy->direct, proxy->proxy_url, proxy->bypass};
    }
  };
  surfaces::install_widget_surfaces(app, std::move(options));
}

}  // namespace

shell::ShellParts program_parts(const framework::AppContext& context) {
  protect_program_settings(context.config.identifier);

  shell::ShellParts parts;
  // The webviews keep their storage with the application's local data.
  framework::gtk::GtkOptions window_options;
  window_options.data_directory = base::data_home() / context.config.identifier;
  parts.backend = std::make_unique<framework::gtk::GtkBackend>(std::move(window_options));
  parts.commands = assemble_commands(update_hooks());
  parts.plugins["updater"] = [] { return updates::updater_plugin(update_hooks()); };
  shell::SetupParts setup = release_self_test_parts();
  setup.register_pellin_shortcut = [](framework::AppHandle& app, bool enabled,
                                      std::string_view accelerator) {
    return shell::register_shortcut(shell::ShortcutKind::Companion, app, enabled, accelerator,
                                    widget_hooks().on_pellin_shortcut);
  };
  setup.register_dictation_shortcut = [](framework::AppHandle& app, bool enabled,
                                         std::string_view accelerator) {
    return shell::register_shortcut(shell::ShortcutKind::Dictation, app, enabled, accelerator,
                                    widget_hooks().on_dictation_shortcut);
  };
  setup.main_window_handlers = shell::webview_policy_handlers();
  setup.build_tray = [](framework::AppHandle& app) -> tl::expected<void, std::string> {
    auto tray = shell::build_tray(app);
    if (!tray) return tl::unexpected(std::move(tray.error()));
    return {};
  };
  setup.spawn_widget_panel_watcher = [](framework::AppHandle& app) {
    return surfaces::spawn_widget_panel_watcher(app);
  };
  parts.setup = shell::make_setup_hook(std::move(setup));
  parts.on_run_event = shell::make_exit_handler(exit_parts());
  parts.before_run = install_widgets;
  return parts;
}

}  // namespace orvik::desktop
