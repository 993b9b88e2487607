#pragma once
// The main window: its title, and the ways it is brought forward (the first "frontend-ready" of
// the page, the 3-second fallback, the tray and a second launch).
#include <string>
#include <string_view>

#include "framework/fwd.hpp"
#include "shell/window_state.hpp"

namespace orvik::shell {

inline constexpr std::string_view MAIN_WINDOW_LABEL = "main";
inline constexpr std::string_view FRONTEND_READY_EVENT = "frontend-ready";

// The app profile's product name; the brand word "Zandrel" for the profile "all" or when the
// configuration has no product name.
std::string main_window_title();

// Reveals the window labelled "main", then un-minimises and focuses it; nothing when there is no
// such window. Every failure is ignored.
void reveal_main_window(const framework::AppHandle& app);

}  // namespace orvik::shell
