#include "base/text.hpp"

#include "base/path_bytes.hpp"
#include "base/time.hpp"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <locale.h>
#include <unicode/locid.h>
#include <unicode/unistr.h>

#if defined(__SSE2__)
#include <immintrin.h>
#endif

#include <array>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <vector>

namespace orvik::base {
namespace {

struct Char {
  uint32_t code;  // U+FFFD for an invalid sequence
  size_t size;    // bytes
  bool valid = true;
  unsigned width() const { return code >= 0x10000 ? 2 : 1; }
};

// Decodes the character at `i`. An invalid sequence yields U+FFFD covering its maximal subpart
// (the longest prefix of a well-formed sequence), the way lossy decoders count replacements.
Char decode_at(std::string_view s, size_t i) {
  const auto b0 = static_cast<uint8_t>(s[i]);
  if (b0 < 0x80) return {b0, 1};
  size_t need = 0;
  uint8_t lo = 0x80, hi = 0xBF;
  uint32_t code = 0;
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    need = 1;
    code = b0 & 0x1F;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    need = 2;
    code = b0 & 0x0F;
    if (b0 == 0xE0) lo = 0xA0;
    if (b0 == 0xED) hi = 0x9F;  // no surrogates
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    need = 3;
    code = b0 & 0x07;
    if (b0 == 0xF0) lo = 0x90;
    if (b0 == 0xF4) hi = 0x8F;  // nothing above U+10FFFF
  } else {
    return {0xFFFD, 1, false};
  }
  size_t len = 1;
  for (size_t k = 0; k < need; ++k) {
    if (i + len >= s.size()) return {0xFFFD, len, false};
    const auto b = static_cast<uint8_t>(s[i + len]);
    const uint8_t l = k == 0 ? lo : 0x80;
    const uint8_t h = k == 0 ? hi : 0xBF;
    if (b < l || b > h) return {0xFFFD, len, false};
    code = (code << 6) | (b & 0x3F);
    ++len;
  }
  return {code, len};
}

bool is_white_space(uint32_t c, WhiteSpace set) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
         c == 0x3000 || (c == 0xFEFF && set == WhiteSpace::WithFeff);
}

std::string format_float(double d) {
  if (std::isnan(d)) return "NaN";
  if (std::isinf(d)) return d > 0 ? "inf" : "-inf";
  if (std::fabs(d) < 1e21 && d == std::trunc(d)) {
    // Exact integer value, sign of a negative zero included.
    char buf[32];
    const auto r = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::fixed, 0);
    return std::string(buf, r.ptr);
  }
  return plain_decimal(d);
}

struct PathComponent {
  enum Kind { Root, CurDir, ParentDir, Name } kind;
  std::string_view text;
  size_t end;  // byte offset just past the component
};

// The first place at or after `i` that holds a byte above ASCII, or the end: a word at a time,
// four words a round.
size_t skip_ascii(std::string_view s, size_t i) {
  constexpr std::uint64_t kHigh = 0x8080808080808080ull;
  const size_t n = s.size();
  while (i + 32 <= n) {
    std::uint64_t w[4];
    std::memcpy(w, s.data() + i, 32);
    if (((w[0] | w[1] | w[2] | w[3]) & kHigh) != 0) break;
    i += 32;
  }
  while (i + 8 <= n) {
    std::uint64_t w;
    std::memcpy(&w, s.data() + i, 8);
    if ((w & kHigh) != 0) break;
    i += 8;
  }
  while (i < n && static_cast<unsigned char>(s[i]) < 0x80) ++i;
  return i;
}

