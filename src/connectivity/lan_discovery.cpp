/*
 * Finds appliances by sending one multicast DNS query from each usable local address and reading
 * the replies until a deadline. lan_discover_kelvos drives it: it lists the addresses, reduces
 * them to adapters worth asking, runs discover_on_interface for each of them side by side, and
 * merges the hits. Below that, discover_on_interface opens one socket per IPv4 address and one for
 * IPv6, and query_mdns_socket passes each datagram through parse_dns_response and
 * filter_service_records. The queries share no results: each fills its own list, and gather_hits
 * joins the lists when they have ended. Only a failed address listing is reported as an error; a
 * socket or query that fails just contributes no hits.
 */
#include "connectivity/lan_discovery.hpp"

#include <fmt/format.h>
#include <ifaddrs.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <net/if.h>
#include <net/if_arp.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <map>
#include <optional>
#include <random>
#include <set>
#include <system_error>
#include <tuple>

#include "base/async/race.hpp"
#include "base/log.hpp"
#include "base/text.hpp"

namespace orvik::connectivity {

namespace asio = boost::asio;
namespace ip = asio::ip;
namespace log = base::log;

namespace {

// NLMSG_OK and NLMSG_NEXT without the macros' comparison of a signed length with the unsigned
// header field, which clang refuses as a warning. A message whose aligned length passes the
// rest leaves nothing after it.
bool netlink_ok(const nlmsghdr* h, std::size_t left) {
  // The order matters: the length field may be read only once a whole header is known to fit in
  // what is left.
  return left >= sizeof(nlmsghdr) && h->nlmsg_len >= sizeof(nlmsghdr) && h->nlmsg_len <= left;
}

// Netlink messages start on 4-byte boundaries, so a length of 21 advances by 24. If only those 21
// bytes were left, the remainder becomes 0 instead of wrapping around, and netlink_ok then ends
// the walk before the new pointer is read.
nlmsghdr* netlink_next(nlmsghdr* h, std::size_t& left) {
  const std::size_t step = NLMSG_ALIGN(h->nlmsg_len);
  left = step < left ? left - step : 0;
  return reinterpret_cast<nlmsghdr*>(reinterpret_cast<char*>(h) + step);
}

constexpr std::string_view kLanLogTarget = "app_core::lan_discovery";
constexpr std::uint16_t kMdnsPort = 5353;
// Room for one reply datagram; each receive overwrites the last, so records are copied out before
// the next one.
constexpr std::size_t kReceiveBuffer = 9000;
constexpr std::uint16_t kTypePtr = 12;
constexpr std::uint16_t kTypeSrv = 33;
// Operational states of a link (RFC 2863, as rtnetlink reports them).
constexpr unsigned char kOperUnknown = 0;
constexpr unsigned char kOperDown = 2;
constexpr unsigned char kOperLowerLayerDown = 3;
constexpr unsigned char kOperUp = 6;

// Takes the errno value as an argument because a later system call, such as a close, could
// overwrite errno before the text is made.
std::string os_error_text(int err) {
  return std::error_code(err, std::system_category()).message();
}

// Reads a big-endian 16-bit field without a bounds check: the caller must know that at + 1 lies
// inside the message. The casts keep bytes from 0x80 up from being sign-extended.
std::uint16_t be16(std::string_view m, std::size_t at) {
  return static_cast<std::uint16_t>(static_cast<unsigned char>(m[at]) << 8 |
                                    static_cast<unsigned char>(m[at + 1]));
}

// Trailing dots are dropped first, as they would otherwise give an empty label, which in a query
// means the end of the name. "_tcp.local." gives "_tcp" and "local"; an empty name gives one empty
// label.
std::vector<std::string> split_labels(std::string_view name) {
  while (!name.empty() && name.back() == '.') name.remove_suffix(1);
  std::vector<std::string> labels;
  while (true) {
    const auto dot = name.find('.');
    labels.emplace_back(name.substr(0, dot));
    if (dot == std::string_view::npos) return labels;
    name.remove_prefix(dot + 1);
  }
}

using base::ascii_lower;

// DNS names compare without regard to ASCII case; other bytes must match exactly.
bool same_ascii_case_insensitive(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return ascii_lower(x) == ascii_lower(y);
         });
}

