#pragma once
// How the agent measures, cuts and renders text. Lengths, limits and positions are counted in
// UTF-16 code units (a character at or above U+10000 counts 2, any other 1), and no cut ever
// splits a character. Paths use "/" as the separator.
#include "base/json_fwd.hpp"

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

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
// The shortest decimal digits that read back to the same finite double, written out without an
// exponent (1e21 gives a 1 and 21 zeros, 1.5e-7 gives 0.00000015, 0 gives 0).
std::string plain_decimal(double value);
// A decimal number: optional sign, digits with an optional fraction (either side of the point
// may be empty, not both) and an optional exponent, or inf, infinity or nan in any letter case;
// read in the C locale whatever the process's locale (overflow gives inf). nullopt for anything
// else, hexadecimal forms and trailing text included.
std::optional<double> parse_decimal(std::string_view text);
// nullptr (absent) and null give ""; strings unquoted; arrays as their converted elements joined
// with ","; objects as "[object Object]".
std::string json_value_to_text(const Json* value);

// What the white-space scans below take for white space: Unicode White_Space and U+FEFF (what
// trim_text removes), or Unicode White_Space alone.
enum class WhiteSpace { WithFeff, UnicodeOnly };

// Byte length of the white-space character that starts at `i`, or 0 (also past the end). Bytes
// that are not well-formed UTF-8 are never white space.
std::size_t white_space_at(std::string_view text, std::size_t i,
                           WhiteSpace set = WhiteSpace::WithFeff);
// Byte length of the white-space character that ends at `end`, or 0.
std::size_t white_space_before(std::string_view text, std::size_t end,
                               WhiteSpace set = WhiteSpace::WithFeff);
// The text without its leading (trailing, both) white space.
std::string_view trim_start_view(std::string_view text, WhiteSpace set = WhiteSpace::WithFeff);
std::string_view trim_end_view(std::string_view text, WhiteSpace set = WhiteSpace::WithFeff);
std::string_view trim_view(std::string_view text, WhiteSpace set = WhiteSpace::WithFeff);

// Removes Unicode White_Space and U+FEFF at both ends.
std::string trim_text(std::string_view text);

// ASCII letters in lower case, every other byte as it is, whatever the process's locale.
constexpr char ascii_lower(char c) {
  return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}
std::string ascii_lower(std::string_view text);

// The items with `separator` between each two.
std::string join(const std::vector<std::string>& items, std::string_view separator);

// Full Unicode lower-casing in the root locale (one character may become several).
std::string full_lower_case(std::string_view text);
// Full Unicode upper-casing in the root locale.
std::string full_upper_case(std::string_view text);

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

// One argument of a desktop entry's Exec line as the file holds it: in double quotes, with '"',
// '`', '$' and '\' escaped by a backslash and '%' doubled, then written with the key file's
// string escapes (each backslash twice, line breaks and tabs as \n, \r, \t).
std::string desktop_exec_argument(std::string_view text);

// Whether every byte is below 0x80; eight bytes at a time.
bool is_ascii(std::string_view text);

// Where `needle` first occurs in `text` at or after `from`; npos when it does not (an empty
// needle is found at `from`). Sixteen places are tried at once by their first and last bytes,
// so a long text is scanned at a few bytes per cycle whatever the needle.
std::size_t find_bytes(std::string_view text, std::string_view needle, std::size_t from = 0);

// Whether the bytes are well-formed UTF-8 (no overlongs, surrogates or values past U+10FFFF).
// Long texts 32 bytes at a time where the processor has AVX2.
bool is_valid_utf8(std::string_view text);
// The same check through the byte-at-a-time table alone, for tests of the fast one.
bool is_valid_utf8_by_table(std::string_view text);

// The value of a hexadecimal digit, -1 for any other character.
inline int hex_digit_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Appends the UTF-8 form of a Unicode scalar value.
inline void append_utf8(std::string& out, std::uint32_t c) {
  if (c < 0x80) {
    out += static_cast<char>(c);
  } else if (c < 0x800) {
    out += static_cast<char>(0xc0 | (c >> 6));
    out += static_cast<char>(0x80 | (c & 0x3f));
  } else if (c < 0x10000) {
    out += static_cast<char>(0xe0 | (c >> 12));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3f));
    out += static_cast<char>(0x80 | (c & 0x3f));
  } else {
    out += static_cast<char>(0xf0 | (c >> 18));
    out += static_cast<char>(0x80 | ((c >> 12) & 0x3f));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3f));
    out += static_cast<char>(0x80 | (c & 0x3f));
  }
}

// What a JSON escape of one character stands for ('n' gives a line feed, ...); 0 for 'u' and
// for characters that are no escape.
inline char json_escape_value(char e) {
  switch (e) {
    case '"':
    case '\\':
    case '/':
      return e;
    case 'b':
      return '\b';
    case 'f':
      return '\f';
    case 'n':
      return '\n';
    case 'r':
      return '\r';
    case 't':
      return '\t';
    default:
      return 0;
  }
}

// Where the well-formed prefix of the bytes ends, and whether what follows is a character that
// the end of the bytes cut off (as opposed to bytes that can never become one).
struct Utf8Scan {
  std::size_t valid_up_to = 0;
  bool cut_at_end = false;
};
Utf8Scan scan_utf8(std::string_view text);

// The well-formed UTF-8 sequence at the start of `s` (not empty): its length, 0 when there is
// none; `cut_at_end` when the bytes end inside what could still become one.
struct Utf8Sequence {
  std::size_t length = 0;
  bool cut_at_end = false;
};
inline Utf8Sequence utf8_sequence_at(std::string_view s) {
  const auto b0 = static_cast<unsigned char>(s[0]);
  if (b0 < 0x80) return {1, false};
  std::size_t need = 0;
  unsigned char lo = 0x80, hi = 0xBF;
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    need = 1;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    need = 2;
    if (b0 == 0xE0) lo = 0xA0;
    if (b0 == 0xED) hi = 0x9F;
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    need = 3;
    if (b0 == 0xF0) lo = 0x90;
    if (b0 == 0xF4) hi = 0x8F;
  } else {
    return {0, false};
  }
  for (std::size_t k = 1; k <= need; ++k) {
    if (k >= s.size()) return {0, true};
    const auto b = static_cast<unsigned char>(s[k]);
    if (b < (k == 1 ? lo : 0x80) || b > (k == 1 ? hi : 0xBF)) return {0, false};
  }
  return {need + 1, false};
}

}  // namespace orvik::base