// Splits a "/" path into components. Repeated separators are one; "." is kept only as the first
// component of a relative path.
std::vector<PathComponent> split_path(std::string_view p) {
  std::vector<PathComponent> out;
  size_t i = 0;
  if (!p.empty() && p[0] == '/') {
    out.push_back({PathComponent::Root, p.substr(0, 1), 1});
    i = 1;
  }
  while (i < p.size()) {
    if (p[i] == '/') {
      ++i;
      continue;
    }
    size_t j = p.find('/', i);
    if (j == std::string_view::npos) j = p.size();
    const std::string_view part = p.substr(i, j - i);
    if (part == ".") {
      if (out.empty()) out.push_back({PathComponent::CurDir, part, j});
    } else if (part == "..") {
      out.push_back({PathComponent::ParentDir, part, j});
    } else {
      out.push_back({PathComponent::Name, part, j});
    }
    i = j;
  }
  return out;
}

}  // namespace

std::string plain_decimal(double d) {
  char buf[64];
  const auto r = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::scientific);
  std::string_view sci(buf, static_cast<size_t>(r.ptr - buf));  // "-1.2345e-07"
  std::string out;
  if (!sci.empty() && sci.front() == '-') {
    out += '-';
    sci.remove_prefix(1);
  }
  const size_t e_pos = sci.find('e');
  std::string digits;
  for (char c : sci.substr(0, e_pos)) {
    if (c != '.') digits += c;
  }
  int exponent = 0;
  std::string_view exp_text = sci.substr(e_pos + 1);
  if (!exp_text.empty() && exp_text.front() == '+') exp_text.remove_prefix(1);
  std::from_chars(exp_text.data(), exp_text.data() + exp_text.size(), exponent);
  const long point = static_cast<long>(exponent) + 1;  // digits before the decimal point
  const auto count = static_cast<long>(digits.size());
  if (point <= 0) {
    out += "0.";
    out.append(static_cast<size_t>(-point), '0');
    out += digits;
  } else if (point >= count) {
    out += digits;
    out.append(static_cast<size_t>(point - count), '0');
  } else {
    out.append(digits, 0, static_cast<size_t>(point));
    out += '.';
    out.append(digits, static_cast<size_t>(point));
  }
  return out;
}

bool is_ascii(std::string_view text) {
  std::uint64_t any = 0;
  size_t i = 0;
  for (; i + 8 <= text.size(); i += 8) {
    std::uint64_t word;
    std::memcpy(&word, text.data() + i, 8);
    any |= word;
  }
  for (; i < text.size(); ++i) any |= static_cast<unsigned char>(text[i]);
  return (any & 0x8080808080808080ull) == 0;
}

#if defined(__x86_64__)
namespace {

// find_bytes' scan 32 places at a time: the first place at or after `i`, up to `last_start`,
// where the needle's first and last bytes stand and the bytes between match; else the first
// place it did not look at.
__attribute__((target("avx2"))) size_t find_bytes_avx2(const char* s, size_t i, size_t last_start,
                                                       std::string_view needle, bool& found) {
  const size_t k = needle.size();
  // The middle byte as well: text full of "-" or spaces matches a needle's first and last
  // bytes often ("--foo, use --bar" against "-----BEGIN ").
  const size_t mid = k / 2;
  const __m256i first = _mm256_set1_epi8(needle.front());
  const __m256i middle = _mm256_set1_epi8(needle[mid]);
  const __m256i last = _mm256_set1_epi8(needle.back());
  for (; i + 31 <= last_start; i += 32) {
    const __m256i a = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(s + i));
    const __m256i m = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(s + i + mid));
    const __m256i b = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(s + i + k - 1));
    auto mask = static_cast<unsigned>(_mm256_movemask_epi8(_mm256_and_si256(
        _mm256_and_si256(_mm256_cmpeq_epi8(a, first), _mm256_cmpeq_epi8(m, middle)),
        _mm256_cmpeq_epi8(b, last))));
    while (mask != 0) {
      const size_t at = i + static_cast<size_t>(__builtin_ctz(mask));
      if (std::memcmp(s + at + 1, needle.data() + 1, k - 2) == 0) {
        found = true;
        return at;
      }
      mask &= mask - 1;
    }
  }
  return i;
}

