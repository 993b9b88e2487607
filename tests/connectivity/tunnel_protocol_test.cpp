/*
 * Checks the tunnel's wire format and keys without a network: handshake datagrams, session keys,
 * sealed frames, replay window and key text. Expected tags and keys are computed a second time
 * from the HKDF and HMAC primitives, so a changed label, field order or length fails here even
 * when the sealing and opening sides still agree. The fixed keys and randoms below are shared by
 * the tests, while replay windows are local to them, since open_frame changes the window it is
 * given.
 */
#include <gtest/gtest.h>

#include <cstring>

#include "connectivity/tunnel_protocol.hpp"
#include "test_util.hpp"

namespace orvik::connectivity {
namespace {

using namespace testing;

const Key32 kShared = key_hex("4a5d9d5ba4ce2de1728e3bf480350f25e07e21c947d19e3376f09b3c1e161742");
const Key32 kClientPub =
    key_hex("8520f0098930a754748b7ddcb43ef75a0dbf3a0d26381af4eba4a98eaa9b4e6a");
const Key32 kClientRandom =
    key_hex("1111111111111111111111111111111111111111111111111111111111111111");
const Key32 kApplianceRandom =
    key_hex("2222222222222222222222222222222222222222222222222222222222222222");

// The tag computed the long way, straight from the primitives.
Tag16 tag_by_hand(std::initializer_list<ByteView> parts) {
  // The handshake key is expanded from the shared secret under its own label; the tag is the first
  // 16 of the HMAC's 32 bytes.
  const Bytes hs = crypto::hkdf_sha256(as_bytes(tunnel_labels::SALT), kShared,
                                       as_bytes(tunnel_labels::HANDSHAKE_KEY), 32);
  auto full = crypto::hmac_sha256(hs, parts);
  Tag16 t{};
  std::memcpy(t.data(), full.data(), 16);
  return t;
}

// What an appliance answers to `init`.
Bytes accepted_reply(const HandshakeDatagram& init) {
  // Four zero bytes, the type 2, 32 filler bytes, the appliance's random and the tag: 4 + 1 + 32 +
  // 32 + 16 = 85, so the tag covers bytes 0 to 68.
  Bytes r(HANDSHAKE_LEN, 0);
  r[4] = 2;
  std::memset(r.data() + 5, 0x33, 32);
  std::memcpy(r.data() + 37, kApplianceRandom.data(), 32);
  // The INIT's first 69 bytes go into the tag as well, which ties the reply to that one request.
  const Tag16 t = tag_by_hand(
      {as_bytes(tunnel_labels::ACK_TAG), ByteView(init.data(), 69), ByteView(r.data(), 69)});
  std::memcpy(r.data() + 69, t.data(), 16);
  return r;
}

TEST(TunnelProtocol, InitLayout) {
  const auto init = build_handshake_init(kShared, kClientPub, kClientRandom);
  EXPECT_EQ(to_hex(ByteView(init.data(), 5)), "0000000002");
  EXPECT_EQ(to_hex(ByteView(init.data() + 5, 32)), to_hex(kClientPub));
  EXPECT_EQ(to_hex(ByteView(init.data() + 37, 32)), to_hex(kClientRandom));
  EXPECT_EQ(to_hex(ByteView(init.data() + 69, 16)),
            to_hex(tag_by_hand({as_bytes(tunnel_labels::INIT_TAG), ByteView(init.data(), 69)})));
}

TEST(TunnelProtocol, ReplyClassification) {
  const auto init = build_handshake_init(kShared, kClientPub, kClientRandom);
  auto classify = [&](const Bytes& d) { return check_handshake_reply(kShared, init, d); };

  // A length of 36 decides by itself: with 0xFF at byte 4 this would otherwise read as a mismatch
  // with version 0.
  Bytes old36(36, 0);
  old36[4] = 0xFF;
  EXPECT_TRUE(std::holds_alternative<HandshakeOldAppliance>(classify(old36)));
  old36[4] = 2;
  EXPECT_TRUE(std::holds_alternative<HandshakeOldAppliance>(classify(old36)));

  Bytes mismatch85(85, 0);
  mismatch85[4] = 0xFF;
  mismatch85[5] = 7;
  auto r = classify(mismatch85);
  ASSERT_TRUE(std::holds_alternative<HandshakeVersionMismatch>(r));
  EXPECT_EQ(std::get<HandshakeVersionMismatch>(r).version, 7);
  // Six bytes are enough for a mismatch: four zeros, 0xFF and the version, with no tag.
  r = classify(hex("00000000ff03"));
  ASSERT_TRUE(std::holds_alternative<HandshakeVersionMismatch>(r));
  EXPECT_EQ(std::get<HandshakeVersionMismatch>(r).version, 3);

  // In turn: too short for a version, type 0, a non-zero prefix before 0xFF, one byte less than a
  // full reply, and nothing at all.
  for (const Bytes& d : {Bytes(5, 0), Bytes(85, 0), hex("00000001ff03"), Bytes(84, 0), Bytes{}}) {
    EXPECT_TRUE(std::holds_alternative<HandshakeInvalid>(classify(d))) << to_hex(d);
  }

  const Bytes good = accepted_reply(init);
  r = classify(good);
  ASSERT_TRUE(std::holds_alternative<HandshakeAccepted>(r));
  EXPECT_EQ(to_hex(std::get<HandshakeAccepted>(r).appliance_random), to_hex(kApplianceRandom));

  // Any single flipped bit makes it invalid.
  for (std::size_t bit = 0; bit < 85 * 8; ++bit) {
    Bytes d = good;
    // 680 flips in all. One flip cannot turn the type 2 into 0xFF, so none of them reads as a
    // version mismatch.
    d[bit / 8] ^= static_cast<std::uint8_t>(1u << (bit % 8));
    ASSERT_TRUE(std::holds_alternative<HandshakeInvalid>(classify(d))) << "bit " << bit;
  }
  // A correct reply, but to another INIT.
  Key32 other_random = kClientRandom;
  other_random[0] ^= 1;
  const auto other = build_handshake_init(kShared, kClientPub, other_random);
  EXPECT_TRUE(std::holds_alternative<HandshakeInvalid>(classify(accepted_reply(other))));
  // A data frame is never a handshake reply.
  auto frame = seal_frame(kShared, FRAME_DATA, 1, 0, Bytes(52, 7));
  // 52 payload bytes plus 33 make 85, the length of a real reply, so length alone cannot tell them
  // apart; but the frame's first four bytes hold 81, not zero.
  EXPECT_TRUE(std::holds_alternative<HandshakeInvalid>(classify(*frame)));
}

TEST(TunnelProtocol, SessionKeys) {
  const SessionKeys k = derive_session_keys(kShared, kClientRandom, kApplianceRandom);
  auto by_hand = [&](std::string_view label) {
    Bytes info = text(label);
    info.insert(info.end(), kClientRandom.begin(), kClientRandom.end());
    info.insert(info.end(), kApplianceRandom.begin(), kApplianceRandom.end());
    // The two randoms take 64 bytes, which leaves 13 for each label.
    EXPECT_EQ(info.size(), 77u);
    return to_hex(crypto::hkdf_sha256(as_bytes(tunnel_labels::SALT), kShared, info, 32));
  };
  EXPECT_EQ(to_hex(k.uplink_key), by_hand(tunnel_labels::UPLINK));
  EXPECT_EQ(to_hex(k.downlink_key), by_hand(tunnel_labels::DOWNLINK));
  EXPECT_NE(k.uplink_key, k.downlink_key);
}

TEST(TunnelProtocol, FrameLayout) {
  const SessionKeys k = derive_session_keys(kShared, kClientRandom, kApplianceRandom);
  const Bytes payload = text("hello tunnel");
  auto f = seal_frame(k.uplink_key, FRAME_DATA, 0x01020304, 0x0a0b0c0d0e0f1011, payload);
  ASSERT_TRUE(f);
  // A header of 17 bytes and a tag of 16 surround the payload. The length field counts what
  // follows it: 12 + 33 - 4 = 41, or 0x29.
  ASSERT_EQ(f->size(), payload.size() + 33);
  EXPECT_EQ(to_hex(ByteView(f->data(), 17)),
            "00000029"
            "01"
            "01020304"
            "0a0b0c0d0e0f1011");
  // Nonce: four zero bytes and the counter; associated data: the whole header.
  Nonce12 nonce{};
  std::memcpy(nonce.data() + 4, f->data() + 9, 8);
  Bytes body(f->begin() + 17, f->end() - 16);
  ASSERT_TRUE(crypto::aead_open(k.uplink_key, nonce, ByteView(f->data(), 17), body,
                                f->data() + f->size() - 16));
  EXPECT_EQ(body, payload);
}

TEST(TunnelProtocol, OpenFrame) {
  const SessionKeys k = derive_session_keys(kShared, kClientRandom, kApplianceRandom);
  const Key32& key = k.downlink_key;
  auto seal = [&](std::uint64_t counter, std::uint32_t id = 5, std::uint8_t kind = FRAME_DATA,
                  Bytes payload = text("abc")) {
    return *seal_frame(key, kind, id, counter, payload);
  };
  {
    ReplayWindow w;
    // An empty close is the smallest frame, 33 bytes.
    auto f = open_frame(key, w, seal(0, 9, FRAME_CLOSE, {}));
    ASSERT_TRUE(f);
    EXPECT_TRUE(f->payload.empty());
    EXPECT_EQ(f->kind, FRAME_CLOSE);
    EXPECT_EQ(f->stream_id, 9u);
    EXPECT_EQ(f->counter, 0u);
  }
  {
    ReplayWindow w;
    auto f = open_frame(key, w, seal(3, 5, 77));
    ASSERT_TRUE(f);
    EXPECT_EQ(f->kind, 77);  // passed on unchecked
    EXPECT_EQ(f->payload, text("abc"));
  }
  struct Rejected {
    const char* what;
    Bytes datagram;
  };
  // With three payload bytes the frame has 36 bytes and a length field of 32; the edits make that
  // 33 and 31 while the datagram keeps its size.
  Bytes longer = seal(1);
  longer[3] += 1;
  Bytes shorter = seal(1);
  shorter[3] -= 1;
  Bytes cut = seal(1, 5, FRAME_DATA, {});
  cut.pop_back();
  Bytes handshake(85, 0);
  handshake[4] = 2;
  const Rejected rejected[] = {
      {"32 bytes", cut},
      {"length field +1", longer},
      {"length field -1", shorter},
      {"stream id 0 with a valid tag", seal(1, 0)},
      {"keepalive", Bytes{0}},
      {"late handshake reply", handshake},
      {"other direction's key", *seal_frame(k.uplink_key, FRAME_DATA, 5, 1, text("abc"))},
  };
  for (const auto& r : rejected) {
    // A new window for each case, so that initialized tells whether this very datagram touched it.
    ReplayWindow w;
    EXPECT_FALSE(open_frame(key, w, r.datagram)) << r.what;
    EXPECT_FALSE(w.initialized) << r.what;
  }
}

TEST(TunnelProtocol, ReplayWindow) {
  const Key32 key = kShared;
  auto open = [&](ReplayWindow& w, std::uint64_t c) {
    return open_frame(key, w, *seal_frame(key, FRAME_DATA, 1, c, text("x"))).has_value();
  };
  {
    ReplayWindow w;
    // Counter 0 must count as new in an unused window, which a highest counter of 0 alone could
    // not tell from a repeat.
    EXPECT_TRUE(open(w, 0));
  }
  ReplayWindow w;
  struct Step {
    std::uint64_t counter;
    bool accepted;
  };
  // The window spans 128 counters ending at the highest. After 1000 the oldest one taken is 873
  // and 872 is too old; after 1200 the edge moves to 1073, after 1201 to 1074. Within it each
  // counter is taken once.
  const Step steps[] = {{1000, true},  {873, true},  {872, false},  {1000, false},
                        {999, true},   {999, false}, {1200, true},  {1073, true},
                        {1072, false}, {1201, true}, {1200, false}, {1074, true}};
  for (const auto& s : steps) EXPECT_EQ(open(w, s.counter), s.accepted) << s.counter;

  // A forged frame with a huge counter moves nothing.
  Bytes forged = *seal_frame(key, FRAME_DATA, 1, ~std::uint64_t{0} - 1, text("x"));
  // The last byte belongs to the tag, so authentication fails. Had the counter, 2^64 - 2, moved
  // the window first, the next real frame, 1202, would be too old.
  forged.back() ^= 1;
  const ReplayWindow before = w;
  EXPECT_FALSE(open_frame(key, w, forged));
  EXPECT_EQ(w.highest, before.highest);
  EXPECT_EQ(w.bitmap[0], before.bitmap[0]);
  EXPECT_EQ(w.bitmap[1], before.bitmap[1]);
  EXPECT_TRUE(open(w, 1202));

  // A jump of 128 or more forgets everything below.
  EXPECT_TRUE(open(w, 1202 + 128));
  // Bit 0 of the first word stands for the highest counter, now 1330. 1202 is 128 below it and out
  // of the window; 1203 is 127 below and not yet seen, so it is still taken.
  EXPECT_EQ(w.bitmap[0], 1u);
  EXPECT_EQ(w.bitmap[1], 0u);
  EXPECT_FALSE(open(w, 1202));
  EXPECT_TRUE(open(w, 1203));
}

TEST(TunnelProtocol, SealDiffersPerCounter) {
  const Bytes payload(100, 0x41);
  auto a = seal_frame(kShared, FRAME_DATA, 1, 0, payload);
  auto b = seal_frame(kShared, FRAME_DATA, 1, 1, payload);
  // Compared from byte 17 on, since the headers differ by the counter anyway. The counter is part
  // of the nonce, so equal payloads encrypt differently.
  EXPECT_NE(Bytes(a->begin() + 17, a->end()), Bytes(b->begin() + 17, b->end()));
  ReplayWindow w;
  auto f = open_frame(kShared, w, *b);
  ASSERT_TRUE(f);
  EXPECT_EQ(f->payload, payload);
}

TEST(TunnelProtocol, DecodeKey32) {
  const std::string bytes32 = base::random_bytes(32);
  Bytes expected(bytes32.begin(), bytes32.end());
  // Bytes whose standard form has "+" and "/", so the URL-safe form differs.
  Bytes odd(32, 0xfb);
  // 0xfb repeated gives the six-bit groups 62, 63, 47, 59: "+/v7" in the standard alphabet, "-_v7"
  // in the URL-safe one.
  const std::string odd_std(base::base64_encode(std::string(odd.begin(), odd.end())));
  const std::string odd_url(base::base64url_encode(std::string(odd.begin(), odd.end()), true));
  ASSERT_NE(odd_std, odd_url);
  struct Case {
    std::string text;
    std::string error;  // empty: decodes
  };
  // Symbols are reported by ASCII code: 36 is '$', 66 'B', 43 '+'. In "AB==" the B leaves non-zero
  // bits past the one decoded byte. In "+-AA" the '+' is the one refused, so the text is read as
  // URL-safe. Empty text decodes to no bytes and fails only on its length.
  const Case cases[] = {
      {odd_std, ""},
      {odd_url, ""},
      {"AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA", "Invalid private key: Invalid padding"},
      {base::base64_encode(std::string(31, 'a')), "private key must be 32 bytes"},
      {base::base64_encode(std::string(33, 'a')), "private key must be 32 bytes"},
      {"abc$", "Invalid private key: Invalid symbol 36, offset 3."},
      {"A", "Invalid private key: Invalid input length: 1"},
      {"AB==", "Invalid private key: Invalid last symbol 66, offset 1."},
      {"+-AA", "Invalid private key: Invalid symbol 43, offset 0."},
      {"", "private key must be 32 bytes"},
  };
  for (const auto& c : cases) {
    auto r = decode_key32(c.text, "private key");
    if (c.error.empty()) {
      ASSERT_TRUE(r) << c.text << ": " << r.error();
      EXPECT_EQ(Bytes(r->begin(), r->end()), odd);
    } else {
      ASSERT_FALSE(r) << c.text;
      EXPECT_EQ(r.error(), c.error) << c.text;
    }
  }
  auto r = decode_key32(base::base64_encode(bytes32), "peer public key");
  ASSERT_TRUE(r);
  EXPECT_EQ(Bytes(r->begin(), r->end()), expected);
  EXPECT_EQ(decode_key32("AAAA", "peer public key").error(), "peer public key must be 32 bytes");
}

TEST(TunnelProtocol, GeneratedKeypair) {
  const TunnelKeypair a = generate_tunnel_keypair();
  const TunnelKeypair b = generate_tunnel_keypair();
  EXPECT_NE(a.private_key, b.private_key);
  for (const auto& kp : {a, b}) {
    ASSERT_EQ(kp.private_key.size(), 44u);
    ASSERT_EQ(kp.public_key.size(), 44u);
    auto priv = decode_key32(kp.private_key, "private key");
    auto pub = decode_key32(kp.public_key, "public key");
    ASSERT_TRUE(priv && pub);
    // X25519 clamping: the low three bits are clear, so the scalar is a multiple of 8, bit 255 is
    // clear and bit 254 is set. The key text already holds this form.
    EXPECT_EQ((*priv)[0] & 7, 0);
    EXPECT_EQ((*priv)[31] & 0x80, 0);
    EXPECT_EQ((*priv)[31] & 0x40, 0x40);
    Key32 nine{};
    nine[0] = 9;
    // 9 is the X25519 base point, so this derives the public key again from the private one.
    EXPECT_EQ(*crypto::x25519(*priv, nine), *pub);
  }
}

}  // namespace
}  // namespace orvik::connectivity
