#pragma once
// Hashes, MACs, encodings and the secure random source. Byte strings are std::string holding
// raw bytes; texts produced here are ASCII.
#include <tl/expected.hpp>

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace orvik::base {

using Digest32 = std::array<uint8_t, 32>;

Digest32 sha256_raw(std::string_view bytes);
// Lower-case hexadecimal, 64 characters.
std::string sha256_hex(std::string_view bytes);
Digest32 hmac_sha256(std::string_view key, std::string_view data);

// SHA-256 over data given in pieces, for inputs too large to hold at once.
class Sha256 {
 public:
  Sha256();
  ~Sha256();
  Sha256(const Sha256&) = delete;
  Sha256& operator=(const Sha256&) = delete;

  void update(std::string_view bytes);
  // The digest of everything given so far, as lower-case hex (64 characters); ends the hash.
  std::string finish_hex();

 private:
  void* ctx_;  // EVP_MD_CTX
};

// Compares two byte strings in time that depends only on their lengths (for tokens and MACs).
bool constant_time_equal(std::string_view a, std::string_view b);

// How a Base64 decoder treats "=" padding.
enum class Base64Padding {
  Canonical,  // padding required, exactly as the encoder writes it
  None,       // no padding allowed
};

// Standard alphabet (RFC 4648 section 4), always padded.
std::string base64_encode(std::string_view bytes);
// Strict decoding: only the alphabet, no white space, canonical padding and zero trailing bits.
// Error texts name the first fault: "Invalid symbol 32, offset 4.", "Invalid input length: 5",
// "Invalid last symbol 66, offset 2.", "Invalid padding".
tl::expected<std::string, std::string> base64_decode(
    std::string_view text, Base64Padding padding = Base64Padding::Canonical);

// URL-safe alphabet (RFC 4648 section 5: "-" and "_" in place of "+" and "/").
std::string base64url_encode(std::string_view bytes, bool pad = false);
tl::expected<std::string, std::string> base64url_decode(
    std::string_view text, Base64Padding padding = Base64Padding::Canonical);

// Lower-case hexadecimal, two digits per byte.
std::string hex_encode(std::string_view bytes);
// Accepts upper- and lower-case digits; "Odd number of digits" or
// "Invalid character 'g' at position 3" otherwise.
tl::expected<std::string, std::string> hex_decode(std::string_view text);

// From the operating system's cryptographic random source. Throws std::runtime_error if the
// source fails (nothing sensible can go on without it).
std::string random_bytes(size_t count);
// `count` random bytes as lower-case hex (2 * count characters).
std::string random_hex(size_t count);
// `count` random bytes as unpadded URL-safe Base64, for tokens carried in URLs and headers.
std::string random_token(size_t count);

// Random version-4 UUID (RFC 9562), 36 characters, lower-case, hyphenated 8-4-4-4-12.
std::string uuid_v4();
// The same kind of UUID as 32 lower-case hexadecimal digits without hyphens.
std::string uuid_v4_simple();

// FNV-1a with the published offset basis and prime.
uint64_t fnv1a_64(std::string_view bytes);
uint32_t fnv1a_32(std::string_view bytes);

}  // namespace orvik::base
