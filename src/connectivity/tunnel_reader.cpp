#include "connectivity/tunnel_reader.hpp"

#include <netinet/udp.h>
#include <sys/socket.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <optional>
#include <string>
#include <system_error>
#include <tuple>

#include "base/async/race.hpp"
#include "base/log.hpp"

namespace orvik::connectivity {

namespace asio = boost::asio;
namespace log = base::log;
using boost::system::error_code;

namespace {

constexpr std::string_view kReaderLogTarget = "app_core::tunnel";
// Datagrams read in one go before the deadline is looked at again.
constexpr int kBatch = 64;

bool is_closed(const error_code& ec) {
  return ec == asio::error::operation_aborted || ec == asio::error::bad_descriptor;
}

enum class Drained { Empty, More, Closed };

// The largest datagram, and so the largest run of coalesced ones.
constexpr std::size_t kCoalescedMax = 65536;

// Lets the kernel hand over several datagrams of one size as one buffer (UDP GRO), which
// saves a system call per datagram under load. Only a buffer that holds the largest run may
// receive them; without the option (older kernels) nothing changes.
bool take_coalesced(int fd, const std::vector<std::uint8_t>& buffer) {
  if (buffer.size() < kCoalescedMax) return false;
  const int on = 1;
  return ::setsockopt(fd, SOL_UDP, UDP_GRO, &on, sizeof on) == 0;
}

// The size of each datagram in a received buffer: the one the kernel reports for a coalesced
// run, else the whole buffer.
std::size_t segment_size(msghdr& h, std::size_t received) {
  for (cmsghdr* c = CMSG_FIRSTHDR(&h); c != nullptr; c = CMSG_NXTHDR(&h, c)) {
    if (c->cmsg_level == SOL_UDP && c->cmsg_type == UDP_GRO) {
      int size = 0;
      std::memcpy(&size, CMSG_DATA(c), sizeof size);
      if (size > 0) return static_cast<std::size_t>(size);
    }
  }
  return received;
}

// Reads what the socket holds, up to kBatch receives, without waiting.
Drained drain(int fd, std::vector<std::uint8_t>& buffer, const DatagramHandlers& handlers) {
  for (int i = 0; i < kBatch; ++i) {
    iovec v{buffer.data(), buffer.size()};
    alignas(cmsghdr) unsigned char control[CMSG_SPACE(sizeof(int))];
    msghdr h{};
    h.msg_iov = &v;
    h.msg_iovlen = 1;
    h.msg_control = control;
    h.msg_controllen = sizeof control;
    const ssize_t r = ::recvmsg(fd, &h, MSG_DONTWAIT);
    if (r >= 0) {
      const auto received = static_cast<std::size_t>(r);
      const std::size_t size = std::max<std::size_t>(1, segment_size(h, received));
      if (received == 0) handlers.on_datagram(ByteView(buffer.data(), 0));
      for (std::size_t at = 0; at < received; at += size) {
        handlers.on_datagram(ByteView(buffer.data() + at, std::min(size, received - at)));
      }
      continue;
    }
    const int err = errno;
    if (err == EINTR) continue;
    if (err == EAGAIN || err == EWOULDBLOCK) return Drained::Empty;
    if (err == EBADF) return Drained::Closed;
    // An ICMP error reported on the connected socket, for instance; the next datagram may be fine.
    log::warn(kReaderLogTarget,
              "[tunnel] UDP recv error: " + std::error_code(err, std::system_category()).message());
  }
  return Drained::More;
}

}  // namespace

asio::awaitable<void> read_datagrams(asio::ip::udp::socket& socket, base::async::Clock& clock,
                                     std::vector<std::uint8_t>& buffer,
                                     const DatagramHandlers& handlers) {
  if (socket.is_open()) take_coalesced(socket.native_handle(), buffer);
  for (;;) {
    const auto deadline = handlers.next_deadline();
    if (deadline && *deadline <= clock.now()) {
      handlers.on_deadline(clock.now());
      continue;
    }
    error_code ec;
    if (deadline) {
      std::optional<std::tuple<error_code>> waited;
      const std::size_t first = co_await base::async::first_to_end(
          base::async::keep_result(
              socket.async_wait(asio::socket_base::wait_read, asio::as_tuple(asio::use_awaitable)),
              waited),
          clock.sleep_until(*deadline));
      if (first == 0) std::tie(ec) = *waited;
      // A timer that won the race leaves any datagram that came with it in the socket: it is
      // read below, after the deadline's work.
      if (first == 1) handlers.on_deadline(clock.now());
    } else {
      std::tie(ec) = co_await socket.async_wait(asio::socket_base::wait_read,
                                                asio::as_tuple(asio::use_awaitable));
    }
    if (ec) {
      if (is_closed(ec)) {
        if ((co_await asio::this_coro::cancellation_state).cancelled() ==
            asio::cancellation_type::none) {
          log::warn(kReaderLogTarget, "[tunnel] UDP recv error: " + ec.message());
        }
        co_return;
      }
      log::warn(kReaderLogTarget, "[tunnel] UDP recv error: " + ec.message());
      continue;
    }
    if (!socket.is_open() || drain(socket.native_handle(), buffer, handlers) == Drained::Closed) {
      co_return;
    }
  }
}

}  // namespace orvik::connectivity
