// One stream of 500 MB through the tunnel on loopback, side by side with the same transfer
// through `ssh -L` and over a direct loopback TCP connection. The same sender and the same
// sink serve every path: the sink checks every byte against what was sent. The appliance end
// is a small responder built on the protocol functions; it checks that the frame counters
// arrive without a gap.
//
//   bench_tunnel tunnel                      seconds through the tunnel, its uplink paced at
//                                            ORVIK_TUNNEL_UPLINK_RATE (default: the program's)
//   bench_tunnel pace                        the uplink pace a `tunnel` run uses, bytes a second
//   bench_tunnel direct                      seconds over a direct loopback TCP connection
//   bench_tunnel forward PORT SINK_PORT      seconds through a forward listening on PORT that
//                                            ends at a sink on SINK_PORT (ssh -L)
//   bench_tunnel [benchmark flags]           the tunnel and direct runs as Google Benchmarks
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <limits.h>
#include <netinet/in.h>
#include <netinet/udp.h>
#include <poll.h>
#include <sched.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include <array>
#include <atomic>
#include <cctype>
#include <charconv>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <random>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "../../tests/connectivity/appliance_handshake.hpp"
#include "base/async/runtime.hpp"
#include "connectivity/tunnel.hpp"
#include "connectivity/tunnel_protocol.hpp"

