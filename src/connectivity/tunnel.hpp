#pragma once
// Bringing the remote-access tunnel up from the stored configuration, and down again. The
// running tunnel is a set of runtime tasks (reader, proxy listener, keepalive, and one
// connection with two pumps per local TCP client) that the stop signal ends.
#include <boost/asio/awaitable.hpp>
#include <tl/expected.hpp>

#include <string>

#include "connectivity/tunnel_state.hpp"

namespace orvik::connectivity {

// Stops any running tunnel, runs the key exchange with the configured peer and opens the local
// proxy. The result is the proxy's bound address ("127.0.0.1:50123") or an error text. The
// tasks run on the caller's executor (the shared runtime), each group on its own strand.
boost::asio::awaitable<tl::expected<std::string, std::string>> start_tunnel(TunnelManager& manager);

// Fires the running tunnel's stop signal and marks the status stopped. Never fails; does not
// wait for the tasks.
boost::asio::awaitable<void> stop_tunnel(TunnelManager& manager);

}  // namespace orvik::connectivity
