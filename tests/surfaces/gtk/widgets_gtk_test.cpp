// The widget windows as real GTK windows on a virtual X server, run by openbox and then by no
// window manager: each placement leaves the X window at its place and size (read back from the X
// server with xwininfo) although the page's content is larger than every window, the companion
// shortcut toggles the panel, and the watcher turns real pointer input (xdotool) over the dot
// into the page's events.
#include <stdlib.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <future>
#include <optional>
#include <thread>

#include "base/fs.hpp"
#include "base/json.hpp"
#include "commands/command_table.hpp"
#include "desktop_peers.hpp"
#include "framework/app.hpp"
#include "framework/context.hpp"
#include "framework/gtk/gtk_backend.hpp"
#include "framework/invocation.hpp"
#include "framework/program_name.hpp"
#include "framework/resources.hpp"
#include "page_reports.hpp"
#include "platform/window_system.hpp"
#include "surfaces/dot_zones.hpp"
#include "surfaces/surfaces_rows.hpp"
#include "surfaces/widgets.hpp"

namespace orvik::surfaces {
namespace {

using namespace std::chrono_literals;
using base::Json;
using framework::gtk::testing::run_on_display;

// A bound on failure, never a pause.
constexpr auto PAGE_WAIT = 30s;

// The widget page: it listens for the companion's events, reports each to the test, and then
// says that it listens. Its content is larger than any widget window, as the frontend's is: the
// window must still take the size placed, not its page's.
constexpr std::string_view WIDGET_HTML = R"(<!doctype html>
<html><head><meta charset="utf-8"><title>widget</title>
<style>html,body{margin:0;background:#3366cc}</style></head><body>
<div style="width:1000px;height:1000px"></div><script>
const bridge = window.__ORVIK__;
const names = ["pellin-companion-toggled", "pellin-dot-hover", "pellin-dot-zone-click",
               "widget-did-expand", "widget-did-collapse"];
const seen = {};
Promise.all(names.map((name) => bridge.listen(name, (e) => {
  (seen[name] = seen[name] || []).push(e.payload);
  bridge.invoke("report", { key: name, value: seen[name] });
}))).then(() => bridge.invoke("widget_window_ready"));
</script></body></html>
)";

class TestAssets final : public framework::AssetProvider {
 public:
  std::optional<std::string> get(std::string_view key) const override {
    if (key == "/widget.html" || key == "/index.html") return std::string(WIDGET_HTML);
    return std::nullopt;
  }
  std::vector<std::pair<std::string_view, std::string_view>> entries() const override { return {}; }
  std::vector<framework::CspHashSource> csp_sources(std::string_view) const override { return {}; }
};

bool eventually(const std::function<bool()>& ready) {
  const auto end = std::chrono::steady_clock::now() + PAGE_WAIT;
  while (std::chrono::steady_clock::now() < end) {
    if (ready()) return true;
    std::this_thread::sleep_for(100ms);
  }
  return ready();
}

using Placed = framework::gtk::testing::WindowPlace;

std::string describe(const std::optional<Placed>& p) {
  if (!p) return "none";
  return std::to_string(p->width) + "x" + std::to_string(p->height) + "+" + std::to_string(p->x) +
         "+" + std::to_string(p->y) + (p->viewable ? " viewable" : " unmapped");
}

std::optional<Placed> read_back(const std::string& display, const std::string& title) {
  return framework::gtk::testing::read_window_place(display, "-name '" + title + "'");
}

// The steady clock, except that the queue's readiness fallback waits longer: a loaded machine can
// take more than its 10 s to load a page, and an event sent before the page listens is lost.
class PatientClock final : public WidgetClock {
 public:
  std::chrono::steady_clock::time_point now() override { return std::chrono::steady_clock::now(); }
  void sleep_for(std::chrono::milliseconds duration) override {
    std::this_thread::sleep_for(duration >= 10s ? 4 * PAGE_WAIT : duration);
  }
};

class Session {
 public:
  static Session& get() {
    static Session session;
    return session;
  }

