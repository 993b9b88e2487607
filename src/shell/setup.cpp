#include "shell/setup.hpp"

#include <fmt/format.h>
#include <stdlib.h>

#include <charconv>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "base/fs.hpp"
#include "base/log.hpp"
#include "base/proxy_env.hpp"
#include "config/build_settings.hpp"
#include "connectivity/tunnel_state.hpp"
#include "framework/context.hpp"
#include "shell/app_profile.hpp"
#include "shell/deep_links.hpp"
#include "shell/flags.hpp"
#include "shell/main_window.hpp"

namespace orvik::shell {

namespace {

using Void = tl::expected<void, std::string>;

// Points the user's folders at `root` while it lives and puts the old values back afterwards.
// The launcher installation resolves its targets from these at each call. The variables that
// asked for the test are gone meanwhile, so that no program the test starts (a runtime that is a
// copy of this program, say) starts the test again.
class RedirectedUserFolders {
 public:
  explicit RedirectedUserFolders(const std::filesystem::path& root) {
    unset(SELF_TEST_CI_VARIABLE);
    unset(SELF_TEST_OUTPUT_VARIABLE);
    set("HOME", root / "home");
    set("XDG_CONFIG_HOME", root / "config");
    set("XDG_DATA_HOME", root / "data");
    set("XDG_STATE_HOME", root / "state");
    set("XDG_CACHE_HOME", root / "cache");
    // The launcher's configuration folder and home then follow HOME.
    unset("ORVIK_CONFIG_DIR");
    unset("ORVIK_HOME");
  }
  ~RedirectedUserFolders() {
    for (auto it = saved_.rbegin(); it != saved_.rend(); ++it) {
      base::set_process_env_var(it->first, it->second);
    }
  }
  RedirectedUserFolders(const RedirectedUserFolders&) = delete;
  RedirectedUserFolders& operator=(const RedirectedUserFolders&) = delete;

