/*
 * Builds the shell's part of the command table, in which each row joins a command name and its
 * argument readers to the function that answers it. Small commands are answered by lambdas written
 * here, with constants or through the desktop input, the widget hooks or state managed on the
 * application handle. Larger groups come from other row builders and are appended last. The row
 * lambdas run after this function has returned, so they hold copies of what they need and no
 * reference to the services.
 */
#include "shell/commands.hpp"

#include <optional>
#include <string>
#include <vector>

#include "commands/command_rows.hpp"
#include "framework/app.hpp"
#include "framework/window.hpp"
#include "shell/app_icon.hpp"
#include "shell/deep_links.hpp"
#include "shell/desktop_input.hpp"
#include "shell/embedded_files.hpp"
#include "shell/flags.hpp"
#include "shell/shortcuts.hpp"
#include "shell/suite_files.hpp"
#include "shell/tray.hpp"
#include "shell/window_commands.hpp"

namespace orvik::shell {

orvik::commands::RowSet command_rows(const ShellServices& services) {
  using orvik::commands::app;
  using orvik::commands::args;
  using orvik::commands::Json;
  using orvik::commands::key;
  using orvik::commands::opt;
  using orvik::commands::sync_command;
  using orvik::commands::webview_window;
  orvik::commands::RowSet rows;
  // Both rows that use the input copy this shared pointer, which keeps the object alive as long as
  // either row exists. Making the X11 input opens no display; it connects on each call.
  std::shared_ptr<DesktopInput> input = services.input ? services.input : x11_desktop_input();
  const WidgetWindowHooks& widgets = services.widgets;

  rows.push_back(sync_command("greet", args(key<std::string>("name")), [](const std::string& name) {
    return "Hello, " + name + "! You've been greeted from the native backend.";
  }));
  // Both constants are written as floating-point numbers: no window or display is asked.
  rows.push_back(sync_command("get_notch_height", args(), [] { return 0.0; }));
  rows.push_back(sync_command("window_corner_radius", args(), [] { return 0.0; }));
  rows.push_back(sync_command("request_accessibility_trust", args(), [] { return true; }));
  // Answered in the table itself: there is nothing to ask the system.
  rows.push_back(sync_command("can_paste_into_focused_field", args(), [] { return true; }));
  rows.push_back(sync_command("paste_into_focused_field", args(),
                              [input] { return input->paste_into_focused_field(); }));
  // Written as floating-point numbers, without any scale factor.
  rows.push_back(sync_command("get_cursor_position", args(), [input] {
    // A pointer at (640, 360) is answered as the list 640.0, 360.0, x first. (0, 0) also stands
    // for a position that could not be read, so the page cannot tell the two apart.
    auto [x, y] = input->cursor_position();
    return std::vector<double>{static_cast<double>(x), static_cast<double>(y)};
  }));
  // The arguments are read, so that a malformed one is still refused, and then dropped.
  rows.push_back(sync_command("clear_notifications", args(opt<std::vector<std::string>>("tags")),
                              [](const std::optional<std::vector<std::string>>&) {}));
  rows.push_back(sync_command("set_recorder_hit_areas", args(opt<Json>("rest"), opt<Json>("open")),
                              [](const std::optional<Json>&, const std::optional<Json>&) {}));
  rows.push_back(sync_command("get_initial_deep_link", args(app()),
                              [](const framework::AppHandle& handle) -> std::optional<std::string> {
                                // This state is managed only when start-up found a deep link among
                                // the arguments, so a null pointer is the ordinary case of a plain
                                // launch. The link is copied out and stays managed: asking again
                                // gives the same answer.
                                const auto* initial = handle.try_state<InitialDeepLink>();
                                if (initial == nullptr) return std::nullopt;
                                return initial->link;
                              }));
  rows.push_back(
      sync_command("frontend_navigation_ready", args(), [] { return take_pending_navigation(); }));
  rows.push_back(sync_command("set_airgap_cached", args(app(), key<bool>("enabled")),
                              [](const framework::AppHandle& handle, bool enabled) {
                                // The flag in memory is set before the file is written, so an
                                // error here means that the new value already applies but was not
                                // saved.
                                return persist_airgap_flag(handle, enabled);
                              }));
  // The hook is copied into the closure because widgets refers to the caller's argument, which may
  // be the default temporary that ends with the call.
  rows.push_back(
      sync_command("widget_window_ready", args(app(), webview_window()),
                   [ready = widgets.mark_widget_window_ready](const framework::AppHandle& handle,
                                                              const framework::Window& window) {
                     ready(handle, window.label());
                   }));
  rows.push_back(
      sync_command("open_devtools", args(webview_window()),
                   [](const framework::Window& window) { (void)window.open_devtools(); }));

  // One routine for both names: neither capture exists on this platform.
  auto not_supported = [] { return false; };
  rows.push_back(sync_command("system_audio_supported", args(), not_supported));
  rows.push_back(sync_command("native_screen_share_supported", args(), not_supported));
  // No capture file exists on this platform, and there is no share to stop.
  rows.push_back(sync_command("system_audio_capture_path", args(),
                              [] { return std::optional<std::string>(); }));
  rows.push_back(sync_command("stop_native_screen_share", args(), [] {}));
  auto append = [&rows](orvik::commands::RowSet more) {
    for (auto& row : more) rows.push_back(std::move(row));
  };
  append(embedded_file_rows());
  append(suite_file_rows());
  append(shortcut_rows(widgets));
  append(window_command_rows(widgets));
  append(app_icon_rows());
  return rows;
}

}  // namespace orvik::shell
