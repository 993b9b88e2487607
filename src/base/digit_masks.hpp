#pragma once
// Byte masks of a 64-byte window of decimal text, for readers of long runs of numbers
// (integer arrays in JSON): which bytes are digits, commas and zeros.
#include <cstdint>

#if defined(__SSE2__)
#include <emmintrin.h>

namespace orvik::base {

struct DigitMasks {
  std::uint64_t digits = 0, commas = 0, zeros = 0;  // bit i: byte i of the 64 is one
};

// The 64 bytes at `p` must be readable.
inline DigitMasks digit_masks64(const char* p) {
  const __m128i comma = _mm_set1_epi8(',');
  const __m128i zero = _mm_set1_epi8('0');
  const __m128i below_zero = _mm_set1_epi8('0' - 1);
  const __m128i above_nine = _mm_set1_epi8('9' + 1);
  const auto bits = [](__m128i x) { return std::uint64_t(std::uint16_t(_mm_movemask_epi8(x))); };
  DigitMasks m;
  for (int k = 0; k < 4; ++k) {
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 16 * k));
    const __m128i digit =
        _mm_and_si128(_mm_cmpgt_epi8(v, below_zero), _mm_cmplt_epi8(v, above_nine));
    m.digits |= bits(digit) << (16 * k);
    m.commas |= bits(_mm_cmpeq_epi8(v, comma)) << (16 * k);
    m.zeros |= bits(_mm_cmpeq_epi8(v, zero)) << (16 * k);
  }
  return m;
}

}  // namespace orvik::base
#endif
