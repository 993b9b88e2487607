// The signaling client: the STUN attribute walk, the peer records, registration through coturn
// and a scripted signaling service, and the road from the peer list to data through the proxy.
#include "connectivity/signaling.hpp"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include "../base/http_test_support.hpp"
#include "base/json_reader.hpp"
#include "connectivity/tunnel.hpp"
#include "connectivity/tunnel_commands.hpp"
#include "connectivity/tunnel_protocol.hpp"
#include "connectivity/tunnel_state.hpp"
#include "signaling_peers.hpp"
#include "tunnel_peer.hpp"

namespace orvik::connectivity {
namespace {

using base::testing::ChildPeer;
using base::testing::HttpPeer;
using base::testing::run;
using base::testing::TempDir;
using nlohmann::json;
using testing::connect_to;
using testing::Coturn;
using testing::echo_through;
using testing::EchoServer;
using testing::FakeAppliance;
using testing::pseudo_random;
using namespace std::chrono_literals;

// Takes ints so that the tables can hold values such as 0xF5, which a braced list of signed chars
// would refuse as narrowing.
std::string bytes(std::initializer_list<int> values) {
  std::string out;
  for (int v : values) out += static_cast<char>(v);
  return out;
}

TEST(StunAttributes, FirstIpv4XorMappedAddressWins) {
  // Type 0x0020, length 8, family 1, then port and address XORed with the STUN magic cookie
  // 0x2112A442. The port is 0xF523 ^ 0x2112 = 0xD431 = 54321, and EA 12 D5 45 ^ 21 12 A4 42 = CB
  // 00 71 07, which is 203.0.113.7.
  const std::string v4 =
      bytes({0x00, 0x20, 0x00, 0x08, 0x00, 0x01, 0xF5, 0x23, 0xEA, 0x12, 0xD5, 0x45});
  // The same bytes with family 2 (IPv6). Such an attribute is passed over, and its value must not
  // be read as an IPv4 address although the length would fit.
  const std::string v6 =
      bytes({0x00, 0x20, 0x00, 0x08, 0x00, 0x02, 0xF5, 0x23, 0xEA, 0x12, 0xD5, 0x45});
  const std::string other_v4 =
      bytes({0x00, 0x20, 0x00, 0x08, 0x00, 0x01, 0x21, 0x13, 0x5E, 0x12, 0xA4, 0x43});
  // Type 0x0001 is the plain MAPPED-ADDRESS, which is not used as a fallback even when nothing
  // else is there.
  const std::string mapped = bytes({0x00, 0x01, 0x00, 0x08, 0x00, 0x01, 0x00, 0x01, 1, 2, 3, 4});
  // Length 9: three padding bytes follow, the next attribute starts 16 bytes after this one.
  const std::string odd = bytes({0x80, 0x22, 0x00, 0x09, 1, 2, 3, 4, 5, 6, 7, 8, 9, 0, 0, 0});
  // The right type, but its four bytes have no room for an address. It is skipped by its stated
  // length, and the walk goes on to the next attribute.
  const std::string short_xor = bytes({0x00, 0x20, 0x00, 0x04, 0x00, 0x01, 0x00, 0x00});
  const struct {
    std::string attributes;
    std::optional<std::string> endpoint;
  } cases[] = {
      {v4, "203.0.113.7:54321"},
      {v6 + v4, "203.0.113.7:54321"},
      {v4 + other_v4, "203.0.113.7:54321"},
      {other_v4, "127.0.0.1:1"},
      {mapped, std::nullopt},
      {mapped + v4, "203.0.113.7:54321"},
      {odd + v4, "203.0.113.7:54321"},
      {short_xor + v4, "203.0.113.7:54321"},
      {v4.substr(0, 10), std::nullopt},  // its 8 value bytes run past the end
      {"", std::nullopt},
      {bytes({0x00, 0x20, 0x00}), std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(parse_stun_mapped_address(c.attributes), c.endpoint) << c.attributes.size();
  }
}

TEST(PeerRecords, ReadBothSpellingsOnceAndWriteSnakeCase) {
  auto read = [](std::string_view text) { return base::json::read_document<PeersResponse>(text); };
  // Each record may use either spelling of a key, and unknown keys are ignored at both levels. A
  // record may also be an array, read by position: peer_id, public_key, endpoint, is_online,
  // label.
  auto list = read(
      R"({"other": {"x": 1}, "peers": [
           {"peerId": "a", "publicKey": "k1", "isOnline": true, "extra": [1]},
           {"peer_id": "b", "public_key": "k2", "endpoint": null, "is_online": false, "label": "L"},
           ["c", "k3", "1.2.3.4:5", true, null]]})");
  ASSERT_TRUE(list) << list.error();
  ASSERT_EQ(list->peers.size(), 3u);
  EXPECT_EQ(peer_info_to_json(list->peers[0]).dump(),
            R"({"peer_id":"a","public_key":"k1","endpoint":null,"is_online":true,"label":null})");
  EXPECT_EQ(peer_info_to_json(list->peers[1]).dump(),
            R"({"peer_id":"b","public_key":"k2","endpoint":null,"is_online":false,"label":"L"})");
  EXPECT_EQ(list->peers[2].endpoint, "1.2.3.4:5");
  // The outer struct can be an array too; its first element is the peer list, here an empty one.
  ASSERT_TRUE(read(R"([[]])"));
  EXPECT_TRUE(read(R"({"peers": []})")->peers.empty());

