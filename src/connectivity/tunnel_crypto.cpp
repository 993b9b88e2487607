#include "connectivity/tunnel_crypto.hpp"

#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/kdf.h>
#include <openssl/params.h>

#include <cstring>
#include <limits>
#include <memory>
#include <stdexcept>

namespace orvik::connectivity::crypto {
namespace {

struct PkeyFree {
  void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
};
struct PkeyCtxFree {
  void operator()(EVP_PKEY_CTX* p) const { EVP_PKEY_CTX_free(p); }
};
using Pkey = std::unique_ptr<EVP_PKEY, PkeyFree>;
using PkeyCtx = std::unique_ptr<EVP_PKEY_CTX, PkeyCtxFree>;

std::string openssl_error(const char* fallback) {
  unsigned long code = ERR_get_error();
  ERR_clear_error();
  if (code == 0) return fallback;
  char buf[256];
  ERR_error_string_n(code, buf, sizeof buf);
  return buf;
}

// Fetched once; an implicit fetch on every init is measurable at tens of thousands of frames per
// second.
const EVP_CIPHER* chacha20_cipher() {
  static EVP_CIPHER* cipher = EVP_CIPHER_fetch(nullptr, "ChaCha20", nullptr);
  if (cipher == nullptr) throw std::runtime_error("ChaCha20 is not available");
  return cipher;
}

EVP_MAC* poly1305_algorithm() {
  static EVP_MAC* mac = EVP_MAC_fetch(nullptr, "POLY1305", nullptr);
  if (mac == nullptr) throw std::runtime_error("Poly1305 is not available");
  return mac;
}

// Key stream made per call; block 0, which keys Poly1305, comes first in the first call.
constexpr std::size_t kStreamChunk = 4096;
constexpr std::size_t kBlock = 64;
constexpr std::size_t kTwoBlocks = 2 * kBlock;
constexpr std::size_t kEightBlocks = 8 * kBlock;
alignas(64) constexpr std::uint8_t kZeros[kStreamChunk] = {};

std::size_t round_up_block(std::size_t n) { return (n + kBlock - 1) / kBlock * kBlock; }

// `out` = `in` ^ `stream`, a lane at a time. Without a target that has registers of a lane's
// size the compiler splits each lane through the stack, which cost more than the XOR itself.
using Lane16 = std::uint8_t __attribute__((vector_size(16)));
using Lane32 = std::uint8_t __attribute__((vector_size(32)));

template <class Lane>
[[gnu::always_inline]] inline void xor_lanes(std::uint8_t* out, const std::uint8_t* in,
                                             const std::uint8_t* stream, std::size_t n) {
  static_assert(sizeof(Lane) >= 16);
  std::size_t i = 0;
  for (; i + sizeof(Lane) <= n; i += sizeof(Lane)) {
    Lane a, b;
    std::memcpy(&a, in + i, sizeof a);
    std::memcpy(&b, stream + i, sizeof b);
    a ^= b;
    std::memcpy(out + i, &a, sizeof a);
  }
  for (; i < n; ++i) out[i] = static_cast<std::uint8_t>(in[i] ^ stream[i]);
}

__attribute__((target("avx2"))) void xor_stream_avx2(std::uint8_t* out, const std::uint8_t* in,
                                                     const std::uint8_t* stream, std::size_t n) {
  xor_lanes<Lane32>(out, in, stream, n);
}

void xor_stream_sse2(std::uint8_t* out, const std::uint8_t* in, const std::uint8_t* stream,
                     std::size_t n) {
  xor_lanes<Lane16>(out, in, stream, n);
}

void xor_stream(std::uint8_t* out, const std::uint8_t* in, const std::uint8_t* stream,
                std::size_t n) {
  static const bool avx2 = (__builtin_cpu_init(), __builtin_cpu_supports("avx2"));
  (avx2 ? xor_stream_avx2 : xor_stream_sse2)(out, in, stream, n);
}

// ChaCha20-Poly1305 as RFC 8439 (section 2.8) builds it, from OpenSSL's ChaCha20 and Poly1305.
// OpenSSL's own AEAD makes the one-time key block and a last partial block in calls of one
// block each, and one block alone costs nearly as much as sixteen; a 1200-byte frame spent
// half its cipher time there. Here one call makes the key stream of a whole frame, its key block
// included. One context per thread; the key is set only when it changes, and the copy kept to
// compare with is wiped with the context when the thread ends.
class Aead {
 public:
  Aead() : stream_(EVP_CIPHER_CTX_new()), mac_(EVP_MAC_CTX_new(poly1305_algorithm())) {
    if (stream_ == nullptr || mac_ == nullptr ||
        EVP_CipherInit_ex2(stream_, chacha20_cipher(), nullptr, nullptr, 1, nullptr) != 1) {
      throw std::runtime_error("ChaCha20-Poly1305 context");
    }
  }
  ~Aead() {
    EVP_CIPHER_CTX_free(stream_);
    EVP_MAC_CTX_free(mac_);
    OPENSSL_cleanse(key_.data(), key_.size());
    OPENSSL_cleanse(stream_bytes_, sizeof stream_bytes_);
  }
  Aead(const Aead&) = delete;
  Aead& operator=(const Aead&) = delete;

