/*
 * Turns URLs and proxy addresses into text that libcurl and the program's own URL parser read
 * alike. Each is parsed by our parser and written out again, then that text is read back through
 * libcurl's URL API. It is returned only if both readings agree on scheme, login, host and port;
 * otherwise the caller gets an error message. A separate helper names the host libcurl would see,
 * without comparing the two. No state is kept between calls.
 */
#include "base/http_url.hpp"

#include <curl/curl.h>
#include <fmt/format.h>

#include <memory>

#include "base/path_text.hpp"
#include "base/proxy_env.hpp"
#include "base/text.hpp"
#include "base/web_url.hpp"

namespace orvik::base {

namespace {

struct FreeUrl {
  void operator()(CURLU* url) const { curl_url_cleanup(url); }
};

// A part that is absent and a part that cannot be read both come back empty. With no flags,
// libcurl neither decodes percent escapes nor fills in a default port, so an empty port means none
// was written.
std::string url_part(CURLU* url, CURLUPart part) {
  char* value = nullptr;
  if (curl_url_get(url, part, &value, 0) != CURLUE_OK || value == nullptr) return {};
  std::string out(value);
  curl_free(value);
  return out;
}

// The host our parser makes of a host libcurl read, or nullopt when it refuses it.
std::optional<std::string> standard_host(const std::string& scheme, const std::string& host) {
  auto parsed = parse_web_url(scheme + "://" + host);
  if (!parsed || !parsed->host) return std::nullopt;
  return *parsed->host;
}

std::optional<std::uint16_t> port_number(const std::string& text) {
  // Five digits at most keep the value at 99999 or less, so the sum cannot overflow. "70000"
  // passes this test and is refused by the range check below, while "00080" gives 80.
  if (text.empty() || text.size() > 5) return std::nullopt;
  unsigned value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<unsigned>(c - '0');
  }
  if (value > 65535) return std::nullopt;
  return static_cast<std::uint16_t>(value);
}

// Whether libcurl's reading names the same scheme, credentials, host and port as ours.
bool same_authority(const WebUrl& ours, const CurlUrlReading& theirs) {
  if (ascii_lower(theirs.scheme) != ours.scheme) return false;
  if (theirs.user != ours.username || theirs.password != ours.password) return false;
  if (!ours.host) return false;
  const auto host = standard_host(ours.scheme, theirs.host);
  // If our parser refuses libcurl's host, the raw text is compared instead, so only an exact match
  // passes.
  if (host.value_or(theirs.host) != *ours.host) return false;
  const auto default_port = ours.default_port();
  // A port left out on either side becomes the scheme's default, so https with no port equals
  // https with 443.
  const auto their_port = theirs.port.empty() ? default_port : port_number(theirs.port);
  const auto our_port = ours.port ? ours.port : default_port;
  return their_port == our_port;
}

}  // namespace

std::optional<CurlUrlReading> curl_url_reading(std::string_view url) {
  if (!is_path_text(url)) return std::nullopt;  // libcurl would read only up to the NUL
  std::unique_ptr<CURLU, FreeUrl> handle(curl_url());
  if (!handle) return std::nullopt;
  // The view may lack a terminating NUL, which libcurl's C interface needs.
  const std::string text(url);
  // The flags libcurl itself uses when it takes CURLOPT_URL and CURLOPT_PROXY.
  if (curl_url_set(handle.get(), CURLUPART_URL, text.c_str(),
                   CURLU_GUESS_SCHEME | CURLU_NON_SUPPORT_SCHEME) != CURLUE_OK) {
    return std::nullopt;
  }
  CurlUrlReading out;
  out.scheme = url_part(handle.get(), CURLUPART_SCHEME);
  out.user = url_part(handle.get(), CURLUPART_USER);
  out.password = url_part(handle.get(), CURLUPART_PASSWORD);
  out.host = url_part(handle.get(), CURLUPART_HOST);
  out.port = url_part(handle.get(), CURLUPART_PORT);
  return out;
}

