#pragma once
// Addresses as libcurl reads them. Our checks read URLs by the WHATWG standard (base/web_url.hpp)
// and libcurl reads them by its own rules; the two differ, most plainly at a backslash, which
// ends the authority for the standard and not for libcurl: "http://good.example\@evil.example/"
// is good.example to a check and evil.example (user "good.example\") to libcurl. So libcurl is
// only ever given the URL as our parser serialized it, and the text is refused when libcurl's
// reading of that still differs; the prompt's host list shows both readings of a command's URL.
#include <tl/expected.hpp>

#include <optional>
#include <string>
#include <string_view>

namespace orvik::base {

// libcurl's reading of a URL, as CURLOPT_URL and CURLOPT_PROXY parse it (a missing scheme is
// guessed). Every part as libcurl keeps it: credentials still percent-encoded, the host in the
// letter case and form written (not lower-cased, not converted to IDNA), no port when none
// was written.
struct CurlUrlReading {
  std::string scheme;
  std::string user;
  std::string password;
  std::string host;
  std::string port;
};

// nullopt when libcurl refuses the text.
std::optional<CurlUrlReading> curl_url_reading(std::string_view url);

// The host (and ":port" unless it is the scheme's default) that libcurl would contact for the
// URL, in the standard's serialized form where our parser accepts the host (lower case, IDNA,
// dotted IPv4, compressed IPv6), else as libcurl read it. nullopt when libcurl refuses the text
// or it has no host.
std::optional<std::string> curl_url_host(std::string_view url);

// The text to hand libcurl for a request URL: our parser's serialization, without the
// fragment, which is never sent. Fails with a short English reason when our parser refuses
// the URL, when it is not http or https, or when libcurl reads its scheme, credentials, host
// or port differently.
tl::expected<std::string, std::string> url_for_curl(std::string_view url);

// The same for a proxy address ("http://" when it names no scheme), its login read and
// percent-encoded as base/web_url.hpp says (libcurl decodes it): only the scheme, the
// credentials, the host and the port are kept, and a port is written out only when the text
// had one (libcurl's own default proxy port applies otherwise, as before).
tl::expected<std::string, std::string> proxy_url_for_curl(std::string_view proxy);

}  // namespace orvik::base
