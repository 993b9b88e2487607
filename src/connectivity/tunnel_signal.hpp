#pragma once
// The stop signal of one running tunnel and the parts of the TunnelManager that only the
// session code touches.
#include <memory>
#include <mutex>
#include <optional>

#include "base/async/cancellation.hpp"
#include "base/async/mutex.hpp"

namespace orvik::connectivity {

// Receivers fire on the stop message, and also once no sender is left. A receiver made after
// the signal fired fires at once.
class StopReceiver {
 public:
  explicit StopReceiver(base::async::CancellationToken token) : token_(std::move(token)) {}
  boost::asio::awaitable<void> fired() const { return token_.cancelled(); }
  bool has_fired() const { return token_.is_cancelled(); }

 private:
  base::async::CancellationToken token_;
};

class StopSender {
 public:
  StopSender() : core_(std::make_shared<Core>()) {}
  void send() const { core_->token.cancel(); }
  StopReceiver subscribe() const { return StopReceiver(core_->token); }

 private:
  struct Core {
    base::async::CancellationToken token;
    ~Core() { token.cancel(); }
  };
  std::shared_ptr<Core> core_;
};

// What the manager's `stop_signal` slot holds for the running tunnel: its sender, and a latch
// that fires once the tunnel's proxy listener has closed its port.
struct RunningTunnel {
  StopSender sender;
  base::async::CancellationToken listener_closed;
};

struct TunnelManagerState {
  std::mutex stop_mutex;
  std::optional<RunningTunnel> stop_signal;
  // Starts that overlap are queued, so the manager always reaches the latest tunnel.
  base::async::AsyncMutex start_serial;
  std::uint64_t next_tunnel_id = 1;  // under start_serial
};

}  // namespace orvik::connectivity
