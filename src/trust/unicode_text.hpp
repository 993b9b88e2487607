#pragma once
// The two Unicode rules the trust code needs on UTF-8 text beside base/text.hpp's white-space
// scans: splitting at White_Space and counting scalar values.
#include <cstddef>
#include <string_view>
#include <vector>

namespace orvik::trust {

// Splits at runs of White_Space characters, dropping empty pieces. Invalid bytes are kept as
// they are, inside the pieces.
std::vector<std::string_view> split_unicode_whitespace(std::string_view text);

// The first `limit` Unicode scalar values (an invalid byte counts as one).
std::string_view truncate_scalars(std::string_view text, std::size_t limit);

}  // namespace orvik::trust
