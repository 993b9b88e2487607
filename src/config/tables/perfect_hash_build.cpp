/*
 * Searches for displacement pairs that give n keys n different slots. Keys are hashed once and
 * grouped into buckets, and a bucket takes its slots only after all of its keys fit. When a seed
 * fails, next_perfect_hash_seed supplies the next one to try.
 */
#include "config/tables/perfect_hash_build.hpp"

#include <algorithm>
#include <numeric>

namespace orvik::config::tables {

std::optional<PerfectHashLayout> build_perfect_hash(std::span<const std::string_view> keys,
                                                    std::uint64_t seed) {
  PerfectHashLayout layout;
  layout.seed = seed;
  const std::size_t n = keys.size();
  if (n == 0) return layout;
  // Slots are computed in 32 bits, so the number of keys has to fit as well.
  if (n > UINT32_MAX) return std::nullopt;

  std::vector<KeyHashes> hashes;
  hashes.reserve(n);
  for (std::string_view key : keys) hashes.push_back(key_hashes(seed, key));

  // Rounded up: 12 keys give 16 / 5 = 3 buckets.
  const std::size_t bucket_count = (n + KEYS_PER_DISPLACEMENT - 1) / KEYS_PER_DISPLACEMENT;
  std::vector<std::vector<std::size_t>> buckets(bucket_count);
  for (std::size_t i = 0; i < n; ++i) buckets[hashes[i].g % bucket_count].push_back(i);
  std::vector<std::size_t> order(bucket_count);
  std::iota(order.begin(), order.end(), 0);
  // Equal sizes keep their index order, so the same keys and seed give the same layout.
  std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) {
    return buckets[a].size() > buckets[b].size();
  });

  constexpr std::size_t FREE = static_cast<std::size_t>(-1);
  layout.displacements.assign(bucket_count, Displacement{});
  layout.slot_keys.assign(n, FREE);
  // try_mark[slot] == generation: taken by an earlier key of the pair being tried.
  std::vector<std::uint64_t> try_mark(n, 0);
  // Raised before each pair, which makes all older marks stale without clearing the vector; the
  // initial zeros never match.
  std::uint64_t generation = 0;
  std::vector<std::size_t> placed;
  const auto table = static_cast<std::uint32_t>(n);

  for (std::size_t bucket : order) {
    const std::vector<std::size_t>& members = buckets[bucket];
    if (members.empty()) continue;
    bool done = false;
    // At most n * n pairs are tried. Two equal keys share a bucket and a slot under every pair, so
    // they exhaust the search and give nothing.
    for (std::uint32_t d1 = 0; d1 < table && !done; ++d1) {
      for (std::uint32_t d2 = 0; d2 < table && !done; ++d2) {
        ++generation;
        placed.clear();
        bool fits = true;
        for (std::size_t key : members) {
          std::size_t slot = displace(hashes[key], Displacement{d1, d2}) % table;
          if (layout.slot_keys[slot] != FREE || try_mark[slot] == generation) {
            fits = false;
            break;
          }
          try_mark[slot] = generation;
          placed.push_back(slot);
        }
        if (!fits) continue;
        // `placed` was filled in the order of `members`, so index i is the same key in both.
        for (std::size_t i = 0; i < members.size(); ++i) layout.slot_keys[placed[i]] = members[i];
        layout.displacements[bucket] = Displacement{d1, d2};
        done = true;
      }
    }
    if (!done) return std::nullopt;
  }
  return layout;
}

std::uint64_t next_perfect_hash_seed(std::uint64_t seed) {
  // splitmix64: a fixed, well-spread sequence.
  std::uint64_t z = seed + 0x9e3779b97f4a7c15ULL;
  z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
  z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
  return z ^ (z >> 31);
}

}  // namespace orvik::config::tables
