// The tunnel end to end against the scripted appliance on loopback: key exchange, the local
// proxy, bulk data, replayed, reordered and lost frames, stop and restart.
#include <dirent.h>
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include <future>
#include <set>

#include "base/async/clock.hpp"
#include "base/crypto.hpp"
#include "base/log.hpp"
#include "connectivity/tunnel.hpp"
#include "connectivity/tunnel_protocol.hpp"
#include "tunnel_peer.hpp"

namespace orvik::connectivity {
namespace {

using namespace std::chrono_literals;
using namespace testing;
using Result = tl::expected<std::string, std::string>;

// The three escaped bytes are a dash in UTF-8. The space after \x94 ends the escape; a hex digit
// there would be read as part of it.
constexpr const char* kTimeoutText = "Key exchange timeout \xE2\x80\x94 server not responding";
constexpr const char* kOldText =
    "Il Kelvo usa una versione vecchia del collegamento remoto: aggiornalo per collegarti da "
    "fuori ufficio.";

// Polls a condition for up to `limit` of real time (long: a loaded machine is slow, not stuck).
bool eventually(const std::function<bool()>& pred, std::chrono::milliseconds limit = 30s) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (!pred()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(2ms);
  }
  return true;
}

// One of our own IPv4 sockets, found among the process's descriptors.
int find_socket(int type, const std::function<bool(const sockaddr_in&, const sockaddr_in&)>& match,
                bool listening = false) {
  // Walks the numbers in /proc/self/fd and keeps the last socket that match accepts, or -1. The
  // descriptor still belongs to the tunnel, so a caller may query it or shut it down but must not
  // close it.
  DIR* dir = ::opendir("/proc/self/fd");
  int found = -1;
  while (dirent* e = ::readdir(dir)) {
    const int fd = std::atoi(e->d_name);
    sockaddr_in local{}, remote{};
    socklen_t len = sizeof local;
    int got_type = 0, accepting = 0;
    socklen_t optlen = sizeof got_type;
    // Descriptors that are not sockets fail in getsockname and drop out here, among them the one
    // opendir itself holds.
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &len) != 0 ||
        local.sin_family != AF_INET ||
        ::getsockopt(fd, SOL_SOCKET, SO_TYPE, &got_type, &optlen) != 0 || got_type != type) {
      continue;
    }
    optlen = sizeof accepting;
    ::getsockopt(fd, SOL_SOCKET, SO_ACCEPTCONN, &accepting, &optlen);
    // An accepted connection has the same local port as its listener, so the port alone would not
    // tell them apart.
    if (listening != (accepting != 0)) continue;
    len = sizeof remote;
    if (!listening) ::getpeername(fd, reinterpret_cast<sockaddr*>(&remote), &len);
    if (match(local, remote)) found = fd;
  }
  ::closedir(dir);
  return found;
}

// Gives each test a manager, an echo server and a manual clock. Starts and stops run as coroutines
// on the shared runtime while the test thread waits for their futures; the manual clock moves only
// by clock.advance. The usual order is to create a peer, store a config, start, and connect to the
// address that start returns. A peer is a local of the test body, so it is gone before TearDown
// stops a tunnel that still runs.
class TunnelSessionTest : public ::testing::Test {
 protected:
  void SetUp() override {
    base::log::set_min_level(base::log::Level::Info);
    // Lines come from the runtime's threads as well, hence the lock, which log_count takes too.
    base::log::set_sink_for_tests([this](std::string_view line) {
      std::lock_guard lock(log_mutex_);
      log_.emplace_back(line);
    });
  }
  void TearDown() override {
    // Stop comes first, while the sink can still take its lines. Then the sink goes, because it
    // holds this and the log is about to be destroyed.
    stop();
    base::log::set_sink_for_tests({});
    base::log::set_min_level(base::log::Level::Warn);
  }

  TunnelConfig config_for(const FakeAppliance& peer, std::uint16_t port = 0) {
    return config_for(peer.endpoint(), peer.public_key, port);
  }
  TunnelConfig config_for(const std::string& endpoint, const std::string& peer_key,
                          std::uint16_t port = 0) {
    // Every config has a key pair of its own. Port 0 lets the system choose a free one, which the
    // address returned by start then tells.
    const TunnelKeypair kp = generate_tunnel_keypair();
    TunnelConfig c;
    c.local_proxy_port = port;
    c.private_key = kp.private_key;
    c.public_key = kp.public_key;
    c.peer_public_key = peer_key;
    c.peer_endpoint = endpoint;
    c.auth_server_url = "http://127.0.0.1:1";
    c.organization_id = "org";
    c.auth_token = "token";
    return c;
  }

