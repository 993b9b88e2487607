// Closing windows: with a tray icon a close only hides the window and saves every window's
// geometry; "tab-" windows and windows of a process without a tray close normally.
#include <gtest/gtest.h>

#include <atomic>
#include <functional>

#include "framework/headless/test_client.hpp"
#include "shell/flags.hpp"
#include "shell/run.hpp"

namespace orvik::shell {
namespace {

using framework::headless::Harness;

framework::WindowConfig labelled_window(std::string label) {
  framework::WindowConfig config;
  config.label = std::move(label);
  return config;
}

// Three windows run under the real event handling, with a counter in place of the geometry save. A
// test sets TRAY_AVAILABLE first, then requests a close and looks at the window and the counter.
class WindowEventTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::function<void(framework::AppHandle&)> save = [this](framework::AppHandle&) { ++saves_; };
    auto harness = Harness::start(
        framework::headless::test_context(
            {labelled_window("main"), labelled_window("tab-1"), labelled_window("tab")}),
        [save](framework::Builder& builder) {
          ShellParts parts;
          parts.save_all_window_geometry = save;
          configure_builder(builder, "com.example.orvik-test", parts);
        });
    ASSERT_TRUE(harness) << harness.error();
    harness_ = std::move(*harness);
  }
  // The flag is shared by the whole process, so it is put back for the tests that follow.
  void TearDown() override { TRAY_AVAILABLE = false; }

  // A hidden window still counts as existing; only a closed one has no entry in the backend.
  bool exists(std::string_view label) { return harness_->backend().window(label).has_value(); }

  // Declared before the harness, so it outlives the callback that counts into it.
  std::atomic<int> saves_{0};
  std::unique_ptr<Harness> harness_;
};

TEST_F(WindowEventTest, WithoutATrayAWindowCloses) {
  TRAY_AVAILABLE = false;
  harness_->backend().request_close("main");
  EXPECT_FALSE(exists("main"));
  EXPECT_EQ(saves_, 0);
}

TEST_F(WindowEventTest, WithATrayAWindowIsHiddenAndTheGeometrySaved) {
  TRAY_AVAILABLE = true;
  harness_->backend().request_close("main");
  ASSERT_TRUE(exists("main"));
  EXPECT_FALSE(harness_->backend().window("main")->visible);
  EXPECT_EQ(saves_, 1);

  // "tab" is not a "tab-" window: it is kept too.
  harness_->backend().request_close("tab");
  EXPECT_TRUE(exists("tab"));
  EXPECT_EQ(saves_, 2);
}

TEST_F(WindowEventTest, TabWindowsAlwaysClose) {
  TRAY_AVAILABLE = true;
  // The tray is available here, so only the "tab-" prefix can explain the close, and no geometry
  // is saved.
  harness_->backend().request_close("tab-1");
  EXPECT_FALSE(exists("tab-1"));
  EXPECT_EQ(saves_, 0);
}

TEST_F(WindowEventTest, OtherEventsAreIgnored) {
  TRAY_AVAILABLE = true;
  // Moves and resizes must not reach the save callback, which belongs to closing alone.
  harness_->backend().move_window("main", {10, 20});
  harness_->backend().resize_window("main", {300, 200});
  EXPECT_TRUE(exists("main"));
  EXPECT_EQ(saves_, 0);
}

}  // namespace
}  // namespace orvik::shell
