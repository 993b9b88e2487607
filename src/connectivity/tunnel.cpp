#include "connectivity/tunnel.hpp"

#include <arpa/inet.h>
#include <fmt/format.h>
#include <netinet/udp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/system/system_error.hpp>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <system_error>
#include <tuple>
#include <vector>

#include "base/async/clock.hpp"
#include "base/async/race.hpp"
#include "base/crypto.hpp"
#include "base/log.hpp"
#include "connectivity/tunnel_pacing.hpp"
#include "connectivity/tunnel_protocol.hpp"
#include "connectivity/tunnel_reader.hpp"
#include "connectivity/tunnel_signal.hpp"
#include "connectivity/tunnel_streams.hpp"

namespace orvik::connectivity {
namespace {

namespace asio = boost::asio;
namespace log = base::log;
using asio::ip::tcp;
using asio::ip::udp;
using base::async::CancellationToken;
using base::async::Clock;
using boost::system::error_code;

template <class T>
using Task = asio::awaitable<T>;
using Result = tl::expected<std::string, std::string>;
using SendResult = tl::expected<void, std::string>;

constexpr std::string_view kLogTarget = "app_core::tunnel";
constexpr std::size_t kMaxPayload = 1200;
constexpr std::size_t kBufferSize = 65536;
constexpr std::size_t kExchangeBufferSize = 2048;
constexpr auto kKeepaliveInterval = std::chrono::seconds(25);
constexpr auto kExchangeDeadline = std::chrono::seconds(10);
constexpr auto kExchangeRetry = std::chrono::seconds(1);

constexpr std::string_view kNotConfigured = "Tunnel not configured";
constexpr std::string_view kNoPeerKey = "No peer public key set";
constexpr std::string_view kNoPeerEndpoint = "No peer endpoint set";
constexpr std::string_view kBadEndpointSyntax = "invalid socket address syntax";
constexpr std::string_view kExchangeTimeout =
    "Key exchange timeout \xE2\x80\x94 server not responding";
constexpr std::string_view kOldAppliance =
    "Il Kelvo usa una versione vecchia del collegamento remoto: aggiornalo per collegarti da "
    "fuori ufficio.";
constexpr std::string_view kCounterExhausted = "tunnel counter exhausted, restart the tunnel";
constexpr std::string_view kStreamIdsExhausted = "tunnel stream ids exhausted, restart the tunnel";

tl::unexpected<std::string> fail(std::string_view text) {
  return tl::unexpected(std::string(text));
}

std::string system_message(int err) { return std::system_category().message(err); }

// ---- socket addresses

// Four decimal octets without leading zeros, as a literal address is written.
bool parse_ipv4(std::string_view s, asio::ip::address_v4::bytes_type& out) {
  for (int i = 0; i < 4; ++i) {
    if (i > 0) {
      if (s.empty() || s.front() != '.') return false;
      s.remove_prefix(1);
    }
    std::size_t digits = 0;
    while (digits < s.size() && digits < 4 && s[digits] >= '0' && s[digits] <= '9') ++digits;
    if (digits == 0 || digits > 3 || (digits > 1 && s[0] == '0')) return false;
    unsigned v = 0;
    std::from_chars(s.data(), s.data() + digits, v);
    if (v > 255) return false;
    out[static_cast<std::size_t>(i)] = static_cast<unsigned char>(v);
    s.remove_prefix(digits);
  }
  return s.empty();
}

bool parse_port(std::string_view s, std::uint16_t& port) {
  if (s.empty()) return false;
  unsigned v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
    v = v * 10 + static_cast<unsigned>(c - '0');
    if (v > 65535) return false;
  }
  port = static_cast<std::uint16_t>(v);
  return true;
}

// "a.b.c.d:port" or "[v6%scope]:port"; no name lookup.
std::optional<udp::endpoint> parse_socket_address(std::string_view text) {
  std::uint16_t port = 0;
  if (!text.empty() && text.front() == '[') {
    const auto close = text.find(']');
    if (close == std::string_view::npos || close + 1 >= text.size() || text[close + 1] != ':' ||
        !parse_port(text.substr(close + 2), port)) {
      return std::nullopt;
    }
    std::string_view inner = text.substr(1, close - 1);
    unsigned long scope = 0;
    if (const auto pct = inner.find('%'); pct != std::string_view::npos) {
      std::string_view digits = inner.substr(pct + 1);
      if (digits.empty() ||
          std::from_chars(digits.data(), digits.data() + digits.size(), scope).ptr !=
              digits.data() + digits.size() ||
          scope > 0xFFFFFFFFul) {
        return std::nullopt;
      }
      inner = inner.substr(0, pct);
    }
    asio::ip::address_v6::bytes_type bytes{};
    const std::string z(inner);
    if (::inet_pton(AF_INET6, z.c_str(), bytes.data()) != 1) return std::nullopt;
    return udp::endpoint(asio::ip::address_v6(bytes, static_cast<unsigned>(scope)), port);
  }
  const auto colon = text.rfind(':');
  if (colon == std::string_view::npos || !parse_port(text.substr(colon + 1), port)) {
    return std::nullopt;
  }
  asio::ip::address_v4::bytes_type bytes{};
  if (!parse_ipv4(text.substr(0, colon), bytes)) return std::nullopt;
  return udp::endpoint(asio::ip::address_v4(bytes), port);
}

template <class Endpoint>
std::string endpoint_text(const Endpoint& ep) {
  const auto a = ep.address();
  if (a.is_v6()) return fmt::format("[{}]:{}", a.to_string(), ep.port());
  return fmt::format("{}:{}", a.to_string(), ep.port());
}

// ---- the shared UDP socket

// Bursts of a few hundred frames are normal on loopback and LAN links, and the default buffers
// (about 200 KiB) drop some of them. The system caps what may be asked for; a process with the
// right to (CAP_NET_ADMIN) goes past the cap. Failures leave the defaults.
void enlarge_buffers(int fd, int bytes) {
  for (auto [option, forced] :
       {std::pair{SO_RCVBUF, SO_RCVBUFFORCE}, {SO_SNDBUF, SO_SNDBUFFORCE}}) {
    ::setsockopt(fd, SOL_SOCKET, option, &bytes, sizeof bytes);
    int got = 0;
    socklen_t len = sizeof got;
    // The kernel reports twice the size asked for, its bookkeeping included.
    if (::getsockopt(fd, SOL_SOCKET, option, &got, &len) == 0 && got < 2 * bytes) {
      ::setsockopt(fd, SOL_SOCKET, forced, &bytes, sizeof bytes);
    }
  }
}

// Whether the kernel can cut one send into datagrams itself (UDP GSO, Linux 4.18 and later).
// Asked once per socket: a kernel without it would send the whole buffer as one datagram.
bool can_segment(int fd) {
  int size = 0;
  socklen_t len = sizeof size;
  return ::getsockopt(fd, SOL_UDP, UDP_SEGMENT, &size, &len) == 0;
}

// Only the reader receives on `socket`; every task sends on the descriptor directly, since one
// asio socket object must not be used from several threads at once.
struct UdpLink {
  explicit UdpLink(udp::socket s)
      : socket(std::move(s)), fd(socket.native_handle()), segment(can_segment(fd)) {}
  udp::socket socket;
  const int fd;
  // Cleared for good when the route refuses segmented sends (no checksum offload, a path MTU
  // below a whole frame).
  std::atomic<bool> segment;
};

constexpr std::size_t kMaxFrame = kMaxPayload + FRAME_OVERHEAD;
// Frames of one full read: 54 of 1200 bytes and one of 736.
constexpr std::size_t kReadFrames = (kBufferSize + kMaxPayload - 1) / kMaxPayload;
// Frames that one segmented send carries: together they must fit one UDP datagram's 65507 bytes.
constexpr std::size_t kSegmentFrames = 65507 / kMaxFrame;
// Messages handed to one sendmmsg.
constexpr std::size_t kSendBatch = 64;

// Frames sealed back to back: frame i begins at i * kMaxFrame, and every frame but the last is
// kMaxFrame bytes long, so that the kernel can cut a run of them into datagrams by size.
struct FrameRun {
  const std::uint8_t* data = nullptr;
  std::size_t count = 0;
  std::size_t last_size = 0;
  std::size_t size_of(std::size_t i) const { return i + 1 == count ? last_size : kMaxFrame; }
  // Bytes on the wire of frames [from, to).
  std::size_t bytes(std::size_t from, std::size_t to) const {
    if (to <= from) return 0;
    return (to - from - 1) * kMaxFrame + size_of(to - 1);
  }
};

// Many frames per system call, each frame one datagram on the wire.
class SendPath {
 public:
  explicit SendPath(std::shared_ptr<UdpLink> link) : link_(std::move(link)) {}

