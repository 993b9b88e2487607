#pragma once
// How the agent measures, cuts and renders text. Lengths, limits and positions are counted in
// UTF-16 code units (a character at or above U+10000 counts 2, any other 1), and no cut ever
// splits a character. Paths use "/" as the separator.
#include "base/json_fwd.hpp"

#include <cstddef>
#include <string>
#include <string_view>

namespace orvik::base {

// Bytes that are not valid UTF-8 count as one unit per maximal invalid run (as U+FFFD would).
size_t utf16_len(std::string_view text);
// The longest prefix whose utf16_len is at most `limit`; one unit shorter when the next
// character counts 2.
std::string_view truncate_utf16(std::string_view text, size_t limit);
// The whole text when it fits; else the shortest suffix of at least `limit` units (one more when
// the cut falls inside a character that counts 2).
std::string_view tail_utf16(std::string_view text, size_t limit);
// The text when it fits in `limit` units; else its head and tail of floor(limit / 2) units each
// around "\n... [K characters truncated] ...\n", K being the length less `limit`.
std::string truncate_middle(std::string_view text, size_t limit);

// Decimal text of a JSON number: integers in full, floats with no fractional part below 1e21 as
// their exact integer value, other floats as their shortest round-trip digits without an
// exponent; "NaN", "inf", "-inf". Values that are not numbers give the empty text.
std::string format_number(const Json& number);
// nullptr (absent) and null give ""; strings unquoted; arrays as their converted elements joined
// with ","; objects as "[object Object]".
std::string json_value_to_text(const Json* value);

// Removes Unicode White_Space and U+FEFF at both ends.
std::string trim_text(std::string_view text);

// The current UTC time as "2026-03-01T09:30:00.123Z" (milliseconds truncated).
std::string utc_timestamp_millis();

// "/work/src/main.rs" gives "/work/src", "name" gives ".", "/" gives "/", "" gives "".
std::string parent_directory(std::string_view path);
// Lexical normal form: "." dropped, ".." removes the name before it (nothing above the root or
// the start of a relative path), repeated and trailing "/" gone.
std::string normalize_path(std::string_view path);
// normalize_path, keeping a trailing "/" of the input. Serves as the comparison key of paths.
std::string display_path(std::string_view path);

// The text with each maximal invalid UTF-8 sequence replaced by U+FFFD.
std::string sanitize_utf8(std::string_view text);

// Whether the bytes are well-formed UTF-8 (no overlongs, surrogates or values past U+10FFFF).
bool is_valid_utf8(std::string_view text);

// Where the well-formed prefix of the bytes ends, and whether what follows is a character that
// the end of the bytes cut off (as opposed to bytes that can never become one).
struct Utf8Scan {
  std::size_t valid_up_to = 0;
  bool cut_at_end = false;
};
Utf8Scan scan_utf8(std::string_view text);

}  // namespace orvik::base
