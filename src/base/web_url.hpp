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

// The one reading of an address that carries a login (a proxy address, as typed or stored):
// the login is everything between "://" (the start of the text without one) and the address's
// last "@", and its first ":" ends the user name. User and password may thus hold any
// character, "@", ":", "/", "?", "#", "\" and spaces included. Where an address carries them
// they are percent-encoded in full: every byte but ASCII letters, digits and "-._~" becomes
// %XX, except a "%" that already begins an escape (two hex digits follow), so that encoding
// twice changes nothing. Our parser, libcurl and the programs that inherit the address then
// read the same user, password and host, and decode the same login.
struct AddressLogin {
  std::string prefix;                   // the text before the login ("http://")
  std::string user;                     // percent-encoded in full
  std::optional<std::string> password;  // likewise; nullopt when the login has no ":"
  std::string rest;                     // what follows the "@": host, port and the rest

  // The address with this login: prefix, user, ":" and password when there is one, "@", rest.
  std::string text() const;
};

// The login of an address, nothing when it carries none (no "@" after "://").
std::optional<AddressLogin> address_login(std::string_view address);

// The address with its login percent-encoded in full; an address without one is unchanged.
std::string encode_address_login(std::string_view address);
// One user name or password percent-encoded in full, as above.
std::string encode_login_part(std::string_view text);

}  // namespace orvik::base