// Compares label by label instead of as joined text, because an instance label may itself contain
// a dot: the single label "a.b" must not equal the two labels "a" and "b".
bool same_labels(const std::vector<std::string>& a, const std::vector<std::string>& b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (!same_ascii_case_insensitive(a[i], b[i])) return false;
  }
  return true;
}

std::string join_labels(const std::vector<std::string>& labels) {
  return fmt::format("{}", fmt::join(labels, "."));
}

// Looks up the SRV record owned by the name a PTR record points to; the first match wins. The
// instance name is the first label of that target, so an empty target is refused before front() is
// called.
std::optional<ServiceInstance> find_service_instance(const std::vector<DnsRecord>& records,
                                                     const std::vector<std::string>& target) {
  if (target.empty()) return std::nullopt;
  for (const DnsRecord& r : records) {
    const auto* srv = std::get_if<DnsSrv>(&r.data);
    if (srv != nullptr && same_labels(r.owner, target)) {
      return ServiceInstance{target.front(), join_labels(srv->target), srv->port};
    }
  }
  return std::nullopt;
}

// ---- the interface listing: getifaddrs, with the address flags and operational state that
// only rtnetlink gives

// Sends one dump request and hands every message of the answer to `on`.
template <class F>
bool netlink_dump(std::uint16_t type, unsigned char family, F on) {
  // A blocking socket: the dump is read to its end on the calling thread.
  const int fd = ::socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_ROUTE);
  if (fd < 0) return false;
  struct {
    nlmsghdr header;
    ifaddrmsg body;  // rtgenmsg is its first byte
  } request{};
  // The size of the whole request, header and body; the same figure is what send must report as
  // written.
  request.header.nlmsg_len = sizeof request;
  request.header.nlmsg_type = type;
  request.header.nlmsg_flags = NLM_F_REQUEST | NLM_F_DUMP;
  request.header.nlmsg_seq = 1;
  request.body.ifa_family = family;
  bool ok = ::send(fd, &request, sizeof request, 0) == static_cast<ssize_t>(sizeof request);
  // One receive can hold several messages, and a dump can take several receives, so the walk below
  // restarts at the front of the buffer each time.
  std::vector<char> buffer(1 << 16);
  bool done = false;
  while (ok && !done) {
    const ssize_t n = ::recv(fd, buffer.data(), buffer.size(), 0);
    // A signal is no failure; the same dump is read on.
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      ok = false;
      break;
    }
    auto* h = reinterpret_cast<nlmsghdr*>(buffer.data());
    for (auto left = static_cast<std::size_t>(n); netlink_ok(h, left); h = netlink_next(h, left)) {
      // Only this message ends a dump successfully. Leaving the inner loop also ends the outer
      // one, which would otherwise block in recv with nothing more to come.
      if (h->nlmsg_type == NLMSG_DONE) {
        done = true;
        break;
      }
      // The kernel's refusal. Messages already handed over are not taken back, so a false result
      // can come with a partly filled answer.
      if (h->nlmsg_type == NLMSG_ERROR) {
        ok = false;
        break;
      }
      on(h);
    }
  }
  ::close(fd);
  return ok;
}

// What rtnetlink says of one link. The defaults stand for a link that is absent from the dump: its
// state is unknown and its type matches none of the tunnel types.
struct LinkState {
  unsigned char operstate = kOperUnknown;
  unsigned short type = 0;
};

// Keyed by interface index. The result of the dump is not passed on: links that were not read are
// missing from the map, and list_interface_addresses then falls back to the interface flags.
std::map<int, LinkState> read_links() {
  std::map<int, LinkState> links;
  netlink_dump(RTM_GETLINK, AF_UNSPEC, [&](nlmsghdr* h) {
    if (h->nlmsg_type != RTM_NEWLINK) return;
    auto* info = static_cast<ifinfomsg*>(NLMSG_DATA(h));
    LinkState& link = links[info->ifi_index];
    link.type = info->ifi_type;
    int len = static_cast<int>(IFLA_PAYLOAD(h));
    for (auto* a = IFLA_RTA(info); RTA_OK(a, len); a = RTA_NEXT(a, len)) {
      if (a->rta_type == IFLA_OPERSTATE) link.operstate = *static_cast<unsigned char*>(RTA_DATA(a));
    }
  });
  return links;
}

