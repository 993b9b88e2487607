/*
 * Turns bytes into digests, text encodings and random identifiers, with OpenSSL doing the hashing
 * and the kernel supplying the randomness. Both Base64 variants share one encoder and one decoder
 * and differ only in the alphabet or lookup table handed in. Digests, random names and UUIDs get
 * their text form through the same lower-case hex encoder. Malformed text comes back as an error
 * value with a message, while a failing hash or random source throws. Incremental hashing keeps
 * its state in an OpenSSL context that one object owns from construction to destruction.
 */
#include "base/crypto.hpp"

#include <errno.h>
#include <sys/random.h>

#include <fmt/format.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/rand.h>

#include <algorithm>
#include <limits>
#include <stdexcept>

#include "base/text.hpp"

namespace orvik::base {
namespace {

constexpr char kStandardAlphabet[] =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr char kUrlAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
// Symbol values stop at 63, so this marker cannot be mistaken for one.
constexpr uint8_t kInvalid = 0xFF;
// In neither alphabet, so the tables map it to kInvalid and the decoder must test for it before
// looking a byte up.
constexpr uint8_t kPad = '=';

struct DecodeTable {
  std::array<uint8_t, 256> value{};
};

// Inverts an alphabet at compile time: '+' becomes 62 in the standard table and stays kInvalid in
// the URL one.
constexpr DecodeTable make_table(const char* alphabet) {
  DecodeTable t;
  for (auto& v : t.value) v = kInvalid;
  for (uint8_t i = 0; i < 64; ++i) t.value[static_cast<uint8_t>(alphabet[i])] = i;
  return t;
}

constexpr DecodeTable kStandardTable = make_table(kStandardAlphabet);
constexpr DecodeTable kUrlTable = make_table(kUrlAlphabet);

std::string invalid_symbol(size_t offset, uint8_t byte) {
  return fmt::format("Invalid symbol {}, offset {}.", byte, offset);
}

std::string encode(std::string_view bytes, const char* alphabet, bool pad) {
  std::string out;
  // Rounds up to whole quads: 4 bytes reserve (4 + 2) / 3 * 4 = 8 characters.
  out.reserve((bytes.size() + 2) / 3 * 4);
  const auto* p = reinterpret_cast<const uint8_t*>(bytes.data());
  size_t i = 0;
  for (; i + 3 <= bytes.size(); i += 3) {
    uint32_t n = (uint32_t{p[i]} << 16) | (uint32_t{p[i + 1]} << 8) | p[i + 2];
    out += alphabet[(n >> 18) & 63];
    out += alphabet[(n >> 12) & 63];
    out += alphabet[(n >> 6) & 63];
    out += alphabet[n & 63];
  }
  size_t rest = bytes.size() - i;
  if (rest > 0) {
    // The leftover bytes sit at the top of the 24-bit group with zeros below. A lone 'M' (0x4D)
    // gives the values 19 and 16, "TQ", and then "==" when padded.
    uint32_t n = uint32_t{p[i]} << 16;
    if (rest == 2) n |= uint32_t{p[i + 1]} << 8;
    out += alphabet[(n >> 18) & 63];
    out += alphabet[(n >> 12) & 63];
    if (rest == 2) out += alphabet[(n >> 6) & 63];
    if (pad) out.append(3 - rest, '=');
  }
  return out;
}

// The first fault is reported in a fixed order: a stray last byte, a bad symbol in the body,
// then the final quad (misplaced padding, bad symbol, length, padding form, trailing bits).
tl::expected<std::string, std::string> decode(std::string_view text, const DecodeTable& table,
                                              Base64Padding padding) {
  const auto* in = reinterpret_cast<const uint8_t*>(text.data());
  const size_t n = text.size();
  const size_t rem = n % 4;
  // Checked before the body so that a trailing newline is named as such: "QUJD\n" reports symbol
  // 10 at offset 4, not a bad length.
  if (rem == 1 && in[n - 1] != kPad && table.value[in[n - 1]] == kInvalid) {
    return tl::unexpected(invalid_symbol(n - 1, in[n - 1]));
  }
  // The last quad, complete or not, may carry padding and is decoded separately.
  size_t body = n - rem;
  // A complete final quad is held back as well: 8 characters leave a body of 4. The tail loop
  // therefore sees at most four characters, which is what morsels can hold.
  if (rem == 0) body = body >= 4 ? body - 4 : 0;

  std::string out;
  out.reserve(n / 4 * 3 + 3);
  for (size_t i = 0; i < body; i += 4) {
    uint32_t acc = 0;
    for (size_t k = 0; k < 4; ++k) {
      uint8_t v = table.value[in[i + k]];
      // An '=' before the final quad ends here too, since the table has no value for it.
      if (v == kInvalid) return tl::unexpected(invalid_symbol(i + k, in[i + k]));
      acc = (acc << 6) | v;
    }
    out += static_cast<char>(acc >> 16);
    out += static_cast<char>((acc >> 8) & 0xFF);
    out += static_cast<char>(acc & 0xFF);
  }

  size_t morsel_count = 0;
  size_t pad_count = 0;
  size_t first_pad = 0;
  uint8_t last_symbol = 0;
  std::array<uint8_t, 4> morsels{};
  for (size_t k = 0; body + k < n; ++k) {
    const uint8_t b = in[body + k];
    if (b == kPad) {
      // Padding may only follow two or three symbols of the quad.
      if (k < 2) return tl::unexpected(invalid_symbol(body + k, b));
      if (pad_count == 0) first_pad = k;
      ++pad_count;
      continue;
    }
    // A symbol after padding blames the first '=', not the symbol: "QQ=Q" reports symbol 61 at
    // offset 2.
    if (pad_count > 0) return tl::unexpected(invalid_symbol(body + first_pad, kPad));
    const uint8_t v = table.value[b];
    if (v == kInvalid) return tl::unexpected(invalid_symbol(body + k, b));
    last_symbol = b;
    morsels[morsel_count++] = v;
  }
  // One symbol carries six bits, too few for a byte, so "QUJDR" fails with length 5. Empty text is
  // let through and decodes to nothing.
  if (n > 0 && morsel_count < 2) {
    return tl::unexpected(fmt::format("Invalid input length: {}", body + morsel_count));
  }
  // Canonical wants the final quad filled: "QQ==" passes, "QQ" and "QQ=" do not.
  if (padding == Base64Padding::Canonical && (pad_count + morsel_count) % 4 != 0) {
    return tl::unexpected(std::string("Invalid padding"));
  }
  if (padding == Base64Padding::None && pad_count > 0) {
    return tl::unexpected(std::string("Invalid padding"));
  }
  // Two, three or four symbols give 1, 2 or 3 bytes.
  const size_t tail_bytes = morsel_count * 6 / 8;
  // Symbols are packed from bit 31 down, and absent ones stay zero, so they cannot trip the check
  // of unused bits.
  const uint32_t acc = (uint32_t{morsels[0]} << 26) | (uint32_t{morsels[1]} << 20) |
                       (uint32_t{morsels[2]} << 14) | (uint32_t{morsels[3]} << 8);
  // Bits the last symbol carries beyond the final byte must be zero, or two texts would decode
  // to the same bytes.
  const uint32_t unused = tail_bytes == 0 ? ~uint32_t{0} : ~uint32_t{0} >> (tail_bytes * 8);
  // "QQ==" gives 0x41000000, whose low 24 bits are clear, and decodes to 'A'. "QR==" gives
  // 0x41100000 and is refused at offset 1.
  if ((acc & unused) != 0) {
    return tl::unexpected(
        fmt::format("Invalid last symbol {}, offset {}.", last_symbol, body + morsel_count - 1));
  }
  for (size_t k = 0; k < tail_bytes; ++k) out += static_cast<char>((acc >> (24 - 8 * k)) & 0xFF);
  return out;
}

}  // namespace

Digest32 sha256_raw(std::string_view bytes) {
  Digest32 out{};
  unsigned int len = 0;
  if (EVP_Digest(bytes.data(), bytes.size(), out.data(), &len, EVP_sha256(), nullptr) != 1) {
    throw std::runtime_error("SHA-256 failed");
  }
  return out;
}

std::string sha256_hex(std::string_view bytes) {
  const Digest32 d = sha256_raw(bytes);
  return hex_encode(std::string_view(reinterpret_cast<const char*>(d.data()), d.size()));
}

Sha256::Sha256() : ctx_(EVP_MD_CTX_new()) {
  if (ctx_ == nullptr ||
      EVP_DigestInit_ex(static_cast<EVP_MD_CTX*>(ctx_), EVP_sha256(), nullptr) != 1) {
    // A constructor that throws gets no destructor call, so the context is released here; freeing
    // null does nothing.
    EVP_MD_CTX_free(static_cast<EVP_MD_CTX*>(ctx_));
    throw std::runtime_error("SHA-256 failed");
  }
}

Sha256::~Sha256() { EVP_MD_CTX_free(static_cast<EVP_MD_CTX*>(ctx_)); }

void Sha256::update(std::string_view bytes) {
  if (EVP_DigestUpdate(static_cast<EVP_MD_CTX*>(ctx_), bytes.data(), bytes.size()) != 1) {
    throw std::runtime_error("SHA-256 failed");
  }
}

// EVP_DigestFinal_ex ends the computation: no update or second finish may follow on this context
// without a new init.
std::string Sha256::finish_hex() {
  Digest32 out{};
  unsigned int len = 0;
  if (EVP_DigestFinal_ex(static_cast<EVP_MD_CTX*>(ctx_), out.data(), &len) != 1) {
    throw std::runtime_error("SHA-256 failed");
  }
  return hex_encode(std::string_view(reinterpret_cast<const char*>(out.data()), out.size()));
}

Digest32 hmac_sha256(std::string_view key, std::string_view data) {
  Digest32 out{};
  unsigned int len = 0;
  // HMAC takes the key length as an int, so a longer key is refused before the cast could change
  // its length.
  if (key.size() > static_cast<size_t>(std::numeric_limits<int>::max()) ||
      HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()),
           reinterpret_cast<const unsigned char*>(data.data()), data.size(), out.data(),
           &len) == nullptr) {
    throw std::runtime_error("HMAC-SHA256 failed");
  }
  return out;
}

