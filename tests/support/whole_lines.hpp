#pragma once
// The lines of a record file that a peer appends to while a test reads it.
#include <string>
#include <string_view>
#include <vector>

namespace orvik::test_support {

// Only lines that end in a newline, none empty: the peer may be writing the last one right now.
inline std::vector<std::string> whole_lines(std::string_view text) {
  std::vector<std::string> out;
  std::size_t at = 0;
  for (std::size_t end; (end = text.find('\n', at)) != std::string_view::npos; at = end + 1) {
    if (end > at) out.emplace_back(text.substr(at, end - at));
  }
  return out;
}

}  // namespace orvik::test_support