  // Sends frames from `done` up to `upto` without waiting and moves `done` past those the socket
  // took: all sent, failed, or nullopt when the send buffer is full.
  std::optional<SendResult> try_send(const FrameRun& run, std::size_t& done, std::size_t upto) {
    while (done < upto) {
      const bool segment = link_->segment.load(std::memory_order_relaxed);
      const int sent = segment ? send_segmented(run, done, upto) : send_each(run, done, upto);
      if (sent >= 0) {
        done += static_cast<std::size_t>(sent);
        continue;
      }
      const int err = errno;
      if (err == EINTR) continue;
      if (err == EAGAIN || err == EWOULDBLOCK) return std::nullopt;
      if (segment && (err == EIO || err == EINVAL || err == EOPNOTSUPP || err == ENOPROTOOPT)) {
        // Nothing of a refused message left; the same frames go again one by one.
        link_->segment.store(false, std::memory_order_relaxed);
        continue;
      }
      return fail("UDP send: " + system_message(err));
    }
    return SendResult{};
  }

 private:
  // The frames sent, or -1 with errno.
  int sendmmsg(std::size_t messages) {
    return ::sendmmsg(link_->fd, headers_.data(), static_cast<unsigned>(messages),
                      MSG_DONTWAIT | MSG_NOSIGNAL);
  }

  // Runs of up to kSegmentFrames frames, one message each, cut into datagrams by the kernel.
  int send_segmented(const FrameRun& run, std::size_t from, std::size_t upto) {
    std::array<std::size_t, kSendBatch> frames{};
    std::size_t messages = 0;
    for (std::size_t at = from; at < upto && messages < kSendBatch; ++messages) {
      const std::size_t n = std::min(kSegmentFrames, upto - at);
      const std::size_t bytes = (n - 1) * kMaxFrame + run.size_of(at + n - 1);
      prepare(messages, run.data + at * kMaxFrame, bytes);
      if (n > 1) {
        auto& h = headers_[messages].msg_hdr;
        h.msg_control = controls_[messages].bytes;
        h.msg_controllen = sizeof controls_[messages].bytes;
        cmsghdr* c = CMSG_FIRSTHDR(&h);
        c->cmsg_level = SOL_UDP;
        c->cmsg_type = UDP_SEGMENT;
        c->cmsg_len = CMSG_LEN(sizeof(std::uint16_t));
        const auto size = static_cast<std::uint16_t>(kMaxFrame);
        std::memcpy(CMSG_DATA(c), &size, sizeof size);
      }
      frames[messages] = n;
      at += n;
    }
    const int sent = sendmmsg(messages);
    if (sent < 0) return -1;
    std::size_t total = 0;
    for (int i = 0; i < sent; ++i) total += frames[static_cast<std::size_t>(i)];
    return static_cast<int>(total);
  }