  // Only endpoint and label may be absent or null, and only in an object: an array must give all
  // five values, so the one with four fails. peer_id and peerId are the same field, so a record
  // with both counts as a duplicate, just as two "peers" keys do.
  for (const char* bad : {
           R"({})",
           R"({"peers": [], "peers": []})",
           R"({"peers": [{"peer_id": "a", "public_key": "k"}]})",
           R"({"peers": [{"peer_id": "a", "peerId": "b", "public_key": "k", "is_online": true}]})",
           R"({"peers": [{"peer_id": "a", "public_key": "k", "is_online": null}]})",
           R"({"peers": [{"peer_id": 7, "public_key": "k", "is_online": true}]})",
           R"({"peers": [{"peer_id": "a", "public_key": "k", "is_online": true, "label": 1}]})",
           R"({"peers": [["a", "k", null, true]]})",
           R"({"peers": "no"})",
       }) {
    EXPECT_FALSE(read(bad)) << bad;
  }
  // The error names the struct that was expected at the point of failure, which tells a bad outer
  // document from a bad record inside it.
  EXPECT_NE(read("1").error().find("struct PeersResponse"), std::string::npos);
  EXPECT_NE(read(R"({"peers": [1]})").error().find("struct PeerInfo"), std::string::npos);
}

// A UDP socket of the test that counts what reaches it and never answers.
class SilentUdp {
 public:
  // Port 0 lets the kernel choose a free port, and getsockname then reads back which one it was.
  // Because the socket is bound, datagrams queue up here instead of causing a port-unreachable
  // error, so the sender sees pure silence.
  SilentUdp() {
    fd_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    socklen_t len = sizeof a;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
  }
  ~SilentUdp() { ::close(fd_); }
  std::string address() const { return "127.0.0.1:" + std::to_string(port_); }
  // Datagrams waiting, without taking them.
  bool received() const {
    // A zero timeout returns at once, and since nothing is ever read, one datagram keeps this true
    // from then on. A false result at the end of a test therefore covers everything since the
    // socket was made.
    pollfd p{fd_, POLLIN, 0};
    return ::poll(&p, 1, 0) == 1;
  }

 private:
  int fd_ = -1;
  std::uint16_t port_ = 0;
};

// Holds the keys and the silent socket for one test; use() can be called several times in it to
// point a client at other servers.
class SignalingTest : public ::testing::Test {
 protected:
  // Each call replaces the manager, so no state of the one before carries over, while the key pair
  // stays the same. The configuration is stored without a connection and without a peer's public
  // key.
  void use(const std::string& stun, const std::string& url, std::string org = "org") {
    manager = std::make_unique<TunnelManager>(TunnelOptions{.stun_server = stun});
    TunnelConfig c;
    c.private_key = keys.private_key;
    c.public_key = keys.public_key;
    c.auth_server_url = url;
    c.organization_id = std::move(org);
    // The space shows that the token goes into the Authorization header exactly as it was given.
    c.auth_token = "tok en";
    manager->store_tunnel_config(c);
  }

