// LAN discovery: the multicast DNS replies that any host on the network may send. A reply that
// reads gives records of labelled names; the instances found in it are merged into appliances.
#include <string>
#include <vector>

#include <boost/asio/ip/address.hpp>

#include "base/json.hpp"
#include "connectivity/lan_discovery.hpp"
#include "fuzz_target.hpp"

namespace {

namespace lan = orvik::connectivity;

// A zero length ends a name, so no label is empty.
void check_name(const std::vector<std::string>& labels) {
  for (const auto& label : labels) ORVIK_FUZZ_CHECK(!label.empty());
}

}  // namespace

ORVIK_FUZZ_TARGET(mdns) {
  const std::string_view message(reinterpret_cast<const char*>(data), size);
  std::uint16_t id = 0;
  if (size >= 2) id = static_cast<std::uint16_t>(data[0] << 8 | data[1]);

  std::size_t position = size >= 12 ? 12 : 0;
  if (auto name = lan::read_dns_name(message, position)) {
    ORVIK_FUZZ_CHECK(position <= size);
  }

  const auto records = lan::parse_dns_response(message, id);
  if (!records) return 0;
  for (const auto& record : *records) {
    check_name(record.owner);
    if (const auto* ptr = std::get_if<lan::DnsPtr>(&record.data)) check_name(ptr->target);
    if (const auto* srv = std::get_if<lan::DnsSrv>(&record.data)) check_name(srv->target);
  }
  const auto instances = lan::filter_service_records(*records);
  std::vector<lan::DiscoveryHit> hits;
  for (const auto& instance : instances) {
    lan::DiscoveryHit hit;
    hit.name = instance.name;
    hit.host = instance.host;
    hit.port = instance.port;
    hit.interface = "eth0";
    hit.source = boost::asio::ip::make_address("192.0.2.7");
    hits.push_back(hit);
    hits.push_back(std::move(hit));
  }
  for (const auto& kelvo : lan::merge_discovered_kelvos(hits)) {
    (void)lan::discovered_kelvo_to_json(kelvo);
  }
  return 0;
}