bool have_avx2() {
  static const bool avx2 = (__builtin_cpu_init(), __builtin_cpu_supports("avx2"));
  return avx2;
}

}  // namespace
#endif

size_t find_bytes(std::string_view text, std::string_view needle, size_t from) {
  const size_t k = needle.size();
  if (from > text.size() || k > text.size() - from) return std::string_view::npos;
  if (k == 0) return from;
  if (k == 1) {
    const void* p = std::memchr(text.data() + from, needle[0], text.size() - from);
    return p == nullptr ? std::string_view::npos
                        : static_cast<size_t>(static_cast<const char*>(p) - text.data());
  }
  const char* s = text.data();
  size_t i = from;
  const size_t last_start = text.size() - k;  // the last place a match can start
#if defined(__x86_64__)
  if (have_avx2()) {
    bool found = false;
    i = find_bytes_avx2(s, i, last_start, needle, found);
    if (found) return i;
  }
#endif
#if defined(__SSE2__)
  const __m128i first = _mm_set1_epi8(needle.front());
  const __m128i last = _mm_set1_epi8(needle.back());
  for (; i + 15 <= last_start; i += 16) {
    const __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i*>(s + i));
    const __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(s + i + k - 1));
    auto mask = static_cast<unsigned>(
        _mm_movemask_epi8(_mm_and_si128(_mm_cmpeq_epi8(a, first), _mm_cmpeq_epi8(b, last))));
    while (mask != 0) {
      const size_t at = i + static_cast<size_t>(__builtin_ctz(mask));
      if (std::memcmp(s + at + 1, needle.data() + 1, k - 2) == 0) return at;
      mask &= mask - 1;
    }
  }
#endif
  for (; i <= last_start; ++i) {
    if (s[i] == needle.front() && std::memcmp(s + i + 1, needle.data() + 1, k - 1) == 0) return i;
  }
  return std::string_view::npos;
}

size_t utf16_len(std::string_view text) {
  // ASCII, nearly every text, a word at a time: one unit per byte.
  size_t i = skip_ascii(text, 0);
  size_t n = i;
  while (i < text.size()) {
    const Char c = decode_at(text, i);
    n += c.width();
    i += c.size;
  }
  return n;
}

std::string_view truncate_utf16(std::string_view text, size_t limit) {
  size_t units = 0;
  size_t i = 0;
  while (i < text.size()) {
    const Char c = decode_at(text, i);
    if (units + c.width() > limit) break;
    units += c.width();
    i += c.size;
  }
  return text.substr(0, i);
}

std::string_view tail_utf16(std::string_view text, size_t limit) {
  const size_t total = utf16_len(text);
  if (total <= limit) return text;
  const size_t drop = total - limit;
  size_t dropped = 0;
  size_t i = 0;
  while (i < text.size()) {
    const Char c = decode_at(text, i);
    if (dropped + c.width() > drop) break;
    dropped += c.width();
    i += c.size;
  }
  return text.substr(i);
}

std::string truncate_middle(std::string_view text, size_t limit) {
  const size_t total = utf16_len(text);
  if (total <= limit) return std::string(text);
  const size_t half = limit / 2;
  const std::string_view head = truncate_utf16(text, half);
  const std::string_view tail = half >= 1 ? tail_utf16(text, half) : std::string_view();
  return fmt::format("{}\n... [{} characters truncated] ...\n{}", head, total - limit, tail);
}

