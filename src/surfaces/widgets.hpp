#pragma once
// The widget windows: the companion bar "menubar-widget" (wide or compact bar, recorder pill or
// the recall bar with its dot) and the companion panel "pellin-panel". Windows are built on
// demand, hidden, and every operation aimed at one waits in its label's queue until the page
// says it listens. A watcher thread follows the pointer over the dot and the panel.
//
// Threads: the enqueue functions, the shortcut handlers and the command bodies may be called
// from any thread; window changes are made on the event-loop thread.
#include <tl/expected.hpp>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "framework/fwd.hpp"

namespace orvik::platform {
class WindowSystem;
}

namespace orvik::surfaces {

struct CaptureHooks;  // surfaces/screenshot.hpp

inline constexpr std::string_view MENUBAR_WIDGET = "menubar-widget";
inline constexpr std::string_view PELLIN_PANEL = "pellin-panel";

// One operation aimed at a widget window; it owns what it captured, and an operation dropped
// without running releases it.
using WidgetOp = std::function<void(framework::AppHandle& app)>;

// Time for the queue's readiness fallback and the watcher; tests drive their own.
class WidgetClock {
 public:
  virtual ~WidgetClock() = default;
  virtual std::chrono::steady_clock::time_point now() = 0;
  virtual void sleep_for(std::chrono::milliseconds duration) = 0;
};
std::shared_ptr<WidgetClock> steady_widget_clock();

struct WidgetOptions {
  // The labels the app profile hosts, in order; an operation for any other label is dropped.
  std::vector<std::string> labels;
  std::shared_ptr<platform::WindowSystem> window_system;  // none: no pointer, no stacking
  std::shared_ptr<WidgetClock> clock;                     // none: the steady clock
  // Adjusts the definition of a widget window before it is built (the stored webview proxy).
  std::function<void(framework::WindowConfig&)> configure_window;
  // The crash-report facility's breadcrumbs: category, type, message; none keeps nothing.
  std::function<void(std::string_view category, std::string_view type, std::string_view message)>
      breadcrumb;
};

// Sets up the widget surfaces of the application once (a second call changes nothing). Until
// then every label counts as foreign: operations are dropped and replies answer false.
void install_widget_surfaces(const framework::AppHandle& app, WidgetOptions options);

// ---- The operation queue ----

// Runs `op` at once on this thread when the window is open and ready; otherwise keeps it and
// builds the window when no build is under way.
void enqueue_widget_op(const framework::AppHandle& app, std::string_view label, WidgetOp op);
void enqueue_show_companion(const framework::AppHandle& app, std::string_view label);
void enqueue_hide_companion(const framework::AppHandle& app, std::string_view label);
void enqueue_expand_panel(const framework::AppHandle& app, std::string_view label);
void enqueue_collapse_panel(const framework::AppHandle& app, std::string_view label);
// The ready signal: `done` gets true when the window of `label` is ready, false when the
// operation is dropped (a foreign label, a window that could not be built or went away). It is
// called exactly once, on whichever thread settles it.
void enqueue_ready_signal(const framework::AppHandle& app, std::string_view label,
                          std::function<void(bool)> done);
// The page of `label` listens (`widget_window_ready` from that window).
void mark_widget_window_ready(const framework::AppHandle& app, std::string_view label);
// Destroys the window of `label` when it is hidden, unused and nothing waits for it. `reply` is
// called exactly once: true when the window was destroyed, false otherwise (also when the step
// could not reach the event loop).
void release_widget_ops(const framework::AppHandle& app, std::string_view label,
                        std::function<void(bool)> reply);

// ---- Companion commands ----

void show_companion(const framework::AppHandle& app);
void hide_companion(const framework::AppHandle& app);
void expand_dot_panel(const framework::AppHandle& app);
void collapse_widget_panel(const framework::AppHandle& app);
void collapse_to_dot(const framework::AppHandle& app);
// [x, y, width, height] of the visible shape while the companion is shown.
std::optional<std::vector<double>> get_widget_frame(const framework::AppHandle& app);
void place_recorder_pill_window(const framework::AppHandle& app, double width, double height);
void set_pellin_avatar(const framework::AppHandle& app, const std::string& avatar);
void apply_pellin_display_mode(const framework::AppHandle& app, const std::string& mode);
bool is_panel_expanded(const framework::AppHandle& app);
void set_dot_hover(const framework::AppHandle& app, bool hovered);

struct DotZone;
struct DotBounds;
void store_dot_zones(const framework::AppHandle& app, std::vector<DotZone> zones,
                     std::optional<DotBounds> bounds,
                     std::optional<std::vector<DotBounds>> surfaces);

// ---- Screen capture ----

// Hides both widget windows for a capture and brings back what was shown.
CaptureHooks widget_capture_hooks();

// ---- Shortcuts (pressed: the key went down; a release does nothing) ----

void on_pellin_shortcut(const framework::AppHandle& app, bool pressed);
void on_dictation_shortcut(const framework::AppHandle& app, bool pressed);

// ---- The watcher ----

// Listens for the frontend's "widget-collapse-panel" and starts the watcher thread; fails when
// the thread cannot be started.
tl::expected<void, std::string> spawn_widget_panel_watcher(const framework::AppHandle& app);

}  // namespace orvik::surfaces