// IPv6 addresses (by index and bytes) that are tentative, deprecated or failed duplicate
// detection: not in the preferred state.
std::set<std::pair<int, ip::address_v6::bytes_type>> unpreferred_v6() {
  std::set<std::pair<int, ip::address_v6::bytes_type>> out;
  netlink_dump(RTM_GETADDR, AF_INET6, [&](nlmsghdr* h) {
    if (h->nlmsg_type != RTM_NEWADDR) return;
    auto* info = static_cast<ifaddrmsg*>(NLMSG_DATA(h));
    // The header has room for only 8 flag bits. Where the kernel also sends the 32-bit IFA_FLAGS
    // attribute, that value replaces this one.
    std::uint32_t flags = info->ifa_flags;
    std::optional<ip::address_v6::bytes_type> bytes;
    int len = static_cast<int>(IFA_PAYLOAD(h));
    for (auto* a = IFA_RTA(info); RTA_OK(a, len); a = RTA_NEXT(a, len)) {
      if (a->rta_type == IFA_FLAGS) std::memcpy(&flags, RTA_DATA(a), sizeof flags);
      if ((a->rta_type == IFA_ADDRESS || a->rta_type == IFA_LOCAL) && !bytes) {
        ip::address_v6::bytes_type b{};
        std::memcpy(b.data(), RTA_DATA(a), b.size());
        bytes = b;
      }
    }
    if (bytes && (flags & (IFA_F_TENTATIVE | IFA_F_DEPRECATED | IFA_F_DADFAILED)) != 0) {
      // The index is part of the key because the same link-local address can exist on two adapters
      // and be usable on only one.
      out.emplace(static_cast<int>(info->ifa_index), *bytes);
    }
  });
  return out;
}

// Looks at the hardware type as well as the flag, since a tunnel device need not set the flag.
// ARPHRD_NONE covers devices without a link-layer header, such as tun. With type 0, the default of
// LinkState, the flag alone decides.
bool is_point_to_point(unsigned flags, unsigned short type) {
  return (flags & IFF_POINTOPOINT) != 0 || type == ARPHRD_PPP || type == ARPHRD_TUNNEL ||
         type == ARPHRD_TUNNEL6 || type == ARPHRD_SIT || type == ARPHRD_IPGRE ||
         type == ARPHRD_NONE;
}

// ---- one socket

struct QuerySocket {
  ip::udp::socket socket;
  // The multicast group and port the query goes to; for IPv6 the address also carries the
  // interface index as its zone.
  ip::udp::endpoint target;
};

// Hands a configured descriptor to the runtime; on failure it is closed.
tl::expected<ip::udp::socket, std::string> adopt(const asio::any_io_executor& ex, ip::udp protocol,
                                                 int fd) {
  // Until assign succeeds the descriptor belongs to this function, afterwards to the socket, so
  // exactly one of them closes it.
  boost::system::error_code ec;
  ip::udp::socket s(ex);
  s.assign(protocol, fd, ec);
  if (ec) {
    ::close(fd);
    return tl::unexpected(ec.message());
  }
  return s;
}

// Opens a socket tied to one local address. Both the multicast interface and the bind use that
// address, so the query leaves through its adapter and unicast replies come back to it.
tl::expected<ip::udp::socket, std::string> open_mdns_socket_v4(const asio::any_io_executor& ex,
                                                               ip::address_v4 local) {
  const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return tl::unexpected(os_error_text(errno));
  auto fail = [fd] {
    // Saved before the close, which may change errno.
    const int err = errno;
    ::close(fd);
    return tl::unexpected(os_error_text(err));
  };
  in_addr a{};
  a.s_addr = htonl(local.to_uint());
  // Multicast DNS sends with a TTL of 255.
  const int ttl = 255;
  if (::setsockopt(fd, IPPROTO_IP, IP_MULTICAST_IF, &a, sizeof a) != 0) return fail();
  if (::setsockopt(fd, IPPROTO_IP, IP_MULTICAST_TTL, &ttl, sizeof ttl) != 0) return fail();
  // The port stays 0, so the system picks a free one. Because the query does not come from port
  // 5353, responders treat it as a one-shot query: they answer by unicast to this port and repeat
  // the query's ID.
  sockaddr_in bind_to{};
  bind_to.sin_family = AF_INET;
  bind_to.sin_addr = a;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&bind_to), sizeof bind_to) != 0) return fail();
  return adopt(ex, ip::udp::v4(), fd);
}

