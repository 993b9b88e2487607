#pragma once
// Finding appliances on the local networks: one DNS-SD browse query for the service type over
// multicast DNS from every usable local address, the unicast replies to each query's port read
// for a bounded time, and the instances whose SRV record came in the same reply merged into one
// entry per appliance. No system DNS-SD service, resolver or cache is used.
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/address.hpp>
#include <nlohmann/json_fwd.hpp>
#include <tl/expected.hpp>

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace orvik::connectivity {

inline constexpr std::string_view kServiceType = "_zandrel._tcp.local";

// One unicast address of one adapter as the system lists it.
struct InterfaceAddress {
  enum class Status { Up, Down, Other };
  std::string name;
  std::optional<std::uint32_t> index;
  boost::asio::ip::address address;
  bool point_to_point = false;
  Status status = Status::Other;
};

// The addresses in the preferred state (IPv6 addresses that are tentative, deprecated or failed
// duplicate detection are left out) of every adapter; or the error's text.
tl::expected<std::vector<InterfaceAddress>, std::string> list_interface_addresses();

struct DiscoveryInterface {
  std::string name;
  std::vector<boost::asio::ip::address_v4> ipv4_addresses;
  std::optional<std::uint32_t> index;
  bool has_ipv6 = false;
};

// Without loopback adapters (all addresses of one that has a loopback address), point-to-point
// adapters and adapters that are not up; by name in ascending byte order.
std::vector<DiscoveryInterface> select_discovery_interfaces(
    const std::vector<InterfaceAddress>& listing);

struct DnsPtr {
  std::vector<std::string> target;
};
struct DnsSrv {
  std::vector<std::string> target;
  std::uint16_t port = 0;
};
struct DnsRecord {
  std::vector<std::string> owner;
  std::variant<std::monostate, DnsPtr, DnsSrv> data;  // monostate: any other type
};

struct ServiceInstance {
  std::string name;
  std::string host;
  std::uint16_t port = 0;
};

struct DiscoveryHit {
  std::string name;
  std::string host;
  std::string interface;
  std::vector<boost::asio::ip::address_v4> local_addresses;
  std::uint16_t port = 0;
  boost::asio::ip::address source;
};

struct DiscoveredKelvo {
  std::string name;
  std::string host;
  std::uint16_t port = 0;
  std::vector<std::string> addresses;
  std::vector<std::string> interfaces;
  std::vector<std::string> local_addresses;
};

// 1500 ms when none is given, at most 5000 ms, no floor.
std::chrono::milliseconds discovery_timeout(std::optional<std::uint64_t> timeout_ms);

std::string build_mdns_query(std::uint16_t id, std::string_view name, std::uint16_t type);
// The records of a reply with this ID, or nothing when the message is not one (short, another
// ID, not a response) or anything in it is malformed.
std::optional<std::vector<DnsRecord>> parse_dns_response(std::string_view message,
                                                         std::uint16_t id);
// The name at `position`, which moves past it; compression pointers must point backwards.
std::optional<std::vector<std::string>> read_dns_name(std::string_view message,
                                                      std::size_t& position);
std::vector<ServiceInstance> filter_service_records(const std::vector<DnsRecord>& records);
std::vector<DiscoveredKelvo> merge_discovered_kelvos(const std::vector<DiscoveryHit>& hits);

// The keys name, host, port, addresses, interfaces, localAddresses in this order.
nlohmann::ordered_json discovered_kelvo_to_json(const DiscoveredKelvo& kelvo);

// The queries of one interface, all at once, each socket until the timeout.
boost::asio::awaitable<std::vector<DiscoveryHit>> discover_on_interface(
    DiscoveryInterface interface, std::chrono::milliseconds timeout);

// The whole discovery over the interfaces of this computer.
boost::asio::awaitable<tl::expected<std::vector<DiscoveredKelvo>, std::string>> lan_discover_kelvos(
    std::optional<std::uint64_t> timeout_ms);

}  // namespace orvik::connectivity