  std::future<Result> start_async() {
    // The coroutine holds a reference to *manager, so manager must not be replaced before the
    // future is ready.
    return boost::asio::co_spawn(base::async::Runtime::shared().executor(), start_tunnel(*manager),
                                 boost::asio::use_future);
  }
  // Blocks until the start ends. With a peer that gives no final answer use start_until_timeout:
  // here nobody would move the manual clock, and get() would not return.
  Result start() { return start_async().get(); }
  void stop() {
    boost::asio::co_spawn(base::async::Runtime::shared().executor(), stop_tunnel(*manager),
                          boost::asio::use_future)
        .get();
  }
  // Runs a start through a key exchange that gets no accepted reply: one second of manual time
  // after each INIT has reached the peer, ten times.
  Result start_until_timeout(FakeAppliance& peer) {
    // The peer's events pile up over several starts, so INITs are counted from here.
    const std::size_t before = peer.events("init").size();
    auto f = start_async();
    for (std::size_t i = 1; i <= 10; ++i) {
      peer.wait_count("init", before + i);
      // The INIT can be seen before the tunnel sleeps on the clock. Advancing too early would let
      // it set its timer from the later time, and the ten rounds could fall short of the deadline.
      if (!clock.wait_for_sleepers(1)) break;
      if (f.wait_for(0s) == std::future_status::ready) break;
      clock.advance(1s);
    }
    return f.get();
  }

  std::size_t log_count(std::string_view part) {
    std::lock_guard lock(log_mutex_);
    std::size_t n = 0;
    for (const auto& l : log_) n += l.find(part) != std::string::npos;
    return n;
  }

  EchoServer echo;
  // Tasks of a stopped tunnel may still be ending when the test is over; they hold the clock,
  // so every test's clock is kept until the process ends.
  static base::async::ManualClock& new_clock() {
    static std::mutex m;
    static std::vector<std::unique_ptr<base::async::ManualClock>> kept;
    std::lock_guard lock(m);
    // The vector may grow while a reference from an earlier call is in use; that moves the
    // unique_ptrs, not the clocks.
    return *kept.emplace_back(std::make_unique<base::async::ManualClock>());
  }
  base::async::ManualClock& clock = new_clock();
  // Tests that need other limits put a new manager here before they store a config, as the config
  // lives in the manager.
  std::unique_ptr<TunnelManager> manager =
      std::make_unique<TunnelManager>(TunnelOptions{.clock = &clock});

 private:
  std::mutex log_mutex_;
  std::vector<std::string> log_;
};

