#pragma once
// The other side of the tunnel for the session tests: the scripted appliance (a Python process
// written from the wire format), the echo server it connects streams to, and blocking local
// clients of the proxy.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/asio/write.hpp>

#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <random>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "../support/source_paths.hpp"
#include "appliance_handshake.hpp"
#include "base/async/runtime.hpp"
#include "base/json.hpp"
#include "base/process.hpp"
#include "connectivity/tunnel_crypto.hpp"
#include "connectivity/tunnel_protocol.hpp"

namespace orvik::connectivity::testing {

namespace asio = boost::asio;
using base::Json;

// A TCP echo server on loopback with a thread of its own; with `discard` it reads whatever
// comes and keeps nothing (the appliance's target when only the uplink is looked at).
class EchoServer {
 public:
  explicit EchoServer(bool discard = false)
      : acceptor_(io_, {asio::ip::address_v4::loopback(), 0}), discard_(discard) {
    port_ = acceptor_.local_endpoint().port();
    asio::co_spawn(io_, accept_loop(), asio::detached);
    thread_ = std::thread([this] { io_.run(); });
  }
  ~EchoServer() {
    io_.stop();
    thread_.join();
  }
  std::uint16_t port() const { return port_; }

 private:
  asio::awaitable<void> accept_loop() {
    for (;;) {
      auto [ec, s] = co_await acceptor_.async_accept(asio::as_tuple(asio::use_awaitable));
      if (ec) co_return;
      asio::co_spawn(io_, echo(std::move(s), discard_), asio::detached);
    }
  }
  static asio::awaitable<void> echo(asio::ip::tcp::socket s, bool discard) {
    std::vector<char> buf(1 << 20);
    for (;;) {
      auto [ec, n] =
          co_await s.async_read_some(asio::buffer(buf), asio::as_tuple(asio::use_awaitable));
      if (ec) co_return;
      if (discard) continue;
      auto [wec, w] = co_await asio::async_write(s, asio::buffer(buf.data(), n),
                                                 asio::as_tuple(asio::use_awaitable));
      if (wec) co_return;
    }
  }

  asio::io_context io_;
  asio::ip::tcp::acceptor acceptor_;
  bool discard_;
  std::uint16_t port_ = 0;
  std::thread thread_;
};

struct DiscardServer : EchoServer {
  DiscardServer() : EchoServer(true) {}
};

// An appliance end that reads its UDP socket no faster than `read_rate` bytes a second: the
// peer that a sender faster than its path overruns. It answers the INIT, opens every frame and
// keeps, per stream, how many bytes arrived and whether they are those of `pattern` repeated,
// and how many uplink counters never came. Its receive buffer (256 MiB where the system allows it)
// rides out a busy machine's scheduling, so that what it loses is lost to its rate. Built on the
// protocol's own functions: the scripted appliance checks the wire format, this one only the pace.
class PacedAppliance {
 public:
  struct Stream {
    std::uint64_t bytes = 0;
    bool intact = true;
  };

