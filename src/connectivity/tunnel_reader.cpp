#include "connectivity/tunnel_reader.hpp"

#include <sys/socket.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <cerrno>
#include <string>
#include <system_error>

#include "base/log.hpp"

namespace orvik::connectivity {

namespace asio = boost::asio;
namespace log = base::log;
using namespace asio::experimental::awaitable_operators;
using boost::system::error_code;

namespace {

constexpr std::string_view kLogTarget = "app_core::tunnel";
// Datagrams read in one go before the deadline is looked at again.
constexpr int kBatch = 64;

bool is_closed(const error_code& ec) {
  return ec == asio::error::operation_aborted || ec == asio::error::bad_descriptor;
}

enum class Drained { Empty, More, Closed };

// Reads what the socket holds, up to kBatch datagrams, without waiting.
Drained drain(int fd, std::vector<std::uint8_t>& buffer, const DatagramHandlers& handlers) {
  for (int i = 0; i < kBatch; ++i) {
    const ssize_t r = ::recv(fd, buffer.data(), buffer.size(), MSG_DONTWAIT);
    if (r >= 0) {
      handlers.on_datagram(ByteView(buffer.data(), static_cast<std::size_t>(r)));
      continue;
    }
    const int err = errno;
    if (err == EINTR) continue;
    if (err == EAGAIN || err == EWOULDBLOCK) return Drained::Empty;
    if (err == EBADF) return Drained::Closed;
    // An ICMP error reported on the connected socket, for instance; the next datagram may be fine.
    log::warn(kLogTarget,
              "[tunnel] UDP recv error: " + std::error_code(err, std::system_category()).message());
  }
  return Drained::More;
}

}  // namespace

asio::awaitable<void> read_datagrams(asio::ip::udp::socket& socket, base::async::Clock& clock,
                                     std::vector<std::uint8_t>& buffer,
                                     const DatagramHandlers& handlers) {
  for (;;) {
    const auto deadline = handlers.next_deadline();
    if (deadline && *deadline <= clock.now()) {
      handlers.on_deadline(clock.now());
      continue;
    }
    error_code ec;
    if (deadline) {
      auto wait =
          socket.async_wait(asio::socket_base::wait_read, asio::as_tuple(asio::use_awaitable));
      auto r = co_await (std::move(wait) || clock.sleep_until(*deadline));
      if (r.index() == 0) std::tie(ec) = std::get<0>(r);
      // A timer that won the race leaves any datagram that came with it in the socket: it is
      // read below, after the deadline's work.
      if (r.index() == 1) handlers.on_deadline(clock.now());
    } else {
      std::tie(ec) = co_await socket.async_wait(asio::socket_base::wait_read,
                                                asio::as_tuple(asio::use_awaitable));
    }
    if (ec) {
      if (is_closed(ec)) {
        if ((co_await asio::this_coro::cancellation_state).cancelled() ==
            asio::cancellation_type::none) {
          log::warn(kLogTarget, "[tunnel] UDP recv error: " + ec.message());
        }
        co_return;
      }
      log::warn(kLogTarget, "[tunnel] UDP recv error: " + ec.message());
      continue;
    }
    if (!socket.is_open() || drain(socket.native_handle(), buffer, handlers) == Drained::Closed) {
      co_return;
    }
  }
}

}  // namespace orvik::connectivity
