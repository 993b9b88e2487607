#pragma once
// The records the remote-access tunnel keeps: the stored configuration, the status shown to the
// frontend, and the one TunnelManager of the process that holds both.
#include <nlohmann/json_fwd.hpp>
#include <tl/expected.hpp>

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

namespace orvik::base::json {
class Node;
}
namespace orvik::base::async {
class Clock;
}
namespace boost::asio {
class io_context;
}

namespace orvik::connectivity {

struct TunnelConfig {
  std::uint16_t local_proxy_port = 0;
  std::string private_key;
  std::string public_key;
  std::optional<std::string> peer_public_key;
  std::optional<std::string> peer_endpoint;
  std::string auth_server_url;
  std::string organization_id;
  std::string auth_token;

  // From an object with these snake_case keys, or an array of the eight values in this order.
  static tl::expected<TunnelConfig, std::string> from_json(const base::json::Node& node);
};

struct TunnelStatus {
  bool is_running = false;
  std::optional<std::string> local_proxy_addr;
  std::optional<std::string> peer_endpoint;
  std::optional<std::string> connected_since;
  std::uint64_t bytes_sent = 0;
  std::uint64_t bytes_received = 0;
  std::optional<std::string> last_handshake;
};

// The seven keys in declared order; absent texts are null.
nlohmann::ordered_json tunnel_status_to_json(const TunnelStatus& status);

// RFC 3339 UTC with "+00:00" and the shortest exact fraction (none, 3, 6 or 9 digits).
std::string tunnel_time_text(std::chrono::system_clock::time_point t);
std::string tunnel_time_now();

// The status record behind its lock. Every running tunnel holds a share, so the data path counts
// into the record the manager reports. The lock is held only while a value is copied or changed,
// never across a wait.
class TunnelStatusCell {
 public:
  TunnelStatus read() const {
    std::lock_guard lock(mutex_);
    return status_;
  }
  template <class F>
  void update(F&& change) {
    std::lock_guard lock(mutex_);
    change(status_, running_tunnel_);
  }
  void add_sent(std::uint64_t n) {
    std::lock_guard lock(mutex_);
    status_.bytes_sent += n;
  }
  void add_received(std::uint64_t n) {
    std::lock_guard lock(mutex_);
    status_.bytes_received += n;
  }
  void take_back_sent(std::uint64_t n) {
    std::lock_guard lock(mutex_);
    status_.bytes_sent -= n;
  }
  void take_back_received(std::uint64_t n) {
    std::lock_guard lock(mutex_);
    status_.bytes_received -= n;
  }

 private:
  mutable std::mutex mutex_;
  TunnelStatus status_;
  // Which start set `is_running` (0: none), so that a tunnel whose tasks end by themselves
  // clears only its own status, never a newer tunnel's.
  std::uint64_t running_tunnel_ = 0;
};

// Settings that tests replace; the defaults are the production values.
struct TunnelOptions {
  base::async::Clock* clock = nullptr;    // nullptr: the system clock
  boost::asio::io_context* io = nullptr;  // where the tasks run; nullptr: the shared runtime
  // Send and receive buffers of the UDP socket. The system default (about 200 KiB) drops
  // datagrams of loopback and LAN bursts.
  int udp_buffer_bytes = 4 * 1024 * 1024;
  // How long a missing downlink frame is waited for before the streams that may have lost it
  // are reset.
  std::chrono::milliseconds loss_grace{1000};
  // Bytes queued toward one local client that does not read, at which its stream is reset.
  std::size_t stream_queue_limit = 16 * 1024 * 1024;
  // Bytes a second (frames whole) the uplink hands to its socket, 0 for as fast as the socket
  // takes them, and the most it hands over at once. The wire has no acknowledgements, so what
  // the appliance cannot take is lost unseen. Measured on loopback, a peer reading as fast as it
  // could with 4 MiB of receive buffer lost frames from 400 MB/s on (none at 200); 100 MB/s is
  // half that, and just under what a gigabit link carries. A burst fits twice in the system's
  // default receive buffer.
  std::uint64_t uplink_rate = 100'000'000;
  std::size_t uplink_burst = 64 * 1024;
  // The STUN server ("host:port") that tells a registering client its public endpoint; none
  // (empty) registers with an empty endpoint. The program takes it from the compiled
  // configuration.
  std::string stun_server;
  // Bound of each signaling request, which would otherwise wait for as long as the server takes.
  std::chrono::milliseconds signaling_timeout{30000};
};

struct TunnelManagerState;  // the stop slot and start queue (tunnel_signal.hpp)

class TunnelManager {
 public:
  explicit TunnelManager(TunnelOptions options = {});
  ~TunnelManager();
  TunnelManager(const TunnelManager&) = delete;
  TunnelManager& operator=(const TunnelManager&) = delete;

  // Replaces the stored configuration whole. Nothing is checked here.
  void store_tunnel_config(TunnelConfig config);
  // A copy of the stored configuration, taken under the lock.
  std::optional<TunnelConfig> read_tunnel_config() const;
  TunnelStatus read_status() const { return status_->read(); }

  const std::shared_ptr<TunnelStatusCell>& status() const { return status_; }
  const TunnelOptions& options() const { return options_; }
  base::async::Clock& clock() const;
  boost::asio::io_context& io() const;
  TunnelManagerState& state() const { return *state_; }

 private:
  TunnelOptions options_;
  mutable std::mutex config_mutex_;
  std::optional<TunnelConfig> config_;
  std::shared_ptr<TunnelStatusCell> status_;
  std::unique_ptr<TunnelManagerState> state_;
};

// The one manager of the process, made by the setup hook before any command runs and kept as
// application state until exit.
std::shared_ptr<TunnelManager> create_tunnel_manager(TunnelOptions options = {});

// Free-function forms used by the commands and the signaling client.
inline void store_tunnel_config(TunnelManager& manager, TunnelConfig config) {
  manager.store_tunnel_config(std::move(config));
}

}  // namespace orvik::connectivity
