#pragma once
// Desktop notifications: a clickable one when the page names a route (its click brings the main
// window forward and opens the route), else a plain one; a sender's picture, from an https URL
// or a data URL, is kept in a small disk cache for 24 hours.
#include <boost/asio/awaitable.hpp>
#include <tl/expected.hpp>

#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "framework/fwd.hpp"

namespace orvik::base {
class HttpClient;
}

namespace orvik::surfaces {

// What a click on a routed notification does: the program brings its main window forward and
// hands the route to the frontend.
using RouteOpener = std::function<void(const framework::AppHandle& app, const std::string& route)>;

// A clickable notification; the plain-notification error when it cannot be shown.
tl::expected<void, std::string> show_routed_toast(const framework::AppHandle& app,
                                                  const std::string& title, const std::string& body,
                                                  std::string route,
                                                  const std::optional<std::string>& avatar,
                                                  const RouteOpener& open_route);

// With a route a clickable notification, falling back to a plain one when it fails; without a
// route a plain one. The tag changes nothing here.
tl::expected<void, std::string> route_notification(const framework::AppHandle& app,
                                                   const std::string& title,
                                                   const std::string& body,
                                                   const std::optional<std::string>& route,
                                                   const std::optional<std::string>& tag,
                                                   const RouteOpener& open_route);

// The cache's file name stem of an image text: SipHash-1-3 (zero key) of its bytes and 0xFF.
std::string avatar_stem(std::string_view image);

struct AvatarOptions {
  const base::HttpClient* client = nullptr;  // nullptr: a client of its own (3 s, no redirects)
  std::chrono::milliseconds timeout{3000};
};

inline constexpr std::size_t kAvatarMaxBytes = 2 * 1024 * 1024;

// The path of a cached picture for `image`: fresh from the cache, or fetched (https) or decoded
// (data URL), checked and stored under `cache_dir`; else why not.
boost::asio::awaitable<tl::expected<std::string, std::string>> cache_sender_avatar(
    std::filesystem::path cache_dir, std::string image, AvatarOptions options = {});

// The command's body.
boost::asio::awaitable<tl::expected<void, std::string>> deliver_notification(
    framework::AppHandle app, std::string title, std::string body, std::optional<std::string> route,
    std::optional<std::string> image, std::optional<std::string> tag, RouteOpener open_route,
    AvatarOptions options = {});

}  // namespace orvik::surfaces
