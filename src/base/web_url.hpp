#pragma once
// URL parsing after the WHATWG URL Standard, for absolute URLs (no base URL): the scheme, the
// authority and what follows it, as proxy settings and shell-command hosts need them, and the
// standard's serialization, which is what the HTTP client hands libcurl. Hosts come
// out serialized as the standard does it: domains lower-cased and in their ASCII (IDNA) form,
// IPv4 in dotted decimal, IPv6 compressed in brackets.
#include <tl/expected.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace orvik::base {

struct WebUrl {
  std::string scheme;                 // lower case, without ":"
  std::string username;               // percent-encoded, as serialized
  std::string password;               // percent-encoded, as serialized
  std::optional<std::string> host;    // nullopt: the URL has no host (an opaque path)
  std::optional<std::uint16_t> port;  // nullopt: none, or the scheme's default
  std::string rest;                   // path, query and fragment as they followed the authority

  bool special() const;
  // 80, 443, ... for the special schemes that have one.
  std::optional<std::uint16_t> default_port() const;
};

// Fails with a short English reason.
tl::expected<WebUrl, std::string> parse_web_url(std::string_view input);

// The URL as the standard serializes it: a backslash in special URLs turned into "/", "." and ".."
// segments applied, and what the path, query and fragment sets name percent-encoded. Another
// reader (libcurl) reads this text with the same host the parser found, which it need not do
// with the text the parser was given. `with_fragment` false leaves the fragment out.
std::string serialize_web_url(const WebUrl& url, bool with_fragment = true);

// Percent-decoding; a "%" not followed by two hex digits stays as it is.
std::string percent_decode(std::string_view text);

}  // namespace orvik::base
