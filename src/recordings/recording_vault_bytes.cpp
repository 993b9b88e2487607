#include "recordings/recording_vault_bytes.hpp"

#include "base/digit_masks.hpp"
#include "base/json_reader.hpp"

#include <charconv>
#include <cstdint>
#include <vector>

namespace orvik::recordings {

namespace {

inline bool is_space(char c) { return c == ' ' || c == '\n' || c == '\r' || c == '\t'; }

inline const char* skip_space(const char* p, const char* end) {
  while (p < end && is_space(*p)) ++p;
  return p;
}

// The value of a run of `len` digits (1 to 3) whose first three bytes, less '0', are d0..d2,
// without branches: random bytes have one, two or three digits in no pattern that a branch
// predictor could learn. v * 10 + d is written v + (v * 9 + d) so that a mask can take it or
// leave it.
inline unsigned digits_value(unsigned d0, unsigned d1, unsigned d2, unsigned len) {
  unsigned value = d0;
  value += (value * 9 + d1) & (0u - (len >= 2));
  value += (value * 9 + d2) & (0u - (len >= 3));
  return value;
}

#if defined(__SSE2__)
// Reads the elements that end in a comma within 64-byte windows made only of digits and
// commas, the form a page's chunk has. The shape of the elements (one to three digits, no
// leading zero) is checked on the masks of the whole window, the range per element. Returns
// at the first window without such an element (white space, the last element, the end near)
// with `p` at the start of an element; false for a window that breaks the plain form.
bool read_windows(const char*& p, const char* end, char*& o) {
  for (;;) {
    p = skip_space(p, end);
    // 64 bytes for the masks, and room for a 4-byte look at any element start in them.
    if (end - p < 68) return true;
    const base::DigitMasks m = base::digit_masks64(p);
    const std::uint64_t other = ~(m.digits | m.commas);
    const std::uint64_t before_other = other ? (other & (0 - other)) - 1 : ~std::uint64_t{0};
    std::uint64_t ends = m.commas & before_other;
    if (ends == 0) return true;
    const int last = 63 - __builtin_clzll(ends);
    const std::uint64_t region =
        last == 63 ? ~std::uint64_t{0} : (std::uint64_t{1} << (last + 1)) - 1;
    const std::uint64_t starts = (m.commas << 1) | 1;
    const std::uint64_t empty = starts & m.commas;
    const std::uint64_t four_digits =
        m.digits & (m.digits >> 1) & (m.digits >> 2) & (m.digits >> 3);
    const std::uint64_t leading_zero = m.zeros & starts & (m.digits >> 1);
    if ((empty | four_digits | leading_zero) & region) return false;
    unsigned above = 0;
    unsigned at = 0;
    do {
      const auto comma_at = static_cast<unsigned>(__builtin_ctzll(ends));
      const auto* d = reinterpret_cast<const unsigned char*>(p + at);
      const unsigned value = digits_value(d[0] - unsigned{'0'}, d[1] - unsigned{'0'},
                                          d[2] - unsigned{'0'}, comma_at - at);
      above |= value > 255;
      *o++ = static_cast<char>(value);
      at = comma_at + 1;
      ends &= ends - 1;
    } while (ends != 0);
    if (above) return false;
    p += at;
  }
}
#endif

// The plain form only: false sends the text to the strict reader, which either accepts a form
// left out here (such as -0) or produces the error text.
bool read_plain(std::string_view text, std::string& out) {
  const char* p = text.data();
  const char* const end = p + text.size();
  p = skip_space(p, end);
  if (p == end || *p != '[') return false;
  p = skip_space(p + 1, end);
  // A valid element takes at least two characters ("7," or "7]"); a window that turns out
  // bad writes at most 64 elements before it is refused.
  out.resize(static_cast<std::size_t>(end - p) / 2 + 65);
  char* o = out.data();
  if (p < end && *p == ']') {
    ++p;
  } else {
#if defined(__SSE2__)
    if (!read_windows(p, end, o)) return false;
#endif
    for (;;) {
      if (end - p >= 4) {
        const unsigned d0 = static_cast<unsigned char>(p[0]) - unsigned{'0'};
        const unsigned d1 = static_cast<unsigned char>(p[1]) - unsigned{'0'};
        const unsigned d2 = static_cast<unsigned char>(p[2]) - unsigned{'0'};
        const unsigned d3 = static_cast<unsigned char>(p[3]) - unsigned{'0'};
        const unsigned len = 1 + (d1 <= 9) + ((d1 <= 9) & (d2 <= 9));
        const unsigned value = digits_value(d0, d1, d2, len);
        if ((d0 > 9) | ((len == 3) & (d3 <= 9)) | ((d0 == 0) & (len > 1)) | (value > 255)) {
          return false;
        }
        *o++ = static_cast<char>(value);
        p += len;
      } else {
        const char* const first = p;
        unsigned value = 0;
        while (p < end && static_cast<unsigned>(*p - '0') <= 9) {
          value = value * 10 + static_cast<unsigned>(*p - '0');
          if (++p - first > 3) return false;
        }
        const auto digits = p - first;
        if (digits == 0 || value > 255 || (digits > 1 && *first == '0')) return false;
        *o++ = static_cast<char>(value);
      }
      if (p < end && *p == ',') {
        ++p;
        if (p < end && is_space(*p)) p = skip_space(p, end);
        continue;
      }
      p = skip_space(p, end);
      if (p < end && *p == ',') {
        p = skip_space(p + 1, end);
        continue;
      }
      if (p < end && *p == ']') {
        ++p;
        break;
      }
      return false;
    }
  }
  if (skip_space(p, end) != end) return false;
  out.resize(static_cast<std::size_t>(o - out.data()));
  return true;
}

// Moves the reader's " at line L column C" from the value's own text to the whole argument.
std::string shift_position(std::string message, TextPosition start) {
  if (start.line == 1 && start.column == 1) return message;
  static constexpr std::string_view kLine = " at line ";
  static constexpr std::string_view kColumn = " column ";
  const auto at = message.rfind(kLine);
  if (at == std::string::npos) return message;
  const auto col = message.find(kColumn, at + kLine.size());
  if (col == std::string::npos) return message;
  std::size_t line = 0, column = 0;
  const char* line_first = message.data() + at + kLine.size();
  const char* line_last = message.data() + col;
  const char* col_first = line_last + kColumn.size();
  const char* col_last = message.data() + message.size();
  auto [lp, lec] = std::from_chars(line_first, line_last, line);
  auto [cp, cec] = std::from_chars(col_first, col_last, column);
  if (lec != std::errc() || cec != std::errc() || lp != line_last || cp != col_last) {
    return message;
  }
  if (line == 1) column += start.column - 1;
  line += start.line - 1;
  message.resize(at);
  message += kLine;
  message += std::to_string(line);
  message += kColumn;
  message += std::to_string(column);
  return message;
}

}  // namespace

tl::expected<std::string, std::string> read_byte_array(std::string_view text, TextPosition start) {
  std::string bytes;
  if (read_plain(text, bytes)) return bytes;
  auto strict = base::json::read_document<std::vector<std::uint8_t>>(text);
  if (!strict) return tl::unexpected(shift_position(std::move(strict.error()), start));
  return std::string(strict->begin(), strict->end());
}

}  // namespace orvik::recordings
