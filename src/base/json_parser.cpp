// The tokenizer and tree builder behind json::parse. It runs without recursion: containers nested
// deeper than max_depth are checked for syntax and kept as empty nodes marked too deep, so that
// a typed read fails on them while a record that skips them (an unknown key) does not.
// json::check walks the same way with nothing kept at all.
#include <charconv>
#include <cstring>

#include "base/digit_masks.hpp"
#include "base/text.hpp"

#include "base/json_internal.hpp"
#include "base/json_reader.hpp"

namespace orvik::base::json {

namespace {

enum class Code : std::uint8_t {
  EofWhileParsingList,
  EofWhileParsingObject,
  EofWhileParsingString,
  EofWhileParsingValue,
  ExpectedColon,
  ExpectedListCommaOrEnd,
  ExpectedObjectCommaOrEnd,
  ExpectedSomeIdent,
  ExpectedSomeValue,
  InvalidEscape,
  InvalidNumber,
  NumberOutOfRange,
  InvalidUnicodeCodePoint,
  ControlCharacterWhileParsingString,
  KeyMustBeAString,
  LoneLeadingSurrogateInHexEscape,
  TrailingComma,
  TrailingCharacters,
  UnexpectedEndOfHexEscape,
};

constexpr const char* kCodeText[] = {
    "EOF while parsing a list",
    "EOF while parsing an object",
    "EOF while parsing a string",
    "EOF while parsing a value",
    "expected `:`",
    "expected `,` or `]`",
    "expected `,` or `}`",
    "expected ident",
    "expected value",
    "invalid escape",
    "invalid number",
    "number out of range",
    "invalid unicode code point",
    "control character (\\u0000-\\u001F) found while parsing a string",
    "key must be a string",
    "lone leading surrogate in hex escape",
    "trailing comma",
    "trailing characters",
    "unexpected end of hex escape",
};

#if defined(__SSE2__)
// The first quotation mark, backslash or control character at or after `p`, or `end`.
inline const char* find_string_special(const char* p, const char* end) {
  const __m128i quote = _mm_set1_epi8('"');
  const __m128i slash = _mm_set1_epi8('\\');
  const __m128i control = _mm_set1_epi8(0x1F);
  for (; end - p >= 16; p += 16) {
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
    const __m128i hit =
        _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(v, quote), _mm_cmpeq_epi8(v, slash)),
                     _mm_cmpeq_epi8(_mm_min_epu8(v, control), v));
    if (const int mask = _mm_movemask_epi8(hit)) {
      return p + __builtin_ctz(static_cast<unsigned>(mask));
    }
  }
  for (; p < end; ++p) {
    const auto c = static_cast<unsigned char>(*p);
    if (c == '"' || c == '\\' || c < 0x20) break;
  }
  return p;
}
#else
constexpr std::uint64_t kOnes = 0x0101010101010101ULL;
constexpr std::uint64_t kHighs = 0x8080808080808080ULL;

// True when one of the 8 bytes is a quotation mark, a backslash or a control character.
inline bool has_special(std::uint64_t v) {
  const std::uint64_t quote = v ^ (kOnes * '"');
  const std::uint64_t slash = v ^ (kOnes * '\\');
  const std::uint64_t any_zero = ((quote - kOnes) & ~quote) | ((slash - kOnes) & ~slash);
  const std::uint64_t below_space = (v - kOnes * 0x20) & ~v;
  return ((any_zero | below_space) & kHighs) != 0;
}

inline const char* find_string_special(const char* p, const char* end) {
  while (end - p >= 8) {
    std::uint64_t v;
    std::memcpy(&v, p, 8);
    if (has_special(v)) break;
    p += 8;
  }
  for (; p < end; ++p) {
    const auto c = static_cast<unsigned char>(*p);
    if (c == '"' || c == '\\' || c < 0x20) break;
  }
  return p;
}
#endif

// Where the string whose escape starts at `p` ends (its closing quote), or `end`: an upper bound
// of its unescaped length.
inline const char* find_string_end(const char* p, const char* end) {
  while (p < end) {
    p = find_string_special(p, end);
    if (p == end || *p == '"') break;
    p += *p == '\\' ? 2 : 1;
  }
  return p < end ? p : end;
}

inline bool is_digit(char c) { return c >= '0' && c <= '9'; }

