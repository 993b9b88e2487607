// The dot's declared geometry and hit tests, the watcher's ticks over a fake pointer (40 ms
// apart on a hand-moved clock), and the recall bar's upkeep against a fake stacking order.
#include "base/json_reader.hpp"
#include "widget_fixture.hpp"

namespace orvik::surfaces::testing {
namespace {

using namespace std::chrono_literals;

DotZone zone(std::string id, double x, double y, double w, double h, bool hover_only = false) {
  return DotZone{std::move(id), x, y, w, h, hover_only};
}

TEST(DotZones, StoringKeepsValidRecognisedShapes) {
  DotLayout layout;
  layout.store({zone("ask", 0, 0, 40, 46), zone("other", 50, 0, 10, 10),
                zone("cancel", 250, 0, 31, 46), zone("Ask", 0, 0, 5, 5),
                zone("dictate", 240, 0, 40.5, 10), zone("intake-ask", 0, 0, 5, 46.6)},
               DotBounds{0, 40, 10, 7}, std::nullopt);
  std::vector<std::string> kept;
  for (const auto& z : layout.zones()) kept.push_back(z.id);
  EXPECT_EQ(kept, (std::vector<std::string>{"ask", "dictate"}));
  EXPECT_EQ(layout.bounds().x, 114);  // y + h = 47 is outside the bar
  EXPECT_EQ(layout.bounds().w, 52);

  // Default bounds: the pill of radius 4 from (118, 34) to (162, 34).
  layout.store({}, std::nullopt, std::nullopt);
  EXPECT_TRUE(layout.hover_hit(140, 34));
  EXPECT_TRUE(layout.body_hit(140, 34));
  EXPECT_FALSE(layout.hover_hit(114.5, 30.5));
  // No surfaces at all: nothing is on the dot. One invalid surface: as if none were sent.
  layout.store({}, std::nullopt, std::vector<DotBounds>{});
  EXPECT_FALSE(layout.hover_hit(140, 34));
  layout.store({}, std::nullopt, std::vector<DotBounds>{{120, 30, -5, 8}});
  EXPECT_TRUE(layout.hover_hit(140, 34));
  // The second surface widens the hover area only.
  layout.store({}, DotBounds{100, 20, 80, 26},
               std::vector<DotBounds>{{114, 30, 20, 8}, {150, 30, 20, 8}});
  EXPECT_TRUE(layout.hover_hit(160, 34));
  EXPECT_FALSE(layout.body_hit(160, 34));
  EXPECT_TRUE(layout.body_hit(124, 34));

  // The first of two overlapping zones wins; a hover-only zone counts only when asked.
  layout.store({zone("intake-ask", 110, 28, 20, 12, true), zone("ask", 110, 28, 60, 12),
                zone("cancel", 120, 28, 40, 12)},
               std::nullopt, std::nullopt);
  EXPECT_EQ(layout.zone_at(125, 34, false), "ask");
  EXPECT_EQ(layout.zone_at(125, 34, true), "intake-ask");
  EXPECT_FALSE(layout.zone_at(200, 34, true));
}

TEST(DotZones, ReadingZonesAndBounds) {
  auto bounds = base::json::read_as<DotBounds>(base::json::to_node(base::Json{1, 2, 3.5, 4}));
  ASSERT_TRUE(bounds) << bounds.error();
  EXPECT_EQ(bounds->w, 3.5);
  EXPECT_TRUE(base::json::read_as<DotBounds>(
      base::json::to_node(base::Json{{"x", 1}, {"y", 2}, {"w", 3}, {"h", 4}})));
  auto z = base::json::read_as<DotZone>(base::json::to_node(
      base::Json{{"id", "ask"}, {"x", 1}, {"y", 2}, {"w", 3}, {"h", 4}, {"extra", 1}}));
  ASSERT_TRUE(z) << z.error();
  EXPECT_FALSE(z->hover_only);
  EXPECT_FALSE(base::json::read_as<DotZone>(base::json::to_node(base::Json{"ask", 1, 2, 3, 4})));
  EXPECT_FALSE(base::json::read_as<DotZone>(
      base::json::to_node(base::Json{{"id", "ask"}, {"x", 1}, {"y", 2}, {"w", 3}})));
}

class WidgetWatcher : public WidgetFixture {
 protected:
  // The recall bar at (1000, 500), scale 1, shown in dot mode; the panel at (0, 0, 400, 300).
  void SetUp() override {
    start();
    open_window(MENUBAR_WIDGET);
    ws_->set_window("Dettatura menubar-widget", {7, {1000, 500, 1280, 546}});
    s().companion.display_mode.store(MODE_DOT);
    s().companion.companion_shown.store(true);
    s().companion.widget_frame.set({1000, 500, 280, 46});
    s().companion.visible_frame.set({1098, 522, 84, 24});
    s().companion.panel_frame.set({0, 0, 400, 300});
    for (const char* e : {"pellin-dot-hover", "pellin-dot-zone-hover", "pellin-dot-zone-click",
                          "widget-should-collapse"}) {
      record(e);
    }
  }
  // One tick with the pointer at bar coordinates (px, py), 40 ms after the previous one.
  void tick_at(double px, double py, bool down = false) {
    clock_->advance(40ms);
    ws_->set_pointer(1000 + px, 500 + py, down);
    watch_tick(app(), s(), state_);
  }
  void zones(std::vector<DotZone> z) {
    std::lock_guard lock(s().dots_mu);
    s().dots.store(std::move(z), std::nullopt, std::nullopt);
  }
  bool click_through() {
    drain();
    return ws_->window("Dettatura menubar-widget").click_through;
  }
  DotPointerState state_;
};

TEST_F(WidgetWatcher, HoverHasAHundredMillisecondsOfGrace) {
  tick_at(140, 34);
  EXPECT_EQ(events(), std::vector<std::string>{"pellin-dot-hover {\"hovered\":true}"});
  EXPECT_FALSE(click_through());
  // Off and back within 80 ms: nothing.
  tick_at(10, 10);
  tick_at(10, 10);
  tick_at(140, 34);
  EXPECT_EQ(events().size(), 1u);
  // Off for good: hover false on the fourth tick away, once.
  for (int i = 0; i < 3; ++i) tick_at(10, 10);
  EXPECT_EQ(events().size(), 1u);
  tick_at(10, 10);
  tick_at(10, 10);
  EXPECT_EQ(events().back(), "pellin-dot-hover {\"hovered\":false}");
  EXPECT_EQ(events().size(), 2u);
  EXPECT_TRUE(click_through());
  // The panel expanded (or the frontend's hover) keeps the dot hovered wherever the pointer is.
  s().companion.panel_expanded.store(true);
  tick_at(10, 10);
  for (int i = 0; i < 5; ++i) tick_at(10, 10);
  EXPECT_EQ(events().back(), "pellin-dot-hover {\"hovered\":true}");
  EXPECT_EQ(events().size(), 3u);
}

TEST_F(WidgetWatcher, ClicksNeedPressAndReleaseOnTheSameZone) {
  zones({zone("ask", 114, 30, 20, 8), zone("cancel", 146, 30, 20, 8),
         zone("dictation-status", 134, 30, 12, 8)});
  tick_at(120, 34);  // hover, zone ask
  tick_at(120, 34, true);
  tick_at(150, 34, true);
  tick_at(150, 34);  // released on cancel: no click
  tick_at(120, 34, true);
  tick_at(120, 34);
  tick_at(140, 34, true);
  tick_at(140, 34);  // dictation-status is never clicked
  std::vector<std::string> clicks;
  for (const auto& e : events()) {
    if (e.rfind("pellin-dot-zone-click", 0) == 0) clicks.push_back(e);
  }
  EXPECT_EQ(clicks, std::vector<std::string>{"pellin-dot-zone-click {\"zone\":\"ask\"}"});
  EXPECT_EQ(events()[1], "pellin-dot-zone-hover {\"zone\":\"ask\"}");

  // The dot body outside every zone clicks "dictate" only with no zones or a "dictate" zone.
  zones({});
  clear_events();
  tick_at(140, 34, true);
  tick_at(140, 34);
  EXPECT_EQ(events().back(), "pellin-dot-zone-click {\"zone\":\"dictate\"}");
  zones({zone("ask", 0, 0, 10, 10)});
  clear_events();
  tick_at(140, 34, true);
  tick_at(140, 34);
  EXPECT_TRUE(events().empty() ||
              events().back().rfind("pellin-dot-zone-click", 0) == std::string::npos);
}

TEST_F(WidgetWatcher, DragsKeepTheBarClickThroughUnlessTheyBeganOutsideIt) {
  tick_at(10, 10, true);  // pressed in the bar, off the dot
  tick_at(20, 10, true);
  EXPECT_TRUE(click_through());
  tick_at(20, 10);
  tick_at(-50, -50, true);  // pressed outside the bar
  tick_at(20, 10, true);
  EXPECT_FALSE(click_through());
  tick_at(20, 10);
  EXPECT_TRUE(click_through());
}

TEST_F(WidgetWatcher, PressesOutsideTheExpandedPanelAskItToCollapse) {
  s().companion.panel_expanded.store(true);
  auto collapses = [&] {
    int n = 0;
    for (const auto& e : events()) n += e == "widget-should-collapse null";
    return n;
  };
  ws_->set_pointer(100, 100, true);  // inside the panel
  watch_tick(app(), s(), state_);
  ws_->set_pointer(100, 100, false);
  watch_tick(app(), s(), state_);
  ws_->set_pointer(1100, 525, true);  // inside the shown companion's dot area
  watch_tick(app(), s(), state_);
  ws_->set_pointer(1100, 525, false);
  watch_tick(app(), s(), state_);
  EXPECT_EQ(collapses(), 0);
  ws_->set_pointer(800, 800, true);  // outside both, held for three ticks
  for (int i = 0; i < 3; ++i) watch_tick(app(), s(), state_);
  EXPECT_EQ(collapses(), 1);
  // Also when the companion is hidden, in any mode.
  s().companion.companion_shown.store(false);
  s().companion.display_mode.store(MODE_BAR);
  ws_->set_pointer(1100, 525, false);
  watch_tick(app(), s(), state_);
  ws_->set_pointer(1100, 525, true);
  watch_tick(app(), s(), state_);
  EXPECT_EQ(collapses(), 2);
}

TEST_F(WidgetWatcher, LeavingDotModeEndsTheHoverOnTheNextTick) {
  zones({zone("ask", 114, 30, 52, 8)});
  s().companion.display_mode.store(MODE_DOT);
  tick_at(140, 34);
  s().companion.dot_hovered.store(true);
  clear_events();
  s().companion.display_mode.store(MODE_COMPACT);
  tick_at(140, 34);
  EXPECT_EQ(events(), (std::vector<std::string>{"pellin-dot-hover {\"hovered\":false}",
                                                "pellin-dot-zone-hover {\"zone\":null}"}));
  EXPECT_FALSE(s().companion.dot_hovered.load());
  EXPECT_FALSE(click_through());
  // A bar of zero width suspends the dot logic without touching anything.
  s().companion.display_mode.store(MODE_DOT);
  s().companion.widget_frame.set({1000, 500, 0, 46});
  clear_events();
  tick_at(140, 34);
  EXPECT_TRUE(events().empty());
}

TEST_F(WidgetWatcher, TheRecallCheckIsAskedEveryTwentyFifthTick) {
  for (int i = 0; i < 24; ++i) tick_at(10, 10);
  EXPECT_FALSE(s().companion.recall_check_pending.load());
  // The loop is held so the posted check waits, and a second request queues nothing more.
  std::promise<void> hold;
  std::shared_future<void> held = hold.get_future().share();
  ASSERT_TRUE(app().run_on_main_thread([held] { held.wait(); }));
  tick_at(10, 10);
  EXPECT_TRUE(s().companion.recall_check_pending.load());
  hold.set_value();
  drain();
  EXPECT_FALSE(s().companion.recall_check_pending.load());
}

// ---- Recall bar upkeep ----

TEST(RecallBarRaise, FourSightingsThenATenSecondLimitAndAMinutesPause) {
  RecallBarWatch watch;
  const Instant t0{std::chrono::hours(1)};
  auto at = [&](int seconds) {
    return recall_bar_raise_allowed(watch, t0 + std::chrono::seconds(seconds));
  };
  EXPECT_FALSE(at(0));
  EXPECT_FALSE(at(1));
  EXPECT_FALSE(at(2));
  EXPECT_TRUE(at(3));  // the fourth consecutive sighting
  EXPECT_FALSE(at(8));
  EXPECT_FALSE(at(9));
  EXPECT_FALSE(at(10));
  EXPECT_FALSE(at(11));  // a second raise within 10 s: a 60-second pause instead
  EXPECT_FALSE(at(30));
  EXPECT_FALSE(at(70));
  EXPECT_FALSE(at(71));  // the pause is over; sightings start again
  EXPECT_FALSE(at(73));
  EXPECT_TRUE(at(74));
}

class RecallBar : public WidgetFixture {
 protected:
  // Scale 1.25 on 1920 x 1080 with a 1040-pixel work area: the bar belongs at
  // (784, 967)-(1134, 1025) and its dot at (907.5, 995, 105, 30).
  void SetUp() override {
    start({monitor_of(0, 0, 1920, 1080, 1040, 1.25)});
    open_window(MENUBAR_WIDGET);
    ws_->set_window("Dettatura menubar-widget", {7, {784, 967, 1134, 1025}});
    on_loop([&] {
      apply_pellin_display_mode(app(), "punto");
      show_companion_widget(app(), s());
    });
    record("pellin-companion-toggled");
  }
  void check(int times = 1) {
    for (int i = 0; i < times; ++i) {
      clock_->advance(1s);
      on_loop([&] { keep_recall_bar_visible(app(), s()); });
    }
  }
  void cover_with(std::vector<platform::StackedWindow> above) {
    ws_->edit_window("Dettatura menubar-widget",
                     [&](platform::FakeWindowSystem::OwnWindow& w) { w.above = above; });
  }
  static platform::StackedWindow over_dot(std::uint32_t pid) {
    return {pid, {900, 990, 1000, 1100}, true, false, pid};
  }
  LogCapture log_;
};

TEST_F(RecallBar, PlacedAgainOncePerMismatch) {
  check();
  EXPECT_EQ(log_.count("Recall bar placed again"), 0);
  // The taskbar moved the work area: one placement; a bar that stays off is not chased.
  backend().set_monitors({monitor_of(0, 0, 1920, 1080, 1000, 1.25)}, 0);
  check();
  EXPECT_EQ(log_.count("Recall bar placed again: its work area moved"), 1);
  EXPECT_EQ(model("menubar-widget")->position, (framework::PhysicalPosition{784, 927}));
  check(2);
  EXPECT_EQ(log_.count("Recall bar placed again"), 1);
  // Once the window sits where expected, a later mismatch is acted on again.
  ws_->edit_window("Dettatura menubar-widget", [](platform::FakeWindowSystem::OwnWindow& w) {
    w.rect = {784, 927, 1134, 985};
  });
  check();
  backend().set_monitors({monitor_of(0, 0, 1920, 1080, 1040, 1.25)}, 0);
  check();
  EXPECT_EQ(log_.count("Recall bar placed again"), 2);
}

TEST_F(RecallBar, AHiddenBarIsShownAgain) {
  ws_->edit_window("Dettatura menubar-widget",
                   [](platform::FakeWindowSystem::OwnWindow& w) { w.visible = false; });
  check();
  EXPECT_EQ(log_.count("Recall bar shown again: its window had been hidden"), 1);
  EXPECT_EQ(events(), std::vector<std::string>{"pellin-companion-toggled {\"enabled\":true}"});
}

TEST_F(RecallBar, RaisedOnlyWhenAnotherProgramCoversTheDot) {
  ws_->set_front(40, 4000);
  ws_->set_shell_pids({41});
  ws_->set_company(platform::FakeWindowSystem::OWN_PID, "Zandrel");
  ws_->set_company(43, "Zandrel");
  platform::StackedWindow hidden = over_dot(44);
  hidden.visible = false;
  platform::StackedWindow overlay = over_dot(45);
  overlay.click_through = true;
  platform::StackedWindow beside = over_dot(46);
  beside.rect = {0, 0, 100, 100};  // over the bar's screen, not its dot
  // Foreground, shell, same company, hidden, click-through, own process, beside the dot.
  cover_with({over_dot(40), over_dot(41), over_dot(43), hidden, overlay,
              over_dot(platform::FakeWindowSystem::OWN_PID), beside});
  check(6);
  EXPECT_EQ(ws_->raises(), 0);
  const int reads = ws_->company_reads();
  check(2);
  EXPECT_EQ(ws_->company_reads(), reads);  // answers are cached per process

  // Another program without a maker's name covers it: raised on the fourth check.
  cover_with({over_dot(47)});
  check(3);
  EXPECT_EQ(ws_->raises(), 0);
  check();
  EXPECT_EQ(ws_->raises(), 1);
  EXPECT_EQ(log_.count("Recall bar raised again: another window covered it"), 1);

  // Only the nearest 256 windows above are looked at.
  std::vector<platform::StackedWindow> many(256, over_dot(40));
  many.push_back(over_dot(48));
  cover_with(many);
  check(20);
  EXPECT_EQ(ws_->raises(), 1);
}

TEST_F(RecallBar, ABarThatLostAlwaysOnTopIsRaised) {
  ws_->edit_window("Dettatura menubar-widget",
                   [](platform::FakeWindowSystem::OwnWindow& w) { w.topmost = false; });
  check(4);
  EXPECT_EQ(ws_->raises(), 1);
  EXPECT_EQ(log_.count("Recall bar raised again: it had lost always-on-top"), 1);
}

}  // namespace
}  // namespace orvik::surfaces::testing
