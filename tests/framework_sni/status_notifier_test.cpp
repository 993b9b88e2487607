// The tray as a desktop's tray host sees it over D-Bus: what registers with the watcher, the
// item's properties and icon, the dbusmenu layout and its clicks, and activations that make a
// double click; then the program's own tray in an application, driven the same way.
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <vector>

#include "base/json.hpp"
#include "framework/app.hpp"
#include "framework/headless/test_client.hpp"
#include "framework/sni/status_notifier_tray.hpp"
#include "shell/app_profile.hpp"
#include "shell/flags.hpp"
#include "shell/tray.hpp"
#include "tray_peer.hpp"

namespace orvik::framework::sni {
namespace {

using testing::PrivateBus;
using testing::TrayDesktop;
using Kind = TrayIconEvent::Kind;

// A clock the test moves by hand.
struct ManualClock {
  std::atomic<std::int64_t> ms{0};
  std::function<std::chrono::steady_clock::time_point()> function() {
    return [this] { return std::chrono::steady_clock::time_point(std::chrono::milliseconds(ms)); };
  }
};

// What the tray reported, as "menu tray open-app" and "icon tray click left" lines.
class Reports {
 public:
  TrayEvents events() {
    TrayEvents events;
    events.menu = [this](std::string tray, std::string item) { add("menu " + tray + " " + item); };
    events.icon = [this](std::string tray, TrayIconEvent event) {
      const char* kind = event.kind == Kind::DoubleClick ? "double" : "click";
      const char* button = event.button == MouseButton::Left    ? "left"
                           : event.button == MouseButton::Right ? "right"
                                                                : "middle";
      add("icon " + tray + " " + kind + " " + button);
    };
    return events;
  }
  std::vector<std::string> take() {
    std::lock_guard lock(mu_);
    return std::exchange(lines_, {});
  }

 private:
  void add(std::string line) {
    std::lock_guard lock(mu_);
    lines_.push_back(std::move(line));
  }
  std::mutex mu_;
  std::vector<std::string> lines_;
};

TrayIconSpec spec() {
  TrayIconSpec spec;
  spec.id = "tray";
  spec.tooltip = "Orvik";
  // Two pixels: opaque red, half-transparent blue.
  spec.icon = Image{2, 1, {0xff, 0x00, 0x00, 0xff, 0x00, 0x00, 0xff, 0x80}};
  spec.menu = {MenuItem::item("open-app", "Apri Orvik"), MenuItem::separator_item(),
               MenuItem{"off", "Spento", false, false}, MenuItem::item("quit", "Esci")};
  spec.show_menu_on_left_click = false;
  return spec;
}

class StatusNotifierTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_FALSE(bus.address().empty()) << "dbus-daemon did not start"; }
  std::unique_ptr<TrayPlatform> make_tray() {
    StatusNotifierOptions options;
    options.bus_address = bus.address();
    options.double_click_time = std::chrono::milliseconds(400);
    options.now = clock.function();
    return make_status_notifier_tray(std::move(options), reports.events());
  }

  PrivateBus bus;
  ManualClock clock;
  Reports reports;
};

TEST_F(StatusNotifierTest, WithoutAWatcherThereIsNoTray) {
  auto tray = make_tray();
  auto created = tray->create(spec());
  ASSERT_FALSE(created);
  EXPECT_EQ(created.error(), "no StatusNotifierWatcher on the session bus");
}

TEST_F(StatusNotifierTest, TheHostReadsTheItemAndItsMenu) {
  TrayDesktop desktop(bus.address());
  ASSERT_TRUE(desktop.ready());
  auto tray = make_tray();
  ASSERT_TRUE(tray->create(spec()));
  auto service = desktop.registered();
  ASSERT_TRUE(service);
  EXPECT_EQ(service->rfind("org.kde.StatusNotifierItem-", 0), 0u) << *service;

  Json props = Json::parse(desktop.ask("props"));
  EXPECT_EQ(props["Id"], "tray");
  EXPECT_EQ(props["Title"], "Orvik");
  EXPECT_EQ(props["Status"], "Active");
  EXPECT_EQ(props["ToolTip"], Json::parse(R"(["", [], "Orvik", ""])"));
  EXPECT_EQ(props["ItemIsMenu"], false);
  EXPECT_EQ(props["Menu"], "/MenuBar");
  EXPECT_EQ(props["IconPixmapSizes"], Json::parse("[[2, 1, 8]]"));
  EXPECT_EQ(props["IconPixmapFirstPixel"], Json::parse("[255, 255, 0, 0]"));  // ARGB

  EXPECT_EQ(Json::parse(desktop.ask("layout")), Json::parse(R"([
    {"id": 1, "type": "standard", "label": "Apri Orvik", "enabled": true, "visible": true},
    {"id": 2, "type": "separator", "label": "", "enabled": true, "visible": true},
    {"id": 3, "type": "standard", "label": "Spento", "enabled": false, "visible": true},
    {"id": 4, "type": "standard", "label": "Esci", "enabled": true, "visible": true}])"));

  EXPECT_EQ(desktop.ask("click Apri Orvik"), "ok");
  EXPECT_EQ(desktop.ask("click-id 2"), "ok");    // a separator does nothing
  EXPECT_EQ(desktop.ask("click Spento"), "ok");  // nor does a disabled entry
  EXPECT_EQ(desktop.ask("click-id 99"), "error com.canonical.dbusmenu.Error.UnknownId");
  EXPECT_EQ(desktop.ask("click Esci"), "ok");
  EXPECT_EQ(reports.take(), (std::vector<std::string>{"menu tray open-app", "menu tray quit"}));

  tray->remove("tray");
  EXPECT_EQ(desktop.ask("props").rfind("error ", 0), 0u);
}