#if defined(__SSE2__)
// Passes over blocks of plain elements from `q` on, 64 bytes at a time, with the masks of
// `Masks`. Where their run ends or breaks the plain form, the element loop of
// skip_plain_integers goes on from the start of the first element not passed over. Inlined into
// one function per instruction set, so that the masks are inlined where that set is enabled.
template <DigitMasks (*Masks)(const char*)>
[[gnu::always_inline]] inline const char* skip_plain_windows_by(const char* q, const char* end) {
  PlainRun run;
  const char* start = q;
  for (; end - q >= 64; q += 64) {
    const PlainBlock block = run.next(Masks(q));
    if (block.broken) break;
    start = after_last_end(q, block.ends, start);
    if (block.stop) break;
  }
  return start;
}

const char* skip_plain_windows(const char* q, const char* end) {
  return skip_plain_windows_by<digit_masks64>(q, end);
}

#if defined(__x86_64__)
__attribute__((target("avx2"))) const char* skip_plain_windows_avx2(const char* q,
                                                                    const char* end) {
  return skip_plain_windows_by<digit_masks64_avx2>(q, end);
}

__attribute__((target("avx512f,avx512bw"))) const char* skip_plain_windows_avx512(const char* q,
                                                                                  const char* end) {
  return skip_plain_windows_by<digit_masks64_avx512>(q, end);
}
#endif

using WindowSkipper = const char* (*)(const char*, const char*);

WindowSkipper pick_window_skipper() {
#if defined(__x86_64__)
  if (__builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512bw")) {
    return &skip_plain_windows_avx512;
  }
  if (__builtin_cpu_supports("avx2")) return &skip_plain_windows_avx2;
#endif
  return &skip_plain_windows;
}
#endif

class Parser {
 public:
  Parser(std::string_view text, const ReadOptions& options) : options_(options) {
    p_ = text.data();
    end_ = p_ + text.size();
    if (options.allow_bom && text.substr(0, 3) == "\xef\xbb\xbf") p_ += 3;
    begin_ = p_;
    line_start_ = p_;
    text_valid_ = base::is_valid_utf8(std::string_view(p_, static_cast<std::size_t>(end_ - p_)));
  }

  tl::expected<Node, std::string> run() {
    Node root;
    if (read_document(&root)) return root;
    return tl::unexpected(std::move(error_));
  }

  // The same walk with every value discarded as it is read, as inside a container nested too
  // deep; the first such container is the one a read of the whole value would refuse.
  tl::expected<void, std::string> check() {
    if (!read_document(nullptr)) return tl::unexpected(std::move(error_));
    if (deep_line_ != 0) {
      return tl::unexpected(with_position("recursion limit exceeded", deep_line_, deep_column_));
    }
    return {};
  }

 private:
  struct Frame {
    Node* node;  // nullptr while inside a container nested too deep
    bool object;
  };

  // The error is placed at the byte before `index`: the last one consumed.
  bool fail_at(Code code, const char* index) {
    std::uint32_t line = 1;
    const char* line_start = begin_;
    for (const char* q = begin_; q < index;) {
      const void* nl = std::memchr(q, '\n', static_cast<std::size_t>(index - q));
      if (nl == nullptr) break;
      ++line;
      q = static_cast<const char*>(nl) + 1;
      line_start = q;
    }
    error_ = with_position(kCodeText[static_cast<int>(code)], line,
                           static_cast<std::uint32_t>(index - line_start));
    return false;
  }
  // The error is placed at the byte being looked at (the last byte at the end of the text).
  bool fail_peek(Code code) { return fail_at(code, p_ < end_ ? p_ + 1 : end_); }

  std::uint32_t column_here() const { return static_cast<std::uint32_t>(p_ - line_start_ + 1); }

  void skip_ws() {
    while (p_ < end_) {
      const char c = *p_;
      if (c == ' ' || c == '\t' || c == '\r') {
        ++p_;
      } else if (c == '\n') {
        ++p_;
        ++line_;
        line_start_ = p_;
      } else {
        break;
      }
    }
  }

  bool read_document(Node* root) {
    skip_ws();
    if (p_ == end_) return fail_peek(Code::EofWhileParsingValue);
    if (!parse_tree(root)) return false;
    skip_ws();
    return p_ == end_ || fail_peek(Code::TrailingCharacters);
  }