  int send_each(const FrameRun& run, std::size_t from, std::size_t upto) {
    const std::size_t messages = std::min(kSendBatch, upto - from);
    for (std::size_t i = 0; i < messages; ++i) {
      prepare(i, run.data + (from + i) * kMaxFrame, run.size_of(from + i));
    }
    return sendmmsg(messages);
  }

  void prepare(std::size_t i, const std::uint8_t* data, std::size_t size) {
    vectors_[i] = {const_cast<std::uint8_t*>(data), size};
    headers_[i] = {};
    headers_[i].msg_hdr.msg_iov = &vectors_[i];
    headers_[i].msg_hdr.msg_iovlen = 1;
  }

  std::shared_ptr<UdpLink> link_;
  std::array<mmsghdr, kSendBatch> headers_{};
  std::array<iovec, kSendBatch> vectors_{};
  struct Control {
    alignas(cmsghdr) unsigned char bytes[CMSG_SPACE(sizeof(std::uint16_t))];
  };
  std::array<Control, kSendBatch> controls_{};
};

using IoExecutor = asio::io_context::executor_type;

// ---- the uplink

// Where a job's outcome goes: the slot it used and whether all of its frames were sent.
struct UplinkOutcome {
  std::size_t slot = 0;
  SendResult result;
};
using OutcomeSender = base::async::Sender<UplinkOutcome>;

// The buffers of a stream's reads on their way to the socket. Jobs share them with the pump,
// which does not wait for its jobs when it is cancelled. A slot's buffers are made when it is
// first used, so a stream that never has more than one read in flight holds one pair.
struct UplinkBuffers {
  UplinkBuffers(std::size_t slots, std::size_t read_bytes, std::size_t sealed_bytes)
      : reads(slots), sealed(slots), read_bytes_(read_bytes), sealed_bytes_(sealed_bytes) {}
  std::vector<std::uint8_t>& read_buffer(std::size_t slot) {
    if (sealed[slot].empty()) {
      reads[slot].resize(read_bytes_);
      sealed[slot].resize(sealed_bytes_);
    }
    return reads[slot];
  }
  std::vector<std::vector<std::uint8_t>> reads;
  std::vector<std::vector<std::uint8_t>> sealed;
  // Set by the first send of the stream that fails: its later reads are dropped unsent.
  std::atomic<bool> failed{false};
  // Reads taken from the local client and not yet handed to the socket. The local client is
  // told of a clean end only when none is left and none failed.
  std::atomic<std::size_t> unsent{0};

 private:
  std::size_t read_bytes_;
  std::size_t sealed_bytes_;
};

// One read of a stream (or one close), cut into frames.
struct UplinkJob {
  std::shared_ptr<UplinkBuffers> buffers;
  OutcomeSender done;
  std::size_t slot = 0;
  std::uint32_t stream_id = 0;
  std::uint8_t kind = FRAME_DATA;
  ByteView payload;
  // Filled in by the uplink.
  std::uint64_t ticket = 0;
  std::uint64_t counter = 0;  // the first of `frames` counters drawn for the job
  std::size_t frames = 0;
  std::optional<std::string> failure;  // the counters ran out, or a piece could not be sealed
  FrameRun run;
  std::size_t sent = 0;
};

// Every frame of the tunnel goes through here. A job's counters are drawn and the job numbered
// under one lock, so numbers and counters rise together; jobs are sealed in turn by at most two
// sealers on the runtime's threads, and handed to the socket strictly in number order by the
// thread that finds the next one ready (no thread waits for another). So the sealing of one
// stream's reads runs on several cores, while frames still leave in the order of their
// counters: every stream's bytes stay in order, and no frame reaches the appliance's replay
// window after frames far beyond it.
class Uplink : public std::enable_shared_from_this<Uplink> {
 public:
  Uplink(std::shared_ptr<UdpLink> link, std::shared_ptr<TunnelStatusCell> status, const Key32& key,
         IoExecutor ex, const TunnelOptions& options)
      : link_(link),
        status_(std::move(status)),
        key_(key),
        ex_(ex),
        path_(std::move(link)),
        pacer_(options.uplink_rate, options.uplink_burst),
        pace_timer_(ex) {}
  ~Uplink() { crypto::wipe(key_.data(), key_.size()); }
  Uplink(const Uplink&) = delete;
  Uplink& operator=(const Uplink&) = delete;

  // The outcome goes to the job's sender once its frames are sent or have failed.
  void submit(std::unique_ptr<UplinkJob> job) {
    const std::size_t pieces =
        std::max<std::size_t>(1, (job->payload.size() + kMaxPayload - 1) / kMaxPayload);
    job->run = FrameRun{job->buffers->sealed[job->slot].data(), 0, 0};
    bool start_sealer = false;
    {
      std::lock_guard lock(mutex_);
      const auto [first, drawn] = counter_.draw_run(pieces);
      job->counter = first;
      job->frames = static_cast<std::size_t>(drawn);
      job->ticket = next_ticket_++;
      if (job->frames < pieces) job->failure = std::string(kCounterExhausted);
      unsealed_.push_back(std::move(job));
      if (sealers_ < kSealers) {
        ++sealers_;
        start_sealer = true;
      }
    }
    if (start_sealer) asio::post(ex_, [self = shared_from_this()] { self->seal_queued(); });
  }

