#include "recordings/recording_vault_bytes.hpp"

#include "base/digit_masks.hpp"
#include "base/json_reader.hpp"

#include <charconv>
#include <cstdint>
#include <cstring>
#include <utility>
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
// The elements of a 64-byte window that end in a comma, in a window made only of digits and
// commas, the form a page's chunk has: their commas' bits in `ends`, and how many bytes they
// take. 0 when the window holds no such element (white space, the last element, the end near);
// -1 when it breaks the plain form (an empty element, four digits, a leading zero). The range
// of each value is left to the caller.
inline int window_elements(const base::DigitMasks& m, std::uint64_t& ends) {
  const std::uint64_t other = ~(m.digits | m.commas);
  const std::uint64_t before_other = other ? (other & (0 - other)) - 1 : ~std::uint64_t{0};
  ends = m.commas & before_other;
  if (ends == 0) return 0;
  const int last = 63 - __builtin_clzll(ends);
  const std::uint64_t region =
      last == 63 ? ~std::uint64_t{0} : (std::uint64_t{1} << (last + 1)) - 1;
  const std::uint64_t starts = (m.commas << 1) | 1;
  const std::uint64_t empty = starts & m.commas;
  const std::uint64_t four_digits = m.digits & (m.digits >> 1) & (m.digits >> 2) & (m.digits >> 3);
  const std::uint64_t leading_zero = m.zeros & starts & (m.digits >> 1);
  if ((empty | four_digits | leading_zero) & region) return -1;
  return last + 1;
}

// Reads such windows one after the other. Returns at the first window without such an element
// with `p` at the start of an element; false for a window that breaks the plain form.
bool read_windows(const char*& p, const char* end, char*& o) {
  for (;;) {
    p = skip_space(p, end);
    // 64 bytes for the masks, and room for a 4-byte look at any element start in them.
    if (end - p < 68) return true;
    std::uint64_t ends = 0;
    const int taken = window_elements(base::digit_masks64(p), ends);
    if (taken <= 0) return taken == 0;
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
    p += taken;
  }
}
#endif

#if defined(__x86_64__)
// With AVX2 the values are worked out eight at a time. The window pass only notes, for each
// element, the four bytes that end just before its comma: the element's digits right-aligned,
// after a comma (or the bracket, or white space) and whatever came before it.
constexpr std::size_t kWordBatch = 256;

// Turns `n` such words into bytes at `o`; false when a value is over 255. Up to seven bytes
// past the last value are written over.
__attribute__((target("avx2"))) bool words_to_bytes(std::uint32_t* words, std::size_t n, char*& o) {
  // Padding lanes read as "0" after three commas: the value 0.
  for (std::size_t i = n; i < n + 8; ++i) words[i] = 0x302C2C2Cu;
  const __m256i zero_char = _mm256_set1_epi8('0');
  const __m256i nine = _mm256_set1_epi8(9);
  // Bytes of each lane in text order: before the element, hundreds, tens, units.
  const __m256i weights = _mm256_set1_epi32(0x010A6400);
  const __m256i ones = _mm256_set1_epi16(1);
  const __m256i limit = _mm256_set1_epi32(255);
  const __m256i low_bytes =
      _mm256_setr_epi8(0, 4, 8, 12, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, 0, 4, 8, 12, -1,
                       -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1);
  __m256i above = _mm256_setzero_si256();
  for (std::size_t i = 0; i < n; i += 8) {
    const __m256i w = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(words + i));
    const __m256i x = _mm256_sub_epi8(w, zero_char);
    const __m256i digit = _mm256_cmpeq_epi8(_mm256_min_epu8(x, nine), x);
    // The run of digits that ends at the lane's last byte (always a digit): the element.
    const __m256i run = _mm256_and_si256(
        digit, _mm256_and_si256(_mm256_srai_epi32(digit, 8), _mm256_srai_epi32(digit, 16)));
    const __m256i value =
        _mm256_madd_epi16(_mm256_maddubs_epi16(_mm256_and_si256(x, run), weights), ones);
    above = _mm256_or_si256(above, _mm256_cmpgt_epi32(value, limit));
    const __m256i packed = _mm256_shuffle_epi8(value, low_bytes);
    const __m128i eight =
        _mm_unpacklo_epi32(_mm256_castsi256_si128(packed), _mm256_extracti128_si256(packed, 1));
    _mm_storel_epi64(reinterpret_cast<__m128i*>(o), eight);
    o += n - i < 8 ? n - i : 8;
  }
  return _mm256_testz_si256(above, above) != 0;
}

