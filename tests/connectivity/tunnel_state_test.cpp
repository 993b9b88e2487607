/*
 * Checks how the tunnel's settings and status cross into text: JSON read into a TunnelConfig, a
 * TunnelStatus written as compact JSON, and time points written as strings. Reading goes through
 * base::json::read_document, whose result holds either the config or an error text. The last test
 * stores a config in a manager and reads it back. Each test builds its own values, so none depends
 * on another having run.
 */
#include <gtest/gtest.h>

#include <regex>

#include "base/json.hpp"
#include "base/json_reader.hpp"
#include "connectivity/tunnel_state.hpp"

namespace orvik::connectivity {
namespace {

// Each field has a different value, so a reader that swaps two fields is caught.
constexpr const char* kFull =
    R"({"local_proxy_port":8080,"private_key":"p","public_key":"q","peer_public_key":"r",)"
    R"("peer_endpoint":"1.2.3.4:5","auth_server_url":"u","organization_id":"o","auth_token":"t"})";

TEST(TunnelConfig, ReadsObjectAndArray) {
  auto c = base::json::read_document<TunnelConfig>(kFull);
  ASSERT_TRUE(c) << c.error();
  EXPECT_EQ(c->local_proxy_port, 8080);
  EXPECT_EQ(c->private_key, "p");
  EXPECT_EQ(c->public_key, "q");
  EXPECT_EQ(c->peer_public_key, "r");
  EXPECT_EQ(c->peer_endpoint, "1.2.3.4:5");
  EXPECT_EQ(c->auth_server_url, "u");
  EXPECT_EQ(c->organization_id, "o");
  EXPECT_EQ(c->auth_token, "t");

  // The array form goes by position, so the order of the fields is part of the format; the nulls
  // at indexes 3 and 4 leave the two peer fields empty.
  auto a = base::json::read_document<TunnelConfig>(R"([0,"p","q",null,null,"u","o","t"])");
  ASSERT_TRUE(a) << a.error();
  EXPECT_EQ(a->local_proxy_port, 0);
  EXPECT_FALSE(a->peer_public_key);
  EXPECT_FALSE(a->peer_endpoint);
  EXPECT_EQ(a->auth_token, "t");
}

TEST(TunnelConfig, ReadingRules) {
  // Leaves out `auth_token` and the braces, so each case can omit the token, set it to null or
  // append further keys.
  const std::string base_keys =
      R"("private_key":"p","public_key":"q","auth_server_url":"u","organization_id":"o")";
  struct Case {
    std::string json;
    std::string error_part;  // empty: accepted
  };
  // The port may be absent but not null, and 8080.0 is refused although it is a whole number.
  // Seven array elements give a length error, nine give "trailing characters".
  const Case cases[] = {
      {"{" + base_keys + R"(,"auth_token":"t"})", ""},
      {"{" + base_keys + R"(,"auth_token":"t","extra":[1,{"x":2}]})", ""},
      {"{" + base_keys + R"(,"auth_token":"t","peer_public_key":null,"peer_endpoint":null})", ""},
      {"{" + base_keys + "}", "missing field `auth_token`"},
      {"{" + base_keys + R"(,"auth_token":null})", "invalid type: null, expected a string"},
      {"{" + base_keys + R"(,"auth_token":"t","local_proxy_port":70000})", "expected u16"},
      {"{" + base_keys + R"(,"auth_token":"t","local_proxy_port":-1})", "expected u16"},
      {"{" + base_keys + R"(,"auth_token":"t","local_proxy_port":8080.0})", "expected u16"},
      {"{" + base_keys + R"(,"auth_token":"t","local_proxy_port":null})", "expected u16"},
      {R"([0,"p","q",null,null,"u","o"])", "expected struct TunnelConfig with 8 elements"},
      {R"([0,"p","q",null,null,"u","o","t","x"])", "trailing characters"},
      {"5", "expected struct TunnelConfig"},
      {R"("text")", "expected struct TunnelConfig"},
  };
  for (const auto& c : cases) {
    auto r = base::json::read_document<TunnelConfig>(c.json);
    if (c.error_part.empty()) {
      EXPECT_TRUE(r) << c.json << ": " << r.error();
      // EXPECT_TRUE does not stop the test, so a failed result must not be dereferenced here.
      if (r) {
        EXPECT_EQ(r->local_proxy_port, 0);
      }
    } else {
      ASSERT_FALSE(r) << c.json;
      EXPECT_NE(r.error().find(c.error_part), std::string::npos) << c.json << ": " << r.error();
    }
  }
}

TEST(TunnelStatus, JsonKeysInOrder) {
  TunnelManager m;
  // Compared as text, so key order counts, and unset optionals must appear as null.
  EXPECT_EQ(base::to_compact(tunnel_status_to_json(m.read_status())),
            R"({"is_running":false,"local_proxy_addr":null,"peer_endpoint":null,)"
            R"("connected_since":null,"bytes_sent":0,"bytes_received":0,"last_handshake":null})");
  TunnelStatus s;
  s.is_running = true;
  s.local_proxy_addr = "127.0.0.1:9";
  // The largest 64-bit value, 2^64 - 1, would lose digits if it passed through a double.
  s.bytes_sent = 18446744073709551615ull;
  EXPECT_EQ(base::to_compact(tunnel_status_to_json(s)),
            R"({"is_running":true,"local_proxy_addr":"127.0.0.1:9","peer_endpoint":null,)"
            R"("connected_since":null,"bytes_sent":18446744073709551615,"bytes_received":0,)"
            R"("last_handshake":null})");
}

TEST(TunnelStatus, TimeTexts) {
  using namespace std::chrono;
  const system_clock::time_point t0{seconds(1772357400)};  // 2026-03-01T09:30:00Z
  EXPECT_EQ(tunnel_time_text(t0), "2026-03-01T09:30:00+00:00");
  EXPECT_EQ(tunnel_time_text(t0 + milliseconds(123)), "2026-03-01T09:30:00.123+00:00");
  EXPECT_EQ(tunnel_time_text(t0 + microseconds(1)), "2026-03-01T09:30:00.000001+00:00");
  // Fractions come in groups of three digits: 123456700 ns is not a whole number of microseconds,
  // so it takes all nine.
  EXPECT_EQ(tunnel_time_text(t0 + nanoseconds(123456700)), "2026-03-01T09:30:00.123456700+00:00");
  EXPECT_TRUE(std::regex_match(
      tunnel_time_now(),
      std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(\.\d{3}|\.\d{6}|\.\d{9})?\+00:00)")));
}

TEST(TunnelManager, StoresWholeConfig) {
  auto m = create_tunnel_manager();
  EXPECT_FALSE(m->read_tunnel_config());
  TunnelConfig c;
  c.private_key = "a";
  c.peer_endpoint = "1.2.3.4:5";
  store_tunnel_config(*m, c);
  c.private_key = "b";
  c.peer_endpoint.reset();
  store_tunnel_config(*m, c);
  auto read = m->read_tunnel_config();
  ASSERT_TRUE(read);
  EXPECT_EQ(read->private_key, "b");
  EXPECT_FALSE(read->peer_endpoint);
}

}  // namespace
}  // namespace orvik::connectivity
