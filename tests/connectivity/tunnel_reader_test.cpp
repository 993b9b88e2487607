// The tunnel reader's receive loop when its deadline and datagrams come at the same moment.
#include "connectivity/tunnel_reader.hpp"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/udp.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>

#include <atomic>
#include <cstring>
#include <future>
#include <thread>
#include <vector>

#include "base/async/clock.hpp"

namespace orvik::connectivity {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

// Each datagram arrives just as the reader's deadline is reached. As in the tunnel, the reader
// runs on a strand of a runtime with several threads, and both happen while the strand is held
// up: the timer's wake-up and the datagram's are queued together. The datagram must still be
// read, and in order.
TEST(TunnelReaderTest, ADeadlineThatFiresAsADatagramArrivesLosesNothing) {
  asio::io_context io;
  auto strand = asio::make_strand(io);
  asio::ip::udp::socket socket(strand, {asio::ip::address_v4::loopback(), 0});
  const auto port = socket.local_endpoint().port();
  base::async::ManualClock clock;

  constexpr std::uint32_t kCount = 500;
  std::vector<std::uint32_t> seen;
  std::atomic<std::uint32_t> received{0};
  std::atomic<std::uint64_t> deadlines{0};
  std::vector<std::uint8_t> buffer(2048);
  const DatagramHandlers handlers{[&] { return std::optional(clock.now() + 1ms); },
                                  [&](base::async::Clock::TimePoint) { deadlines.fetch_add(1); },
                                  [&](ByteView d) {
                                    std::uint32_t v = 0;
                                    std::memcpy(&v, d.data(), sizeof v);
                                    seen.push_back(v);
                                    received.store(static_cast<std::uint32_t>(seen.size()));
                                  }};
  asio::co_spawn(strand, read_datagrams(socket, clock, buffer, handlers), asio::detached);
  auto work = asio::make_work_guard(io);
  std::thread threads[] = {std::thread([&] { io.run(); }), std::thread([&] { io.run(); })};

  const int out = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(port);
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  for (std::uint32_t i = 0; i < kCount; ++i) {
    ASSERT_TRUE(clock.wait_for_sleepers(1));
    std::promise<void> go;
    std::promise<void> held;
    asio::post(strand, [&] {
      held.set_value();
      go.get_future().wait();
    });
    held.get_future().wait();
    clock.advance(1ms);
    ::sendto(out, &i, sizeof i, 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
    // Until the other thread has seen the datagram arrive (or given it up).
    const auto seen_by = std::chrono::steady_clock::now() + 2ms;
    int pending = 1;
    while (pending > 0 && std::chrono::steady_clock::now() < seen_by) {
      ::ioctl(socket.native_handle(), FIONREAD, &pending);
      std::this_thread::yield();
    }
    go.set_value();
    // The next datagram goes out once this one has been read, or has been lost for good.
    const auto limit = std::chrono::steady_clock::now() + 200ms;
    while (received.load() <= i && std::chrono::steady_clock::now() < limit) {
      std::this_thread::yield();
    }
  }
  // A loaded machine may still be reading the last datagram; one that was lost never comes.
  const auto last = std::chrono::steady_clock::now() + 20s;
  while (received.load() < kCount && std::chrono::steady_clock::now() < last) {
    std::this_thread::sleep_for(1ms);
  }
  ::close(out);
  asio::post(strand, [&] { socket.close(); });
  work.reset();
  for (auto& t : threads) t.join();

  ASSERT_EQ(seen.size(), kCount) << deadlines.load() << " deadlines";
  for (std::uint32_t i = 0; i < kCount; ++i) ASSERT_EQ(seen[i], i);
  EXPECT_GT(deadlines.load(), 0u);
}

// A sender that lets the kernel cut one buffer into datagrams (UDP GSO) may have them arrive
// as one coalesced buffer: each must still reach the handler alone, with its own size.
TEST(TunnelReaderTest, DatagramsSentAsOneSegmentedBufferArriveOneByOne) {
  asio::io_context io;
  asio::ip::udp::socket socket(io, {asio::ip::address_v4::loopback(), 0});
  base::async::ManualClock clock;
  std::vector<std::uint8_t> buffer(65536);
  std::vector<std::vector<std::uint8_t>> seen;
  const DatagramHandlers handlers{[] { return std::optional<base::async::Clock::TimePoint>(); },
                                  [](base::async::Clock::TimePoint) {},
                                  [&](ByteView d) {
                                    seen.emplace_back(d.begin(), d.end());
                                    if (seen.size() == 11) io.stop();
                                  }};
  asio::co_spawn(io, read_datagrams(socket, clock, buffer, handlers), asio::detached);
  io.poll();  // the reader is set up and waits

  // Ten datagrams of 1233 bytes and a last one of 100, each filled with its index.
  std::vector<std::uint8_t> run(10 * 1233 + 100);
  for (std::size_t i = 0; i < run.size(); ++i) run[i] = static_cast<std::uint8_t>(i / 1233);
  const int out = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  const auto to = socket.local_endpoint();
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(to.port());
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::connect(out, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  const int segment = 1233;
  if (::setsockopt(out, SOL_UDP, UDP_SEGMENT, &segment, sizeof segment) != 0) {
    ::close(out);
    GTEST_SKIP() << "this kernel cannot segment UDP sends";
  }
  ASSERT_EQ(::send(out, run.data(), run.size(), 0), static_cast<ssize_t>(run.size()));
  ::close(out);
  io.run_for(std::chrono::seconds(10));

  ASSERT_EQ(seen.size(), 11u);
  for (std::size_t i = 0; i < seen.size(); ++i) {
    EXPECT_EQ(seen[i].size(), i < 10 ? 1233u : 100u) << i;
    EXPECT_EQ(seen[i], std::vector<std::uint8_t>(seen[i].size(), static_cast<std::uint8_t>(i)));
  }
}

}  // namespace
}  // namespace orvik::connectivity
