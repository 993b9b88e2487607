/*
 * Builds and parses the bytes the tunnel exchanges: key text, handshake datagrams and encrypted
 * frames. The datagram from build_handshake_init must be kept until the reply arrives, because
 * check_handshake_reply includes it in the tag. The random value from an accepted reply and the
 * client's own then give one key per direction. Frames are sealed under such a key with a
 * caller-supplied counter, and on receipt go through header checks, decryption and only then
 * ReplayWindow::accept. Integers travel with the most significant byte first.
 */
#include "connectivity/tunnel_protocol.hpp"

#include <openssl/crypto.h>

#include <cstring>

#include "base/crypto.hpp"

namespace orvik::connectivity {
namespace {

void put_u32(std::uint8_t* p, std::uint32_t v) {
  for (int i = 3; i >= 0; --i, v >>= 8) p[i] = static_cast<std::uint8_t>(v);
}
void put_u64(std::uint8_t* p, std::uint64_t v) {
  for (int i = 7; i >= 0; --i, v >>= 8) p[i] = static_cast<std::uint8_t>(v);
}
std::uint32_t get_u32(const std::uint8_t* p) {
  return (std::uint32_t{p[0]} << 24) | (std::uint32_t{p[1]} << 16) | (std::uint32_t{p[2]} << 8) |
         std::uint32_t{p[3]};
}
std::uint64_t get_u64(const std::uint8_t* p) {
  std::uint64_t v = 0;
  for (int i = 0; i < 8; ++i) v = (v << 8) | p[i];
  return v;
}

// Four zero bytes followed by the counter exactly as it stands in the frame header. The nonce is
// therefore unique only while a counter is never reused under the same key.
Nonce12 frame_nonce(const std::uint8_t* counter_bytes) {
  Nonce12 n{};
  std::memcpy(n.data() + 4, counter_bytes, 8);
  return n;
}

// Reads four bytes unchecked, so the caller tests the size first. A sealed frame starts with its
// length, at least 29 even for an empty payload, so four zeros set handshake datagrams apart.
bool zero_marker(ByteView d) { return d[0] == 0 && d[1] == 0 && d[2] == 0 && d[3] == 0; }

}  // namespace

TunnelKeypair generate_tunnel_keypair() {
  std::string raw = base::random_bytes(32);
  Key32 priv{};
  std::memcpy(priv.data(), raw.data(), priv.size());
  crypto::wipe(raw.data(), raw.size());
  // Clamping: clear the low three bits, clear the top bit and set the one below it. X25519 clamps
  // its scalar anyway, so this changes the stored text, not the public key.
  priv[0] &= 0xF8;
  priv[31] &= 0x3F;
  priv[31] |= 0x40;
  const Key32 pub = crypto::x25519_public(priv);
  auto text = [](const Key32& k) {
    return base::base64_encode(std::string_view(reinterpret_cast<const char*>(k.data()), k.size()));
  };
  TunnelKeypair out{text(priv), text(pub)};
  crypto::wipe(priv.data(), priv.size());
  return out;
}

tl::expected<Key32, std::string> decode_key32(std::string_view text, std::string_view key_name) {
  auto decoded = base::base64_decode(text);
  if (!decoded) {
    // The URL-safe alphabet is tried only after the standard one fails, so the error text comes
    // from this second attempt.
    decoded = base::base64url_decode(text);
    if (!decoded) {
      return tl::unexpected("Invalid " + std::string(key_name) + ": " + decoded.error());
    }
  }
  std::string& raw = *decoded;
  if (raw.size() != 32) {
    crypto::wipe(raw.data(), raw.size());
    return tl::unexpected(std::string(key_name) + " must be 32 bytes");
  }
  Key32 out{};
  std::memcpy(out.data(), raw.data(), out.size());
  crypto::wipe(raw.data(), raw.size());
  return out;
}

Key32 derive_tunnel_key(const Key32& ikm, ByteView info) {
  Bytes okm = crypto::hkdf_sha256(as_bytes(tunnel_labels::SALT), ikm, info, 32);
  Key32 out{};
  std::memcpy(out.data(), okm.data(), out.size());
  crypto::wipe(okm.data(), okm.size());
  return out;
}

Tag16 handshake_mac(const Key32& shared_secret, std::initializer_list<ByteView> parts) {
  // The MAC key is derived from the shared secret under its own label, which keeps it distinct
  // from the session keys derived from the same secret.
  Key32 hs_key = derive_tunnel_key(shared_secret, as_bytes(tunnel_labels::HANDSHAKE_KEY));
  auto full = crypto::hmac_sha256(hs_key, parts);
  crypto::wipe(hs_key.data(), hs_key.size());
  Tag16 tag{};
  std::memcpy(tag.data(), full.data(), tag.size());
  return tag;
}

HandshakeDatagram build_handshake_init(const Key32& shared_secret, const Key32& client_public_key,
                                       const Key32& client_random) {
  // Layout: 0-3 zero, 4 version, 5-36 public key, 37-68 random, 69-84 tag. The tag goes in last
  // because it covers the 69 bytes before it.
  HandshakeDatagram init{};
  init[4] = TUNNEL_PROTOCOL_VERSION;
  std::memcpy(init.data() + 5, client_public_key.data(), 32);
  std::memcpy(init.data() + 37, client_random.data(), 32);
  const Tag16 tag = handshake_mac(shared_secret, {as_bytes(tunnel_labels::INIT_TAG),
                                                  ByteView(init.data(), HANDSHAKE_SIGNED_LEN)});
  std::memcpy(init.data() + HANDSHAKE_SIGNED_LEN, tag.data(), tag.size());
  return init;
}

HandshakeReply check_handshake_reply(const Key32& shared_secret, const HandshakeDatagram& init,
                                     ByteView d) {
  // More than five bytes are needed because d[4] and d[5] are read below.
  if (d.size() <= 5 || !zero_marker(d)) return HandshakeInvalid{};
  // Decided by length alone, before d[4] is given any meaning.
  if (d.size() == OLD_APPLIANCE_REPLY_LEN) return HandshakeOldAppliance{};
  if (d[4] == VERSION_MISMATCH_MARKER) return HandshakeVersionMismatch{d[5]};
  if (d.size() == HANDSHAKE_LEN && d[4] == TUNNEL_PROTOCOL_VERSION) {
    // Covering our own init ties the reply to this exchange: an ack made for another init gives a
    // different tag.
    const Tag16 expected =
        handshake_mac(shared_secret, {as_bytes(tunnel_labels::ACK_TAG),
                                      ByteView(init.data(), HANDSHAKE_SIGNED_LEN),
                                      d.subspan(0, HANDSHAKE_SIGNED_LEN)});
    // Constant-time comparison, so timing does not reveal how many tag bytes matched.
    if (CRYPTO_memcmp(expected.data(), d.data() + HANDSHAKE_SIGNED_LEN, expected.size()) != 0) {
      return HandshakeInvalid{};
    }
    HandshakeAccepted accepted{};
    std::memcpy(accepted.appliance_random.data(), d.data() + 37, 32);
    return accepted;
  }
  return HandshakeInvalid{};
}

SessionKeys derive_session_keys(const Key32& shared_secret, const Key32& client_random,
                                const Key32& appliance_random) {
  auto derive = [&](std::string_view label) {
    // Label at 0, client random at 13, appliance random at 45, 77 bytes in all. Only the label
    // differs between the two directions.
    std::array<std::uint8_t, 13 + 32 + 32> info{};
    std::memcpy(info.data(), label.data(), 13);
    std::memcpy(info.data() + 13, client_random.data(), 32);
    std::memcpy(info.data() + 45, appliance_random.data(), 32);
    return derive_tunnel_key(shared_secret, info);
  };
  return SessionKeys{derive(tunnel_labels::UPLINK), derive(tunnel_labels::DOWNLINK)};
}

tl::expected<void, std::string> seal_frame_into(const Key32& key, std::uint8_t kind,
                                                std::uint32_t stream_id, std::uint64_t counter,
                                                ByteView payload, std::uint8_t* out) {
  // The length field does not count its own four bytes: a 100-byte payload gives 129 in a 133-byte
  // datagram.
  put_u32(out, static_cast<std::uint32_t>(payload.size() + FRAME_OVERHEAD - 4));
  out[4] = kind;
  put_u32(out + 5, stream_id);
  put_u64(out + 9, counter);
  // The header must be complete by now, since it is authenticated as associated data and the nonce
  // is read from it. The payload may already lie at out + 17 and be encrypted in place.
  auto tag = crypto::aead_seal(key, frame_nonce(out + 9), ByteView(out, FRAME_HEADER_LEN), payload,
                               out + FRAME_HEADER_LEN);
  if (!tag) return tl::unexpected("encrypt: " + tag.error());
  std::memcpy(out + FRAME_HEADER_LEN + payload.size(), tag->data(), tag->size());
  return {};
}

tl::expected<Bytes, std::string> seal_frame(const Key32& key, std::uint8_t kind,
                                            std::uint32_t stream_id, std::uint64_t counter,
                                            ByteView payload) {
  Bytes out(payload.size() + FRAME_OVERHEAD);
  if (auto sealed = seal_frame_into(key, kind, stream_id, counter, payload, out.data()); !sealed) {
    return tl::unexpected(std::move(sealed.error()));
  }
  return out;
}

bool ReplayWindow::has(std::uint64_t offset) const {
  return offset < 128 && ((bitmap[offset / 64] >> (offset % 64)) & 1) != 0;
}

// Only asks, records nothing. With highest at 200, counter 73 (offset 127) can still pass, while
// 72 is too old.
bool ReplayWindow::may_accept(std::uint64_t counter) const {
  if (!initialized || counter > highest) return true;
  const std::uint64_t offset = highest - counter;
  return offset <= 127 && !has(offset);
}

// Call only after may_accept has agreed: an older counter would index past the two bitmap words.
void ReplayWindow::accept(std::uint64_t counter) {
  if (!initialized) {
    initialized = true;
    highest = counter;
    bitmap[0] = 1;
    bitmap[1] = 0;
    return;
  }
  if (counter > highest) {
    const std::uint64_t shift = counter - highest;
    // Separate cases because shifting a 64-bit word by 64 or more is undefined. Going from 10 to
    // 13 shifts by 3, so the bit for 10 moves from 0 to 3; a shift of 70 moves it to bit 6 of the
    // second word.
    if (shift >= 128) {
      bitmap[0] = bitmap[1] = 0;
    } else if (shift >= 64) {
      bitmap[1] = bitmap[0] << (shift - 64);
      bitmap[0] = 0;
    } else {
      bitmap[1] = (bitmap[1] << shift) | (bitmap[0] >> (64 - shift));
      bitmap[0] <<= shift;
    }
    bitmap[0] |= 1;
    highest = counter;
    return;
  }
  const std::uint64_t offset = highest - counter;
  bitmap[offset / 64] |= std::uint64_t{1} << (offset % 64);
}

// The header fields returned are unproven until decryption succeeds, so act on them only
// afterwards.
std::optional<FrameHeader> check_frame(const ReplayWindow& window, ByteView d) {
  if (d.size() < FRAME_OVERHEAD) return std::nullopt;
  if (get_u32(d.data()) != d.size() - 4) return std::nullopt;
  FrameHeader h;
  h.stream_id = get_u32(d.data() + 5);
  if (h.stream_id == 0) return std::nullopt;
  h.counter = get_u64(d.data() + 9);
  if (!window.may_accept(h.counter)) return std::nullopt;
  h.kind = d[4];
  h.payload_size = d.size() - FRAME_OVERHEAD;
  return h;
}

bool decrypt_frame_in_place(const Key32& key, std::span<std::uint8_t> d) {
  // Needs a datagram that passed check_frame; with fewer than 33 bytes this subtraction would
  // wrap.
  const std::size_t n = d.size() - FRAME_OVERHEAD;
  return crypto::aead_open(key, frame_nonce(d.data() + 9), d.first(FRAME_HEADER_LEN),
                           d.subspan(FRAME_HEADER_LEN, n), d.data() + FRAME_HEADER_LEN + n);
}

std::optional<TunnelFrame> open_frame(const Key32& key, ReplayWindow& window, ByteView d) {
  const auto header = check_frame(window, d);
  if (!header) return std::nullopt;
  const std::size_t n = header->payload_size;
  TunnelFrame frame;
  // Decrypts a copy, leaving the received datagram unchanged.
  frame.payload.assign(d.begin() + FRAME_HEADER_LEN, d.begin() + FRAME_HEADER_LEN + n);
  if (!crypto::aead_open(key, frame_nonce(d.data() + 9), d.subspan(0, FRAME_HEADER_LEN),
                         frame.payload, d.data() + FRAME_HEADER_LEN + n)) {
    return std::nullopt;
  }
  // Accepting before the tag check would let a forged high counter push genuine frames out of the
  // window.
  window.accept(header->counter);
  frame.counter = header->counter;
  frame.stream_id = header->stream_id;
  frame.kind = header->kind;
  return frame;
}

}  // namespace orvik::connectivity