// Here the adapter is chosen by index instead of by address, so one socket serves the whole
// adapter whatever number of IPv6 addresses it has.
tl::expected<ip::udp::socket, std::string> open_mdns_socket_v6(const asio::any_io_executor& ex,
                                                               std::uint32_t index) {
  const int fd = ::socket(AF_INET6, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return tl::unexpected(os_error_text(errno));
  auto fail = [fd] {
    const int err = errno;
    ::close(fd);
    return tl::unexpected(os_error_text(err));
  };
  const int one = 1, hops = 255;
  const unsigned int ifindex = index;
  // Keeps IPv4 traffic off this socket; the IPv4 addresses have sockets of their own.
  if (::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &one, sizeof one) != 0) return fail();
  if (::setsockopt(fd, IPPROTO_IPV6, IPV6_MULTICAST_IF, &ifindex, sizeof ifindex) != 0) {
    return fail();
  }
  if (::setsockopt(fd, IPPROTO_IPV6, IPV6_MULTICAST_HOPS, &hops, sizeof hops) != 0) return fail();
  // The address stays unspecified and the port 0: the system picks both, and the multicast option
  // above still fixes the outgoing adapter.
  sockaddr_in6 bind_to{};
  bind_to.sin6_family = AF_INET6;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&bind_to), sizeof bind_to) != 0) return fail();
  return adopt(ex, ip::udp::v6(), fd);
}

// One generator per thread, seeded once, so no lock is needed. The ID only ties a reply to its
// query.
std::uint16_t random_id() {
  static thread_local std::mt19937 generator{std::random_device{}()};
  return static_cast<std::uint16_t>(generator() & 0xFFFF);
}

// For log lines. An IPv6 address is cut at its own zone text, which may be an interface name, and
// gets the index instead, as in "[ff02::fb%2]:5353".
std::string target_text(const ip::udp::endpoint& target) {
  if (target.address().is_v6()) {
    // The zone is the interface index, as the socket address carries it.
    return fmt::format("[{}%{}]:{}",
                       target.address().to_v6().to_string().substr(
                           0, target.address().to_v6().to_string().find('%')),
                       target.address().to_v6().scope_id(), target.port());
  }
  return fmt::format("{}:{}", target.address().to_string(), target.port());
}

// Sends the query and collects hits until the deadline or a receive error. The coroutine holds the
// socket by shared pointer and its other arguments by value, so nothing it uses depends on the
// caller's frame while it is suspended.
asio::awaitable<std::vector<DiscoveryHit>> query_mdns_socket(std::shared_ptr<QuerySocket> q,
                                                             std::string interface,
                                                             std::chrono::milliseconds timeout) {
  std::vector<DiscoveryHit> hits;
  const std::uint16_t id = random_id();
  const std::string query = build_mdns_query(id, kServiceType, kTypePtr);
  auto [sec, sent] = co_await q->socket.async_send_to(asio::buffer(query), q->target,
                                                      asio::as_tuple(asio::use_awaitable));
  if (sec) {
    log::debug(kLanLogTarget, fmt::format("[lan-discovery] {}: send to {}: {}", interface,
                                          target_text(q->target), sec.message()));
    co_return hits;
  }
  asio::steady_timer deadline(q->socket.get_executor());
  // Set once, before the loop: every round waits for the same moment, so a stream of replies
  // cannot prolong the query.
  deadline.expires_after(timeout);
  std::vector<char> buffer(kReceiveBuffer);
  for (;;) {
    ip::udp::endpoint from;
    std::optional<std::tuple<boost::system::error_code, std::size_t>> received;
    std::optional<std::tuple<boost::system::error_code>> expired;
    const std::size_t first = co_await base::async::first_to_end(
        base::async::keep_result(q->socket.async_receive_from(asio::buffer(buffer), from,
                                                              asio::as_tuple(asio::use_awaitable)),
                                 received),
        base::async::keep_result(deadline.async_wait(asio::as_tuple(asio::use_awaitable)),
                                 expired));
    // Index 0 is the receive; anything else means that the time is up. Only past this check is the
    // received result known to be filled.
    if (first != 0) break;
    auto [ec, n] = *received;
    if (ec) break;
    auto records = parse_dns_response(std::string_view(buffer.data(), n), id);
    // A datagram that is malformed or carries another ID is skipped without ending the wait, since
    // a good reply may still follow.
    if (!records) continue;
    for (ServiceInstance& s : filter_service_records(*records)) {
      // The local addresses stay empty here; discover_on_interface fills them in. The source is
      // the sender of the datagram, not an address taken from the records.
      hits.push_back(DiscoveryHit{
          std::move(s.name), std::move(s.host), interface, {}, s.port, from.address()});
    }
  }
  co_return hits;
}