namespace {

using namespace orvik::connectivity;
// The bytes of one transfer: 500 MB, or what the `slow` mode is given.
std::uint64_t g_total = 500ull * 1000 * 1000;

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

// The far end of every path (the appliance's responder, the sink behind it or behind sshd) is
// another machine in use: its threads move to FAR_CPUS (a taskset list such as "0-5" or "0,1")
// when that is given, so that the two CPUs of the bench hold only the side being measured.
void move_to_far_cpus() {
  const char* list = std::getenv("FAR_CPUS");
  if (list == nullptr || *list == '\0') return;
  cpu_set_t set;
  CPU_ZERO(&set);
  for (std::string_view rest(list); !rest.empty();) {
    const std::size_t comma = rest.find(',');
    const std::string_view part = rest.substr(0, comma);
    rest = comma == std::string_view::npos ? std::string_view() : rest.substr(comma + 1);
    const std::size_t dash = part.find('-');
    const int first = std::stoi(std::string(part.substr(0, dash)));
    const int last =
        dash == std::string_view::npos ? first : std::stoi(std::string(part.substr(dash + 1)));
    for (int cpu = first; cpu <= last; ++cpu) CPU_SET(cpu, &set);
  }
  if (::sched_setaffinity(0, sizeof set, &set) != 0) std::perror("FAR_CPUS");
}

// The bytes every path carries: one random 64 KiB block, repeated.
const std::string& pattern() {
  static const std::string block = [] {
    std::string b(65536, '\0');
    std::mt19937 gen(1);
    for (auto& c : b) c = static_cast<char>(gen());
    return b;
  }();
  return block;
}

// Accepts one connection, counts what arrives on it and compares it with the pattern.
class Sink {
 public:
  explicit Sink(std::uint16_t port = 0) {
    listener_ = ::socket(AF_INET, SOCK_STREAM, 0);
    const int on = 1;
    ::setsockopt(listener_, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    auto sa = loopback(port);
    if (::bind(listener_, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0 ||
        ::listen(listener_, 4) != 0) {
      std::perror("sink");
      std::exit(1);
    }
    port_ = local_port(listener_);
    thread_ = std::thread([this] {
      move_to_far_cpus();
      const int fd = ::accept(listener_, nullptr, nullptr);
      if (fd < 0) return;
      std::vector<char> buf(1 << 20);
      const std::string& expected = pattern();
      std::uint64_t at = 0;
      bool same = true;
      for (;;) {
        const ssize_t n = ::recv(fd, buf.data(), buf.size(), 0);
        if (n <= 0) break;
        for (std::size_t off = 0; off < static_cast<std::size_t>(n);) {
          const std::size_t in_block = at % expected.size();
          const std::size_t len =
              std::min(expected.size() - in_block, static_cast<std::size_t>(n) - off);
          same = same && std::memcmp(buf.data() + off, expected.data() + in_block, len) == 0;
          off += len;
          at += len;
        }
        std::lock_guard lock(mutex_);
        received_ = at;
        same_ = same;
        if (received_ >= g_total) done_.notify_all();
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
  // True once everything arrived; false when nothing more came for `quiet`.
  bool wait_all(std::chrono::seconds quiet) {
    std::unique_lock lock(mutex_);
    for (;;) {
      const std::uint64_t before = received_;
      if (done_.wait_for(lock, quiet, [&] { return received_ >= g_total; })) return true;
      if (received_ == before) return false;
    }
  }
  std::uint64_t received() {
    std::lock_guard lock(mutex_);
    return received_;
  }
  // Whether every byte so far equals the pattern's.
  bool same() {
    std::lock_guard lock(mutex_);
    return same_;
  }

 private:
  int listener_ = -1;
  std::uint16_t port_ = 0;
  std::thread thread_;
  std::mutex mutex_;
  std::condition_variable done_;
  std::uint64_t received_ = 0;
  bool same_ = true;
};

// The appliance side of one tunnel: answers the INIT, opens the client's frames and forwards
// their payloads to the sink. Like the client, it opens on several cores: each worker takes its
// turn at the socket, receives a batch of datagrams and opens them; batches are then accepted
// into the replay window, counted and written to the sink strictly in the order they were
// received, by whichever worker finds the next one ready. Every tag is checked, every counter
// goes through the window, and a gap in the counters counts as lost frames.
// How the appliance end reads: as fast as it can with a receive buffer that holds whatever
// comes (the default), or like a slower peer: the system's default buffer, and at most
// `read_rate` bytes a second, or with its threads at the lowest priority.
struct PeerShape {
  bool default_buffer = false;
  int buffer = 0;  // a receive buffer of this size instead
  std::uint64_t read_rate = 0;
  bool niced = false;
};

class BenchAppliance {
 public:
  explicit BenchAppliance(std::uint16_t sink_port, PeerShape shape = {})
      : sink_port_(sink_port), shape_(shape) {
    const TunnelKeypair kp = generate_tunnel_keypair();
    private_key_ = *decode_key32(kp.private_key, "private key");
    public_key_text_ = kp.public_key;
    udp_ = ::socket(AF_INET, SOCK_DGRAM, 0);
    // Large enough to ride out the workers being scheduled away on a busy machine: the
    // protocol has no flow control, so the measuring end must never be the bottleneck.
    if (shape_.buffer > 0) {
      ::setsockopt(udp_, SOL_SOCKET, SO_RCVBUF, &shape_.buffer, sizeof shape_.buffer);
    } else if (!shape_.default_buffer) {
      const int size = 512 << 20;
      ::setsockopt(udp_, SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
      ::setsockopt(udp_, SOL_SOCKET, SO_RCVBUFFORCE, &size, sizeof size);  // past the cap, as root
    }
    const int on = 1;
    ::setsockopt(udp_, SOL_UDP, UDP_GRO, &on, sizeof on);
    auto sa = loopback(0);
    ::bind(udp_, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
    port_ = local_port(udp_);
    for (std::size_t i = 0; i < kSlabs; ++i) {
      slabs_.push_back(std::make_unique<Slab>());
      free_.push_back(slabs_.back().get());
    }
    for (unsigned i = 0; i < kWorkers; ++i) workers_.emplace_back([this] { work(); });
  }
  ~BenchAppliance() {
    stop_ = true;
    slab_free_.notify_all();
    for (auto& t : workers_) t.join();
    ::close(udp_);
    if (tcp_ >= 0) ::close(tcp_);
  }
  std::string endpoint() const { return "127.0.0.1:" + std::to_string(port_); }
  const std::string& public_key() const { return public_key_text_; }
  std::uint64_t lost() const { return lost_; }

 private:
  static constexpr unsigned kWorkers = 2;
  static constexpr std::size_t kSlabs = 8;
  // Datagrams per batch: each may be several frames coalesced by the kernel (UDP GRO).
  static constexpr unsigned kBatch = 4;
  static constexpr std::size_t kSlot = 65536;

  struct Frame {
    std::uint8_t* data = nullptr;  // the whole frame, decrypted in place
    FrameHeader header;
  };
  // One batch: its datagrams, the frames whose tags matched, its place in the order.
  struct Slab {
    Slab() : bufs(kBatch * kSlot) {}
    std::vector<std::uint8_t> bufs;
    std::array<iovec, kBatch> iov{};
    std::array<mmsghdr, kBatch> msgs{};
    std::array<sockaddr_in, kBatch> from{};
    struct Control {
      alignas(cmsghdr) unsigned char bytes[CMSG_SPACE(sizeof(int))];
    };
    std::array<Control, kBatch> controls{};
    std::vector<Frame> frames;
    std::uint64_t seq = 0;
  };

  void work() {
    move_to_far_cpus();
    if (shape_.niced) ::setpriority(PRIO_PROCESS, static_cast<id_t>(::gettid()), 19);
    while (!stop_) {
      Slab* slab = take_free();
      if (slab == nullptr) return;
      if (!receive(*slab)) {
        give_back(slab);
        continue;
      }
      open(*slab);
      deliver(slab);
    }
  }

  Slab* take_free() {
    std::unique_lock lock(out_mutex_);
    slab_free_.wait(lock, [&] { return stop_ || !free_.empty(); });
    if (stop_) return nullptr;
    Slab* slab = free_.back();
    free_.pop_back();
    return slab;
  }
  void give_back(Slab* slab) {
    std::lock_guard lock(out_mutex_);
    free_.push_back(slab);
    slab_free_.notify_one();
  }

  // One turn at the socket: whatever is queued, up to a batch, numbered in arrival order.
  // Handshakes are answered here, so a worker never opens a frame before the keys it needs.
  bool receive(Slab& slab) {
    std::lock_guard lock(rx_mutex_);
    pollfd p{udp_, POLLIN, 0};
    if (::poll(&p, 1, 20) <= 0) return false;
    for (unsigned i = 0; i < kBatch; ++i) {
      slab.iov[i] = {slab.bufs.data() + i * kSlot, kSlot};
      slab.msgs[i] = {};
      auto& h = slab.msgs[i].msg_hdr;
      h.msg_iov = &slab.iov[i];
      h.msg_iovlen = 1;
      h.msg_name = &slab.from[i];
      h.msg_namelen = sizeof slab.from[i];
      h.msg_control = slab.controls[i].bytes;
      h.msg_controllen = sizeof slab.controls[i].bytes;
    }
    const int got = ::recvmmsg(udp_, slab.msgs.data(), kBatch, MSG_DONTWAIT, nullptr);
    if (got <= 0) return false;
    if (shape_.read_rate > 0) {
      // A slower reader: the next turn at the socket waits until this one's bytes are earned.
      if (read_started_.time_since_epoch().count() == 0) {
        read_started_ = std::chrono::steady_clock::now();
      }
      for (int i = 0; i < got; ++i) read_bytes_ += slab.msgs[i].msg_len;
      std::this_thread::sleep_until(
          read_started_ + std::chrono::nanoseconds(read_bytes_ * 1000000000ull / shape_.read_rate));
    }
    slab.frames.clear();
    for (int i = 0; i < got; ++i) {
      const std::size_t len = slab.msgs[i].msg_len;
      std::size_t segment = len;
      for (cmsghdr* c = CMSG_FIRSTHDR(&slab.msgs[i].msg_hdr); c != nullptr;
           c = CMSG_NXTHDR(&slab.msgs[i].msg_hdr, c)) {
        if (c->cmsg_level == SOL_UDP && c->cmsg_type == UDP_GRO) {
          int size = 0;
          std::memcpy(&size, CMSG_DATA(c), sizeof size);
          if (size > 0) segment = static_cast<std::size_t>(size);
        }
      }
      for (std::size_t at = 0; at < len; at += segment) {
        const std::span<std::uint8_t> d(slab.bufs.data() + i * kSlot + at,
                                        std::min(segment, len - at));
        if (d.size() == HANDSHAKE_LEN && d[0] == 0 && d[1] == 0 && d[2] == 0 && d[3] == 0) {
          handshake(d, slab.from[static_cast<std::size_t>(i)]);
          continue;
        }
        // The frame's form alone here; its counter goes through the window in order later.
        const auto h = check_frame(ReplayWindow{}, d);
        if (h && keys_) slab.frames.push_back(Frame{d.data(), *h});
      }
    }
    slab.seq = next_seq_++;
    return true;
  }

  // Opens every frame of the batch where it lies; a frame whose tag does not match is dropped.
  void open(Slab& slab) {
    std::erase_if(slab.frames, [&](const Frame& f) {
      return !decrypt_frame_in_place(keys_->uplink_key,
                                     std::span(f.data, f.header.payload_size + FRAME_OVERHEAD));
    });
  }

  // Batches go through the window and to the sink in arrival order.
  void deliver(Slab* slab) {
    {
      std::lock_guard lock(out_mutex_);
      ready_.emplace(slab->seq, slab);
      if (writing_) return;
      writing_ = true;
    }
    for (;;) {
      Slab* next = nullptr;
      {
        std::lock_guard lock(out_mutex_);
        const auto it = ready_.find(next_write_);
        if (it == ready_.end()) {
          writing_ = false;
          return;
        }
        next = it->second;
        ready_.erase(it);
        ++next_write_;
      }
      write(*next);
      give_back(next);
    }
  }

  void write(Slab& slab) {
    iovecs_.clear();
    for (const Frame& f : slab.frames) {
      const FrameHeader& h = f.header;
      if (!window_.may_accept(h.counter)) continue;
      window_.accept(h.counter);
      // One stream, one pump: the counters come one after another.
      if (h.counter > next_counter_) lost_ += h.counter - next_counter_;
      next_counter_ = std::max(next_counter_, h.counter + 1);
      if (h.kind == FRAME_DATA && h.payload_size > 0) {
        iovecs_.push_back({f.data + FRAME_HEADER_LEN, h.payload_size});
      }
    }
    std::size_t first = 0;
    while (first < iovecs_.size() && tcp_ >= 0) {
      msghdr m{};
      m.msg_iov = iovecs_.data() + first;
      m.msg_iovlen = std::min<std::size_t>(iovecs_.size() - first, IOV_MAX);
      ssize_t w = ::sendmsg(tcp_, &m, MSG_NOSIGNAL);
      if (w <= 0) break;
      // Past what was written: whole pieces, then the rest of a partly written one.
      while (w > 0) {
        iovec& v = iovecs_[first];
        const std::size_t take = std::min(v.iov_len, static_cast<std::size_t>(w));
        v.iov_base = static_cast<std::uint8_t*>(v.iov_base) + take;
        v.iov_len -= take;
        w -= static_cast<ssize_t>(take);
        if (v.iov_len == 0) ++first;
      }
    }
  }

  void handshake(ByteView init, const sockaddr_in& from) {
    auto answer = orvik::connectivity::testing::answer_init(private_key_, init);
    if (!answer) return;
    // One session per run: the keys are set once, before any frame that needs them.
    if (keys_) return;
    keys_ = answer->keys;
    tcp_ = ::socket(AF_INET, SOCK_STREAM, 0);
    auto sa = loopback(sink_port_);
    ::connect(tcp_, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
    ::sendto(udp_, answer->reply.data(), answer->reply.size(), 0,
             reinterpret_cast<const sockaddr*>(&from), sizeof from);
  }

  std::uint16_t sink_port_;
  PeerShape shape_;
  // Used under rx_mutex_.
  std::chrono::steady_clock::time_point read_started_{};
  std::uint64_t read_bytes_ = 0;
  Key32 private_key_{};
  std::string public_key_text_;
  int udp_ = -1;
  int tcp_ = -1;
  std::uint16_t port_ = 0;
  std::atomic<bool> stop_{false};
  std::vector<std::thread> workers_;
  // Receiving: one worker at a time.
  std::mutex rx_mutex_;
  std::optional<SessionKeys> keys_;
  std::uint64_t next_seq_ = 0;
  // Delivering: the pool of batches, those opened and waiting for their turn, whose turn it is.
  std::mutex out_mutex_;
  std::condition_variable slab_free_;
  std::vector<std::unique_ptr<Slab>> slabs_;
  std::vector<Slab*> free_;
  std::map<std::uint64_t, Slab*> ready_;
  std::uint64_t next_write_ = 0;
  bool writing_ = false;
  // Used only by the delivering worker.
  std::vector<iovec> iovecs_;
  ReplayWindow window_;
  std::uint64_t next_counter_ = 0;
  std::atomic<std::uint64_t> lost_{0};
};

int connect_to(std::uint16_t port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  auto sa = loopback(port);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

struct Transfer {
  double seconds = 0;
  std::string error;  // empty when every byte arrived intact
};

// Writes g_total bytes of the pattern and waits until the sink has all of them. The clock runs
// from the first write to the last byte at the sink.
Transfer transfer(int fd, Sink& sink) {
  Transfer t;
  if (fd < 0) {
    t.error = "cannot connect";
    return t;
  }
  const std::string& chunk = pattern();
  const auto t0 = std::chrono::steady_clock::now();
  std::uint64_t sent = 0;
  while (sent < g_total) {
    const std::size_t at = sent % chunk.size();
    const std::size_t n =
        static_cast<std::size_t>(std::min<std::uint64_t>(chunk.size() - at, g_total - sent));
    const ssize_t w = ::send(fd, chunk.data() + at, n, MSG_NOSIGNAL);
    if (w <= 0) {
      t.error = "send failed";
      return t;
    }
    sent += static_cast<std::uint64_t>(w);
  }
  const bool all = sink.wait_all(std::chrono::seconds(5));
  t.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  if (!all) {
    t.error = "not everything arrived: " + std::to_string(sink.received()) + " of " +
              std::to_string(g_total) + " bytes";
  } else if (!sink.same()) {
    t.error = "the bytes that arrived differ from those sent";
  }
  return t;
}

Transfer direct_run() {
  Sink sink;
  const int fd = connect_to(sink.port());
  Transfer t = transfer(fd, sink);
  if (fd >= 0) ::close(fd);
  return t;
}

Transfer forward_run(std::uint16_t port, std::uint16_t sink_port) {
  Sink sink(sink_port);
  const int fd = connect_to(port);
  Transfer t = transfer(fd, sink);
  if (fd >= 0) ::close(fd);
  return t;
}

struct TunnelRun {
  Transfer transfer;
  std::uint64_t lost = 0;
};

TunnelRun tunnel_run(PeerShape shape = {}, TunnelOptions options = {}) {
  auto ex = orvik::base::async::Runtime::shared().executor();
  TunnelRun run;
  Sink sink;
  BenchAppliance appliance(sink.port(), shape);
  TunnelManager manager(options);
  const TunnelKeypair kp = generate_tunnel_keypair();
  TunnelConfig config;
  config.private_key = kp.private_key;
  config.public_key = kp.public_key;
  config.peer_public_key = appliance.public_key();
  config.peer_endpoint = appliance.endpoint();
  manager.store_tunnel_config(config);
  auto address = boost::asio::co_spawn(ex, start_tunnel(manager), boost::asio::use_future).get();
  if (!address) {
    run.transfer.error = address.error();
    return run;
  }
  const int fd =
      connect_to(static_cast<std::uint16_t>(std::stoi(address->substr(address->rfind(':') + 1))));
  run.transfer = transfer(fd, sink);
  run.lost = appliance.lost();
  if (run.transfer.error.empty() && run.lost > 0) {
    run.transfer.error = std::to_string(run.lost) + " frames lost";
  }
  if (fd >= 0) ::close(fd);
  boost::asio::co_spawn(ex, stop_tunnel(manager), boost::asio::use_future).get();
  return run;
}

void report(benchmark::State& state, const Transfer& t) {
  if (!t.error.empty()) state.SkipWithError(t.error.c_str());
  state.SetIterationTime(t.seconds);
}

void BM_DirectLoopbackTcp(benchmark::State& state) {
  for (auto _ : state) report(state, direct_run());
  state.SetBytesProcessed(static_cast<std::int64_t>(g_total * state.iterations()));
}

void BM_TunnelLoopback(benchmark::State& state) {
  for (auto _ : state) {
    const TunnelRun run = tunnel_run({}, TunnelOptions{.uplink_rate = 0});
    state.counters["lost_frames"] = static_cast<double>(run.lost);
    report(state, run.transfer);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(g_total * state.iterations()));
}

// Sealing and opening one full frame: the cipher work per datagram on each end.
void BM_SealFrame1200(benchmark::State& state) {
  const Key32 key{};
  const std::string& bytes = pattern();
  const ByteView payload(reinterpret_cast<const std::uint8_t*>(bytes.data()), 1200);
  std::uint64_t counter = 0;
  for (auto _ : state) benchmark::DoNotOptimize(seal_frame(key, FRAME_DATA, 1, counter++, payload));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * 1200));
}
BENCHMARK(BM_SealFrame1200);

void BM_OpenFrame1200(benchmark::State& state) {
  const Key32 key{};
  const std::string& bytes = pattern();
  const ByteView payload(reinterpret_cast<const std::uint8_t*>(bytes.data()), 1200);
  std::vector<Bytes> frames;
  for (std::uint64_t c = 0; c < 4096; ++c)
    frames.push_back(*seal_frame(key, FRAME_DATA, 1, c, payload));
  std::size_t i = 0;
  ReplayWindow window;
  for (auto _ : state) {
    if (i == frames.size()) {
      i = 0;
      window = ReplayWindow{};
    }
    benchmark::DoNotOptimize(open_frame(key, window, frames[i++]));
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * 1200));
}
BENCHMARK(BM_OpenFrame1200);

BENCHMARK(BM_DirectLoopbackTcp)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_TunnelLoopback)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);

// One line on stdout: the seconds, or the failure on stderr and status 1.
int print(const Transfer& t) {
  if (!t.error.empty()) {
    std::fprintf(stderr, "%s\n", t.error.c_str());
    return 1;
  }
  std::printf("%.4f\n", t.seconds);
  return 0;
}

// The uplink pace of a `tunnel` run: ORVIK_TUNNEL_UPLINK_RATE (bytes a second, 0 for no limit;
// the name of the build setting the program takes its pace from) when set, otherwise the
// program's default. Read as the program reads the setting: a whole decimal number or nothing.
TunnelOptions bench_tunnel_options() {
  TunnelOptions options;
  if (const char* text = std::getenv("ORVIK_TUNNEL_UPLINK_RATE")) {
    const std::string_view t(text);
    std::uint64_t value = 0;
    const auto [end, error] = std::from_chars(t.data(), t.data() + t.size(), value);
    if (t.empty() || error != std::errc() || end != t.data() + t.size()) {
      std::fprintf(stderr, "ORVIK_TUNNEL_UPLINK_RATE is not a number of bytes a second: %s\n",
                   text);
      std::exit(2);
    }
    options.uplink_rate = value;
  }
  return options;
}

}  // namespace

int main(int argc, char** argv) {
  const std::string_view mode = argc > 1 ? argv[1] : "";
  if (mode == "tunnel" && argc == 2) return print(tunnel_run({}, bench_tunnel_options()).transfer);
  if (mode == "pace" && argc == 2) {
    std::printf("%llu\n", static_cast<unsigned long long>(bench_tunnel_options().uplink_rate));
    return 0;
  }
  if (mode == "direct" && argc == 2) return print(direct_run());
  if (mode == "slow" && argc >= 4) {
    // slow RATE_MB/s PEER_MB/s [MEGABYTES] [default-buffer|big-buffer] [niced]: the tunnel at a
    // paced uplink rate (0: unpaced) against a peer that reads at most PEER MB/s (0: as fast as
    // it can); prints seconds, frames lost and bytes that reached the sink.
    TunnelOptions options;
    options.uplink_rate = std::stoull(argv[2]) * 1000 * 1000;
    if (const char* burst = std::getenv("BURST")) options.uplink_burst = std::stoull(burst);
    PeerShape shape;
    shape.read_rate = std::stoull(argv[3]) * 1000 * 1000;
    if (argc > 4) g_total = std::stoull(argv[4]) * 1000 * 1000;
    shape.default_buffer = argc <= 5 || std::string_view(argv[5]) != "big-buffer";
    if (argc > 5 && std::isdigit(static_cast<unsigned char>(argv[5][0]))) {
      shape.buffer = std::stoi(argv[5]);
    }
    shape.niced = argc > 6 && std::string_view(argv[6]) == "niced";
    const TunnelRun run = tunnel_run(shape, options);
    std::printf("%.4f s, %llu frames lost, %s\n", run.transfer.seconds,
                static_cast<unsigned long long>(run.lost),
                run.transfer.error.empty() ? "all arrived" : run.transfer.error.c_str());
    return 0;
  }
  if (mode == "forward" && argc == 4) {
    return print(forward_run(static_cast<std::uint16_t>(std::stoi(argv[2])),
                             static_cast<std::uint16_t>(std::stoi(argv[3]))));
  }
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