 private:
  // Sealers at once. Each takes queued jobs until none is left, so a stream that keeps the
  // uplink busy wakes a runtime thread only when a sealer starts, not for every read (on a
  // virtual machine the wake-up of an idle thread costs about what sealing a read does). Two
  // seal faster than the loopback carries; more only wait for the uplink's lock and each
  // other's frames (500 MB through the tunnel: 0.37-0.41 s with two, 0.46-0.53 with three,
  // 0.62-0.69 with eight, 0.63-0.79 with one).
  static constexpr std::size_t kSealers = 2;

  void seal_queued() {
    for (;;) {
      std::unique_ptr<UplinkJob> job;
      {
        std::lock_guard lock(mutex_);
        if (unsealed_.empty()) {
          --sealers_;
          return;
        }
        job = std::move(unsealed_.front());
        unsealed_.pop_front();
      }
      seal(*job);
      ready(std::move(job));
    }
  }

  // A piece that cannot be sealed ends the run: the pieces before it are still sent.
  void seal(UplinkJob& job) const {
    std::uint8_t* out = job.buffers->sealed[job.slot].data();
    for (std::size_t i = 0; i < job.frames; ++i) {
      const std::size_t at = i * kMaxPayload;
      const auto piece = job.payload.subspan(std::min(at, job.payload.size()),
                                             std::min(kMaxPayload, job.payload.size() - at));
      auto frame = seal_frame_into(key_, job.kind, job.stream_id, job.counter + i, piece,
                                   out + i * kMaxFrame);
      if (!frame) {
        job.failure = std::move(frame.error());
        break;
      }
      job.run.count = i + 1;
      job.run.last_size = piece.size() + FRAME_OVERHEAD;
    }
  }

  void ready(std::unique_ptr<UplinkJob> job) {
    {
      std::lock_guard lock(mutex_);
      ready_.emplace(job->ticket, std::move(job));
      if (sending_) return;
      sending_ = true;
    }
    drain();
  }

  // Sends ready jobs in number order until the next one is not sealed yet, or waits for room
  // when the socket's send buffer is full. Only one thread drains at a time (`sending_`).
  void drain() {
    for (;;) {
      if (!current_) {
        std::lock_guard lock(mutex_);
        const auto next = ready_.find(next_send_);
        if (next == ready_.end()) {
          sending_ = false;
          return;
        }
        current_ = std::move(next->second);
        ready_.erase(next);
        ++next_send_;
      }
      UplinkJob& job = *current_;
      if (job.buffers->failed.load(std::memory_order_relaxed)) {
        finish(fail("dropped after a failed send"));
        continue;
      }
      std::size_t upto = job.run.count;
      if (pacer_.limited()) {
        const auto now = SendPacer::Clock::now();
        const std::size_t allowance = pacer_.allowance(now);
        std::size_t frames = allowance / kMaxFrame;
        // A short next frame goes once the allowance covers it, not only a whole one: its
        // ready time is already past, so waiting for it would wake the timer at once, again.
        if (frames == 0 && job.sent < job.run.count && allowance >= job.run.size_of(job.sent)) {
          frames = 1;
        }
        if (frames == 0 && job.sent < job.run.count) {
          wait_for_pace(pacer_.ready_at(job.run.size_of(job.sent)));
          return;
        }
        upto = std::min(upto, job.sent + frames);
      }
      const std::size_t before = job.sent;
      auto sent = path_.try_send(job.run, job.sent, upto);
      pacer_.spend(job.run.bytes(before, job.sent));
      if (!sent) {
        wait_for_room();
        return;
      }
      if (*sent && job.sent < job.run.count) continue;  // the rest when the pace allows
      if (*sent && job.failure) *sent = fail(*job.failure);
      finish(std::move(*sent));
    }
  }

  void wait_for_pace(SendPacer::Clock::time_point at) {
    pace_timer_.expires_at(at);
    pace_timer_.async_wait([self = shared_from_this()](const error_code&) { self->drain(); });
  }

  void wait_for_room() {
    if (!waiter_) {
      const int dup_fd = ::dup(link_->fd);
      if (dup_fd < 0) {
        finish(fail("UDP send: " + system_message(errno)));
        drain();
        return;
      }
      waiter_.emplace(ex_, dup_fd);
    }
    waiter_->async_wait(asio::posix::descriptor_base::wait_write,
                        [self = shared_from_this()](const error_code& ec) {
                          if (ec) self->finish(fail("UDP send: " + ec.message()));
                          self->drain();
                        });
  }

  void finish(SendResult result) {
    std::unique_ptr<UplinkJob> job = std::move(current_);
    if (!result) {
      job->buffers->failed.store(true, std::memory_order_relaxed);
      if (job->kind == FRAME_DATA) status_->take_back_sent(job->payload.size());
    }
    job->buffers->unsent.fetch_sub(1, std::memory_order_acq_rel);
    job->done.send(UplinkOutcome{job->slot, std::move(result)});
  }

  std::shared_ptr<UdpLink> link_;
  std::shared_ptr<TunnelStatusCell> status_;
  Key32 key_;
  IoExecutor ex_;
  std::mutex mutex_;
  FrameCounter counter_;
  std::uint64_t next_ticket_ = 0;
  std::uint64_t next_send_ = 0;
  std::map<std::uint64_t, std::unique_ptr<UplinkJob>> ready_;
  std::deque<std::unique_ptr<UplinkJob>> unsealed_;
  std::size_t sealers_ = 0;
  bool sending_ = false;
  // Used only by the draining thread.
  std::unique_ptr<UplinkJob> current_;
  SendPath path_;
  SendPacer pacer_;
  asio::steady_timer pace_timer_;
  std::optional<asio::posix::stream_descriptor> waiter_;
};

// ---- one running tunnel

struct TunnelSession {
  TunnelSession(std::shared_ptr<UdpLink> s, std::shared_ptr<TunnelStatusCell> st, const Key32& up,
                const TunnelOptions& options, Clock& c, IoExecutor ex)
      : socket(s),
        status(st),
        uplink(std::make_shared<Uplink>(std::move(s), st, up, ex, options)),
        streams(st, options.loss_grace, options.stream_queue_limit),
        clock(c) {}

