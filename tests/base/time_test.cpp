/*
 * Checks the RFC 3339 formatter and parser against instants given as nanoseconds from the Unix
 * epoch, then against the running clock. The table tests share one base instant and differ in
 * fraction, offset or sign, so each row isolates one rule. The formatter is fed through a helper
 * that builds clock values, while parsed results are turned back into nanosecond counts for
 * comparison. The last test joins the two directions on the current time.
 */
#include "base/time.hpp"

#include <gtest/gtest.h>

namespace orvik::base {
namespace {

using std::chrono::nanoseconds;
using std::chrono::system_clock;

// The cast drops whatever the system clock's tick can't hold. The nine-digit rows therefore need a
// clock at least as fine as 100 ns: a microsecond clock would turn 123456700 into 123456000.
system_clock::time_point at_ns(int64_t ns) {
  return system_clock::time_point(
      std::chrono::duration_cast<system_clock::duration>(nanoseconds(ns)));
}

// 2026-03-01T09:30:00Z
constexpr int64_t kBase = 1772357400LL * 1'000'000'000;

// The row at -500'000'000 needs whole seconds rounded down, not towards zero: half a second before
// the epoch is second -1 plus 500 ms, hence 23:59:59.500.
TEST(TimeTest, FormatsFractionDigitsAndOffsets) {
  struct Case {
    int64_t ns;
    // With kAutoFraction the rows show groups of three digits: none for a whole second, .589,
    // .589793, and nine digits for 123456700 although seven would do.
    int digits;
    bool zulu;
    std::string_view text;
  };
  const Case cases[] = {
      {kBase + 123456700, 0, true, "2026-03-01T09:30:00Z"},
      {kBase + 123456700, 3, true, "2026-03-01T09:30:00.123Z"},
      {kBase + 123456700, 6, true, "2026-03-01T09:30:00.123456Z"},
      {kBase + 123456700, 9, false, "2026-03-01T09:30:00.123456700+00:00"},
      {kBase + 999999999, 3, true, "2026-03-01T09:30:00.999Z"},  // truncated, not rounded
      {kBase + 123456700, kAutoFraction, false, "2026-03-01T09:30:00.123456700+00:00"},
      {kBase + 589000000, kAutoFraction, false, "2026-03-01T09:30:00.589+00:00"},
      {kBase + 589793000, kAutoFraction, false, "2026-03-01T09:30:00.589793+00:00"},
      {kBase, kAutoFraction, false, "2026-03-01T09:30:00+00:00"},
      {0, 3, true, "1970-01-01T00:00:00.000Z"},
      {-500'000'000, 3, true, "1969-12-31T23:59:59.500Z"},
      {951782400LL * 1'000'000'000, 0, true, "2000-02-29T00:00:00Z"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(format_rfc3339(at_ns(c.ns), c.digits, c.zulu), c.text);
  }
}

// An offset is subtracted to reach UTC, so 10:30 at +01:00 and 09:00 at -00:30 are both 09:30Z.
// Digits after the ninth are dropped, and second 60 carries into the next minute.
TEST(TimeTest, ParsesValidForms) {
  struct Case {
    std::string_view text;
    int64_t ns;
  };
  const Case cases[] = {
      {"2026-03-01T09:30:00Z", kBase},
      {"2026-03-01T09:30:00.123456700+00:00", kBase + 123456700},
      {"2026-03-01t09:30:00.5z", kBase + 500000000},
      {"2026-03-01T10:30:00+01:00", kBase},
      {"2026-03-01T09:00:00-00:30", kBase},
      {"2026-03-01T09:30:00.123456789123Z", kBase + 123456789},
      {"2026-03-01T09:29:60Z", kBase},  // leap second
      {"1969-12-31T23:59:59.5Z", -500'000'000},
      {"2024-02-29T00:00:00Z", 1709164800LL * 1'000'000'000},
  };
  for (const auto& c : cases) {
    auto r = parse_rfc3339(c.text);
    ASSERT_TRUE(r.has_value()) << c.text << ": " << r.error();
    EXPECT_EQ(std::chrono::duration_cast<nanoseconds>(r->time_since_epoch()).count(), c.ns)
        << c.text;
  }
}

TEST(TimeTest, RejectsMalformedText) {
  const std::string_view cases[] = {
      "",
      "2025-03-04",
      "2025-03-04T09:05:00",
      "2025-03-04 09:05:00Z",
      "2025-3-04T09:05:00Z",
      "2025-03-04T09:05Z",
      "2025-03-04T09:05:00.Z",
      "2025-03-04T09:05:00+0100",
      "2025-03-04T09:05:00+01",
      "2025-03-04T09:05:00Zx",
      "2025-03-04T09:05:00Z ",
      " 2025-03-04T09:05:00Z",
      "2025-02-29T00:00:00Z",
      "2025-13-01T00:00:00Z",
      "2025-04-31T00:00:00Z",
      "2025-00-10T00:00:00Z",
      "2025-03-04T24:00:00Z",
      "2025-03-04T23:60:00Z",
      "2025-03-04T23:59:61Z",
      "2025-03-04T23:59:59+24:00",
      "9999-12-31T23:59:59Z",  // beyond the clock's range
  };
  for (auto text : cases) {
    auto r = parse_rfc3339(text);
    EXPECT_FALSE(r.has_value()) << text;
  }
  // Pins the whole message, which quotes the input and says what was expected at the point of
  // failure.
  EXPECT_EQ(parse_rfc3339("2025-03-04T09:05:00").error(),
            "invalid RFC 3339 time \"2025-03-04T09:05:00\": expected \"Z\" or an offset");
}

TEST(TimeTest, NowReadingsAgree) {
  // Milliseconds are read first, so the later seconds reading can't be smaller unless the clock is
  // set back. It may be one larger when a second boundary falls between the two calls.
  const int64_t ms = unix_millis_now();
  const int64_t s = unix_seconds_now();
  EXPECT_GT(ms, 1'700'000'000'000);
  EXPECT_LE(ms / 1000, s);
  EXPECT_LE(s - ms / 1000, 1);
  auto round = parse_rfc3339(format_rfc3339(system_clock::now(), 9));
  // Only acceptance is checked here, not that the instant survives the round trip.
  EXPECT_TRUE(round.has_value());
}

}  // namespace
}  // namespace orvik::base