// Every query side by side, their hits together; a query that fails adds nothing.
asio::awaitable<std::vector<DiscoveryHit>> gather_hits(
    std::vector<asio::awaitable<std::vector<DiscoveryHit>>> queries) {
  if (queries.empty()) co_return std::vector<DiscoveryHit>{};
  // Sized before the queries start, because each one writes to its own element and growing the
  // vector would move those elements.
  std::vector<std::optional<std::vector<DiscoveryHit>>> results(queries.size());
  std::vector<asio::awaitable<void>> ops;
  for (std::size_t i = 0; i < queries.size(); ++i) {
    ops.push_back(base::async::keep_result(std::move(queries[i]), results[i]));
  }
  co_await base::async::all_to_end(std::move(ops));
  std::vector<DiscoveryHit> hits;
  // Joins in the order of the queries, not of their replies, so which hit comes first for the
  // merge does not depend on which adapter answered sooner.
  for (auto& list : results) {
    if (!list) continue;
    for (DiscoveryHit& hit : *list) hits.push_back(std::move(hit));
  }
  co_return hits;
}

}  // namespace

// Combines three readings: getifaddrs for names, addresses and flags, and two netlink dumps for
// link state and IPv6 address state. There is one entry per address, so an adapter with three
// addresses appears three times with the same name.
tl::expected<std::vector<InterfaceAddress>, std::string> list_interface_addresses() {
  ifaddrs* list = nullptr;
  if (::getifaddrs(&list) != 0) return tl::unexpected(os_error_text(errno));
  const std::map<int, LinkState> links = read_links();
  const auto unpreferred = unpreferred_v6();
  std::vector<InterfaceAddress> out;
  for (ifaddrs* a = list; a != nullptr; a = a->ifa_next) {
    // An adapter without an address still has an entry in the list.
    if (a->ifa_addr == nullptr) continue;
    const int family = a->ifa_addr->sa_family;
    if (family != AF_INET && family != AF_INET6) continue;
    InterfaceAddress entry;
    entry.name = a->ifa_name;
    const unsigned index = ::if_nametoindex(a->ifa_name);
    if (index != 0) entry.index = index;
    if (family == AF_INET) {
      const auto* sin = reinterpret_cast<const sockaddr_in*>(a->ifa_addr);
      entry.address = ip::address_v4(ntohl(sin->sin_addr.s_addr));
    } else {
      const auto* sin6 = reinterpret_cast<const sockaddr_in6*>(a->ifa_addr);
      ip::address_v6::bytes_type b{};
      std::memcpy(b.data(), &sin6->sin6_addr, b.size());
      if (unpreferred.contains({static_cast<int>(index), b})) continue;
      entry.address = ip::address_v6(b);
    }
    const auto link = links.find(static_cast<int>(index));
    // No link found means unknown state, so IFF_RUNNING decides below. A state that neither branch
    // names leaves the status at Other, which select_discovery_interfaces leaves out just as it
    // does Down.
    const LinkState state = link == links.end() ? LinkState{} : link->second;
    entry.point_to_point = is_point_to_point(a->ifa_flags, state.type);
    // Drivers that keep no operational state report "unknown": their running flag says it.
    if (state.operstate == kOperUp ||
        (state.operstate == kOperUnknown && (a->ifa_flags & IFF_RUNNING) != 0)) {
      entry.status = InterfaceAddress::Status::Up;
    } else if (state.operstate == kOperDown || state.operstate == kOperLowerLayerDown) {
      entry.status = InterfaceAddress::Status::Down;
    }
    out.push_back(std::move(entry));
  }
  ::freeifaddrs(list);
  return out;
}

