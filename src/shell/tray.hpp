#pragma once
// The tray icon: its menu by app profile and air-gap flag, the double click that reveals the
// main window, and the one-slot hand-over of a chosen route to a frontend not yet ready for it.
#include <tl/expected.hpp>

#include <optional>
#include <string>
#include <string_view>

#include "framework/fwd.hpp"
#include "framework/services.hpp"

namespace orvik::shell {

inline constexpr std::string_view TRAY_ID = "tray";
inline constexpr std::string_view TRAY_NAVIGATE_EVENT = "tray:navigate";
inline constexpr std::string_view TRAY_CHECK_UPDATES_EVENT = "tray:check-updates";
inline constexpr std::uint32_t TRAY_ICON_SIZE = 64;

struct AppProfile;

// The tray's name and menu for a profile and air-gap state; the menu top to bottom.
std::string tray_name(const AppProfile& profile);
std::vector<framework::MenuItem> tray_menu(const AppProfile& profile, bool airgapped);

// The embedded 64 x 64 RGBA image of the tray.
framework::Image embedded_tray_icon();

// Builds and registers the tray icon "tray".
tl::expected<framework::TrayIcon, std::string> build_tray(framework::AppHandle& app);

void on_tray_menu_event(framework::AppHandle& app, std::string_view item_id);
void on_tray_icon_event(framework::AppHandle& app, const framework::TrayIconEvent& event);

// Emits "tray:navigate" once the frontend is ready, else keeps the route (the newest wins).
void navigate_frontend(const framework::AppHandle& app, std::string_view route);
// Marks the frontend ready and takes the route kept for it.
std::optional<std::string> take_pending_navigation();
// Back to the state at start (tests).
void reset_navigation_for_tests();

}  // namespace orvik::shell
