#pragma once
// How fast the uplink may hand frames to its socket. The wire has no acknowledgements, so
// nothing tells the sender that the appliance (or a link on the way) dropped what came too
// fast; the sender itself keeps to a rate, in bursts small enough for a receive buffer of
// the system's default size.
#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstdint>

namespace orvik::connectivity {

// A token bucket over steady time: `rate` bytes a second, at most `burst` bytes at once. A
// rate of 0 is no limit.
class SendPacer {
 public:
  using Clock = std::chrono::steady_clock;

  SendPacer(std::uint64_t rate, std::size_t burst, Clock::time_point now = Clock::now())
      : rate_(rate), burst_(std::max<std::size_t>(burst, 1)), tokens_(burst_), last_(now) {}

  bool limited() const { return rate_ > 0; }

  // Bytes that may leave at `now`.
  std::size_t allowance(Clock::time_point now) {
    if (!limited()) return SIZE_MAX;
    if (now > last_) {
      const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(now - last_).count();
      // Refill in whole bytes; the remainder of a byte stays in the time not yet counted.
      const long double earned = static_cast<long double>(ns) * rate_ / 1e9L;
      if (earned >= burst_ - tokens_) {
        tokens_ = burst_;
        last_ = now;
      } else {
        const auto whole = static_cast<std::size_t>(earned);
        tokens_ += whole;
        last_ += std::chrono::nanoseconds(
            static_cast<std::int64_t>(static_cast<long double>(whole) * 1e9L / rate_));
      }
    }
    return tokens_;
  }

  void spend(std::size_t bytes) {
    if (limited()) tokens_ -= std::min(bytes, tokens_);
  }

  // When `bytes` (at most the burst) may leave, counted from the last refill.
  Clock::time_point ready_at(std::size_t bytes) const {
    bytes = std::min(bytes, burst_);
    if (!limited() || tokens_ >= bytes) return last_;
    const auto missing = static_cast<long double>(bytes - tokens_);
    return last_ + std::chrono::nanoseconds(static_cast<std::int64_t>(missing * 1e9L / rate_) + 1);
  }

 private:
  std::uint64_t rate_;
  std::size_t burst_;
  std::size_t tokens_;
  Clock::time_point last_;
};

}  // namespace orvik::connectivity