  std::shared_ptr<UdpLink> socket;
  std::shared_ptr<TunnelStatusCell> status;
  // Holds the uplink key and the frame counter.
  std::shared_ptr<Uplink> uplink;
  StreamTable streams;
  StreamIdCounter next_stream_id;
  Clock& clock;
};

// Fires once the listener has let go of its port (or was never started).
struct ListenerLatch {
  CancellationToken closed;
  ~ListenerLatch() { closed.cancel(); }
};

// When the tunnel's tasks end by themselves, the tunnel is down: the status stops reading
// running (unless a newer start owns it by now) and the remaining tasks are told to stop.
struct TunnelLife {
  TunnelLife(std::uint64_t i, std::shared_ptr<TunnelStatusCell> st, StopSender s)
      : id(i), status(std::move(st)), stop(std::move(s)) {}
  void ended_by_itself() {
    if (ended.exchange(true)) return;
    status->update([&](TunnelStatus& s, std::uint64_t& running) {
      if (running != id) return;
      s.is_running = false;
      s.local_proxy_addr.reset();
      s.connected_since.reset();
      running = 0;
    });
    stop.send();
  }
  const std::uint64_t id;
  std::shared_ptr<TunnelStatusCell> status;
  StopSender stop;
  std::atomic<bool> ended{false};
};

bool is_aborted(const error_code& ec) { return ec == asio::error::operation_aborted; }

// Pumps and loops end quietly when cancelled; anything else that escapes is logged, and the
// task still ends normally so that the race it is part of completes.
Task<void> guarded(Task<void> task) {
  try {
    co_await std::move(task);
  } catch (const boost::system::system_error& e) {
    if (!is_aborted(e.code())) log::error(kLogTarget, std::string("[tunnel] ") + e.what());
  } catch (const std::exception& e) {
    log::error(kLogTarget, std::string("[tunnel] ") + e.what());
  }
}

// Each task group on a strand of its own, so that the races inside a group never run on two
// threads at once while different groups do.
void spawn(const IoExecutor& ex, Task<void> task) {
  asio::co_spawn(asio::make_strand(ex), guarded(std::move(task)), asio::detached);
}

// One frame with a short payload (a close), sent through the uplink; waits until it is out.
Task<SendResult> send_tunnel_frame(TunnelSession& s, std::uint32_t stream_id, std::uint8_t kind,
                                   ByteView payload) {
  auto [tx, rx] = base::async::unbounded_channel<UplinkOutcome>();
  auto job = std::make_unique<UplinkJob>();
  job->buffers = std::make_shared<UplinkBuffers>(1, 0, payload.size() + FRAME_OVERHEAD);
  job->buffers->read_buffer(0);
  job->buffers->unsent.fetch_add(1, std::memory_order_relaxed);
  job->done = tx;
  job->stream_id = stream_id;
  job->kind = kind;
  job->payload = payload;
  s.uplink->submit(std::move(job));
  tx.reset();
  auto outcome = co_await rx.recv();
  if (!outcome) co_return fail("UDP send: the tunnel is gone");
  co_return std::move(outcome->result);
}

// Reads in a row taken straight from the socket before one goes through the runtime again, so
// that a client that never pauses still lets the pump see a stop.
constexpr int kReadsInARow = 16;

// One read from the local client. Bytes that are waiting already are taken at once: a trip
// through the runtime (a wake-up on another thread) for every read would cost more than the
// read's sealing and sending.
Task<std::pair<error_code, std::size_t>> read_local(tcp::socket& conn,
                                                    std::vector<std::uint8_t>& buf, int& in_a_row) {
  if (in_a_row < kReadsInARow) {
    error_code ec;
    // Set once: every call is a system call of its own.
    if (!conn.non_blocking()) conn.non_blocking(true, ec);
    const std::size_t n = ec ? 0 : conn.read_some(asio::buffer(buf), ec);
    if (ec != asio::error::would_block && ec != asio::error::try_again) {
      ++in_a_row;
      co_return std::pair{ec, n};
    }
  }
  in_a_row = 0;
  auto [ec, n] =
      co_await conn.async_read_some(asio::buffer(buf), asio::as_tuple(asio::use_awaitable));
  co_return std::pair{ec, n};
}

// Reads of one stream that may be on their way to the socket at once: while some are sealed and
// sent, the pump reads the next. Enough to ride out a sealer's or the socket's wait for a
// thread: 4 in flight moved 500 MB in 0.61-0.69 s, 8 in 0.42-0.46 s, 16 in 0.39-0.41 s. A slot's
// buffers (128 KiB) are made only when a stream first has that many reads out at once.
constexpr std::size_t kReadsInFlight = 16;

std::shared_ptr<UplinkBuffers> stream_uplink_buffers() {
  return std::make_shared<UplinkBuffers>(kReadsInFlight, kBufferSize, kReadFrames * kMaxFrame);
}

Task<void> pump_tcp_to_tunnel(std::shared_ptr<tcp::socket> conn, std::shared_ptr<TunnelSession> s,
                              std::uint32_t id, std::shared_ptr<UplinkBuffers> buffers) {
  auto [done_tx, done_rx] = base::async::unbounded_channel<UplinkOutcome>();
  std::vector<std::size_t> free_slots;
  for (std::size_t i = kReadsInFlight; i > 0; --i) free_slots.push_back(i - 1);
  // A sent read gives its slot back; a failed one ends the pump.
  const auto take = [&](UplinkOutcome& o) {
    if (!o.result) {
      log::warn(kLogTarget, "[tunnel] " + o.result.error());
      return false;
    }
    free_slots.push_back(o.slot);
    return true;
  };
  int in_a_row = 0;
  for (;;) {
    while (auto o = done_rx.try_recv()) {
      if (!take(*o)) co_return;
    }
    if (free_slots.empty()) {
      auto o = co_await done_rx.recv();
      if (!o || !take(*o)) co_return;
      continue;
    }
    const std::size_t slot = free_slots.back();
    auto [ec, n] = co_await read_local(*conn, buffers->read_buffer(slot), in_a_row);
    if (ec == asio::error::eof) {
      // The stream ends once everything read has gone out, so that the local client's clean
      // end means its bytes left this machine.
      while (free_slots.size() < kReadsInFlight) {
        auto o = co_await done_rx.recv();
        if (!o || !take(*o)) co_return;
      }
      co_return;
    }
    if (is_aborted(ec)) co_return;
    if (ec) {
      log::warn(kLogTarget, "[tunnel] TCP read error: " + ec.message());
      co_return;
    }
    if (n == 0) continue;
    free_slots.pop_back();
    // Counted before sending (the echo of the last piece can reach the client first), and
    // taken back by the uplink if the read is not sent whole.
    s->status->add_sent(n);
    auto job = std::make_unique<UplinkJob>();
    job->buffers = buffers;
    job->done = done_tx;
    job->slot = slot;
    job->stream_id = id;
    job->kind = FRAME_DATA;
    job->payload = ByteView(buffers->reads[slot].data(), n);
    buffers->unsent.fetch_add(1, std::memory_order_relaxed);
    s->uplink->submit(std::move(job));
  }
}

// Releasing the write side shuts the send direction down (a FIN to the local client), or resets
// the connection when the stream lost data in either direction: a frame from the appliance, or
// bytes of the local client that were not all handed to the socket.
struct WriteSide {
  tcp::socket& socket;
  const UplinkBuffers& uplink;
  bool reset = false;
  ~WriteSide() {
    error_code ec;
    if (reset || uplink.failed.load(std::memory_order_relaxed) ||
        uplink.unsent.load(std::memory_order_acquire) > 0) {
      socket.set_option(asio::socket_base::linger(true, 0), ec);
      socket.close(ec);
    } else {
      socket.shutdown(tcp::socket::shutdown_send, ec);
    }
  }
};

Task<void> pump_tunnel_to_tcp(std::shared_ptr<tcp::socket> conn, StreamReceiver rx,
                              std::shared_ptr<StreamBacklog> backlog,
                              std::shared_ptr<const UplinkBuffers> uplink) {
  WriteSide side{*conn, *uplink};
  std::vector<Bytes> held;
  std::vector<asio::const_buffer> buffers;
  for (;;) {
    auto item = co_await rx.recv();
    if (!item) co_return;
    if (item->broken) {
      side.reset = true;
      co_return;
    }
    // Payloads already queued go out in one write, in order.
    held.clear();
    std::size_t total = item->payload.size();
    held.push_back(std::move(item->payload));
    bool broken = false;
    while (total < kBufferSize) {
      auto more = rx.try_recv();
      if (!more) break;
      if (more->broken) {
        broken = true;
        break;
      }
      total += more->payload.size();
      held.push_back(std::move(more->payload));
    }
    if (total > 0) {
      buffers.clear();
      for (const auto& b : held) {
        if (!b.empty()) buffers.emplace_back(b.data(), b.size());
      }
      auto [ec, n] =
          co_await asio::async_write(*conn, buffers, asio::as_tuple(asio::use_awaitable));
      if (is_aborted(ec)) co_return;
      if (ec) {
        log::warn(kLogTarget, "[tunnel] TCP write error: " + ec.message());
        co_return;
      }
      backlog->fetch_sub(total, std::memory_order_relaxed);
    }
    if (broken) {
      side.reset = true;
      co_return;
    }
  }
}

Task<void> run_proxy_connection(tcp::socket socket, std::shared_ptr<TunnelSession> s,
                                StopReceiver stop) {
  const auto id = s->next_stream_id.draw();
  if (!id) {
    error_code ec;
    socket.close(ec);
    log::warn(kLogTarget, "[tunnel] Proxy connection error: " + std::string(kStreamIdsExhausted));
    co_return;
  }
  auto [tx, rx] = base::async::unbounded_channel<StreamItem>();
  auto backlog = std::make_shared<StreamBacklog>(0);
  s->streams.insert(*id, std::move(tx), backlog);
  {
    auto conn = std::make_shared<tcp::socket>(std::move(socket));
    auto uplink = stream_uplink_buffers();
    co_await base::async::first_to_end(
        guarded(pump_tcp_to_tunnel(conn, s, *id, uplink)),
        guarded(pump_tunnel_to_tcp(conn, std::move(rx), std::move(backlog), uplink)), stop.fired());
  }
  s->streams.remove(*id);
  (void)co_await send_tunnel_frame(*s, *id, FRAME_CLOSE, {});
}

// Errors after which the listening socket cannot accept anything any more.
bool listener_unusable(const error_code& ec) {
  return ec == asio::error::bad_descriptor || ec == asio::error::invalid_argument ||
         ec == asio::error::not_socket || ec == asio::error::operation_not_supported ||
         is_aborted(ec);
}

Task<void> run_proxy_listener(tcp::acceptor acceptor, StopReceiver stop,
                              std::shared_ptr<TunnelSession> s, StopSender stop_handle,
                              CancellationToken reader, std::shared_ptr<ListenerLatch> latch,
                              std::shared_ptr<TunnelLife> life, IoExecutor ex) {
  for (;;) {
    std::optional<std::tuple<error_code, tcp::socket>> accepted;
    const std::size_t first = co_await base::async::first_to_end(
        base::async::keep_result(acceptor.async_accept(asio::as_tuple(asio::use_awaitable)),
                                 accepted),
        stop.fired());
    // A client that keeps connecting keeps the accept ready, so the stop is checked as well.
    if (first == 1 || stop.has_fired()) {
      log::info(kLogTarget, "[tunnel] Shutdown signal received");
      break;
    }
    auto [ec, conn] = std::move(*accepted);
    if (ec) {
      log::error(kLogTarget, "[tunnel] Accept error: " + ec.message());
      if (listener_unusable(ec)) {
        life->ended_by_itself();
        break;
      }
      continue;
    }
    error_code pec;
    const auto peer = conn.remote_endpoint(pec);
    log::info(kLogTarget, "[tunnel] New proxy connection from " +
                              (pec ? std::string("unknown") : endpoint_text(peer)));
    spawn(ex, run_proxy_connection(std::move(conn), s, stop_handle.subscribe()));
  }
  reader.cancel();
  error_code ec;
  acceptor.close(ec);
  latch.reset();
}

Task<void> run_tunnel_keepalive(StopReceiver stop, std::shared_ptr<UdpLink> link, Clock& clock) {
  for (;;) {
    const std::size_t first =
        co_await base::async::first_to_end(clock.sleep_for(kKeepaliveInterval), stop.fired());
    if (first == 1) co_return;
    const std::uint8_t byte = KEEPALIVE_BYTE;
    (void)::send(link->fd, &byte, 1, MSG_DONTWAIT | MSG_NOSIGNAL);
  }
}

// Returns only when the socket can no longer receive.
Task<void> reader_loop(const Key32& downlink, std::shared_ptr<TunnelSession> s) {
  std::vector<std::uint8_t> buf(kBufferSize);
  ReplayWindow window;
  const DatagramHandlers handlers{[&] { return s->streams.next_deadline(); },
                                  [&](Clock::TimePoint now) { s->streams.expire(now); },
                                  [&](ByteView datagram) {
                                    const ReplayWindow before = window;
                                    auto frame = open_frame(downlink, window, datagram);
                                    if (frame)
                                      s->streams.on_frame(std::move(*frame), before, window,
                                                          s->clock.now());
                                  }};
  co_await read_datagrams(s->socket->socket, s->clock, buf, handlers);
}

Task<void> run_tunnel_reader(Key32 downlink, std::shared_ptr<TunnelSession> s,
                             CancellationToken cancel, std::shared_ptr<TunnelLife> life) {
  const std::size_t first =
      co_await base::async::first_to_end(guarded(reader_loop(downlink, s)), cancel.cancelled());
  crypto::wipe(downlink.data(), downlink.size());
  if (first == 0) life->ended_by_itself();
}

Task<tl::expected<Key32, std::string>> run_key_exchange(udp::socket& socket, const Key32& shared,
                                                        const HandshakeDatagram& init,
                                                        Clock& clock) {
  const auto deadline = clock.now() + kExchangeDeadline;
  std::vector<std::uint8_t> buf(kExchangeBufferSize);
  for (;;) {
    auto [sec, sent] =
        co_await socket.async_send(asio::buffer(init), asio::as_tuple(asio::use_awaitable));
    if (sec) co_return fail("Failed to send key exchange: " + sec.message());
    const auto limit = std::min(clock.now() + kExchangeRetry, deadline);
    for (;;) {
      std::optional<std::tuple<error_code, std::size_t>> received;
      const std::size_t first = co_await base::async::first_to_end(
          base::async::keep_result(
              socket.async_receive(asio::buffer(buf), asio::as_tuple(asio::use_awaitable)),
              received),
          clock.sleep_until(limit));
      if (first == 1) break;
      auto [ec, n] = *received;
      if (ec) continue;
      const HandshakeReply reply = check_handshake_reply(shared, init, ByteView(buf.data(), n));
      if (const auto* ok = std::get_if<HandshakeAccepted>(&reply)) co_return ok->appliance_random;
      if (std::holds_alternative<HandshakeOldAppliance>(reply)) co_return fail(kOldAppliance);
      if (const auto* v = std::get_if<HandshakeVersionMismatch>(&reply)) {
        co_return fail(fmt::format(
            "Il Kelvo usa il collegamento remoto v{}, l'app la v{}: aggiorna {} per collegarti da "
            "fuori ufficio.",
            v->version, TUNNEL_PROTOCOL_VERSION, v->version < 3 ? "il Kelvo" : "l'app"));
      }
    }
    if (clock.now() >= deadline) co_return fail(kExchangeTimeout);
  }
}

// Takes the running tunnel's sender out of the manager, fires it and marks the status stopped.
// Gives the latch of that tunnel's listener.
std::optional<CancellationToken> fire_stop(TunnelManager& m) {
  std::optional<RunningTunnel> running;
  {
    std::lock_guard lock(m.state().stop_mutex);
    running.swap(m.state().stop_signal);
    if (running) running->sender.send();
  }
  m.status()->update([](TunnelStatus& s, std::uint64_t& owner) {
    s.is_running = false;
    s.local_proxy_addr.reset();
    s.connected_since.reset();
    owner = 0;
  });
  if (!running) return std::nullopt;
  return running->listener_closed;
}

struct Wiped {
  Key32 key{};
  ~Wiped() { crypto::wipe(key.data(), key.size()); }
};

}  // namespace

