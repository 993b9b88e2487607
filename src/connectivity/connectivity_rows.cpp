/*
 * Builds the rows that offer the tunnel, LAN discovery and health probe functions as commands.
 * Each row joins a command name and its argument list to a coroutine that calls one function and
 * shapes its answer. The coroutines capture nothing: shared tunnel state reaches them as the
 * TunnelManager argument.
 */
#include "connectivity/connectivity_rows.hpp"

#include <optional>
#include <string>
#include <utility>

#include "commands/command_rows.hpp"
#include "connectivity/health_probe.hpp"
#include "connectivity/lan_discovery.hpp"
#include "connectivity/signaling.hpp"
#include "connectivity/tunnel.hpp"
#include "connectivity/tunnel_commands.hpp"
#include "connectivity/tunnel_protocol.hpp"
#include "connectivity/tunnel_state.hpp"
#include "framework/app.hpp"
#include "framework/context.hpp"

namespace orvik::connectivity {

namespace {

using commands::CommandResult;
using commands::Json;
using commands::OrderedJson;
using commands::Task;
using Manager = std::reference_wrapper<TunnelManager>;
using TextResult = tl::expected<std::string, std::string>;
using VoidResult = tl::expected<void, std::string>;

}  // namespace

// In each row the entries of args stand in the order of the lambda's parameters, so the two have
// to be changed together. The parameters are taken by value or as a reference wrapper, which keeps
// strings and requests alive in the coroutine frame across a co_await.
commands::RowSet command_rows() {
  using commands::app;
  using commands::args;
  using commands::async_command;
  using commands::key;
  using commands::KeyCase;
  using commands::opt;
  using commands::record;
  using commands::secret;
  using commands::state;
  using commands::with_result_keys;
  commands::RowSet rows;

  rows.push_back(
      async_command("tunnel_configure",
                    args(state<TunnelManager>("state"),
                         secret(record<TunnelConfig>("config", "TunnelConfig", KeyCase::Snake))),
                    [](Manager manager, TunnelConfig config) -> Task<void> {
                      // Nothing is awaited here: the configuration is only stored, and the
                      // co_return that follows is what makes the lambda a coroutine.
                      store_tunnel_config(manager, std::move(config));
                      co_return;
                    }));
  // The expected value goes out unchanged, so both the success text and the error text are those
  // of start_tunnel.
  rows.push_back(async_command(
      "tunnel_start", args(state<TunnelManager>("state")),
      [](Manager manager) -> Task<TextResult> { co_return co_await start_tunnel(manager); }));
  // Task<void> leaves no error value to report: a stop has no failure answer of its own.
  rows.push_back(
      async_command("tunnel_stop", args(state<TunnelManager>("state")),
                    [](Manager manager) -> Task<void> { co_await stop_tunnel(manager); }));
  // Key case is declared row by row: the status and the peer list use Snake, the other answers
  // with named keys use Camel. Callers read those names, so the two are not interchangeable.
  rows.push_back(
      with_result_keys(async_command("tunnel_get_status", args(state<TunnelManager>("state")),
                                     [](Manager manager) -> Task<OrderedJson> {
                                       co_return tunnel_status_to_json(manager.get().read_status());
                                     }),
                       KeyCase::Snake));
  // This row takes no manager: the new pair, private key included, goes back to the caller and is
  // not put into the tunnel configuration here.
  rows.push_back(with_result_keys(async_command("tunnel_generate_keypair", args(),
                                                []() -> Task<Json> {
                                                  const TunnelKeypair kp =
                                                      generate_tunnel_keypair();
                                                  Json j = Json::object();
                                                  j["privateKey"] = kp.private_key;
                                                  j["publicKey"] = kp.public_key;
                                                  co_return j;
                                                }),
                                  KeyCase::Camel));
  rows.push_back(async_command("tunnel_register_peer",
                               args(state<TunnelManager>("state"), key<std::string>("peerId")),
                               [](Manager manager, std::string peer_id) -> Task<VoidResult> {
                                 co_return co_await register_peer(manager, std::move(peer_id));
                               }));
  rows.push_back(
      with_result_keys(async_command("tunnel_discover_peers", args(state<TunnelManager>("state")),
                                     [](Manager manager) -> Task<CommandResult> {
                                       auto peers = co_await fetch_peers(manager);
                                       // A failure ends the command with the error of fetch_peers,
                                       // moved out because `peers` is not used again.
                                       if (!peers)
                                         co_return tl::unexpected(std::move(peers.error()));
                                       // Started as an array, so that finding no peers gives []
                                       // and not null.
                                       OrderedJson list = OrderedJson::array();
                                       for (const PeerInfo& p : *peers)
                                         list.push_back(peer_info_to_json(p));
                                       co_return list;
                                     }),
                       KeyCase::Snake));
  rows.push_back(with_result_keys(
      async_command(
          "tunnel_connect_to_peer",
          args(state<TunnelManager>("state"), key<std::string>("authServerUrl"),
               secret(key<std::string>("authToken")), key<std::string>("organizationId"),
               key<std::string>("targetPeerId"), opt<std::uint16_t>("localProxyPort")),
          [](Manager manager, std::string url, std::string token, std::string org,
             std::string target, std::optional<std::uint16_t> port) -> Task<CommandResult> {
            // Filled by position, and the first four members all take strings: swapping two of
            // them would still compile. A missing localProxyPort is passed on as an empty
            // optional, so connect_to_peer decides what that means.
            PeerConnectRequest request{std::move(url), std::move(token), std::move(org),
                                       std::move(target), port};
            auto done = co_await connect_to_peer(manager, std::move(request));
            if (!done) co_return tl::unexpected(std::move(done.error()));
            Json j = Json::object();  // keys in ascending order
            j["peerEndpoint"] = done->peer_endpoint;
            j["proxyAddress"] = done->proxy_address;
            j["publicKey"] = done->public_key;
            // Converted only after the keys are in place, so their sorted order is kept however
            // the assignments above are arranged.
            co_return OrderedJson(j);
          }),
      KeyCase::Camel));
  // Discovery needs neither the manager nor the app. An absent timeoutMs is handed on as absent,
  // with no default chosen here.
  rows.push_back(with_result_keys(
      async_command("lan_discover_kelvos", args(opt<std::uint64_t>("timeoutMs")),
                    [](std::optional<std::uint64_t> timeout) -> Task<CommandResult> {
                      auto found = co_await lan_discover_kelvos(timeout);
                      if (!found) co_return tl::unexpected(std::move(found.error()));
                      OrderedJson list = OrderedJson::array();
                      for (const DiscoveredKelvo& k : *found) {
                        list.push_back(discovered_kelvo_to_json(k));
                      }
                      co_return list;
                    }),
      KeyCase::Camel));
  // The task returns plain JSON, not a CommandResult, because a failed probe is an ordinary
  // answer: a server that replies 503 gives ok = false with errorCode "http_status", and the
  // command itself succeeds.
  rows.push_back(with_result_keys(
      async_command("probe_kelvo_health",
                    args(app(), key<std::string>("url"), opt<std::uint64_t>("timeoutMs")),
                    [](framework::AppHandle app, std::string url,
                       std::optional<std::uint64_t> timeout) -> Task<OrderedJson> {
                      // The application identifier is passed along because the probe uses it to
                      // load the CA bundle.
                      HealthProbeResult r = co_await probe_kelvo_health(std::move(url), timeout,
                                                                        app.config().identifier);
                      co_return health_probe_to_json(r);
                    }),
      KeyCase::Camel));
  return rows;
}

}  // namespace orvik::connectivity