TEST_F(TunnelSessionTest, BulkTransferThroughTheProxy) {
  FakeAppliance peer(echo.port());
  manager->store_tunnel_config(config_for(peer));
  const Result address = start();
  ASSERT_TRUE(address) << address.error();

  const TunnelStatus running = manager->read_status();
  EXPECT_TRUE(running.is_running);
  EXPECT_EQ(running.local_proxy_addr, *address);
  EXPECT_EQ(address->rfind("127.0.0.1:", 0), 0u);
  EXPECT_EQ(running.peer_endpoint, peer.endpoint());
  EXPECT_TRUE(running.connected_since && running.last_handshake);
  // The UDP socket to the appliance has large buffers (the kernel reports twice the size).
  const int udp = find_socket(SOCK_DGRAM, [&](const sockaddr_in&, const sockaddr_in& remote) {
    // The tunnel's UDP socket is connected, so the port of its peer picks it out.
    return ntohs(remote.sin_port) == peer.port;
  });
  ASSERT_GE(udp, 0);
  for (int option : {SO_RCVBUF, SO_SNDBUF}) {
    int size = 0;
    socklen_t len = sizeof size;
    ::getsockopt(udp, SOL_SOCKET, option, &size, &len);
    EXPECT_GE(size, 8 * 1024 * 1024) << option;
  }

  // 50 MB in all, over four connections at once.
  constexpr std::size_t kConnections = 4;
  constexpr std::size_t kEach = 12'500'000;
  std::vector<std::string> data;
  std::vector<int> fds;
  for (std::size_t i = 0; i < kConnections; ++i) {
    // A different seed for each connection, so bytes that crossed into another stream change the
    // hash.
    data.push_back(pseudo_random(kEach, static_cast<std::uint32_t>(i + 1)));
    fds.push_back(connect_to(*address));
    ASSERT_GE(fds.back(), 0);
  }
  std::vector<EchoResult> results(kConnections);
  std::vector<std::thread> clients;
  for (std::size_t i = 0; i < kConnections; ++i) {
    clients.emplace_back([&, i] { results[i] = echo_through(fds[i], data[i]); });
  }
  for (auto& t : clients) t.join();
  // Hashes are compared as a multiset, so the test does not depend on which stream id carried
  // which data.
  std::multiset<std::string> sent_hashes;
  for (std::size_t i = 0; i < kConnections; ++i) {
    EXPECT_FALSE(results[i].reset || results[i].eof) << i;
    EXPECT_EQ(results[i].received.size(), kEach);
    EXPECT_EQ(base::sha256_hex(results[i].received), base::sha256_hex(data[i])) << i;
    sent_hashes.insert(base::sha256_hex(data[i]));
  }
  const TunnelStatus after = manager->read_status();
  // Payload bytes only, without the 33 bytes that each frame adds: 4 x 12,500,000 = 50,000,000
  // each way.
  EXPECT_EQ(after.bytes_sent, kConnections * kEach);
  EXPECT_EQ(after.bytes_received, kConnections * kEach);

  // All four clients are still connected with nothing on its way, so stop must end their streams
  // cleanly and not by a reset.
  stop();
  // Every local client sees the end of its stream, and the appliance one close per stream.
  for (int fd : fds) {
    EXPECT_TRUE(read_to_end(fd));
    ::close(fd);
  }
  const auto closes = peer.wait_count("close", kConnections);
  ASSERT_EQ(closes.size(), kConnections);
  std::set<int> ids;
  std::multiset<std::string> appliance_hashes;
  for (const Json& c : closes) {
    ids.insert(c["id"].get<int>());
    EXPECT_EQ(c["count"], 1);
    EXPECT_EQ(c["up_bytes"], kEach);
    appliance_hashes.insert(c["up_sha256"].get<std::string>());
  }
  EXPECT_EQ(ids, (std::set<int>{1, 2, 3, 4}));
  EXPECT_EQ(appliance_hashes, sent_hashes);
  const Json report = peer.report();
  EXPECT_EQ(report["uplink_missing"], 0);
  EXPECT_EQ(report["uplink_replayed"], 0);
  // Reads of four streams are sealed on several threads at once, yet frames leave in the order
  // of their counters.
  EXPECT_EQ(report["uplink_out_of_order"], 0);

  EXPECT_TRUE(eventually([&] { return connect_to(*address) < 0; }));
  EXPECT_TRUE(eventually([&] { return log_count("[tunnel] Shutdown signal received") == 1; }));
  EXPECT_EQ(log_count("[app_core::tunnel][INFO] [tunnel] Key exchange completed with server"), 1u);
  EXPECT_EQ(log_count("[tunnel] New proxy connection from 127.0.0.1:"), kConnections);

  // A stop clears what describes the running tunnel, its address and connection time, but keeps
  // the peer, the last handshake and the byte totals.
  const TunnelStatus stopped = manager->read_status();
  EXPECT_FALSE(stopped.is_running);
  EXPECT_FALSE(stopped.local_proxy_addr || stopped.connected_since);
  EXPECT_EQ(stopped.peer_endpoint, running.peer_endpoint);
  EXPECT_EQ(stopped.last_handshake, running.last_handshake);
  EXPECT_EQ(stopped.bytes_sent, after.bytes_sent);
}

TEST_F(TunnelSessionTest, KeyExchangeGivesUpAfterTenSeconds) {
  FakeAppliance peer(echo.port(), {"--mode", "silent"});
  manager->store_tunnel_config(config_for(peer));
  // start() would hang here: the peer does not answer, and only this thread moves the clock.
  auto f = start_async();
  for (int i = 1; i <= 10; ++i) {
    peer.wait_for("init", [i](const Json& e) { return e["count"] == i; });
    ASSERT_TRUE(clock.wait_for_sleepers(1));
    // Checked before each step, so an exchange that ends early fails with the second at which it
    // did.
    ASSERT_EQ(f.wait_for(0s), std::future_status::timeout) << "ended after " << i - 1 << " s";
    clock.advance(1s);
  }
  const Result r = f.get();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), kTimeoutText);
  // One INIT at 0 s and then one each second up to 9 s; the tenth step ends the wait and sends no
  // eleventh.
  EXPECT_EQ(peer.report_inits(), 10);
  EXPECT_FALSE(manager->read_status().is_running);
}