  PacedAppliance(std::uint64_t read_rate, std::string pattern)
      : read_rate_(read_rate), pattern_(std::move(pattern)) {
    const TunnelKeypair kp = generate_tunnel_keypair();
    private_key_ = *decode_key32(kp.private_key, "private key");
    public_key = kp.public_key;
    fd_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    const int size = 256 << 20;
    if (::setsockopt(fd_, SOL_SOCKET, SO_RCVBUFFORCE, &size, sizeof size) != 0) {
      ::setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
    }
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
    socklen_t len = sizeof sa;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&sa), &len);
    port = ntohs(sa.sin_port);
    thread_ = std::thread([this] { run(); });
  }
  ~PacedAppliance() {
    stop_ = true;
    thread_.join();
    ::close(fd_);
  }

  std::string endpoint() const { return "127.0.0.1:" + std::to_string(port); }
  // The receive buffer the system granted (it reports twice the size it books).
  int receive_buffer() const {
    int size = 0;
    socklen_t len = sizeof size;
    ::getsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &size, &len);
    return size / 2;
  }

  // The stream once its FRAME_CLOSE came, or nullopt after `limit`.
  std::optional<Stream> wait_closed(std::uint32_t id, std::chrono::seconds limit) {
    std::unique_lock lock(mutex_);
    if (!changed_.wait_for(lock, limit, [&] { return closed_.contains(id); })) return std::nullopt;
    return closed_.at(id);
  }
  // Uplink counters below the highest one received that never came.
  std::uint64_t missing() {
    std::lock_guard lock(mutex_);
    return received_ == 0 ? 0 : highest_ + 1 - received_;
  }

  std::uint16_t port = 0;
  std::string public_key;

 private:
  void run() {
    // Datagrams a batch, each at most a frame of 1200 payload bytes.
    constexpr std::size_t kBatch = 32, kSlot = 2048;
    std::vector<std::uint8_t> bufs(kBatch * kSlot);
    std::array<iovec, kBatch> iov{};
    std::array<mmsghdr, kBatch> msgs{};
    std::array<sockaddr_in, kBatch> from{};
    const auto started = std::chrono::steady_clock::now();
    std::uint64_t read = 0;
    while (!stop_) {
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, 20) <= 0) continue;
      for (std::size_t i = 0; i < kBatch; ++i) {
        iov[i] = {bufs.data() + i * kSlot, kSlot};
        msgs[i] = {};
        msgs[i].msg_hdr.msg_iov = &iov[i];
        msgs[i].msg_hdr.msg_iovlen = 1;
        msgs[i].msg_hdr.msg_name = &from[i];
        msgs[i].msg_hdr.msg_namelen = sizeof from[i];
      }
      const int got = ::recvmmsg(fd_, msgs.data(), kBatch, MSG_DONTWAIT, nullptr);
      if (got <= 0) continue;
      std::lock_guard lock(mutex_);
      for (std::size_t i = 0; i < static_cast<std::size_t>(got); ++i) {
        const std::span<std::uint8_t> d(bufs.data() + i * kSlot, msgs[i].msg_len);
        read += d.size();
        if (d.size() == HANDSHAKE_LEN && d[0] == 0 && d[1] == 0 && d[2] == 0 && d[3] == 0) {
          handshake(d, from[i]);
        } else if (keys_) {
          frame(d);
        }
      }
      // Asleep only when a millisecond ahead: a sleep per batch would cost more than the batch.
      const auto due = started + std::chrono::nanoseconds(read * 1'000'000'000ull / read_rate_);
      if (due - std::chrono::steady_clock::now() > std::chrono::milliseconds(1)) {
        std::this_thread::sleep_until(due);
      }
    }
  }

  void handshake(ByteView init, const sockaddr_in& from) {
    auto answer = answer_init(private_key_, init);
    if (!answer) return;
    keys_ = answer->keys;
    window_ = ReplayWindow{};
    ::sendto(fd_, answer->reply.data(), answer->reply.size(), 0,
             reinterpret_cast<const sockaddr*>(&from), sizeof from);
  }

  void frame(std::span<std::uint8_t> d) {
    const auto h = check_frame(window_, d);
    if (!h || !decrypt_frame_in_place(keys_->uplink_key, d)) return;
    window_.accept(h->counter);
    highest_ = std::max(highest_, h->counter);
    ++received_;
    Stream& stream = open_[h->stream_id];
    if (h->kind == FRAME_DATA) {
      const char* payload = reinterpret_cast<const char*>(d.data()) + FRAME_HEADER_LEN;
      for (std::size_t at = 0; at < h->payload_size;) {
        const std::size_t in_pattern = (stream.bytes + at) % pattern_.size();
        const std::size_t n = std::min(pattern_.size() - in_pattern, h->payload_size - at);
        stream.intact = stream.intact && std::memcmp(payload + at, &pattern_[in_pattern], n) == 0;
        at += n;
      }
      stream.bytes += h->payload_size;
    } else if (h->kind == FRAME_CLOSE) {
      closed_[h->stream_id] = stream;
      open_.erase(h->stream_id);
      changed_.notify_all();
    }
  }

  const std::uint64_t read_rate_;
  const std::string pattern_;
  Key32 private_key_{};
  int fd_ = -1;
  std::atomic<bool> stop_{false};
  std::thread thread_;
  // Used by the reading thread only.
  std::optional<SessionKeys> keys_;
  ReplayWindow window_;
  // Over what follows, taken once a batch.
  std::mutex mutex_;
  std::condition_variable changed_;
  std::map<std::uint32_t, Stream> open_;
  std::map<std::uint32_t, Stream> closed_;
  std::uint64_t highest_ = 0;
  std::uint64_t received_ = 0;
};

