#pragma once
// Byte masks of a 64-byte window of decimal text, for readers of long runs of numbers
// (integer arrays in JSON): which bytes are digits, commas and zeros.
#include <cstdint>

#if defined(__SSE2__)
#include <emmintrin.h>
#if defined(__x86_64__)
#include <immintrin.h>
#endif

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

#if defined(__x86_64__)
// The same with AVX2, two 32-byte halves; only for code compiled for AVX2 (target attribute)
// and run after a check that the processor has it.
__attribute__((target("avx2"))) inline DigitMasks digit_masks64_avx2(const char* p) {
  const __m256i comma = _mm256_set1_epi8(',');
  const __m256i zero = _mm256_set1_epi8('0');
  const __m256i nine = _mm256_set1_epi8(9);
  DigitMasks m;
  for (int k = 0; k < 2; ++k) {
    const __m256i v = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p + 32 * k));
    const __m256i d = _mm256_sub_epi8(v, zero);
    const __m256i digit = _mm256_cmpeq_epi8(_mm256_min_epu8(d, nine), d);
    m.digits |= std::uint64_t(std::uint32_t(_mm256_movemask_epi8(digit))) << (32 * k);
    m.commas |= std::uint64_t(std::uint32_t(_mm256_movemask_epi8(_mm256_cmpeq_epi8(v, comma))))
                << (32 * k);
    m.zeros |= std::uint64_t(std::uint32_t(_mm256_movemask_epi8(_mm256_cmpeq_epi8(v, zero))))
               << (32 * k);
  }
  return m;
}
#endif

}  // namespace orvik::base
#endif