// Groups the address entries by adapter name. An adapter appears in the result only if at least
// one of its entries passes the filter.
std::vector<DiscoveryInterface> select_discovery_interfaces(
    const std::vector<InterfaceAddress>& listing) {
  // A pass of its own, because the loopback address may be listed after other addresses of the
  // same adapter, and all of them must be dropped.
  std::set<std::string> loopback;
  for (const InterfaceAddress& e : listing) {
    const bool lo = e.address.is_v4() ? (e.address.to_v4().to_uint() >> 24) == 127
                                      : e.address.to_v6() == ip::address_v6::loopback();
    if (lo) loopback.insert(e.name);
  }
  std::map<std::string, DiscoveryInterface> by_name;
  for (const InterfaceAddress& e : listing) {
    if (loopback.contains(e.name) || e.point_to_point || e.status != InterfaceAddress::Status::Up) {
      continue;
    }
    auto [it, fresh] = by_name.try_emplace(e.name);
    if (fresh) {
      it->second.name = e.name;
      it->second.index = e.index;
    }
    if (e.address.is_v4()) {
      it->second.ipv4_addresses.push_back(e.address.to_v4());
    } else {
      // A flag is enough, since the IPv6 socket is opened by interface index and not by address.
      it->second.has_ipv6 = true;
    }
  }
  std::vector<DiscoveryInterface> out;
  for (auto& [name, i] : by_name) out.push_back(std::move(i));
  return out;
}

std::chrono::milliseconds discovery_timeout(std::optional<std::uint64_t> timeout_ms) {
  if (!timeout_ms) return std::chrono::milliseconds(1500);
  // The limit is applied while the value is still unsigned, so a huge request cannot overflow the
  // signed millisecond count: 9000 gives 5000, and 0 stays 0.
  return std::chrono::milliseconds(std::min<std::uint64_t>(*timeout_ms, 5000));
}

// Writes a 12-byte header with one question and no records, then the name as length-prefixed
// labels, a zero byte, type and class. For "_zandrel._tcp.local" that is 12 + 9 + 5 + 6 + 1 + 4 =
// 37 bytes. Label lengths are not checked here and must stay below 64, the range read_dns_name
// takes as a plain label.
std::string build_mdns_query(std::uint16_t id, std::string_view name, std::uint16_t type) {
  std::string m;
  auto put16 = [&](std::uint16_t v) {
    m += static_cast<char>(v >> 8);
    m += static_cast<char>(v & 0xFF);
  };
  put16(id);
  put16(0);  // a standard query, no recursion desired
  put16(1);
  put16(0);
  put16(0);
  put16(0);
  for (const std::string& label : split_labels(name)) {
    m += static_cast<char>(label.size());
    m += label;
  }
  m += '\0';
  put16(type);
  put16(1);  // IN, unicast-response bit clear
  return m;
}

// Reads labels from the cursor and follows compression pointers. The position moves just past the
// name as stored: after its zero byte or, when a pointer is met, after the first pointer's two
// bytes, however far the jumps lead. On failure the position must not be used.
std::optional<std::vector<std::string>> read_dns_name(std::string_view m, std::size_t& position) {
  const std::size_t n = m.size();
  std::size_t cursor = position;
  // Each pointer must lead below this bound, which drops to the landing place after each jump. The
  // targets keep decreasing, so a name that points at itself cannot loop forever.
  std::size_t bound = position;
  bool jumped = false;
  std::vector<std::string> labels;
  auto read_label = [&](std::size_t at, unsigned length) -> bool {
    if (at + 1 + length > n) return false;
    // Label bytes may be anything; cleaning them to UTF-8 here keeps the later JSON output valid.
    labels.push_back(base::sanitize_utf8(m.substr(at + 1, length)));
    return true;
  };
  for (;;) {
    if (cursor >= n) return std::nullopt;
    const auto b = static_cast<unsigned char>(m[cursor]);
    if (b == 0) {
      if (!jumped) position = cursor + 1;
      return labels;
    }
    if (b < 64) {
      if (!read_label(cursor, b)) return std::nullopt;
      cursor += 1 + b;
      continue;
    }
    // Lengths from 64 to 191 are neither a plain label nor a pointer.
    if ((b & 0xC0) != 0xC0) return std::nullopt;
    if (cursor + 1 >= n) return std::nullopt;
    // The pointer is 14 bits wide: bytes 0xC1 0x05 give 1 * 256 + 5 = 261, counted from the start
    // of the message.
    std::size_t target = (b & 0x3F) * 256u + static_cast<unsigned char>(m[cursor + 1]);
    if (target >= bound) return std::nullopt;
    if (!jumped) position = cursor + 2;
    // Follow the pointer (and any pointer it lands on, each strictly before the last).
    for (;;) {
      if (target >= n) return std::nullopt;
      const auto c = static_cast<unsigned char>(m[target]);
      // A pointer to a zero byte ends the name with the labels read so far.
      if (c == 0) return labels;
      if ((c & 0xC0) == 0xC0) {
        if (target + 1 >= n) return std::nullopt;
        const std::size_t next = (c & 0x3F) * 256u + static_cast<unsigned char>(m[target + 1]);
        if (next >= target) return std::nullopt;
        target = next;
        continue;
      }
      if (c >= 64) return std::nullopt;
      jumped = true;
      bound = target;
      cursor = target;
      break;
    }
  }
}

