#pragma once
// A window of the application and its webview (one webview per window, same label). The handle
// is a label bound to the application: cheap to copy, and every call fails with "window `x` not
// found" once that window is gone. Calls from other threads are carried to the event-loop
// thread: requests are posted without waiting, queries wait for the answer.
#include <tl/expected.hpp>

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "framework/events.hpp"
#include "framework/fwd.hpp"
#include "framework/types.hpp"

namespace orvik::framework {

class WindowEvent {
 public:
  enum class Kind { CloseRequested, Moved, Resized, Destroyed };

  static WindowEvent close_requested() { return WindowEvent(Kind::CloseRequested); }
  static WindowEvent moved(PhysicalPosition position);
  static WindowEvent resized(PhysicalSize size);
  static WindowEvent destroyed() { return WindowEvent(Kind::Destroyed); }

  Kind kind() const { return kind_; }
  PhysicalPosition position() const { return position_; }  // Moved: the new outer position
  PhysicalSize size() const { return size_; }              // Resized: the new inner size
  // CloseRequested only: the window stays open.
  void prevent_close() { prevented_ = true; }
  bool close_prevented() const { return prevented_; }

 private:
  explicit WindowEvent(Kind kind) : kind_(kind) {}
  Kind kind_;
  PhysicalPosition position_;
  PhysicalSize size_;
  bool prevented_ = false;
};

struct DownloadEvent {
  enum class Kind { Requested, Finished };
  Kind kind = Kind::Requested;
  std::uint64_t id = 0;  // the same for the start and the end of one download
  std::string url;
  // Requested: where the webview proposes to write; a handler may replace it.
  std::filesystem::path destination;
  // Finished: the written file when the webview knows it, and whether it succeeded.
  std::optional<std::filesystem::path> path;
  bool success = false;
};

// Answers a page's request to open a new window: true lets the webview open it, false denies.
using NewWindowHandler = std::function<bool(Window& window, std::string_view url)>;
// Requested: true lets the download go on. Finished: the result is ignored.
using DownloadHandler = std::function<bool(Window& window, DownloadEvent& event)>;
using WindowEventHandler = std::function<void(Window& window, WindowEvent& event)>;

struct WindowHandlers {
  NewWindowHandler on_new_window;  // none: every new window is denied
  DownloadHandler on_download;     // none: downloads go where the webview proposes
};

class Window {
 public:
  Window(std::shared_ptr<detail::AppCore> core, std::string label);

  const std::string& label() const { return label_; }
  AppHandle app() const;
  bool exists() const;

  tl::expected<void, std::string> show() const;
  tl::expected<void, std::string> hide() const;
  tl::expected<void, std::string> set_title(std::string title) const;
  tl::expected<void, std::string> set_decorations(bool decorations) const;
  tl::expected<void, std::string> unminimize() const;
  tl::expected<void, std::string> set_focus() const;
  tl::expected<void, std::string> maximize() const;
  tl::expected<void, std::string> set_fullscreen(bool fullscreen) const;
  tl::expected<void, std::string> set_size(PhysicalSize inner_size) const;
  tl::expected<void, std::string> set_position(PhysicalPosition outer_position) const;
  tl::expected<void, std::string> open_devtools() const;
  // Closes the window and its webview without a close request.
  tl::expected<void, std::string> destroy() const;

  tl::expected<bool, std::string> is_minimized() const;
  tl::expected<bool, std::string> is_maximized() const;
  tl::expected<bool, std::string> is_fullscreen() const;
  tl::expected<bool, std::string> is_visible() const;
  tl::expected<double, std::string> scale_factor() const;
  tl::expected<PhysicalPosition, std::string> outer_position() const;
  tl::expected<PhysicalPosition, std::string> inner_position() const;
  tl::expected<PhysicalSize, std::string> outer_size() const;
  tl::expected<PhysicalSize, std::string> inner_size() const;
  tl::expected<std::optional<Monitor>, std::string> current_monitor() const;

  // Native listener for events emitted to all or to this window; lives with the window.
  EventId listen(std::string event, EventHandler handler) const;
  void unlisten(EventId id) const;
  // Called on the event-loop thread for every event of this window, before the builder's hook.
  void on_window_event(WindowEventHandler handler) const;

  // The webview's resource table; null once the window is gone.
  std::shared_ptr<ResourceTable> resources() const;

 private:
  std::shared_ptr<detail::AppCore> core_;
  std::string label_;
};

// Every window has exactly one webview, so a webview window is a window.
using WebviewWindow = Window;

}  // namespace orvik::framework
