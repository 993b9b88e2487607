#pragma once
// Byte-level scans over UTF-8 text that the stream code runs on every piece it receives: the
// white space that trim_text removes (Unicode White_Space and U+FEFF), found from either end
// without decoding the whole text.
#include <cstddef>
#include <string_view>
#include "base/text.hpp"

namespace orvik::agent::engine {

// The scans and the well-formedness check are base's.
using base::is_valid_utf8;
using base::trim_end_view;
using base::trim_start_view;
using base::trim_view;
using base::white_space_at;
using base::white_space_before;

// True when `i` is 0, the end, or the start of a UTF-8 sequence.
inline bool is_char_boundary(std::string_view text, std::size_t i) {
  return i == 0 || i >= text.size() || (static_cast<unsigned char>(text[i]) & 0xC0) != 0x80;
}

}  // namespace orvik::agent::engine