  // p_ is at the first byte of a value (not white space, not the end). A null root reads
  // without keeping anything.
  bool parse_tree(Node* root) {
    Node* target = root;
    for (;;) {
      const char c = *p_;
      bool opened_empty = false;
      if (c == '[' || c == '{') {
        const bool object = c == '{';
        Node* node = target;
        if (stack_.size() >= options_.max_depth && deep_line_ == 0) {
          deep_line_ = line_;
          deep_column_ = column_here();
        }
        if (node != nullptr) {
          NodeAccess::become(*node, object ? Kind::Object : Kind::Array);
          NodeAccess::set_start(*node, line_, column_here());
          if (object && options_.deny_duplicates) NodeAccess::flags(*node) |= kDenyDuplicates;
          if (stack_.size() >= options_.max_depth) {
            NodeAccess::flags(*node) |= kTooDeep;
            NodeAccess::set_end(*node, line_, column_here());
            for (Frame& f : stack_) NodeAccess::flags(*f.node) |= kHasTooDeep;
            node = nullptr;
          }
        }
        stack_.push_back({node, object});
        ++p_;
        skip_ws();
        if (p_ == end_) {
          return fail_peek(object ? Code::EofWhileParsingObject : Code::EofWhileParsingList);
        }
        if (*p_ == (object ? '}' : ']')) {
          opened_empty = true;
        } else if (object) {
          if (*p_ != '"') return fail_peek(Code::KeyMustBeAString);
          if (!parse_member_head(node, target)) return false;
          continue;
        } else {
          target = node != nullptr ? &NodeAccess::items(*node).emplace_back() : nullptr;
          continue;
        }
      } else if (!parse_scalar(target)) {
        return false;
      }
      // After a value, or at the closing bracket of an empty container: close what ends here and
      // find where the next value goes.
      for (;;) {
        if (stack_.empty()) return true;
        Frame& f = stack_.back();
        if (!opened_empty) {
          skip_ws();
          if (p_ == end_) {
            return fail_peek(f.object ? Code::EofWhileParsingObject : Code::EofWhileParsingList);
          }
        }
        opened_empty = false;
        const char d = *p_;
        if (d == (f.object ? '}' : ']')) {
          if (f.node != nullptr) NodeAccess::set_end(*f.node, line_, column_here());
          ++p_;
          stack_.pop_back();
          continue;
        }
        if (d != ',') {
          return fail_peek(f.object ? Code::ExpectedObjectCommaOrEnd
                                    : Code::ExpectedListCommaOrEnd);
        }
        ++p_;
        skip_ws();
        if (p_ == end_) return fail_peek(Code::EofWhileParsingValue);
        if (f.object) {
          if (*p_ == '}') return fail_peek(Code::TrailingComma);
          if (*p_ != '"') return fail_peek(Code::KeyMustBeAString);
          if (!parse_member_head(f.node, target)) return false;
        } else {
          if (f.node == nullptr && skip_plain_integers()) {
            skip_ws();
            if (p_ == end_) return fail_peek(Code::EofWhileParsingValue);
          }
          if (*p_ == ']') return fail_peek(Code::TrailingComma);
          target = f.node != nullptr ? &NodeAccess::items(*f.node).emplace_back() : nullptr;
        }
        break;
      }
    }
  }

  // Where nothing is kept, an element that is a plain integer (no sign, fraction, exponent or
  // leading zero, at most 19 digits) followed at once by a comma is valid whatever its digits,
  // so long runs of them (arrays of byte values) are passed over by their bytes alone. Leaves
  // p_ after the last such comma, true if it moved. The element after it is read in full, so
  // faults are found and placed as before.
  bool skip_plain_integers() {
    const char* q = p_;
#if defined(__SSE2__)
    static const auto skip_windows = pick_window_skipper();
    q = skip_windows(q, end_);
#endif
    for (;;) {
      const char* e = q;
      if (e < end_ && *e == '0') {
        ++e;
      } else {
        const char* limit = end_ - q > 19 ? q + 19 : end_;
        while (e < limit && is_digit(*e)) ++e;
      }
      if (e == q || e == end_ || *e != ',') break;
      q = e + 1;
    }
    const bool moved = q != p_;
    p_ = q;
    return moved;
  }

  // p_ at the key's opening quote. Leaves p_ at the first byte of the member's value and
  // `target` at the node it goes into.
  bool parse_member_head(Node* object, Node*& target) {
    std::string* key = &scratch_;
    Node* value = nullptr;
    if (object != nullptr) {
      auto& member = NodeAccess::members(*object).emplace_back();
      key = &member.first;
      value = &member.second;
    }
    if (!parse_string(*key)) return false;
    skip_ws();
    if (p_ == end_) return fail_peek(Code::EofWhileParsingObject);
    if (*p_ != ':') return fail_peek(Code::ExpectedColon);
    if (value != nullptr) {
      NodeAccess::set_key_end(*value, line_, static_cast<std::uint32_t>(p_ - line_start_));
    }
    ++p_;
    skip_ws();
    if (p_ == end_) return fail_peek(Code::EofWhileParsingValue);
    target = value;
    return true;
  }