  bool seal(const Key32& key, const Nonce12& nonce, ByteView aad, const std::uint8_t* in,
            std::uint8_t* out, std::size_t n, Tag16& tag) {
    const std::size_t first = std::min(n, kStreamChunk - kBlock);
    if (!begin(key, nonce, aad, first)) return false;
    xor_stream(out, in, stream_bytes_ + kBlock, first);
    if (!mac(out, first)) return false;
    for (std::size_t at = first; at < n;) {
      const std::size_t chunk = std::min(n - at, kStreamChunk);
      if (!more_stream(chunk)) return false;
      xor_stream(out + at, in + at, stream_bytes_, chunk);
      if (!mac(out + at, chunk)) return false;
      at += chunk;
    }
    return finish(aad.size(), n, tag);
  }

  // Decrypts in place only once the tag matched; `data` is left as it was otherwise.
  bool open(const Key32& key, const Nonce12& nonce, ByteView aad, std::span<std::uint8_t> data,
            const std::uint8_t* tag) {
    const std::size_t n = data.size();
    const std::size_t first = std::min(n, kStreamChunk - kBlock);
    Tag16 expected{};
    if (!begin(key, nonce, aad, first) || !mac(data.data(), n) ||
        !finish(aad.size(), n, expected) || CRYPTO_memcmp(expected.data(), tag, 16) != 0) {
      return false;
    }
    xor_stream(data.data(), data.data(), stream_bytes_ + kBlock, first);
    for (std::size_t at = first; at < n;) {
      const std::size_t chunk = std::min(n - at, kStreamChunk);
      if (!more_stream(chunk)) return false;
      xor_stream(data.data() + at, data.data() + at, stream_bytes_, chunk);
      at += chunk;
    }
    return true;
  }

 private:
  // Key stream of block 0 and of the first `first` message bytes; Poly1305 keyed from block 0
  // and fed the associated data with its padding.
  bool begin(const Key32& key, const Nonce12& nonce, ByteView aad, std::size_t first) {
    std::uint8_t iv[16] = {};  // block counter 0, little-endian, then the nonce
    std::memcpy(iv + 4, nonce.data(), nonce.size());
    const bool same = keyed_ && std::memcmp(key_.data(), key.data(), key.size()) == 0;
    keyed_ = false;
    if (EVP_CipherInit_ex2(stream_, nullptr, same ? nullptr : key.data(), iv, 1, nullptr) != 1) {
      return false;
    }
    if (!same) key_ = key;
    keyed_ = true;
    if (!generate(kBlock + round_up_block(first))) return false;
    const bool keyed_mac = EVP_MAC_init(mac_, stream_bytes_, 32, nullptr) == 1;
    OPENSSL_cleanse(stream_bytes_, kBlock);
    return keyed_mac && mac(aad.data(), aad.size()) && pad(aad.size());
  }
  bool more_stream(std::size_t n) { return generate(round_up_block(n)); }
  // `n` is whole blocks. OpenSSL's AVX2 code makes eight blocks at a time whenever more than two
  // are asked for, so the last four of a full frame's twenty blocks cost as much as eight; asked
  // for two at a time they cost less than half as much (twenty blocks in one call 1430-1550 ns,
  // as sixteen, two and two 1350 ns). Longer tails go in one call.
  bool generate(std::size_t n) {
    std::size_t bulk = n / kEightBlocks * kEightBlocks;
    if (n - bulk > 2 * kTwoBlocks) bulk = n;
    int len = 0;
    if (bulk > 0 &&
        EVP_EncryptUpdate(stream_, stream_bytes_, &len, kZeros, static_cast<int>(bulk)) != 1) {
      return false;
    }
    for (std::size_t at = bulk; at < n; at += kTwoBlocks) {
      const std::size_t piece = std::min(kTwoBlocks, n - at);
      if (EVP_EncryptUpdate(stream_, stream_bytes_ + at, &len, kZeros + at,
                            static_cast<int>(piece)) != 1) {
        return false;
      }
    }
    return true;
  }
  bool mac(const std::uint8_t* p, std::size_t n) {
    return n == 0 || EVP_MAC_update(mac_, p, n) == 1;
  }
  bool pad(std::size_t n) { return mac(kZeros, (16 - n % 16) % 16); }
  bool finish(std::size_t aad_size, std::size_t n, Tag16& tag) {
    std::uint8_t lengths[16];
    for (int i = 0; i < 8; ++i) {
      lengths[i] = static_cast<std::uint8_t>(aad_size >> (8 * i));
      lengths[8 + i] = static_cast<std::uint8_t>(n >> (8 * i));
    }
    std::size_t len = 0;
    return pad(n) && mac(lengths, sizeof lengths) &&
           EVP_MAC_final(mac_, tag.data(), &len, tag.size()) == 1 && len == tag.size();
  }

