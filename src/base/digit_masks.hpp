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

// The elements of a window with masks `m` that end in a comma, where the window holds only
// digits and commas up to them, the form of a long array of byte values: the bits of their
// commas in `ends`, and how many bytes they take. 0 when the window starts otherwise (white
// space, the array's last element); -1 when one of them breaks the plain form of an element of
// one to three digits (an empty element, four digits or more, a leading zero). The range of the
// values is the reader's to check.
inline int plain_elements(const DigitMasks& m, std::uint64_t& ends) {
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