TEST_F(TunnelSessionTest, KeyExchangeReplies) {
  FakeAppliance peer(echo.port());
  manager->store_tunnel_config(config_for(peer));
  struct Case {
    const char* mode;
    std::string error;  // empty: the start succeeds
    bool times_out = false;
  };
  // The order matters: wrong-tag follows a successful start, so it also shows that a start takes
  // down the earlier tunnel even when its own exchange fails. The mismatch text depends on which
  // side is behind: v1 is below the app's v2, so the appliance is to be updated; v3 is above it,
  // so the app is.
  const Case cases[] = {
      {"old", kOldText},
      {"mismatch:1",
       "Il Kelvo usa il collegamento remoto v1, l'app la v2: aggiorna il Kelvo per collegarti da "
       "fuori ufficio."},
      {"mismatch:3",
       "Il Kelvo usa il collegamento remoto v3, l'app la v2: aggiorna l'app per collegarti da "
       "fuori ufficio."},
      {"garbage-then-accept", ""},
      // Replies that fail their checks are ignored until the deadline.
      {"wrong-tag", kTimeoutText, true},
      {"other-init", kTimeoutText, true},
      {"accept", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.mode);
    peer.command({{"cmd", "mode"}, {"mode", c.mode}});
    // Waiting for the peer to confirm the mode makes sure that the next INIT meets the new one.
    peer.wait_for("mode", [&](const Json& e) { return e["mode"] == c.mode; });
    const Result r = c.times_out ? start_until_timeout(peer) : start();
    if (c.error.empty()) {
      EXPECT_TRUE(r) << r.error();
      EXPECT_TRUE(manager->read_status().is_running);
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error(), c.error);
      EXPECT_FALSE(manager->read_status().is_running);
    }
  }
}

