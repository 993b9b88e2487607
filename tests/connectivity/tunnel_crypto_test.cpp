// Published test vectors, run through our OpenSSL wrappers.
#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <memory>

#include "connectivity/tunnel_crypto.hpp"
#include "test_util.hpp"

namespace orvik::connectivity {
namespace {

using namespace testing;

TEST(TunnelCrypto, X25519Rfc7748) {
  struct Case {
    const char* scalar;
    const char* u;
    const char* out;
  };
  const Case cases[] = {
      // Section 5.2
      {"a546e36bf0527c9d3b16154b82465edd62144c0ac1fc5a18506a2244ba449ac4",
       "e6db6867583030db3594c1a424b15f7c726624ec26b3353b10a903a6d0ab1c4c",
       "c3da55379de9c6908e94ea4df28d084f32eccf03491c71f754b4075577a28552"},
      // u with its top bit set, which must be ignored
      {"4b66e9d4d1b4673c5ad22691957d6af5c11b6421e0ea01d42ca4169e7918ba0d",
       "e5210f12786811d3f4b7959d0538ae2c31dbe7106fc03c3efc4cd549c715a493",
       "95cbde9476e8907d7aade45cb4b873f88b595a68799fa152e6f8f7647aac7957"},
      // Section 6.1: Alice's private key with Bob's public key
      {"77076d0a7318a57d3c16c17251b26645df4c2f87ebc0992ab177fba51db92c2a",
       "de9edb7d7b7dc1b4d35b61c2ece435373f8343c85b78674dadfc7e146f882b4f",
       "4a5d9d5ba4ce2de1728e3bf480350f25e07e21c947d19e3376f09b3c1e161742"},
  };
  for (const auto& c : cases) {
    auto r = crypto::x25519(key_hex(c.scalar), key_hex(c.u));
    // An ASSERT, because the next line dereferences r; the first vector that is refused ends the
    // test and prints its error.
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(to_hex(*r), c.out);
  }
  EXPECT_EQ(to_hex(crypto::x25519_public(
                key_hex("77076d0a7318a57d3c16c17251b26645df4c2f87ebc0992ab177fba51db92c2a"))),
            "8520f0098930a754748b7ddcb43ef75a0dbf3a0d26381af4eba4a98eaa9b4e6a");
  // The private key of the other side: its public key is the u of the third case above, so key
  // generation and key agreement are checked against the same pair.
  EXPECT_EQ(to_hex(crypto::x25519_public(
                key_hex("5dab087e624a8a4b79e17f8b83800ee66f3bb1292618b6fd1c2f8b27ff88e0eb"))),
            "de9edb7d7b7dc1b4d35b61c2ece435373f8343c85b78674dadfc7e146f882b4f");
}

// Chains 1000 calls, each fed by the results before it, so one wrong bit anywhere changes the
// final value. The scalar and the point both start as 9 in the lowest byte, since X25519 values
// are little-endian.
TEST(TunnelCrypto, X25519IteratedRfc7748) {
  Key32 k{}, u{};
  k[0] = u[0] = 9;
  for (int i = 1; i <= 1000; ++i) {
    auto r = crypto::x25519(k, u);
    ASSERT_TRUE(r);
    // The old scalar becomes the next point, so it must be saved before k takes the result. After
    // round 1, u is the starting 9 and k is the first output.
    u = k;
    k = *r;
    // Checking the first round as well tells a plain wrong result from one that shows up only
    // later in the chain.
    if (i == 1) {
      EXPECT_EQ(to_hex(k), "422c8e7a6227d7bca1350b3e2bb7279f7897b87bb6854b783c60e80311ae3079");
    }
  }
  EXPECT_EQ(to_hex(k), "684cf59ba83309552800ef566f2f4d3c1c3887c49360e3875f2eb94d99532c51");
}

TEST(TunnelCrypto, X25519RefusesLowOrderPoints) {
  // The scalar already used in the RFC 7748 vectors above, so a refusal here can come only from
  // the point.
  const Key32 scalar = key_hex("77076d0a7318a57d3c16c17251b26645df4c2f87ebc0992ab177fba51db92c2a");
  // 0, 1 and a point of order 8: every scalar gives the all-zero "secret".
  for (const char* u : {"0000000000000000000000000000000000000000000000000000000000000000",
                        "0100000000000000000000000000000000000000000000000000000000000000",
                        "e0eb7a7c3b41b8ae1656e3faf19fc46ada098deb9c32b1fd866205165f49b800"}) {
    auto r = crypto::x25519(scalar, key_hex(u));
    ASSERT_FALSE(r) << u;
    // The whole message is compared, so rewording it in x25519 means changing this line too.
    EXPECT_EQ(r.error(), "shared secret is all zero (low-order public key)");
  }
}

TEST(TunnelCrypto, HkdfRfc5869) {
  // The arguments are salt, input key, info and output length. 42 bytes are one SHA-256 output of
  // 32 plus 10 bytes of a second, so both the expand chaining and the cut at the end are covered.
  EXPECT_EQ(to_hex(crypto::hkdf_sha256(hex("000102030405060708090a0b0c"), Bytes(22, 0x0b),
                                       hex("f0f1f2f3f4f5f6f7f8f9"), 42)),
            "3cb25f25faacd57a90434f64d0362f2a2d2d0a90cf1a5a4c5db02d56ecc4c5bf34007208d5b887185865");
  // Test case 3: no salt, no info.
  EXPECT_EQ(to_hex(crypto::hkdf_sha256({}, Bytes(22, 0x0b), {}, 42)),
            "8da4e775a563c18f715f802a063c5a31b8a11f5c5ee1879ec3454e5f3c738d2d9d201395faa4b61a96c8");
}

// The keys are 20, 4 and 131 bytes long. The SHA-256 block is 64 bytes, so the first two are
// padded with zeros and the last is hashed down first.
TEST(TunnelCrypto, HmacRfc4231) {
  struct Case {
    Bytes key;
    std::string data;
    const char* mac;
  };
  const Case cases[] = {
      {Bytes(20, 0x0b), "Hi There",
       "b0344c61d8db38535ca8afceaf0bf12b881dc200c9833da726e9376c2e32cff7"},
      {text("Jefe"), "what do ya want for nothing?",
       "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843"},
      {Bytes(131, 0xaa), "Test Using Larger Than Block-Size Key - Hash Key First",
       "60e431591ee0b67f0d8a26aacbf5b77f8e0bc6213728c5140546040f0ee37f54"},
  };
  for (const auto& c : cases) {
    // Kept in a named variable because the view below points into it. The split is after byte 3,
    // as in "Hi " and "There", so a new case needs at least 3 bytes of data.
    const Bytes data = text(c.data);
    EXPECT_EQ(to_hex(crypto::hmac_sha256(c.key, {data})), c.mac);
    // The same input split into parts gives the same tag.
    const ByteView all(data);
    EXPECT_EQ(to_hex(crypto::hmac_sha256(c.key, {all.subspan(0, 3), all.subspan(3)})), c.mac);
  }
  // Test case 5, truncated to 128 bits.
  EXPECT_EQ(
      to_hex(crypto::hmac_sha256(Bytes(20, 0x0c), {text("Test With Truncation")})).substr(0, 32),
      "a3b6167473100ee06e0c796c2955552b");
}

// Checks aead_seal against the RFC's ciphertext and tag, then aead_open on the result and on
// altered copies. The text is 114 bytes, one full 64-byte ChaCha20 block and 50 bytes of a second,
// so a partial block is included.
TEST(TunnelCrypto, ChaCha20Poly1305Rfc8439) {
  const Key32 key = key_hex("808182838485868788898a8b8c8d8e8f909192939495969798999a9b9c9d9e9f");
  Nonce12 nonce{};
  const Bytes n = hex("070000004041424344454647");
  std::copy(n.begin(), n.end(), nonce.begin());
  const Bytes aad = hex("50515253c0c1c2c3c4c5c6c7");
  const Bytes plain = text(
      "Ladies and Gentlemen of the class of '99: If I could offer you only one tip for the "
      "future, sunscreen would be it.");
  Bytes out(plain.size());
  auto tag = crypto::aead_seal(key, nonce, aad, plain, out.data());
  ASSERT_TRUE(tag) << tag.error();
  EXPECT_EQ(to_hex(out),
            "d31a8d34648e60db7b86afbc53ef7ec2a4aded51296e08fea9e2b5a736ee62d63dbea45e8ca9671282fafb"
            "69da92728b1a71de0a9e060b2905d6a5b67ecd3b3692ddbd7f2d778b8c9803aee328091b58fab324e4fad6"
            "75945585808b4831d7bc3ff4def08e4b7a9de576d26586cec64b6116");
  EXPECT_EQ(to_hex(*tag), "1ae10b594f09e26a7e902ecbd0600691");

  // aead_open decrypts in the buffer it is given, so it works on a copy and out keeps the
  // ciphertext for the checks below.
  Bytes back = out;
  ASSERT_TRUE(crypto::aead_open(key, nonce, aad, back, tag->data()));
  EXPECT_EQ(back, plain);

  // Any change to the ciphertext, the associated data or the tag is refused.
  Bytes bad = out;
  bad[5] ^= 1;
  EXPECT_FALSE(crypto::aead_open(key, nonce, aad, bad, tag->data()));
  Bytes bad_aad = aad;
  bad_aad[0] ^= 1;
  // After the successful open, back holds plaintext. Without this reset the call would be refused
  // for its wrong ciphertext, and the changed associated data would go untested.
  back = out;
  EXPECT_FALSE(crypto::aead_open(key, nonce, bad_aad, back, tag->data()));
  Tag16 bad_tag = *tag;
  // Flips the top bit of the last byte, so a comparison that stopped short of all 16 tag bytes
  // would be noticed.
  bad_tag[15] ^= 0x80;
  // Starts again from the sealed bytes, so that the tag is the only difference, whatever the
  // refused call did to the buffer.
  back = out;
  EXPECT_FALSE(crypto::aead_open(key, nonce, aad, back, bad_tag.data()));
}

// The AEAD is put together from ChaCha20 and Poly1305, its key stream made in chunks: it must
// agree with OpenSSL's own ChaCha20-Poly1305 on every length around a block, a Poly1305 block
// and a chunk boundary, and on the sizes of the tunnel's frames.
TEST(TunnelCrypto, ChaCha20Poly1305AgreesWithOpenSsl) {
  const Key32 key = key_hex("1c9240a5eb55d38af333888604f6b5f0473917c1402b80099dca5cbc207075c0");
  Nonce12 nonce{};
  nonce[11] = 7;
  // One context serves every round, as each EncryptInit starts it afresh. The unique_ptr frees it
  // also when an ASSERT leaves the test early.
  std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)> ctx(EVP_CIPHER_CTX_new(),
                                                                      &EVP_CIPHER_CTX_free);
  // Poly1305 pads the associated data to 16 bytes: 17 needs 15 zeros after its second block
  // begins, 33 does the same one block later, and 0 adds no padding at all.
  for (std::size_t aad_size : {0, 1, 17, 33}) {
    // ChaCha20 block 0 supplies the Poly1305 key, so the payload's key stream starts 64 bytes in:
    // 4032 payload bytes end at 4096 and 8128 end at 8192. Hence 4031 and 4033 on either side.
    for (std::size_t n :
         {0, 1, 15, 16, 17, 63, 64, 65, 736, 1199, 1200, 1201, 4031, 4032, 4033, 8128, 9000}) {
      SCOPED_TRACE(::testing::Message() << "aad " << aad_size << ", payload " << n);
      Bytes aad(aad_size), plain(n);
      for (std::size_t i = 0; i < aad_size; ++i) aad[i] = static_cast<std::uint8_t>(i * 7 + 3);
      // The pattern starts from n and wraps at 256: for n = 65 the bytes begin 65, 96, 127, and
      // byte 8 is 313 - 256 = 57.
      for (std::size_t i = 0; i < n; ++i) plain[i] = static_cast<std::uint8_t>(i * 31 + n);

      // One byte more than the ciphertext, so that data() is a real pointer at n = 0 too;
      // EVP_EncryptUpdate takes a null output to mean associated data. It is cut back to n before
      // the comparison.
      Bytes want(n + 1);
      Tag16 want_tag{};
      int len = 0;
      ASSERT_EQ(EVP_EncryptInit_ex2(ctx.get(), EVP_chacha20_poly1305(), key.data(), nonce.data(),
                                    nullptr),
                1);
      // The null output marks this input as associated data, which has to go in before any
      // payload.
      ASSERT_EQ(EVP_EncryptUpdate(ctx.get(), nullptr, &len, aad.data(), static_cast<int>(aad_size)),
                1);
      ASSERT_EQ(EVP_EncryptUpdate(ctx.get(), want.data(), &len, plain.data(), static_cast<int>(n)),
                1);
      // Adds no bytes for this cipher, but it completes the tag, so it must come before the tag is
      // fetched.
      ASSERT_EQ(EVP_EncryptFinal_ex(ctx.get(), want.data() + n, &len), 1);
      ASSERT_EQ(EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_AEAD_GET_TAG, 16, want_tag.data()), 1);
      want.resize(n);

      // At n = 0 there is nothing to write and data() may be null, yet the tag over the associated
      // data must still match.
      Bytes sealed(n);
      auto tag = crypto::aead_seal(key, nonce, aad, plain, sealed.data());
      ASSERT_TRUE(tag) << tag.error();
      EXPECT_EQ(to_hex(sealed), to_hex(want));
      EXPECT_EQ(to_hex(*tag), to_hex(want_tag));

      // Sealing in place gives the same bytes.
      Bytes in_place = plain;
      ASSERT_TRUE(crypto::aead_seal(key, nonce, aad, in_place, in_place.data()));
      EXPECT_EQ(in_place, sealed);

      Bytes opened = sealed;
      ASSERT_TRUE(crypto::aead_open(key, nonce, aad, opened, tag->data()));
      EXPECT_EQ(opened, plain);
      // An empty payload has no last byte, and n - 1 would wrap around.
      if (n > 0) {
        Bytes forged = sealed;
        // Alters the very last byte, which at n = 17 is alone in the second Poly1305 block, so a
        // tag that left out the tail would be caught.
        forged[n - 1] ^= 0x40;
        EXPECT_FALSE(crypto::aead_open(key, nonce, aad, forged, tag->data()));
      }
    }
  }
}

}  // namespace
}  // namespace orvik::connectivity
