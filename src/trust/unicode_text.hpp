#pragma once
// The few Unicode rules the trust code needs on UTF-8 text: White_Space and scalar counts
// (validity is base::is_valid_utf8).
#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace orvik::trust {

// Splits at runs of White_Space characters, dropping empty pieces. Invalid bytes are kept as
// they are, inside the pieces.
std::vector<std::string_view> split_unicode_whitespace(std::string_view text);
std::string_view trim_unicode_whitespace(std::string_view text);

// The first `limit` Unicode scalar values (an invalid byte counts as one).
std::string_view truncate_scalars(std::string_view text, std::size_t limit);

}  // namespace orvik::trust
