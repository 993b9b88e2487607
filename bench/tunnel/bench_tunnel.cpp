// One stream of 500 MB through the tunnel on loopback, and the same transfer over a direct
// loopback TCP connection, side by side. The appliance end is a small responder built on the
// protocol functions; it checks that the frame counters arrive without a gap.
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "base/async/runtime.hpp"
#include "connectivity/tunnel.hpp"
#include "connectivity/tunnel_protocol.hpp"

namespace {

using namespace orvik::connectivity;
constexpr std::uint64_t kTotal = 500ull * 1000 * 1000;

sockaddr_in loopback(std::uint16_t port) {
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(port);
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return sa;
}

std::uint16_t local_port(int fd) {
  sockaddr_in sa{};
  socklen_t len = sizeof sa;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len);
  return ntohs(sa.sin_port);
}

// Accepts one connection and counts what arrives on it.
class Sink {
 public:
  Sink() {
    listener_ = ::socket(AF_INET, SOCK_STREAM, 0);
    auto sa = loopback(0);
    ::bind(listener_, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
    ::listen(listener_, 4);
    port_ = local_port(listener_);
    thread_ = std::thread([this] {
      const int fd = ::accept(listener_, nullptr, nullptr);
      std::vector<char> buf(1 << 20);
      for (;;) {
        const ssize_t n = ::recv(fd, buf.data(), buf.size(), 0);
        if (n <= 0) break;
        std::lock_guard lock(mutex_);
        received_ += static_cast<std::uint64_t>(n);
        if (received_ >= kTotal) done_.notify_all();
      }
      ::close(fd);
    });
  }
  ~Sink() {
    ::shutdown(listener_, SHUT_RDWR);
    thread_.join();
    ::close(listener_);
  }
  std::uint16_t port() const { return port_; }
  // True once everything arrived; false after `limit` without it.
  bool wait_all(std::chrono::seconds limit) {
    std::unique_lock lock(mutex_);
    return done_.wait_for(lock, limit, [&] { return received_ >= kTotal; });
  }
  std::uint64_t received() {
    std::lock_guard lock(mutex_);
    return received_;
  }

 private:
  int listener_ = -1;
  std::uint16_t port_ = 0;
  std::thread thread_;
  std::mutex mutex_;
  std::condition_variable done_;
  std::uint64_t received_ = 0;
};

// The appliance side of one tunnel: answers the INIT, opens the client's frames and forwards
// their payloads to the sink.
class BenchAppliance {
 public:
  explicit BenchAppliance(std::uint16_t sink_port) : sink_port_(sink_port) {
    const TunnelKeypair kp = generate_tunnel_keypair();
    private_key_ = *decode_key32(kp.private_key, "private key");
    public_key_text_ = kp.public_key;
    udp_ = ::socket(AF_INET, SOCK_DGRAM, 0);
    // Large enough to ride out the responder thread being scheduled away on a busy machine:
    // the protocol has no flow control, so the measuring end must never be the bottleneck.
    const int size = 64 << 20;
    ::setsockopt(udp_, SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
    ::setsockopt(udp_, SOL_SOCKET, SO_RCVBUFFORCE, &size, sizeof size);  // past the cap, as root
    auto sa = loopback(0);
    ::bind(udp_, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
    port_ = local_port(udp_);
    thread_ = std::thread([this] { run(); });
  }
  ~BenchAppliance() {
    stop_ = true;
    thread_.join();
    ::close(udp_);
    if (tcp_ >= 0) ::close(tcp_);
  }
  std::string endpoint() const { return "127.0.0.1:" + std::to_string(port_); }
  const std::string& public_key() const { return public_key_text_; }
  std::uint64_t lost() const { return lost_; }

 private:
  void run() {
    constexpr unsigned kBatch = 64;
    std::vector<std::uint8_t> bufs(kBatch * 2048);
    std::vector<iovec> iov(kBatch);
    std::vector<mmsghdr> msgs(kBatch);
    std::vector<sockaddr_in> from(kBatch);
    std::vector<std::uint8_t> out;
    out.reserve(1 << 20);
    while (!stop_) {
      pollfd p{udp_, POLLIN, 0};
      if (::poll(&p, 1, 20) <= 0) continue;
      // Everything queued, in batches, then one write to the sink.
      for (;;) {
        for (unsigned i = 0; i < kBatch; ++i) {
          iov[i] = {bufs.data() + i * 2048, 2048};
          msgs[i] = {};
          msgs[i].msg_hdr.msg_iov = &iov[i];
          msgs[i].msg_hdr.msg_iovlen = 1;
          msgs[i].msg_hdr.msg_name = &from[i];
          msgs[i].msg_hdr.msg_namelen = sizeof from[i];
        }
        const int got = ::recvmmsg(udp_, msgs.data(), kBatch, MSG_DONTWAIT, nullptr);
        if (got <= 0) break;
        for (int i = 0; i < got; ++i) {
          const ByteView d(bufs.data() + i * 2048, msgs[i].msg_len);
          if (d.size() == HANDSHAKE_LEN && d[0] == 0 && d[1] == 0 && d[2] == 0 && d[3] == 0) {
            handshake(d, from[i]);
          } else if (keys_) {
            frame(d, out);
          }
        }
        if (out.size() >= (1 << 20) - kBatch * 1500) flush(out);
      }
      flush(out);
    }
  }

  void handshake(ByteView init, const sockaddr_in& from) {
    Key32 client_pub{}, client_random{};
    std::memcpy(client_pub.data(), init.data() + 5, 32);
    std::memcpy(client_random.data(), init.data() + 37, 32);
    auto shared = crypto::x25519(private_key_, client_pub);
    if (!shared) return;
    HandshakeDatagram reply{};
    reply[4] = TUNNEL_PROTOCOL_VERSION;
    const Key32 pub = crypto::x25519_public(private_key_);
    std::memcpy(reply.data() + 5, pub.data(), 32);
    Key32 appliance_random{};
    std::mt19937_64 gen(std::random_device{}());
    for (auto& b : appliance_random) b = static_cast<std::uint8_t>(gen());
    std::memcpy(reply.data() + 37, appliance_random.data(), 32);
    const Tag16 tag = handshake_mac(*shared, {as_bytes(tunnel_labels::ACK_TAG), init.subspan(0, 69),
                                              ByteView(reply.data(), 69)});
    std::memcpy(reply.data() + 69, tag.data(), 16);
    ::sendto(udp_, reply.data(), reply.size(), 0, reinterpret_cast<const sockaddr*>(&from),
             sizeof from);
    keys_ = derive_session_keys(*shared, client_random, appliance_random);
    window_ = ReplayWindow{};
    next_counter_ = 0;
    tcp_ = ::socket(AF_INET, SOCK_STREAM, 0);
    auto sa = loopback(sink_port_);
    ::connect(tcp_, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
  }

  void frame(ByteView d, std::vector<std::uint8_t>& out) {
    auto f = open_frame(keys_->uplink_key, window_, d);
    if (!f) return;
    // One stream, one pump: the counters come one after another.
    if (f->counter > next_counter_) lost_ += f->counter - next_counter_;
    next_counter_ = f->counter + 1;
    if (f->kind == FRAME_DATA) out.insert(out.end(), f->payload.begin(), f->payload.end());
  }

  void flush(std::vector<std::uint8_t>& out) {
    std::size_t off = 0;
    while (off < out.size() && tcp_ >= 0) {
      const ssize_t w = ::send(tcp_, out.data() + off, out.size() - off, MSG_NOSIGNAL);
      if (w <= 0) break;
      off += static_cast<std::size_t>(w);
    }
    out.clear();
  }

  std::uint16_t sink_port_;
  Key32 private_key_{};
  std::string public_key_text_;
  int udp_ = -1;
  int tcp_ = -1;
  std::uint16_t port_ = 0;
  std::thread thread_;
  std::atomic<bool> stop_{false};
  std::optional<SessionKeys> keys_;
  ReplayWindow window_;
  std::uint64_t next_counter_ = 0;
  std::atomic<std::uint64_t> lost_{0};
};

int connect_to(std::uint16_t port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  auto sa = loopback(port);
  ::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
  return fd;
}

// Writes kTotal bytes and waits until the sink has all of them; the seconds it took.
double transfer(int fd, Sink& sink, benchmark::State& state) {
  std::string chunk(65536, '\0');
  std::mt19937 gen(1);
  for (auto& c : chunk) c = static_cast<char>(gen());
  const auto t0 = std::chrono::steady_clock::now();
  std::uint64_t sent = 0;
  while (sent < kTotal) {
    const std::size_t n =
        static_cast<std::size_t>(std::min<std::uint64_t>(chunk.size(), kTotal - sent));
    const ssize_t w = ::send(fd, chunk.data(), n, MSG_NOSIGNAL);
    if (w <= 0) {
      state.SkipWithError("send failed");
      return 0;
    }
    sent += static_cast<std::uint64_t>(w);
  }
  const bool all = sink.wait_all(std::chrono::seconds(60));
  const double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  state.counters["received_MB"] = static_cast<double>(sink.received()) / 1e6;
  if (!all) {
    const std::string why = "not everything arrived: " + std::to_string(sink.received()) + " of " +
                            std::to_string(kTotal) + " bytes";
    state.SkipWithError(why.c_str());
  }
  return secs;
}

void BM_DirectLoopbackTcp(benchmark::State& state) {
  for (auto _ : state) {
    Sink sink;
    const int fd = connect_to(sink.port());
    state.SetIterationTime(transfer(fd, sink, state));
    ::close(fd);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(kTotal * state.iterations()));
}

void BM_TunnelLoopback(benchmark::State& state) {
  auto ex = orvik::base::async::Runtime::shared().executor();
  for (auto _ : state) {
    Sink sink;
    BenchAppliance appliance(sink.port());
    TunnelManager manager;
    const TunnelKeypair kp = generate_tunnel_keypair();
    TunnelConfig config;
    config.private_key = kp.private_key;
    config.public_key = kp.public_key;
    config.peer_public_key = appliance.public_key();
    config.peer_endpoint = appliance.endpoint();
    manager.store_tunnel_config(config);
    auto address = boost::asio::co_spawn(ex, start_tunnel(manager), boost::asio::use_future).get();
    if (!address) {
      state.SkipWithError(address.error().c_str());
      return;
    }
    const int fd =
        connect_to(static_cast<std::uint16_t>(std::stoi(address->substr(address->rfind(':') + 1))));
    state.SetIterationTime(transfer(fd, sink, state));
    state.counters["lost_frames"] = static_cast<double>(appliance.lost());
    if (appliance.lost() > 0) {
      const std::string why = std::to_string(appliance.lost()) + " frames lost";
      state.SkipWithError(why.c_str());
    }
    ::close(fd);
    boost::asio::co_spawn(ex, stop_tunnel(manager), boost::asio::use_future).get();
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(kTotal * state.iterations()));
}

BENCHMARK(BM_DirectLoopbackTcp)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_TunnelLoopback)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
