#pragma once
// The appliance's side of the key exchange, for the C++ test and bench peers: the answer to a
// client's init datagram and the session's keys.
#include <cstring>
#include <optional>
#include <random>

#include "connectivity/tunnel_crypto.hpp"
#include "connectivity/tunnel_protocol.hpp"

namespace orvik::connectivity::testing {

struct ApplianceAnswer {
  HandshakeDatagram reply{};
  SessionKeys keys;
};

// Nothing when the client's public key gives no shared secret.
inline std::optional<ApplianceAnswer> answer_init(const Key32& private_key, ByteView init) {
  Key32 client_pub{}, client_random{}, appliance_random{};
  std::memcpy(client_pub.data(), init.data() + 5, 32);
  std::memcpy(client_random.data(), init.data() + 37, 32);
  auto shared = crypto::x25519(private_key, client_pub);
  if (!shared) return std::nullopt;
  ApplianceAnswer answer;
  answer.reply[4] = TUNNEL_PROTOCOL_VERSION;
  const Key32 pub = crypto::x25519_public(private_key);
  std::memcpy(answer.reply.data() + 5, pub.data(), 32);
  std::mt19937_64 gen(std::random_device{}());
  for (auto& b : appliance_random) b = static_cast<std::uint8_t>(gen());
  std::memcpy(answer.reply.data() + 37, appliance_random.data(), 32);
  const Tag16 tag = handshake_mac(
      *shared, {as_bytes(tunnel_labels::ACK_TAG), init.subspan(0, HANDSHAKE_SIGNED_LEN),
                ByteView(answer.reply.data(), HANDSHAKE_SIGNED_LEN)});
  std::memcpy(answer.reply.data() + HANDSHAKE_SIGNED_LEN, tag.data(), tag.size());
  answer.keys = derive_session_keys(*shared, client_random, appliance_random);
  return answer;
}

}  // namespace orvik::connectivity::testing
