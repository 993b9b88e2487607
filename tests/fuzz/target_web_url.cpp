// The WHATWG URL parser: a URL that parses serialises to a text that parses to the same URL and
// serialises to itself, and so does a host on its own; the texts handed to libcurl are checked
// the same way.
#include <string>

#include "base/http_url.hpp"
#include "base/web_url.hpp"
#include "fuzz_target.hpp"

namespace {

using orvik::base::parse_web_url;
using orvik::base::serialize_web_url;
using orvik::base::WebUrl;

bool same_url(const WebUrl& a, const WebUrl& b) {
  return a.scheme == b.scheme && a.username == b.username && a.password == b.password &&
         a.host == b.host && a.port == b.port;
}

}  // namespace

ORVIK_FUZZ_TARGET(web_url) {
  orvik::fuzz::Input in(data, size);
  const std::uint8_t mode = in.byte();
  const std::string_view text = in.rest();
  (void)orvik::base::percent_decode(text);

  const auto url = parse_web_url(text);
  if (url) {
    const std::string serialized = serialize_web_url(*url);
    const auto again = parse_web_url(serialized);
    ORVIK_FUZZ_CHECK(again.has_value(), serialized + " | " + again.error());
    ORVIK_FUZZ_CHECK(same_url(*url, *again), serialized);
    ORVIK_FUZZ_CHECK(serialize_web_url(*again) == serialized, serialized);
    ORVIK_FUZZ_CHECK(serialize_web_url(*again, false) == serialize_web_url(*url, false));

    if (url->special() && url->host && !url->host->empty()) {
      const std::string alone = "http://" + *url->host + "/";
      const auto host = parse_web_url(alone);
      ORVIK_FUZZ_CHECK(host.has_value(), alone + " | " + host.error());
      ORVIK_FUZZ_CHECK(host->host == url->host, alone);
    }
  }

  // libcurl is handed only texts our parser reads the same way.
  const auto for_curl =
      (mode & 1) != 0 ? orvik::base::proxy_url_for_curl(text) : orvik::base::url_for_curl(text);
  if (for_curl) {
    const auto ours = parse_web_url(*for_curl);
    ORVIK_FUZZ_CHECK(ours.has_value(), *for_curl);
    const auto curl_host = orvik::base::curl_url_host(*for_curl);
    ORVIK_FUZZ_CHECK(curl_host.has_value() == ours->host.has_value(), *for_curl);
  }
  return 0;
}
