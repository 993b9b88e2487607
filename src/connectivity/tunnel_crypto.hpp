#pragma once
// Thin wrappers over OpenSSL for the primitives of the remote-access tunnel: X25519, HMAC-SHA256,
// HKDF-SHA256 and ChaCha20-Poly1305 with a detached tag.
#include <tl/expected.hpp>

#include <array>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <span>
#include <string>
#include <vector>

namespace orvik::connectivity {

using Key32 = std::array<std::uint8_t, 32>;
using Nonce12 = std::array<std::uint8_t, 12>;
using Tag16 = std::array<std::uint8_t, 16>;
using Bytes = std::vector<std::uint8_t>;
using ByteView = std::span<const std::uint8_t>;

namespace crypto {

// X25519(scalar, u) as RFC 7748 defines it (the scalar is clamped, the top bit of u ignored).
// Fails when the result is all zero: the peer sent a low-order point and the "secret" would be
// known to anyone.
tl::expected<Key32, std::string> x25519(const Key32& scalar, const Key32& u);
// X25519(scalar, 9): the public key of a private key.
Key32 x25519_public(const Key32& scalar);

// HMAC-SHA256 (RFC 2104) over the concatenation of `parts`, without lengths or separators.
std::array<std::uint8_t, 32> hmac_sha256(ByteView key, std::initializer_list<ByteView> parts);

// HKDF-SHA256 (RFC 5869), extract and expand; `length` is at most 255 * 32.
Bytes hkdf_sha256(ByteView salt, ByteView ikm, ByteView info, std::size_t length);

// ChaCha20-Poly1305 (RFC 8439). `out` receives the ciphertext (same size as `plaintext`; the
// two may be the same buffer). Error text is OpenSSL's own.
tl::expected<Tag16, std::string> aead_seal(const Key32& key, const Nonce12& nonce, ByteView aad,
                                           ByteView plaintext, std::uint8_t* out);
// Decrypts `data` in place; false (and `data` unspecified) when the tag does not match.
bool aead_open(const Key32& key, const Nonce12& nonce, ByteView aad, std::span<std::uint8_t> data,
               const std::uint8_t* tag);

// Overwrites `n` bytes with zeros in a way the compiler cannot drop.
void wipe(void* p, std::size_t n);

}  // namespace crypto
}  // namespace orvik::connectivity
