/*
 * Turns a peer id into a running tunnel by storing the configuration in the manager twice: first
 * with the signaling settings for the peer lookup, then with the chosen peer's key and endpoint
 * for the tunnel start. Both calls receive only the manager, so each store has to come before the
 * call that depends on it.
 */
#include "connectivity/tunnel_commands.hpp"

#include <utility>
#include <vector>

#include "connectivity/signaling.hpp"
#include "connectivity/tunnel.hpp"
#include "connectivity/tunnel_protocol.hpp"
#include "connectivity/tunnel_state.hpp"

namespace orvik::connectivity {

boost::asio::awaitable<tl::expected<PeerConnection, std::string>> connect_to_peer(
    TunnelManager& manager, PeerConnectRequest request) {
  const TunnelKeypair keys = generate_tunnel_keypair();
  TunnelConfig config;
  config.local_proxy_port = request.local_proxy_port.value_or(0);
  config.private_key = keys.private_key;
  config.public_key = keys.public_key;
  config.auth_server_url = std::move(request.auth_server_url);
  config.organization_id = std::move(request.organization_id);
  config.auth_token = std::move(request.auth_token);
  // Stored first: the peer list is asked for with these signaling settings.
  store_tunnel_config(manager, config);

  auto peers = co_await fetch_peers(manager);
  if (!peers) co_return tl::unexpected(std::move(peers.error()));
  // Points into `*peers`, so that list must stay alive and unchanged until the last use of
  // `target`.
  const PeerInfo* target = nullptr;
  for (const PeerInfo& p : *peers) {
    if (p.peer_id == request.target_peer_id) {
      target = &p;
      break;
    }
  }
  // This and the next two exits leave the first stored configuration, with its new key pair, in
  // the manager.
  if (target == nullptr) co_return tl::unexpected("Peer " + request.target_peer_id + " not found");
  if (!target->is_online) co_return tl::unexpected(std::string("Il peer non è online"));
  if (!target->endpoint) {
    co_return tl::unexpected(std::string("Il peer non ha un endpoint disponibile"));
  }

  config.peer_public_key = target->public_key;
  config.peer_endpoint = target->endpoint;
  // `public_key` is this side's new key, not the peer's; the proxy address stays empty until the
  // start succeeds.
  PeerConnection result{*target->endpoint, "", keys.public_key};
  store_tunnel_config(manager, std::move(config));
  auto address = co_await start_tunnel(manager);
  if (!address) co_return tl::unexpected(std::move(address.error()));
  result.proxy_address = std::move(*address);
  co_return result;
}

}  // namespace orvik::connectivity
