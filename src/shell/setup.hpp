#pragma once
// The setup hook: what runs once the event loop is ready and before any frontend code, in its
// fixed order. The release self-test of continuous-integration builds replaces all of it; else
// the tunnel manager, the hidden main window with its delayed reveal, the deep links, and the
// steps of the widget watcher, the start-up shortcuts and the tray.
//
// Steps whose code belongs to other parts of the program are given as hooks; a hook that is not
// set leaves its step out.
#include <tl/expected.hpp>

#include <chrono>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "base/json.hpp"
#include "connectivity/tunnel_state.hpp"
#include "framework/app.hpp"
#include "framework/window.hpp"

namespace orvik::shell {

// What installing the terminal launcher reports; the release self-test writes it.
struct InstallResult {
  bool ok = false;
  std::string command;
  std::string installed_path;
  std::string config_dir;
  bool on_path = false;
  std::string message;

  // ok, command, installedPath, configDir, onPath, message, in that order.
  base::OrderedJson to_json() const;
};

using InstallLauncher = std::function<tl::expected<InstallResult, std::string>(
    framework::AppHandle& app, std::string_view appliance_address, std::string_view token,
    std::optional<std::string> organization_id)>;
using CheckPackagedRuntime =
    std::function<tl::expected<void, std::string>(framework::AppHandle& app)>;
using RegisterShortcut = std::function<tl::expected<void, std::string>(
    framework::AppHandle& app, bool enabled, std::string_view accelerator)>;

struct SetupParts {
  // The release self-test.
  InstallLauncher install_orvik_launcher;
  CheckPackagedRuntime check_packaged_runtime;
  // The main window's new-window and download handlers.
  framework::WindowHandlers main_window_handlers;
  // The 3-second wait of the reveal thread (tests make it wait for them instead).
  std::function<void()> wait_before_reveal;
  // Starts the widget-collapse thread; its failure to start is fatal.
  std::function<tl::expected<void, std::string>(framework::AppHandle& app)>
      spawn_widget_panel_watcher;
  RegisterShortcut register_pellin_shortcut;
  RegisterShortcut register_dictation_shortcut;
  std::function<tl::expected<void, std::string>(framework::AppHandle& app)> build_tray;
};

inline constexpr std::string_view SELF_TEST_CI_VARIABLE = "CI";
inline constexpr std::string_view SELF_TEST_OUTPUT_VARIABLE =
    "ORVIK_RELEASE_INSTALL_SELF_TEST_OUTPUT";
// Loopback port 9 (discard): the launcher is configured for an appliance nobody answers on.
inline constexpr std::string_view SELF_TEST_APPLIANCE_ADDRESS = "http://127.0.0.1:9";
inline constexpr std::chrono::seconds REVEAL_FALLBACK_DELAY{3};
inline constexpr std::string_view COMPANION_ACCELERATOR = "Control+KeyB";
inline constexpr std::string_view DICTATION_ACCELERATOR = "Alt+Space";

// `CI` holds exactly "true" and the output variable is set.
bool release_self_test_requested();

// The release self-test: installs the launcher against the placeholder appliance and checks the
// packaged runtime, both with the user's folders (home, XDG folders, launcher configuration
// folder) pointed at a new private temporary folder, so that no real launcher configuration is
// touched; writes the install result as compact JSON to the output file and asks the
// application to exit with 0.
tl::expected<void, std::string> run_release_self_test(framework::AppHandle& app,
                                                      const SetupParts& parts);

// The managed tunnel manager's options from the compiled configuration's settings (the STUN
// server, the uplink rate); a setting that is missing or unreadable leaves the option's default.
connectivity::TunnelOptions tunnel_options(const std::map<std::string, std::string>& settings);

tl::expected<void, std::string> setup_app(framework::AppHandle& app, const SetupParts& parts);

framework::SetupHook make_setup_hook(SetupParts parts);

}  // namespace orvik::shell
