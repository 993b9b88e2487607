/*
 * Walks UTF-8 text one character at a time for splitting and truncating. Both functions step with
 * char_length, which advances at least one byte, so malformed input cannot stall a loop, and the
 * results are views into the caller's text.
 */
#include "trust/unicode_text.hpp"

#include "base/text.hpp"

namespace orvik::trust {

namespace {

using base::WhiteSpace;

// Byte length of the character at `i`: its UTF-8 sequence when well-formed, else one byte.
std::size_t char_length(std::string_view s, std::size_t i) {
  const auto lead = static_cast<unsigned char>(s[i]);
  // A continuation byte (0x80 to 0xBF) cannot begin a character, so it gives 0 and counts as one
  // byte.
  const std::size_t n = lead < 0x80 ? 1 : lead < 0xC0 ? 0 : lead < 0xE0 ? 2 : lead < 0xF0 ? 3 : 4;
  if (n <= 1 || i + n > s.size() || !base::is_valid_utf8(s.substr(i, n))) return 1;
  return n;
}

}  // namespace

std::vector<std::string_view> split_unicode_whitespace(std::string_view text) {
  std::vector<std::string_view> out;
  std::size_t i = 0;
  while (i < text.size()) {
    while (std::size_t n = base::white_space_at(text, i, WhiteSpace::UnicodeOnly)) i += n;
    const std::size_t start = i;
    while (i < text.size() && base::white_space_at(text, i, WhiteSpace::UnicodeOnly) == 0) {
      i += char_length(text, i);
    }
    // After trailing white space i equals start, so no empty piece is added.
    if (i > start) out.push_back(text.substr(start, i - start));
  }
  return out;
}

std::string_view truncate_scalars(std::string_view text, std::size_t limit) {
  std::size_t i = 0;
  for (std::size_t count = 0; count < limit && i < text.size(); ++count) i += char_length(text, i);
  return text.substr(0, i);
}

}  // namespace orvik::trust
