#pragma once
// The app profile: which application of the suite this process is. Fixed once at start from a
// constant of the build; it decides the tray entries, the widget windows, the companion
// shortcuts, the deep-link scheme and the window-geometry file name.
#include <tl/expected.hpp>

#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "framework/fwd.hpp"

namespace orvik::shell {

// The seven profile ids, compared byte for byte.
inline constexpr std::string_view APP_PROFILE_IDS[] = {"all",    "orvik",  "ferrow", "lindel",
                                                       "darrot", "mivvel", "quessa"};
// The brand word that branded_name replaces by the product name.
inline constexpr std::string_view BRAND_WORD = "Zandrel";
inline constexpr std::string_view DEFAULT_DEEP_LINK_SCHEME = "zandrel";

struct AppProfile {
  std::string id;
  std::string product_name;  // empty when the configuration has none
  std::optional<std::string> deep_link_scheme;

  // The profile of `id` for a configuration, or "unknown app profile {id}".
  static tl::expected<AppProfile, std::string> make(const framework::ApplicationConfig& config,
                                                    std::string_view id);

  bool identity_is(std::string_view app_id) const;
  bool hosts_companion() const;
  std::span<const std::string_view> widget_window_labels() const;
  std::string branded_name(std::string_view text) const;
  std::string_view deep_link_scheme_or_default() const;
};

// The first desktop scheme of the "deep-link" plugin settings; any other shape gives nothing.
std::optional<std::string> first_deep_link_scheme(const framework::ApplicationConfig& config);

// Fixes the process's profile; the first call wins and later calls change nothing. An id that is
// not one of the seven stops the process: "unknown app profile {id}" on standard error, exit
// code 101.
void init_app_profile(const framework::AppContext& context, std::string_view id);

// The process's profile; nothing until init_app_profile has run.
const AppProfile* current_profile();

// Readers of the process's profile; before it is fixed they answer as for an unset profile: id
// "all", no product name, no scheme. Cheap, lock-free, from any thread.
std::string_view current_profile_id();
bool identity_is(std::string_view app_id);
bool profile_hosts_companion();
std::span<const std::string_view> widget_window_labels();
std::string branded_name(std::string_view text);
std::string_view profile_deep_link_scheme();

}  // namespace orvik::shell
