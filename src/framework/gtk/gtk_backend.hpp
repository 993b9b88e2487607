#pragma once
// The desktop backend: GTK 3 windows with a WebKitGTK webview each, the GLib main loop as the
// event loop, and the desktop's services. GTK and WebKit stay inside the .cpp files.
//
// The page bridge (bridge.js) is injected into the application's own pages only; its calls
// arrive as POST requests on the "ipc" scheme, and their origin is the one the engine puts on
// the request for the calling frame, so a remote frame cannot pass as the application.
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "framework/backend.hpp"

namespace orvik::framework::gtk {

// The scheme of the page bridge's calls: "ipc://localhost/<command>".
inline constexpr std::string_view IPC_PROTOCOL = "ipc";

struct GtkOptions {
  // Where the webviews keep cookies (the file "cookies"), local storage and caches, all in one
  // folder; none keeps them in memory only (tests).
  std::optional<std::filesystem::path> data_directory;
};

// The page bridge script, as injected.
std::string_view bridge_script();

class GtkBackend final : public Backend {
 public:
  explicit GtkBackend(GtkOptions options = {});
  ~GtkBackend() override;
  GtkBackend(const GtkBackend&) = delete;
  GtkBackend& operator=(const GtkBackend&) = delete;

  // ---- Backend ----
  int run(BackendSink& sink, std::function<void()> on_ready) override;
  void quit(int code) override;
  bool post(std::function<void()> task) override;
  bool on_loop_thread() const override;

  tl::expected<void, std::string> create_window(const WindowSpec& spec) override;
  tl::expected<void, std::string> destroy_window(std::string_view label) override;
  tl::expected<void, std::string> show(std::string_view label) override;
  tl::expected<void, std::string> hide(std::string_view label) override;
  tl::expected<void, std::string> set_title(std::string_view label,
                                            std::string_view title) override;
  tl::expected<void, std::string> set_decorations(std::string_view label, bool on) override;
  tl::expected<void, std::string> unminimize(std::string_view label) override;
  tl::expected<void, std::string> set_focus(std::string_view label) override;
  tl::expected<void, std::string> maximize(std::string_view label) override;
  tl::expected<void, std::string> set_fullscreen(std::string_view label, bool on) override;
  tl::expected<void, std::string> set_inner_size(std::string_view label,
                                                 PhysicalSize size) override;
  tl::expected<void, std::string> set_outer_position(std::string_view label,
                                                     PhysicalPosition position) override;
  tl::expected<void, std::string> open_devtools(std::string_view label) override;
  tl::expected<bool, std::string> is_minimized(std::string_view label) override;
  tl::expected<bool, std::string> is_maximized(std::string_view label) override;
  tl::expected<bool, std::string> is_fullscreen(std::string_view label) override;
  tl::expected<bool, std::string> is_visible(std::string_view label) override;
  tl::expected<double, std::string> scale_factor(std::string_view label) override;
  tl::expected<PhysicalPosition, std::string> outer_position(std::string_view label) override;
  tl::expected<PhysicalPosition, std::string> inner_position(std::string_view label) override;
  tl::expected<PhysicalSize, std::string> outer_size(std::string_view label) override;
  tl::expected<PhysicalSize, std::string> inner_size(std::string_view label) override;
  tl::expected<std::optional<Monitor>, std::string> current_monitor(
      std::string_view label) override;
  std::vector<Monitor> available_monitors() override;
  std::optional<Monitor> primary_monitor() override;

  void deliver_event(std::string_view label, std::string_view event, std::string_view payload,
                     const std::vector<PageListener>& listeners) override;
  void deliver_channel_message(std::string_view label, std::uint32_t channel_id,
                               std::uint64_t index, std::string payload) override;

  TrayPlatform& tray() override;
  ShortcutPlatform& shortcuts() override;
  SingleInstancePlatform& single_instance() override;
  DeepLinkPlatform& deep_link() override;
  Opener& opener() override;
  Dialogs& dialogs() override;
  Notifications& notifications() override;
  Clipboard& clipboard() override;
  Autostart& autostart() override;

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace orvik::framework::gtk
