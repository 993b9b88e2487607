/*
 * Captures the screen of a virtual X display and checks the PNG that comes back as base64. The
 * hooks log their calls, which shows that the widgets are hidden and then restored both when the
 * capture works and when the display cannot be opened.
 */
#include "surfaces/screenshot.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "../base/http_test_support.hpp"
#include "../framework_gtk/desktop_peers.hpp"
#include "base/crypto.hpp"
#include "command_harness.hpp"
#include "commands/command_table.hpp"
#include "scoped_env.hpp"

namespace orvik::surfaces {
namespace {

// Each byte goes through unsigned char first, since a signed char of 0x80 or more would set the
// upper bits too. Bytes 00 00 05 00 give 5 * 256 = 1280.
std::uint32_t be32(const std::string& s, std::size_t at) {
  return static_cast<std::uint32_t>(static_cast<unsigned char>(s[at])) << 24 |
         static_cast<std::uint32_t>(static_cast<unsigned char>(s[at + 1])) << 16 |
         static_cast<std::uint32_t>(static_cast<unsigned char>(s[at + 2])) << 8 |
         static_cast<unsigned char>(s[at + 3]);
}

TEST(Screenshot, APngOfThePrimaryMonitorWithTheWidgetsOutOfTheWay) {
  framework::gtk::testing::VirtualDisplay display;
  ASSERT_TRUE(display.start(60000));
  test_support::ScopedEnv env("DISPLAY", display.name());
  auto harness = test_support::start_command_harness(std::make_shared<commands::CommandTable>());
  ASSERT_TRUE(harness) << harness.error();
  std::vector<std::string> steps;
  // Hiding returns the function that undoes it, so "restore" is logged when the capture calls that
  // function.
  CaptureHooks hooks{[&](const framework::AppHandle&) -> std::function<void()> {
    steps.push_back("hide");
    return [&] { steps.push_back("restore"); };
  }};
  auto shot = base::testing::run(capture_screenshot((*harness)->app(), hooks));
  ASSERT_TRUE(shot) << shot.error();
  const std::string png = base::base64_decode(*shot).value();
  // The height field ends at byte 23.
  ASSERT_GT(png.size(), 24u);
  EXPECT_EQ(png.substr(0, 8), "\x89PNG\r\n\x1a\n");
  EXPECT_EQ(be32(png, 16), 1280u);  // IHDR: the screen's width and height
  EXPECT_EQ(be32(png, 20), 800u);
  EXPECT_EQ(steps, (std::vector<std::string>{"hide", "restore"}));

  // No display: the widgets still come back.
  env.set("DISPLAY", ":9999");
  // Drops the first run's entries so that the comparison below covers the failed capture alone.
  steps.clear();
  auto none = base::testing::run(capture_screenshot((*harness)->app(), hooks));
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error(), "Failed to run screenshot: cannot open the X display");
  EXPECT_EQ(steps, (std::vector<std::string>{"hide", "restore"}));
}

}  // namespace
}  // namespace orvik::surfaces
