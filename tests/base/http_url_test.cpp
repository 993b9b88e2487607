// Addresses as libcurl gets them: the text our parser serialized, the hosts libcurl would read,
// proxy addresses refused where the two readings part, and a request whose backslash would send
// its token elsewhere reaching only the host that was checked.
#include <gtest/gtest.h>

#include "base/http.hpp"
#include "base/http_url.hpp"
#include "base/proxy_env.hpp"
#include "http_test_support.hpp"

namespace orvik::base {
namespace {

using nlohmann::json;
using testing::HttpPeer;
using testing::run;

TEST(UrlForCurl, HandsOverTheSerializationOrRefuses) {
  struct Case {
    const char* url;
    std::optional<std::string> wire;  // nullopt: refused
  } cases[] = {
      {"http://good.example\\@evil.example/x#f", "http://good.example/@evil.example/x"},
      {"HTTPS://Example.COM:443/a/../b?q=a b", "https://example.com/b?q=a%20b"},
      {"http://b\xC3\xBC"
       "cher.example/",
       "http://xn--bcher-kva.example/"},
      {"http://0x7f.1:8080", "http://127.0.0.1:8080/"},
      {"http://u:p@h/", "http://u:p@h/"},
      {"ftp://h/", std::nullopt},
      {"http://xn--a.example/", std::nullopt},
      {"not a url", std::nullopt},
  };
  for (const auto& c : cases) {
    auto wire = url_for_curl(c.url);
    EXPECT_EQ(wire ? std::optional(*wire) : std::nullopt, c.wire) << c.url;
  }
}

TEST(ProxyUrlForCurl, KeepsTheAuthorityAsBothReadersTakeIt) {
  struct Case {
    const char* proxy;
    std::optional<std::string> wire;
  } cases[] = {
      {"proxy.local:3128", "http://proxy.local:3128"},
      {"http://Proxy.Local:3128/", "http://proxy.local:3128"},
      // No port written: libcurl's own default for proxies applies, as it always did.
      {"http://127.0.0.1", "http://127.0.0.1"},
      {"http://p:80", "http://p:80"},
      {"https://u:p@p:8443", "https://u:p@p:8443"},
      {"http://CORP%5Cjdoe:pw@proxy.corp:8080", "http://CORP%5Cjdoe:pw@proxy.corp:8080"},
      {"socks5://u@S.local:1080", "socks5://u@S.local:1080"},
      // The login as base's one rule reads it (up to the last "@"), percent-encoded in full, so
      // that the standard and libcurl both read user CORP\jdoe at proxy.corp.
      {"http://CORP\\jdoe:Secret@proxy.corp:8080", "http://CORP%5Cjdoe:Secret@proxy.corp:8080"},
      {"http://u:a#b/c?d e@p:1", "http://u:a%23b%2Fc%3Fd%20e@p:1"},
      {"http://", std::nullopt},
  };
  for (const auto& c : cases) {
    auto wire = proxy_url_for_curl(c.proxy);
    EXPECT_EQ(wire ? std::optional(*wire) : std::nullopt, c.wire) << c.proxy;
    if (!wire) {
      EXPECT_EQ(wire.error().find("Secret"), std::string::npos) << wire.error();
    }
  }
}

TEST(CurlUrlHost, IsTheHostLibcurlContacts) {
  struct Case {
    const char* url;
    std::optional<std::string> host;
  } cases[] = {
      {"http://good.example\\@evil.example/", "evil.example"},
      {"http://xn--a.evil.example/x", "xn--a.evil.example"},
      {"https://API.Example.com:443/a", "api.example.com"},
      {"https://API.Example.com:8443/a", "api.example.com:8443"},
      {"http://[::ffff:1.2.3.4]:8080/", "[::ffff:102:304]:8080"},
      {"http://[::1", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(curl_url_host(c.url), c.host) << c.url;
}

TEST(UrlForCurl, ATokenBehindABackslashGoesOnlyToTheCheckedHost) {
  testing::TempDir dir;
  const json script = {{"default", {{"status", 200}, {"body", "ok"}}}};
  HttpPeer good(dir, script, {}, "good");
  HttpPeer evil(dir, script, {}, "evil");
  const std::string evil_authority = "127.0.0.1:" + std::to_string(evil.port());
  const ProxyEnv saved = proxy_env();
  set_proxy_env({});

  HttpRequest request("GET", good.url("\\@" + evil_authority + "/api/v1/models"));
  request.headers = {{"Authorization", "Bearer login-token"}};
  auto response = run(HttpClient::build({}).value().send(request));
  set_proxy_env(saved);

  ASSERT_TRUE(response) << response.error().text();
  EXPECT_TRUE(evil.records().empty());
  const auto seen = good.records();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0]["target"], "/@" + evil_authority + "/api/v1/models");
  EXPECT_EQ(HttpPeer::header_of(seen[0], "Authorization"), "Bearer login-token");
}

}  // namespace
}  // namespace orvik::base
