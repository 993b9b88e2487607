#pragma once
// RFC 3339 time texts in UTC and the wall-clock readings the system records.
#include <tl/expected.hpp>

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

namespace orvik::base {

// fraction_digits for the shortest of 0, 3, 6 or 9 digits that shows the time exactly.
inline constexpr int kAutoFraction = -1;

// "2026-03-01T09:30:00.123Z" or, with zulu false, "2026-03-01T09:30:00.123+00:00".
// fraction_digits is 0 to 9 (the sub-second part is truncated, never rounded) or kAutoFraction.
std::string format_rfc3339(std::chrono::system_clock::time_point t, int fraction_digits,
                           bool zulu = true);

// Strict RFC 3339 date-time: "YYYY-MM-DDTHH:MM:SS", an optional fraction of one or more digits,
// then "Z" or "+HH:MM"/"-HH:MM" ("t" and "z" in lower case too, as the RFC allows). A leap second
// (":60") is read as the first instant of the next minute. Digits beyond nanoseconds are
// dropped.
tl::expected<std::chrono::system_clock::time_point, std::string> parse_rfc3339(
    std::string_view text);

int64_t unix_millis_now();
int64_t unix_seconds_now();

}  // namespace orvik::base