  bool start(std::string& error) {
    auto root = base::make_private_temp_dir("orvik-widgets-gtk-");
    if (!root) {
      error = root.error();
      return false;
    }
    root_ = *root;
    if (!display_.start(60000)) {
      error = "Xvfb did not start";
      return false;
    }
    framework::gtk::testing::use_display_and_home(display_.name(), root_);
    if (!wm_.start(display_.name(), (root_ / "wm-home").string(), 60000)) {
      error = "openbox did not take over the display";
      return false;
    }
    framework::set_program_name("orvik-widgets-gtk-test");

    framework::AppContext context;
    context.config.product_name = "Orvik";
    context.config.version = "4.3.61";
    context.config.identifier = "com.example.orvik-widgets-gtk-test";
    context.assets = std::make_unique<TestAssets>();
    context.package_info.name = "Orvik";
    context.package_info.version = framework::SemanticVersion{4, 3, 61, {}, {}};

    auto table = std::make_shared<commands::CommandTable>();
    table->add(command_rows({}));
    framework::Builder builder(std::make_unique<framework::gtk::GtkBackend>());
    builder.args({"/opt/orvik/orvik"});
    // As the program's setup does: the widgets of a profile with both windows, and the watcher.
    std::promise<void> set_up;
    builder.setup([&set_up](framework::AppHandle& app) -> tl::expected<void, std::string> {
      WidgetOptions options;
      options.labels = {"menubar-widget", "pellin-panel"};
      options.window_system = platform::x11_window_system();
      options.clock = std::make_shared<PatientClock>();
      install_widget_surfaces(app, std::move(options));
      auto watching = spawn_widget_panel_watcher(app);
      set_up.set_value();
      return watching;
    });
    builder.invoke_handler([this, table](framework::Invocation& inv) {
      if (inv.command() == "report") {
        const Json& body = inv.json();
        reports_.record(inv.window().label() + " " + body.value("key", ""),
                        body.value("value", Json()));
        inv.resolve(Json());
        return true;
      }
      // The shell's row, as the program has it.
      if (inv.command() == "widget_window_ready") {
        mark_widget_window_ready(inv.app(), inv.window().label());
        inv.resolve(Json());
        return true;
      }
      return table->dispatch(inv);
    });
    auto built = builder.build(std::move(context));
    if (!built) {
      error = built.error();
      return false;
    }
    app_ = std::make_unique<framework::App>(std::move(*built));
    loop_ = std::thread([this] { app_->run_return(); });
    if (set_up.get_future().wait_for(PAGE_WAIT) != std::future_status::ready) {
      error = "the setup hook did not run";
      return false;
    }
    return true;
  }

  void stop() {
    if (app_) app_->handle().exit(0);
    if (loop_.joinable()) loop_.join();
    app_.reset();
    std::error_code ec;
    if (!root_.empty()) std::filesystem::remove_all(root_, ec);
  }

  framework::AppHandle app() const { return app_->handle(); }

  // What the page of `label` heard of `event`, once `done` holds for it.
  std::optional<Json> heard(const std::string& label, const std::string& event,
                            const std::function<bool(const Json&)>& done = {}) {
    return reports_.wait(label + " " + event, PAGE_WAIT, done);
  }
  // The windows stay; nothing manages them from now on.
  void stop_window_manager() { wm_.stop(); }
  // How many times the page of `label` has heard `event` so far.
  std::size_t times_heard(const std::string& label, const std::string& event) {
    auto seen = reports_.wait(label + " " + event, 0s);
    return seen ? seen->size() : 0;
  }
  // Once the page of `label` has heard `event` more than `before` times.
  bool heard_again(const std::string& label, const std::string& event, std::size_t before) {
    return heard(label, event, [before](const Json& seen) { return seen.size() > before; })
        .has_value();
  }

 private:
  std::filesystem::path root_;
  framework::gtk::testing::VirtualDisplay display_;
  framework::gtk::testing::WindowManager wm_;
  std::unique_ptr<framework::App> app_;
  std::thread loop_;
  framework::gtk::testing::PageReports reports_;