  TempDir dir;
  SilentUdp silent;
  TunnelKeypair keys = generate_tunnel_keypair();
  std::unique_ptr<TunnelManager> manager;
};

TEST_F(SignalingTest, NothingIsSentWithoutAConfiguration) {
  // No configuration was stored in this manager. Both calls must give up before any network step,
  // and the STUN query would be the first one to show on the socket.
  TunnelManager bare(TunnelOptions{.stun_server = silent.address()});
  EXPECT_EQ(run(register_peer(bare, "me")).error(), "Not configured");
  EXPECT_EQ(run(fetch_peers(bare)).error(), "Not configured");
  EXPECT_FALSE(silent.received());
}

TEST_F(SignalingTest, RegistrationCarriesTheEndpointCoturnSees) {
  Coturn coturn(dir);
  // The reply has a status and no body: registration needs only a success status and parses
  // nothing.
  HttpPeer service(dir, {{"routes",
                          {{{"path", "/api/signaling/register"},
                            {"method", "POST"},
                            {"replies", {{{"status", 200}}}}}}}});
  use(coturn.address(), service.url(""));
  const auto done = run(register_peer(*manager, "me"));
  ASSERT_TRUE(done) << done.error();
  const auto requests = service.records();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(HttpPeer::header_of(requests[0], "Authorization"), "Bearer tok en");
  EXPECT_EQ(HttpPeer::header_of(requests[0], "Content-Type"), "application/json");
  const json body = json::parse(HttpPeer::body_of(requests[0]));
  // coturn sees the client's own loopback socket.
  const std::string endpoint = body.at("endpoint").get<std::string>();
  // The port is chosen by the system on each run, so only the address can be checked; the full
  // endpoint is then put into the expected text below.
  EXPECT_TRUE(endpoint.starts_with("127.0.0.1:")) << endpoint;
  // Comparing the raw text, not the parsed JSON, also fixes the key order and the absence of
  // spaces.
  EXPECT_EQ(
      HttpPeer::body_of(requests[0]),
      fmt::format(R"({{"endpoint":"{}","organizationId":"org","peerId":"me","publicKey":"{}"}})",
                  endpoint, keys.public_key));
}

TEST_F(SignalingTest, RegistrationWithoutAStunAnswerAndItsFailures) {
  // The two routes differ by one slash. A base URL that ends in "/" gives a path starting with
  // "//", so the status in the error also shows which path was asked for.
  HttpPeer service(dir, {{"routes",
                          {{{"path", "//api/signaling/register"}, {"replies", {{{"status", 403}}}}},
                           {{"path", "/api/signaling/register"},
                            {"replies", {{{"status", 500}, {"body", "busy"}}}}}}}});
  use(silent.address(), service.url("/"));
  // No STUN answer within 3 seconds: registered with an empty endpoint.
  EXPECT_EQ(run(register_peer(*manager, "me")).error(), "Registration failed: ");
  // The STUN server was asked before the registration went out; its silence did not stop the
  // registration.
  EXPECT_TRUE(silent.received());
  const auto requests = service.records();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].at("target"), "//api/signaling/register");  // the base is used unchanged
  EXPECT_EQ(json::parse(HttpPeer::body_of(requests[0])).at("endpoint"), "");

  // Here too the missing STUN endpoint is no failure: the error is the service's own body, "busy",
  // put after the fixed prefix. With the empty body above, nothing followed it.
  use("127.0.0.1:1", service.url(""));
  EXPECT_EQ(run(register_peer(*manager, "me")).error(), "Registration failed: busy");
  use("127.0.0.1:1", fmt::format("http://127.0.0.1:{}", base::testing::free_port()));
  EXPECT_TRUE(run(register_peer(*manager, "me")).error().starts_with("Registration failed: error"));
}

TEST_F(SignalingTest, PeerListAndItsFailures) {
  const json peers = {{"peers",
                       {{{"peerId", "self"}, {"publicKey", "k0"}, {"isOnline", true}},
                        {{"peer_id", "off"}, {"public_key", "k1"}, {"is_online", false}}}}};
  // The replies are used up in order, one for each request, so the four fetches below must stay in
  // this order: a good list, a 404, a record with missing fields, and text that is not JSON.
  HttpPeer service(dir, {{"routes",
                          {{{"path", "/api/signaling/peers"},
                            {"replies",
                             {{{"status", 200}, {"body", peers.dump()}},
                              {{"status", 404}, {"body", "{}"}},
                              {{"status", 200}, {"body", R"({"peers": [{"peer_id": "x"}]})"}},
                              {{"status", 200}, {"body", "<html>"}}}}}}}});
  // "&" would end the parameter and "#" the whole query if they were sent raw. The expected target
  // has them as %26 and %23, and the space as %20, not "+".
  use(silent.address(), service.url(""), "a&b#c d");
  auto list = run(fetch_peers(*manager));
  ASSERT_TRUE(list) << list.error();
  // The list comes back unfiltered, with offline peers in it; whether one can be used is decided
  // when connecting.
  ASSERT_EQ(list->size(), 2u);
  EXPECT_EQ((*list)[0].peer_id, "self");
  EXPECT_FALSE((*list)[1].is_online);
  const auto request = service.records().at(0);
  EXPECT_EQ(request.at("method"), "GET");
  EXPECT_EQ(request.at("target"), "/api/signaling/peers?organizationId=a%26b%23c%20d");
  EXPECT_EQ(HttpPeer::header_of(request, "Authorization"), "Bearer tok en");

  EXPECT_EQ(run(fetch_peers(*manager)).error(), "Server returned 404 Not Found");
  // Valid JSON with an incomplete record and, next, a body that is no JSON share one prefix; only
  // the text after it tells them apart.
  EXPECT_TRUE(run(fetch_peers(*manager)).error().starts_with("Parse failed: missing field"));
  EXPECT_TRUE(run(fetch_peers(*manager)).error().starts_with("Parse failed: "));
  use(silent.address(), fmt::format("http://127.0.0.1:{}", base::testing::free_port()));
  EXPECT_TRUE(run(fetch_peers(*manager)).error().starts_with("Request failed: error"));
  EXPECT_FALSE(silent.received());  // listing peers asks no STUN server
}

