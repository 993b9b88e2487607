#pragma once
// The desktop's windows as the widget watcher and the recall bar see them: the pointer, the
// stacking order above one of our windows, window state, and the few requests made of the
// window system (raise, activate, let the pointer through). Screen coordinates are physical
// pixels of the virtual desktop.
#include <tl/expected.hpp>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace orvik::platform {

// A top-level window of the window system; 0 names none.
using NativeWindow = std::uint64_t;

struct ScreenRect {
  std::int32_t left = 0;
  std::int32_t top = 0;
  std::int32_t right = 0;
  std::int32_t bottom = 0;
  friend bool operator==(const ScreenRect&, const ScreenRect&) = default;
};

struct PointerState {
  double x = 0;
  double y = 0;
  bool left_down = false;
};

// One window above another in the stacking order.
struct StackedWindow {
  NativeWindow id = 0;
  ScreenRect rect;
  bool visible = false;        // mapped and not minimised
  bool click_through = false;  // takes no pointer input
  std::uint32_t pid = 0;       // 0 when the window does not say
};

class WindowSystem {
 public:
  virtual ~WindowSystem() = default;

  // The pointer and its left button; nothing when the pointer cannot be read.
  virtual std::optional<PointerState> pointer() = 0;

  // This process's top-level window with that title; 0 when there is none.
  virtual NativeWindow find_own_window(std::string_view title) = 0;
  virtual bool is_window(NativeWindow window) = 0;
  virtual std::optional<ScreenRect> window_rect(NativeWindow window) = 0;
  virtual bool is_visible(NativeWindow window) = 0;
  // Kept above normal windows.
  virtual bool is_topmost(NativeWindow window) = 0;
  // The windows stacked above `window`, nearest first, at most `limit` of them.
  virtual std::vector<StackedWindow> windows_above(NativeWindow window, std::size_t limit) = 0;

  virtual std::uint32_t own_pid() = 0;
  virtual NativeWindow foreground_window() = 0;
  virtual std::uint32_t window_pid(NativeWindow window) = 0;
  // The processes of the desktop shell: its desktop and its panels (docks).
  virtual std::vector<std::uint32_t> shell_pids() = 0;
  // Who made the process's program; nothing when its executable does not say.
  virtual std::optional<std::string> company_name(std::uint32_t pid) = 0;

  virtual bool set_foreground(NativeWindow window) = 0;
  // Keeps the window above normal windows and puts it on top of them now.
  virtual bool raise_topmost(NativeWindow window) = 0;
  // Pointer input passes through the window (true) or reaches it (false).
  virtual tl::expected<void, std::string> set_click_through(NativeWindow window, bool on) = 0;
};

// The X server named by DISPLAY, over a connection of its own (opened here, on the calling
// thread). Without a server every query answers nothing and every request fails.
std::shared_ptr<WindowSystem> x11_window_system();

}  // namespace orvik::platform