std::optional<double> parse_decimal(std::string_view text) {
  std::string_view body = text;
  if (!body.empty() && (body[0] == '+' || body[0] == '-')) body.remove_prefix(1);
  auto is_word = [&](std::string_view word) {
    if (body.size() != word.size()) return false;
    for (std::size_t k = 0; k < body.size(); ++k) {
      const char c = body[k];
      if ((c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c) != word[k]) return false;
    }
    return true;
  };
  if (!is_word("inf") && !is_word("infinity") && !is_word("nan")) {
    auto digits = [&](std::size_t& i) {
      const std::size_t start = i;
      while (i < body.size() && body[i] >= '0' && body[i] <= '9') ++i;
      return i - start;
    };
    std::size_t i = 0;
    std::size_t mantissa = digits(i);
    if (i < body.size() && body[i] == '.') mantissa += digits(++i);
    if (mantissa == 0) return std::nullopt;
    if (i < body.size() && (body[i] == 'e' || body[i] == 'E')) {
      ++i;
      if (i < body.size() && (body[i] == '+' || body[i] == '-')) ++i;
      if (digits(i) == 0) return std::nullopt;
    }
    if (i != body.size()) return std::nullopt;
  }
  // strtod alone would follow the process locale (a decimal comma) and take hexadecimal forms.
  static const locale_t c_locale = ::newlocale(LC_ALL_MASK, "C", nullptr);
  const std::string copy(text);
  return ::strtod_l(copy.c_str(), nullptr, c_locale);
}

std::string format_number(const Json& number) {
  switch (number.type()) {
    case Json::value_t::number_unsigned:
      return std::to_string(number.get<uint64_t>());
    case Json::value_t::number_integer:
      return std::to_string(number.get<int64_t>());
    case Json::value_t::number_float:
      return format_float(number.get<double>());
    default:
      return {};
  }
}

std::string json_value_to_text(const Json* value) {
  if (value == nullptr) return {};
  switch (value->type()) {
    case Json::value_t::boolean:
      return value->get<bool>() ? "true" : "false";
    case Json::value_t::number_unsigned:
    case Json::value_t::number_integer:
    case Json::value_t::number_float:
      return format_number(*value);
    case Json::value_t::string:
      return value->get_ref<const std::string&>();
    case Json::value_t::array: {
      std::string out;
      bool first = true;
      for (const Json& item : *value) {
        if (!first) out += ',';
        first = false;
        out += json_value_to_text(&item);
      }
      return out;
    }
    case Json::value_t::object:
      return "[object Object]";
    default:  // null, and nothing else a JSON text can hold
      return {};
  }
}

size_t white_space_at(std::string_view text, size_t i, WhiteSpace set) {
  if (i >= text.size()) return 0;
  const Char c = decode_at(text, i);
  return c.valid && is_white_space(c.code, set) ? c.size : 0;
}

size_t white_space_before(std::string_view text, size_t end, WhiteSpace set) {
  // Every white-space character is below U+10000, so at most 3 bytes long.
  for (size_t len = 1; len <= 3 && len <= end; ++len) {
    const size_t start = end - len;
    if ((static_cast<uint8_t>(text[start]) & 0xC0) == 0x80) continue;  // look further back
    const Char c = decode_at(text, start);
    return c.valid && c.size == len && is_white_space(c.code, set) ? len : 0;
  }
  return 0;
}

std::string_view trim_start_view(std::string_view text, WhiteSpace set) {
  size_t i = 0;
  while (const size_t n = white_space_at(text, i, set)) i += n;
  return text.substr(i);
}

std::string_view trim_end_view(std::string_view text, WhiteSpace set) {
  size_t end = text.size();
  while (const size_t n = white_space_before(text, end, set)) end -= n;
  return text.substr(0, end);
}

std::string_view trim_view(std::string_view text, WhiteSpace set) {
  return trim_end_view(trim_start_view(text, set), set);
}

std::string trim_text(std::string_view text) { return std::string(trim_view(text)); }

namespace {

template <class Map>
std::string map_case(std::string_view text, Map map) {
  icu::UnicodeString s = icu::UnicodeString::fromUTF8(
      icu::StringPiece(text.data(), static_cast<int32_t>(text.size())));
  map(s);
  std::string out;
  s.toUTF8String(out);
  return out;
}

}  // namespace