  EVP_CIPHER_CTX* stream_;
  EVP_MAC_CTX* mac_;
  Key32 key_{};
  bool keyed_ = false;
  alignas(64) std::uint8_t stream_bytes_[kStreamChunk];
};

Aead& thread_aead() {
  thread_local Aead aead;
  return aead;
}

EVP_MAC* hmac_algorithm() {
  static EVP_MAC* mac = EVP_MAC_fetch(nullptr, "HMAC", nullptr);
  if (mac == nullptr) throw std::runtime_error("HMAC is not available");
  return mac;
}

bool all_zero(const Key32& k) {
  unsigned char acc = 0;
  for (auto b : k) acc |= b;
  return acc == 0;
}

}  // namespace

void wipe(void* p, std::size_t n) { OPENSSL_cleanse(p, n); }

tl::expected<Key32, std::string> x25519(const Key32& scalar, const Key32& u) {
  Pkey priv(EVP_PKEY_new_raw_private_key(EVP_PKEY_X25519, nullptr, scalar.data(), scalar.size()));
  Pkey peer(EVP_PKEY_new_raw_public_key(EVP_PKEY_X25519, nullptr, u.data(), u.size()));
  if (!priv || !peer) return tl::unexpected(openssl_error("X25519 key"));
  PkeyCtx ctx(EVP_PKEY_CTX_new(priv.get(), nullptr));
  Key32 out{};
  size_t len = out.size();
  if (!ctx || EVP_PKEY_derive_init(ctx.get()) != 1 ||
      EVP_PKEY_derive_set_peer_ex(ctx.get(), peer.get(), 0) != 1) {
    return tl::unexpected(openssl_error("X25519 derive"));
  }
  // OpenSSL itself refuses an all-zero result; the check below keeps that guarantee should the
  // library ever stop doing so.
  if (EVP_PKEY_derive(ctx.get(), out.data(), &len) != 1 || len != out.size() || all_zero(out)) {
    ERR_clear_error();
    wipe(out.data(), out.size());
    return tl::unexpected(std::string("shared secret is all zero (low-order public key)"));
  }
  return out;
}

Key32 x25519_public(const Key32& scalar) {
  Pkey priv(EVP_PKEY_new_raw_private_key(EVP_PKEY_X25519, nullptr, scalar.data(), scalar.size()));
  Key32 out{};
  size_t len = out.size();
  if (!priv || EVP_PKEY_get_raw_public_key(priv.get(), out.data(), &len) != 1 ||
      len != out.size()) {
    throw std::runtime_error("X25519 public key: " + openssl_error("failed"));
  }
  return out;
}

std::array<std::uint8_t, 32> hmac_sha256(ByteView key, std::initializer_list<ByteView> parts) {
  EVP_MAC_CTX* ctx = EVP_MAC_CTX_new(hmac_algorithm());
  if (ctx == nullptr) throw std::runtime_error("HMAC context");
  std::unique_ptr<EVP_MAC_CTX, decltype(&EVP_MAC_CTX_free)> guard(ctx, &EVP_MAC_CTX_free);
  char digest[] = "SHA256";
  OSSL_PARAM params[] = {OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST, digest, 0),
                         OSSL_PARAM_construct_end()};
  // A zero-length key is legal HMAC; OpenSSL wants a non-null pointer for it.
  static const std::uint8_t kEmpty = 0;
  if (EVP_MAC_init(ctx, key.empty() ? &kEmpty : key.data(), key.size(), params) != 1) {
    throw std::runtime_error("HMAC init: " + openssl_error("failed"));
  }
  for (ByteView part : parts) {
    if (!part.empty() && EVP_MAC_update(ctx, part.data(), part.size()) != 1) {
      throw std::runtime_error("HMAC update: " + openssl_error("failed"));
    }
  }
  std::array<std::uint8_t, 32> out{};
  size_t len = 0;
  if (EVP_MAC_final(ctx, out.data(), &len, out.size()) != 1 || len != out.size()) {
    throw std::runtime_error("HMAC final: " + openssl_error("failed"));
  }
  return out;
}

