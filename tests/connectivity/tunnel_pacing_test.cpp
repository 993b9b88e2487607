// The uplink's pace: a token bucket over steady time.
#include "connectivity/tunnel_pacing.hpp"

#include <gtest/gtest.h>

namespace orvik::connectivity {
namespace {

using namespace std::chrono_literals;
using Clock = SendPacer::Clock;

TEST(SendPacer, RefillsAtItsRateUpToTheBurst) {
  const Clock::time_point t0{};
  SendPacer pacer(1000, 100, t0);  // 1000 bytes a second, 100 at once
  ASSERT_TRUE(pacer.limited());
  EXPECT_EQ(pacer.allowance(t0), 100u);
  pacer.spend(100);
  EXPECT_EQ(pacer.allowance(t0), 0u);
  EXPECT_EQ(pacer.ready_at(100), t0 + 100ms + 1ns);
  EXPECT_EQ(pacer.allowance(t0 + 50ms), 50u);
  EXPECT_EQ(pacer.ready_at(80), t0 + 80ms + 1ns);
  // Fractions of a byte are not lost: two halves make one.
  pacer.spend(50);
  EXPECT_EQ(pacer.allowance(t0 + 50ms + 500us), 0u);
  EXPECT_EQ(pacer.allowance(t0 + 51ms), 1u);
  // A long pause fills the bucket, never more.
  EXPECT_EQ(pacer.allowance(t0 + 10s), 100u);
  pacer.spend(1000);  // more than there is: the bucket is empty, not in debt
  EXPECT_EQ(pacer.allowance(t0 + 10s + 10ms), 10u);
  // Time that goes back changes nothing.
  EXPECT_EQ(pacer.allowance(t0), 10u);
}

TEST(SendPacer, ARateOfZeroIsNoLimit) {
  SendPacer pacer(0, 100);
  EXPECT_FALSE(pacer.limited());
  EXPECT_EQ(pacer.allowance(Clock::now()), SIZE_MAX);
  pacer.spend(1'000'000);
  EXPECT_EQ(pacer.allowance(Clock::now()), SIZE_MAX);
}

}  // namespace
}  // namespace orvik::connectivity
