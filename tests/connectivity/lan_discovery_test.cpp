// LAN discovery: the query bytes, the strict reader against byte tables of good and malformed
// replies, interface selection, merging, and a real publisher (python3-zeroconf) across a veth
// pair in network namespaces the test makes.
#include "connectivity/lan_discovery.hpp"

#include <gtest/gtest.h>
#include <sched.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <nlohmann/json.hpp>

#include <exception>
#include <random>
#include <thread>

#include "../base/http_test_support.hpp"
#include "source_paths.hpp"

namespace orvik::connectivity {
namespace {

namespace ip = boost::asio::ip;
using namespace std::chrono_literals;

// ---- a small writer of replies, for the byte tables

std::string u16(unsigned v) { return {static_cast<char>(v >> 8), static_cast<char>(v & 0xFF)}; }

// Writes a name in DNS wire form: a length byte before each label and a zero byte at the end, so
// {"x", "local"} gives 01 'x' 05 "local" 00. Label lengths are not checked; tables that need a bad
// length write the raw bytes themselves.
std::string name(std::initializer_list<std::string_view> labels) {
  std::string out;
  for (std::string_view l : labels) {
    out += static_cast<char>(l.size());
    out += l;
  }
  // The terminator is appended as a char; as a string literal it would count as empty and the name
  // would lack its end.
  return out + '\0';
}

// After the owner come ten fixed bytes: type, class 1 (IN), a four-byte TTL of zero and the data
// length. The length always matches the data, so a record that runs past the end has to be made by
// cutting the finished message.
std::string record(const std::string& owner, unsigned type, const std::string& data) {
  return owner + u16(type) + u16(1) + std::string(4, '\0') +
         u16(static_cast<unsigned>(data.size())) + data;
}

// Priority and weight are zero, which puts the target name six bytes into the data.
std::string srv(unsigned port, const std::string& target) {
  return u16(0) + u16(0) + u16(port) + target;
}

// Writes the 12-byte header and then the body. The counts are the caller's and are not checked
// against the body, which lets a table claim more records than it holds. The default flags 0x8400
// mark an authoritative response.
std::string reply(unsigned id, unsigned answers, const std::string& body, unsigned questions = 0,
                  unsigned flags = 0x8400) {
  return u16(id) + u16(flags) + u16(questions) + u16(answers) + u16(0) + u16(0) + body;
}

// 21 bytes on the wire: 9 + 5 + 6 for the labels with their length bytes, and 1 for the end. The
// offsets of the compressed reply below depend on this.
const std::string kService = name({"_zandrel", "_tcp", "local"});

TEST(MdnsQuery, IsOnePtrQuestionWithoutCompression) {
  // The trailing dot of the service name must not add an empty label of its own: the name ends in
  // a single zero byte. The id is the caller's, so that replies can be matched to it.
  const std::string q = build_mdns_query(0xBEEF, "_zandrel._tcp.local.", 12);
  EXPECT_EQ(q,
            u16(0xBEEF) + u16(0) + u16(1) + u16(0) + u16(0) + u16(0) + kService + u16(12) + u16(1));
}

TEST(MdnsReply, PtrAndSrvInOneDatagram) {
  const std::string a = name({"Kelvo A", "_zandrel", "_tcp", "local"});
  const std::string b = name({"Kelvo B", "_zandrel", "_tcp", "local"});
  const std::string upper = name({"_ZANDREL", "_TCP", "LOCAL"});
  // Two PTRs with their SRVs (the second SRV behind an A record), as additional records.
  const std::string two =
      reply(7, 5,
            record(kService, 12, a) + record(upper, 12, b) +
                record(name({"x", "local"}), 1, std::string("\x0a\x00\x00\x02", 4)) +
                record(b, 33, srv(9000, name({"kelvo-b", "local"}))) +
                record(a, 33, srv(8443, name({"Kelvo-A", "local"}))));
  auto records = parse_dns_response(two, 7);
  ASSERT_TRUE(records);
  ASSERT_EQ(records->size(), 5u);
  // The service name is matched without regard to case, so the PTR owned by _ZANDREL counts too.
  // Each PTR is joined to the SRV whose owner is its target, wherever that stands: B's SRV comes
  // before A's, and the A record between them is passed over.
  const auto found = filter_service_records(*records);
  ASSERT_EQ(found.size(), 2u);
  // The name is the instance label alone, without the service suffix, while the host keeps the
  // spelling of the SRV target.
  EXPECT_EQ(found[0].name, "Kelvo A");
  EXPECT_EQ(found[0].host, "Kelvo-A.local");
  EXPECT_EQ(found[0].port, 8443);
  EXPECT_EQ(found[1].name, "Kelvo B");
  EXPECT_EQ(found[1].port, 9000);

  // The question repeated, then names compressed against it: the PTR owner points at the
  // question's name, the SRV owner's suffix at the PTR target's.
  const std::string question = kService + u16(12) + u16(1);  // at 12
  // Two set top bits mark a pointer and the other 14 bits are an offset from the start of the
  // message: 0xC00C points to byte 12, the first after the header.
  const std::string ptr_owner = "\xC0\x0C";
  const std::string instance =
      std::string("\x05kelvo") + "\xC0\x0C";  // its data starts at 12+25+12
  // 12 header bytes, 25 of question, 2 of owner and 10 fixed ones make 49. That fits the pointer's
  // low byte, so its first byte can stay 0xC0. Reading the SRV owner then takes two jumps: to 49
  // for "kelvo", and from there to 12 for the service.
  const std::size_t instance_at = 12 + question.size() + ptr_owner.size() + 10;
  const std::string srv_owner = {static_cast<char>(0xC0), static_cast<char>(instance_at)};
  const std::string compressed = reply(9, 2,
                                       question + record(ptr_owner, 12, instance) +
                                           record(srv_owner, 33, srv(80, name({"kelvo", "local"}))),
                                       1);
  records = parse_dns_response(compressed, 9);
  ASSERT_TRUE(records);
  const auto one = filter_service_records(*records);
  ASSERT_EQ(one.size(), 1u);
  EXPECT_EQ(one[0].name, "kelvo");
  EXPECT_EQ(one[0].host, "kelvo.local");

  // A PTR whose SRV is not in the same datagram gives nothing.
  records = parse_dns_response(reply(7, 1, record(kService, 12, a)), 7);
  // The datagram itself is well formed, so parsing succeeds; it is the join that finds no SRV and
  // leaves the list empty.
  ASSERT_TRUE(records);
  EXPECT_TRUE(filter_service_records(*records).empty());
}

TEST(MdnsReply, MalformedOrForeignRepliesAreIgnoredWhole) {
  const std::string a = name({"Kelvo A", "_zandrel", "_tcp", "local"});
  // Two valid records stand before the broken part in most cases, so a reader that kept what it
  // had read so far would return them instead of nothing.
  const std::string good = record(kService, 12, a) + record(a, 33, srv(1, name({"h", "local"})));
  // Some cases miss by a single step. "short" has 11 of the 12 header bytes. The good records end
  // at byte 126, so the forward pointer to 127 aims one byte past its own start, and the next case
  // aims at 126 itself. The data case keeps 16 of a 17-byte record (3 + 10 + 4). Lengths 64 and
  // 191 have top bits 01 and 10, which are neither a label of up to 63 bytes nor a pointer.
  const struct {
    const char* what;
    std::string message;
  } cases[] = {
      {"short", reply(7, 0, "").substr(0, 11)},
      {"another id", reply(8, 2, good)},
      {"not a response", reply(7, 2, good, 0, 0x0400)},
      {"forward pointer", reply(7, 3, good + record("\xC0\x7F", 1, ""))},
      {"pointer at itself",
       reply(7, 3, good + record(std::string("\xC0") + char(12 + good.size()), 1, ""))},
      {"label length 64", reply(7, 3, good + record("\x40", 1, ""))},
      {"label length 191", reply(7, 3, good + record("\xBF", 1, ""))},
      {"label past the end", reply(7, 3, good + "\x09short")},
      {"rdata past the end",
       reply(7, 3, good + record(name({"x"}), 1, "abcd")).substr(0, 12 + good.size() + 16)},
      {"fixed part past the end", reply(7, 3, good + name({"x"}) + u16(1))},
      {"srv too short", reply(7, 3, good + record(a, 33, "ab"))},
      {"more records than given", reply(7, 3, good)},
      {"question name broken", reply(7, 0, std::string("\x03") + "ab", 1)},
  };
  for (const auto& c : cases) {
    EXPECT_FALSE(parse_dns_response(c.message, 7)) << c.what;
  }
}

TEST(MdnsReply, NamePointersMustGoBackward) {
  // "a" at 0, then a pointer chain: at 3 a pointer to 0; at 5 a pointer to 3 (a chain back).
  const std::string m(
      "\x01"
      "a"
      "\0"
      "\xC0\x00"
      "\xC0\x03"
      "\xC0\x07",
      9);
  std::size_t pos = 3;
  // pos ends just past the name where it stands, not where the jump led: a pointer takes two
  // bytes, so 3 becomes 5. A caller can then go on with the field after the name.
  auto labels = read_dns_name(m, pos);
  ASSERT_TRUE(labels);
  EXPECT_EQ(*labels, std::vector<std::string>{"a"});
  EXPECT_EQ(pos, 5u);
  pos = 5;
  ASSERT_TRUE(read_dns_name(m, pos));  // 5 -> 3 -> 0
  EXPECT_EQ(pos, 7u);
  pos = 7;
  // Only targets before the pointer are accepted, so each jump goes further back and a chain must
  // end; this one would loop forever.
  EXPECT_FALSE(read_dns_name(m, pos));  // points at itself
  std::size_t at_end = m.size();
  EXPECT_FALSE(read_dns_name(m, at_end));
  // Invalid UTF-8 in a label is replaced, not refused.
  const std::string bad = "\x02\xC3\x28\x00";
  // The string was built from a literal and stops at its zero byte, so it holds 3 bytes; the
  // 4-byte view takes in the terminator as the end of the name. 0xC3 needs a continuation byte,
  // and 0x28 is none, so only 0xC3 becomes U+FFFD and "(" stays.
  pos = 0;
  EXPECT_EQ(read_dns_name(std::string_view(bad.data(), 4), pos),
            std::vector<std::string>{"\xEF\xBF\xBD("});
}

TEST(LanDiscovery, TimeoutAndInterfaceSelection) {
  EXPECT_EQ(discovery_timeout(std::nullopt), 1500ms);
  // Zero is a valid choice and is not replaced by the default; only the upper end is capped.
  EXPECT_EQ(discovery_timeout(0), 0ms);
  EXPECT_EQ(discovery_timeout(7000), 5000ms);

  using S = InterfaceAddress::Status;
  auto e = [](std::string n, std::optional<std::uint32_t> i, const char* a, bool p2p = false,
              S s = S::Up) {
    return InterfaceAddress{n, i, ip::make_address(a), p2p, s};
  };
  // Each entry tests one rule. Loopback, point-to-point and down interfaces are left out. "odd" is
  // dropped whole because one of its two addresses is loopback. "v6only" stays although it has no
  // index.
  const std::vector<InterfaceAddress> listing = {e("wlan", 3, "192.168.1.5"),
                                                 e("lo", 1, "127.0.0.1"),
                                                 e("lo", 1, "::1"),
                                                 e("eth", 2, "10.0.0.2"),
                                                 e("eth", 2, "fe80::1"),
                                                 e("eth", 2, "10.0.0.3"),
                                                 e("vpn", 5, "10.8.0.2", true),
                                                 e("down", 6, "10.9.0.2", false, S::Down),
                                                 e("odd", 9, "172.16.0.1"),
                                                 e("odd", 9, "127.0.0.2"),
                                                 e("v6only", std::nullopt, "fe80::2"),
                                                 e("Wlan", 7, "fd00::1")};
  const auto selected = select_discovery_interfaces(listing);
  std::vector<std::string> names;
  for (const auto& i : selected) names.push_back(i.name);
  // The order is by byte value, so "Wlan" comes before "eth", and names that differ only in case
  // remain two interfaces.
  EXPECT_EQ(names, (std::vector<std::string>{"Wlan", "eth", "v6only", "wlan"}));
  EXPECT_EQ(selected[1].ipv4_addresses,
            (std::vector<ip::address_v4>{ip::make_address_v4("10.0.0.2"),
                                         ip::make_address_v4("10.0.0.3")}));
  EXPECT_TRUE(selected[1].has_ipv6);
  EXPECT_EQ(selected[1].index, 2u);
  EXPECT_FALSE(selected[2].index);
  EXPECT_TRUE(selected[0].has_ipv6 && selected[0].ipv4_addresses.empty());
}

TEST(LanDiscovery, MergesOneEntryPerHostAndPort) {
  auto hit = [](std::string n, std::string h, std::string i, const char* local, std::uint16_t port,
                const char* source) {
    return DiscoveryHit{n, h, i, {ip::make_address_v4(local)}, port, ip::make_address(source)};
  };
  const std::vector<DiscoveryHit> hits = {
      hit("Zeta", "zeta.local", "eth", "10.0.0.2", 80, "10.0.0.9"),
      hit("Kelvo", "Kelvo.local", "eth", "10.0.0.2", 8443, "10.0.0.7"),
      hit("Other name", "KELVO.local", "wlan", "192.168.1.5", 8443, "fe80::1%3"),
      hit("Kelvo", "kelvo.local", "eth", "10.0.0.2", 8443, "10.0.0.7"),
      hit("Kelvo", "kelvo.local", "eth", "10.0.0.2", 9000, "10.0.0.7"),
  };
  // An ordered array of ordered objects keeps the keys as they were inserted, so comparing the
  // dumped text also fixes the key order.
  nlohmann::ordered_json got = nlohmann::ordered_json::array();
  for (const auto& k : merge_discovered_kelvos(hits)) got.push_back(discovered_kelvo_to_json(k));
  EXPECT_EQ(
      got.dump(),
      R"([{"name":"Kelvo","host":"Kelvo.local","port":8443,"addresses":["10.0.0.7","fe80::1"],)"
      R"("interfaces":["eth","wlan"],"localAddresses":["10.0.0.2","192.168.1.5"]},)"
      R"({"name":"Kelvo","host":"kelvo.local","port":9000,"addresses":["10.0.0.7"],)"
      R"("interfaces":["eth"],"localAddresses":["10.0.0.2"]},)"
      R"({"name":"Zeta","host":"zeta.local","port":80,"addresses":["10.0.0.9"],)"
      R"("interfaces":["eth"],"localAddresses":["10.0.0.2"]}])");
}

// Zero means that the shell ran and the command succeeded. The child inherits the network
// namespace of the calling thread, so inside the helper below these commands act on the test's
// namespace.
int sh(const std::string& command) { return std::system(command.c_str()); }

// Runs `body` on a thread of its own inside a new network namespace, in which only the test's
// own interfaces exist: nothing it sends reaches the machine's interfaces.
void in_new_network_namespace(const std::function<void()>& body) {
  std::thread t([&] {
    // unshare moves only the calling thread, which is why a separate thread is used: the rest of
    // the test process stays in the machine's namespace.
    if (::unshare(CLONE_NEWNET) != 0) {
      ADD_FAILURE() << "unshare: " << std::strerror(errno);
      return;
    }
    // Caught here, so that what the body set up (a namespace, a peer) is undone on the way out.
    try {
      body();
    } catch (const std::exception& e) {
      // An exception leaving the thread's function would end the whole process through
      // std::terminate; this turns it into a failure of the one test.
      ADD_FAILURE() << e.what();
    }
  });
  t.join();
}

// A publisher across a veth pair: the appliance's namespace holds p0 (10.77.0.2), ours o0
// (10.77.0.1), and the one query of o0's address gets the publisher's unicast answer.
TEST(LanDiscovery, FindsAPublisherAcrossAVethPair) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root for network namespaces";
  // Named namespaces are shared by the whole machine, so the process id and a random number keep
  // parallel runs apart.
  const std::string peer_ns =
      fmt::format("orvik-lan-{}-{}", ::getpid(), std::random_device{}() % 100000);
  in_new_network_namespace([&] {
    ASSERT_EQ(sh("ip netns add " + peer_ns), 0);
    // Made only after the namespace exists, and before the publisher: locals are destroyed in
    // reverse order, so the publisher goes first and the namespace after it, also when an ASSERT
    // returns early from the lambda.
    struct Cleanup {
      std::string ns;
      ~Cleanup() { sh("ip netns del " + ns + " 2>/dev/null"); }
    } cleanup{peer_ns};
    // accept_dad is switched off before the pair is made because new interfaces take their
    // settings from "default"; otherwise their IPv6 addresses would first wait for duplicate
    // detection. p0 is created directly in the other namespace.
    ASSERT_EQ(sh("ip link set lo up && sysctl -qw net.ipv6.conf.default.accept_dad=0 && "
                 "ip link add o0 type veth peer name p0 netns " +
                 peer_ns + " && ip addr add 10.77.0.1/24 dev o0 && ip link set o0 up"),
              0);
    ASSERT_EQ(
        sh("ip netns exec " + peer_ns +
           " sh -c 'ip link set lo up && ip addr add 10.77.0.2/24 dev p0 && ip link set p0 up'"),
        0);
    base::testing::ChildPeer publisher(
        {"/usr/sbin/ip", "netns", "exec", peer_ns, "/usr/bin/python3",
         test::peers_dir() + "/mdns_publisher.py", "--address", "10.77.0.2", "--name", "Kelvo Test",
         "--host", "kelvo-test.local.", "--port", "8443"});
    // The query must not go out before the publisher listens, or it could pass unanswered.
    ASSERT_EQ(publisher.first_line(), "READY");

    boost::asio::io_context io;
    auto listing = list_interface_addresses();
    ASSERT_TRUE(listing) << listing.error();
    const auto selected = select_discovery_interfaces(*listing);
    // lo is up here as well but is left out as loopback, and p0 is in the other namespace, so o0
    // alone remains.
    ASSERT_EQ(selected.size(), 1u);
    EXPECT_EQ(selected[0].name, "o0");
    // The longest listen there is, for a loaded machine's slow answer.
    auto found = boost::asio::co_spawn(io, lan_discover_kelvos(5000), boost::asio::use_future);
    // co_spawn only queues the coroutine; it runs here, on the thread that is inside the new
    // namespace, so its sockets are opened there. The future is read after run returns, since
    // waiting on it earlier would block for good.
    io.run();
    auto kelvos = found.get();
    ASSERT_TRUE(kelvos) << kelvos.error();
    ASSERT_EQ(kelvos->size(), 1u);
    const DiscoveredKelvo& k = kelvos->front();
    EXPECT_EQ(k.name, "Kelvo Test");
    EXPECT_EQ(k.host, "kelvo-test.local");
    EXPECT_EQ(k.port, 8443);
    EXPECT_EQ(k.interfaces, std::vector<std::string>{"o0"});
    EXPECT_EQ(k.local_addresses, std::vector<std::string>{"10.77.0.1"});
    ASSERT_FALSE(k.addresses.empty());
    EXPECT_EQ(k.addresses.front(), "10.77.0.2");
  });
}

// With only loopback the answer is empty, at once.
TEST(LanDiscovery, OnlyLoopbackAnswersEmpty) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root for network namespaces";
  in_new_network_namespace([] {
    // A new namespace starts with lo down, so it is raised to make sure that it is left out as
    // loopback and not as a down interface.
    sh("ip link set lo up");
    boost::asio::io_context io;
    auto found = boost::asio::co_spawn(io, lan_discover_kelvos(5000), boost::asio::use_future);
    const auto start = std::chrono::steady_clock::now();
    io.run();
    auto kelvos = found.get();
    ASSERT_TRUE(kelvos);
    EXPECT_TRUE(kelvos->empty());
    EXPECT_LT(std::chrono::steady_clock::now() - start, 4s);  // well short of the 5 s listen
  });
}

}  // namespace
}  // namespace orvik::connectivity