Bytes hkdf_sha256(ByteView salt, ByteView ikm, ByteView info, std::size_t length) {
  if (length == 0 || length > 255 * 32) throw std::invalid_argument("HKDF length");
  EVP_KDF* kdf = EVP_KDF_fetch(nullptr, "HKDF", nullptr);
  if (kdf == nullptr) throw std::runtime_error("HKDF is not available");
  EVP_KDF_CTX* ctx = EVP_KDF_CTX_new(kdf);
  EVP_KDF_free(kdf);
  if (ctx == nullptr) throw std::runtime_error("HKDF context");
  std::unique_ptr<EVP_KDF_CTX, decltype(&EVP_KDF_CTX_free)> guard(ctx, &EVP_KDF_CTX_free);
  char digest[] = "SHA256";
  auto octets = [](const char* name, ByteView v) {
    return OSSL_PARAM_construct_octet_string(name, const_cast<std::uint8_t*>(v.data()), v.size());
  };
  OSSL_PARAM params[5];
  size_t n = 0;
  params[n++] = OSSL_PARAM_construct_utf8_string(OSSL_KDF_PARAM_DIGEST, digest, 0);
  params[n++] = octets(OSSL_KDF_PARAM_KEY, ikm);
  // An absent salt means HashLen zeros (RFC 5869 2.2); OpenSSL does that when none is given.
  if (!salt.empty()) params[n++] = octets(OSSL_KDF_PARAM_SALT, salt);
  if (!info.empty()) params[n++] = octets(OSSL_KDF_PARAM_INFO, info);
  params[n] = OSSL_PARAM_construct_end();
  Bytes out(length);
  if (EVP_KDF_derive(ctx, out.data(), out.size(), params) != 1) {
    throw std::runtime_error("HKDF: " + openssl_error("failed"));
  }
  return out;
}

tl::expected<Tag16, std::string> aead_seal(const Key32& key, const Nonce12& nonce, ByteView aad,
                                           ByteView plaintext, std::uint8_t* out) {
  if (plaintext.size() > static_cast<size_t>(std::numeric_limits<int>::max()) ||
      aad.size() > static_cast<size_t>(std::numeric_limits<int>::max())) {
    return tl::unexpected(std::string("input too long"));
  }
  Tag16 tag{};
  if (!thread_aead().seal(key, nonce, aad, plaintext.data(), out, plaintext.size(), tag)) {
    return tl::unexpected(openssl_error("encryption failed"));
  }
  return tag;
}

bool aead_open(const Key32& key, const Nonce12& nonce, ByteView aad, std::span<std::uint8_t> data,
               const std::uint8_t* tag) {
  if (data.size() > static_cast<size_t>(std::numeric_limits<int>::max()) ||
      aad.size() > static_cast<size_t>(std::numeric_limits<int>::max())) {
    return false;
  }
  if (thread_aead().open(key, nonce, aad, data, tag)) return true;
  ERR_clear_error();
  return false;
}

}  // namespace orvik::connectivity::crypto
