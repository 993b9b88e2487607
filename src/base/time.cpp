/*
 * Converts between system clock instants and RFC 3339 texts with integer arithmetic alone, so
 * neither the locale nor the time zone of the process plays a part. Formatting splits a nanosecond
 * count by floored division into days, second of the day and a sub-second part, then turns the day
 * number into a date. Parsing moves one position through the text with small readers that advance
 * it on success, checks the ranges, and goes back through the day number to nanoseconds.
 */
#include "base/time.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <limits>

namespace orvik::base {
namespace {

using std::chrono::nanoseconds;
using std::chrono::system_clock;

// Days since 1970-01-01 to a proleptic Gregorian date and back (H. Hinnant's algorithms).
struct CivilDate {
  int64_t year;
  unsigned month;
  unsigned day;
};

// The shift makes day 0 fall on 0000-03-01, so a leap day ends its year and month lengths need no
// leap case. Day 0 of 1970 becomes 719468: era 4, day 135080 of the era, year 369 of it, day 306
// of the year, month index 10, hence January 1, and the year steps from 1969 to 1970.
CivilDate civil_from_days(int64_t z) {
  z += 719468;
  // Division truncates toward zero, so negative days are first lowered by 146096; z = -1 gives era
  // -1 and day 146096 of it.
  const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const auto doe = static_cast<unsigned>(z - era * 146097);
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const int64_t y = static_cast<int64_t>(yoe) + era * 400;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  // Counted from March, five months in a row take 153 days; index 0 is March and 11 is February.
  const unsigned mp = (5 * doy + 2) / 153;
  const unsigned d = doy - (153 * mp + 2) / 5 + 1;
  const unsigned m = mp < 10 ? mp + 3 : mp - 9;
  return {m <= 2 ? y + 1 : y, m, d};
}

// The inverse of civil_from_days, with the same March-based year. It checks nothing: month and day
// must already be in range.
int64_t days_from_civil(int64_t y, unsigned m, unsigned d) {
  y -= m <= 2;
  const int64_t era = (y >= 0 ? y : y - 399) / 400;
  const auto yoe = static_cast<unsigned>(y - era * 400);
  const unsigned doy = (153 * (m > 2 ? m - 3 : m + 9) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + static_cast<int64_t>(doe) - 719468;
}

bool is_leap(int64_t y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

// The month must be 1 to 12, since it indexes the table.
unsigned days_in_month(int64_t y, unsigned m) {
  static constexpr unsigned kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  return m == 2 && is_leap(y) ? 29 : kDays[m - 1];
}

// Rounds down for negative values too: one nanosecond before 1970 gives second -1 with 999999999
// ns left over, not second 0 with -1.
int64_t floor_div(int64_t a, int64_t b) { return a / b - ((a % b != 0) && ((a < 0) != (b < 0))); }

// Reads exactly `width` decimal digits at `pos`.
bool read_digits(std::string_view s, size_t& pos, size_t width, int& out) {
  if (pos + width > s.size()) return false;
  int v = 0;
  for (size_t i = 0; i < width; ++i) {
    const char c = s[pos + i];
    if (c < '0' || c > '9') return false;
    v = v * 10 + (c - '0');
  }
  // The position and the result change only once the full width has matched.
  pos += width;
  out = v;
  return true;
}

// On a mismatch the position stays put, so the caller can test the same character for something
// else.
bool expect_char(std::string_view s, size_t& pos, std::string_view allowed) {
  if (pos >= s.size() || allowed.find(s[pos]) == std::string_view::npos) return false;
  ++pos;
  return true;
}

tl::unexpected<std::string> fail(std::string_view text, std::string_view why) {
  return tl::unexpected(fmt::format("invalid RFC 3339 time \"{}\": {}", text, why));
}

}  // namespace

std::string format_rfc3339(system_clock::time_point t, int fraction_digits, bool zulu) {
  const int64_t ns = std::chrono::duration_cast<nanoseconds>(t.time_since_epoch()).count();
  const int64_t secs = floor_div(ns, 1'000'000'000);
  const auto sub = static_cast<uint32_t>(ns - secs * 1'000'000'000);
  const int64_t days = floor_div(secs, 86400);
  const auto sod = static_cast<unsigned>(secs - days * 86400);
  const CivilDate date = civil_from_days(days);

  int digits = fraction_digits;
  if (digits == kAutoFraction) {
    // 120000000 ns needs 3 digits, 1000 ns needs 6, and 1500 ns needs 9.
    digits = sub == 0 ? 0 : sub % 1'000'000 == 0 ? 3 : sub % 1000 == 0 ? 6 : 9;
  }
  digits = std::clamp(digits, 0, 9);

  std::string out = fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}", date.year, date.month,
                                date.day, sod / 3600, sod / 60 % 60, sod % 60);
  if (digits > 0) {
    // Padding to nine digits before the cut keeps leading zeros: 5 ms is "005000000", cut to
    // "005".
    const std::string frac = fmt::format("{:09}", sub);
    out += '.';
    out.append(frac, 0, static_cast<size_t>(digits));
  }
  out += zulu ? "Z" : "+00:00";
  return out;
}

tl::expected<system_clock::time_point, std::string> parse_rfc3339(std::string_view text) {
  size_t pos = 0;
  int year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0;
  if (!read_digits(text, pos, 4, year) || !expect_char(text, pos, "-") ||
      !read_digits(text, pos, 2, month) || !expect_char(text, pos, "-") ||
      !read_digits(text, pos, 2, day) || !expect_char(text, pos, "Tt") ||
      !read_digits(text, pos, 2, hour) || !expect_char(text, pos, ":") ||
      !read_digits(text, pos, 2, minute) || !expect_char(text, pos, ":") ||
      !read_digits(text, pos, 2, second)) {
    return fail(text, "expected YYYY-MM-DDTHH:MM:SS");
  }
  int64_t nanos = 0;
  if (pos < text.size() && text[pos] == '.') {
    ++pos;
    const size_t start = pos;
    // The first digit is worth 100 ms. After nine digits the scale has reached 0, so later ones
    // add nothing.
    int64_t scale = 100'000'000;
    while (pos < text.size() && text[pos] >= '0' && text[pos] <= '9') {
      nanos += (text[pos] - '0') * scale;
      scale /= 10;
      ++pos;
    }
    if (pos == start) return fail(text, "expected digits after \".\"");
  }
  int offset_minutes = 0;
  // The test itself consumes the letter, and the offset stays 0.
  if (expect_char(text, pos, "Zz")) {
  } else if (pos < text.size() && (text[pos] == '+' || text[pos] == '-')) {
    const int sign = text[pos] == '-' ? -1 : 1;
    ++pos;
    int oh = 0, om = 0;
    if (!read_digits(text, pos, 2, oh) || !expect_char(text, pos, ":") ||
        !read_digits(text, pos, 2, om)) {
      return fail(text, "expected an offset of the form +HH:MM");
    }
    if (oh > 23 || om > 59) return fail(text, "offset out of range");
    offset_minutes = sign * (oh * 60 + om);
  } else {
    return fail(text, "expected \"Z\" or an offset");
  }
  if (pos != text.size()) return fail(text, "trailing characters");

  // The month is tested first because days_in_month relies on it.
  if (month < 1 || month > 12 || day < 1 ||
      static_cast<unsigned>(day) > days_in_month(year, static_cast<unsigned>(month))) {
    return fail(text, "no such date");
  }
  if (hour > 23 || minute > 59 || second > 60) return fail(text, "no such time of day");

  const int64_t days =
      days_from_civil(year, static_cast<unsigned>(month), static_cast<unsigned>(day));
  // A local time ahead of UTC is moved back: 12:00+02:00 is 10:00 UTC. Second 60 needs no special
  // case, as the sum simply runs into the next minute.
  const int64_t secs = days * 86400 + hour * 3600 + minute * 60 + second - offset_minutes * 60;
  // The clock counts nanoseconds in 64 bits: about the years 1677 to 2262.
  constexpr int64_t kMaxSecs = std::numeric_limits<int64_t>::max() / 1'000'000'000 - 1;
  // The limit is one second short of the largest count, which leaves room for the fraction added
  // below.
  if (secs > kMaxSecs || secs < -kMaxSecs) return fail(text, "out of range");
  return system_clock::time_point(std::chrono::duration_cast<system_clock::duration>(
      nanoseconds(secs * 1'000'000'000 + nanos)));
}

// This reads the wall clock, so a later reading can be smaller when the clock is set back.
int64_t unix_millis_now() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             system_clock::now().time_since_epoch())
      .count();
}

int64_t unix_seconds_now() {
  return std::chrono::duration_cast<std::chrono::seconds>(system_clock::now().time_since_epoch())
      .count();
}

}  // namespace orvik::base
