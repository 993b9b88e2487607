// The repetition check against a plain reading of its rules that tries every candidate at every
// offset: skipping candidates early must never change the report.
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "agent/engine/repetition.hpp"
#include "base/text.hpp"

namespace orvik::agent::engine {
namespace {

bool has_alnum(std::string_view token) {
  // Every token of the tests is ASCII or a known letter.
  return std::any_of(token.begin(), token.end(), [](char c) {
    return static_cast<unsigned char>(c) >= 0x80 || std::isalnum(static_cast<unsigned char>(c));
  });
}

std::optional<RepetitionMatch> plain_check(std::string_view window) {
  const std::string norm = normalize_for_repetition(window);
  const std::vector<std::string_view> t = word_tokens(norm);
  const std::size_t f = t.size();
  std::vector<std::pair<std::size_t, std::size_t>> candidates = {{1, 12}, {2, 10}, {4, 7},
                                                                 {8, 6},  {12, 5}, {16, 4}};
  for (std::size_t p = 12; p <= std::min<std::size_t>(f / 3, 128); ++p)
    candidates.push_back({p, 3});
  for (std::size_t p : {160, 192, 256, 384, 512}) {
    if (3 * p <= f) candidates.push_back({p, 3});
  }
  for (auto [p, r] : candidates) {
    if (p * r > f) continue;
    for (std::size_t h = 0; h <= std::min(p - 1, f - p * r); ++h) {
      const std::size_t s = f - h - p * r;
      bool alnum = false;
      for (std::size_t j = 0; j < p; ++j) alnum = alnum || has_alnum(t[s + j]);
      if (!alnum) continue;
      bool equal = true;
      for (std::size_t k = 1; k < r && equal; ++k) {
        for (std::size_t j = 0; j < p && equal; ++j) equal = t[s + k * p + j] == t[s + j];
      }
      if (!equal) continue;
      std::string sample;
      for (std::size_t j = 0; j < std::min<std::size_t>(p, 24); ++j) {
        if (j > 0) sample += ' ';
        sample.append(t[s + j]);
      }
      return RepetitionMatch{std::string(base::truncate_utf16(sample, 180)), p, r};
    }
  }
  return std::nullopt;
}

TEST(PerfRepetition, SkippingCandidatesKeepsTheReport) {
  std::mt19937 rng(9);
  const std::vector<std::string> vocab = {"a", "b",  "c", "Dog", "dog", ",",      "!",
                                          "_", "x1", "y", "z",   "..",  "\u00e9", "zz"};
  auto word = [&] { return vocab[rng() % vocab.size()]; };
  int reports = 0;
  for (int round = 0; round < 1500; ++round) {
    std::string text;
    for (int i = 0, n = static_cast<int>(rng() % 400); i < n; ++i) text += word() + " ";
    // A loop of a random period and length, then maybe a few tokens after it.
    const std::size_t period = 1 + rng() % (rng() % 4 == 0 ? 200 : 20);
    std::string block;
    for (std::size_t i = 0; i < period; ++i) block += word() + " ";
    for (int k = 0, n = 2 + static_cast<int>(rng() % 12); k < n; ++k) text += block;
    for (int i = 0, n = static_cast<int>(rng() % 6); i < n; ++i) text += word() + " ";
    const auto want = plain_check(text);
    ASSERT_EQ(find_repetition(text), want) << text;
    if (want) ++reports;
  }
  EXPECT_GT(reports, 300);
}

}  // namespace
}  // namespace orvik::agent::engine
