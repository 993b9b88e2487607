/*
 * Finds white space at either end of UTF-8 text by decoding at most one short character at a time.
 * The trim functions repeat a forward or backward probe until it returns 0, then hand back a view
 * into the caller's bytes, so nothing is copied. Malformed bytes count as ordinary text and stop
 * the trimming.
 */
#include "agent/engine/text_scan.hpp"

#include <cstdint>

namespace orvik::agent::engine {

namespace {

bool is_trimmed(std::uint32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
         c == 0x3000 || c == 0xFEFF;
}

// Decodes a well-formed sequence of 1 to 3 bytes at `i` (every trimmed character is below
// U+10000); 0 for anything else.
std::uint32_t decode_short(std::string_view s, std::size_t i, std::size_t& len) {
  const auto b0 = static_cast<unsigned char>(s[i]);
  if (b0 < 0x80) {
    len = 1;
    return b0;
  }
  // C0 and C1 are left out because they could only begin overlong forms of ASCII. A lead byte with
  // too few bytes after it falls through to the final 0.
  if (b0 >= 0xC2 && b0 <= 0xDF && i + 1 < s.size()) {
    const auto b1 = static_cast<unsigned char>(s[i + 1]);
    if ((b1 & 0xC0) != 0x80) return 0;
    len = 2;
    return ((b0 & 0x1Fu) << 6) | (b1 & 0x3Fu);
  }
  if (b0 >= 0xE0 && b0 <= 0xEF && i + 2 < s.size()) {
    const auto b1 = static_cast<unsigned char>(s[i + 1]);
    const auto b2 = static_cast<unsigned char>(s[i + 2]);
    if ((b1 & 0xC0) != 0x80 || (b2 & 0xC0) != 0x80) return 0;
    std::uint32_t c = ((b0 & 0x0Fu) << 12) | ((b1 & 0x3Fu) << 6) | (b2 & 0x3Fu);
    // An overlong form is refused before len is set, so callers see a length of 0.
    if (c < 0x800) return 0;
    len = 3;
    return c;
  }
  return 0;
}

}  // namespace

std::size_t white_space_at(std::string_view text, std::size_t i) {
  if (i >= text.size()) return 0;
  std::size_t len = 0;
  std::uint32_t c = decode_short(text, i, len);
  return (len != 0 && is_trimmed(c)) ? len : 0;
}

std::size_t white_space_before(std::string_view text, std::size_t end) {
  for (std::size_t len = 1; len <= 3 && len <= end; ++len) {
    std::size_t start = end - len;
    const auto b = static_cast<unsigned char>(text[start]);
    if ((b & 0xC0) == 0x80) continue;  // a continuation byte: look further back
    std::size_t got = 0;
    std::uint32_t c = decode_short(text, start, got);
    // The decoded length must reach exactly to `end`. For the bytes 20 80, the space decodes to 1
    // byte but len is 2, so the stray 80 is not trimmed.
    return (got == len && is_trimmed(c)) ? len : 0;
  }
  return 0;
}

std::string_view trim_start_view(std::string_view text) {
  std::size_t i = 0;
  while (std::size_t n = white_space_at(text, i)) i += n;
  return text.substr(i);
}

std::string_view trim_end_view(std::string_view text) {
  std::size_t end = text.size();
  while (std::size_t n = white_space_before(text, end)) end -= n;
  return text.substr(0, end);
}

std::string_view trim_view(std::string_view text) { return trim_end_view(trim_start_view(text)); }

}  // namespace orvik::agent::engine