  bool parse_scalar(Node* out) {
    const std::uint32_t line = line_, start = column_here();
    Node discard;
    Node& n = out != nullptr ? *out : discard;
    switch (*p_) {
      case 'n':
        if (!parse_ident("null")) return false;
        break;
      case 't':
        if (!parse_ident("true")) return false;
        NodeAccess::set_bool(n, true);
        break;
      case 'f':
        if (!parse_ident("false")) return false;
        NodeAccess::set_bool(n, false);
        break;
      case '"':
        if (out == nullptr) {
          if (!parse_string(scratch_)) return false;
        } else {
          NodeAccess::become(n, Kind::String);
          if (!parse_string(NodeAccess::string(n))) return false;
        }
        break;
      default:
        if (*p_ != '-' && !is_digit(*p_)) return fail_peek(Code::ExpectedSomeValue);
        if (!parse_number(n)) return false;
        break;
    }
    if (out != nullptr) {
      NodeAccess::set_start(n, line, start);
      NodeAccess::set_end(n, line, static_cast<std::uint32_t>(p_ - line_start_));
    }
    return true;
  }

  bool parse_ident(std::string_view word) {
    ++p_;
    for (char expected : word.substr(1)) {
      if (p_ == end_) return fail_at(Code::EofWhileParsingValue, p_);
      if (*p_++ != expected) return fail_at(Code::ExpectedSomeIdent, p_);
    }
    return true;
  }

  bool parse_number(Node& n) {
    const char* start = p_;
    const bool negative = *p_ == '-';
    if (negative) {
      ++p_;
      if (p_ == end_) return fail_at(Code::EofWhileParsingValue, p_);
      if (!is_digit(*p_)) return fail_at(Code::InvalidNumber, p_ + 1);
    }
    std::uint64_t mantissa = 0;
    bool overflow = false;
    if (*p_ == '0') {
      ++p_;
      if (p_ < end_ && is_digit(*p_)) return fail_peek(Code::InvalidNumber);
    } else {
      while (p_ < end_ && is_digit(*p_)) {
        const auto digit = static_cast<std::uint64_t>(*p_ - '0');
        if (!overflow && mantissa > (UINT64_MAX - digit) / 10) overflow = true;
        if (!overflow) mantissa = mantissa * 10 + digit;
        ++p_;
      }
    }
    bool is_float = overflow;
    if (p_ < end_ && *p_ == '.') {
      is_float = true;
      ++p_;
      if (p_ == end_) return fail_peek(Code::EofWhileParsingValue);
      if (!is_digit(*p_)) return fail_peek(Code::InvalidNumber);
      while (p_ < end_ && is_digit(*p_)) ++p_;
    }
    if (p_ < end_ && (*p_ == 'e' || *p_ == 'E')) {
      is_float = true;
      ++p_;
      if (p_ < end_ && (*p_ == '+' || *p_ == '-')) ++p_;
      if (p_ == end_) return fail_at(Code::EofWhileParsingValue, p_);
      if (!is_digit(*p_)) return fail_at(Code::InvalidNumber, p_ + 1);
      while (p_ < end_ && is_digit(*p_)) ++p_;
    }
    if (!is_float) {
      if (!negative || mantissa == 0) {
        NodeAccess::set_uint(n, mantissa);  // "-0" is the integer 0
      } else if (mantissa <= (std::uint64_t{1} << 63)) {
        NodeAccess::set_int(n, static_cast<std::int64_t>(0 - mantissa));
      } else {
        NodeAccess::set_float(n, -static_cast<double>(mantissa));
      }
      return true;
    }
    double value = 0;
    const auto res = std::from_chars(start, p_, value);
    if (res.ec == std::errc::result_out_of_range) {
      if (overflows(start, p_)) return fail_at(Code::NumberOutOfRange, p_);
      value = negative ? -0.0 : 0.0;
    }
    NodeAccess::set_float(n, value);
    return true;
  }

