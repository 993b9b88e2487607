// The companion bar and panel: how a widget window is built and prepared, where it goes (sizes
// designed in logical pixels, applied in physical ones), the command bodies and the shortcut
// handlers. Failed window calls and emissions are ignored; the flags are updated regardless.
#include <fmt/format.h>

#include <cmath>
#include <limits>
#include <utility>

#include "base/json.hpp"
#include "base/log.hpp"
#include "framework/context.hpp"
#include "framework/window.hpp"
#include "surfaces/screenshot.hpp"
#include "surfaces/widget_state.hpp"

namespace orvik::surfaces {

namespace {

constexpr std::string_view WINDOWS_TARGET = "app_core::menubar_panel_windows";
constexpr std::string_view BAR_TARGET = "app_core::companion_bar";
constexpr std::string_view COMPANION_CRUMB = "pellin-companion";
constexpr std::string_view PANEL_CRUMB = "pellin-panel";

// Casting an out-of-range double to an integer is undefined, so both ends are limited first. The
// negated test also sends NaN to 0. Fractions are cut off: 640.9 becomes 640.
std::uint32_t to_size(double v) {
  if (!(v > 0)) return 0;
  if (v >= 4294967295.0) return std::numeric_limits<std::uint32_t>::max();
  return static_cast<std::uint32_t>(v);
}

std::int32_t to_position(double v) {
  // NaN fails both range tests below and would reach the cast, so it is handled on its own.
  if (std::isnan(v)) return 0;
  if (v <= -2147483648.0) return std::numeric_limits<std::int32_t>::min();
  if (v >= 2147483647.0) return std::numeric_limits<std::int32_t>::max();
  return static_cast<std::int32_t>(v);  // toward zero
}

void set_size(const framework::Window& w, double width, double height) {
  (void)w.set_size(framework::PhysicalSize{to_size(width), to_size(height)});
}

void set_position(const framework::Window& w, double x, double y) {
  (void)w.set_position(framework::PhysicalPosition{to_position(x), to_position(y)});
}

// Folds a failed query and a missing primary monitor into one empty answer.
std::optional<framework::Monitor> primary(const framework::AppHandle& app) {
  auto monitor = app.primary_monitor();
  if (!monitor) return std::nullopt;
  return *monitor;
}

void emit_to(const framework::AppHandle& app, std::string_view label, std::string_view event,
             const base::Json& payload) {
  (void)app.emit_to(label, event, payload);
}

void emit_toggled(const framework::AppHandle& app, bool enabled) {
  emit_to(app, MENUBAR_WIDGET, "pellin-companion-toggled", base::Json{{"enabled", enabled}});
}

// Shown when hidden or when its visibility cannot be read.
void show_if_hidden(WidgetSurfaces& s, const framework::Window& w) {
  auto visible = w.is_visible();
  if (visible && *visible) return;
  (void)w.show();
  add_window_breadcrumb(s, COMPANION_CRUMB, true);
}

// Logical pixels. Every mode other than MODE_BAR gets 260, MODE_DOT included.
double bar_width(std::uint8_t mode) { return mode == MODE_BAR ? 640 : 260; }

// Clears the in-flight flag of the dictation toggle when the toggle is dropped unrun, so that a
// window that could not be built does not leave the shortcut dead.
struct DictationInFlight {
  // Weak, so that a toggle waiting in the queue does not keep the surfaces alive.
  std::weak_ptr<WidgetSurfaces> surfaces;
  bool delivered = false;
  ~DictationInFlight() {
    if (delivered) return;
    if (auto s = surfaces.lock()) s->companion.dictation_toggle_in_flight.store(false);
  }
};

}  // namespace

// The title is more than a caption: native_widget_window finds the native window by it, so
// building and lookup must both take it from here.
std::string widget_title(std::string_view label) {
  if (label == PELLIN_PANEL) return "Orvik";
  return fmt::format("Dettatura {}", label);
}

double round_half_away(double v) { return std::round(v); }

// ---- Widget windows ----

bool build_widget_window(const framework::AppHandle& app, WidgetSurfaces& s,
                         std::string_view label) {
  // An existing window counts as success, so asking again is harmless.
  if (app.get_window(label)) return true;
  const bool panel = label == PELLIN_PANEL;
  framework::WindowConfig config;
  config.label = std::string(label);
  config.create = false;
  config.url = "/widget?mode=menubar";
  config.title = widget_title(label);
  // The bar starts at 1 by 1 because prepare_widget_window gives it its first real size; the panel
  // starts at its design size.
  config.width = panel ? 704 : 1;
  config.height = panel ? 544 : 1;
  config.resizable = false;
  // Built hidden; the show and expand steps reveal it once it has been placed.
  config.visible = false;
  config.transparent = true;
  config.decorations = false;
  config.always_on_top = true;
  config.skip_taskbar = true;
  config.shadow = false;
  // Only the panel may take the focus. The bar leaves it with the program the user is working in.
  config.focus = panel;
  config.focusable = panel;
  config.maximized = false;
  // Runs after all fields are set, so the hook can override any of them.
  if (s.options.configure_window) s.options.configure_window(config);
  auto made = app.create_window(config);
  if (!made) {
    base::log::warn(WINDOWS_TARGET, fmt::format("Failed to create {}: {}", label, made.error()));
    return false;
  }
  return true;
}

// Gives 0 when there is no window system or no native window yet. Only the bar's handle is
// remembered; the panel is looked up by title each time.
platform::NativeWindow native_widget_window(WidgetSurfaces& s, std::string_view label) {
  platform::WindowSystem* ws = s.window_system();
  if (!ws) return 0;
  if (label == MENUBAR_WIDGET) {
    platform::NativeWindow stored = s.companion.widget_hwnd.load();
    // The remembered handle is checked again, since its window may have been destroyed in the
    // meantime.
    if (stored && ws->is_window(stored)) return stored;
  }
  // A hidden window may have no native window yet; it is looked up again when needed.
  platform::NativeWindow found = ws->find_own_window(widget_title(label));
  if (found && label == MENUBAR_WIDGET) s.companion.widget_hwnd.store(found);
  return found;
}

void prepare_widget_window(const framework::AppHandle& app, WidgetSurfaces& s,
                           std::string_view label) {
  std::optional<framework::Window> window = app.get_window(label);
  if (!window) return;
  // The rounded corners, borders and dark frame of the other platform have no counterpart
  // here: the window is undecorated and shadowless as built.
  if (label == MENUBAR_WIDGET) s.companion.widget_hwnd.store(native_widget_window(s, label));
  // The handler holds the surfaces weakly, so the window does not keep them alive and a late event
  // finds nothing to do.
  std::weak_ptr<WidgetSurfaces> weak = widget_surfaces(app);
  const bool panel = label == PELLIN_PANEL;
  window->on_window_event([weak, panel](framework::Window& w, framework::WindowEvent& event) {
    auto surfaces = weak.lock();
    if (!surfaces) return;
    if (panel) {
      on_pellin_panel_window_event(w.app(), *surfaces, event);
    } else {
      on_menubar_widget_window_event(w.app(), *surfaces, event);
    }
  });
  if (!panel) {
    // Gives the hidden bar a size and a stored frame right away. Dot mode gets the compact size
    // here too; show_companion_widget places it as a dot later.
    place_companion_widget(app, s, bar_width(s.companion.display_mode.load()), 37);
    s.companion.companion_shown.store(false);
  }
}

// Tells whether the window may be destroyed: it must exist, be hidden and be unused according to
// the flags.
bool release_allowed(const framework::AppHandle& app, WidgetSurfaces& s, std::string_view label) {
  std::optional<framework::Window> window = app.get_window(label);
  if (!window) return false;
  auto visible = window->is_visible();
  // Unreadable visibility counts as visible, so in doubt the window is kept.
  if (!visible || *visible) return false;
  if (label == PELLIN_PANEL) return !s.companion.panel_expanded.load();
  // hide_widget_windows_on_main leaves recorder_pill_active set, so a pill hidden for a capture
  // still keeps its window.
  return !s.companion.companion_shown.load() && !s.companion.recorder_pill_active.load();
}

// The framework reports no focus or scale-factor changes of a window; of these handlers' events
// only the destruction reaches them.
void on_menubar_widget_window_event(const framework::AppHandle&, WidgetSurfaces& s,
                                    framework::WindowEvent& event) {
  if (event.kind() != framework::WindowEvent::Kind::Destroyed) return;
  s.companion.widget_hwnd.store(0);
  // With the window gone its stored frame means nothing. Clearing this makes place_recall_bar set
  // both size and position on the next window instead of comparing with the old frame.
  s.companion.frame_placed.store(false);
  s.companion.recorder_pill_active.store(false);
  s.companion.companion_shown.store(false);
}

void on_pellin_panel_window_event(const framework::AppHandle&, WidgetSurfaces& s,
                                  framework::WindowEvent& event) {
  if (event.kind() != framework::WindowEvent::Kind::Destroyed) return;
  // The next expand then counts as a first one, and finish_panel_expand notes the foreground
  // window and places the panel again.
  s.companion.panel_expanded.store(false);
}

// Hides both windows without events or breadcrumbs. It clears the two flags, so a caller that
// wants to restore the state must read them beforehand, as widget_capture_hooks does.
void hide_widget_windows_on_main(const framework::AppHandle& app, WidgetSurfaces& s) {
  s.companion.panel_expanded.store(false);
  s.companion.companion_shown.store(false);
  for (std::string_view label : {PELLIN_PANEL, MENUBAR_WIDGET}) {
    if (auto w = app.get_window(label)) (void)w->hide();
  }
}

void add_window_breadcrumb(WidgetSurfaces& s, std::string_view name, bool opened) {
  if (!s.options.breadcrumb) return;
  s.options.breadcrumb("os-window", "default",
                       fmt::format("{} {}", name, opened ? "opened" : "closed"));
}

// ---- Placement ----

void swap_widget_flag_on_main(const framework::AppHandle& app, WidgetSurfaces& s, bool value) {
  // The exchange returns the former value, so only a real change queues work for the main thread.
  if (s.companion.passthrough.exchange(value) == value) return;
  std::weak_ptr<WidgetSurfaces> weak = widget_surfaces(app);
  (void)app.run_on_main_thread([app, weak, value] {
    if (auto surfaces = weak.lock()) apply_companion_passthrough(app, *surfaces, value);
  });
}

void apply_companion_passthrough(const framework::AppHandle& app, WidgetSurfaces& s, bool value) {
  // When true and then false are requested in quick succession, the first closure finds false
  // stored and leaves, and the second applies it.
  if (s.companion.passthrough.load() != value) return;  // a newer request follows
  if (!app.get_window(MENUBAR_WIDGET)) return;
  platform::WindowSystem* ws = s.window_system();
  if (!ws) return;  // no window system to tell
  platform::NativeWindow native = native_widget_window(s, MENUBAR_WIDGET);
  tl::expected<void, std::string> done =
      native ? ws->set_click_through(native, value)
             : tl::expected<void, std::string>(tl::unexpect, "the window has no native window");
  if (!done) {
    base::log::warn(BAR_TARGET, "Could not update companion mouse passthrough: " + done.error());
  }
}

// A missing window, a failed query and a factor that is not above 0 all give 1.0, so callers can
// multiply by the result without a check.
double widget_scale_factor(const framework::AppHandle& app) {
  std::optional<framework::Window> w = app.get_window(MENUBAR_WIDGET);
  if (!w) return 1.0;
  auto scale = w->scale_factor();
  return scale && *scale > 0 ? *scale : 1.0;
}

// Sizes the bar from logical pixels and centres it on the primary monitor. It does not show the
// window.
void place_companion_widget(const framework::AppHandle& app, WidgetSurfaces& s, double width,
                            double height) {
  // Click passthrough is switched off with every placement, so the placed bar takes the mouse
  // again.
  swap_widget_flag_on_main(app, s, false);
  std::optional<framework::Window> w = app.get_window(MENUBAR_WIDGET);
  if (!w) return;
  // Placing the bar ends the pill state, even when no monitor is found below.
  s.companion.recorder_pill_active.store(false);
  std::optional<framework::Monitor> monitor = primary(app);
  if (!monitor) return;
  const double scale = widget_scale_factor(app);
  // Rounded to whole pixels: at scale 1.5, a width of 260 gives 390 and a height of 37 gives 56.
  const double W = round_half_away(width * scale);
  const double H = round_half_away(height * scale);
  set_size(*w, W, H);
  // Centred on the whole monitor, not its work area: on a monitor 1920 wide at x 0, a bar of 260
  // starts at 830.
  const double x = monitor->position.x + (monitor->size.width - W) * 0.5;
  const double y = monitor->position.y + (monitor->size.height - H) * 0.5;
  set_position(*w, x, y);
  s.companion.widget_frame.set({x, y, W, H});
  // Here the whole window is visible, so both frames are equal; place_recall_bar stores two
  // different ones.
  s.companion.visible_frame.set({x, y, W, H});
  s.companion.frame_placed.store(true);
}

// The top left corner of the visible dot, 84 by 24 logical pixels, centred above the bottom of the
// primary work area with a gap of 12. An area of 1920 by 1040 at scale 1 gives x 918, y 1004.
std::optional<DotTarget> dot_target(const framework::AppHandle& app) {
  if (!app.get_window(MENUBAR_WIDGET)) return std::nullopt;
  std::optional<framework::Monitor> monitor = primary(app);
  if (!monitor) return std::nullopt;
  const double s = monitor->scale_factor;
  const auto& area = monitor->work_area_position;
  const auto& size = monitor->work_area_size;
  return DotTarget{
      area.x + (size.width - round_half_away(84 * s)) * 0.5,
      area.y + static_cast<double>(size.height) - round_half_away(24 * s) - round_half_away(12 * s),
      s};
}

// Takes the visible dot's corner and puts the larger window, 280 by 46, around it, touching the
// window only when something differs.
void place_recall_bar(const framework::AppHandle& app, WidgetSurfaces& s, double x, double y,
                      double scale) {
  swap_widget_flag_on_main(app, s, false);
  std::optional<framework::Window> w = app.get_window(MENUBAR_WIDGET);
  if (!w) return;
  s.companion.recorder_pill_active.store(false);
  const double W = round_half_away(280 * scale);
  const double H = round_half_away(46 * scale);
  // The window is 196 wider and 22 higher than the dot, which ends up centred at its bottom edge.
  // A dot at 918, 1004 at scale 1 puts the window at 820, 982.
  const double bar_x = x - round_half_away(196 * scale * 0.5);
  const double bar_y = y - round_half_away(22 * scale);

  bool set_sz = false;
  bool set_pos = false;
  const Frame stored = s.companion.widget_frame.get();
  // No frame is stored for this window yet, so there is nothing to compare with.
  if (!s.companion.frame_placed.load()) {
    set_sz = set_pos = true;
  } else {
    std::optional<platform::ScreenRect> real;
    if (platform::WindowSystem* ws = s.window_system()) {
      if (platform::NativeWindow native = native_widget_window(s, MENUBAR_WIDGET)) {
        real = ws->window_rect(native);
      }
    }
    // The real rectangle is compared with the stored frame first. If it cannot be read, the stored
    // frame alone decides.
    if (real &&
        (real->left != stored.x || real->top != stored.y ||
         real->right - real->left != stored.width || real->bottom - real->top != stored.height)) {
      set_sz = set_pos = true;  // moved or resized by something else
    } else {
      const bool moved = stored.x != bar_x || stored.y != bar_y;
      set_sz = stored.width != W || stored.height != H;
      set_pos = moved;
    }
  }
  if (set_sz) set_size(*w, W, H);
  if (set_pos) set_position(*w, bar_x, bar_y);
  // When nothing had to be set, the stored frame already matches.
  if (set_sz || set_pos) {
    s.companion.widget_frame.set({bar_x, bar_y, W, H});
    s.companion.frame_placed.store(true);
  }
  // Only the dot counts as visible, not the transparent window around it; get_widget_frame reports
  // this one.
  s.companion.visible_frame.set({x, y, round_half_away(84 * scale), round_half_away(24 * scale)});
}

void place_dot_recall_bar(const framework::AppHandle& app, WidgetSurfaces& s) {
  if (std::optional<DotTarget> target = dot_target(app)) {
    place_recall_bar(app, s, target->x, target->y, target->scale);
  }
}

void place_recorder_pill(const framework::AppHandle& app, WidgetSurfaces& s, double width,
                         double height) {
  swap_widget_flag_on_main(app, s, false);
  std::optional<framework::Window> w = app.get_window(MENUBAR_WIDGET);
  if (!w) return;
  std::optional<framework::Monitor> monitor;
  // The pill stays on the monitor where the window is now; the primary one is used when that is
  // unknown.
  if (auto current = w->current_monitor(); current && *current) monitor = **current;
  if (!monitor) monitor = primary(app);
  if (!monitor) return;
  const double scale = widget_scale_factor(app);
  const double W = round_half_away(width * scale);
  const double H = round_half_away(height * scale);
  set_size(*w, W, H);
  const auto& area = monitor->work_area_position;
  const auto& size = monitor->work_area_size;
  const double x = area.x + (size.width - W) * 0.5;
  // Sits 16 logical pixels above the bottom of the work area: a height of 56 at scale 1 on an area
  // ending at 1040 gives y 968.
  const double y = area.y + static_cast<double>(size.height) - H - round_half_away(16 * scale);
  set_position(*w, x, y);
  s.companion.widget_frame.set({x, y, W, H});
  s.companion.visible_frame.set({x, y, W, H});
  s.companion.frame_placed.store(true);
  // From here on show_companion_widget leaves the window where it is, until one of the bar
  // placements clears the flag.
  s.companion.recorder_pill_active.store(true);
  show_if_hidden(s, *w);
  // The pill counts as a shown companion, so get_widget_frame answers with its frame.
  s.companion.companion_shown.store(true);
}

void place_widget_panel(const framework::AppHandle& app, WidgetSurfaces& s) {
  std::optional<framework::Window> w = app.get_window(PELLIN_PANEL);
  if (!w) return;
  std::optional<framework::Monitor> monitor = primary(app);
  if (!monitor) return;
  // Uses the primary monitor's scale, since the panel is centred there, and not the bar window's.
  // At 1.25 the panel becomes 880 by 680.
  const double scale = monitor->scale_factor;
  const double W = round_half_away(704 * scale);
  const double H = round_half_away(544 * scale);
  set_size(*w, W, H);
  const double x = monitor->position.x + (monitor->size.width - W) * 0.5;
  const double y = monitor->position.y + (monitor->size.height - H) * 0.5;
  set_position(*w, x, y);
  s.companion.panel_frame.set({x, y, W, H});
}

// ---- Companion steps ----

void show_companion_widget(const framework::AppHandle& app, WidgetSurfaces& s) {
  if (std::optional<framework::Window> w = app.get_window(MENUBAR_WIDGET)) {
    // While the recorder pill is active the bar stays where the pill is.
    if (!s.companion.recorder_pill_active.load()) {
      const std::uint8_t mode = s.companion.display_mode.load();
      if (mode == MODE_DOT) {
        place_dot_recall_bar(app, s);
      } else {
        // Placed again at each show, so a changed monitor or mode takes effect.
        place_companion_widget(app, s, bar_width(mode), 37);
      }
    }
    show_if_hidden(s, *w);
    s.companion.companion_shown.store(true);
  }
  emit_toggled(app, true);
}

void hide_companion_widget(const framework::AppHandle& app, WidgetSurfaces& s) {
  // recorder_pill_active is left alone, so a pill hidden here comes back in its own place at the
  // next show.
  s.companion.companion_shown.store(false);
  if (std::optional<framework::Window> w = app.get_window(MENUBAR_WIDGET)) {
    (void)w->hide();
    add_window_breadcrumb(s, COMPANION_CRUMB, false);
  }
  emit_toggled(app, false);
}

// Shows and focuses the panel, then tells both webviews. A panel that is already expanded is only
// brought forward again, without a new placement.
void finish_panel_expand(const framework::AppHandle& app, WidgetSurfaces& s) {
  // The request is dropped, not postponed, while dot_hovered is set.
  if (s.companion.dot_hovered.load()) return;
  std::optional<framework::Window> panel = app.get_window(PELLIN_PANEL);
  if (!panel) return;
  if (!s.companion.panel_expanded.load()) {
    platform::WindowSystem* ws = s.window_system();
    // Must be read before the panel takes the focus, and only on the first expand. On a repeat the
    // panel itself could be in front, and the collapse would hand the focus back to it.
    s.companion.previous_foreground.store(ws ? ws->foreground_window() : 0);
    place_widget_panel(app, s);
  }
  (void)panel->show();
  (void)panel->set_focus();
  s.companion.panel_expanded.store(true);
  add_window_breadcrumb(s, PANEL_CRUMB, true);
  emit_to(app, PELLIN_PANEL, "widget-did-expand", nullptr);
  emit_to(app, MENUBAR_WIDGET, "widget-did-expand", nullptr);
}

void finish_panel_collapse(const framework::AppHandle& app, WidgetSurfaces& s) {
  // The exchange makes sure that only the collapse of an expanded panel gives the focus back; a
  // repeated one leaves the foreground alone.
  const bool was_expanded = s.companion.panel_expanded.exchange(false);
  if (auto panel = app.get_window(PELLIN_PANEL)) (void)panel->hide();
  if (was_expanded) {
    platform::NativeWindow previous = s.companion.previous_foreground.exchange(0);
    platform::WindowSystem* ws = s.window_system();
    // The noted window may have closed while the panel was open, so it is checked before it is
    // brought forward.
    if (previous && ws && ws->is_window(previous)) ws->set_foreground(previous);
  }
  add_window_breadcrumb(s, PANEL_CRUMB, false);
  emit_to(app, PELLIN_PANEL, "widget-did-collapse", nullptr);
  emit_to(app, MENUBAR_WIDGET, "widget-did-collapse", nullptr);
}

// The bar goes through the widget queue, while the panel is expanded directly. As the hiding
// cleared panel_expanded, this expand notes the foreground window and centres the panel anew.
void restore_companion_after_capture(const framework::AppHandle& app, WidgetSurfaces& s,
                                     bool companion_was_shown, bool panel_was_expanded) {
  if (companion_was_shown) enqueue_show_companion(app, MENUBAR_WIDGET);
  if (panel_was_expanded) finish_panel_expand(app, s);
}

// ---- Commands ----

void show_companion(const framework::AppHandle& app) {
  enqueue_show_companion(app, MENUBAR_WIDGET);
}

void hide_companion(const framework::AppHandle& app) {
  enqueue_hide_companion(app, MENUBAR_WIDGET);
}

void expand_dot_panel(const framework::AppHandle& app) { enqueue_expand_panel(app, PELLIN_PANEL); }

void collapse_widget_panel(const framework::AppHandle& app) {
  enqueue_collapse_panel(app, PELLIN_PANEL);
}

// Collapses on the main thread without the widget queue that collapse_widget_panel uses.
void collapse_to_dot(const framework::AppHandle& app) {
  (void)app.run_on_main_thread([app] {
    if (auto s = widget_surfaces(app)) finish_panel_collapse(app, *s);
  });
}

// Gives x, y, width and height of the visible part in physical pixels, or nothing while the
// companion is not shown. In dot mode that is the dot, not its window.
std::optional<std::vector<double>> get_widget_frame(const framework::AppHandle& app) {
  std::shared_ptr<WidgetSurfaces> s = widget_surfaces(app);
  if (!s || !s->companion.companion_shown.load()) return std::nullopt;
  const Frame f = s->companion.visible_frame.get();
  return std::vector<double>{f.x, f.y, f.width, f.height};
}

void place_recorder_pill_window(const framework::AppHandle& app, double width, double height) {
  if (auto s = widget_surfaces(app)) place_recorder_pill(app, *s, width, height);
}

void set_pellin_avatar(const framework::AppHandle& app, const std::string& avatar) {
  (void)app.emit("pellin-avatar-changed", avatar);
}

void apply_pellin_display_mode(const framework::AppHandle& app, const std::string& mode) {
  // Any name other than these two means the compact bar.
  const std::uint8_t value = mode == "barra" ? MODE_BAR : mode == "punto" ? MODE_DOT : MODE_COMPACT;
  if (std::shared_ptr<WidgetSurfaces> s = widget_surfaces(app)) {
    // Stored before the placement, because show_companion_widget reads the mode again later. The
    // placement moves a hidden window without showing it.
    s->companion.display_mode.store(value);
    if (value == MODE_DOT) {
      place_dot_recall_bar(app, *s);
    } else {
      place_companion_widget(app, *s, bar_width(value), 37);
    }
  }
  (void)app.emit("pellin-mode-changed", mode);
}

bool is_panel_expanded(const framework::AppHandle& app) {
  std::shared_ptr<WidgetSurfaces> s = widget_surfaces(app);
  return s && s->companion.panel_expanded.load();
}

void set_dot_hover(const framework::AppHandle& app, bool hovered) {
  std::shared_ptr<WidgetSurfaces> s = widget_surfaces(app);
  // Hover reports count only in dot mode; finish_panel_expand reads the flag.
  if (s && s->companion.display_mode.load() == MODE_DOT) s->companion.dot_hovered.store(hovered);
}

void store_dot_zones(const framework::AppHandle& app, std::vector<DotZone> zones,
                     std::optional<DotBounds> bounds,
                     std::optional<std::vector<DotBounds>> surfaces) {
  std::shared_ptr<WidgetSurfaces> s = widget_surfaces(app);
  if (!s) return;
  // The three parts are replaced together under the lock, so that a reader holding it sees a
  // matching set.
  std::lock_guard lock(s->dots_mu);
  s->dots.store(std::move(zones), bounds, std::move(surfaces));
}

// ---- Screen capture ----

CaptureHooks widget_capture_hooks() {
  // Hides the widget windows for a capture and returns the function that brings them back, or null
  // when there are no surfaces.
  return CaptureHooks{[](const framework::AppHandle& app) -> std::function<void()> {
    std::shared_ptr<WidgetSurfaces> s = widget_surfaces(app);
    if (!s) return nullptr;
    // Both flags are read before the hiding is queued, because hide_widget_windows_on_main clears
    // them.
    const bool shown = s->companion.companion_shown.load();
    const bool expanded = s->companion.panel_expanded.load();
    std::weak_ptr<WidgetSurfaces> weak = s;
    (void)app.run_on_main_thread([app, weak] {
      if (auto surfaces = weak.lock()) hide_widget_windows_on_main(app, *surfaces);
    });
    // The restore carries the flags by value and does its work on the main thread, whichever
    // thread calls it. If the surfaces are gone by then, it does nothing.
    return [app, weak, shown, expanded] {
      (void)app.run_on_main_thread([app, weak, shown, expanded] {
        if (auto surfaces = weak.lock()) {
          restore_companion_after_capture(app, *surfaces, shown, expanded);
        }
      });
    };
  }};
}

// ---- Shortcuts ----

void on_pellin_shortcut(const framework::AppHandle& app, bool pressed) {
  if (!pressed) return;
  // The direction is settled at the moment of the press, not when the queued operation runs.
  if (is_panel_expanded(app)) {
    enqueue_collapse_panel(app, PELLIN_PANEL);
  } else {
    enqueue_expand_panel(app, PELLIN_PANEL);
  }
}

void on_dictation_shortcut(const framework::AppHandle& app, bool pressed) {
  if (!pressed) return;
  std::shared_ptr<WidgetSurfaces> s = widget_surfaces(app);
  if (!s) return;
  // The exchange claims the flag in one step, so presses that follow while a toggle is queued are
  // dropped instead of piling up.
  if (s->companion.dictation_toggle_in_flight.exchange(true)) return;  // one still waits
  // The toggle goes to the panel while that is expanded, otherwise to the bar.
  const std::string_view target =
      s->companion.panel_expanded.load() ? PELLIN_PANEL : MENUBAR_WIDGET;
  if (!s->is_widget_label(target)) {
    // Released by hand, because the DictationInFlight that would otherwise do it has not been made
    // yet.
    s->companion.dictation_toggle_in_flight.store(false);
    return;
  }
  // Shared among the copies of the operation, so the destructor runs once, when the last copy
  // goes, whether or not the operation ran.
  auto flight = std::make_shared<DictationInFlight>();
  flight->surfaces = s;
  // Once delivered is set, the destructor leaves the flag alone; by then it may already belong to
  // a newer press.
  enqueue_widget_op(app, target, [flight, target](framework::AppHandle& a) {
    // emit_dictation_toggle
    flight->delivered = true;
    if (auto surfaces = flight->surfaces.lock()) {
      // Cleared before the event goes out, so the next press can queue its own toggle.
      surfaces->companion.dictation_toggle_in_flight.store(false);
    }
    (void)a.emit_to(target, "pellin-dictation-toggle", nullptr);
  });
}

}  // namespace orvik::surfaces