std::string ascii_lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) c = ascii_lower(c);
  return out;
}

std::string join(const std::vector<std::string>& items, std::string_view separator) {
  std::string out;
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (i > 0) out += separator;
    out += items[i];
  }
  return out;
}

std::string full_lower_case(std::string_view text) {
  return map_case(text, [](icu::UnicodeString& s) { s.toLower(icu::Locale::getRoot()); });
}

std::string full_upper_case(std::string_view text) {
  return map_case(text, [](icu::UnicodeString& s) { s.toUpper(icu::Locale::getRoot()); });
}

std::string utc_timestamp_millis() {
  return format_rfc3339(std::chrono::system_clock::now(), 3, true);
}

std::string parent_directory_bytes(std::string_view path) {
  const std::vector<PathComponent> parts = split_path(path);
  if (parts.empty() || parts.back().kind == PathComponent::Root) return std::string(path);
  // Up to the end of the component before the last one: its own separators, none trailing.
  const size_t end = parts.size() >= 2 ? parts[parts.size() - 2].end : 0;
  if (end == 0) return ".";
  return std::string(path.substr(0, end));
}

std::string parent_directory(std::string_view path) {
  return sanitize_utf8(parent_directory_bytes(path));
}

std::string normalize_path_bytes(std::string_view path) {
  // One pass into one buffer: the agent's path checks normalise several paths per tool call.
  std::string out;
  out.reserve(path.size());
  const bool rooted = !path.empty() && path[0] == '/';
  if (rooted) out.push_back('/');
  const size_t base = out.size();
  for (size_t i = base; i < path.size();) {
    if (path[i] == '/') {
      ++i;
      continue;
    }
    size_t j = path.find('/', i);
    if (j == std::string_view::npos) j = path.size();
    const std::string_view part = path.substr(i, j - i);
    i = j;
    if (part == ".") continue;
    if (part == "..") {
      // Up one name; above the first one there is nothing to remove.
      const size_t slash = out.rfind('/');
      out.resize(slash == std::string::npos || slash < base ? base : slash);
      continue;
    }
    if (out.size() > base) out.push_back('/');
    out.append(part);
  }
  return out;
}

std::string normalize_path(std::string_view path) {
  std::string out = normalize_path_bytes(path);
  if (is_valid_utf8(out)) return out;
  return sanitize_utf8(out);
}

std::string display_path(std::string_view path) {
  std::string n = normalize_path(path);
  if (!path.empty() && path.back() == '/' && (n.empty() || n.back() != '/')) n += '/';
  return n;
}

std::string sanitize_utf8(std::string_view text) {
  // Nearly every text is well formed: one pass over it, then a copy.
  if (is_valid_utf8(text)) return std::string(text);
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size();) {
    const Char c = decode_at(text, i);
    if (!c.valid) {
      out += "\xEF\xBF\xBD";
    } else {
      out.append(text, i, c.size);
    }
    i += c.size;
  }
  return out;
}