TEST_F(TunnelSessionTest, StartErrors) {
  EXPECT_EQ(start().error(), "Tunnel not configured");

  FakeAppliance peer(echo.port());
  const int busy = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Port 0 takes a free port, which stays taken while this socket listens; getsockname then tells
  // which one the last case must ask for.
  ASSERT_EQ(::bind(busy, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
  ASSERT_EQ(::listen(busy, 1), 0);
  socklen_t len = sizeof sa;
  ::getsockname(busy, reinterpret_cast<sockaddr*>(&sa), &len);
  const std::uint16_t busy_port = ntohs(sa.sin_port);

  using Change = std::function<void(TunnelConfig&)>;
  struct Case {
    Change change;
    std::string error;
  };
  const std::string zero_key = base::base64_encode(std::string(32, '\0'));
  // Each entry spoils a config that would otherwise work. The first drops both key and endpoint
  // and expects the key error, which fixes the order of those checks. The endpoint has to be a
  // literal address with a port: a name, a missing port and a leading zero as in .01 fail to
  // parse, while [::1]:5000 parses and fails only at the connect.
  const Case cases[] = {
      {[](TunnelConfig& c) { c.peer_public_key.reset(), c.peer_endpoint.reset(); },
       "No peer public key set"},
      {[](TunnelConfig& c) { c.peer_endpoint.reset(); }, "No peer endpoint set"},
      {[](TunnelConfig& c) { c.private_key = "abc$"; },
       "Invalid private key: Invalid symbol 36, offset 3."},
      {[](TunnelConfig& c) { c.peer_public_key = base::base64_encode(std::string(31, 'k')); },
       "peer public key must be 32 bytes"},
      {[&](TunnelConfig& c) { c.peer_public_key = zero_key; },
       "Invalid peer public key: shared secret is all zero (low-order public key)"},
      {[](TunnelConfig& c) { c.peer_endpoint = "localhost:5000"; },
       "Invalid peer endpoint: invalid socket address syntax"},
      {[](TunnelConfig& c) { c.peer_endpoint = "127.0.0.1"; },
       "Invalid peer endpoint: invalid socket address syntax"},
      {[](TunnelConfig& c) { c.peer_endpoint = "127.0.0.01:5000"; },
       "Invalid peer endpoint: invalid socket address syntax"},
      {[](TunnelConfig& c) { c.peer_endpoint = "[::1]:5000"; },
       "Failed to connect to peer: Address family not supported by protocol"},
      {[&](TunnelConfig& c) { c.local_proxy_port = busy_port; },
       "Failed to bind proxy on port " + std::to_string(busy_port) + ": Address already in use"},
  };
  for (const Case& c : cases) {
    TunnelConfig config = config_for(peer);
    c.change(config);
    manager->store_tunnel_config(config);
    const Result r = start();
    ASSERT_FALSE(r) << c.error;
    EXPECT_EQ(r.error(), c.error);
    const TunnelStatus s = manager->read_status();
    EXPECT_FALSE(s.is_running);
    EXPECT_FALSE(s.local_proxy_addr);
  }
  ::close(busy);
}

TEST_F(TunnelSessionTest, RestartBindsTheSamePortAgain) {
  FakeAppliance peer(echo.port());
  manager->store_tunnel_config(config_for(peer));
  const Result first = start();
  ASSERT_TRUE(first) << first.error();
  const auto port = static_cast<std::uint16_t>(std::stoi(first->substr(first->rfind(':') + 1)));
  TunnelConfig fixed = config_for(peer, port);
  // Storing a config does not touch the running tunnel: the transfer below still goes through the
  // first one. The new config takes effect at the next start.
  manager->store_tunnel_config(fixed);

  // Kept open into the first restart, so the port is bound again when a connection on it has only
  // just been ended.
  const int old_fd = connect_to(*first);
  const std::string hello = pseudo_random(100'000, 7);
  EXPECT_EQ(echo_through(old_fd, hello).received, hello);
  const TunnelStatus before = manager->read_status();

  // No stop in between: start ends the running tunnel itself and must have freed the port before
  // it binds.
  for (int i = 0; i < 5; ++i) {
    const Result again = start();
    ASSERT_TRUE(again) << again.error();
    EXPECT_EQ(*again, *first);
  }
  EXPECT_TRUE(read_to_end(old_fd));  // the first tunnel was stopped
  ::close(old_fd);

  const TunnelStatus restarted = manager->read_status();
  EXPECT_TRUE(restarted.is_running);
  EXPECT_NE(restarted.connected_since, before.connected_since);
  // The totals belong to the manager and not to one run: 100,000 bytes before the restarts and
  // 100,000 after them make the 200,000 checked below.
  EXPECT_EQ(restarted.bytes_sent, before.bytes_sent);
  EXPECT_EQ(restarted.bytes_received, before.bytes_received);

  const int fd = connect_to(*first);
  EXPECT_EQ(echo_through(fd, hello).received, hello);
  ::close(fd);
  EXPECT_EQ(manager->read_status().bytes_sent, 2 * hello.size());

  stop();
  stop();  // nothing running: still fine
  const TunnelStatus s = manager->read_status();
  EXPECT_FALSE(s.is_running || s.local_proxy_addr || s.connected_since);
  EXPECT_EQ(s.peer_endpoint, peer.endpoint());
  EXPECT_EQ(s.last_handshake, restarted.last_handshake);
  EXPECT_EQ(s.bytes_received, 2 * hello.size());
}

TEST_F(TunnelSessionTest, ReplayedAndReorderedFramesKeepStreamsIntact) {
  FakeAppliance peer(echo.port());
  manager->store_tunnel_config(config_for(peer));
  for (const char* shape : {"duplicate", "swap-streams", "swap"}) {
    SCOPED_TRACE(shape);
    peer.command({{"cmd", "shape"}, {"downlink", shape}});
    peer.wait_for("shape", [&](const Json& e) { return e["downlink"] == shape; });
    const Result address = start();
    ASSERT_TRUE(address) << address.error();
    // Totals run on over the three starts, so each round measures its own share: 600,000 + 600,000
    // bytes.
    const std::uint64_t received_before = manager->read_status().bytes_received;
    const std::string a = pseudo_random(600'000, 11), b = pseudo_random(600'000, 12);
    const int fa = connect_to(*address), fb = connect_to(*address);
    EchoResult ra, rb;
    // The transfers overlap and carry different data, so a frame handed to the wrong stream would
    // show.
    std::thread ta([&] { ra = echo_through(fa, a); });
    rb = echo_through(fb, b);
    ta.join();
    EXPECT_TRUE(ra.received == a && rb.received == b);
    EXPECT_FALSE(ra.reset || rb.reset);
    // Duplicates are not counted twice.
    EXPECT_EQ(manager->read_status().bytes_received - received_before, a.size() + b.size());
    ::close(fa);
    ::close(fb);
  }
}

TEST_F(TunnelSessionTest, LostFrameResetsTheStreamInsteadOfCorruptingIt) {
  FakeAppliance peer(echo.port(), {"--downlink", "drop:50"});
  manager->store_tunnel_config(config_for(peer));
  const Result address = start();
  ASSERT_TRUE(address) << address.error();
  const std::string data = pseudo_random(4'000'000, 5);
  const int fd = connect_to(*address);
  // The clock is not moved in this test, so the reset has to come without a timer on it running
  // out.
  const EchoResult r = echo_through(fd, data);
  ::close(fd);
  peer.wait_for("dropped");
  EXPECT_TRUE(r.reset);
  EXPECT_LT(r.received.size(), data.size());
  EXPECT_TRUE(r.received == data.substr(0, r.received.size())) << "bytes after the gap arrived";
  peer.wait_for("close", [](const Json& e) { return e["id"] == 1; });

  // The tunnel itself goes on.
  const int next = connect_to(*address);
  const std::string more = pseudo_random(300'000, 6);
  EXPECT_EQ(echo_through(next, more).received, more);
  ::close(next);
  EXPECT_TRUE(manager->read_status().is_running);
}

// The appliance drops one frame of a busy stream. An open stream that received nothing since
// before the loss, and nothing in the grace time after it, cannot have lost it and keeps going.
TEST_F(TunnelSessionTest, LossOnOneStreamLeavesAnIdleStreamAlone) {
  FakeAppliance peer(echo.port(), {"--downlink", "drop:50"});
  manager->store_tunnel_config(config_for(peer));
  const Result address = start();
  ASSERT_TRUE(address) << address.error();
  // Opened and used before the busy stream, so it is open and has received data when a frame of
  // the other one is lost.
  const int idle = connect_to(*address);
  EXPECT_EQ(echo_through(idle, "hello").received, "hello");  // downlink data frame 1

  const int busy = connect_to(*address);
  const std::string data = pseudo_random(2'000'000, 21);
  // The busy stream has to be reset before the clock is moved at all.
  EXPECT_TRUE(echo_through(busy, data).reset);
  peer.wait_for("dropped");
  ::close(busy);

  clock.advance(1s);  // the grace time of the loss ends
  const EchoResult later = echo_through(idle, "still here");
  EXPECT_EQ(later.received, "still here");
  EXPECT_FALSE(later.reset);
  // One reset for the busy stream and none for the idle one, even after the grace time.
  EXPECT_EQ(log_count("reset: a downlink frame it may own was lost"), 1u);
  ::close(idle);
}

// A local client that does not read has its stream reset once its queue reaches the cap; a
// stream beside it is not touched.
TEST_F(TunnelSessionTest, ClientThatDoesNotReadIsResetAtTheQueueCap) {
  // The fixture's manager has not been started yet, so it can be swapped. The cap equals four of
  // the chunks sent below.
  manager = std::make_unique<TunnelManager>(
      TunnelOptions{.clock = &clock, .stream_queue_limit = 256 * 1024});
  FakeAppliance peer(echo.port());
  manager->store_tunnel_config(config_for(peer));
  const Result address = start();
  ASSERT_TRUE(address) << address.error();
  const int deaf = connect_to(*address);
  const int other = connect_to(*address);
  // Paced, so that the UDP buffers never overflow and the cap is what ends the stream.
  const std::string chunk = pseudo_random(64 * 1024, 22);
  bool refused = false;
  // At most 512 chunks, or 32 MiB. It takes more than the 256 KiB of the cap, because what comes
  // back also fills the kernel's socket buffers, not just the tunnel's own queue.
  for (int i = 0; i < 512 && !refused; ++i) {
    // After the reset send fails; MSG_NOSIGNAL makes that an error instead of a SIGPIPE, which
    // would end the process.
    refused = ::send(deaf, chunk.data(), chunk.size(), MSG_NOSIGNAL) < 0;
    if (i % 16 == 0) {
      const std::string small = pseudo_random(20'000, 23 + i);
      EXPECT_EQ(echo_through(other, small).received, small);
    }
    std::this_thread::sleep_for(2ms);
  }
  EXPECT_TRUE(eventually([&] { return log_count("its local client does not read") == 1; }));
  // A lost frame would also reset the stream; this rules it out as the cause.
  EXPECT_EQ(log_count("reset: a downlink frame it may own was lost"), 0u);
  const std::string last = pseudo_random(50'000, 24);
  EXPECT_EQ(echo_through(other, last).received, last);
  ::close(deaf);
  ::close(other);
}

TEST_F(TunnelSessionTest, ApplianceEndsAStream) {
  FakeAppliance peer(echo.port());
  manager->store_tunnel_config(config_for(peer));
  const Result address = start();
  ASSERT_TRUE(address) << address.error();
  const int fd = connect_to(*address);
  const std::string data = pseudo_random(300'000, 9);
  EXPECT_EQ(echo_through(fd, data).received, data);
  const int id = peer.wait_for("stream_open")["id"].get<int>();
  peer.command({{"cmd", "close"}, {"id", id}});
  std::string rest;
  EXPECT_TRUE(read_to_end(fd, &rest));  // a clean end, nothing more
  EXPECT_TRUE(rest.empty());
  ::close(fd);
  // The client answers with its own close, once.
  const Json close = peer.wait_for("close", [&](const Json& e) { return e["id"] == id; });
  EXPECT_EQ(close["count"], 1);
}

TEST_F(TunnelSessionTest, SilentConnectionSendsOnlyItsClose) {
  FakeAppliance peer(echo.port());
  manager->store_tunnel_config(config_for(peer));
  const Result address = start();
  ASSERT_TRUE(address) << address.error();
  ::close(connect_to(*address));
  const Json close = peer.wait_for("close");
  EXPECT_EQ(close["id"], 1);
  EXPECT_EQ(close["up_bytes"], 0);
  // Accepting a connection tells the appliance nothing by itself: without data there is no
  // stream_open, and the close is the only uplink frame.
  EXPECT_TRUE(peer.events("stream_open").empty());
  EXPECT_EQ(peer.report()["uplink_frames"], 1);
}

TEST_F(TunnelSessionTest, KeepaliveEveryTwentyFiveSeconds) {
  FakeAppliance peer(echo.port());
  manager->store_tunnel_config(config_for(peer));
  const Result address = start();
  ASSERT_TRUE(address) << address.error();
  // The timer must be set before time moves, or the 25 seconds would be counted from a later
  // start.
  ASSERT_TRUE(clock.wait_for_sleepers(1));
  clock.advance(24s);
  const int fd = connect_to(*address);
  // Traffic at 24 s does not put the keepalive off: it still comes one second later.
  EXPECT_EQ(echo_through(fd, "ping").received, "ping");
  peer.report();
  EXPECT_TRUE(peer.events("keepalive").empty());
  clock.advance(1s);
  peer.wait_for("keepalive");
  // Waits for the tunnel to set its next timer; a jump made before that would not count towards
  // it.
  ASSERT_TRUE(clock.wait_for_sleepers(1));
  clock.advance(25s);
  peer.wait_count("keepalive", 2);
  EXPECT_EQ(echo_through(fd, "pong").received, "pong");
  ::close(fd);
  // Keepalives draw no frame counter: the appliance sees no gap.
  EXPECT_EQ(peer.report()["uplink_missing"], 0);
}

// The listening socket of our proxy, found among the process's descriptors.
int find_listener(std::uint16_t port) {
  return find_socket(
      SOCK_STREAM,
      [&](const sockaddr_in& local, const sockaddr_in&) { return ntohs(local.sin_port) == port; },
      /*listening=*/true);
}

TEST_F(TunnelSessionTest, StatusStopsReadingRunningWhenTheTasksEnd) {
  FakeAppliance peer(echo.port());
  manager->store_tunnel_config(config_for(peer));
  const Result address = start();
  ASSERT_TRUE(address) << address.error();
  const int fd = connect_to(*address);
  EXPECT_EQ(echo_through(fd, "hello").received, "hello");

  // The listening socket fails under the tunnel.
  const int listener = find_listener(
      static_cast<std::uint16_t>(std::stoi(address->substr(address->rfind(':') + 1))));
  // The descriptor is still the tunnel's, so it is shut down and not closed: accept then fails,
  // while the number cannot be reused for something else under the tunnel.
  ASSERT_GE(listener, 0);
  ::shutdown(listener, SHUT_RDWR);

  EXPECT_TRUE(eventually([&] { return !manager->read_status().is_running; }));
  EXPECT_FALSE(manager->read_status().local_proxy_addr);
  EXPECT_TRUE(read_to_end(fd));  // the rest of the tunnel was stopped as well
  ::close(fd);
  // The appliance is told of the stream's end even though an error ended the tunnel and not stop.
  peer.wait_for("close");
  EXPECT_GE(log_count("[app_core::tunnel][ERROR] [tunnel] Accept error: "), 1u);

  // A new start works as usual.
  const Result again = start();
  EXPECT_TRUE(again) << again.error();
}

// What a local client that sent `total` bytes of `pattern` repeated on a new connection,
// half-closed it and read to the end saw: whether the proxy ended cleanly or reset.
struct Upload {
  // Stays false when connecting or sending failed; after a failed connect send_failed is false
  // too.
  bool clean_end = false;
  bool send_failed = false;
};
Upload upload_through(const std::string& address, const std::string& pattern, std::uint64_t total) {
  Upload u;
  const int fd = connect_to(address);
  if (fd < 0) return u;
  // Two minutes without progress make send or recv fail, so a stuck tunnel ends the test instead
  // of hanging it.
  const timeval limit{120, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  for (std::uint64_t sent = 0; sent < total && !u.send_failed;) {
    const std::size_t at = sent % pattern.size();
    // Sends up to the end of the pattern and then starts over: with a pattern of 1,048,576 bytes
    // and 1,048,000 sent, at most 576 go out now. A short send just moves the position on.
    const auto n =
        static_cast<std::size_t>(std::min<std::uint64_t>(pattern.size() - at, total - sent));
    const ssize_t w = ::send(fd, pattern.data() + at, n, MSG_NOSIGNAL);
    u.send_failed = w <= 0;
    sent += w > 0 ? static_cast<std::uint64_t>(w) : 0;
  }
  ::shutdown(fd, SHUT_WR);
  // The half-close above tells the proxy that the upload is complete; read_to_end then waits for
  // the proxy's own end and is false if that was a reset.
  u.clean_end = !u.send_failed && read_to_end(fd);
  ::close(fd);
  return u;
}

// A peer that reads at 150 MB/s, slower than the unpaced uplink sends (about 1 GB/s on
// loopback): at the default pace every byte of a 500 MB stream arrives, and the local client's
// clean end is never a short one.
TEST_F(TunnelSessionTest, UplinkKeepsToAPaceASlowerPeerTakes) {
  const std::string pattern = pseudo_random(1 << 20, 7);
  PacedAppliance peer(150'000'000, pattern);
  if (peer.receive_buffer() < (16 << 20)) {
    GTEST_SKIP() << "the slower peer needs a receive buffer past net.core.rmem_max (root)";
  }
  manager->store_tunnel_config(config_for(peer.endpoint(), peer.public_key));
  const Result address = start();
  ASSERT_TRUE(address) << address.error();

  // About 3.3 s of reading for the peer and some thirty times a 16 MiB receive buffer, so
  // buffering cannot hide a sender that is too fast.
  constexpr std::uint64_t kTotal = 500'000'000;
  const Upload sent = upload_through(*address, pattern, kTotal);
  ASSERT_FALSE(sent.send_failed);
  // The stream moves without clock.advance, so the uplink's pace does not wait for the manual
  // clock.
  const auto arrived = peer.wait_closed(1, 120s);
  ASSERT_TRUE(arrived);
  EXPECT_TRUE(sent.clean_end);
  EXPECT_EQ(arrived->bytes, kTotal);
  EXPECT_TRUE(arrived->intact);
  EXPECT_EQ(peer.missing(), 0u);
  EXPECT_EQ(manager->read_status().bytes_sent, kTotal);
}

// Bytes of the local client that are still on their way when the tunnel stops never end in a
// clean close: the client is reset, so it does not take them as delivered.
TEST_F(TunnelSessionTest, StopWithBytesOnTheirWayResetsTheClient) {
  DiscardServer target;
  FakeAppliance peer(target.port());
  // At 1,000,000 bytes a second after a burst of 16 KiB, the 600,000 bytes below need about 0.58
  // s.
  manager = std::make_unique<TunnelManager>(
      TunnelOptions{.clock = &clock, .uplink_rate = 1'000'000, .uplink_burst = 16 * 1024});
  manager->store_tunnel_config(config_for(peer));
  const Result address = start();
  ASSERT_TRUE(address) << address.error();
  const int fd = connect_to(*address);
  ASSERT_GE(fd, 0);
  const std::string data = pseudo_random(600'000, 3);  // read by the proxy at once, sent in 0.6 s
  ASSERT_EQ(::send(fd, data.data(), data.size(), MSG_NOSIGNAL), static_cast<ssize_t>(data.size()));
  ::shutdown(fd, SHUT_WR);
  // The first bytes have arrived while most still wait for their turn, so stop falls in the middle
  // of the upload.
  peer.wait_for("stream_open");
  stop();
  // errno comes from the read that failed inside read_to_end, so no other call may come between
  // these two checks.
  EXPECT_FALSE(read_to_end(fd));
  EXPECT_EQ(errno, ECONNRESET);
  ::close(fd);
}

}  // namespace
}  // namespace orvik::connectivity