TEST_F(StatusNotifierTest, ANewWatcherGetsTheItemToo) {
  auto first = std::make_unique<TrayDesktop>(bus.address());
  ASSERT_TRUE(first->ready());
  auto tray = make_tray();
  ASSERT_TRUE(tray->create(spec()));
  auto service = first->registered();
  ASSERT_TRUE(service);
  first.reset();  // the panel goes away, and another takes its place

  TrayDesktop second(bus.address());
  ASSERT_TRUE(second.ready());
  EXPECT_EQ(second.registered(), service);
  EXPECT_EQ(Json::parse(second.ask("props"))["Id"], "tray");
}

TEST_F(StatusNotifierTest, TwoActivationsWithinTheDoubleClickTimeAreADoubleClick) {
  TrayDesktop desktop(bus.address());
  ASSERT_TRUE(desktop.ready());
  auto tray = make_tray();
  ASSERT_TRUE(tray->create(spec()));
  ASSERT_TRUE(desktop.registered());
  struct Step {
    std::int64_t at_ms;
    std::vector<std::string> reported;
  };
  const Step steps[] = {
      {0, {"icon tray click left"}},
      {400, {"icon tray click left", "icon tray double left"}},
      // A third activation starts a new pair, and one too late is a single click again.
      {500, {"icon tray click left"}},
      {901, {"icon tray click left"}},
      {1000, {"icon tray click left", "icon tray double left"}},
  };
  for (const Step& step : steps) {
    clock.ms = step.at_ms;
    ASSERT_EQ(desktop.ask("activate"), "ok");
    EXPECT_EQ(reports.take(), step.reported) << step.at_ms;
  }
  ASSERT_EQ(desktop.ask("context"), "ok");
  EXPECT_EQ(reports.take(), std::vector<std::string>{"icon tray click right"});
}

// The program's tray in an application: the layout follows the profile table, and two
// activations bring the hidden main window up.
TEST_F(StatusNotifierTest, TheProgramsTrayRevealsTheMainWindowOnADoubleClick) {
  TrayDesktop desktop(bus.address());
  ASSERT_TRUE(desktop.ready());
  shell::reset_navigation_for_tests();
  WindowConfig main;
  main.label = "main";
  main.visible = false;
  headless::HeadlessOptions options;
  const std::string address = bus.address();
  options.tray = [address](TrayEvents events) {
    StatusNotifierOptions sni;
    sni.bus_address = address;
    // A clock that stands still: every second activation is a double click.
    sni.now = [] { return std::chrono::steady_clock::time_point(); };
    return make_status_notifier_tray(std::move(sni), std::move(events));
  };
  auto harness = headless::Harness::start(headless::test_context({main}), {}, {}, options);
  ASSERT_TRUE(harness) << harness.error();
  AppHandle app = (*harness)->app();
  ASSERT_TRUE((*harness)->backend().call([app]() mutable { ASSERT_TRUE(shell::build_tray(app)); }));
  ASSERT_TRUE(desktop.registered());

  const shell::AppProfile* profile = shell::current_profile();
  ASSERT_TRUE(profile == nullptr || profile->id == "all");  // nothing in this suite fixes one
  std::vector<std::string> expected;
  static const shell::AppProfile all{"all", "", std::nullopt};
  for (const MenuItem& item : shell::tray_menu(all, shell::AIRGAP_ACTIVE.load())) {
    expected.push_back(item.separator ? "---" : item.text);
  }
  std::vector<std::string> layout;
  for (const Json& entry : Json::parse(desktop.ask("layout"))) {
    layout.push_back(entry["type"] == "separator" ? "---" : entry["label"].get<std::string>());
  }
  EXPECT_EQ(layout, expected);
  EXPECT_EQ(Json::parse(desktop.ask("props"))["Title"], "Zandrel");

  auto& backend = (*harness)->backend();
  ASSERT_EQ(desktop.ask("activate"), "ok");
  ASSERT_TRUE(backend.call([] {}));  // the loop has handled the first activation
  EXPECT_FALSE(backend.window("main")->visible);
  ASSERT_EQ(desktop.ask("activate"), "ok");
  EXPECT_TRUE(backend.wait_until([&] { return backend.window("main")->visible; }));
  EXPECT_TRUE(backend.window("main")->focused);

  ASSERT_EQ(desktop.ask("click Esci"), "ok");
  EXPECT_EQ((*harness)->wait_exit(), 0);
}

}  // namespace
}  // namespace orvik::framework::sni
