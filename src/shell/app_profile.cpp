/*
 * Holds the process's one application profile and answers questions about it. init_app_profile
 * builds it with AppProfile::make and publishes it through an atomic pointer, which the free
 * functions read by way of current_profile. Until it is set they answer as the "all" id would,
 * with the default deep-link scheme.
 */
#include "shell/app_profile.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>

#include "base/json.hpp"
#include "base/log.hpp"
#include "framework/context.hpp"

namespace orvik::shell {

namespace {

// Spans handed out by labels_for point into these static arrays, so callers may keep them.
constexpr std::string_view TWO_WIDGETS[] = {"menubar-widget", "pellin-panel"};
constexpr std::string_view ONE_WIDGET[] = {"menubar-widget"};

// An id without a branch here gets an empty span, meaning no widget windows.
std::span<const std::string_view> labels_for(std::string_view id) {
  if (id == "orvik" || id == "all") return TWO_WIDGETS;
  if (id == "ferrow") return ONE_WIDGET;
  return {};
}

// Written once, before any thread that reads it exists; never freed.
std::atomic<const AppProfile*> g_profile{nullptr};

}  // namespace

// Reads plugins["deep-link"].desktop.schemes[0], where desktop may be one object or an array of
// them. Only first elements count: [{"schemes": ["a", "b"]}, {"schemes": ["c"]}] gives a. If the
// first is missing or of the wrong type the answer is nullopt; later ones are not tried.
std::optional<std::string> first_deep_link_scheme(const framework::ApplicationConfig& config) {
  auto entry = config.plugins.find("deep-link");
  if (entry == config.plugins.end() || !entry->second.is_object()) return std::nullopt;
  auto desktop = entry->second.find("desktop");
  if (desktop == entry->second.end()) return std::nullopt;
  const base::Json* value = &*desktop;
  if (value->is_array()) {
    if (value->empty()) return std::nullopt;
    value = &value->front();
  }
  if (!value->is_object()) return std::nullopt;
  auto schemes = value->find("schemes");
  if (schemes == value->end() || !schemes->is_array() || schemes->empty()) return std::nullopt;
  if (!schemes->front().is_string()) return std::nullopt;
  return schemes->front().get<std::string>();
}

tl::expected<AppProfile, std::string> AppProfile::make(const framework::ApplicationConfig& config,
                                                       std::string_view id) {
  if (std::find(std::begin(APP_PROFILE_IDS), std::end(APP_PROFILE_IDS), id) ==
      std::end(APP_PROFILE_IDS)) {
    return tl::unexpected(fmt::format("unknown app profile {}", id));
  }
  // A missing scheme is not an error: it is stored as nullopt, and deep_link_scheme_or_default
  // fills in the default when asked.
  return AppProfile{std::string(id), config.product_name, first_deep_link_scheme(config)};
}

// The match is one-way: the "all" profile matches any app_id, but an "orvik" profile does not
// match "all".
bool AppProfile::identity_is(std::string_view app_id) const { return id == "all" || id == app_id; }

bool AppProfile::hosts_companion() const { return id == "orvik" || id == "all"; }

std::span<const std::string_view> AppProfile::widget_window_labels() const {
  return labels_for(id);
}

std::string AppProfile::branded_name(std::string_view text) const {
  // Only a text that is exactly the brand word is replaced; a sentence containing it comes back
  // unchanged.
  if (text == BRAND_WORD && !product_name.empty() && id != "all") return product_name;
  return std::string(text);
}

std::string_view AppProfile::deep_link_scheme_or_default() const {
  // The view points into this profile and is valid only as long as the profile lives.
  return deep_link_scheme ? std::string_view(*deep_link_scheme) : DEFAULT_DEEP_LINK_SCHEME;
}

void init_app_profile(const framework::AppContext& context, std::string_view id) {
  auto profile = AppProfile::make(context.config, id);
  if (!profile) {
    // The id is a constant of the build: an unknown one is a build fault.
    base::log::tagged_err(profile.error());
    std::fflush(nullptr);
    std::exit(101);
  }
  // Allocated for the rest of the process, because the accessors hand out pointers and views into
  // it.
  auto* made = new AppProfile(std::move(*profile));
  const AppProfile* expected = nullptr;
  // The first call wins: a later one finds the pointer set, deletes its own profile and changes
  // nothing. The release half of the ordering pairs with the acquire load in current_profile, so a
  // reader that sees the pointer sees a fully built profile.
  if (!g_profile.compare_exchange_strong(expected, made, std::memory_order_acq_rel)) delete made;
}

const AppProfile* current_profile() { return g_profile.load(std::memory_order_acquire); }

std::string_view current_profile_id() {
  const AppProfile* profile = current_profile();
  return profile ? std::string_view(profile->id) : std::string_view("all");
}

bool identity_is(std::string_view app_id) {
  const AppProfile* profile = current_profile();
  return profile ? profile->identity_is(app_id) : true;
}

bool profile_hosts_companion() {
  const AppProfile* profile = current_profile();
  return profile ? profile->hosts_companion() : true;
}

std::span<const std::string_view> widget_window_labels() {
  // Goes through the id, so that an unset profile counts as "all" and gets both labels.
  return labels_for(current_profile_id());
}

std::string branded_name(std::string_view text) {
  const AppProfile* profile = current_profile();
  return profile ? profile->branded_name(text) : std::string(text);
}

std::string_view profile_deep_link_scheme() {
  const AppProfile* profile = current_profile();
  return profile ? profile->deep_link_scheme_or_default() : DEFAULT_DEEP_LINK_SCHEME;
}

}  // namespace orvik::shell
