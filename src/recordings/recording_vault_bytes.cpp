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
// Reads runs of plain elements (base::PlainRun) in blocks of 64 bytes, each run from `p` on after
// white space, the blocks' masks by `Masks` and their values written by `Values` (false for a
// value over 255). Returns where no run goes on, with `p` at the start of an element; false for
// an element that breaks the plain form. `kReach`: the bytes from a block's start that `Masks`
// and `Values` read. Inlined into one function per instruction set, so that the masks and
// values are inlined where that set is enabled.
template <base::DigitMasks (*Masks)(const char*),
          bool (*Values)(const char* block, std::uint64_t ends, const char* p, char*& o),
          std::ptrdiff_t kReach>
[[gnu::always_inline]] inline bool read_runs(const char*& p, const char* end, char*& o) {
  for (;;) {
    p = skip_space(p, end);
    const char* const from = p;
    base::PlainRun run;
    bool stopped = false;
    for (const char* q = p; end - q >= kReach; q += 64) {
      const base::PlainBlock block = run.next(Masks(q));
      if (block.broken || !Values(q, block.ends, p, o)) return false;
      p = base::after_last_end(q, block.ends, p);
      if (block.stop) {
        stopped = true;
        break;
      }
    }
    if (!stopped || p == from) return true;
  }
}

// The values that the commas `ends` of the block at `q` end, one after the other, the first
// element starting at `p`.
inline bool values_one_by_one(const char* q, std::uint64_t ends, const char* p, char*& o) {
  unsigned above = 0;
  for (; ends != 0; ends &= ends - 1) {
    const char* comma = q + __builtin_ctzll(ends);
    const auto* d = reinterpret_cast<const unsigned char*>(p);
    const unsigned value = digits_value(d[0] - unsigned{'0'}, d[1] - unsigned{'0'},
                                        d[2] - unsigned{'0'}, static_cast<unsigned>(comma - p));
    above |= value > 255;
    *o++ = static_cast<char>(value);
    p = comma + 1;
  }
  return above == 0;
}

// 64 bytes for the masks, and room for a 4-byte look at any element start in them.
bool read_windows(const char*& p, const char* end, char*& o) {
  return read_runs<base::digit_masks64, values_one_by_one, 68>(p, end, o);
}
#endif

#if defined(__x86_64__)
// With AVX2 the value that would end at each byte of a window is worked out for all 64 bytes
// at once, from the three bytes before it, and the values at the commas are packed together,
// eight bytes of the window at a time, without a branch per element.

// For each set of the 8 bits, the indexes of the bits that are set, in order.
struct PackTable {
  std::uint64_t lanes[256];
  constexpr PackTable() : lanes() {
    for (unsigned m = 0; m < 256; ++m) {
      std::uint64_t entry = 0;
      unsigned at = 0;
      for (unsigned bit = 0; bit < 8; ++bit) {
        if (m & (1u << bit)) entry |= std::uint64_t{bit} << (8 * at++);
      }
      for (; at < 8; ++at) entry |= std::uint64_t{0x80} << (8 * at);  // a zero byte
      lanes[m] = entry;
    }
  }
};
constexpr PackTable kPack;

// For each of the 32 bytes at `p`, the value of the element that a comma there would end (its
// digits are the one, two or three bytes before it), as a byte, and the bits of those over
// 255. The three bytes before `p` must be readable.
struct Values32 {
  __m256i bytes;
  std::uint32_t above;
};