// All or nothing: one malformed name or length rejects the message, including records already
// read. The checks before each be16 keep its reads within the message.
std::optional<std::vector<DnsRecord>> parse_dns_response(std::string_view m, std::uint16_t id) {
  const std::size_t n = m.size();
  if (n < 12 || be16(m, 0) != id || (static_cast<unsigned char>(m[2]) & 0x80) == 0) {
    return std::nullopt;
  }
  const std::size_t questions = be16(m, 4);
  // Answer, authority and additional records are read as one list, because the SRV record for a
  // PTR answer may stand in the additional section. The sum is wider than 16 bits so that it
  // cannot wrap.
  const std::size_t records =
      std::size_t{be16(m, 6)} + std::size_t{be16(m, 8)} + std::size_t{be16(m, 10)};
  std::size_t pos = 12;
  for (std::size_t i = 0; i < questions; ++i) {
    if (!read_dns_name(m, pos)) return std::nullopt;
    // Skips the question's type and class. If this passes the end, the next name read fails.
    pos += 4;
  }
  std::vector<DnsRecord> out;
  for (std::size_t i = 0; i < records; ++i) {
    DnsRecord r;
    auto owner = read_dns_name(m, pos);
    if (!owner) return std::nullopt;
    r.owner = std::move(*owner);
    if (pos + 10 > n) return std::nullopt;
    const std::uint16_t type = be16(m, pos);
    // The fixed part is 10 bytes with the data length in its last two. With pos 100 and a length
    // of 16 the record ends at 126.
    const std::size_t end = pos + 10 + be16(m, pos + 8);
    if (end > n) return std::nullopt;
    if (type == kTypePtr) {
      // A separate position, read against the whole message because the name may point back to
      // earlier bytes. The next record is found from the data length, not from where this name
      // ended.
      std::size_t at = pos + 10;
      auto target = read_dns_name(m, at);
      if (!target) return std::nullopt;
      r.data = DnsPtr{std::move(*target)};
    } else if (type == kTypeSrv) {
      if (pos + 16 > n) return std::nullopt;
      // Priority, weight and port take the first six data bytes: with pos 100 the port is at 114
      // and the host name starts at 116.
      std::size_t at = pos + 16;
      auto target = read_dns_name(m, at);
      if (!target) return std::nullopt;
      r.data = DnsSrv{std::move(*target), be16(m, pos + 14)};
    }
    out.push_back(std::move(r));
    pos = end;
  }
  return out;
}

// Joins PTR records of the service type with their SRV records within one reply. A PTR without its
// SRV is dropped, and repeated PTR records give repeated instances, which merge_discovered_kelvos
// folds together.
std::vector<ServiceInstance> filter_service_records(const std::vector<DnsRecord>& records) {
  static const std::vector<std::string> service = split_labels(kServiceType);
  std::vector<ServiceInstance> out;
  for (const DnsRecord& r : records) {
    const auto* ptr = std::get_if<DnsPtr>(&r.data);
    if (ptr == nullptr || !same_labels(r.owner, service)) continue;
    if (auto instance = find_service_instance(records, ptr->target)) {
      out.push_back(std::move(*instance));
    }
  }
  return out;
}