// register, then connect to the appliance as the service lists it, and carry data through the
// proxy to the scripted appliance and its echo target.
TEST_F(SignalingTest, ConnectToPeerFromTheListToDataThroughTheProxy) {
  // The echo server comes first because the appliance needs its port as the target it forwards to.
  EchoServer echo;
  FakeAppliance appliance(echo.port());
  const json kelvo = {{"peer_id", "kelvo"},
                      {"public_key", appliance.public_key},
                      {"endpoint", appliance.endpoint()},
                      {"is_online", true}};
  // Each record leads to one outcome. "Kelvo" differs from the target only in case, "lost" is
  // online but has no endpoint, and the last one repeats "kelvo" as offline with another key: if
  // it won over the first match, the connection would be refused as offline.
  const json list = {{"peers",
                      {{{"peer_id", "Kelvo"}, {"public_key", "x"}, {"is_online", true}},
                       {{"peer_id", "off"}, {"public_key", "x"}, {"is_online", false}},
                       {{"peer_id", "lost"}, {"public_key", "x"}, {"is_online", true}},
                       kelvo,
                       {{"peer_id", "kelvo"}, {"public_key", "second"}, {"is_online", false}}}}};
  HttpPeer service(dir, {{"routes",
                          {{{"path", "/api/signaling/register"}, {"replies", {{{"status", 204}}}}},
                           {{"path", "/api/signaling/peers"},
                            {"replies", {{{"status", 200}, {"body", list.dump()}}}}}}}});
  // The STUN server never answers, so the registration below goes out after the wait with an empty
  // endpoint, and 204 counts as success.
  use(silent.address(), service.url(""));
  ASSERT_TRUE(run(register_peer(*manager, "desk")));

  // The request brings its own service URL, token and organization. It is built anew for each call
  // because connect_to_peer takes it by move.
  auto connect = [&](std::string target) {
    PeerConnectRequest r{service.url(""), "tok", "org", std::move(target), std::nullopt};
    return run(connect_to_peer(*manager, std::move(r)));
  };
  // Peer ids are compared exactly, so a difference in case means not found.
  EXPECT_EQ(connect("kelvO").error(), "Peer kelvO not found");
  EXPECT_EQ(connect("off").error(), "Il peer non è online");
  EXPECT_EQ(connect("lost").error(), "Il peer non ha un endpoint disponibile");
  EXPECT_FALSE(manager->read_tunnel_config()->peer_public_key);  // the preliminary one stays

  auto first = connect("kelvo");
  ASSERT_TRUE(first) << first.error();
  EXPECT_EQ(first->peer_endpoint, appliance.endpoint());
  // Success replaces the stored configuration: it now holds the peer's key from the list and the
  // public key made for this connection, which is also the one returned.
  EXPECT_EQ(manager->read_tunnel_config()->peer_public_key, appliance.public_key);
  EXPECT_EQ(manager->read_tunnel_config()->public_key, first->public_key);
  // From here the bytes go through the local proxy and the tunnel to the appliance, on to the echo
  // server, and back the same way.
  const int fd = connect_to(first->proxy_address);
  // 200,000 bytes are more than one UDP datagram can carry, so the data has to be split and put
  // together again; pseudo-random content makes lost or reordered pieces show up.
  const std::string data = pseudo_random(200'000, 31);
  EXPECT_EQ(echo_through(fd, data).received, data);
  ::close(fd);
  // The counter holds the application's bytes only: it equals 200,000 exactly, with no framing or
  // handshake added.
  EXPECT_EQ(manager->read_status().bytes_sent, data.size());

  // Connecting again needs no stop in between. Each connection makes a key pair of its own, hence
  // a second init at the appliance.
  auto second = connect("kelvo");
  ASSERT_TRUE(second) << second.error();
  EXPECT_NE(second->public_key, first->public_key);
  // The appliance reports what it saw through its own pipe, which can lag behind our answer.
  EXPECT_EQ(appliance.wait_count("init", 2).size(), 2u);
  // The manager belongs to the fixture and outlives the appliance and the echo server, which are
  // locals of this test, so the tunnel is stopped while they are still there.
  run(stop_tunnel(*manager));
}

}  // namespace
}  // namespace orvik::connectivity
