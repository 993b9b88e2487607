// The widget watcher: one thread that samples the pointer every 40 ms and tells the pages what
// it does over the dot and outside the panel. It only reads the shared state, takes each lock
// briefly and alone, emits without holding one, and posts every window change to the event
// loop, so it never blocks the loop.
#include <thread>

#include "base/json.hpp"
#include "framework/app.hpp"
#include "surfaces/widget_state.hpp"

namespace orvik::surfaces {

namespace {

constexpr auto TICK = std::chrono::milliseconds(40);
constexpr std::uint32_t RECALL_CHECK_EVERY = 25;
constexpr auto HOVER_GRACE = std::chrono::milliseconds(100);

bool inside(const Frame& f, double x, double y) {
  return f.x <= x && x < f.x + f.width && f.y <= y && y < f.y + f.height;
}

void reset_pointer_state(const framework::AppHandle& app, DotPointerState& st) {
  DotPointerEvents events;
  if (st.hovered) events.hover = false;
  if (st.hovered_zone) events.zone_hover = std::optional<std::string>();
  emit_dot_pointer_events(app, events);
  st.hovered = false;
  st.leave_started.reset();
  st.hovered_zone.reset();
  st.press = DotPointerState::Press::None;
  st.press_zone.clear();
  st.press_began_outside = false;
}

}  // namespace

void emit_dot_pointer_events(const framework::AppHandle& app, const DotPointerEvents& events) {
  if (events.hover) {
    (void)app.emit_to(MENUBAR_WIDGET, "pellin-dot-hover", base::Json{{"hovered", *events.hover}});
  }
  if (events.zone_hover) {
    base::Json zone = *events.zone_hover ? base::Json(**events.zone_hover) : base::Json(nullptr);
    (void)app.emit_to(MENUBAR_WIDGET, "pellin-dot-zone-hover", base::Json{{"zone", zone}});
  }
  if (events.click) {
    (void)app.emit_to(MENUBAR_WIDGET, "pellin-dot-zone-click", base::Json{{"zone", *events.click}});
  }
}

void watch_tick(const framework::AppHandle& app, WidgetSurfaces& s, DotPointerState& st) {
  CompanionState& c = s.companion;
  if (++st.tick % RECALL_CHECK_EVERY == 0) schedule_recall_bar_check(app, s);

  platform::WindowSystem* ws = s.window_system();
  std::optional<platform::PointerState> pointer = ws ? ws->pointer() : std::nullopt;
  if (!pointer) return;  // nothing to follow this tick
  const double cx = pointer->x;
  const double cy = pointer->y;
  const bool down = pointer->left_down;
  const bool shown = c.companion_shown.load();
  const bool in_visible = inside(c.visible_frame.get(), cx, cy);
  const bool expanded = c.panel_expanded.load();
  const bool in_panel = inside(c.panel_frame.get(), cx, cy);

  // A press outside the expanded panel (and outside the shown companion) asks it to collapse.
  if (expanded && down && !st.button_was_down && !in_panel && !(shown && in_visible)) {
    (void)app.emit_to(PELLIN_PANEL, "widget-should-collapse", nullptr);
  }

  if (c.recorder_pill_active.load() || !shown || c.display_mode.load() != MODE_DOT) {
    if (!c.recorder_pill_active.load()) c.dot_hovered.store(false);
    swap_widget_flag_on_main(app, s, false);
    reset_pointer_state(app, st);
    st.button_was_down = down;
    return;
  }

  const Frame bar = c.widget_frame.get();
  const double scale = bar.width / RECALL_BAR_WIDTH;
  if (!(scale > 0)) return;
  const bool keep_hover = c.dot_hovered.load() || expanded;

  DotPointerEvents events;
  bool in_dot = false;
  bool capture = false;
  {
    std::lock_guard lock(s.dots_mu);
    const DotLayout& dots = s.dots;
    const Instant now = s.now();
    const double px = (cx - bar.x) / scale;
    const double py = (cy - bar.y) / scale;
    in_dot = dots.hover_hit(px, py);
    std::optional<std::string> zone;
    if (in_dot) zone = dots.zone_at(px, py, st.hovered);
    const bool in_bar = 0 <= px && px < RECALL_BAR_WIDTH && 0 <= py && py < RECALL_BAR_HEIGHT;

    if (zone != st.hovered_zone) {
      events.zone_hover = zone;
      st.hovered_zone = zone;
    }

    if (in_dot || keep_hover) {
      st.leave_started.reset();
      if (!st.hovered) {
        events.hover = true;
        st.hovered = true;
      }
    } else if (st.hovered) {
      if (!st.leave_started) st.leave_started = now;
      if (now - *st.leave_started >= HOVER_GRACE) {
        events.hover = false;
        st.hovered = false;
        st.leave_started.reset();
      }
    }

    if (down && !st.button_was_down) {
      if (in_dot && zone) {
        st.press = DotPointerState::Press::Zone;
        st.press_zone = *zone;
      } else if (in_dot && dots.body_hit(px, py)) {
        st.press = DotPointerState::Press::Body;
      } else {
        st.press = DotPointerState::Press::None;
      }
      st.press_began_outside = !in_bar;
    } else if (down && st.button_was_down) {
      // A drag that began outside the bar makes it take input while over it.
      capture = in_bar && st.press_began_outside;
    } else if (!down && st.button_was_down) {
      if (st.press == DotPointerState::Press::Zone) {
        if (in_dot && zone == st.press_zone && dots.has_zone(st.press_zone) &&
            st.press_zone != "dictation-status") {
          events.click = st.press_zone;
        }
      } else if (st.press == DotPointerState::Press::Body) {
        if (in_dot && dots.body_hit(px, py) && (dots.zones_empty() || dots.has_zone("dictate"))) {
          events.click = "dictate";
        }
      }
      st.press = DotPointerState::Press::None;
      st.press_zone.clear();
      st.press_began_outside = false;
    }
  }

  swap_widget_flag_on_main(app, s, !(in_dot || capture));
  emit_dot_pointer_events(app, events);
  st.button_was_down = down;
}

tl::expected<void, std::string> spawn_widget_panel_watcher(const framework::AppHandle& app) {
  std::shared_ptr<WidgetSurfaces> s = widget_surfaces(app);
  if (!s) return tl::unexpected(std::string("the widget surfaces are not installed"));
  std::weak_ptr<framework::detail::AppCore> weak = app.core();
  app.listen_any("widget-collapse-panel", [weak](const framework::Event&) {
    if (auto core = weak.lock()) enqueue_collapse_panel(framework::AppHandle(core), PELLIN_PANEL);
  });
  try {
    // Runs, and holds the application, for the life of the process: the application is never
    // released (and so never torn down) on this thread.
    std::thread([app, s] {
      DotPointerState state;
      while (true) {
        s->options.clock->sleep_for(TICK);
        watch_tick(app, *s, state);
      }
    }).detach();
  } catch (const std::system_error& e) {
    return tl::unexpected(std::string("failed to spawn thread: ") + e.what());
  }
  return {};
}

}  // namespace orvik::surfaces