// Groups hits by lower-case host and port. "Box.local" and "box.local" on port 80, seen on two
// adapters, become one entry with both interfaces and the spelling of the first hit. The result is
// ordered by that key.
std::vector<DiscoveredKelvo> merge_discovered_kelvos(const std::vector<DiscoveryHit>& hits) {
  std::map<std::pair<std::string, std::uint16_t>, DiscoveredKelvo> merged;
  // Keeps first-seen order and drops repeats.
  auto add = [](std::vector<std::string>& list, std::string text) {
    if (std::find(list.begin(), list.end(), text) == list.end()) list.push_back(std::move(text));
  };
  for (const DiscoveryHit& hit : hits) {
    auto [it, fresh] = merged.try_emplace({ascii_lower(hit.host), hit.port});
    DiscoveredKelvo& k = it->second;
    if (fresh) {
      k.name = hit.name;
      k.host = hit.host;
      k.port = hit.port;
    }
    // Without the zone: asio writes it after a '%'.
    std::string source = hit.source.to_string();
    source = source.substr(0, source.find('%'));
    add(k.addresses, std::move(source));
    add(k.interfaces, hit.interface);
    for (const ip::address_v4& a : hit.local_addresses) add(k.local_addresses, a.to_string());
  }
  std::vector<DiscoveredKelvo> out;
  for (auto& [key, k] : merged) out.push_back(std::move(k));
  return out;
}

nlohmann::ordered_json discovered_kelvo_to_json(const DiscoveredKelvo& k) {
  nlohmann::ordered_json j = nlohmann::ordered_json::object();
  j["name"] = k.name;
  j["host"] = k.host;
  j["port"] = k.port;
  j["addresses"] = k.addresses;
  j["interfaces"] = k.interfaces;
  j["localAddresses"] = k.local_addresses;
  return j;
}

asio::awaitable<std::vector<DiscoveryHit>> discover_on_interface(
    DiscoveryInterface interface, std::chrono::milliseconds timeout) {
  auto ex = co_await asio::this_coro::executor;
  std::vector<std::shared_ptr<QuerySocket>> sockets;
  // Without an index there is neither an adapter to send from nor a zone for the group address.
  if (interface.has_ipv6 && interface.index) {
    auto s = open_mdns_socket_v6(ex, *interface.index);
    if (s) {
      ip::address_v6 group = ip::make_address_v6("ff02::fb");
      // ff02::fb is link-local and means a different group on each link, so it needs the zone.
      group.scope_id(*interface.index);
      sockets.push_back(std::make_shared<QuerySocket>(
          QuerySocket{std::move(*s), ip::udp::endpoint(group, kMdnsPort)}));
    } else {
      log::debug(kLanLogTarget,
                 fmt::format("[lan-discovery] {}: IPv6 socket: {}", interface.name, s.error()));
    }
  }
  for (const ip::address_v4& a : interface.ipv4_addresses) {
    auto s = open_mdns_socket_v4(ex, a);
    if (s) {
      sockets.push_back(std::make_shared<QuerySocket>(QuerySocket{
          std::move(*s), ip::udp::endpoint(ip::make_address_v4("224.0.0.251"), kMdnsPort)}));
    } else {
      log::debug(kLanLogTarget, fmt::format("[lan-discovery] {} ({}): IPv4 socket: {}",
                                            interface.name, a.to_string(), s.error()));
    }
  }
  std::vector<asio::awaitable<std::vector<DiscoveryHit>>> queries;
  for (const auto& s : sockets) queries.push_back(query_mdns_socket(s, interface.name, timeout));
  std::vector<DiscoveryHit> hits = co_await gather_hits(std::move(queries));
  // Every hit gets all IPv4 addresses of the adapter, including hits that came in over IPv6.
  for (DiscoveryHit& hit : hits) hit.local_addresses = interface.ipv4_addresses;
  co_return hits;
}

asio::awaitable<tl::expected<std::vector<DiscoveredKelvo>, std::string>> lan_discover_kelvos(
    std::optional<std::uint64_t> timeout_ms) {
  const std::chrono::milliseconds timeout = discovery_timeout(timeout_ms);
  auto listing = list_interface_addresses();
  if (!listing) co_return tl::unexpected("Unable to list network interfaces: " + listing.error());
  std::vector<DiscoveryInterface> interfaces = select_discovery_interfaces(*listing);
  std::vector<asio::awaitable<std::vector<DiscoveryHit>>> queries;
  for (DiscoveryInterface& i : interfaces) {
    // Calling the coroutine only creates it; it starts when gather_hits awaits it. All adapters
    // therefore run at once and the total wait stays near one timeout instead of one per adapter.
    queries.push_back(discover_on_interface(std::move(i), timeout));
  }
  const std::vector<DiscoveryHit> hits = co_await gather_hits(std::move(queries));
  co_return merge_discovered_kelvos(hits);
}

}  // namespace orvik::connectivity
