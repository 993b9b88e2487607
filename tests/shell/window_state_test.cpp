// Window geometry: the state file's reading and writing, placement fitted to the monitors
// present, captures of moves with their debounced save, and the round trip across two runs.
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <thread>

#include "../support/stale_temporary.hpp"
#include "framework/headless/test_client.hpp"
#include "shell/app_profile.hpp"
#include "shell/window_state.hpp"
#include "support.hpp"

namespace orvik::shell {
namespace {

using framework::Monitor;
using framework::headless::Harness;
using framework::headless::HeadlessOptions;
using testing::CapturedLines;
using testing::IsolatedUser;

// Builds a monitor whose work area is the full size less `panel` pixels at the bottom; the top
// left corner stays the same. `panel` must not exceed `h`, as the subtraction is unsigned.
Monitor monitor(std::int32_t x, std::int32_t y, std::uint32_t w, std::uint32_t h,
                double scale = 1.0, std::uint32_t panel = 0) {
  Monitor m;
  m.name = "m";
  m.position = {x, y};
  m.size = {w, h};
  m.work_area_position = {x, y};
  m.work_area_size = {w, h - panel};
  m.scale_factor = scale;
  return m;
}

TEST(WindowStateFileTest, ReadsLenientlyPerFieldAndStrictlyPerFile) {
  struct Case {
    std::string text;
    SavedWindows expected;
  };
  // The two flags are false when the file leaves them out, so the same value serves for an entry
  // without them.
  const Saved plain{1, 2, 300, 400, false, false};
  // Whole and fractional numbers are both accepted, and unknown keys are skipped. A missing place
  // or size, a number given as a string, a repeated key or a top level other than an object gives
  // an empty result for the whole file, not just for the entry concerned.
  const Case cases[] = {
      {R"({"main":{"x":1,"y":2.0,"width":300,"height":400}})", {{"main", plain}}},
      {R"({"main":{"x":1,"y":2,"width":300,"height":400,"maximized":true,"other":"x"}})",
       {{"main", Saved{1, 2, 300, 400, true, false}}}},
      // One entry without its height spoils the whole file.
      {R"({"main":{"x":1,"y":2,"width":300,"height":400},"notetaker-panel":{"x":1,"y":2,"width":3}})",
       {}},
      {R"({"main":{"x":1,"y":2,"width":300,"height":400,"fullscreen":true,"fullscreen":false}})",
       {}},
      {R"({"main":{"x":"1","y":2,"width":300,"height":400}})", {}},
      {R"([])", {}},
      {"not json", {}},
      {"", {}},
  };
  for (const Case& c : cases) EXPECT_EQ(parse_window_state(c.text), c.expected) << c.text;
}

TEST(WindowStateFileTest, WritesPrettyFloatsInFieldOrder) {
  // Whole values are written with ".0" and both flags appear even when false. The text ends at the
  // brace, without a line break.
  EXPECT_EQ(serialize_window_state({{"main", Saved{100, -20, 1326, 884.5, false, true}}}),
            "{\n"
            "  \"main\": {\n"
            "    \"x\": 100.0,\n"
            "    \"y\": -20.0,\n"
            "    \"width\": 1326.0,\n"
            "    \"height\": 884.5,\n"
            "    \"maximized\": false,\n"
            "    \"fullscreen\": true\n"
            "  }\n"
            "}");
  EXPECT_EQ(window_state_file_name("all"), "window-state.all.json");
}

TEST(WindowPlacementTest, FitsTheSavedPlaceToThePresentMonitors) {
  const std::pair<double, double> main_min{720, 560};
  const std::pair<double, double> default_min{360, 360};
  struct Case {
    const char* name;
    std::string label;
    std::optional<Saved> saved;
    std::vector<Monitor> monitors;
    std::pair<double, double> min;
    // Empty when place_window leaves the window alone. Otherwise `monitor` is the index of the
    // chosen monitor in `monitors`.
    std::optional<PlacedRect> expected;
  };
  const Monitor left = monitor(0, 0, 1920, 1080, 1.0, 40);
  // The monitors meet at x = 1920. A window 800 wide at 1700 has 220 on the left one and 580 on
  // the right, so it goes to the right one and is pushed to 1920. At 1520 it has 400 on each, and
  // the later one in the list wins.
  const Monitor right = monitor(1920, 0, 1920, 1080, 1.0, 40);
  // The first size is 85% of the work area's height, and one and a half times that in width. A
  // height of 1040 gives 884 and 1326, centred at (1920 - 1326) / 2 = 297 and (1040 - 884) / 2 =
  // 78. A height of 600 gives 510, so the width is 765, and only then is the height raised to the
  // minimum of 560. At scale 2 the result is in physical pixels: 2160 gives 1836 and 2754.
  const Case cases[] = {
      {"first start", "main", std::nullopt, {left}, main_min, PlacedRect{297, 78, 1326, 884, 0}},
      {"first start, small screen",
       "main",
       std::nullopt,
       {monitor(0, 0, 1024, 600)},
       main_min,
       PlacedRect{129.5, 20, 765, 560, 0}},
      {"first start at scale 2",
       "main",
       std::nullopt,
       {monitor(0, 0, 3840, 2160, 2.0)},
       main_min,
       PlacedRect{543, 162, 2754, 1836, 0}},
      {"panel without entry", "notetaker-panel", std::nullopt, {left}, default_min, std::nullopt},
      {"no monitor", "main", Saved{0, 0, 800, 600}, {}, main_min, std::nullopt},
      {"saved place kept",
       "main",
       Saved{100, 50, 800, 600},
       {left, right},
       main_min,
       PlacedRect{100, 50, 800, 600, 0}},
      {"monitor unplugged: centred on the primary",
       "main",
       Saved{2200, 100, 800, 600},
       {left},
       main_min,
       PlacedRect{560, 220, 800, 600, 0}},
      {"straddling: the larger share wins and holds it",
       "main",
       Saved{1700, 100, 800, 600},
       {left, right},
       main_min,
       PlacedRect{1920, 100, 800, 600, 1}},
      {"straddling equally: the later monitor",
       "main",
       Saved{1520, 100, 800, 600},
       {left, right},
       main_min,
       PlacedRect{1920, 100, 800, 600, 1}},
      {"too wide: reduced to the work area",
       "main",
       Saved{-50, 0, 2500, 600},
       {left},
       main_min,
       PlacedRect{0, 0, 1920, 600, 0}},
      {"too small: raised to the minimum",
       "main",
       Saved{10, 10, 100, 100},
       {left},
       main_min,
       PlacedRect{10, 10, 720, 560, 0}},
  };
  // A saved size outlives its monitor: the unplugged case keeps 800 x 600 and only centres it, at
  // (1920 - 800) / 2 = 560 and (1040 - 600) / 2 = 220. A size out of range is limited to the work
  // area or raised to the minimum before the position is corrected, so 2500 at -50 becomes 1920 at
  // 0.
  for (const Case& c : cases) {
    std::optional<Monitor> primary;
    // The first monitor listed is the primary; with no monitors there is none.
    if (!c.monitors.empty()) primary = c.monitors.front();
    auto placed = place_window(c.label, c.saved, c.monitors, primary, c.min);
    ASSERT_EQ(placed.has_value(), c.expected.has_value()) << c.name;
    // Both are empty at this point, so there is nothing to compare.
    if (!placed) continue;
    EXPECT_DOUBLE_EQ(placed->x, c.expected->x) << c.name;
    EXPECT_DOUBLE_EQ(placed->y, c.expected->y) << c.name;
    EXPECT_DOUBLE_EQ(placed->width, c.expected->width) << c.name;
    EXPECT_DOUBLE_EQ(placed->height, c.expected->height) << c.name;
    EXPECT_EQ(placed->monitor, c.expected->monitor) << c.name;
  }
}

TEST(WindowPlacementTest, ThePrimaryMonitorIsTheTargetWhenTheSavedPlaceIsGone) {
  const Monitor a = monitor(0, 0, 1000, 1000);
  // The primary is second in the list and has another width, so the result tells it apart from the
  // first monitor: 1000 + (2000 - 800) / 2 = 1600, at index 1.
  const Monitor b = monitor(1000, 0, 2000, 1000);
  auto placed = place_window("main", Saved{-5000, 0, 800, 600}, {a, b}, b, {360, 360});
  ASSERT_TRUE(placed);
  EXPECT_DOUBLE_EQ(placed->x, 1600);
  EXPECT_EQ(placed->monitor, 1u);
}

// Runs the geometry plugin in a headless application. A test may call start() again after
// resetting the harness: the user directories stay, so the second run finds the state file of the
// first.
class WindowGeometryTest : public ::testing::Test {
 protected:
  // The short default delay lets a debounced save happen within a test. Tests that must see a save
  // still pending pass an hour.
  void start(HeadlessOptions options = {},
             std::chrono::milliseconds save_delay = std::chrono::milliseconds(30)) {
    framework::WindowConfig main;
    main.label = "main";
    // This size is below the minimum and differs from the first-run size, so a window that kept it
    // would show that no placement took place.
    main.width = 400;
    main.height = 300;
    main.min_width = 720;
    main.min_height = 560;
    auto harness = Harness::start(
        framework::headless::test_context({main}),
        [save_delay](framework::Builder& builder) {
          builder.plugin(window_geometry_plugin(save_delay));
        },
        {}, options);
    ASSERT_TRUE(harness) << harness.error();
    harness_ = std::move(*harness);
  }
  Store& store() { return harness_->app().state<Store>(); }
  // Returns a copy, a snapshot of this moment, so it has to be called again after each change. The
  // window must exist.
  framework::headless::WindowModel main_model() { return *harness_->backend().window("main"); }
  // Polls every 10 ms for up to 30 s, and asks once more after the deadline so that a late success
  // still counts.
  bool wait_for(const std::function<bool()>& done) {
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (!done() && std::chrono::steady_clock::now() < until) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return done();
  }
  // Counts writes since the store was made, so a test that waits for a further one must add to the
  // number already seen.
  bool wait_for_writes(int count) {
    return wait_for([&] { return store().writes() >= count; });
  }

