/*
 * Reads the tunnel configuration from JSON, writes the status record as JSON, and implements the
 * manager that holds both. The configuration has its own mutex and is swapped or copied whole,
 * while the status sits in a shared cell under a separate lock. Clock and io context come from the
 * options, with process-wide fallbacks.
 */
#include "connectivity/tunnel_state.hpp"

#include <chrono>

#include "base/async/clock.hpp"
#include "base/async/runtime.hpp"
#include "base/json.hpp"
#include "base/json_reader.hpp"
#include "base/time.hpp"
#include "connectivity/json_text.hpp"
#include "connectivity/tunnel_signal.hpp"

namespace orvik::connectivity {

tl::expected<TunnelConfig, std::string> TunnelConfig::from_json(const base::json::Node& node) {
  namespace json = base::json;
  TunnelConfig c;
  // The array form is matched by position, so reordering these fields changes which value each one
  // receives.
  auto ok = json::read_record(
      node, "TunnelConfig", json::defaulted("local_proxy_port", c.local_proxy_port),
      json::required("private_key", c.private_key), json::required("public_key", c.public_key),
      json::optional("peer_public_key", c.peer_public_key),
      json::optional("peer_endpoint", c.peer_endpoint),
      json::required("auth_server_url", c.auth_server_url),
      json::required("organization_id", c.organization_id),
      json::required("auth_token", c.auth_token));
  if (!ok) return tl::unexpected(std::move(ok.error()));
  return c;
}

nlohmann::ordered_json tunnel_status_to_json(const TunnelStatus& s) {
  nlohmann::ordered_json j = nlohmann::ordered_json::object();
  j["is_running"] = s.is_running;
  j["local_proxy_addr"] = text_or_null(s.local_proxy_addr);
  j["peer_endpoint"] = text_or_null(s.peer_endpoint);
  j["connected_since"] = text_or_null(s.connected_since);
  j["bytes_sent"] = s.bytes_sent;
  j["bytes_received"] = s.bytes_received;
  j["last_handshake"] = text_or_null(s.last_handshake);
  return j;
}

std::string tunnel_time_text(std::chrono::system_clock::time_point t) {
  // For example, 1.5 s after the epoch gives "1970-01-01T00:00:01.500+00:00".
  return base::format_rfc3339(t, base::kAutoFraction, /*zulu=*/false);
}

std::string tunnel_time_now() { return tunnel_time_text(std::chrono::system_clock::now()); }

TunnelManager::TunnelManager(TunnelOptions options)
    : options_(options),
      status_(std::make_shared<TunnelStatusCell>()),
      state_(std::make_unique<TunnelManagerState>()) {}

// Defaulted here because the header only forward-declares TunnelManagerState, and unique_ptr needs
// the complete type to delete it.
TunnelManager::~TunnelManager() = default;

void TunnelManager::store_tunnel_config(TunnelConfig config) {
  // Declared outside the locked block, so the old configuration's strings are freed after the
  // mutex is released.
  std::optional<TunnelConfig> previous;
  {
    std::lock_guard lock(config_mutex_);
    previous = std::exchange(config_, std::move(config));
  }
}

std::optional<TunnelConfig> TunnelManager::read_tunnel_config() const {
  std::lock_guard lock(config_mutex_);
  return config_;
}

base::async::Clock& TunnelManager::clock() const {
  // The options hold a plain pointer, so a supplied clock must outlive the manager.
  return options_.clock != nullptr ? *options_.clock : base::async::system_clock();
}

boost::asio::io_context& TunnelManager::io() const {
  return options_.io != nullptr ? *options_.io : base::async::Runtime::shared().io();
}

std::shared_ptr<TunnelManager> create_tunnel_manager(TunnelOptions options) {
  return std::make_shared<TunnelManager>(options);
}

}  // namespace orvik::connectivity
