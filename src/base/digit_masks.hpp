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

// Plain elements (one to three digits without a leading zero, each ended by a comma: the form
// of a long array of byte values) read in 64-byte blocks one after the other. What an element
// that crosses a block's edge needs of the block before is carried over, so that a block's
// masks never wait for the one before it to be worked out. The range of the values is the
// reader's to check.
struct PlainBlock {
  // The commas that end elements in the block, before its first byte that is neither a digit
  // nor a comma.
  std::uint64_t ends = 0;
  bool stop = false;    // the block holds such a byte: the run of plain elements ends there
  bool broken = false;  // an element before it breaks the plain form (empty, four digits or
                        // more, a leading zero)
};

class PlainRun {
 public:
  // The first block starts at an element's start.
  PlainBlock next(const DigitMasks& m) {
    const std::uint64_t d = m.digits;
    const std::uint64_t other = ~(d | m.commas);
    const std::uint64_t before_other = other ? (other & (0 - other)) - 1 : ~std::uint64_t{0};
    const std::uint64_t starts = (m.commas << 1) | comma_before_;
    const std::uint64_t empty = starts & m.commas;
    // Bit i: bytes i-3 to i are digits, or a zero that starts an element is followed by one.
    const std::uint64_t four_digits = d & ((d << 1) | (digits_before_ >> 63)) &
                                      ((d << 2) | (digits_before_ >> 62)) &
                                      ((d << 3) | (digits_before_ >> 61));
    const std::uint64_t zero_starts = m.zeros & starts;
    const std::uint64_t leading_zero = d & ((zero_starts << 1) | zero_start_before_);
    comma_before_ = m.commas >> 63;
    zero_start_before_ = zero_starts >> 63;
    digits_before_ = d;
    PlainBlock block;
    block.ends = m.commas & before_other;
    block.stop = other != 0;
    block.broken = ((empty | four_digits | leading_zero) & before_other) != 0;
    return block;
  }

 private:
  std::uint64_t comma_before_ = 1;  // the byte before the first block ends an element
  std::uint64_t zero_start_before_ = 0;
  std::uint64_t digits_before_ = 0;
};

// The start of the element after the last one that `ends` (as PlainBlock::ends, of the block
// at `block`) ends, or `start` when it ends none.
inline const char* after_last_end(const char* block, std::uint64_t ends, const char* start) {
  return ends == 0 ? start : block + (64 - __builtin_clzll(ends));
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

// The same with AVX-512 (byte instructions), the window in one register; for code compiled for
// it and run after a check that the processor has it.
__attribute__((target("avx512f,avx512bw"))) inline DigitMasks digit_masks64_avx512(
    const char* p) {
  const __m512i v = _mm512_loadu_si512(p);
  const __m512i zero = _mm512_set1_epi8('0');
  DigitMasks m;
  m.digits = _mm512_cmple_epu8_mask(_mm512_sub_epi8(v, zero), _mm512_set1_epi8(9));
  m.commas = _mm512_cmpeq_epi8_mask(v, _mm512_set1_epi8(','));
  m.zeros = _mm512_cmpeq_epi8_mask(v, zero);
  return m;
}
#endif

}  // namespace orvik::base
#endif
