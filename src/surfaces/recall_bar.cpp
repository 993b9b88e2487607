// Keeps the recall bar where its work area wants it, visible and on top. The watcher asks about
// once a second; the check runs on the event-loop thread and never waits for its lock, and it
// raises the bar only after a problem was seen for three seconds, at most once in ten seconds,
// pausing for a minute when something keeps taking the top back.
#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <limits>

#include "base/json.hpp"
#include "base/log.hpp"
#include "surfaces/widget_state.hpp"

namespace orvik::surfaces {

namespace {

constexpr std::string_view TARGET = "app_core::menubar_panel_windows";
constexpr std::size_t MAX_WINDOWS_ABOVE = 256;
// A full cache is emptied as a whole, so at most this many pids are remembered at a time.
constexpr std::size_t COMPANY_CACHE_LIMIT = 64;

std::int32_t saturate(double v) {
  if (std::isnan(v)) return 0;
  if (v <= -2147483648.0) return std::numeric_limits<std::int32_t>::min();
  if (v >= 2147483647.0) return std::numeric_limits<std::int32_t>::max();
  return static_cast<std::int32_t>(v);
}

// Strict comparisons: rectangles that merely share an edge, such as 0 to 10 beside 10 to 20, do
// not overlap.
bool overlaps(const platform::ScreenRect& w, const platform::ScreenRect& dot) {
  return w.left < dot.right && w.top < dot.bottom && dot.left < w.right && dot.top < w.bottom;
}

// Part seconds are dropped, so 2.9 seconds counts as 2 and a test for three passes only after
// three full ones.
long long whole_seconds(Instant from, Instant to) {
  return std::chrono::duration_cast<std::chrono::seconds>(to - from).count();
}

// Asked when a check is queued and again when it runs, because the mode may change in between.
bool wants_recall_bar(const CompanionState& c) {
  return c.companion_shown.load() && c.display_mode.load() == MODE_DOT &&
         !c.recorder_pill_active.load();
}

}  // namespace

void schedule_recall_bar_check(const framework::AppHandle& app, WidgetSurfaces& s) {
  if (!wants_recall_bar(s.companion)) return;
  if (s.companion.recall_check_pending.exchange(true)) return;  // one is queued already
  // Held weakly, so a queued check does not keep the surfaces alive; if they are gone, it does
  // nothing.
  std::weak_ptr<WidgetSurfaces> weak = widget_surfaces(app);
  auto posted = app.run_on_main_thread([app, weak] {
    auto surfaces = weak.lock();
    if (!surfaces) return;
    // Cleared before the check, not after it, so that a request arriving while the check runs can
    // queue the next one.
    surfaces->companion.recall_check_pending.store(false, std::memory_order_release);
    keep_recall_bar_visible(app, *surfaces);
  });
  // No task will run to clear the flag, and left set it would turn away every later request.
  if (!posted) s.companion.recall_check_pending.store(false);
}

// Call this only while the problem is being seen; the caller clears covered_since when the bar is
// found uncovered. With a check each second: seen at 0, raised at 3; still covered at 4, the count
// starts again and is full at 7, only 4 seconds after the raise, so no raise happens before 67.
bool recall_bar_raise_allowed(RecallBarWatch& watch, Instant now) {
  if (watch.suppressed_until && now < *watch.suppressed_until) return false;
  if (!watch.covered_since) watch.covered_since = now;
  if (whole_seconds(*watch.covered_since, now) < 3) return false;
  watch.covered_since.reset();
  if (!watch.last_raised || whole_seconds(*watch.last_raised, now) >= 10) {
    watch.last_raised = now;
    return true;
  }
  // Something took the top back within ten seconds of a raise: leave it alone for a minute.
  watch.last_raised.reset();
  watch.suppressed_until = now + std::chrono::seconds(60);
  return false;
}

// Tells whether another process carries the same company name as this one, so its windows are not
// taken for intruders. A missing name on either side counts as different, and that answer is
// cached too.
bool same_company_process(WidgetSurfaces& s, RecallBarWatch& watch, std::uint32_t own,
                          std::uint32_t other) {
  if (other == 0 || other == own) return false;
  if (auto it = watch.company_cache.find(other); it != watch.company_cache.end()) {
    return it->second;
  }
  platform::WindowSystem* ws = s.window_system();
  if (!ws) return false;
  // The flag is separate from the name so that a lookup which found no name is not repeated for
  // each window.
  if (!watch.own_company_read) {
    watch.own_company = ws->company_name(own);
    watch.own_company_read = true;
  }
  bool answer = false;
  if (watch.own_company) {
    std::optional<std::string> theirs = ws->company_name(other);
    answer = theirs && *theirs == *watch.own_company;
  }
  if (watch.company_cache.size() >= COMPANY_CACHE_LIMIT) watch.company_cache.clear();
  watch.company_cache[other] = answer;
  return answer;
}

// Three repairs in order: place, show, then raise. The first two act at once, while the raise has
// to pass recall_bar_raise_allowed.
void keep_recall_bar_visible(const framework::AppHandle& app, WidgetSurfaces& s) {
  if (!wants_recall_bar(s.companion)) return;
  std::optional<framework::Window> window = app.get_window(MENUBAR_WIDGET);
  platform::WindowSystem* ws = s.window_system();
  if (!window || !ws) return;
  const platform::NativeWindow bar = native_widget_window(s, MENUBAR_WIDGET);
  if (!bar) return;
  std::unique_lock lock(s.recall_mu, std::try_to_lock);
  if (!lock.owns_lock()) return;
  RecallBarWatch& watch = s.recall;

  // Where the work area wants it.
  std::optional<DotTarget> anchor = dot_target(app);
  std::optional<platform::ScreenRect> actual =
      ws->is_window(bar) ? ws->window_rect(bar) : std::nullopt;
  if (anchor && actual) {
    const double sc = anchor->scale;
    // The anchor lies 98 by 22 units inside the bar's 280 by 46 window, scaled. With the anchor at
    // 1000, 500 and scale 1.5 the window should span 853 to 1273 across and 467 to 536 down.
    const double left = anchor->x - round_half_away(98 * sc);
    const double top = anchor->y - round_half_away(22 * sc);
    const platform::ScreenRect expected{saturate(left), saturate(top),
                                        saturate(left + round_half_away(280 * sc)),
                                        saturate(top + round_half_away(46 * sc))};
    if (expected == *actual) {
      watch.placement_mismatch = false;
    } else if (!(watch.placement_mismatch && watch.expected_rect == expected &&
                 watch.actual_rect == *actual)) {
      // The pair is remembered so that a window which stays at the same wrong place is not moved
      // again at each check; a change in either rectangle allows another attempt.
      watch.placement_mismatch = true;
      watch.expected_rect = expected;
      watch.actual_rect = *actual;
      base::log::info(TARGET, "Recall bar placed again: its work area moved");
      place_recall_bar(app, s, anchor->x, anchor->y, sc);
    }
  }

  if (!ws->is_visible(bar)) {
    base::log::info(TARGET, "Recall bar shown again: its window had been hidden");
    (void)window->show();
    add_window_breadcrumb(s, "pellin-companion", true);
    (void)app.emit_to(MENUBAR_WIDGET, "pellin-companion-toggled", base::Json{{"enabled", true}});
  }

  const bool topmost = ws->is_topmost(bar);
  // Covering is judged against the visible frame, not the whole window: something lying over
  // another part of the bar's window is no reason to raise it.
  const Frame dot_frame = s.companion.visible_frame.get();
  const platform::ScreenRect dot{saturate(dot_frame.x), saturate(dot_frame.y),
                                 saturate(dot_frame.x + dot_frame.width),
                                 saturate(dot_frame.y + dot_frame.height)};
  bool covered = false;
  if (topmost) {
    const std::uint32_t own = ws->own_pid();
    const std::uint32_t foreground = ws->window_pid(ws->foreground_window());
    const std::vector<std::uint32_t> shell = ws->shell_pids();
    for (const platform::StackedWindow& w : ws->windows_above(bar, MAX_WINDOWS_ABOVE)) {
      // A window that does not say whose it is cannot be told apart from the shell's.
      if (!w.visible || w.click_through || w.pid == 0 || w.pid == own || w.pid == foreground ||
          std::find(shell.begin(), shell.end(), w.pid) != shell.end()) {
        continue;
      }
      if (!overlaps(w.rect, dot)) continue;
      // Left for last because it may have to look up company names; the cheaper tests have by then
      // removed most candidates.
      if (same_company_process(s, watch, own, w.pid)) continue;
      covered = true;
      break;
    }
    if (!covered) {
      // The three seconds must be unbroken, so one uncovered check starts the count afresh.
      watch.covered_since.reset();
      return;
    }
  }
  // Reached when a foreign window covers the frame or when the bar is no longer topmost; both
  // share one count and one pause.
  if (recall_bar_raise_allowed(watch, s.now())) {
    base::log::info(
        TARGET, fmt::format("Recall bar raised again: {}",
                            topmost ? "another window covered it" : "it had lost always-on-top"));
    ws->raise_topmost(bar);
  }
}

}  // namespace orvik::surfaces
