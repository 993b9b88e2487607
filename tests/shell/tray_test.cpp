// The tray: its menu by profile and air-gap state, the handlers of menu and icon, and the
// one-slot hand-over of routes to the frontend.
#include <gtest/gtest.h>

#include "framework/headless/test_client.hpp"
#include "shell/app_profile.hpp"
#include "shell/exit.hpp"
#include "shell/flags.hpp"
#include "shell/tray.hpp"

namespace orvik::shell {
namespace {

using framework::headless::Harness;

// Checks the tray from the menu it shows to what its entries do. The menu is compared as plain
// labels, with separators as dashes, for several profiles and both air-gap states. The fixture's
// tests build a tray on a headless harness, send it icon and menu events through the backend, and
// look at the main window, the events a client receives and the waiting route. That route and
// EXIT_CLEANUP_STARTED are shared by the whole process, so the fixture resets both before and
// after each test.
std::vector<std::string> texts(const std::vector<framework::MenuItem>& menu) {
  std::vector<std::string> out;
  for (const auto& item : menu) out.push_back(item.separator ? "---" : item.text);
  return out;
}

TEST(TrayMenuTest, FollowsTheProfileAndTheAirGap) {
  framework::ApplicationConfig config;
  config.product_name = "Orvik";
  struct Case {
    std::string profile;
    bool airgapped;
    std::vector<std::string> menu;
  };
  // The air gap takes out the update entry together with its separator. A profile without entries
  // of its own keeps both remaining separators, so quessa shows two in a row.
  const Case cases[] = {
      {"orvik",
       false,
       {"Apri Orvik", "---", "Nuova chat", "---", "Controlla aggiornamenti", "---", "Esci"}},
      {"all",
       false,
       {"Apri Zandrel", "---", "Nuova chat", "Messaggi", "Calendario", "---",
        "Controlla aggiornamenti", "---", "Esci"}},
      {"quessa", true, {"Apri Orvik", "---", "---", "Esci"}},
      {"darrot",
       false,
       {"Apri Orvik", "---", "Calendario", "---", "Controlla aggiornamenti", "---", "Esci"}},
  };
  for (const Case& c : cases) {
    auto profile = AppProfile::make(config, c.profile);
    ASSERT_TRUE(profile) << c.profile;
    EXPECT_EQ(texts(tray_menu(*profile, c.airgapped)), c.menu) << c.profile;
  }
}

class TrayTest : public ::testing::Test {
 protected:
  void SetUp() override {
    reset_navigation_for_tests();
    EXIT_CLEANUP_STARTED = false;
    framework::WindowConfig main;
    main.label = "main";
    // The window starts hidden, so a test can see whether an event revealed it.
    main.visible = false;
    ExitParts parts;
    // Shortens the pause on closing to one millisecond, so the quit test does not wait for the
    // usual one.
    parts.closing_pause = std::chrono::milliseconds(1);
    auto harness =
        Harness::start(framework::headless::test_context({main}), {}, make_exit_handler(parts));
    ASSERT_TRUE(harness) << harness.error();
    harness_ = std::move(*harness);
    framework::AppHandle app = harness_->app();
    // The tray is built inside a call on the backend. The inner assertion can only leave the
    // lambda, so the outer one checks the call itself.
    ASSERT_TRUE(harness_->backend().call([app]() mutable { ASSERT_TRUE(build_tray(app)); }));
  }
  void TearDown() override {
    reset_navigation_for_tests();
    EXIT_CLEANUP_STARTED = false;
  }
  bool main_visible() { return harness_->backend().window("main")->visible; }

  std::unique_ptr<Harness> harness_;
};

TEST_F(TrayTest, IsBuiltWithItsIdTooltipAndIcon) {
  auto icon = harness_->backend().tray_fake().icon("tray");
  ASSERT_TRUE(icon);
  // Other tests of this process may have fixed a profile.
  EXPECT_EQ(icon->tooltip, branded_name(BRAND_WORD));
  EXPECT_FALSE(icon->show_menu_on_left_click);
  ASSERT_TRUE(icon->icon);
  // Four bytes for each pixel: 64 by 64 gives 16384. Converting the width first makes the product
  // a size_t, so it cannot overflow in 32 bits.
  EXPECT_EQ(icon->icon->rgba.size(), std::size_t{icon->icon->width} * icon->icon->height * 4);
  const framework::Image embedded = embedded_tray_icon();
  EXPECT_EQ(embedded.width, 64u);
  EXPECT_EQ(embedded.rgba.size(), 64u * 64u * 4u);
}

TEST_F(TrayTest, OnlyALeftDoubleClickRevealsTheMainWindow) {
  using Kind = framework::TrayIconEvent::Kind;
  using framework::MouseButton;
  // Near misses of the real trigger: the right button with the wrong kind of event, twice, and the
  // right kind with the wrong button.
  for (auto event : {framework::TrayIconEvent{Kind::Click, MouseButton::Left},
                     framework::TrayIconEvent{Kind::DoubleClick, MouseButton::Right},
                     framework::TrayIconEvent{Kind::Enter, MouseButton::Left}}) {
    harness_->backend().tray_icon_event("tray", event);
  }
  EXPECT_FALSE(main_visible());
  harness_->backend().tray_icon_event("tray", {Kind::DoubleClick, MouseButton::Left});
  EXPECT_TRUE(main_visible());
  EXPECT_TRUE(harness_->backend().window("main")->focused);
}

TEST_F(TrayTest, RoutesWaitInOneSlotUntilTheFrontendIsReady) {
  auto client = harness_->client();
  client.listen("tray:navigate");
  // Two routes are chosen before the frontend has asked for one. The second replaces the first, so
  // only the calendar is handed over, and the window is revealed although no event is sent.
  harness_->backend().tray_menu_event("tray", "messaggi");
  harness_->backend().tray_menu_event("tray", "calendar");
  EXPECT_TRUE(main_visible());
  EXPECT_TRUE(client.events("tray:navigate").empty());
  EXPECT_EQ(take_pending_navigation(), "/calendar");
  EXPECT_EQ(take_pending_navigation(), std::nullopt);

  // Taking the pending route also marks the frontend as ready. From then on a route goes out as an
  // event and does not wait in the slot.
  harness_->backend().tray_menu_event("tray", "new-chat");
  ASSERT_TRUE(client.wait_events("tray:navigate", 1));
  EXPECT_EQ(client.events("tray:navigate"), std::vector<framework::Json>{"/"});
}

TEST_F(TrayTest, CheckUpdatesTellsTheFrontendAndQuitRunsTheExitPath) {
  auto client = harness_->client();
  client.listen("tray:check-updates");
  harness_->backend().tray_menu_event("tray", "check-updates");
  ASSERT_TRUE(client.wait_events("tray:check-updates", 1));
  // The event carries no data, so its payload is null.
  EXPECT_EQ(client.events("tray:check-updates"), std::vector<framework::Json>{nullptr});
  EXPECT_TRUE(main_visible());

  harness_->backend().tray_menu_event("tray", "quit");
  // Waits for the exit to finish before the flag is read. Quitting from the tray must go through
  // the exit handler given to the harness and end with code 0.
  EXPECT_EQ(harness_->wait_exit(), 0);
  EXPECT_TRUE(EXIT_CLEANUP_STARTED);
}

}  // namespace
}  // namespace orvik::shell
