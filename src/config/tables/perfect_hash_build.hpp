#pragma once
// Building the perfect-hash layout of a fixed key set at build time: buckets of about five keys
// by the hash's g part, the largest bucket first, each given the first displacement pair that
// puts all of its keys into free slots. Used by the asset packer and by tests; the program only
// reads the result (perfect_hash.hpp).
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "config/tables/perfect_hash.hpp"

namespace orvik::config::tables {

// Keys per displacement pair, on average.
inline constexpr std::size_t KEYS_PER_DISPLACEMENT = 5;
// The first seed tried; later ones follow from it, so a build is reproducible.
inline constexpr std::uint64_t FIRST_PERFECT_HASH_SEED = 0xe207de9eb6020399ULL;

struct PerfectHashLayout {
  std::uint64_t seed = 0;
  std::vector<Displacement> displacements;  // empty for an empty key set
  // slot_keys[slot] = index of the key in that slot (there are as many slots as keys).
  std::vector<std::size_t> slot_keys;
};

// The layout of `keys` (distinct) under one seed, or nothing when some bucket finds no pair.
std::optional<PerfectHashLayout> build_perfect_hash(std::span<const std::string_view> keys,
                                                    std::uint64_t seed);

// The seed after `seed` in the sequence of tries.
std::uint64_t next_perfect_hash_seed(std::uint64_t seed);

}  // namespace orvik::config::tables