  // Declared before the harness, so the directories are still there when the store writes its last
  // save during destruction.
  IsolatedUser user;
  std::unique_ptr<Harness> harness_;
};

TEST_F(WindowGeometryTest, TheWindowComesBackWhereItWasInTheNextRun) {
  start();
  // First start: centred on the 1920 x 1040 work area at its first-run size.
  EXPECT_EQ(main_model().position, (framework::PhysicalPosition{297, 78}));
  EXPECT_EQ(main_model().inner, (framework::PhysicalSize{1326, 884}));

  harness_->backend().move_window("main", {150, 120});
  harness_->backend().resize_window("main", {900, 700});
  harness_->app().exit(0);
  // The file is compared only after the exit has finished, since the exit does the final save.
  ASSERT_EQ(harness_->wait_exit(), 0);
  // A copy, because the store is gone after the reset while the file is still to be read.
  const std::filesystem::path file = store().path();
  EXPECT_EQ(file.filename(), window_state_file_name(current_profile_id()));
  harness_.reset();

  EXPECT_EQ(parse_window_state(testing::read_text(file)),
            (SavedWindows{{"main", Saved{150, 120, 900, 700, false, false}}}));
  start();
  EXPECT_EQ(main_model().position, (framework::PhysicalPosition{150, 120}));
  EXPECT_EQ(main_model().inner, (framework::PhysicalSize{900, 700}));
}

TEST_F(WindowGeometryTest, ABurstOfMovesIsWrittenOnce) {
  // A delay no test outlasts: the burst (the placement's own move and ten more) stays one
  // pending save until saves stop, which writes it at once.
  start({}, std::chrono::hours(1));
  // The last move has i = 9, so the place to be saved is x = 90.
  for (int i = 0; i < 10; ++i) harness_->backend().move_window("main", {10 * i, 20});
  EXPECT_EQ(store().writes(), 0);
  store().data()->stop_saves();
  EXPECT_EQ(store().writes(), 1);
  // The entry in memory follows each move at once; only the file waits for the delay.
  EXPECT_EQ(store().find("main")->x, 90);
  EXPECT_EQ(parse_window_state(testing::read_text(store().path())).at("main").x, 90);
}

TEST_F(WindowGeometryTest, AChangeAfterTheDelayedSaveIsWrittenByTheNextOne) {
  start();
  ASSERT_TRUE(wait_for_writes(1));  // the placement's own move
  const int before = store().writes();
  harness_->backend().move_window("main", {70, 20});
  // A loaded machine may have split the placement's moves over two saves: the file, not the
  // count of writes alone, shows that the change was written by a later save.
  EXPECT_TRUE(wait_for([&] {
    const auto saved = parse_window_state(testing::read_text(store().path()));
    // The check for "main" comes before at(), which throws for a missing key: a file that does not
    // parse gives an empty map.
    return store().writes() > before && saved.contains("main") && saved.at("main").x == 70;
  }));
}

// No save thread outlives the store: a save still waiting when the application goes is
// written then, and the program may end while it waits without a thread left running.
TEST_F(WindowGeometryTest, ASaveStillWaitingIsWrittenWhenTheApplicationGoes) {
  start({}, std::chrono::hours(1));
  // Taken before the reset, which destroys the store that owns the path.
  const std::filesystem::path file = store().path();
  harness_->backend().move_window("main", {150, 120});
  harness_.reset();  // the loop ends without an exit event; the store goes with the app
  EXPECT_EQ(parse_window_state(testing::read_text(file)).at("main").x, 150);

  start({}, std::chrono::hours(1));
  harness_->backend().move_window("main", {160, 130});
  // The second way to end: here the exit event does the write, not the destruction of the store.
  harness_->app().exit(0);
  ASSERT_EQ(harness_->wait_exit(), 0);
  EXPECT_EQ(parse_window_state(testing::read_text(file)).at("main").x, 160);
  // After the exit's final save, nothing schedules another.
  schedule_window_state_save(harness_->app());
  EXPECT_FALSE(store().data()->save_pending.load());
}

TEST_F(WindowGeometryTest, MinimisedAndMaximisedWindowsKeepTheirLastNormalPlace) {
  start();
  harness_->backend().move_window("main", {100, 100});
  // A copy, so that later changes to the store's entry cannot change what they are compared with.
  const Saved normal = *store().find("main");

  harness_->backend().minimize_window("main");
  // Windows parks minimised windows at this position. Were it recorded, the next run would start
  // from a place on no monitor.
  harness_->backend().move_window("main", {-32000, -32000});
  EXPECT_EQ(*store().find("main"), normal);

  ASSERT_TRUE(harness_->backend().call([this] {
    auto main = harness_->app().get_window("main");
    (void)main->unminimize();
    (void)main->show();
    (void)main->maximize();
  }));
  // The size of a maximised window is not recorded. Only the flag changes, so that leaving the
  // maximised state can return to the normal place.
  harness_->backend().resize_window("main", {1920, 1040});
  Saved expected = normal;
  expected.maximized = true;
  EXPECT_EQ(*store().find("main"), expected);
}

TEST_F(WindowGeometryTest, ASavedFullscreenIsAppliedOnTheFirstRevealOnly) {
  // Written before start(), because the saved place is applied while the application starts. The
  // directory is the application's identifier, which the check after the start confirms.
  testing::write_text(
      user.config.path() / "com.example.orvik-test" / window_state_file_name(current_profile_id()),
      R"({"main":{"x":40,"y":30,"width":800,"height":600,"fullscreen":true}})");
  start();
  EXPECT_EQ(harness_->app().state<Store>().path().parent_path().filename(),
            "com.example.orvik-test");
  EXPECT_EQ(main_model().position, (framework::PhysicalPosition{40, 30}));
  // Place and size are restored at once, but fullscreen waits for the window to be revealed.
  EXPECT_FALSE(main_model().fullscreen);

  ASSERT_TRUE(harness_->backend().call([this] {
    auto main = harness_->app().get_window("main");
    reveal_window(*main);
  }));
  EXPECT_TRUE(main_model().fullscreen);
  // Fullscreen is left and the window revealed again: the saved flag was used up by the first
  // reveal and must not bring it back.
  ASSERT_TRUE(harness_->backend().call([this] {
    auto main = harness_->app().get_window("main");
    (void)main->set_fullscreen(false);
    reveal_window(*main);
  }));
  EXPECT_FALSE(main_model().fullscreen);
}

TEST_F(WindowGeometryTest, TheTemporaryOfAKilledRunIsGoneAfterTheNextStart) {
  const std::filesystem::path file =
      user.config.path() / "com.example.orvik-test" / window_state_file_name(current_profile_id());
  // The application has not run yet, so its directory must be made before a temporary can be
  // planted beside the state file.
  std::filesystem::create_directories(file.parent_path());
  const auto left = test_support::plant_stale_temporary(file);
  start();
  EXPECT_FALSE(std::filesystem::exists(left));
}

TEST_F(WindowGeometryTest, WritesNeverShareATemporaryFileAndAFailedWriteIsReported) {
  start();
  // Another instance's temporary file at the old fixed name does not stand in the way.
  const std::filesystem::path path = store().path();
  // A directory rather than a file: a writer that used this name could not open it, so the
  // successful save shows that another name was used.
  std::filesystem::create_directories(path.parent_path() / (path.filename().string() + ".tmp"));
  save_all_window_geometry(harness_->app());
  EXPECT_FALSE(parse_window_state(testing::read_text(path)).empty());

  CapturedLines lines;
  // The parent of this path becomes a regular file on the next line, so neither the directory nor
  // the state file can be created there.
  Store unwritable(user.config.path() / "a-file" / "window-state.all.json", {});
  testing::write_text(user.config.path() / "a-file", "x");
  // Called directly and not scheduled, so the warning is already logged when it returns.
  write_window_state_file(*unwritable.data());
  ASSERT_EQ(lines.lines().size(), 1u);
  EXPECT_NE(lines.lines()[0].find("[app_core::window_state][WARN] window state not saved to " +
                                  unwritable.path().string() + ": "),
            std::string::npos)
      << lines.lines()[0];
}

}  // namespace
}  // namespace orvik::shell
