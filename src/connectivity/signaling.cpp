/*
 * Exchanges peer records with the signaling server over HTTP and learns this machine's public IPv4
 * endpoint from a STUN server. fetch_peers and register_peer both start from the tunnel
 * configuration held by the manager, build a request with signaling_request and turn every failure
 * into a prefixed text. register_peer first runs discover_public_endpoint, whose reply
 * parse_stun_mapped_address decodes, and registers even when no endpoint was found. The from_json
 * readers accept peer records in several spellings, while peer_info_to_json writes just one. The
 * manager is taken by reference and must outlive both coroutines.
 */
#include "connectivity/signaling.hpp"

#include <fmt/format.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <nlohmann/json.hpp>

#include <array>
#include <cstring>
#include <exception>
#include <optional>
#include <tuple>
#include <utility>

#include "base/async/clock.hpp"
#include "base/async/race.hpp"
#include "base/crypto.hpp"
#include "base/http.hpp"
#include "base/json_reader.hpp"
#include "connectivity/json_text.hpp"
#include "connectivity/tunnel_state.hpp"

namespace orvik::connectivity {

namespace asio = boost::asio;
namespace json = base::json;
using asio::ip::udp;

namespace {

// Gives status codes without a known phrase some text, so that the message does not end in a
// blank: "Server returned 599 Unknown".
std::string_view reason_or_unknown(int status) {
  std::string_view phrase = base::http_reason_phrase(status);
  return phrase.empty() ? std::string_view("Unknown") : phrase;
}

constexpr std::uint32_t kMagicCookie = 0x2112A442;
constexpr std::uint16_t kXorMappedAddress = 0x0020;
constexpr std::size_t kStunHeader = 20;
// The largest reply accepted, in bytes.
constexpr std::size_t kStunReceive = 512;
// Limits the wait for the reply alone, counted from when the request has been sent.
constexpr std::chrono::seconds kStunWait{3};

std::uint16_t be16(const unsigned char* p) { return static_cast<std::uint16_t>(p[0] << 8 | p[1]); }

// The accepted keys of each PeerInfo field, in declared order.
struct PeerKey {
  std::string_view key;
  // Index into kPeerFields and the seen array, and the case in the switch of PeerInfo::from_json;
  // all of these must be changed together.
  int field;
};
constexpr std::array<PeerKey, 8> kPeerKeys{{{"peer_id", 0},
                                            {"peerId", 0},
                                            {"public_key", 1},
                                            {"publicKey", 1},
                                            {"endpoint", 2},
                                            {"is_online", 3},
                                            {"isOnline", 3},
                                            {"label", 4}}};
// The names used in error texts, whichever spelling the input had.
constexpr std::array<std::string_view, 5> kPeerFields{"peer_id", "public_key", "endpoint",
                                                      "is_online", "label"};

// Unreserved characters stay, every other byte is percent-encoded (RFC 3986).
std::string query_value(std::string_view text) {
  std::string out;
  for (unsigned char c : text) {
    if (std::isalnum(c) || c == '-' || c == '.' || c == '_' || c == '~') {
      out += static_cast<char>(c);
    } else {
      out += fmt::format("%{:02X}", c);
    }
  }
  return out;
}

// The parts both calls share: the bearer token and the manager's limit on the whole exchange. A
// body and its content type are left to the caller.
base::HttpRequest signaling_request(std::string method, std::string url, const TunnelConfig& c,
                                    const TunnelManager& manager) {
  base::HttpRequest request(std::move(method), std::move(url));
  request.headers.push_back({"Authorization", "Bearer " + c.auth_token});
  request.total_timeout = manager.options().signaling_timeout;
  return request;
}

}  // namespace

// Takes a record as an array in field order or as an object. The object is walked by hand because
// three fields may come under two keys. The first error met in input order is returned; missing
// fields are looked for only after all members have been read.
tl::expected<PeerInfo, std::string> PeerInfo::from_json(const json::Node& node) {
  PeerInfo p;
  if (node.is_array()) {
    auto ok = json::read_record(
        node, "PeerInfo", json::required("peer_id", p.peer_id),
        json::required("public_key", p.public_key), json::optional("endpoint", p.endpoint),
        json::required("is_online", p.is_online), json::optional("label", p.label));
    if (!ok) return tl::unexpected(std::move(ok.error()));
    return p;
  }
  if (!node.is_object()) return tl::unexpected(json::invalid_type(node, "struct PeerInfo"));
  std::array<bool, 5> seen{};
  for (const auto& [key, value] : node.members()) {
    const PeerKey* found = nullptr;
    for (const PeerKey& k : kPeerKeys) {
      if (k.key == key) found = &k;
    }
    // Unknown keys are ignored, so the server may add fields.
    if (found == nullptr) continue;
    // Checked by field, not by spelling: "peer_id" followed by "peerId" is a duplicate too.
    if (seen[found->field]) {
      return tl::unexpected(
          json::error_at(value, fmt::format("duplicate field `{}`", kPeerFields[found->field])));
    }
    seen[found->field] = true;
    tl::expected<void, std::string> ok;
    auto text = [&](std::string& out) -> tl::expected<void, std::string> {
      auto v = json::read_as<std::string>(value);
      if (!v) return tl::unexpected(std::move(v.error()));
      out = std::move(*v);
      return {};
    };
    auto optional_text = [&](std::optional<std::string>& out) -> tl::expected<void, std::string> {
      auto v = json::read_as<std::optional<std::string>>(value);
      if (!v) return tl::unexpected(std::move(v.error()));
      out = std::move(*v);
      return {};
    };
    switch (found->field) {
      case 0:
        ok = text(p.peer_id);
        break;
      case 1:
        ok = text(p.public_key);
        break;
      case 2:
        ok = optional_text(p.endpoint);
        break;
      case 3: {
        auto v = json::read_as<bool>(value);
        if (v) {
          p.is_online = *v;
        } else {
          ok = tl::unexpected(std::move(v.error()));
        }
        break;
      }
      default:
        ok = optional_text(p.label);
    }
    if (!ok) return tl::unexpected(std::move(ok.error()));
  }
  // Only the peer ID, the public key and the online state are required; endpoint and label stay
  // empty when absent.
  for (int field : {0, 1, 3}) {
    if (!seen[field]) return tl::unexpected(json::missing_field(node, kPeerFields[field]));
  }
  return p;
}

tl::expected<PeersResponse, std::string> PeersResponse::from_json(const json::Node& node) {
  PeersResponse r;
  auto ok = json::read_record(node, "PeersResponse", json::required("peers", r.peers));
  if (!ok) return tl::unexpected(std::move(ok.error()));
  return r;
}

// Writes only the snake_case keys, in insertion order, so PeerInfo::from_json can read the result
// back.
nlohmann::ordered_json peer_info_to_json(const PeerInfo& p) {
  nlohmann::ordered_json j = nlohmann::ordered_json::object();
  j["peer_id"] = p.peer_id;
  j["public_key"] = p.public_key;
  j["endpoint"] = text_or_null(p.endpoint);
  j["is_online"] = p.is_online;
  j["label"] = text_or_null(p.label);
  return j;
}

// Walks the attributes after the STUN header until it finds an IPv4 XOR-MAPPED-ADDRESS. Running
// out of attributes, or meeting one that claims more bytes than are left, gives nothing.
std::optional<std::string> parse_stun_mapped_address(std::string_view attributes) {
  const auto* bytes = reinterpret_cast<const unsigned char*>(attributes.data());
  const std::size_t n = attributes.size();
  std::size_t pos = 0;
  // The position never passes n, as the check at the end of the loop ensures, so this unsigned
  // subtraction cannot wrap.
  while (n - pos >= 4) {
    const std::uint16_t type = be16(bytes + pos);
    const std::size_t length = be16(bytes + pos + 2);
    const std::size_t value = pos + 4;
    // Family 0x01 is IPv4. An attribute of another family is stepped over like any unknown one,
    // and the search goes on.
    if (type == kXorMappedAddress && length >= 8 && value + 1 < n && bytes[value + 1] == 0x01) {
      if (value + 8 > n) return std::nullopt;
      // The port is masked with the cookie's upper half and the address with the whole cookie.
      // Port bytes BD 52 give 0xBD52 ^ 0x2112 = 0x9C40, which is 40000; address bytes 2B 13 A6 41
      // give 10.1.2.3.
      const std::uint16_t port = be16(bytes + value + 2) ^ (kMagicCookie >> 16);
      const unsigned char* x = bytes + value + 4;
      return fmt::format("{}.{}.{}.{}:{}", x[0] ^ 0x21, x[1] ^ 0x12, x[2] ^ 0xA4, x[3] ^ 0x42,
                         port);
    }
    // Values are padded to a multiple of four, and the length does not count the padding: length 5
    // takes 8 bytes.
    const std::size_t padding = length % 4 == 0 ? 0 : 4 - length % 4;
    const std::size_t next = value + length + padding;
    if (next > n) return std::nullopt;
    pos = next;
  }
  return std::nullopt;
}

// Asks a server given as "host:port" which address and port it sees for a fresh UDP socket. Every
// failure gives an empty result without a reason, as the caller can go on without an endpoint.
asio::awaitable<std::optional<std::string>> discover_public_endpoint(std::string server) {
  auto ex = co_await asio::this_coro::executor;
  boost::system::error_code ec;
  udp::socket socket(ex);
  // IPv4 only, like the lookup below and the parser. Binding to port 0 lets the system choose the
  // port.
  socket.open(udp::v4(), ec);
  if (!ec) socket.bind(udp::endpoint(udp::v4(), 0), ec);
  if (ec) co_return std::nullopt;

  // The last colon separates the port; a server text without one is not tried with a default.
  const auto colon = server.rfind(':');
  if (colon == std::string::npos) co_return std::nullopt;
  udp::resolver resolver(ex);
  auto [rec, results] =
      co_await resolver.async_resolve(udp::v4(), server.substr(0, colon), server.substr(colon + 1),
                                      asio::as_tuple(asio::use_awaitable));
  if (rec || results.empty()) co_return std::nullopt;
  // Only the first resolved address is asked.
  const udp::endpoint to = results.begin()->endpoint();

  // Starts as zeros, which already gives the right length field for a message without attributes
  // and the upper byte of the type.
  std::string request(kStunHeader, '\0');
  auto* r = reinterpret_cast<unsigned char*>(request.data());
  r[1] = 0x01;  // Binding request, no attributes
  r[4] = kMagicCookie >> 24;
  r[5] = (kMagicCookie >> 16) & 0xFF;
  r[6] = (kMagicCookie >> 8) & 0xFF;
  r[7] = kMagicCookie & 0xFF;
  try {
    // The transaction ID, 12 bytes from offset 8, fills the header up to its 20 bytes and is
    // compared with the reply's. The random source can throw, which counts as no endpoint here.
    const std::string id = base::random_bytes(12);
    std::memcpy(r + 8, id.data(), 12);
  } catch (const std::exception&) {
    co_return std::nullopt;
  }
  auto [sec, sent] =
      co_await socket.async_send_to(asio::buffer(request), to, asio::as_tuple(asio::use_awaitable));
  if (sec) co_return std::nullopt;

  // One byte more than is read, so that a datagram too large for the buffer is seen as such.
  std::array<char, kStunReceive + 1> reply{};
  udp::endpoint from;
  std::optional<std::tuple<boost::system::error_code, std::size_t>> received;
  const std::size_t first = co_await base::async::first_to_end(
      base::async::keep_result(
          socket.async_receive_from(asio::buffer(reply), from, asio::as_tuple(asio::use_awaitable)),
          received),
      base::async::system_clock().sleep_for(kStunWait));
  // Index 0 is the receive, so any other index means that the wait ran out and no result was
  // stored.
  if (first != 0) co_return std::nullopt;
  auto [rec2, n] = *received;
  // A reply of just the header has no attributes to read; one of 513 bytes filled the spare byte
  // and is too large.
  if (rec2 || n > kStunReceive || n <= kStunHeader) co_return std::nullopt;
  // The first datagram decides: if its ID differs, the result is empty and no further one is
  // awaited.
  if (std::memcmp(reply.data() + 8, request.data() + 8, 12) != 0) co_return std::nullopt;
  co_return parse_stun_mapped_address(
      std::string_view(reply.data() + kStunHeader, n - kStunHeader));
}

// Returns the server's peer list, or a text that tells which step failed: configuration, request,
// status or parsing.
asio::awaitable<tl::expected<std::vector<PeerInfo>, std::string>> fetch_peers(
    TunnelManager& manager) {
  // A copy taken once, so address, token and organization in the request belong together.
  const std::optional<TunnelConfig> config = manager.read_tunnel_config();
  if (!config) co_return tl::unexpected(std::string("Not configured"));
  auto client = base::HttpClient::build(base::HttpClientConfig{});
  if (!client) co_return tl::unexpected("Request failed: " + client.error());
  base::HttpRequest request = signaling_request(
      "GET",
      config->auth_server_url +
          "/api/signaling/peers?organizationId=" + query_value(config->organization_id),
      *config, manager);
  auto response = co_await client->send(std::move(request));
  if (!response) co_return tl::unexpected("Request failed: " + response.error().text());
  // Any status outside 200 to 299 is an error, and its body is not parsed.
  if (response->status < 200 || response->status > 299) {
    co_return tl::unexpected(fmt::format("Server returned {} {}", response->status,
                                         reason_or_unknown(response->status)));
  }
  auto peers = json::read_document<PeersResponse>(response->body);
  if (!peers) co_return tl::unexpected("Parse failed: " + peers.error());
  co_return std::move(peers->peers);
}

// Announces this peer's key and endpoint under the given ID. The configuration and the client are
// checked before the STUN query, so those failures come back without waiting for a reply.
asio::awaitable<tl::expected<void, std::string>> register_peer(TunnelManager& manager,
                                                               std::string peer_id) {
  const std::optional<TunnelConfig> config = manager.read_tunnel_config();
  if (!config) co_return tl::unexpected(std::string("Not configured"));
  auto client = base::HttpClient::build(base::HttpClientConfig{});
  if (!client) co_return tl::unexpected("Registration failed: " + client.error());
  const std::string url = config->auth_server_url + "/api/signaling/register";
  const std::optional<std::string> endpoint =
      co_await discover_public_endpoint(manager.options().stun_server);

  nlohmann::json body = nlohmann::json::object();  // keys in ascending order
  body["peerId"] = std::move(peer_id);
  body["publicKey"] = config->public_key;
  body["organizationId"] = config->organization_id;
  // With no endpoint found, the key is still sent, with an empty text.
  body["endpoint"] = endpoint.value_or("");
  base::HttpRequest request = signaling_request("POST", url, *config, manager);
  request.headers.push_back({"Content-Type", "application/json"});
  // The replace handler substitutes invalid UTF-8; the default strict handler would throw out of
  // this coroutine instead.
  request.body = body.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  auto response = co_await client->send(std::move(request));
  if (!response) co_return tl::unexpected("Registration failed: " + response.error().text());
  if (response->status >= 200 && response->status <= 299)
    co_return tl::expected<void, std::string>{};
  // Here the server's own body is the explanation, unlike fetch_peers, which reports the status
  // line.
  co_return tl::unexpected("Registration failed: " + response->body);
}

}  // namespace orvik::connectivity
