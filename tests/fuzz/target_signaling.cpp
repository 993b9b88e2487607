// The tunnel's signaling replies: the attributes of a STUN Binding reply (any UDP sender that
// guesses the transaction can answer) and the service's list of peers. An address put after
// other attributes is the one found; a peer list read back from what we would write gives the
// same peers.
#include <fmt/format.h>

#include <cstdio>
#include <string>

#include "base/json.hpp"
#include "base/json_reader.hpp"
#include "connectivity/signaling.hpp"
#include "fuzz_target.hpp"

namespace {

namespace net = orvik::connectivity;
namespace json = orvik::base::json;

// Compares field by field; a field left out here could be lost in the round trip without failing
// the check.
bool same_peer(const net::PeerInfo& a, const net::PeerInfo& b) {
  return a.peer_id == b.peer_id && a.public_key == b.public_key && a.endpoint == b.endpoint &&
         a.is_online == b.is_online && a.label == b.label;
}

// High byte first, as STUN puts numbers on the wire: 0x0020 gives the bytes 00 20. Bits above the
// low 16 are dropped.
std::string be16(unsigned v) {
  return {static_cast<char>((v >> 8) & 0xFF), static_cast<char>(v & 0xFF)};
}

}  // namespace

ORVIK_FUZZ_TARGET(signaling) {
  orvik::fuzz::Input in(data, size);
  const std::uint8_t mode = in.byte();

  switch (mode % 3) {
    case 0: {
      const std::string_view attributes = in.rest();
      if (auto found = net::parse_stun_mapped_address(attributes)) {
        unsigned a, b, c, d, port;
        char end;
        ORVIK_FUZZ_CHECK(
            std::sscanf(found->c_str(), "%u.%u.%u.%u:%u%c", &a, &b, &c, &d, &port, &end) == 5,
            *found);
        ORVIK_FUZZ_CHECK(a < 256 && b < 256 && c < 256 && d < 256 && port < 65536, *found);
      }
      break;
    }
    case 1: {
      // Attributes of other types (their lengths padded to four bytes), then the address.
      std::string attributes;
      // Stops at eight bytes or fewer to leave some for the address, but the last piece may take
      // more than that, hence the size check after the loop.
      while (in.size() > 8) {
        const std::uint8_t type = in.byte();
        const std::string_view value = in.piece();
        // Setting 0x8000 keeps these types in 0x8000 to 0x80FF, so none can pass for the address
        // attribute 0x0020. The length written is the one before padding.
        attributes += be16(0x8000u | type) + be16(static_cast<unsigned>(value.size()));
        attributes.append(value);
        // A 5-byte value gets three zeros; the outer remainder makes it none, not four, for an
        // 8-byte value.
        attributes.append((4 - value.size() % 4) % 4, '\0');
      }
      const std::string_view ip = in.take(4);
      const std::string_view port = in.take(2);
      if (ip.size() < 4 || port.size() < 2) break;
      // XOR-MAPPED-ADDRESS with eight bytes of value: a zero, family 1 for IPv4, the port and the
      // address. The explicit length 2 keeps the leading zero byte, which would otherwise end the
      // literal.
      std::string address = be16(0x0020) + be16(8) + std::string("\0\x01", 2);
      // The port is XORed with the first two bytes of the magic cookie, the address with all four:
      // port 80, bytes 00 50, goes out as 21 42.
      address += static_cast<char>(port[0] ^ 0x21);
      address += static_cast<char>(port[1] ^ 0x12);
      const char cookie[] = {0x21, 0x12, static_cast<char>(0xA4), 0x42};
      for (int i = 0; i < 4; ++i) address += static_cast<char>(ip[i] ^ cookie[i]);
      const auto found = net::parse_stun_mapped_address(attributes + address);
      // Through unsigned char first, or a byte such as 200 would turn into a huge number where
      // char is signed.
      const auto u = [](char ch) { return static_cast<unsigned>(static_cast<unsigned char>(ch)); };
      // Port bytes 1F 90 read as 8080.
      const std::string want = fmt::format("{}.{}.{}.{}:{}", u(ip[0]), u(ip[1]), u(ip[2]), u(ip[3]),
                                           u(port[0]) << 8 | u(port[1]));
      ORVIK_FUZZ_CHECK(found == want, found.value_or("nothing") + " | " + want);
      break;
    }
    default: {
      const std::string_view body = in.rest();
      const auto read = json::read_document<net::PeersResponse>(body);
      if (!read) break;
      nlohmann::ordered_json list = nlohmann::ordered_json::array();
      for (const auto& peer : read->peers) list.push_back(net::peer_info_to_json(peer));
      const std::string wire = orvik::base::to_compact(nlohmann::ordered_json{{"peers", list}});
      const auto again = json::read_document<net::PeersResponse>(wire);
      ORVIK_FUZZ_CHECK(again.has_value(), wire + " | " + again.error());
      // Equal counts keep the index below within both lists, and comparing by position also checks
      // the order.
      ORVIK_FUZZ_CHECK(again->peers.size() == read->peers.size(), wire);
      for (std::size_t i = 0; i < read->peers.size(); ++i) {
        ORVIK_FUZZ_CHECK(same_peer(again->peers[i], read->peers[i]), wire);
      }
      break;
    }
  }
  return 0;
}
