/*
 * Builds the tray icon for the current profile and turns its menu choices and double clicks into
 * window and frontend actions. build_tray puts together image, tooltip and menu and registers the
 * two event handlers. A menu choice that names a page goes through navigate_frontend, which emits
 * it or, until take_pending_navigation has been called, stores it in a single slot. The ready flag
 * and that slot are shared by the whole process.
 */
#include "shell/tray.hpp"

#include <atomic>
#include <mutex>

#include "base/json.hpp"
#include "framework/app.hpp"
#include "shell/app_profile.hpp"
#include "shell/flags.hpp"
#include "shell/main_window.hpp"

namespace orvik::shell {

namespace {

struct Route {
  std::string_view item;
  std::string_view route;
};
// The item ids must match those given out in tray_menu; an id found neither here nor in
// on_tray_menu_event does nothing.
constexpr Route ROUTES[] = {
    {"new-chat", "/"}, {"messaggi", "/messaggi"}, {"calendar", "/calendar"}};

std::atomic<bool> navigation_ready{false};
// Guards pending_navigation; the ready flag is atomic and read without it.
std::mutex pending_mu;
std::optional<std::string> pending_navigation;

// Before the profile is fixed it counts as "all".
const AppProfile& profile_or_all() {
  // Static because the function returns a reference to it.
  static const AppProfile all{"all", "", std::nullopt};
  const AppProfile* profile = current_profile();
  return profile != nullptr ? *profile : all;
}

}  // namespace

std::string tray_name(const AppProfile& profile) { return profile.branded_name(BRAND_WORD); }

std::vector<framework::MenuItem> tray_menu(const AppProfile& profile, bool airgapped) {
  using framework::MenuItem;
  std::vector<MenuItem> menu;
  menu.push_back(MenuItem::item("open-app", "Apri " + tray_name(profile)));
  menu.push_back(MenuItem::separator_item());
  // Separate tests, not a chain: a profile that answers to several of these identities gets an
  // entry for each.
  if (profile.identity_is("orvik")) menu.push_back(MenuItem::item("new-chat", "Nuova chat"));
  if (profile.identity_is("ferrow")) menu.push_back(MenuItem::item("messaggi", "Messaggi"));
  if (profile.identity_is("darrot")) menu.push_back(MenuItem::item("calendar", "Calendario"));
  menu.push_back(MenuItem::separator_item());
  // The separator goes with the entry, so leaving out the update check does not put two separators
  // before "Esci".
  if (!airgapped) {
    menu.push_back(MenuItem::item("check-updates", "Controlla aggiornamenti"));
    menu.push_back(MenuItem::separator_item());
  }
  menu.push_back(MenuItem::item("quit", "Esci"));
  return menu;
}

// A round badge on a transparent ground; the pixels are made here rather than decoded, so there
// is no decoding that could fail.
framework::Image embedded_tray_icon() {
  framework::Image image{TRAY_ICON_SIZE, TRAY_ICON_SIZE, {}};
  // Zero bytes are fully transparent pixels, so only the badge needs painting. The buffer is 64 *
  // 64 * 4 = 16384 bytes.
  image.rgba.resize(std::size_t{TRAY_ICON_SIZE} * TRAY_ICON_SIZE * 4, 0);
  // 31.5, midway between the two middle pixels, which keeps the circle symmetric.
  const double centre = (TRAY_ICON_SIZE - 1) / 2.0;
  for (std::uint32_t y = 0; y < TRAY_ICON_SIZE; ++y) {
    for (std::uint32_t x = 0; x < TRAY_ICON_SIZE; ++x) {
      double dx = x - centre, dy = y - centre;
      // Radius 30 around the centre: in row 31 the pixels 2 to 61 are painted, leaving two clear
      // on each side.
      if (dx * dx + dy * dy > 30.0 * 30.0) continue;
      // Rows follow one another, four bytes a pixel: x = 2, y = 31 starts at byte (31 * 64 + 2) *
      // 4 = 7944.
      std::uint8_t* px = &image.rgba[(std::size_t{y} * TRAY_ICON_SIZE + x) * 4];
      px[0] = 0x2b;
      px[1] = 0x5c;
      px[2] = 0xd6;
      px[3] = 0xff;
    }
  }
  return image;
}

tl::expected<framework::TrayIcon, std::string> build_tray(framework::AppHandle& app) {
  framework::TrayIconSpec spec;
  spec.id = std::string(TRAY_ID);
  // The profile "all" (also before any profile is set) shows the suite's own image.
  const AppProfile& profile = profile_or_all();
  const framework::Image* window_icon = app.default_window_icon();
  // The default window icon may be absent, so any profile can end up with the embedded image.
  if (profile.id != "all" && window_icon != nullptr) {
    spec.icon = *window_icon;
  } else {
    spec.icon = embedded_tray_icon();
  }
  spec.tooltip = tray_name(profile);
  // The air-gap flag is read once, as the menu is built.
  spec.menu = tray_menu(profile, AIRGAP_ACTIVE.load());
  spec.show_menu_on_left_click = false;
  return app.create_tray(std::move(spec), on_tray_menu_event, on_tray_icon_event);
}

void on_tray_menu_event(framework::AppHandle& app, std::string_view item_id) {
  if (item_id == "open-app") {
    reveal_main_window(app);
    return;
  }
  for (const Route& route : ROUTES) {
    if (item_id == route.item) {
      reveal_main_window(app);
      navigate_frontend(app, route.route);
      return;
    }
  }
  if (item_id == "check-updates") {
    reveal_main_window(app);
    (void)app.emit(TRAY_CHECK_UPDATES_EVENT, base::Json(nullptr));
  } else if (item_id == "quit") {
    app.exit(0);
  }
}

void on_tray_icon_event(framework::AppHandle& app, const framework::TrayIconEvent& event) {
  // Other clicks are ignored here.
  if (event.kind == framework::TrayIconEvent::Kind::DoubleClick &&
      event.button == framework::MouseButton::Left) {
    reveal_main_window(app);
  }
}

void navigate_frontend(const framework::AppHandle& app, std::string_view route) {
  if (navigation_ready.load()) {
    (void)app.emit(TRAY_NAVIGATE_EVENT, base::Json(std::string(route)));
    return;
  }
  std::lock_guard lock(pending_mu);
  pending_navigation = std::string(route);
}

std::optional<std::string> take_pending_navigation() {
  // From now on navigate_frontend emits routes instead of storing them.
  navigation_ready.store(true);
  std::lock_guard lock(pending_mu);
  // Taking the route empties the slot, so it is handed over only once.
  return std::exchange(pending_navigation, std::nullopt);
}

void reset_navigation_for_tests() {
  navigation_ready.store(false);
  std::lock_guard lock(pending_mu);
  pending_navigation.reset();
}

}  // namespace orvik::shell
