#pragma once
// Hash-and-displace perfect hashing over SipHash-1-3: the lookup that the compiled asset tables
// are read with. The tables are fixed when the program is built (perfect_hash_build.hpp) and
// every key sits in the slot this lookup computes for it, so a lookup never probes.
//
// This header and perfect_hash.cpp depend on nothing but the standard library: the asset packer
// compiles them into the host tool as well, so that the build and the program agree bit for bit.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

namespace orvik::config::tables {

// The 128-bit output of SipHash-1-3 (one round per message block, three in finalisation).
struct SipHash128 {
  std::uint64_t lo = 0;  // the first output word
  std::uint64_t hi = 0;  // the second output word
};

SipHash128 siphash13_128(std::uint64_t k0, std::uint64_t k1, std::string_view bytes);
// The 64-bit output of the same function.
std::uint64_t siphash13_64(std::uint64_t k0, std::uint64_t k1, std::string_view bytes);

struct Displacement {
  std::uint32_t d1 = 0;
  std::uint32_t d2 = 0;
};

// What the lookup takes from one key's hash.
struct KeyHashes {
  std::uint32_t g = 0;   // chooses the displacement pair
  std::uint32_t f1 = 0;  // scaled by d1
  std::uint32_t f2 = 0;  // added as is
};

// The key's UTF-8 bytes alone are hashed, with k0 = 0 and k1 = the map's seed.
KeyHashes key_hashes(std::uint64_t seed, std::string_view key);

// (d2 + f1 * d1 + f2) mod 2^32.
constexpr std::uint32_t displace(const KeyHashes& h, Displacement d) {
  return d.d2 + h.f1 * d.d1 + h.f2;
}

// The slot a key must occupy; nothing for a map without displacement pairs or entries (such a
// map holds nothing).
std::optional<std::size_t> perfect_hash_slot(std::uint64_t seed,
                                             std::span<const Displacement> displacements,
                                             std::size_t entry_count, std::string_view key);

}  // namespace orvik::config::tables
