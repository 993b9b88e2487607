/*
 * Shows desktop notifications and keeps sender pictures on disk for them. Delivery first tries to
 * get a picture into the cache and show it on a clickable notification; whatever fails on that way
 * is dropped, and control passes to the routed notification without a picture and from there to
 * the plain one. The picture's path runs from a cache lookup by hashed name, through decoding or
 * download, to the size and type checks and the write. The file system is the only state kept
 * between calls.
 */
#include "surfaces/notifications.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>

#include <cstdint>
#include <cstring>
#include <ctime>
#include <system_error>

#include "base/async/runtime.hpp"
#include "base/crypto.hpp"
#include "base/fs.hpp"
#include "base/http.hpp"
#include "base/log.hpp"
#include "base/web_url.hpp"
#include "config/tables/perfect_hash.hpp"
#include "framework/app.hpp"
#include "framework/paths.hpp"
#include "framework/services.hpp"

namespace orvik::surfaces {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kLogTarget = "app_core::os_notification";
// Base64 spends four characters on three bytes, and the 4 leaves room for rounding and padding. It
// bounds the text before any decoding; the exact limit is checked on the decoded bytes.
constexpr std::size_t kDataUrlMaxPayload = kAvatarMaxBytes * 4 / 3 + 4;  // 2,796,206
constexpr std::int64_t kFreshSeconds = 86400;

tl::expected<void, std::string> plain(const framework::AppHandle& app, const std::string& title,
                                      const std::string& body) {
  framework::Notification n;
  n.title = title;
  n.body = body;
  return app.notification().show(n);
}

// The match is exact, so "image/PNG" or a type with parameters gives none. An extension added here
// must also be in the lookup list of cache_sender_avatar, or its files would be stored but not
// found again.
std::optional<std::string_view> extension_of(std::string_view media_type) {
  if (media_type == "image/png") return "png";
  if (media_type == "image/jpeg") return "jpg";
  if (media_type == "image/gif") return "gif";
  return std::nullopt;
}

// The age comes from the modification time: 86,399 seconds is fresh, 86,400 is not. A time in the
// future gives a negative age and counts as stale, so a clock set back can't keep a picture alive.
// A missing file is simply not fresh.
bool is_fresh(const fs::path& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return false;
  const std::int64_t now = static_cast<std::int64_t>(std::time(nullptr));
  const std::int64_t age = now - static_cast<std::int64_t>(st.st_mtim.tv_sec);
  return age >= 0 && age < kFreshSeconds;
}

// The media type a response declares: Content-Type cut at its first ";", when it holds only
// visible ASCII and tabs.
std::string declared_type(const base::HttpStream& stream) {
  const std::string* value = stream.header("content-type");
  if (!value) return {};
  // Reading the bytes as unsigned puts those from 0x80 up above 0x7E, so they are refused; as
  // signed values they would be negative.
  for (unsigned char c : *value) {
    if (c != '\t' && (c < 0x20 || c > 0x7E)) return {};
  }
  // "image/png; q=1" gives "image/png". Without a semicolon find returns npos and substr keeps the
  // whole value.
  return value->substr(0, value->find(';'));
}

struct Image {
  std::string bytes;
  std::string media_type;
};

// The caller has checked the "data:" prefix, so the first comma is at index 5 or later and comma -
// 5 can't wrap round. For "data:image/png;base64,AAAA" the header is "image/png;base64", and
// cutting the 7 characters of ";base64" leaves "image/png".
tl::expected<Image, std::string> decode_data_url(const std::string& text) {
  const auto comma = text.find(',');
  if (comma == std::string::npos) return tl::unexpected(std::string("Invalid sender image"));
  std::string_view header = std::string_view(text).substr(5, comma - 5);
  if (!header.ends_with(";base64")) return tl::unexpected(std::string("Invalid sender image"));
  std::string_view payload = std::string_view(text).substr(comma + 1);
  if (payload.size() > kDataUrlMaxPayload) {
    return tl::unexpected(std::string("Sender image too large"));
  }
  auto bytes = base::base64_decode(payload);
  if (!bytes) return tl::unexpected(bytes.error());
  header.remove_suffix(7);
  return Image{std::move(*bytes), std::string(header)};
}

boost::asio::awaitable<tl::expected<Image, std::string>> download(const std::string& url,
                                                                  const AvatarOptions& options) {
  // Lives in the coroutine's frame, so the reference taken below stays valid across the awaits
  // when the caller gave no client.
  std::optional<base::HttpClient> own;
  if (!options.client) {
    base::HttpClientConfig config;
    // The caller checks the scheme of this one URL; a followed redirect could lead to an address
    // that was not checked.
    config.max_redirects = 0;
    auto built = base::HttpClient::build(config);
    if (!built) co_return tl::unexpected(built.error());
    own = std::move(*built);
  }
  const base::HttpClient& client = options.client ? *options.client : *own;
  base::HttpRequest request("GET", url);
  request.total_timeout = options.timeout;
  auto opened = co_await client.open(std::move(request));
  if (!opened) co_return tl::unexpected(opened.error().text());
  base::HttpStream stream = std::move(*opened);
  if (stream.status() >= 400 && stream.status() <= 599) {
    co_return tl::unexpected(fmt::format("HTTP status {} for url ({})", stream.status(), url));
  }
  Image image;
  image.media_type = declared_type(stream);
  std::string piece;
  for (;;) {
    auto more = co_await stream.next(piece);
    if (!more) co_return tl::unexpected(more.error().text());
    if (!*more) break;
    // Tested before the append, so the buffer stays within the limit whatever length the server
    // declares.
    if (image.bytes.size() + piece.size() > kAvatarMaxBytes) {
      co_return tl::unexpected(std::string("Sender image too large"));
    }
    image.bytes += piece;
  }
  co_return image;
}

// Writes the picture to a temporary sibling and renames it over the entry, so that a reader
// never sees a partial file.
tl::expected<std::string, std::string> store(const fs::path& dir, const fs::path& target,
                                             const std::string& bytes) {
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec) return tl::unexpected(base::os_error_text(ec.value()));
  if (auto written = base::atomic_write(target, bytes, {.keep_mode = false, .create_mode = 0644});
      !written) {
    return tl::unexpected(std::move(written.error()));
  }
  return target.string();
}

}  // namespace

