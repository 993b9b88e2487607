#pragma once
// TLS client authentication with a smart card: the card key that the TLS client signs the
// handshake with, the choice of its one signature scheme among those the server offers, the DER
// form of the card's ECDSA output, and the OpenSSL key that hands every signature to the card
// (through a provider of our own in a library context of its own, so that no other OpenSSL user
// of the process ever meets it).
#include <tl/expected.hpp>

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "trust/pkcs11.hpp"

struct evp_pkey_st;
struct x509_st;
struct ossl_lib_ctx_st;

namespace orvik::trust {

// TLS SignatureScheme code points (RFC 8446).
inline constexpr std::uint16_t kRsaPkcs1Sha256 = 0x0401;
inline constexpr std::uint16_t kEcdsaSecp256r1Sha256 = 0x0403;

// A DER INTEGER of big-endian unsigned bytes (at least one): leading zeros dropped, one zero put
// back before a first byte with its top bit set.
std::string der_encode_integer(std::string_view big_endian);
// The ECDSA-Sig-Value SEQUENCE of a card's r||s output (r the first half). Lengths take the long
// form where needed, so every curve comes out right. Nothing for fewer than two bytes.
std::optional<std::string> ecdsa_signature_to_der(std::string_view r_and_s);

// The logged-in card session of one exchange, shared by its key and signers under a lock of its
// own (not the card lock, which the exchange holds around everything).
struct CardSession {
  explicit CardSession(Pkcs11Session s) : session(std::move(s)) {}
  Pkcs11Session session;
  std::mutex lock;
};

class CardSigner {
 public:
  CardSigner(std::shared_ptr<CardSession> session, CK_OBJECT_HANDLE key, std::uint16_t scheme)
      : session_(std::move(session)), key_(key), scheme_(scheme) {}

  // One handshake signature: the card's own for RSA, the card's r||s as DER for ECDSA. The
  // error is the PKCS#11 text.
  tl::expected<std::string, std::string> sign(std::string_view message) const;
  std::uint16_t scheme() const { return scheme_; }

 private:
  std::shared_ptr<CardSession> session_;
  CK_OBJECT_HANDLE key_;
  std::uint16_t scheme_;
};

class CardKey {
 public:
  CardKey(std::shared_ptr<CardSession> session, PrivateKeyRef key)
      : session_(std::move(session)), key_(key) {}

  // The signer for the key's one scheme (rsa_pkcs1_sha256 or ecdsa_secp256r1_sha256) when the
  // server offers it; nothing otherwise.
  std::optional<CardSigner> choose_scheme(std::span<const std::uint16_t> offered) const;
  std::uint16_t scheme() const { return key_.ec ? kEcdsaSecp256r1Sha256 : kRsaPkcs1Sha256; }
  std::string_view algorithm() const { return key_.ec ? "ECDSA" : "RSA"; }
  bool ec() const { return key_.ec; }

  // The signer the handshake uses, set once the scheme is chosen.
  void use(CardSigner signer);
  tl::expected<std::string, std::string> sign(std::string_view message) const;
  // The text of the last failed signature, for the handshake's error.
  std::optional<std::string> last_error() const;

 private:
  std::shared_ptr<CardSession> session_;
  PrivateKeyRef key_;
  mutable std::mutex state_;
  std::optional<CardSigner> signer_;
  mutable std::optional<std::string> last_error_;
};

// The library context of card TLS: OpenSSL's default provider and the card provider.
ossl_lib_ctx_st* card_tls_libctx();

struct EvpPkeyFree {
  void operator()(evp_pkey_st* key) const;
};
using EvpPkeyPtr = std::unique_ptr<evp_pkey_st, EvpPkeyFree>;

// An OpenSSL private key of the card context whose public half is the certificate's and whose
// signatures `key` makes. The certificate must come from card_tls_libctx().
tl::expected<EvpPkeyPtr, std::string> make_card_pkey(const std::shared_ptr<CardKey>& key,
                                                     x509_st* certificate);

}  // namespace orvik::trust
