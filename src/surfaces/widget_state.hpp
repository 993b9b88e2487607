#pragma once
// The shared state of the widget windows and the steps that the queue, the commands, the
// watcher and the recall bar call on one another. Internal to the surfaces (and their tests).
//
// Locks: the slot table, each frame, the dot layout and the recall-bar watch have a mutex of
// their own, held only to copy or change a few values, never across a window call, an emission,
// a post or an operation. A holder that fails (throws) releases its lock on the way out and
// leaves whole values behind (every change is one assignment), so a later caller simply goes on
// with the contents; no lock is ever marked unusable.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "framework/app.hpp"
#include "platform/window_system.hpp"
#include "surfaces/dot_zones.hpp"
#include "surfaces/widgets.hpp"

namespace orvik::surfaces {

using Instant = std::chrono::steady_clock::time_point;

// Titles that find a widget's native window.
inline constexpr std::string_view PANEL_TITLE = "Orvik";
std::string widget_title(std::string_view label);

// A rectangle in physical pixels of the virtual desktop, fractions kept.
struct Frame {
  double x = 0;
  double y = 0;
  double width = 0;
  double height = 0;
  friend bool operator==(const Frame&, const Frame&) = default;
};

class GuardedFrame {
 public:
  explicit GuardedFrame(Frame initial = {}) : frame_(initial) {}
  Frame get() const {
    std::lock_guard lock(mu_);
    return frame_;
  }
  void set(Frame frame) {
    std::lock_guard lock(mu_);
    frame_ = frame;
  }

 private:
  mutable std::mutex mu_;
  Frame frame_;
};

enum DisplayMode : std::uint8_t { MODE_BAR = 0, MODE_COMPACT = 1, MODE_DOT = 2 };

// Flags read by other threads without a lock are atomics.
struct CompanionState {
  std::atomic<bool> companion_shown{false};
  std::atomic<std::uint8_t> display_mode{MODE_COMPACT};
  GuardedFrame widget_frame{Frame{0, 0, 640, 37}};
  GuardedFrame visible_frame{Frame{0, 0, 640, 37}};
  std::atomic<bool> frame_placed{false};
  std::atomic<bool> recorder_pill_active{false};
  std::atomic<platform::NativeWindow> widget_hwnd{0};
  std::atomic<bool> panel_expanded{false};
  GuardedFrame panel_frame;
  std::atomic<bool> dot_hovered{false};
  std::atomic<platform::NativeWindow> previous_foreground{0};
  std::atomic<bool> passthrough{false};
  std::atomic<bool> recall_check_pending{false};
  std::atomic<bool> dictation_toggle_in_flight{false};
};

struct WidgetWindowSlot {
  std::vector<WidgetOp> ops;
  std::uint64_t pass = 0;
  bool busy = false;
  bool open = false;
  bool ready = false;
  bool deferred = false;
};

struct RecallBarWatch {
  bool placement_mismatch = false;
  platform::ScreenRect expected_rect;
  platform::ScreenRect actual_rect;
  std::optional<Instant> covered_since;
  std::optional<Instant> last_raised;
  std::optional<Instant> suppressed_until;
  bool own_company_read = false;
  std::optional<std::string> own_company;
  std::map<std::uint32_t, bool> company_cache;
};

struct WidgetSurfaces {
  WidgetOptions options;  // clock always set
  std::mutex slots_mu;
  std::map<std::string, WidgetWindowSlot, std::less<>> slots;
  CompanionState companion;
  std::mutex dots_mu;
  DotLayout dots;
  std::mutex recall_mu;
  RecallBarWatch recall;