namespace {

// Well-formed UTF-8 as a state machine over byte classes, for texts full of non-ASCII letters
// (where a decoder per character costs more than a table step per byte).
enum Utf8State : std::uint8_t {
  kAccept,
  kReject,
  kOneMore,    // one continuation byte to come
  kTwoMore,    // two
  kThreeMore,  // three
  kAfterE0,    // A0..BF, then one more (no overlong forms)
  kAfterED,    // 80..9F, then one more (no surrogates)
  kAfterF0,    // 90..BF, then two more (no overlong forms)
  kAfterF4,    // 80..8F, then two more (nothing past U+10FFFF)
  kStates
};

// Byte classes: 0 ASCII, 1 80..8F, 2 90..9F, 3 A0..BF, 4 never valid, 5 C2..DF, 6 E0,
// 7 E1..EC and EE..EF, 8 ED, 9 F0, 10 F1..F3, 11 F4.
constexpr int utf8_class(int b) {
  return b < 0x80    ? 0
         : b < 0x90  ? 1
         : b < 0xA0  ? 2
         : b < 0xC0  ? 3
         : b < 0xC2  ? 4
         : b < 0xE0  ? 5
         : b == 0xE0 ? 6
         : b == 0xED ? 8
         : b < 0xF0  ? 7
         : b == 0xF0 ? 9
         : b < 0xF4  ? 10
         : b == 0xF4 ? 11
                     : 4;
}

constexpr std::array<std::array<std::uint8_t, 12>, kStates> kUtf8Next = [] {
  std::array<std::array<std::uint8_t, 12>, kStates> t{};
  for (auto& row : t) row.fill(kReject);
  t[kAccept] = {kAccept,  kReject,  kReject,  kReject,  kReject,    kOneMore,
                kAfterE0, kTwoMore, kAfterED, kAfterF0, kThreeMore, kAfterF4};
  for (int c : {1, 2, 3}) {
    t[kOneMore][c] = kAccept;
    t[kTwoMore][c] = kOneMore;
    t[kThreeMore][c] = kTwoMore;
  }
  t[kAfterE0][3] = kOneMore;
  t[kAfterED][1] = t[kAfterED][2] = kOneMore;
  t[kAfterF0][2] = t[kAfterF0][3] = kTwoMore;
  t[kAfterF4][1] = kTwoMore;
  return t;
}();

// The same machine with a state held as six times its number: for each byte, one word whose
// six bits at a state's place are the next state. A step is a load that does not wait for the
// state, a shift and a mask.
constexpr std::array<std::uint64_t, 256> kUtf8Step = [] {
  std::array<std::uint64_t, 256> t{};
  for (int b = 0; b < 256; ++b) {
    for (int from = 0; from < kStates; ++from) {
      t[b] |= std::uint64_t{6} * kUtf8Next[from][utf8_class(b)] << (6 * from);
    }
  }
  return t;
}();

// Whether all of `s` is well-formed: ASCII sixteen bytes at a time, the rest through the table.
bool utf8_well_formed(std::string_view s) {
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
  const std::size_t n = s.size();
  constexpr std::uint64_t kHigh = 0x8080808080808080ull;
  std::uint64_t state = 6 * kAccept;
  std::size_t i = 0;
  while (i < n) {
    if (state == 6 * kAccept) {
      while (i + 16 <= n) {
        std::uint64_t w[2];
        std::memcpy(w, p + i, 16);
        if (((w[0] | w[1]) & kHigh) != 0) break;
        i += 16;
      }
    }
    // A block through the table; a rejection stays one, so it is looked for once a block.
    const std::size_t end = std::min(n, i + 16);
    for (; i < end; ++i) state = (kUtf8Step[p[i]] >> state) & 63;
    if (state == 6 * kReject) return false;
  }
  return state == 6 * kAccept;
}

#if defined(__x86_64__)
// The same check 32 bytes at a time (the lookup method of Keiser and Lemire): three table
// lookups classify each byte with the one before it, and where two or three continuation bytes
// are due is worked out from the bytes two and three back. Bit flags of the faults a pair of
// bytes can show:
constexpr std::uint8_t kTooShort = 1 << 0;  // a lead or ASCII byte after a lead that wants more
constexpr std::uint8_t kTooLong = 1 << 1;   // a continuation after ASCII
constexpr std::uint8_t kOverlong3 = 1 << 2;
constexpr std::uint8_t kTooLarge = 1 << 3;  // past U+10FFFF
constexpr std::uint8_t kSurrogate = 1 << 4;
constexpr std::uint8_t kOverlong2 = 1 << 5;
constexpr std::uint8_t kTooLarge1000 = 1 << 6;  // F5 and above with 80..8F
constexpr std::uint8_t kOverlong4 = 1 << 6;     // F0 with 80..8F
constexpr std::uint8_t kTwoConts = 1 << 7;      // a continuation after a continuation
constexpr std::uint8_t kCarry = kTooShort | kTooLong | kTwoConts;

__attribute__((target("avx2"))) inline __m256i table16(std::array<std::uint8_t, 16> t) {
  __m128i half;
  std::memcpy(&half, t.data(), 16);
  return _mm256_broadcastsi128_si256(half);
}

// The bytes of `input` shifted by N places, the last N of `prev` coming in first.
template <int N>
__attribute__((target("avx2"))) inline __m256i bytes_back(__m256i input, __m256i prev) {
  return _mm256_alignr_epi8(input, _mm256_permute2x128_si256(prev, input, 0x21), 16 - N);
}

__attribute__((target("avx2"))) inline __m256i high_nibbles(__m256i v) {
  return _mm256_and_si256(_mm256_srli_epi16(v, 4), _mm256_set1_epi8(0x0F));
}

struct Utf8Tables {
  __m256i first_high, first_low, second_high;
};

__attribute__((target("avx2"))) Utf8Tables utf8_tables() {
  constexpr std::uint8_t L = kTooLarge | kTooLarge1000;
  return {
      table16({kTooLong, kTooLong, kTooLong, kTooLong, kTooLong, kTooLong, kTooLong, kTooLong,
               kTwoConts, kTwoConts, kTwoConts, kTwoConts, kTooShort | kOverlong2, kTooShort,
               kTooShort | kOverlong3 | kSurrogate,
               kTooShort | kTooLarge | kTooLarge1000 | kOverlong4}),
      table16({kCarry | kOverlong3 | kOverlong2 | kOverlong4, kCarry | kOverlong2, kCarry, kCarry,
               kCarry | kTooLarge, kCarry | L, kCarry | L, kCarry | L, kCarry | L, kCarry | L,
               kCarry | L, kCarry | L, kCarry | L, kCarry | L | kSurrogate, kCarry | L,
               kCarry | L}),
      table16({kTooShort, kTooShort, kTooShort, kTooShort, kTooShort, kTooShort, kTooShort,
               kTooShort,
               kTooLong | kOverlong2 | kTwoConts | kOverlong3 | kTooLarge1000 | kOverlong4,
               kTooLong | kOverlong2 | kTwoConts | kOverlong3 | kTooLarge,
               kTooLong | kOverlong2 | kTwoConts | kSurrogate | kTooLarge,
               kTooLong | kOverlong2 | kTwoConts | kSurrogate | kTooLarge, kTooShort, kTooShort,
               kTooShort, kTooShort}),
  };
}

// The faults of a block, given the block before it: non-zero bytes where there is one.
__attribute__((target("avx2"))) inline __m256i utf8_block_faults(const Utf8Tables& t, __m256i input,
                                                                 __m256i prev) {
  const __m256i prev1 = bytes_back<1>(input, prev);
  const __m256i special = _mm256_and_si256(
      _mm256_and_si256(
          _mm256_shuffle_epi8(t.first_high, high_nibbles(prev1)),
          _mm256_shuffle_epi8(t.first_low, _mm256_and_si256(prev1, _mm256_set1_epi8(0x0F)))),
      _mm256_shuffle_epi8(t.second_high, high_nibbles(input)));
  // Third and fourth bytes of a sequence: after E0..FF two back, or F0..FF three back.
  const __m256i third = _mm256_subs_epu8(bytes_back<2>(input, prev), _mm256_set1_epi8(char(0xDF)));
  const __m256i fourth = _mm256_subs_epu8(bytes_back<3>(input, prev), _mm256_set1_epi8(char(0xEF)));
  const __m256i due =
      _mm256_and_si256(_mm256_cmpgt_epi8(_mm256_or_si256(third, fourth), _mm256_setzero_si256()),
                       _mm256_set1_epi8(char(0x80)));
  return _mm256_xor_si256(due, special);
}

// Non-zero when the block ends inside a sequence that wants more bytes.
__attribute__((target("avx2"))) inline __m256i utf8_unfinished(__m256i input) {
  alignas(32) std::uint8_t limit[32];
  std::memset(limit, 0xFF, sizeof limit);
  limit[29] = 0xF0 - 1;
  limit[30] = 0xE0 - 1;
  limit[31] = 0xC0 - 1;
  return _mm256_subs_epu8(input, _mm256_load_si256(reinterpret_cast<const __m256i*>(limit)));
}

struct Utf8Blocks {
  __m256i prev, faults, unfinished;
};

__attribute__((target("avx2"))) inline void utf8_block(const Utf8Tables& t, Utf8Blocks& b,
                                                       __m256i input) {
  if (_mm256_movemask_epi8(input) == 0) {
    b.faults = _mm256_or_si256(b.faults, b.unfinished);  // ASCII cannot finish a sequence
    b.unfinished = _mm256_setzero_si256();
  } else {
    b.faults = _mm256_or_si256(b.faults, utf8_block_faults(t, input, b.prev));
    b.unfinished = utf8_unfinished(input);
  }
  b.prev = input;
}

__attribute__((target("avx2"))) bool utf8_well_formed_avx2(std::string_view s) {
  const Utf8Tables t = utf8_tables();
  const auto* p = s.data();
  const std::size_t n = s.size();
  Utf8Blocks b{_mm256_setzero_si256(), _mm256_setzero_si256(), _mm256_setzero_si256()};
  std::size_t i = 0;
  for (; i + 32 <= n; i += 32) {
    utf8_block(t, b, _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p + i)));
    if ((i & 1023) == 992 && !_mm256_testz_si256(b.faults, b.faults)) return false;
  }
  if (i < n) {
    // The rest padded with ASCII, which ends any sequence left open as a fault.
    alignas(32) char last[32] = {};
    std::memcpy(last, p + i, n - i);
    utf8_block(t, b, _mm256_load_si256(reinterpret_cast<const __m256i*>(last)));
  }
  b.faults = _mm256_or_si256(b.faults, b.unfinished);
  return _mm256_testz_si256(b.faults, b.faults);
}