// Only the contents are compared in constant time; differing lengths return at once. Two empty
// views are equal without their pointers, which may be null, reaching CRYPTO_memcmp.
bool constant_time_equal(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  return a.empty() || CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

std::string base64_encode(std::string_view bytes) { return encode(bytes, kStandardAlphabet, true); }

tl::expected<std::string, std::string> base64_decode(std::string_view text, Base64Padding padding) {
  return decode(text, kStandardTable, padding);
}

std::string base64url_encode(std::string_view bytes, bool pad) {
  return encode(bytes, kUrlAlphabet, pad);
}

tl::expected<std::string, std::string> base64url_decode(std::string_view text,
                                                        Base64Padding padding) {
  return decode(text, kUrlTable, padding);
}

std::string hex_encode(std::string_view bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  // Unsigned, because a negative char would shift to a negative index. The digits must stay lower
  // case: parse_unique_temporary accepts no others in the names built from random_hex.
  for (unsigned char c : bytes) {
    out += kDigits[c >> 4];
    out += kDigits[c & 15];
  }
  return out;
}

tl::expected<std::string, std::string> hex_decode(std::string_view text) {
  for (size_t i = 0; i < text.size(); ++i) {
    // Characters are checked before the length, so "abz" reports 'z' at position 2 and not an odd
    // count.
    if (hex_digit_value(text[i]) < 0) {
      const auto c = static_cast<unsigned char>(text[i]);
      // Printable ASCII is quoted as it is; other bytes appear as a number, a newline as 0x0a.
      if (c >= 0x20 && c < 0x7F) {
        return tl::unexpected(fmt::format("Invalid character '{}' at position {}", text[i], i));
      }
      return tl::unexpected(fmt::format("Invalid character 0x{:02x} at position {}", c, i));
    }
  }
  if (text.size() % 2 != 0) return tl::unexpected(std::string("Odd number of digits"));
  std::string out;
  out.reserve(text.size() / 2);
  for (size_t i = 0; i < text.size(); i += 2) {
    out += static_cast<char>(hex_digit_value(text[i]) * 16 + hex_digit_value(text[i + 1]));
  }
  return out;
}

// Straight from the kernel (getrandom), not through OpenSSL: a file written while the process
// ends (a delayed save joined by a static's destructor) must not meet OpenSSL already torn down.
std::string random_bytes(size_t count) {
  std::string out(count, '\0');
  char* p = out.data();
  while (count > 0) {
    // The kernel may hand over fewer bytes than asked or be interrupted by a signal, so the loop
    // goes on from where the last call stopped.
    const ssize_t got = ::getrandom(p, count, 0);
    if (got < 0) {
      if (errno == EINTR) continue;
      throw std::runtime_error("secure random source failed");
    }
    p += got;
    count -= static_cast<size_t>(got);
  }
  return out;
}

// The count is in bytes, not digits: 8 gives 16 characters.
std::string random_hex(size_t count) { return hex_encode(random_bytes(count)); }

// Unpadded and in the URL alphabet: 32 bytes give 43 characters.
std::string random_token(size_t count) { return base64url_encode(random_bytes(count), false); }

std::string uuid_v4_simple() {
  std::string b = random_bytes(16);
  // Fixes hex digit 12 as '4'; the next line limits digit 16 to 8, 9, a or b. The other 122 bits
  // stay random.
  b[6] = static_cast<char>((static_cast<unsigned char>(b[6]) & 0x0F) | 0x40);  // version 4
  b[8] = static_cast<char>((static_cast<unsigned char>(b[8]) & 0x3F) | 0x80);  // RFC variant
  return hex_encode(b);
}

std::string uuid_v4() {
  const std::string h = uuid_v4_simple();
  std::string out;
  out.reserve(36);
  // Cuts the 32 digits into groups of 8, 4, 4, 4 and 12; four hyphens make it 36.
  out.append(h, 0, 8).append(1, '-').append(h, 8, 4).append(1, '-').append(h, 12, 4);
  out.append(1, '-').append(h, 16, 4).append(1, '-').append(h, 20, 12);
  return out;
}

uint64_t fnv1a_64(std::string_view bytes) {
  uint64_t h = 0xcbf29ce484222325ULL;
  // Unsigned, so that bytes from 0x80 up are not sign-extended into the high bits of the hash. The
  // multiplication wraps modulo 2^64 by design, and empty input returns the starting value.
  for (unsigned char c : bytes) {
    h ^= c;
    h *= 0x100000001b3ULL;
  }
  return h;
}

// Has its own starting value and prime, so its result is not the low half of fnv1a_64.
uint32_t fnv1a_32(std::string_view bytes) {
  uint32_t h = 0x811c9dc5U;
  for (unsigned char c : bytes) {
    h ^= c;
    h *= 0x01000193U;
  }
  return h;
}

}  // namespace orvik::base