  // For a number that does not fit a double: whether it is too large (rather than too small).
  static bool overflows(const char* s, const char* e) {
    if (*s == '-') ++s;
    long magnitude = 0;  // decimal exponent of the first significant digit
    bool seen = false, after_point = false;
    long exponent = 0;
    for (; s < e && *s != 'e' && *s != 'E'; ++s) {
      if (*s == '.') {
        after_point = true;
      } else if (!seen && *s == '0') {
        if (after_point) --magnitude;
      } else {
        if (!seen) {
          seen = true;
          if (after_point) --magnitude;
        } else if (!after_point) {
          ++magnitude;
        }
      }
    }
    if (s < e) {
      ++s;
      const bool neg = *s == '-';
      if (*s == '+' || *s == '-') ++s;
      for (; s < e && exponent < 100000; ++s) exponent = exponent * 10 + (*s - '0');
      if (neg) exponent = -exponent;
    }
    return seen && magnitude + exponent > 0;
  }

  // p_ at the opening quote.
  bool parse_string(std::string& out) {
    ++p_;
    const char* start = p_;
    p_ = find_string_special(p_, end_);
    if (p_ < end_ && *p_ == '"') {
      out.assign(start, p_);  // the common string: no escapes, one copy
      ++p_;
    } else {
      out.clear();
      if (p_ < end_ && *p_ == '\\') {
        out.reserve(static_cast<std::size_t>(find_string_end(p_, end_) - start));
      }
      for (;;) {
        if (p_ == end_) return fail_at(Code::EofWhileParsingString, p_);
        const char c = *p_;
        if (c == '"') {
          out.append(start, p_);
          ++p_;
          break;
        }
        if (c != '\\') return fail_at(Code::ControlCharacterWhileParsingString, p_ + 1);
        out.append(start, p_);
        ++p_;
        if (!parse_escape(out)) return false;
        start = p_;
        p_ = find_string_special(p_, end_);
      }
    }
    // A text that is well formed as a whole holds only well-formed strings: pieces of it cut at
    // ASCII bytes, joined with what escapes give.
    if (!text_valid_ && !base::is_valid_utf8(out)) {
      return fail_at(Code::InvalidUnicodeCodePoint, p_);
    }
    return true;
  }

  // p_ after the backslash.
  bool parse_escape(std::string& out) {
    if (p_ == end_) return fail_at(Code::EofWhileParsingString, p_);
    const char e = *p_++;
    if (e != 'u') {
      const char simple = json_escape_value(e);
      if (simple == 0) return fail_at(Code::InvalidEscape, p_);
      out += simple;
      return true;
    }
    std::uint32_t first = 0;
    if (!parse_hex4(first)) return false;
    if (first >= 0xdc00 && first <= 0xdfff) {
      return fail_at(Code::LoneLeadingSurrogateInHexEscape, p_);
    }
    if (first < 0xd800 || first > 0xdbff) {
      append_utf8(out, first);
      return true;
    }
    for (char expected : {'\\', 'u'}) {
      if (p_ == end_) return fail_at(Code::EofWhileParsingString, p_);
      if (*p_++ != expected) return fail_at(Code::UnexpectedEndOfHexEscape, p_);
    }
    std::uint32_t second = 0;
    if (!parse_hex4(second)) return false;
    if (second < 0xdc00 || second > 0xdfff) {
      return fail_at(Code::LoneLeadingSurrogateInHexEscape, p_);
    }
    append_utf8(out, 0x10000 + ((first - 0xd800) << 10) + (second - 0xdc00));
    return true;
  }

  bool parse_hex4(std::uint32_t& value) {
    if (end_ - p_ < 4) {
      p_ = end_;
      return fail_at(Code::EofWhileParsingString, p_);
    }
    value = 0;
    bool ok = true;
    for (int i = 0; i < 4; ++i) {
      const int h = hex_digit_value(p_[i]);
      ok = ok && h >= 0;
      value = (value << 4) | static_cast<std::uint32_t>(h < 0 ? 0 : h);
    }
    p_ += 4;
    return ok || fail_at(Code::InvalidEscape, p_);
  }

  ReadOptions options_;
  const char* begin_;
  const char* p_;
  const char* end_;
  std::uint32_t line_ = 1;
  const char* line_start_;
  std::vector<Frame> stack_;
  std::string scratch_;
  std::uint32_t deep_line_ = 0, deep_column_ = 0;  // where the first container too deep opened
  bool text_valid_ = false;                        // the whole text is well-formed UTF-8
  std::string error_;
};

}  // namespace

tl::expected<Node, std::string> parse(std::string_view text, const ReadOptions& options) {
  return Parser(text, options).run();
}

tl::expected<void, std::string> check(std::string_view text, const ReadOptions& options) {
  return Parser(text, options).check();
}

}  // namespace orvik::base::json