 private:
  void save(std::string_view name) {
    saved_.emplace_back(std::string(name), base::process_env_var(name));
  }
  void set(std::string_view name, const std::filesystem::path& value) {
    save(name);
    std::error_code ec;
    std::filesystem::create_directories(value, ec);
    base::set_process_env_var(std::string(name), value.string());
  }
  void unset(std::string_view name) {
    save(name);
    base::set_process_env_var(std::string(name), std::nullopt);
  }

  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

struct RemovedOnExit {
  std::filesystem::path path;
  ~RemovedOnExit() {
    std::error_code ec;
    std::filesystem::remove_all(path, ec);
  }
};

// Steps 3.1 to 3.3: the main window as it exists, or built hidden from its definition.
tl::expected<framework::Window, std::string> get_or_build_main_window(framework::AppHandle& app,
                                                                      const SetupParts& parts) {
  if (std::optional<framework::Window> existing = app.get_window(MAIN_WINDOW_LABEL)) {
    return *existing;
  }
  const framework::WindowConfig* definition = app.config().find_window(MAIN_WINDOW_LABEL);
  if (definition == nullptr) return tl::unexpected(std::string("Main window not found"));
  return app.create_window(*definition, parts.main_window_handlers);
}

}  // namespace

base::OrderedJson InstallResult::to_json() const {
  base::OrderedJson json = base::OrderedJson::object();
  json["ok"] = ok;
  json["command"] = command;
  json["installedPath"] = installed_path;
  json["configDir"] = config_dir;
  json["onPath"] = on_path;
  json["message"] = message;
  return json;
}

bool release_self_test_requested() {
  return base::process_env_var(SELF_TEST_CI_VARIABLE) == "true" &&
         base::process_env_var(SELF_TEST_OUTPUT_VARIABLE).has_value();
}

Void run_release_self_test(framework::AppHandle& app, const SetupParts& parts) {
  const std::string output = base::process_env_var(SELF_TEST_OUTPUT_VARIABLE).value_or("");
  if (!parts.install_orvik_launcher || !parts.check_packaged_runtime) {
    return tl::unexpected(std::string("the launcher installation is not part of this build"));
  }
  auto scratch = base::make_private_temp_dir("orvik-release-self-test");
  if (!scratch) return tl::unexpected(std::move(scratch.error()));
  RemovedOnExit cleanup{*scratch};
  tl::expected<InstallResult, std::string> installed;
  {
    RedirectedUserFolders folders(*scratch);
    installed = parts.install_orvik_launcher(app, SELF_TEST_APPLIANCE_ADDRESS,
                                             config::release_self_test_token(), std::nullopt);
    if (!installed) return tl::unexpected(std::move(installed.error()));
    if (auto runs = parts.check_packaged_runtime(app); !runs) return runs;
  }
  // Compact JSON cannot fail here: invalid UTF-8 in a text is replaced, not refused.
  std::string json = base::to_compact(installed->to_json());
  if (auto written = base::atomic_write(output, json); !written) return written;
  app.exit(0);
  return {};
}

connectivity::TunnelOptions tunnel_options(const std::map<std::string, std::string>& settings) {
  connectivity::TunnelOptions options;
  if (auto stun = settings.find(std::string(config::STUN_SERVER_SETTING)); stun != settings.end()) {
    options.stun_server = stun->second;
  }
  if (auto rate = settings.find(std::string(config::TUNNEL_UPLINK_RATE_SETTING));
      rate != settings.end()) {
    const std::string& text = rate->second;
    std::uint64_t value = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (!text.empty() && error == std::errc() && end == text.data() + text.size()) {
      options.uplink_rate = value;
    }
  }
  return options;
}

Void setup_app(framework::AppHandle& app, const SetupParts& parts) {
  // 1.
  if (release_self_test_requested()) return run_release_self_test(app, parts);

  // 2. A second manager offered later would be dropped: the first one stays. Its STUN server and
  //    its uplink rate are the compiled configuration's settings.
  app.manage_with<connectivity::TunnelManager>(tunnel_options(app.config().settings));

  // 3.
  auto window = get_or_build_main_window(app, parts);
  if (!window) return tl::unexpected(std::move(window.error()));

  // 4.
  if (auto done = window->set_title(main_window_title()); !done) return done;
  if (auto done = window->hide(); !done) return done;
  if (auto done = window->set_decorations(false); !done) return done;

  // 5. The window-manager attributes (dark frame, rounded corners, backdrop, border colour)
  //    belong to a native window handle that Linux backends do not hand out; the step is
  //    skipped, as it is for any window without one.

  // 6. and 7. Both hold the application weakly: the listener lives inside it, and the thread must
  //    not keep an application alive that has ended.
  std::weak_ptr<framework::detail::AppCore> weak = app.core();
  auto reveal = [weak] {
    auto core = weak.lock();
    if (!core) return;
    framework::AppHandle handle(std::move(core));
    if (std::optional<framework::Window> main = handle.get_window(MAIN_WINDOW_LABEL)) {
      reveal_window(*main);
    }
  };
  window->listen(std::string(FRONTEND_READY_EVENT),
                 [reveal](const framework::Event&) { reveal(); });
  try {
    std::thread([reveal, wait = parts.wait_before_reveal] {
      if (wait) {
        wait();
      } else {
        std::this_thread::sleep_for(REVEAL_FALLBACK_DELAY);
      }
      reveal();
    }).detach();
  } catch (const std::system_error& e) {
    return tl::unexpected(fmt::format("failed to spawn thread: {}", e.what()));
  }

  // 8.
  if (auto done = set_up_deep_links(app); !done) return done;

  // 9.
  if (!widget_window_labels().empty() && parts.spawn_widget_panel_watcher) {
    if (auto done = parts.spawn_widget_panel_watcher(app); !done) return done;
  }

  // 10. Nothing is registered for the companion until the frontend asks; dictation is on.
  if (profile_hosts_companion()) {
    if (parts.register_pellin_shortcut) {
      (void)parts.register_pellin_shortcut(app, false, COMPANION_ACCELERATOR);
    }
    if (parts.register_dictation_shortcut) {
      (void)parts.register_dictation_shortcut(app, true, DICTATION_ACCELERATOR);
    }
  }

  // 11.
  if (parts.build_tray) {
    if (auto tray = parts.build_tray(app)) {
      TRAY_AVAILABLE.store(true);
    } else {
      base::log::tagged_err(
          fmt::format("tray unavailable, continuing without tray: {}", tray.error()));
    }
  }
  return {};
}

framework::SetupHook make_setup_hook(SetupParts parts) {
  return [parts = std::move(parts)](framework::AppHandle& app) { return setup_app(app, parts); };
}

}  // namespace orvik::shell