std::string avatar_stem(std::string_view image) {
  std::string data(image);
  data.push_back(static_cast<char>(0xFF));
  // The hex has no leading zeros, so the stem's length varies.
  return fmt::format("{:x}", config::tables::siphash13_64(0, 0, data));
}

tl::expected<void, std::string> show_routed_toast(const framework::AppHandle& app,
                                                  const std::string& title, const std::string& body,
                                                  std::string route,
                                                  const std::optional<std::string>& avatar,
                                                  const RouteOpener& open_route) {
  framework::Notification n;
  n.title = title;
  n.body = body;
  n.image = avatar;
  // The click can come long after this function has returned, so the handler holds its own app,
  // route and opener. Calling an empty std::function would throw, hence the test.
  n.on_activate = [app, route = std::move(route), open_route] {
    if (open_route) open_route(app, route);
  };
  return app.notification().show(n);
}

tl::expected<void, std::string> route_notification(const framework::AppHandle& app,
                                                   const std::string& title,
                                                   const std::string& body,
                                                   const std::optional<std::string>& route,
                                                   const std::optional<std::string>&,
                                                   const RouteOpener& open_route) {
  if (!route) return plain(app, title, body);
  auto shown = show_routed_toast(app, title, body, *route, std::nullopt, open_route);
  if (shown) return {};
  // The routed error ends in the log; the caller sees just the plain notification's result.
  base::log::warn(kLogTarget, "[notification] routed toast failed, falling back to the plugin: " +
                                  shown.error());
  return plain(app, title, body);
}

boost::asio::awaitable<tl::expected<std::string, std::string>> cache_sender_avatar(
    fs::path cache_dir, std::string image, AvatarOptions options) {
  const std::string stem = avatar_stem(image);
  const fs::path dir = cache_dir / "notification-avatars";
  // Capturing by reference works because the coroutine frame that holds dir and stem stays alive
  // while the await is pending.
  auto cached = co_await base::async::run_blocking([&]() -> std::optional<std::string> {
    for (const char* ext : {"png", "jpg", "gif"}) {
      const fs::path candidate = dir / (stem + "." + ext);
      if (is_fresh(candidate)) return candidate.string();
    }
    return std::nullopt;
  });
  if (cached) co_return *cached;

  // A placeholder that both branches below replace or leave by returning.
  tl::expected<Image, std::string> got = tl::unexpected(std::string());
  if (image.size() >= 5 && image.starts_with("data:")) {
    got = decode_data_url(image);
  } else {
    auto url = base::parse_web_url(image);
    if (!url) co_return tl::unexpected(url.error());
    if (url->scheme != "https")
      co_return tl::unexpected(std::string("Sender image must use HTTPS"));
    got = co_await download(image, options);
  }
  if (!got) co_return tl::unexpected(got.error());
  // The data URL's text limit is slightly loose: 2,796,204 characters pass it but can decode to
  // 2,097,153 bytes, one more than allowed.
  if (got->bytes.empty() || got->bytes.size() > kAvatarMaxBytes) {
    co_return tl::unexpected(std::string("Invalid sender image size"));
  }
  auto ext = extension_of(got->media_type);
  if (!ext) co_return tl::unexpected(std::string("Unsupported sender image"));
  const fs::path target = dir / (stem + "." + std::string(*ext));
  co_return co_await base::async::run_blocking([&] { return store(dir, target, got->bytes); });
}

boost::asio::awaitable<tl::expected<void, std::string>> deliver_notification(
    framework::AppHandle app, std::string title, std::string body, std::optional<std::string> route,
    std::optional<std::string> image, std::optional<std::string> tag, RouteOpener open_route,
    AvatarOptions options) {
  if (route && image) {
    auto cache_dir = app.path().app_cache_dir();
    if (cache_dir) {
      auto avatar = co_await cache_sender_avatar(*cache_dir, *image, options);
      // If the notification with the picture can't be shown, the call below tries again without
      // it, so a bad picture doesn't cost the user the message.
      if (avatar && show_routed_toast(app, title, body, *route, *avatar, open_route))
        co_return tl::expected<void, std::string>{};
    }
  }
  co_return route_notification(app, title, body, route, tag, open_route);
}

}  // namespace orvik::surfaces
