#pragma once
// A picture of the primary monitor as PNG, taken from the X server in-process, with the
// program's own floating widgets out of the way while it is taken.
#include <boost/asio/awaitable.hpp>
#include <tl/expected.hpp>

#include <chrono>
#include <functional>
#include <string>

#include "framework/fwd.hpp"

namespace orvik::surfaces {

// The widget windows' part: `hide` takes them off the screen before the capture and gives what
// brings back, after it, what was shown (none: nothing to bring back). Each capture holds its
// own restore, so captures that overlap do not share one.
struct CaptureHooks {
  std::function<std::function<void()>(const framework::AppHandle& app)> hide;
};

// The primary monitor's pixels as a PNG file's bytes (the whole screen when the server names no
// monitors).
tl::expected<std::string, std::string> capture_primary_monitor_png();

// The command's body: the PNG as standard Base64. The capture may take at most `limit`.
// The PNG is taken on the application's event-loop thread.
boost::asio::awaitable<tl::expected<std::string, std::string>> capture_screenshot(
    framework::AppHandle app, CaptureHooks hooks,
    std::chrono::milliseconds limit = std::chrono::seconds(15));

}  // namespace orvik::surfaces
