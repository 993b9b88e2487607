#pragma once
// Notices when the tail of a growing text has fallen into a loop: the same group of word tokens
// over and over. One detector per channel (visible text, reasoning) and model call.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace orvik::agent::engine {

inline constexpr std::size_t kRepetitionWindowUnits = 24000;
inline constexpr std::uint64_t kRepetitionCheckEveryUnits = 32;

struct RepetitionMatch {
  std::string sample;
  std::uint64_t period = 0;
  std::uint64_t repeats = 0;

  bool operator==(const RepetitionMatch&) const = default;
};

// Normalized word tokens of a window, kept between checks: the window is cut into segments at
// white-space characters (nothing normalizes, lower-cases or tokenizes differently across one),
// and each finished segment is normalized and tokenized once.
struct RepetitionTokenCache;

class RepetitionDetector {
 public:
  RepetitionDetector();
  ~RepetitionDetector();
  RepetitionDetector(RepetitionDetector&&) noexcept;
  RepetitionDetector& operator=(RepetitionDetector&&) noexcept;

  // The channel's text, at most 24000 UTF-16 units (24001 when a two-unit character straddles
  // the cut).
  std::string_view window() const { return std::string_view(buffer_).substr(start_); }
  std::size_t window_units() const { return window_units_; }
  std::uint64_t units_since_check() const { return units_since_check_; }

 private:
  friend std::optional<RepetitionMatch> detect_repetition(RepetitionDetector&, std::string_view);
  std::string buffer_;  // the window is buffer_ from start_ on; the front is dropped lazily
  std::size_t start_ = 0;
  std::size_t erased_ = 0;  // bytes dropped from the front of buffer_ so far
  std::size_t window_units_ = 0;
  std::uint64_t units_since_check_ = 0;
  std::unique_ptr<RepetitionTokenCache> cache_;
};

// Feeds one chunk; reports a loop found at a check.
std::optional<RepetitionMatch> detect_repetition(RepetitionDetector& detector,
                                                 std::string_view chunk);

// The check itself, on a whole text (exposed for tests and the benchmark): NFKC, full lower-case,
// word tokens, then the candidate periods from the longest-standing to the largest.
std::optional<RepetitionMatch> find_repetition(std::string_view window);

// NFKC followed by full Unicode lower-casing.
std::string normalize_for_repetition(std::string_view text);

// The successive matches of "[\p{L}\p{N}_]+|[^\s]" in `text`, as views into it.
std::vector<std::string_view> word_tokens(std::string_view text);

}  // namespace orvik::agent::engine
