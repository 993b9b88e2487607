#include "trust/unicode_text.hpp"

#include <cstdint>

namespace orvik::trust {

namespace {

// Length of the valid UTF-8 sequence at `i`, 0 when the bytes there are not one.
std::size_t sequence_length(std::string_view s, std::size_t i, char32_t* cp) {
  auto b = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
  unsigned char c = b(i);
  if (c < 0x80) {
    *cp = c;
    return 1;
  }
  std::size_t n = 0;
  char32_t value = 0, min = 0;
  if ((c & 0xE0) == 0xC0) {
    n = 2, value = c & 0x1F, min = 0x80;
  } else if ((c & 0xF0) == 0xE0) {
    n = 3, value = c & 0x0F, min = 0x800;
  } else if ((c & 0xF8) == 0xF0) {
    n = 4, value = c & 0x07, min = 0x10000;
  } else {
    return 0;
  }
  if (i + n > s.size()) return 0;
  for (std::size_t k = 1; k < n; ++k) {
    if ((b(i + k) & 0xC0) != 0x80) return 0;
    value = (value << 6) | (b(i + k) & 0x3F);
  }
  if (value < min || value > 0x10FFFF || (value >= 0xD800 && value <= 0xDFFF)) return 0;
  *cp = value;
  return n;
}

bool white_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
         c == 0x3000;
}

// Walks the text; `f(start, length, is_space)` for each character (an invalid byte is one
// character that is not white space).
template <class F>
void each_char(std::string_view s, F f) {
  for (std::size_t i = 0; i < s.size();) {
    char32_t cp = 0;
    std::size_t n = sequence_length(s, i, &cp);
    bool space = n != 0 && white_space(cp);
    if (n == 0) n = 1;
    f(i, n, space);
    i += n;
  }
}

}  // namespace

std::vector<std::string_view> split_unicode_whitespace(std::string_view text) {
  std::vector<std::string_view> out;
  std::size_t start = 0;
  bool in_piece = false;
  each_char(text, [&](std::size_t i, std::size_t, bool space) {
    if (space && in_piece) {
      out.push_back(text.substr(start, i - start));
      in_piece = false;
    } else if (!space && !in_piece) {
      start = i;
      in_piece = true;
    }
  });
  if (in_piece) out.push_back(text.substr(start));
  return out;
}

std::string_view trim_unicode_whitespace(std::string_view text) {
  std::size_t first = text.size(), end = 0;
  each_char(text, [&](std::size_t i, std::size_t n, bool space) {
    if (space) return;
    if (first == text.size()) first = i;
    end = i + n;
  });
  if (first == text.size()) return {};
  return text.substr(first, end - first);
}

std::string_view truncate_scalars(std::string_view text, std::size_t limit) {
  std::size_t count = 0, end = text.size();
  bool done = false;
  each_char(text, [&](std::size_t i, std::size_t, bool) {
    if (done) return;
    if (count == limit) {
      end = i;
      done = true;
      return;
    }
    ++count;
  });
  return text.substr(0, end);
}

}  // namespace orvik::trust