// tests/peers/fake_appliance.py, its events as JSON values.
class FakeAppliance {
 public:
  FakeAppliance(std::uint16_t target_port, std::vector<std::string> extra = {}) {
    base::ChildSpec spec;
    spec.program = "/usr/bin/python3";
    spec.args = {orvik::test::peers_dir() + "/fake_appliance.py", "--target",
                 "127.0.0.1:" + std::to_string(target_port)};
    spec.args.insert(spec.args.end(), extra.begin(), extra.end());
    spec.in = base::Stdio::pipe();
    spec.out = base::Stdio::pipe();
    spec.err = base::Stdio::inherit();
    auto ex = base::async::Runtime::shared().executor();
    auto child = base::ChildProcess::spawn(spec, ex);
    if (!child) throw std::runtime_error("fake appliance: " + child.error());
    child_ = std::make_unique<base::ChildProcess>(std::move(*child));
    stdin_ = std::make_unique<base::PipeWriter>(std::move(*child_->take_stdin()));
    asio::co_spawn(ex, read_loop(state_, std::move(*child_->take_stdout())), asio::detached);
    const Json ready = wait_for("ready");
    port = ready["port"].get<std::uint16_t>();
    public_key = ready["public_key"].get<std::string>();
  }
  ~FakeAppliance() {
    child_->kill();
    child_->wait_blocking();
  }

  std::string endpoint() const { return "127.0.0.1:" + std::to_string(port); }

  // The first event named `name` that `pred` accepts, waiting for it in real time.
  Json wait_for(const std::string& name, std::function<bool(const Json&)> pred = {},
                std::chrono::milliseconds limit = std::chrono::seconds(30)) {
    std::unique_lock lock(state_->mutex);
    const auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
      for (const Json& e : state_->events) {
        if (e.value("event", "") == name && (!pred || pred(e))) return e;
      }
      if (state_->ended) throw std::runtime_error("fake appliance ended while waiting for " + name);
      if (state_->changed.wait_until(lock, deadline) == std::cv_status::timeout) {
        throw std::runtime_error("no event " + name + " from the fake appliance");
      }
    }
  }

  std::vector<Json> events(const std::string& name) const {
    std::lock_guard lock(state_->mutex);
    std::vector<Json> out;
    for (const Json& e : state_->events) {
      if (e.value("event", "") == name) out.push_back(e);
    }
    return out;
  }

  // Waits until `n` events named `name` have come.
  std::vector<Json> wait_count(const std::string& name, std::size_t n) {
    std::unique_lock lock(state_->mutex);
    state_->changed.wait_for(lock, std::chrono::seconds(30), [&] {
      std::size_t k = 0;
      for (const Json& e : state_->events) k += e.value("event", "") == name;
      return k >= n || state_->ended;
    });
    lock.unlock();
    return events(name);
  }

  void command(const Json& cmd) {
    auto f = asio::co_spawn(base::async::Runtime::shared().executor(),
                            stdin_->write_all(base::to_compact(cmd) + "\n"), asio::use_future);
    f.get();
  }

  // A summary of the session: uplink frames, missing counters, closes per stream.
  Json report() {
    const std::size_t before = events("report_end").size();
    command({{"cmd", "report"}});
    wait_count("report_end", before + 1);
    auto reports = events("report");
    if (reports.empty()) throw std::runtime_error("no session to report");
    return reports.back();
  }

  // How many INIT datagrams arrived in all.
  int report_inits() {
    const std::size_t before = events("report_end").size();
    command({{"cmd", "report"}});
    return wait_count("report_end", before + 1).back()["inits"].get<int>();
  }

  std::uint16_t port = 0;
  std::string public_key;

 private:
  struct State {
    std::mutex mutex;
    std::condition_variable changed;
    std::vector<Json> events;
    bool ended = false;
  };

  static asio::awaitable<void> read_loop(std::shared_ptr<State> state, base::PipeReader out) {
    std::string pending;
    while (auto chunk = co_await out.read(65536)) {
      pending += *chunk;
      std::size_t nl;
      while ((nl = pending.find('\n')) != std::string::npos) {
        auto j = base::parse_json(pending.substr(0, nl));
        pending.erase(0, nl + 1);
        if (!j) continue;
        std::lock_guard lock(state->mutex);
        state->events.push_back(std::move(*j));
        state->changed.notify_all();
      }
    }
    std::lock_guard lock(state->mutex);
    state->ended = true;
    state->changed.notify_all();
  }

  std::shared_ptr<State> state_ = std::make_shared<State>();
  std::unique_ptr<base::ChildProcess> child_;
  std::unique_ptr<base::PipeWriter> stdin_;
};

