#pragma once
// The receive loop of the tunnel reader. It waits for the socket to become readable, or for the
// next deadline of the stream table, and then reads what is there without waiting. Waiting for
// readiness takes nothing out of the socket, so when a deadline passes just as a datagram
// arrives, the datagram is read right after the deadline's work, never lost in the race.
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/udp.hpp>

#include <functional>
#include <optional>
#include <vector>

#include "base/async/clock.hpp"
#include "connectivity/tunnel_crypto.hpp"

namespace orvik::connectivity {

struct DatagramHandlers {
  // When on_deadline is next due, if at all; asked before every wait.
  std::function<std::optional<base::async::Clock::TimePoint>()> next_deadline;
  std::function<void(base::async::Clock::TimePoint now)> on_deadline;
  std::function<void(ByteView datagram)> on_datagram;
};

// Runs until the socket can no longer receive (closed or cancelled). A receive error is logged
// as "[tunnel] UDP recv error: " and the loop goes on. `buffer` holds one datagram at a time,
// or, when it holds 64 KiB, a run of datagrams that the kernel coalesced; each is handed on
// alone.
boost::asio::awaitable<void> read_datagrams(boost::asio::ip::udp::socket& socket,
                                            base::async::Clock& clock,
                                            std::vector<std::uint8_t>& buffer,
                                            const DatagramHandlers& handlers);

}  // namespace orvik::connectivity
