#pragma once
// The bodies of the tunnel commands that do more than call the engine: connecting to a peer of
// the organization by its id.
#include <boost/asio/awaitable.hpp>
#include <tl/expected.hpp>

#include <cstdint>
#include <optional>
#include <string>

namespace orvik::connectivity {

class TunnelManager;

struct PeerConnectRequest {
  std::string auth_server_url;
  std::string auth_token;
  std::string organization_id;
  std::string target_peer_id;
  std::optional<std::uint16_t> local_proxy_port;
};

struct PeerConnection {
  std::string peer_endpoint;
  std::string proxy_address;
  std::string public_key;
};

// A fresh key pair, the peer looked up through the signaling service, then a tunnel to it. A
// tunnel that runs is left running when the lookup fails.
boost::asio::awaitable<tl::expected<PeerConnection, std::string>> connect_to_peer(
    TunnelManager& manager, PeerConnectRequest request);

}  // namespace orvik::connectivity
