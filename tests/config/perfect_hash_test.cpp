// The perfect hash: SipHash-1-3 in its 128-bit mode, the lookup's arithmetic on the values of the
// shipped build, and layouts built for key sets.
#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "config/tables/perfect_hash.hpp"
#include "config/tables/perfect_hash_build.hpp"

namespace orvik::config::tables {
namespace {

constexpr std::uint64_t SEED = 0xe207de9eb6020399ULL;

TEST(PerfectHashTest, HashesTheKeyBytesAloneWithTheSeedAsSecondKeyWord) {
  SipHash128 index = siphash13_128(0, SEED, "/index.html");
  EXPECT_EQ(index.lo, 0x67E90F015BA0187FULL);
  EXPECT_EQ(index.hi, 0x8E34B778BE836062ULL);

  KeyHashes h = key_hashes(SEED, "/index.html");
  EXPECT_EQ(h.g, 0x67E90F01u);
  EXPECT_EQ(h.f1, 0x5BA0187Fu);
  EXPECT_EQ(h.f2, 0xBE836062u);
}

// The asset map of the shipped frontend: 346 pairs, 1,730 entries; only the two pairs that the
// two pages use matter here.
TEST(PerfectHashTest, WorkedExampleOfTheShippedBuild) {
  std::vector<Displacement> pairs(346, Displacement{7, 7});
  pairs[95] = {0, 271};
  pairs[286] = {0, 0};
  EXPECT_EQ(key_hashes(SEED, "/index.html").g % 346, 95u);
  EXPECT_EQ(key_hashes(SEED, "/embed-launch.html").g % 346, 286u);
  EXPECT_EQ(perfect_hash_slot(SEED, pairs, 1730, "/index.html"), 671u);
  EXPECT_EQ(perfect_hash_slot(SEED, pairs, 1730, "/embed-launch.html"), 712u);

  // The page map: one pair (1, 0), two entries.
  const Displacement page_pair[] = {{1, 0}};
  EXPECT_EQ(perfect_hash_slot(SEED, page_pair, 2, "/index.html"), 1u);
  EXPECT_EQ(perfect_hash_slot(SEED, page_pair, 2, "/embed-launch.html"), 0u);
}

TEST(PerfectHashTest, AMapWithoutDisplacementPairsHoldsNothing) {
  EXPECT_EQ(perfect_hash_slot(SEED, {}, 10, "/index.html"), std::nullopt);
  const Displacement pair[] = {{0, 0}};
  EXPECT_EQ(perfect_hash_slot(SEED, pair, 0, "/index.html"), std::nullopt);
}

TEST(PerfectHashTest, EqualBlocksAndTheTailAreHashedAsSipHashDefinesThem) {
  // Keys of 0 to 17 bytes cross the 8-byte block boundary; each differs from every other.
  std::set<std::pair<std::uint64_t, std::uint64_t>> seen;
  std::string key;
  for (int n = 0; n <= 17; ++n, key += 'a') {
    SipHash128 h = siphash13_128(0, SEED, key);
    EXPECT_TRUE(seen.emplace(h.lo, h.hi).second) << n;
  }
}

TEST(PerfectHashTest, BuiltLayoutsPutEveryKeyInASlotOfItsOwn) {
  for (std::size_t count : {0u, 1u, 2u, 5u, 6u, 1730u}) {
    std::vector<std::string> owned;
    for (std::size_t i = 0; i < count; ++i)
      owned.push_back("/assets/chunk-" + std::to_string(i) + ".js");
    std::vector<std::string_view> keys(owned.begin(), owned.end());
    // A seed may leave a bucket without a pair (the packer then tries the next one).
    std::optional<PerfectHashLayout> layout;
    std::uint64_t seed = FIRST_PERFECT_HASH_SEED;
    for (int tries = 0; !layout && tries < 100; ++tries, seed = next_perfect_hash_seed(seed)) {
      layout = build_perfect_hash(keys, seed);
    }
    ASSERT_TRUE(layout) << count;
    EXPECT_EQ(layout->displacements.size(), (count + 4) / 5);
    ASSERT_EQ(layout->slot_keys.size(), count);
    for (std::size_t slot = 0; slot < count; ++slot) {
      std::size_t key = layout->slot_keys[slot];
      EXPECT_EQ(perfect_hash_slot(layout->seed, layout->displacements, count, keys[key]), slot);
    }
  }
}

TEST(PerfectHashTest, TheSeedSequenceIsFixed) {
  std::uint64_t next = next_perfect_hash_seed(FIRST_PERFECT_HASH_SEED);
  EXPECT_NE(next, FIRST_PERFECT_HASH_SEED);
  EXPECT_EQ(next, next_perfect_hash_seed(FIRST_PERFECT_HASH_SEED));
}

}  // namespace
}  // namespace orvik::config::tables