// read_windows with AVX2. The word of the array's first element would reach before the text,
// so that element is read by the caller first.
__attribute__((target("avx2,bmi"))) bool read_windows_avx2(const char*& p, const char* end,
                                                           char*& o) {
  alignas(32) std::uint32_t words[kWordBatch + 8];  // and the padding
  std::size_t n = 0;
  for (;;) {
    p = skip_space(p, end);
    if (end - p < 68) break;
    std::uint64_t ends = 0;
    const int taken = window_elements(base::digit_masks64_avx2(p), ends);
    if (taken < 0) return false;
    if (taken == 0) break;
    const char* const before = p - 4;
    do {
      std::memcpy(&words[n++], before + __builtin_ctzll(ends), 4);
      ends &= ends - 1;
    } while (ends != 0);
    p += taken;
    if (n > kWordBatch - 32 && !words_to_bytes(words, std::exchange(n, 0), o)) return false;
  }
  return words_to_bytes(words, n, o);
}

#endif

bool has_avx2() {
#if defined(__x86_64__)
  static const bool has = __builtin_cpu_supports("avx2") && __builtin_cpu_supports("bmi");
  return has;
#else
  return false;
#endif
}

// The windows of the plain form from `p` on, by `reader`; false for a window that breaks it.
bool read_windows_by(WindowReader reader, const char*& p, const char* end, char*& o) {
  switch (reader) {
#if defined(__x86_64__)
    case WindowReader::Avx2:
      return read_windows_avx2(p, end, o);
#endif
#if defined(__SSE2__)
    case WindowReader::Sse2:
      return read_windows(p, end, o);
#endif
    default:
      return true;
  }
}

// The plain form only: false sends the text to the strict reader, which either accepts a form
// left out here (such as -0) or produces the error text.
bool read_plain(std::string_view text, std::string& out, WindowReader reader) {
  const char* p = text.data();
  const char* const end = p + text.size();
  p = skip_space(p, end);
  if (p == end || *p != '[') return false;
  p = skip_space(p + 1, end);
  // A valid element takes at least two characters ("7," or "7]"); the window readers write a
  // few bytes past their last value.
  out.resize(static_cast<std::size_t>(end - p) / 2 + 65);
  char* o = out.data();
  if (p < end && *p == ']') {
    ++p;
  } else {
    // The windows start after the first element, so that a look before an element's start
    // stays in the text.
    bool windows_read = false;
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
        if (!windows_read) {
          windows_read = true;
          if (!read_windows_by(reader, p, end, o)) return false;
        }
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

std::vector<WindowReader> window_readers() {
  std::vector<WindowReader> readers;
  if (has_avx2()) readers.push_back(WindowReader::Avx2);
#if defined(__SSE2__)
  readers.push_back(WindowReader::Sse2);
#endif
  readers.push_back(WindowReader::Scalar);
  return readers;
}

tl::expected<std::string, std::string> read_byte_array(std::string_view text, TextPosition start) {
  static const WindowReader fastest = window_readers().front();
  return read_byte_array(text, start, fastest);
}

tl::expected<std::string, std::string> read_byte_array(std::string_view text, TextPosition start,
                                                       WindowReader reader) {
  std::string bytes;
  if (read_plain(text, bytes, reader)) return bytes;
  auto strict = base::json::read_document<std::vector<std::uint8_t>>(text);
  if (!strict) return tl::unexpected(shift_position(std::move(strict.error()), start));
  return std::string(strict->begin(), strict->end());
}

}  // namespace orvik::recordings
