#pragma once
// Deep links: URLs of the application's scheme handed to the program as process arguments. The
// first one of the start is kept for the frontend; a second launch hands its arguments to the
// running process, which brings its window forward and passes each link on as an event.
#include <tl/expected.hpp>

#include <string>
#include <string_view>
#include <vector>

#include "framework/fwd.hpp"

namespace orvik::shell {

inline constexpr std::string_view DEEP_LINK_EVENT = "deep-link";

// The first deep link among the process arguments; managed only when there was one, and never
// replaced.
struct InitialDeepLink {
  std::string link;
};

// The scheme immediately followed by "://", compared byte for byte, nothing trimmed.
bool is_deep_link(std::string_view argument, std::string_view scheme);

// Registers the profile's scheme with the desktop (a failure is reported and start-up goes on),
// keeps the first deep link among the process arguments, then registers the single-instance
// plugin, whose failure is the only error.
tl::expected<void, std::string> set_up_deep_links(const framework::AppHandle& app);

// A second launch of the program: the main window comes forward, and each deep link among its
// arguments, in order, reaches the frontend as a "deep-link" event while the main window exists.
void on_second_instance(framework::AppHandle& app, std::vector<std::string> arguments,
                        std::string working_directory);

}  // namespace orvik::shell