// A blocking TCP client of the local proxy.
inline int connect_to(const std::string& address) {
  const auto colon = address.rfind(':');
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(static_cast<std::uint16_t>(std::stoi(address.substr(colon + 1))));
  inet_pton(AF_INET, address.substr(0, colon).c_str(), &sa.sin_addr);
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  // A test that goes wrong fails instead of waiting forever.
  const timeval limit{30, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
    const int err = errno;
    ::close(fd);
    errno = err;
    return -1;
  }
  return fd;
}

inline std::string pseudo_random(std::size_t n, std::uint32_t seed) {
  std::mt19937 gen(seed);
  std::string s(n, '\0');
  for (std::size_t i = 0; i + 4 <= n; i += 4) {
    const std::uint32_t v = gen();
    std::memcpy(&s[i], &v, 4);
  }
  return s;
}

struct EchoResult {
  std::string received;
  bool reset = false;  // the connection was reset
  bool eof = false;    // the proxy closed its sending direction
};

// Sends `data` and reads back as many bytes, with at most `window` bytes on the way at once so
// that the UDP path is never asked to hold more than its buffers do. Stops early on a reset or
// an end of stream. The socket stays open.
inline EchoResult echo_through(int fd, const std::string& data, std::size_t window = 256 * 1024) {
  std::mutex m;
  std::condition_variable cv;
  std::size_t received = 0;
  bool done = false;
  EchoResult r;
  // A reset is reported once, to whichever call meets it first; the reader sees a plain end
  // after that, so the writer's error counts too.
  bool writer_reset = false;
  std::thread writer([&] {
    std::size_t sent = 0;
    while (sent < data.size()) {
      {
        std::unique_lock lock(m);
        cv.wait(lock, [&] { return done || sent - received < window; });
        if (done) return;
      }
      const std::size_t n = std::min<std::size_t>(32768, data.size() - sent);
      const ssize_t w = ::send(fd, data.data() + sent, n, MSG_NOSIGNAL);
      if (w <= 0) {
        writer_reset = w < 0 && errno == ECONNRESET;
        return;
      }
      sent += static_cast<std::size_t>(w);
    }
  });
  std::vector<char> buf(65536);
  while (r.received.size() < data.size()) {
    const ssize_t n = ::recv(fd, buf.data(), buf.size(), 0);
    if (n <= 0) {
      r.reset = n < 0 && errno == ECONNRESET;
      r.eof = n == 0;
      break;
    }
    r.received.append(buf.data(), static_cast<std::size_t>(n));
    std::lock_guard lock(m);
    received = r.received.size();
    cv.notify_all();
  }
  {
    std::lock_guard lock(m);
    done = true;
    cv.notify_all();
  }
  writer.join();
  if (writer_reset && !r.reset) {
    r.reset = true;
    r.eof = false;
  }
  return r;
}

// Reads until the end of stream or an error; true for a clean end.
inline bool read_to_end(int fd, std::string* rest = nullptr) {
  std::vector<char> buf(65536);
  for (;;) {
    const ssize_t n = ::recv(fd, buf.data(), buf.size(), 0);
    if (n == 0) return true;
    if (n < 0) return false;
    if (rest) rest->append(buf.data(), static_cast<std::size_t>(n));
  }
}

}  // namespace orvik::connectivity::testing
