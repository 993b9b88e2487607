/*
 * Turns the latest.json addresses of the updater settings into the addresses of the files beside
 * them for one channel. resolve_channel_endpoints reads the settings, the version text and the
 * clock from the application and hands them to resolve_channel_endpoints_from, which builds the
 * addresses with channel_updater_endpoints and then lets append_fresh_query add the cache query.
 * Failures come back as text, and one bad entry fails the whole list. Nothing is kept between
 * calls.
 */
#include "updates/update_channel.hpp"

#include <fmt/format.h>

#include <chrono>
#include <utility>

#include "base/json.hpp"
#include "base/json_reader.hpp"
#include "base/web_url.hpp"
#include "framework/app.hpp"
#include "framework/context.hpp"

namespace orvik::updates {

namespace {

constexpr std::string_view kNotConfigured = "Updater is not configured";
constexpr std::string_view kNoEndpoints = "Updater endpoints are not configured";
constexpr std::string_view kInvalidEndpoint = "Invalid updater endpoint";
constexpr std::string_view kNeedsLatestJson =
    "Version history requires an HTTP updater endpoint ending in /latest.json";
constexpr std::string_view kLatestJson = "latest.json";

// The URL as the standard writes it without its fragment, re-read so that what follows the
// authority is in its written form too.
tl::expected<base::WebUrl, std::string> parse_normalised(std::string_view text) {
  auto url = base::parse_web_url(text);
  if (!url) return tl::unexpected(std::move(url.error()));
  return base::parse_web_url(base::serialize_web_url(*url, false));
}

}  // namespace

tl::expected<ChannelArg, std::string> ChannelArg::from_json(const base::json::Node& node) {
  // The index follows the order of this list, so the list and the mapping below must change
  // together.
  auto index = base::json::read_variant_index(node, {"stable", "nightly"});
  if (!index) return tl::unexpected(std::move(index.error()));
  return ChannelArg{*index == 0 ? Channel::stable : Channel::nightly};
}

std::string_view channel_name(Channel channel) {
  return channel == Channel::nightly ? "nightly" : "stable";
}

tl::expected<std::vector<std::string>, std::string> channel_updater_endpoints(
    const base::Json& updater, std::string_view target, std::string_view arch,
    std::string_view current_version, Channel channel, std::string_view file_name) {
  if (!updater.is_object()) return tl::unexpected(std::string(kNoEndpoints));
  auto endpoints = updater.find("endpoints");
  if (endpoints == updater.end() || !endpoints->is_array()) {
    return tl::unexpected(std::string(kNoEndpoints));
  }
  std::vector<std::string> urls;
  for (const base::Json& entry : *endpoints) {
    if (!entry.is_string()) return tl::unexpected(std::string(kInvalidEndpoint));
    std::string text = entry.get<std::string>();
    text = replace_all(std::move(text), "{{target}}", target);
    text = replace_all(std::move(text), "{{arch}}", arch);
    text = replace_all(std::move(text), "{{current_version}}", current_version);
    // The placeholders are filled before parsing because the URL standard percent-encodes braces
    // in a path, after which the search text would no longer match.
    auto url = parse_normalised(text);
    if (!url) return tl::unexpected(fmt::format("{}: {}", kInvalidEndpoint, url.error()));
    std::string_view rest = url->rest;
    // The fragment is already gone, so the first '?' separates path and query. The query keeps its
    // '?', which lets the two be joined again without a separator.
    std::size_t query_at = rest.find('?');
    std::string path(rest.substr(0, query_at));
    std::string query(query_at == std::string_view::npos ? "" : rest.substr(query_at));
    if ((url->scheme != "http" && url->scheme != "https") || path.size() < 12 ||
        !path.ends_with("/latest.json")) {
      return tl::unexpected(std::string(kNeedsLatestJson));
    }
    if (channel == Channel::nightly) path = "/nightly" + path;
    // Cuts the 11 characters of the file name and leaves the slash: "/a/latest.json" becomes "/a/"
    // and then "/a/versions.json". The suffix check above keeps the new size from going below
    // zero.
    path.resize(path.size() - kLatestJson.size());
    path += file_name;
    base::WebUrl changed = *url;
    changed.rest = path + query;
    // Re-read, so that the file name is written as a path may hold it.
    auto written = parse_normalised(base::serialize_web_url(changed, false));
    if (!written) return tl::unexpected(fmt::format("{}: {}", kInvalidEndpoint, written.error()));
    urls.push_back(base::serialize_web_url(*written, false));
  }
  // An empty list is reported like a missing one, so a successful result holds at least one
  // address.
  if (urls.empty()) return tl::unexpected(std::string(kNoEndpoints));
  return urls;
}

void append_fresh_query(std::vector<std::string>& urls, std::string_view file_name,
                        std::uint64_t now_seconds) {
  if (file_name != "latest.json" && file_name != "versions.json") return;
  // Whole-number division: the seconds 120 to 179 all give "fresh=2", so requests within one
  // minute share an address.
  const std::string pair = fmt::format("fresh={}", now_seconds / 60);
  for (std::string& url : urls) {
    // No query gives "?fresh=2", "?a=1" gives "?a=1&fresh=2", and a bare '?' at the end takes the
    // pair directly. The addresses must have no fragment, or the pair would land inside it.
    std::size_t query = url.find('?');
    if (query == std::string::npos) {
      url += '?';
    } else if (query + 1 < url.size()) {
      url += '&';
    }
    url += pair;
  }
}

tl::expected<std::string, std::string> rollback_manifest_path(std::string_view version) {
  auto invalid = [] { return tl::unexpected(std::string("Invalid rollback version")); };
  // The character test below would let "." and ".." through, so they are refused by name.
  if (version.empty() || version == "." || version == "..") return invalid();
  for (char c : version) {
    bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
              c == '+' || c == '-' || c == '.';
    if (!ok) return invalid();
  }
  return fmt::format("rollback/{}.json", version);
}

tl::expected<std::vector<std::string>, std::string> resolve_channel_endpoints_from(
    const base::Json* updater, std::string_view version, Channel channel,
    std::string_view file_name, std::uint64_t now_seconds) {
  // Settings that are absent get a different message from settings that hold no endpoints.
  if (updater == nullptr) return tl::unexpected(std::string(kNotConfigured));
  auto urls =
      channel_updater_endpoints(*updater, UPDATE_TARGET, UPDATE_ARCH, version, channel, file_name);
  if (!urls) return urls;
  append_fresh_query(*urls, file_name, now_seconds);
  return urls;
}

tl::expected<std::vector<std::string>, std::string> resolve_channel_endpoints(
    const framework::AppHandle& app, Channel channel, std::string_view file_name) {
  return resolve_channel_endpoints_from(updater_settings_of(app), app_version_text(app), channel,
                                        file_name, clock_seconds());
}

// `from` must not be empty: an empty text is found at the same place again and the loop would not
// end.
std::string replace_all(std::string text, std::string_view from, std::string_view to) {
  std::string out;
  std::size_t at = 0;
  while (true) {
    std::size_t found = text.find(from, at);
    if (found == std::string::npos) break;
    out.append(text, at, found - at);
    out.append(to);
    at = found + from.size();
  }
  out.append(text, at, std::string::npos);
  return out;
}

std::uint64_t clock_seconds() {
  auto since = std::chrono::system_clock::now().time_since_epoch();
  auto seconds = std::chrono::duration_cast<std::chrono::seconds>(since).count();
  // A negative count cast to an unsigned type would become a huge number.
  return seconds < 0 ? 0 : static_cast<std::uint64_t>(seconds);
}

std::string app_version_text(const framework::AppHandle& app) {
  return app.package_info().version.to_string();
}

const base::Json* updater_settings_of(const framework::AppHandle& app) {
  const auto& plugins = app.config().plugins;
  auto found = plugins.find("updater");
  // This points into the plugin settings and is no copy, so it must not be used after they are
  // gone.
  return found == plugins.end() ? nullptr : &found->second;
}

}  // namespace orvik::updates