Task<void> stop_tunnel(TunnelManager& manager) {
  fire_stop(manager);
  co_return;
}

namespace {

Task<Result> start_on_strand(TunnelManager& manager) {
  TunnelManagerState& state = manager.state();
  auto serial = co_await state.start_serial.lock();

  // A restart binds the same port again, so the old listener must have closed it first.
  if (auto closed = fire_stop(manager)) co_await closed->cancelled();

  auto config = manager.read_tunnel_config();
  if (!config) co_return fail(kNotConfigured);
  struct WipeText {
    std::string& s;
    ~WipeText() { crypto::wipe(s.data(), s.size()); }
  } wipe_private{config->private_key};
  if (!config->peer_public_key) co_return fail(kNoPeerKey);
  if (!config->peer_endpoint) co_return fail(kNoPeerEndpoint);

  Wiped shared;
  Key32 client_public{};
  {
    Wiped priv;
    auto decoded = decode_key32(config->private_key, "private key");
    if (!decoded) co_return tl::unexpected(std::move(decoded.error()));
    priv.key = *decoded;
    crypto::wipe(decoded->data(), decoded->size());
    auto peer = decode_key32(*config->peer_public_key, "peer public key");
    if (!peer) co_return tl::unexpected(std::move(peer.error()));
    auto secret = crypto::x25519(priv.key, *peer);
    if (!secret) co_return fail("Invalid peer public key: " + secret.error());
    shared.key = *secret;
    crypto::wipe(secret->data(), secret->size());
    client_public = crypto::x25519_public(priv.key);
  }

  const IoExecutor ex = manager.io().get_executor();
  udp::socket socket(ex);
  error_code ec;
  socket.open(udp::v4(), ec);
  if (!ec) socket.bind(udp::endpoint(udp::v4(), 0), ec);
  if (ec) co_return fail("Failed to bind UDP socket: " + ec.message());
  enlarge_buffers(socket.native_handle(), manager.options().udp_buffer_bytes);

  const auto endpoint = parse_socket_address(*config->peer_endpoint);
  if (!endpoint) co_return fail("Invalid peer endpoint: " + std::string(kBadEndpointSyntax));
  socket.connect(*endpoint, ec);
  if (ec) co_return fail("Failed to connect to peer: " + ec.message());

  Wiped client_random;
  try {
    std::string raw = base::random_bytes(client_random.key.size());
    std::memcpy(client_random.key.data(), raw.data(), raw.size());
  } catch (const std::exception& e) {
    co_return fail(std::string("random: ") + e.what());
  }
  const HandshakeDatagram init = build_handshake_init(shared.key, client_public, client_random.key);

  Clock& clock = manager.clock();
  auto exchanged = co_await run_key_exchange(socket, shared.key, init, clock);
  if (!exchanged) co_return tl::unexpected(std::move(exchanged.error()));
  SessionKeys keys = derive_session_keys(shared.key, client_random.key, *exchanged);
  struct WipeKeys {
    SessionKeys& k;
    ~WipeKeys() {
      crypto::wipe(k.uplink_key.data(), k.uplink_key.size());
      crypto::wipe(k.downlink_key.data(), k.downlink_key.size());
    }
  } wipe_keys{keys};
  log::info(kLogTarget, "[tunnel] Key exchange completed with server");

  auto link = std::make_shared<UdpLink>(std::move(socket));
  StopSender stop;
  auto latch = std::make_shared<ListenerLatch>();
  {
    std::lock_guard lock(state.stop_mutex);
    state.stop_signal = RunningTunnel{stop, latch->closed};
  }
  auto session = std::make_shared<TunnelSession>(link, manager.status(), keys.uplink_key,
                                                 manager.options(), clock, ex);

  const std::uint16_t port = config->local_proxy_port;
  tcp::acceptor acceptor(ex);
  const tcp::endpoint local(asio::ip::address_v4::loopback(), port);
  acceptor.open(local.protocol(), ec);
  if (!ec) acceptor.set_option(tcp::acceptor::reuse_address(true), ec);
  if (!ec) acceptor.bind(local, ec);
  if (!ec) acceptor.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) co_return fail(fmt::format("Failed to bind proxy on port {}: {}", port, ec.message()));
  const auto bound = acceptor.local_endpoint(ec);
  if (ec) co_return fail("Failed to get local addr: " + ec.message());
  const std::string address = endpoint_text(bound);