__attribute__((target("avx2"))) inline Values32 values_at_commas(const char* p) {
  const __m256i zero_char = _mm256_set1_epi8('0');
  const __m256i nine = _mm256_set1_epi8(9);
  const auto digits_at = [&](const char* at) __attribute__((target("avx2"))) {
    return _mm256_sub_epi8(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(at)), zero_char);
  };
  const auto is_digit = [&](__m256i d) __attribute__((target("avx2"))) {
    return _mm256_cmpeq_epi8(_mm256_min_epu8(d, nine), d);
  };
  // 10 * t and the low byte of 100 * h, for t and h from 0 to 9.
  const __m256i tens = _mm256_setr_epi8(0, 10, 20, 30, 40, 50, 60, 70, 80, 90, 0, 0, 0, 0, 0, 0, 0,
                                        10, 20, 30, 40, 50, 60, 70, 80, 90, 0, 0, 0, 0, 0, 0);
  const __m256i hundreds = _mm256_setr_epi8(
      0, 100, static_cast<char>(200), 44, static_cast<char>(144), static_cast<char>(244), 88,
      static_cast<char>(188), 32, static_cast<char>(132), 0, 0, 0, 0, 0, 0, 0, 100,
      static_cast<char>(200), 44, static_cast<char>(144), static_cast<char>(244), 88,
      static_cast<char>(188), 32, static_cast<char>(132), 0, 0, 0, 0, 0, 0);
  const __m256i units = digits_at(p - 1);
  const __m256i t = digits_at(p - 2);
  const __m256i h = digits_at(p - 3);
  const __m256i has_tens = is_digit(t);
  const __m256i has_hundreds = _mm256_and_si256(has_tens, is_digit(h));
  const __m256i low =
      _mm256_add_epi8(units, _mm256_shuffle_epi8(tens, _mm256_and_si256(t, has_tens)));
  const __m256i hv = _mm256_and_si256(h, has_hundreds);
  const __m256i above =
      _mm256_or_si256(_mm256_cmpgt_epi8(hv, _mm256_set1_epi8(2)),
                      _mm256_and_si256(_mm256_cmpeq_epi8(hv, _mm256_set1_epi8(2)),
                                       _mm256_cmpgt_epi8(low, _mm256_set1_epi8(55))));
  return {_mm256_add_epi8(low, _mm256_shuffle_epi8(hundreds, hv)),
          static_cast<std::uint32_t>(_mm256_movemask_epi8(above))};
}

// Writes the bytes of `values` whose bits are set in `ends`, in order; up to 16 bytes are
// written over.
__attribute__((target("avx2,popcnt"))) inline void pack16(__m128i values, std::uint32_t ends,
                                                          char*& o) {
  const unsigned low = ends & 0xFF, high = (ends >> 8) & 0xFF;
  const __m128i order = _mm_add_epi8(_mm_set_epi64x(static_cast<long long>(kPack.lanes[high]),
                                                    static_cast<long long>(kPack.lanes[low])),
                                     _mm_set_epi64x(0x0808080808080808LL, 0));
  const __m128i packed = _mm_shuffle_epi8(values, order);
  _mm_storel_epi64(reinterpret_cast<__m128i*>(o), packed);
  o += __builtin_popcount(low);
  _mm_storel_epi64(reinterpret_cast<__m128i*>(o), _mm_unpackhi_epi64(packed, packed));
  o += __builtin_popcount(high);
}

// The values at the commas `ends` of the block at `q` with AVX2. The three bytes before a block
// are read too: the runs start after the array's first element, so they lie in the text.
__attribute__((target("avx2,popcnt"))) inline bool values_avx2(const char* q, std::uint64_t ends,
                                                              const char*, char*& o) {
  const Values32 first = values_at_commas(q);
  const Values32 second = values_at_commas(q + 32);
  if (((first.above | (std::uint64_t{second.above} << 32)) & ends) != 0) return false;
  pack16(_mm256_castsi256_si128(first.bytes), static_cast<std::uint32_t>(ends), o);
  pack16(_mm256_extracti128_si256(first.bytes, 1), static_cast<std::uint32_t>(ends >> 16), o);
  pack16(_mm256_castsi256_si128(second.bytes), static_cast<std::uint32_t>(ends >> 32), o);
  pack16(_mm256_extracti128_si256(second.bytes, 1), static_cast<std::uint32_t>(ends >> 48), o);
  return true;
}

__attribute__((target("avx2,popcnt"))) bool read_windows_avx2(const char*& p, const char* end,
                                                              char*& o) {
  return read_runs<base::digit_masks64_avx2, values_avx2, 64>(p, end, o);
}
#endif

