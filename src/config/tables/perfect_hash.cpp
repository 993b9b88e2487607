/*
 * Maps a key to its slot: the key is hashed with SipHash, the hash is cut into three parts, and a
 * displacement pair chosen by the first part shifts the other two into a slot number. The table
 * builder uses the same key_hashes and displace, so changing a bit of the result here makes tables
 * already built unreadable.
 */
#include "config/tables/perfect_hash.hpp"

#include <cstring>

namespace orvik::config::tables {

namespace {

constexpr std::uint64_t rotl(std::uint64_t x, int b) { return (x << b) | (x >> (64 - b)); }

struct SipState {
  std::uint64_t v0, v1, v2, v3;

  void round() {
    v0 += v1;
    v1 = rotl(v1, 13);
    v1 ^= v0;
    v0 = rotl(v0, 32);
    v2 += v3;
    v3 = rotl(v3, 16);
    v3 ^= v2;
    v0 += v3;
    v3 = rotl(v3, 21);
    v3 ^= v0;
    v2 += v1;
    v1 = rotl(v1, 17);
    v1 ^= v2;
    v2 = rotl(v2, 32);
  }
  void compress(std::uint64_t m) {
    v3 ^= m;
    round();
    v0 ^= m;
  }
  std::uint64_t word() const { return v0 ^ v1 ^ v2 ^ v3; }
};

// Assembled byte by byte, so neither alignment nor the byte order of the machine matters: 01 02
// and six zero bytes give 0x0201.
std::uint64_t load_le64(const unsigned char* p) {
  std::uint64_t value = 0;
  for (int i = 7; i >= 0; --i) value = (value << 8) | p[i];
  return value;
}

}  // namespace

namespace {

// The state after the key, the message and the first finalisation step; `wide` selects the
// 128-bit output mode.
SipState absorb(std::uint64_t k0, std::uint64_t k1, std::string_view bytes, bool wide) {
  SipState s{k0 ^ 0x736f6d6570736575ULL, k1 ^ 0x646f72616e646f6dULL, k0 ^ 0x6c7967656e657261ULL,
             k1 ^ 0x7465646279746573ULL};
  if (wide) s.v1 ^= 0xee;
  const auto* data = reinterpret_cast<const unsigned char*>(bytes.data());
  const std::size_t full = bytes.size() & ~std::size_t{7};
  for (std::size_t i = 0; i < full; i += 8) s.compress(load_le64(data + i));
  // The last word holds the length modulo 256 in its top byte and up to 7 left-over bytes below
  // it. For 13 bytes, `full` is 8 and 5 bytes remain. It is compressed even when nothing is left
  // over.
  std::uint64_t last = static_cast<std::uint64_t>(bytes.size() & 0xff) << 56;
  for (std::size_t i = full; i < bytes.size(); ++i) {
    last |= static_cast<std::uint64_t>(data[i]) << (8 * (i - full));
  }
  s.compress(last);
  s.v2 ^= wide ? 0xee : 0xff;
  for (int i = 0; i < 3; ++i) s.round();
  return s;
}

}  // namespace

SipHash128 siphash13_128(std::uint64_t k0, std::uint64_t k1, std::string_view bytes) {
  SipState s = absorb(k0, k1, bytes, true);
  SipHash128 out;
  out.lo = s.word();
  // The second word continues from the state that gave the first, so `lo` must be read before this
  // step.
  s.v1 ^= 0xdd;
  for (int i = 0; i < 3; ++i) s.round();
  out.hi = s.word();
  return out;
}

std::uint64_t siphash13_64(std::uint64_t k0, std::uint64_t k1, std::string_view bytes) {
  return absorb(k0, k1, bytes, false).word();
}

KeyHashes key_hashes(std::uint64_t seed, std::string_view key) {
  SipHash128 h = siphash13_128(0, seed, key);
  return KeyHashes{static_cast<std::uint32_t>(h.lo >> 32), static_cast<std::uint32_t>(h.lo),
                   static_cast<std::uint32_t>(h.hi)};
}

std::optional<std::size_t> perfect_hash_slot(std::uint64_t seed,
                                             std::span<const Displacement> displacements,
                                             std::size_t entry_count, std::string_view key) {
  if (displacements.empty() || entry_count == 0) return std::nullopt;
  KeyHashes h = key_hashes(seed, key);
  // A key that is not in the map gets a slot too, so the caller has to compare the stored key.
  Displacement d = displacements[h.g % displacements.size()];
  return displace(h, d) % entry_count;
}

}  // namespace orvik::config::tables
