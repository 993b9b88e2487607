// The program's entry: the compiled application context is built on a thread of its own, then
// the shell prepares the process, builds the application with its plugins and command table and
// runs the event loop until an exit request ends the process.
//
// The window is GTK's (a display must be there; `make run` starts a virtual one when none is).
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "agent/common/launcher_overrides.hpp"
#include "agent_host/agent_runtime.hpp"
#include "agent_host/hub_registry.hpp"
#include "agent_host/serve_sidecar.hpp"
#include "base/async/runtime.hpp"
#include "base/fs.hpp"
#include "base/memory.hpp"
#include "config/app_context.hpp"
#include "config/identity.hpp"
#include "devtools/launcher_install.hpp"
#include "framework/app.hpp"
#include "framework/context.hpp"
#include "framework/gtk/gtk_backend.hpp"
#include "framework/gtk/session_bus.hpp"
#include "framework/paths.hpp"
#include "frontend.hpp"
#include "platform/app_registry.hpp"
#include "platform/window_system.hpp"
#include "program_commands.hpp"
#include "recordings/upload_lifecycle.hpp"
#include "shell/app_profile.hpp"
#include "shell/commands.hpp"
#include "shell/exit.hpp"
#include "shell/flags.hpp"
#include "shell/run.hpp"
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

// A constant of the build: which application of the suite this executable is.
constexpr std::string_view APP_PROFILE_ID = "orvik";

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

// SIGINT and SIGTERM become exit requests. No signal is blocked for this: a blocked mask is
// inherited by every process started from here, directly or through a library (GTK starts the
// accessibility bus), and such processes could not be ended with kill. The handler only writes
// the signal's number to a pipe, from whichever thread it lands on; the watcher reads it there.
int exit_signal_pipe[2] = {-1, -1};

void on_exit_signal(int signal_number) {
  const int saved = errno;
  const unsigned char number = static_cast<unsigned char>(signal_number);
  [[maybe_unused]] ssize_t written = ::write(exit_signal_pipe[1], &number, 1);
  errno = saved;
}

void catch_exit_signals() {
  if (::pipe2(exit_signal_pipe, O_CLOEXEC) != 0) return;
  ::fcntl(exit_signal_pipe[1], F_SETFL, O_NONBLOCK);
  struct sigaction action {};
  action.sa_handler = on_exit_signal;
  action.sa_flags = SA_RESTART;
  sigemptyset(&action.sa_mask);
  sigaction(SIGINT, &action, nullptr);
  sigaction(SIGTERM, &action, nullptr);
}

// Each signal becomes an exit request, which the run-event handler may hold back for its
// cleanup; signals that came before the loop ran are handled once it runs.
void watch_exit_signals(framework::AppHandle app) {
  if (exit_signal_pipe[0] < 0) return;
  std::thread([app = std::move(app)] {
    unsigned char number = 0;
    while (true) {
      ssize_t n = ::read(exit_signal_pipe[0], &number, 1);
      if (n == 1) {
        app.exit(0);
      } else if (n == 0 || errno != EINTR) {
        return;
      }
    }
  }).detach();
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

[[noreturn]] void app_main() {
  catch_exit_signals();
  framework::gtk::provide_session_bus(config::IDENTIFIER);
  // The frontend's tables and blob are part of the program image (desktop/frontend unless the
  // build names another dist folder).
  framework::AppContext context = shell::build_context_or_exit(
      [] { return config::context_thread_body(config::packed::frontend()); });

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
  parts.before_run = [](framework::AppHandle& app) {
    install_widgets(app);
    watch_exit_signals(app);
  };
  shell::run_app(std::move(context), APP_PROFILE_ID, std::move(parts));
}

}  // namespace

}  // namespace orvik::desktop

int main(int, char** argv) {
  orvik::base::start_with_deep_allocator_caches(argv);
  orvik::desktop::app_main();
}
