#include "commands/argument_text.hpp"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <string>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif
#if defined(__x86_64__)
#include <immintrin.h>
#endif

#include "base/json.hpp"

namespace orvik::commands {

namespace {

bool is_space(char c) { return c == ' ' || c == '\n' || c == '\r' || c == '\t'; }

const char* skip_space(const char* p, const char* end) {
  while (p < end && is_space(*p)) ++p;
  return p;
}

// `p` on the opening quote; returns the position after the closing one (or `end`).
const char* skip_string(const char* p, const char* end) {
  ++p;
  for (;;) {
    const void* quote = std::memchr(p, '"', static_cast<std::size_t>(end - p));
    if (quote == nullptr) return end;
    const char* q = static_cast<const char*>(quote);
    // A quote preceded by an odd run of backslashes is escaped.
    std::size_t slashes = 0;
    while (q - slashes > p && q[-1 - static_cast<std::ptrdiff_t>(slashes)] == '\\') ++slashes;
    if (slashes % 2 == 0) return q + 1;
    p = q + 1;
  }
}

// The first quotation mark or bracket at or after `p`, or `end`. Large arguments are long runs
// of digits and commas, passed over 16 bytes at a time.
const char* next_structural(const char* p, const char* end) {
#if defined(__SSE2__)
  const __m128i quote = _mm_set1_epi8('"');
  const __m128i open = _mm_set1_epi8('{');  // '[' and ']' with 0x20 set are '{' and '}'
  const __m128i close = _mm_set1_epi8('}');
  const __m128i case_bit = _mm_set1_epi8(0x20);
  while (end - p >= 16) {
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
    const __m128i folded = _mm_or_si128(v, case_bit);
    const __m128i hits =
        _mm_or_si128(_mm_cmpeq_epi8(v, quote),
                     _mm_or_si128(_mm_cmpeq_epi8(folded, open), _mm_cmpeq_epi8(folded, close)));
    const int mask = _mm_movemask_epi8(hits);
    if (mask != 0) return p + __builtin_ctz(static_cast<unsigned>(mask));
    p += 16;
  }
#endif
  while (p < end && *p != '"' && *p != '[' && *p != ']' && *p != '{' && *p != '}') ++p;
  return p;
}

#if defined(__x86_64__)
// The same, 64 bytes at a time with AVX2 (the processor is checked before this is chosen).
__attribute__((target("avx2"))) const char* next_structural_avx2(const char* p, const char* end) {
  const __m256i quote = _mm256_set1_epi8('"');
  const __m256i open = _mm256_set1_epi8('{');
  const __m256i close = _mm256_set1_epi8('}');
  const __m256i case_bit = _mm256_set1_epi8(0x20);
  const auto hits = [&](const char* at) __attribute__((target("avx2"))) {
    const __m256i v = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(at));
    const __m256i folded = _mm256_or_si256(v, case_bit);
    return static_cast<std::uint32_t>(_mm256_movemask_epi8(_mm256_or_si256(
        _mm256_cmpeq_epi8(v, quote),
        _mm256_or_si256(_mm256_cmpeq_epi8(folded, open), _mm256_cmpeq_epi8(folded, close)))));
  };
  while (end - p >= 64) {
    const std::uint64_t mask = hits(p) | (std::uint64_t{hits(p + 32)} << 32);
    if (mask != 0) return p + __builtin_ctzll(mask);
    p += 64;
  }
  return next_structural(p, end);
}
#endif

using StructuralFinder = const char* (*)(const char*, const char*);

StructuralFinder pick_structural_finder() {
#if defined(__x86_64__)
  if (__builtin_cpu_supports("avx2")) return &next_structural_avx2;
#endif
  return &next_structural;
}

// `p` on the first character of a value; returns the position after it. Only the bounds are
// found: the body has been checked as JSON already.
const char* skip_value(const char* p, const char* end) {
  if (p == end) return end;
  if (*p == '"') return skip_string(p, end);
  if (*p != '[' && *p != '{') {
    while (p < end && *p != ',' && *p != '}' && *p != ']' && !is_space(*p)) ++p;
    return p;
  }
  std::size_t depth = 0;
  static const StructuralFinder find_structural = pick_structural_finder();
  while (p < end) {
    p = find_structural(p, end);
    if (p == end) break;
    switch (*p) {
      case '"':
        p = skip_string(p, end);
        continue;
      case '[':
      case '{':
        ++depth;
        break;
      case ']':
      case '}':
        if (--depth == 0) return p + 1;
        break;
      default:
        break;
    }
    ++p;
  }
  return end;
}

bool key_equals(std::string_view quoted, std::string_view key) {
  std::string_view inner = quoted.substr(1, quoted.size() - 2);
  if (inner.find('\\') == std::string_view::npos) return inner == key;
  // Rare: let the JSON reader decode the escapes of this one key.
  auto decoded = base::parse_json(quoted);
  return decoded && decoded->is_string() && decoded->get_ref<const std::string&>() == key;
}

}  // namespace

std::optional<ArgumentText> find_member_text(std::string_view body, std::string_view key) {
  const char* const begin = body.data();
  const char* const end = begin + body.size();
  const char* p = skip_space(begin, end);
  if (p == end || *p != '{') return std::nullopt;
  const char* found = nullptr;
  const char* found_end = nullptr;
  p = skip_space(p + 1, end);
  while (p < end && *p == '"') {
    const char* key_end = skip_string(p, end);
    const std::string_view quoted(p, static_cast<std::size_t>(key_end - p));
    p = skip_space(key_end, end);
    if (p == end || *p != ':') break;
    p = skip_space(p + 1, end);
    const char* value_end = skip_value(p, end);
    if (key_equals(quoted, key)) {
      found = p;
      found_end = value_end;
    }
    p = skip_space(value_end, end);
    if (p == end || *p != ',') break;
    p = skip_space(p + 1, end);
  }
  if (found == nullptr) return std::nullopt;
  ArgumentText text;
  text.text = std::string_view(found, static_cast<std::size_t>(found_end - found));
  const std::string_view before(begin, static_cast<std::size_t>(found - begin));
  text.line = 1 + static_cast<std::size_t>(std::count(before.begin(), before.end(), '\n'));
  const auto last_newline = before.rfind('\n');
  text.column =
      last_newline == std::string_view::npos ? before.size() + 1 : before.size() - last_newline;
  return text;
}

}  // namespace orvik::commands
