// The URL parts the proxy code reads, as the WHATWG URL Standard gives them.
#include <gtest/gtest.h>

#include "trust/web_url.hpp"

namespace orvik::trust {
namespace {

TEST(ParseWebUrl, GivesTheStandardsParts) {
  struct Case {
    const char* in;
    const char* scheme;
    const char* user;
    const char* password;
    std::optional<std::string> host;
    std::optional<std::uint16_t> port;
  } cases[] = {
      {" HTTP://Proxy.Local:3128/x", "http", "", "", "proxy.local", 3128},
      {"http://a b@h", "http", "a%20b", "", "h", std::nullopt},
      {"https://u:p:q@x@h:443", "https", "u", "p%3Aq%40x", "h", std::nullopt},
      {"http:\\\\h\\p", "http", "", "", "h", std::nullopt},
      {"http://0x7f.1:80", "http", "", "", "127.0.0.1", std::nullopt},
      {"http://[0:0:0:0:0:ffff:1.2.3.4]:8080", "http", "", "", "[::ffff:102:304]", 8080},
      {"http://[2001:db8:0:0:1:0:0:1]", "http", "", "", "[2001:db8::1:0:0:1]", std::nullopt},
      {"http://b\xC3\xBC\x63her.example", "http", "", "", "xn--bcher-kva.example", std::nullopt},
      {"http://h%41st", "http", "", "", "hast", std::nullopt},
      {"socks5://u@S.local:1080", "socks5", "u", "", "S.local", 1080},
      {"mailto:x@y", "mailto", "", "", std::nullopt, std::nullopt},
      {"file:///etc/x", "file", "", "", "", std::nullopt},
      {"proxy.local:3128", "proxy.local", "", "", std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    auto url = parse_web_url(c.in);
    ASSERT_TRUE(url) << c.in << ": " << url.error();
    EXPECT_EQ(url->scheme, c.scheme) << c.in;
    EXPECT_EQ(url->username, c.user) << c.in;
    EXPECT_EQ(url->password, c.password) << c.in;
    EXPECT_EQ(url->host, c.host) << c.in;
    EXPECT_EQ(url->port, c.port) << c.in;
  }
}

TEST(ParseWebUrl, RefusesWhatTheStandardRefuses) {
  // 65536 is one above the largest port, a last IPv4 number of 256 does not fit its byte, and an
  // IPv6 address has at most eight pieces, so nine are refused.
  for (const char* in : {"", "http://", "http://:80", "http://u@", "http://h:65536", "http://h:8o",
                         "http://1.2.3.256", "http://a<b", "http://[::1",
                         "http://[1:2:3:4:5:6:7:8:9]", "http://h%", "1http://x", "socks://a b"}) {
    EXPECT_FALSE(parse_web_url(in)) << in;
  }
}

}  // namespace
}  // namespace orvik::trust