std::optional<std::string> curl_url_host(std::string_view url) {
  auto reading = curl_url_reading(url);
  if (!reading || reading->host.empty()) return std::nullopt;
  const std::string scheme = ascii_lower(reading->scheme);
  const std::string port = reading->port.empty() ? std::string() : ":" + reading->port;
  // Our parser's spelling of the host is preferred. The code after this block runs only when the
  // parser refuses the text or finds no host in it.
  if (auto parsed = parse_web_url(scheme + "://" + reading->host + port);
      parsed && parsed->host && !parsed->host->empty()) {
    return parsed->port ? fmt::format("{}:{}", *parsed->host, *parsed->port) : *parsed->host;
  }
  // Carries only the scheme, to ask for its default port. For https, "443" is dropped and "8443"
  // is kept; a port that is not a valid number also stays as written.
  WebUrl shape;
  shape.scheme = scheme;
  const auto number = port_number(reading->port);
  const bool default_port = number && number == shape.default_port();
  return reading->host + (default_port ? std::string() : port);
}

tl::expected<std::string, std::string> url_for_curl(std::string_view url) {
  auto parsed = parse_web_url(url);
  if (!parsed) return tl::unexpected(fmt::format("invalid URL: {}", parsed.error()));
  if (parsed->scheme != "http" && parsed->scheme != "https") {
    return tl::unexpected(fmt::format("unsupported URL scheme `{}`", parsed->scheme));
  }
  std::string wire = serialize_web_url(*parsed, false);
  // The serialized text is checked rather than the caller's, because it is the one returned.
  auto reading = curl_url_reading(wire);
  if (!reading || !same_authority(*parsed, *reading)) {
    return tl::unexpected(std::string("libcurl reads the URL's host differently"));
  }
  return wire;
}

tl::expected<std::string, std::string> proxy_url_for_curl(std::string_view proxy) {
  // A login in any characters, in the form every reader takes the same way.
  const std::string text = encode_address_login(proxy.find("://") == std::string_view::npos
                                                    ? "http://" + std::string(proxy)
                                                    : std::string(proxy));
  // Every error below quotes this masked form, so that a password in the address does not end up
  // in a message.
  const std::string shown = mask_proxy_credentials(proxy);
  auto parsed = parse_web_url(text);
  if (!parsed || !parsed->host || parsed->host->empty()) {
    return tl::unexpected(fmt::format("invalid proxy address {}", shown));
  }
  // A proxy's path is not used, so a text whose two readings differ (a backslash in the user
  // name, say) cannot be mended by serializing it: it is refused.
  auto given = curl_url_reading(text);
  if (!given || !same_authority(*parsed, *given)) {
    return tl::unexpected(fmt::format(
        "the proxy address {} names another host to libcurl than to the URL standard", shown));
  }
  std::string wire = parsed->scheme + "://";
  if (!parsed->username.empty() || !parsed->password.empty()) {
    wire += parsed->username;
    // The login is kept if either half is present, so a password without a user name gives
    // ":password@".
    if (!parsed->password.empty()) wire += ":" + parsed->password;
    wire += "@";
  }
  wire += *parsed->host;
  // Whether to write a port follows what libcurl saw in the given text, since our parser may drop
  // a default one. It matters because libcurl assumes 1080 for an http proxy with no port: losing
  // a given ":80" would change the port used.
  if (!given->port.empty()) {
    wire += fmt::format(":{}", parsed->port.value_or(parsed->default_port().value_or(0)));
  }
  // The rebuilt text is a new string, so the earlier agreement on the given one does not cover it
  // and the comparison is repeated.
  auto reading = curl_url_reading(wire);
  if (!reading || !same_authority(*parsed, *reading)) {
    return tl::unexpected(fmt::format("invalid proxy address {}", shown));
  }
  return wire;
}

}  // namespace orvik::base
