// Where the widget windows go on monitor layouts of several scale factors, and the companion
// commands that place, show and report them.
#include "widget_fixture.hpp"

namespace orvik::surfaces::testing {
namespace {

struct Layout {
  const char* name;
  std::vector<framework::Monitor> monitors;
  std::size_t primary;
  // Expected, physical pixels: compact bar, recall bar (position truncated), stored frames.
  framework::PhysicalSize compact_size;
  framework::PhysicalPosition compact_at;
  framework::PhysicalSize recall_size;
  framework::PhysicalPosition recall_at;
  Frame recall_frame;
  Frame dot_frame;
  framework::PhysicalSize panel_size;
  framework::PhysicalPosition panel_at;
};

class WidgetPlacement : public WidgetFixture {};

TEST_F(WidgetPlacement, BarsDotAndPanelOnEachLayout) {
  const std::vector<Layout> layouts = {
      {"scale 1",
       {monitor_of(0, 0, 1920, 1080, 1040, 1.0)},
       0,
       {260, 37},
       {830, 521},
       {280, 46},
       {820, 982},
       {820, 982, 280, 46},
       {918, 1004, 84, 24},
       {704, 544},
       {608, 268}},
      {"scale 1.25",
       {monitor_of(0, 0, 1920, 1080, 1040, 1.25)},
       0,
       {325, 46},
       {797, 517},
       {350, 58},
       {784, 967},
       {784.5, 967, 350, 58},
       {907.5, 995, 105, 30},
       {880, 680},
       {520, 200}},
      {"scale 1.5",
       {monitor_of(0, 0, 2880, 1620, 1560, 1.5)},
       0,
       {390, 56},
       {1245, 782},
       {420, 69},
       {1230, 1473},
       {1230, 1473, 420, 69},
       {1377, 1506, 126, 36},
       {1056, 816},
       {912, 402}},
      {"scale 2, primary right of another",
       {monitor_of(0, 0, 1920, 1080, 1040, 2.0), monitor_of(1920, 0, 2560, 1440, 1400, 2.0)},
       1,
       {520, 74},
       {2940, 683},
       {560, 92},
       {2920, 1284},
       {2920, 1284, 560, 92},
       {3116, 1328, 168, 48},
       {1408, 1088},
       {2496, 176}},
  };
  for (const Layout& l : layouts) {
    SCOPED_TRACE(l.name);
    start(l.monitors, l.primary);
    open_window(MENUBAR_WIDGET);
    open_window(PELLIN_PANEL);
    auto bar = model("menubar-widget");
    EXPECT_EQ(bar->inner, l.compact_size);
    EXPECT_EQ(bar->position, l.compact_at);
    EXPECT_FALSE(bar->visible);
    EXPECT_FALSE(s().companion.companion_shown.load());

    on_loop([&] { apply_pellin_display_mode(app(), "punto"); });
    bar = model("menubar-widget");
    EXPECT_EQ(bar->inner, l.recall_size);
    EXPECT_EQ(bar->position, l.recall_at);
    EXPECT_EQ(s().companion.widget_frame.get(), l.recall_frame);
    EXPECT_EQ(s().companion.visible_frame.get(), l.dot_frame);

    on_loop([&] { finish_panel_expand(app(), s()); });
    auto panel = model("pellin-panel");
    EXPECT_EQ(panel->inner, l.panel_size);
    EXPECT_EQ(panel->position, l.panel_at);
    EXPECT_TRUE(panel->visible);
    TearDown();
  }
}

TEST_F(WidgetPlacement, RecallBarMovesOnlyWhenItsTargetChanges) {
  auto count_moves = [&] {
    int n = 0;
    for (const auto& op : backend().operations()) n += op.rfind("set_outer_position", 0) == 0;
    return n;
  };
  // Scale 1: whole positions, so an unmoved bar is left alone the second time.
  start({monitor_of(0, 0, 1920, 1080, 1040, 1.0)});
  open_window(MENUBAR_WIDGET);
  on_loop([&] { apply_pellin_display_mode(app(), "punto"); });
  backend().clear_operations();
  on_loop([&] { place_dot_recall_bar(app(), s()); });
  EXPECT_EQ(count_moves(), 0);
  // Moved by something else (read back through the window system): placed again.
  ws_->set_window("Dettatura menubar-widget", {7, {0, 0, 280, 46}});
  s().companion.widget_hwnd.store(7);
  on_loop([&] { place_dot_recall_bar(app(), s()); });
  EXPECT_EQ(count_moves(), 1);
  TearDown();

  // Scale 1.25: the stored x keeps its half pixel, so the window never matches it.
  start({monitor_of(0, 0, 1920, 1080, 1040, 1.25)});
  open_window(MENUBAR_WIDGET);
  ws_->set_window("Dettatura menubar-widget", {7, {784, 967, 1134, 1025}});
  on_loop([&] { apply_pellin_display_mode(app(), "punto"); });
  backend().clear_operations();
  on_loop([&] { place_dot_recall_bar(app(), s()); });
  on_loop([&] { place_dot_recall_bar(app(), s()); });
  EXPECT_EQ(count_moves(), 2);
}

TEST_F(WidgetPlacement, RecorderPillShowsTheBarWhereThePillGoes) {
  start({monitor_of(0, 0, 1920, 1080, 1040, 1.25)});
  open_window(MENUBAR_WIDGET);
  auto page = harness_->client();
  ASSERT_TRUE(page.invoke("place_recorder_pill", {{"width", 200}, {"height", 40}}).ok);
  drain();
  auto bar = model("menubar-widget");
  EXPECT_EQ(bar->inner, (framework::PhysicalSize{250, 50}));
  EXPECT_EQ(bar->position, (framework::PhysicalPosition{835, 970}));
  EXPECT_TRUE(bar->visible);
  EXPECT_EQ(page.invoke("get_widget_frame").value, (base::Json{835, 970, 250, 50}));
  EXPECT_EQ(crumbs(), std::vector<std::string>{"pellin-companion opened"});
  // Shown while the pill is active: the bar stays where the pill is, and no second breadcrumb.
  backend().clear_operations();
  ASSERT_TRUE(page.invoke("show_companion").ok);
  drain();
  EXPECT_EQ(model("menubar-widget")->position, (framework::PhysicalPosition{835, 970}));
  EXPECT_EQ(crumbs().size(), 1u);
  ASSERT_TRUE(page.invoke("hide_companion").ok);
  drain();
  EXPECT_EQ(page.invoke("get_widget_frame").value, base::Json(nullptr));
}

TEST_F(WidgetPlacement, DisplayModeTextsAndTheirEvents) {
  start({monitor_of(0, 0, 1920, 1080, 1040, 1.0)});
  record("pellin-mode-changed");
  auto page = harness_->client();
  // No bar yet: the mode is stored and the event still goes out.
  ASSERT_TRUE(page.invoke("set_pellin_display_mode", {{"mode", "punto"}}).ok);
  EXPECT_EQ(s().companion.display_mode.load(), MODE_DOT);
  open_window(MENUBAR_WIDGET);
  const std::pair<const char*, framework::PhysicalSize> cases[] = {
      {"barra", {640, 37}}, {"Punto", {260, 37}}, {"punto", {280, 46}}, {"x", {260, 37}}};
  for (const auto& [mode, size] : cases) {
    ASSERT_TRUE(page.invoke("set_pellin_display_mode", {{"mode", mode}}).ok);
    drain();
    EXPECT_EQ(model("menubar-widget")->inner, size) << mode;
  }
  EXPECT_EQ(events(), (std::vector<std::string>{
                          "pellin-mode-changed \"punto\"", "pellin-mode-changed \"barra\"",
                          "pellin-mode-changed \"Punto\"", "pellin-mode-changed \"punto\"",
                          "pellin-mode-changed \"x\""}));
  // Dot hover is taken only in dot mode.
  ASSERT_TRUE(page.invoke("set_dot_hover", {{"hovered", true}}).ok);
  EXPECT_FALSE(s().companion.dot_hovered.load());
}

TEST_F(WidgetPlacement, PanelExpandAndCollapse) {
  start();
  record("widget-did-expand");
  record("widget-did-collapse");
  auto page = harness_->client();
  // Collapsing always tells the pages, also without a panel.
  on_loop([&] { finish_panel_collapse(app(), s()); });
  EXPECT_EQ(events(),
            (std::vector<std::string>{"widget-did-collapse null", "widget-did-collapse null"}));
  clear_events();
  open_window(PELLIN_PANEL);
  ws_->set_front(55, 900);
  // Expanding while the dot is hovered does nothing at all.
  s().companion.dot_hovered.store(true);
  ASSERT_TRUE(page.invoke("expand_dot_panel").ok);
  drain();
  EXPECT_TRUE(events().empty());
  s().companion.dot_hovered.store(false);
  ASSERT_TRUE(page.invoke("expand_widget_panel").ok);
  drain();
  EXPECT_EQ(page.invoke("is_panel_expanded").value, base::Json(true));
  EXPECT_TRUE(model("pellin-panel")->visible);
  ws_->set_front(56, 901);
  ASSERT_TRUE(page.invoke("expand_dot_panel").ok);  // keeps the first remembered window
  drain();
  EXPECT_EQ(events().size(), 4u);
  // Collapsing twice gives the focus back once, to the window in front before the expansion.
  ASSERT_TRUE(page.invoke("collapse_widget_panel").ok);
  ASSERT_TRUE(page.invoke("collapse_to_dot").ok);
  drain();
  EXPECT_EQ(ws_->activated(), std::vector<platform::NativeWindow>{900});
  EXPECT_FALSE(model("pellin-panel")->visible);
  EXPECT_EQ(page.invoke("is_panel_expanded").value, base::Json(false));
  EXPECT_EQ(crumbs(), (std::vector<std::string>{"pellin-panel closed", "pellin-panel opened",
                                                "pellin-panel opened", "pellin-panel closed",
                                                "pellin-panel closed"}));
}

TEST_F(WidgetPlacement, ACaptureHidesBothAndBringsBackWhatWasShown) {
  start();
  record("pellin-companion-toggled");
  record("widget-did-expand");
  open_window(MENUBAR_WIDGET);
  open_window(PELLIN_PANEL);
  on_loop([&] { show_companion_widget(app(), s()); });
  clear_events();
  CaptureHooks hooks = widget_capture_hooks();
  std::function<void()> restore = hooks.hide(app());
  drain();
  EXPECT_FALSE(model("menubar-widget")->visible);
  EXPECT_FALSE(s().companion.companion_shown.load());
  EXPECT_TRUE(events().empty());
  restore();
  drain();
  EXPECT_TRUE(model("menubar-widget")->visible);
  EXPECT_FALSE(model("pellin-panel")->visible);  // it was collapsed
  EXPECT_EQ(events(), std::vector<std::string>{"pellin-companion-toggled {\"enabled\":true}"});
}

TEST_F(WidgetPlacement, ShortcutsToggleThePanelAndSendDictationOnce) {
  start();
  record("pellin-dictation-toggle");
  on_pellin_shortcut(app(), true);
  on_pellin_shortcut(app(), false);
  ASSERT_TRUE(backend().wait_until([&] { return model("pellin-panel").has_value(); }));
  {
    std::lock_guard lock(s().slots_mu);
    EXPECT_EQ(s().slots["pellin-panel"].ops.size(), 1u);  // one expand; the release did nothing
  }
  mark_widget_window_ready(app(), PELLIN_PANEL);
  ASSERT_TRUE(backend().wait_until([&] { return s().companion.panel_expanded.load(); }));

  // Expanded: the dictation toggle goes to the panel, at once while the panel listens.
  on_dictation_shortcut(app(), true);
  on_dictation_shortcut(app(), true);
  drain();
  EXPECT_EQ(events(), (std::vector<std::string>{"pellin-dictation-toggle null",
                                                "pellin-dictation-toggle null"}));
  EXPECT_FALSE(s().companion.dictation_toggle_in_flight.load());
  // Collapsed: to the bar, which is built first; presses meanwhile queue nothing more.
  on_pellin_shortcut(app(), true);
  drain();
  EXPECT_FALSE(s().companion.panel_expanded.load());
  on_dictation_shortcut(app(), true);
  on_dictation_shortcut(app(), true);
  ASSERT_TRUE(backend().wait_until([&] {
    std::lock_guard lock(s().slots_mu);
    return s().slots["menubar-widget"].open;
  }));
  {
    std::lock_guard lock(s().slots_mu);
    EXPECT_EQ(s().slots["menubar-widget"].ops.size(), 1u);
  }
  // The bar goes away before its page listens: the toggle is dropped and the shortcut works
  // again.
  on_loop([&] { (void)app().get_window(MENUBAR_WIDGET)->destroy(); });
  EXPECT_FALSE(s().companion.dictation_toggle_in_flight.load());
}

TEST_F(WidgetPlacement, NoWidgetsInTheProfile) {
  start({}, 0, {});
  on_dictation_shortcut(app(), true);
  EXPECT_FALSE(s().companion.dictation_toggle_in_flight.load());
  auto page = harness_->client();
  ASSERT_TRUE(page.invoke("show_companion").ok);
  drain();
  EXPECT_EQ(backend().window_labels(), std::vector<std::string>{"main"});
}

}  // namespace
}  // namespace orvik::surfaces::testing
