#pragma once
// What travels on the tunnel's UDP association: static X25519 keys and their Base64 text, the
// 85-byte key-exchange datagrams, the direction keys, sealed data frames with their replay
// filter, and the one-byte keepalive. Everything here is a pure function of its inputs.
#include <tl/expected.hpp>

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "connectivity/tunnel_crypto.hpp"

namespace orvik::connectivity {

inline constexpr std::uint8_t TUNNEL_PROTOCOL_VERSION = 2;
inline constexpr std::uint8_t FRAME_DATA = 1;
inline constexpr std::uint8_t FRAME_CLOSE = 2;

inline constexpr std::size_t HANDSHAKE_LEN = 85;
inline constexpr std::size_t HANDSHAKE_SIGNED_LEN = 69;  // bytes covered by the tag
inline constexpr std::size_t OLD_APPLIANCE_REPLY_LEN = 36;
inline constexpr std::uint8_t VERSION_MISMATCH_MARKER = 0xFF;
inline constexpr std::size_t FRAME_HEADER_LEN = 17;
inline constexpr std::size_t FRAME_TAG_LEN = 16;
inline constexpr std::size_t FRAME_OVERHEAD = FRAME_HEADER_LEN + FRAME_TAG_LEN;
inline constexpr std::uint8_t KEEPALIVE_BYTE = 0x00;

// The six constant strings both ends mix into derivations and tags. The appliance holds the
// same values; their lengths are part of the protocol.
namespace tunnel_labels {
inline constexpr std::string_view SALT = "kelvo-tunnel-v2-hkdf-salt";
inline constexpr std::string_view HANDSHAKE_KEY = "kelvo-hs-key-2";
inline constexpr std::string_view INIT_TAG = "init";
inline constexpr std::string_view ACK_TAG = "ack";
inline constexpr std::string_view UPLINK = "client->kelvo";
inline constexpr std::string_view DOWNLINK = "kelvo->client";
static_assert(SALT.size() == 25 && HANDSHAKE_KEY.size() == 14 && INIT_TAG.size() == 4 &&
              ACK_TAG.size() == 3 && UPLINK.size() == 13 && DOWNLINK.size() == 13);
}  // namespace tunnel_labels

inline ByteView as_bytes(std::string_view s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

using HandshakeDatagram = std::array<std::uint8_t, HANDSHAKE_LEN>;

struct TunnelKeypair {
  std::string private_key;  // standard Base64, 44 characters
  std::string public_key;
};

// A fresh clamped X25519 key pair. Throws std::runtime_error when the system's random source
// fails.
TunnelKeypair generate_tunnel_keypair();

// Base64 (standard, then URL-safe) of exactly 32 bytes; `key_name` goes into the error texts.
tl::expected<Key32, std::string> decode_key32(std::string_view text, std::string_view key_name);

// HKDF-SHA256 with the salt label, 32 bytes out.
Key32 derive_tunnel_key(const Key32& ikm, ByteView info);

// First 16 bytes of HMAC-SHA256 under the handshake key over the parts, concatenated.
Tag16 handshake_mac(const Key32& shared_secret, std::initializer_list<ByteView> parts);

HandshakeDatagram build_handshake_init(const Key32& shared_secret, const Key32& client_public_key,
                                       const Key32& client_random);

struct HandshakeAccepted {
  Key32 appliance_random;
};
struct HandshakeOldAppliance {};
struct HandshakeVersionMismatch {
  std::uint8_t version;
};
struct HandshakeInvalid {};
using HandshakeReply = std::variant<HandshakeAccepted, HandshakeOldAppliance,
                                    HandshakeVersionMismatch, HandshakeInvalid>;

HandshakeReply check_handshake_reply(const Key32& shared_secret, const HandshakeDatagram& init,
                                     ByteView datagram);

struct SessionKeys {
  Key32 uplink_key;    // seals what the client sends
  Key32 downlink_key;  // opens what the client receives
};
SessionKeys derive_session_keys(const Key32& shared_secret, const Key32& client_random,
                                const Key32& appliance_random);

// The frame bytes (payload size + 33), or "encrypt: " and the cipher's error.
tl::expected<Bytes, std::string> seal_frame(const Key32& key, std::uint8_t kind,
                                            std::uint32_t stream_id, std::uint64_t counter,
                                            ByteView payload);
// The same frame written to `out`, which has room for the payload size + 33 bytes.
tl::expected<void, std::string> seal_frame_into(const Key32& key, std::uint8_t kind,
                                                std::uint32_t stream_id, std::uint64_t counter,
                                                ByteView payload, std::uint8_t* out);

struct TunnelFrame {
  Bytes payload;
  std::uint64_t counter = 0;
  std::uint32_t stream_id = 0;
  std::uint8_t kind = 0;
};

// Accepts each counter once, up to 127 below the highest accepted, in any order.
struct ReplayWindow {
  bool initialized = false;
  std::uint64_t highest = 0;
  std::uint64_t bitmap[2] = {0, 0};  // bit i: counter highest - i was accepted; [0] bits 0..63

  bool may_accept(std::uint64_t counter) const;
  void accept(std::uint64_t counter);
  bool has(std::uint64_t offset) const;  // bit `offset` (< 128)
};

// Drops (nullopt) every datagram that is not a genuine, fresh frame; the window moves only for
// frames that authenticate.
std::optional<TunnelFrame> open_frame(const Key32& key, ReplayWindow& window, ByteView datagram);

// open_frame in steps, for a reader that keeps the payload where it was received: the checks
// before any cipher work (steps 1 to 4), then the decryption in place, after which the payload
// is bytes 17 to size - 16 of the datagram. The caller then accepts the counter in the window.
struct FrameHeader {
  std::uint64_t counter = 0;
  std::uint32_t stream_id = 0;
  std::uint8_t kind = 0;
  std::size_t payload_size = 0;
};
std::optional<FrameHeader> check_frame(const ReplayWindow& window, ByteView datagram);
bool decrypt_frame_in_place(const Key32& key, std::span<std::uint8_t> datagram);

}  // namespace orvik::connectivity