  const std::uint64_t id = state.next_tunnel_id++;
  manager.status()->update([&](TunnelStatus& s, std::uint64_t& owner) {
    s.is_running = true;
    s.local_proxy_addr = address;
    s.peer_endpoint = *config->peer_endpoint;
    s.connected_since = tunnel_time_now();
    s.last_handshake = tunnel_time_now();
    owner = id;
  });

  auto life = std::make_shared<TunnelLife>(id, manager.status(), stop);
  CancellationToken reader_cancel;
  spawn(ex, run_tunnel_reader(keys.downlink_key, session, reader_cancel, life));
  spawn(ex, run_proxy_listener(std::move(acceptor), stop.subscribe(), session, stop, reader_cancel,
                               std::move(latch), life, ex));
  spawn(ex, run_tunnel_keepalive(stop.subscribe(), link, clock));
  co_return address;
}

}  // namespace

Task<Result> start_tunnel(TunnelManager& manager) {
  // The key exchange races a receive against a timer, and the two sides of such a race must
  // never run on two threads at once: the start runs on a strand of its own, whatever executor
  // the caller is on.
  // (Named first: g++ 12 destroys a class temporary passed to a plain function inside a
  // co_await expression twice.)
  auto start = start_on_strand(manager);
  co_return co_await asio::co_spawn(asio::make_strand(manager.io().get_executor()),
                                    std::move(start), asio::use_awaitable);
}

}  // namespace orvik::connectivity