#if defined(__x86_64__)
// With AVX-512 (byte instructions and VBMI2's compress) a whole 64-byte window is worked out in
// one register, and the values at the commas are packed with one compress and one store.
#define ORVIK_AVX512_TARGET __attribute__((target("avx512f,avx512bw,avx512vbmi2,popcnt")))
struct LaneTables {
  alignas(64) unsigned char tens[64];
  alignas(64) unsigned char hundreds[64];
  constexpr LaneTables() : tens(), hundreds() {
    for (unsigned i = 0; i < 64; ++i) {
      const unsigned digit = i % 16;
      tens[i] = static_cast<unsigned char>(digit <= 9 ? 10 * digit : 0);
      hundreds[i] = static_cast<unsigned char>(digit <= 9 ? (100 * digit) & 0xFF : 0);
    }
  }
};
constexpr LaneTables kLaneTables;

// The values at the commas `ends` of the block at `q`: at each byte, the value of the element
// that a comma there would end, from the three bytes before it (read as with AVX2).
ORVIK_AVX512_TARGET inline bool values_avx512(const char* q, std::uint64_t ends, const char*,
                                              char*& o) {
  const __m512i zero_char = _mm512_set1_epi8('0');
  const __m512i nine = _mm512_set1_epi8(9);
  // 10 * t and the low byte of 100 * h, for t and h from 0 to 9, in every 16-byte lane.
  const __m512i tens = _mm512_load_si512(kLaneTables.tens);
  const __m512i hundreds = _mm512_load_si512(kLaneTables.hundreds);
  const auto digits_at = [&](const char* at) ORVIK_AVX512_TARGET {
    return _mm512_sub_epi8(_mm512_loadu_si512(at), zero_char);
  };
  const __m512i before = digits_at(q - 1);
  const __m512i t = digits_at(q - 2);
  const __m512i h = digits_at(q - 3);
  const __mmask64 has_tens = _mm512_cmple_epu8_mask(t, nine);
  const __mmask64 has_hundreds = has_tens & _mm512_cmple_epu8_mask(h, nine);
  const __m512i low = _mm512_add_epi8(before, _mm512_maskz_shuffle_epi8(has_tens, tens, t));
  const __m512i hv = _mm512_maskz_mov_epi8(has_hundreds, h);
  const __mmask64 above = _mm512_cmpgt_epu8_mask(hv, _mm512_set1_epi8(2)) |
                          (_mm512_cmpeq_epi8_mask(hv, _mm512_set1_epi8(2)) &
                           _mm512_cmpgt_epu8_mask(low, _mm512_set1_epi8(55)));
  if ((above & ends) != 0) return false;
  const __m512i values = _mm512_add_epi8(low, _mm512_shuffle_epi8(hundreds, hv));
  _mm512_storeu_si512(o, _mm512_maskz_compress_epi8(ends, values));
  o += __builtin_popcountll(ends);
  return true;
}

ORVIK_AVX512_TARGET bool read_windows_avx512(const char*& p, const char* end, char*& o) {
  return read_runs<base::digit_masks64_avx512, values_avx512, 64>(p, end, o);
}
#undef ORVIK_AVX512_TARGET

bool has_avx512() {
  static const bool has = __builtin_cpu_supports("avx512f") &&
                          __builtin_cpu_supports("avx512bw") &&
                          __builtin_cpu_supports("avx512vbmi2") && __builtin_cpu_supports("popcnt");
  return has;
}
#endif

bool has_avx2() {
#if defined(__x86_64__)
  static const bool has = __builtin_cpu_supports("avx2") && __builtin_cpu_supports("popcnt");
  return has;
#else
  return false;
#endif
}

// The windows of the plain form from `p` on, by `reader`; false for a window that breaks it.
bool read_windows_by(WindowReader reader, const char*& p, const char* end, char*& o) {
  switch (reader) {
#if defined(__x86_64__)
    case WindowReader::Avx512:
      return read_windows_avx512(p, end, o);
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
  // A valid element takes at least two characters ("7," or "7]"); the window readers write up
  // to 64 bytes past their last value.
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
#if defined(__x86_64__)
  if (has_avx512()) readers.push_back(WindowReader::Avx512);
#endif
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