 public:
  const std::string& display() const { return display_.name(); }
};

const auto* const environment =
    ::testing::AddGlobalTestEnvironment(new framework::gtk::testing::SessionEnvironment<Session>);

bool placed_at(const std::string& title, const Placed& want, std::optional<Placed>& got) {
  return eventually([&] {
    got = read_back(Session::get().display(), title);
    return got && *got == want;
  });
}

constexpr std::string_view BAR = "Dettatura menubar-widget";
constexpr std::string_view PANEL = "Orvik";

// Each placement and where it leaves its X window, on the 1280 x 800 screen at scale 1 with no
// panels: the bars and the panel in the middle of the screen, the recorder pill 16 pixels above
// its bottom, the recall bar on the bottom edge with its dot 12 pixels above it. The companion
// shortcut expands the panel and collapses it again (a release does nothing).
void place_each_and_read_back(Session& s) {
  struct Step {
    std::string what;
    std::function<void()> place;
    std::string_view title;
    Placed want;
  };
  const framework::AppHandle app = s.app();
  const std::vector<Step> steps = {
      {"compact bar",
       [&] { apply_pellin_display_mode(app, "compatta"); },
       BAR,
       {510, 381, 260, 37, true}},
      {"wide bar",
       [&] { apply_pellin_display_mode(app, "barra"); },
       BAR,
       {320, 381, 640, 37, true}},
      {"recorder pill",
       [&] { place_recorder_pill_window(app, 300, 48); },
       BAR,
       {490, 736, 300, 48, true}},
      {"panel", [&] { on_pellin_shortcut(app, true); }, PANEL, {288, 128, 704, 544, true}},
      {"recall bar",
       [&] { apply_pellin_display_mode(app, "punto"); },
       BAR,
       {500, 742, 280, 46, true}},
  };
  for (const Step& step : steps) {
    const std::size_t expanded = s.times_heard("pellin-panel", "widget-did-expand");
    const std::size_t collapsed = s.times_heard("pellin-panel", "widget-did-collapse");
    step.place();
    std::optional<Placed> got;
    EXPECT_TRUE(placed_at(std::string(step.title), step.want, got))
        << step.what << ": " << describe(got);
    if (step.title == PANEL) {
      ASSERT_TRUE(s.heard_again("pellin-panel", "widget-did-expand", expanded));
      EXPECT_TRUE(is_panel_expanded(app));
      on_pellin_shortcut(app, false);
      on_pellin_shortcut(app, true);
      ASSERT_TRUE(s.heard_again("pellin-panel", "widget-did-collapse", collapsed));
      EXPECT_TRUE(eventually([&] {
        got = read_back(s.display(), std::string(PANEL));
        return got && !got->viewable;
      }));
      EXPECT_FALSE(is_panel_expanded(app));
    }
  }
}

TEST(WidgetsGtk, WindowsTakeThePlaceAndSizePlacedAndTheShortcutTogglesThePanel) {
  Session& s = Session::get();
  show_companion(s.app());
  ASSERT_TRUE(s.heard("menubar-widget", "pellin-companion-toggled"));
  place_each_and_read_back(s);
}

TEST(WidgetsGtk, PointerOverTheDotReachesThePage) {
  Session& s = Session::get();
  apply_pellin_display_mode(s.app(), "punto");
  show_companion(s.app());
  ASSERT_TRUE(s.heard("menubar-widget", "pellin-companion-toggled"));
  store_dot_zones(s.app(), {DotZone{"ask", 114, 30, 52, 8, false}}, std::nullopt, std::nullopt);
  std::optional<Placed> got;
  ASSERT_TRUE(placed_at("Dettatura menubar-widget", {500, 742, 280, 46, true}, got))
      << describe(got);
  // The dot's middle: bar (500, 742) plus (140, 34). The press is held well beyond a 40 ms tick,
  // even on a loaded machine.
  ASSERT_TRUE(run_on_display(s.display(), "xdotool mousemove --sync 640 776"));
  auto hover = s.heard("menubar-widget", "pellin-dot-hover", [](const Json& seen) {
    return !seen.empty() && seen.back() == Json{{"hovered", true}};
  });
  ASSERT_TRUE(hover);
  ASSERT_TRUE(run_on_display(s.display(), "xdotool mousedown 1 sleep 2 mouseup 1"));
  auto click = s.heard("menubar-widget", "pellin-dot-zone-click");
  ASSERT_TRUE(click);
  EXPECT_EQ(*click, (Json::array({{{"zone", "ask"}}})));
  // Away from the dot: hover ends after its grace.
  ASSERT_TRUE(run_on_display(s.display(), "xdotool mousemove --sync 20 20"));
  EXPECT_TRUE(s.heard("menubar-widget", "pellin-dot-hover", [](const Json& seen) {
    return seen.back() == Json{{"hovered", false}};
  }));
}

// Last: the window manager goes, and the windows keep taking what each placement says.
TEST(WidgetsGtk, WithoutAWindowManagerTheWindowsStillTakeThePlaceAndSizePlaced) {
  Session& s = Session::get();
  s.stop_window_manager();
  show_companion(s.app());
  place_each_and_read_back(s);
}

}  // namespace
}  // namespace orvik::surfaces
