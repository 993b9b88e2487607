#include "connectivity/tunnel_crypto.hpp"

#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/kdf.h>
#include <openssl/params.h>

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

// Fetched once; the implicit fetch of EVP_chacha20_poly1305() on every init is measurable at
// tens of thousands of frames per second.
const EVP_CIPHER* aead_cipher() {
  static EVP_CIPHER* cipher = EVP_CIPHER_fetch(nullptr, "ChaCha20-Poly1305", nullptr);
  if (cipher == nullptr) throw std::runtime_error("ChaCha20-Poly1305 is not available");
  return cipher;
}

// One context per thread and direction, re-keyed for every frame (ChaCha20 has no key schedule
// worth caching).
struct CipherCtx {
  EVP_CIPHER_CTX* ctx = nullptr;
  explicit CipherCtx(int enc) {
    ctx = EVP_CIPHER_CTX_new();
    if (ctx == nullptr ||
        EVP_CipherInit_ex2(ctx, aead_cipher(), nullptr, nullptr, enc, nullptr) != 1) {
      throw std::runtime_error("ChaCha20-Poly1305 context");
    }
  }
  ~CipherCtx() { EVP_CIPHER_CTX_free(ctx); }
  CipherCtx(const CipherCtx&) = delete;
  CipherCtx& operator=(const CipherCtx&) = delete;
};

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
  thread_local CipherCtx enc(1);
  EVP_CIPHER_CTX* ctx = enc.ctx;
  int len = 0;
  if (plaintext.size() > static_cast<size_t>(std::numeric_limits<int>::max()) ||
      aad.size() > static_cast<size_t>(std::numeric_limits<int>::max())) {
    return tl::unexpected(std::string("input too long"));
  }
  if (EVP_CipherInit_ex2(ctx, nullptr, key.data(), nonce.data(), 1, nullptr) != 1 ||
      (!aad.empty() &&
       EVP_EncryptUpdate(ctx, nullptr, &len, aad.data(), static_cast<int>(aad.size())) != 1) ||
      (!plaintext.empty() && EVP_EncryptUpdate(ctx, out, &len, plaintext.data(),
                                               static_cast<int>(plaintext.size())) != 1) ||
      EVP_EncryptFinal_ex(ctx, out + plaintext.size(), &len) != 1) {
    return tl::unexpected(openssl_error("encryption failed"));
  }
  Tag16 tag{};
  if (EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_AEAD_GET_TAG, static_cast<int>(tag.size()), tag.data()) !=
      1) {
    return tl::unexpected(openssl_error("tag failed"));
  }
  return tag;
}

bool aead_open(const Key32& key, const Nonce12& nonce, ByteView aad, std::span<std::uint8_t> data,
               const std::uint8_t* tag) {
  thread_local CipherCtx dec(0);
  EVP_CIPHER_CTX* ctx = dec.ctx;
  int len = 0;
  if (data.size() > static_cast<size_t>(std::numeric_limits<int>::max()) ||
      aad.size() > static_cast<size_t>(std::numeric_limits<int>::max())) {
    return false;
  }
  std::uint8_t last[16];
  bool ok =
      EVP_CipherInit_ex2(ctx, nullptr, key.data(), nonce.data(), 0, nullptr) == 1 &&
      EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_AEAD_SET_TAG, 16, const_cast<std::uint8_t*>(tag)) == 1 &&
      (aad.empty() ||
       EVP_DecryptUpdate(ctx, nullptr, &len, aad.data(), static_cast<int>(aad.size())) == 1) &&
      (data.empty() || EVP_DecryptUpdate(ctx, data.data(), &len, data.data(),
                                         static_cast<int>(data.size())) == 1) &&
      EVP_DecryptFinal_ex(ctx, last, &len) == 1;
  if (!ok) ERR_clear_error();
  return ok;
}

}  // namespace orvik::connectivity::crypto
