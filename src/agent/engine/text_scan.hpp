#pragma once
// Byte-level scans over UTF-8 text that the stream code runs on every piece it receives: the
// white space that trim_text removes (Unicode White_Space and U+FEFF), found from either end
// without decoding the whole text.
#include <cstddef>
#include <string_view>
#include "base/text.hpp"

namespace orvik::agent::engine {

// Byte length of the trimmed white-space character that starts at `i`, or 0.
std::size_t white_space_at(std::string_view text, std::size_t i);
// Byte length of the trimmed white-space character that ends at `end`, or 0.
std::size_t white_space_before(std::string_view text, std::size_t end);

// The text without its leading (trailing, both) trimmed white space.
std::string_view trim_start_view(std::string_view text);
std::string_view trim_end_view(std::string_view text);
std::string_view trim_view(std::string_view text);

// True when `i` is 0, the end, or the start of a UTF-8 sequence.
inline bool is_char_boundary(std::string_view text, std::size_t i) {
  return i == 0 || i >= text.size() || (static_cast<unsigned char>(text[i]) & 0xC0) != 0x80;
}

// Well-formedness is checked by the one base routine.
using base::is_valid_utf8;

}  // namespace orvik::agent::engine
