#pragma once
// The update channels and the addresses of the files beside each configured latest.json: the
// channel's latest.json, its versions.json and the per-version rollback manifests.
#include <tl/expected.hpp>

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/json_fwd.hpp"
#include "framework/fwd.hpp"

namespace orvik::base::json {
class Node;
}

namespace orvik::updates {

enum class Channel { stable, nightly };

// A command argument that names a channel: "stable" or "nightly", or {"nightly": null}.
struct ChannelArg {
  Channel value = Channel::stable;
  static tl::expected<ChannelArg, std::string> from_json(const base::json::Node& node);
};

std::string_view channel_name(Channel channel);

// The configured endpoints (the updater's settings value) as the addresses of `file_name`
// beside each latest.json, in configuration order. Pure.
tl::expected<std::vector<std::string>, std::string> channel_updater_endpoints(
    const base::Json& updater, std::string_view target, std::string_view arch,
    std::string_view current_version, Channel channel, std::string_view file_name);

// Adds "fresh=<minutes since 1970>" to every address of latest.json or versions.json, so that
// caches on the way hold them for a minute at most. Rollback manifests stay as they are.
void append_fresh_query(std::vector<std::string>& urls, std::string_view file_name,
                        std::uint64_t now_seconds);

// "rollback/<version>.json"; the version may hold only letters, digits, '+', '-' and '.', so the
// file stays inside the rollback folder.
tl::expected<std::string, std::string> rollback_manifest_path(std::string_view version);

// The application's endpoints for `file_name` on `channel`, with the freshness query.
tl::expected<std::vector<std::string>, std::string> resolve_channel_endpoints(
    const framework::AppHandle& app, Channel channel, std::string_view file_name);

// The same from the parts it reads: the plugin settings' "updater" value (nullptr: none), the
// running version as text and the clock.
tl::expected<std::vector<std::string>, std::string> resolve_channel_endpoints_from(
    const base::Json* updater, std::string_view version, Channel channel,
    std::string_view file_name, std::uint64_t now_seconds);

// Every update path fixes the platform to these: this program's packages are Linux's
// ("linux-x86_64" entries, /update/linux/x86_64/ addresses), not the Windows installers.
inline constexpr std::string_view UPDATE_TARGET = "linux";
inline constexpr std::string_view UPDATE_ARCH = "x86_64";

// Every occurrence of `from` replaced, left to right; the replacement is not searched again.
std::string replace_all(std::string text, std::string_view from, std::string_view to);

// Whole seconds since 1970 (0 for a clock before it).
std::uint64_t clock_seconds();

// The application's version as text ("4.3.61").
std::string app_version_text(const framework::AppHandle& app);
// The plugin settings' "updater" value, or nullptr.
const base::Json* updater_settings_of(const framework::AppHandle& app);

}  // namespace orvik::updates
