#pragma once
// The client side of the signaling service: registering this client with its public UDP
// endpoint (learned with one STUN Binding request) and listing the organization's peers.
#include <boost/asio/awaitable.hpp>
#include <nlohmann/json_fwd.hpp>
#include <tl/expected.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace orvik::base::json {
class Node;
}

namespace orvik::connectivity {

class TunnelManager;

struct PeerInfo {
  std::string peer_id;
  std::string public_key;
  std::optional<std::string> endpoint;
  bool is_online = false;
  std::optional<std::string> label;

  // An object (snake_case or camelCase keys, each field once) or an array of the five values.
  static tl::expected<PeerInfo, std::string> from_json(const base::json::Node& node);
};

struct PeersResponse {
  std::vector<PeerInfo> peers;
  static tl::expected<PeersResponse, std::string> from_json(const base::json::Node& node);
};

// The five snake_case keys in declared order; absent texts are null.
nlohmann::ordered_json peer_info_to_json(const PeerInfo& peer);

// The endpoint text of the first IPv4 XOR-MAPPED-ADDRESS among the attributes of a Binding
// response (the bytes after its 20-byte header), or nothing.
std::optional<std::string> parse_stun_mapped_address(std::string_view attributes);

// This client's public IPv4 endpoint as the STUN server `server` ("host:port") sees it, or
// nothing; one request, at most 3 seconds for the answer.
boost::asio::awaitable<std::optional<std::string>> discover_public_endpoint(std::string server);

// The organization's peers as the service lists them, or the error text.
boost::asio::awaitable<tl::expected<std::vector<PeerInfo>, std::string>> fetch_peers(
    TunnelManager& manager);

// Registers this client under `peer_id`: null, or the error text.
boost::asio::awaitable<tl::expected<void, std::string>> register_peer(TunnelManager& manager,
                                                                      std::string peer_id);

}  // namespace orvik::connectivity