  bool is_widget_label(std::string_view label) const;
  platform::WindowSystem* window_system() const { return options.window_system.get(); }
  Instant now() const { return options.clock->now(); }
};

// The application's widget surfaces; none before install_widget_surfaces.
std::shared_ptr<WidgetSurfaces> widget_surfaces(const framework::AppHandle& app);

// ---- Queue transitions (each under the table's mutex) ----
struct Settled {
  bool start = false;
  std::uint64_t pass = 0;
};
Settled settle_widget_ops(WidgetSurfaces& s, std::string_view label, std::uint64_t pass);
std::vector<WidgetOp> finish_widget_transition(WidgetSurfaces& s, std::string_view label,
                                               std::uint64_t pass);
void cancel_widget_ops(WidgetSurfaces& s, std::string_view label, std::uint64_t pass);
bool begin_widget_release(WidgetSurfaces& s, std::string_view label);
std::vector<WidgetOp> take_deferred_widget_ops(WidgetSurfaces& s, std::string_view label);
void run_widget_task_on_main(const framework::AppHandle& app, std::vector<WidgetOp> ops);

// ---- Widget windows ----
bool build_widget_window(const framework::AppHandle& app, WidgetSurfaces& s,
                         std::string_view label);
void prepare_widget_window(const framework::AppHandle& app, WidgetSurfaces& s,
                           std::string_view label);
bool release_allowed(const framework::AppHandle& app, WidgetSurfaces& s, std::string_view label);
void hide_widget_windows_on_main(const framework::AppHandle& app, WidgetSurfaces& s);
void add_window_breadcrumb(WidgetSurfaces& s, std::string_view name, bool opened);
void on_menubar_widget_window_event(const framework::AppHandle& app, WidgetSurfaces& s,
                                    framework::WindowEvent& event);
void on_pellin_panel_window_event(const framework::AppHandle& app, WidgetSurfaces& s,
                                  framework::WindowEvent& event);
// The native window of a widget: the stored one for the bar while it still is a window.
platform::NativeWindow native_widget_window(WidgetSurfaces& s, std::string_view label);

// ---- Placement ----
double round_half_away(double v);
void swap_widget_flag_on_main(const framework::AppHandle& app, WidgetSurfaces& s, bool value);
void apply_companion_passthrough(const framework::AppHandle& app, WidgetSurfaces& s, bool value);
double widget_scale_factor(const framework::AppHandle& app);
void place_companion_widget(const framework::AppHandle& app, WidgetSurfaces& s, double width,
                            double height);
struct DotTarget {
  double x = 0;
  double y = 0;
  double scale = 1;
};
std::optional<DotTarget> dot_target(const framework::AppHandle& app);
void place_recall_bar(const framework::AppHandle& app, WidgetSurfaces& s, double x, double y,
                      double scale);
void place_dot_recall_bar(const framework::AppHandle& app, WidgetSurfaces& s);
void place_recorder_pill(const framework::AppHandle& app, WidgetSurfaces& s, double width,
                         double height);
void place_widget_panel(const framework::AppHandle& app, WidgetSurfaces& s);

// ---- Companion steps ----
void show_companion_widget(const framework::AppHandle& app, WidgetSurfaces& s);
void hide_companion_widget(const framework::AppHandle& app, WidgetSurfaces& s);
void finish_panel_expand(const framework::AppHandle& app, WidgetSurfaces& s);
void finish_panel_collapse(const framework::AppHandle& app, WidgetSurfaces& s);
void restore_companion_after_capture(const framework::AppHandle& app, WidgetSurfaces& s,
                                     bool companion_was_shown, bool panel_was_expanded);

// ---- Recall bar upkeep ----
void schedule_recall_bar_check(const framework::AppHandle& app, WidgetSurfaces& s);
void keep_recall_bar_visible(const framework::AppHandle& app, WidgetSurfaces& s);
bool recall_bar_raise_allowed(RecallBarWatch& watch, Instant now);
bool same_company_process(WidgetSurfaces& s, RecallBarWatch& watch, std::uint32_t own,
                          std::uint32_t other);

// ---- Watcher ----
struct DotPointerState {
  std::uint32_t tick = 0;
  bool button_was_down = false;
  bool hovered = false;
  std::optional<Instant> leave_started;
  std::optional<std::string> hovered_zone;
  enum class Press { None, Body, Zone };
  Press press = Press::None;
  std::string press_zone;
  bool press_began_outside = false;
};

struct DotPointerEvents {
  std::optional<bool> hover;
  std::optional<std::optional<std::string>> zone_hover;  // inner none: left every zone
  std::optional<std::string> click;
};

void emit_dot_pointer_events(const framework::AppHandle& app, const DotPointerEvents& events);
// One tick without its 40 ms sleep.
void watch_tick(const framework::AppHandle& app, WidgetSurfaces& s, DotPointerState& state);

}  // namespace orvik::surfaces