bool utf8_well_formed_fast(std::string_view s) {
  static const bool avx2 = __builtin_cpu_supports("avx2");
  // Short texts are mostly ASCII: the word loop of the table machine takes them at once.
  return avx2 && s.size() >= 64 ? utf8_well_formed_avx2(s) : utf8_well_formed(s);
}
#else
bool utf8_well_formed_fast(std::string_view s) { return utf8_well_formed(s); }
#endif

}  // namespace

Utf8Scan scan_utf8(std::string_view s) {
  if (utf8_well_formed_fast(s)) return {s.size(), false};
  std::size_t i = 0;
  const std::size_t n = s.size();
  while (i < n) {
    // ASCII a word at a time: the common case of model text.
    i = skip_ascii(s, i);
    if (i >= n) break;
    const Utf8Sequence c = utf8_sequence_at(s.substr(i));
    if (c.length == 0) return {i, c.cut_at_end};
    i += c.length;
  }
  return {i, false};
}

bool is_valid_utf8(std::string_view s) { return utf8_well_formed_fast(s); }

bool is_valid_utf8_by_table(std::string_view s) { return utf8_well_formed(s); }

std::string desktop_exec_argument(std::string_view text) {
  // Two layers: the quoted argument's own escapes, then the key file's, so that a line break
  // cannot end the Exec line.
  std::string out = "\"";
  for (char c : text) {
    switch (c) {
      case '"':
      case '`':
      case '$':
        out += "\\\\";
        out.push_back(c);
        break;
      case '\\':
        out += "\\\\\\\\";
        break;
      case '%':
        out += "%%";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\r':
        out += "\\r";
        break;
      default:
        out.push_back(c);
    }
  }
  return out + "\"";
}

}  // namespace orvik::base
