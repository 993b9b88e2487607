// The tokenizer and tree builder behind json::parse. It runs without recursion: containers nested
// deeper than max_depth are checked for syntax and kept as empty nodes marked too deep, so that
// a typed read fails on them while a record that skips them (an unknown key) does not.
// json::check walks the same way with nothing kept at all. The one-pass walks of read_document
// (DocumentStream) use the same tokenizer from where a deferred container starts.
#include <algorithm>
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

}  // namespace

namespace detail {

// The text of a DocumentStream, found well-formed UTF-8 before any walk starts.
struct StreamSource {
  std::string_view text;  // after a byte-order mark, where one is allowed
  ReadOptions options;
  bool failed = false;  // a walk met a fault of the text: the caller reads from the tree instead
  // Where the root value starts, and where a scalar root ends.
  const char* root_at = nullptr;
  const char* after_scalar = nullptr;
  std::uint32_t after_scalar_line = 0;
  const char* after_scalar_line_start = nullptr;
  std::string unescaped;  // the walks' buffer for strings with escapes
};

}  // namespace detail

namespace {

class Parser {
 public:
  // A place in the text, to come back to.
  struct Mark {
    const char* p;
    std::uint32_t line;
    const char* line_start;
  };

  Parser(std::string_view text, const ReadOptions& options) : options_(options) {
    p_ = text.data();
    end_ = p_ + text.size();
    if (options.allow_bom && text.substr(0, 3) == "\xef\xbb\xbf") p_ += 3;
    begin_ = p_;
    line_start_ = p_;
    text_valid_ = base::is_valid_utf8(std::string_view(p_, static_cast<std::size_t>(end_ - p_)));
  }

  // A walk from `at` (line `line`, column `column`) in the text of `source`, inside `depth`
  // open containers. Its faults end the walk and mark the source failed, without an error text.
  Parser(detail::StreamSource& source, const char* at, std::uint32_t line, std::uint32_t column,
         unsigned depth)
      : options_(source.options) {
    begin_ = source.text.data();
    end_ = begin_ + source.text.size();
    p_ = at;
    line_ = line;
    line_start_ = at - (column - 1);
    text_valid_ = true;
    source_ = &source;
    depth_ = depth;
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

  // ---- One-pass walks ----

  Mark mark() const { return {p_, line_, line_start_}; }
  void reset(const Mark& m) { p_ = m.p, line_ = m.line, line_start_ = m.line_start; }
  bool at_end() const { return p_ == end_; }

  // Past white space; true when a value follows.
  bool to_value() {
    skip_ws();
    return p_ != end_;
  }

  // p_ at a value inside `depth` open containers: a scalar is read into `out` (a fresh node) and
  // marked to be read once; a container becomes deferred, or, nested too deep, an empty node
  // marked so, as the tree keeps it (its text is passed over by close_value).
  bool open_value(Node& out, unsigned depth) {
    const char c = *p_;
    if (c != '{' && c != '[') {
      if (!parse_scalar(&out)) return false;
      NodeAccess::flags(out) |= detail::kTemporary;
      return true;
    }
    const bool object = c == '{';
    const Kind kind = object ? Kind::Object : Kind::Array;
    NodeAccess::set_start(out, line_, column_here());
    if (depth >= options_.max_depth) {
      NodeAccess::become(out, kind);
      NodeAccess::flags(out) |= kTooDeep;
      NodeAccess::set_end(out, line_, column_here());
    } else {
      NodeAccess::defer(out, kind, {source_, p_, nullptr, depth});
    }
    if (object && options_.deny_duplicates) NodeAccess::flags(out) |= kDenyDuplicates;
    return true;
  }

  // After the reader of a value opened at `at`: past its text, whatever the reader walked of it.
  bool close_value(const Node& value, const Mark& at) {
    if (!value.is_array() && !value.is_object()) return true;  // a scalar is read already
    if (detail::is_deferred(value)) {
      const detail::Deferred& d = NodeAccess::deferred(value);
      if (d.end != nullptr) {
        p_ = d.end;
        line_ = NodeAccess::end_line(value);
        line_start_ = d.end - NodeAccess::end_column(value);
        return true;
      }
    }
    reset(at);  // not walked to its end, or built as a tree: passed over
    return parse_tree(nullptr);
  }

  // Passes over the value at p_.
  bool skip_value() { return parse_tree(nullptr); }

  // p_ at the opening bracket of the deferred `node`: past it. `more` is false when it closes
  // at once; otherwise p_ is at its first element (a key's quote for an object).
  bool enter(const Node& node, bool& more) {
    const bool object = node.is_object();
    ++p_;
    skip_ws();
    if (p_ == end_) {
      return fail_peek(object ? Code::EofWhileParsingObject : Code::EofWhileParsingList);
    }
    if (*p_ == (object ? '}' : ']')) {
      close(node);
      more = false;
      return true;
    }
    if (object && *p_ != '"') return fail_peek(Code::KeyMustBeAString);
    more = true;
    return true;
  }

  // After an element of `node`: to the next one (`more`), or past the closing bracket.
  bool next(const Node& node, bool& more) {
    const bool object = node.is_object();
    skip_ws();
    if (p_ == end_) {
      return fail_peek(object ? Code::EofWhileParsingObject : Code::EofWhileParsingList);
    }
    const char d = *p_;
    if (d == (object ? '}' : ']')) {
      close(node);
      more = false;
      return true;
    }
    if (d != ',') {
      return fail_peek(object ? Code::ExpectedObjectCommaOrEnd : Code::ExpectedListCommaOrEnd);
    }
    ++p_;
    skip_ws();
    if (p_ == end_) return fail_peek(Code::EofWhileParsingValue);
    if (*p_ == (object ? '}' : ']')) return fail_peek(Code::TrailingComma);
    if (object && *p_ != '"') return fail_peek(Code::KeyMustBeAString);
    more = true;
    return true;
  }

  // p_ at a key's opening quote: the key, and where it ended (as the tree marks a member);
  // leaves p_ at the member's value.
  bool key(std::string& out, std::uint32_t& key_line, std::uint32_t& key_column) {
    if (!parse_string(out)) return false;
    skip_ws();
    if (p_ == end_) return fail_peek(Code::EofWhileParsingObject);
    if (*p_ != ':') return fail_peek(Code::ExpectedColon);
    key_line = line_;
    key_column = static_cast<std::uint32_t>(p_ - line_start_);
    ++p_;
    skip_ws();
    if (p_ == end_) return fail_peek(Code::EofWhileParsingValue);
    return true;
  }

  // From the opening bracket of a deferred container: the tree of it into `out` (a fresh node),
  // or just its end when `out` is null.
  bool build(Node* out) { return parse_tree(out); }

  // Where the last bracket closed: just past it, and its line and column.
  void end_here(const char*& end, std::uint32_t& line, std::uint32_t& column) const {
    end = p_;
    line = line_;
    column = static_cast<std::uint32_t>(p_ - line_start_);
  }

 private:
  // p_ at the closing bracket of the deferred `node`.
  void close(const Node& node) {
    const std::uint32_t column = column_here();
    ++p_;
    // A reader may have built it as a tree meanwhile, which knows its end already.
    if (detail::is_deferred(node)) NodeAccess::set_deferred_end(node, p_, line_, column);
  }

  struct Frame {
    Node* node;  // nullptr while inside a container nested too deep
    bool object;
  };

  // The error is placed at the byte before `index`: the last one consumed.
  bool fail_at(Code code, const char* index) {
    if (source_ != nullptr) {
      source_->failed = true;  // the tree's read gives the error
      return false;
    }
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
        if (stack_.size() + depth_ >= options_.max_depth && deep_line_ == 0) {
          deep_line_ = line_;
          deep_column_ = column_here();
        }
        if (node != nullptr) {
          NodeAccess::become(*node, object ? Kind::Object : Kind::Array);
          NodeAccess::set_start(*node, line_, column_here());
          if (object && options_.deny_duplicates) NodeAccess::flags(*node) |= kDenyDuplicates;
          if (stack_.size() + depth_ >= options_.max_depth) {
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
      // Unescaped into a buffer kept from string to string, then copied once, so that the
      // string gets its own size.
      std::string& buffer = source_ != nullptr ? source_->unescaped : unescaped_;
      std::size_t n = 0;
      for (;;) {
        if (p_ == end_) return fail_at(Code::EofWhileParsingString, p_);
        const char c = *p_;
        const auto run = static_cast<std::size_t>(p_ - start);
        // Room for the run and for the longest escape after it (four bytes).
        if (buffer.size() < n + run + 4) buffer.resize(std::max(2 * buffer.size(), n + run + 64));
        std::memcpy(buffer.data() + n, start, run);
        n += run;
        if (c == '"') {
          ++p_;
          break;
        }
        if (c != '\\') return fail_at(Code::ControlCharacterWhileParsingString, p_ + 1);
        ++p_;
        char* w = buffer.data() + n;
        if (!parse_escape(w)) return false;
        n = static_cast<std::size_t>(w - buffer.data());
        start = p_;
        p_ = find_string_special(p_, end_);
      }
      out.assign(buffer.data(), n);
    }
    // A text that is well formed as a whole holds only well-formed strings: pieces of it cut at
    // ASCII bytes, joined with what escapes give.
    if (!text_valid_ && !base::is_valid_utf8(out)) {
      return fail_at(Code::InvalidUnicodeCodePoint, p_);
    }
    return true;
  }

  // p_ after the backslash; what the escape stands for is written at `w`, never more bytes than
  // the escape's own text.
  bool parse_escape(char*& w) {
    if (p_ == end_) return fail_at(Code::EofWhileParsingString, p_);
    const char e = *p_++;
    if (e != 'u') {
      const char simple = json_escape_value(e);
      if (simple == 0) return fail_at(Code::InvalidEscape, p_);
      *w++ = simple;
      return true;
    }
    std::uint32_t first = 0;
    if (!parse_hex4(first)) return false;
    if (first >= 0xdc00 && first <= 0xdfff) {
      return fail_at(Code::LoneLeadingSurrogateInHexEscape, p_);
    }
    if (first < 0xd800 || first > 0xdbff) {
      write_utf8(w, first);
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
    write_utf8(w, 0x10000 + ((first - 0xd800) << 10) + (second - 0xdc00));
    return true;
  }

  static void write_utf8(char*& w, std::uint32_t c) {
    char bytes[4];
    std::size_t n = 0;
    if (c < 0x80) {
      bytes[n++] = static_cast<char>(c);
    } else if (c < 0x800) {
      bytes[n++] = static_cast<char>(0xc0 | (c >> 6));
      bytes[n++] = static_cast<char>(0x80 | (c & 0x3f));
    } else if (c < 0x10000) {
      bytes[n++] = static_cast<char>(0xe0 | (c >> 12));
      bytes[n++] = static_cast<char>(0x80 | ((c >> 6) & 0x3f));
      bytes[n++] = static_cast<char>(0x80 | (c & 0x3f));
    } else {
      bytes[n++] = static_cast<char>(0xf0 | (c >> 18));
      bytes[n++] = static_cast<char>(0x80 | ((c >> 12) & 0x3f));
      bytes[n++] = static_cast<char>(0x80 | ((c >> 6) & 0x3f));
      bytes[n++] = static_cast<char>(0x80 | (c & 0x3f));
    }
    std::memcpy(w, bytes, n);
    w += n;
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
  std::string unescaped_;  // the buffer of strings with escapes (a walk's is its source's)
  std::uint32_t deep_line_ = 0, deep_column_ = 0;  // where the first container too deep opened
  bool text_valid_ = false;                        // the whole text is well-formed UTF-8
  detail::StreamSource* source_ = nullptr;         // for a one-pass walk
  unsigned depth_ = 0;                             // containers open around where it started
  std::string error_;
};

// A fault of the text met by a walk: the read is done again from the tree, which words it.
tl::unexpected<std::string> unsound() { return tl::unexpected(std::string("unsound text")); }

Parser walk_of(const Node& container) {
  const detail::Deferred& d = NodeAccess::deferred(container);
  return Parser(*d.source, d.start, container.start_line(), container.start_column(), d.depth);
}

}  // namespace

void Node::settle() const {
  const detail::Deferred d = deferred_;
  if (d.end != nullptr) return;
  Parser parser = walk_of(*this);
  const char* end = nullptr;
  std::uint32_t line = 0, column = 0;
  if (parser.build(nullptr)) {
    parser.end_here(end, line, column);
  } else {
    end = d.source->text.data() + d.source->text.size();  // a walk resumed there fails at once
    line = start_line_, column = start_column_;
  }
  NodeAccess::set_deferred_end(*this, end, line, column);
}

void Node::materialize() const {
  Parser parser = walk_of(*this);
  Node built;
  (void)parser.build(&built);  // a fault marks the source failed; what was built stays
  auto& self = const_cast<Node&>(*this);
  const std::uint32_t key_line = key_line_, key_column = key_column_;
  self.kind_ = Kind::Null;
  self.flags_ = 0;
  self.move_from(built);
  self.key_line_ = key_line, self.key_column_ = key_column;
}

namespace detail {

tl::expected<void, std::string> each_item(const Node& array, ItemFn each, void* context) {
  Parser parser = walk_of(array);
  const unsigned depth = NodeAccess::deferred(array).depth + 1;
  bool more = false;
  if (!parser.enter(array, more)) return unsound();
  while (more) {
    const Parser::Mark at = parser.mark();
    Node item;
    if (!parser.open_value(item, depth)) return unsound();
    if (auto ok = each(item, context); !ok) return ok;
    if (!parser.close_value(item, at) || !parser.next(array, more)) return unsound();
  }
  return {};
}

tl::expected<void, std::string> each_member(const Node& object, MemberFn each, void* context) {
  Parser parser = walk_of(object);
  const unsigned depth = NodeAccess::deferred(object).depth + 1;
  bool more = false;
  if (!parser.enter(object, more)) return unsound();
  while (more) {
    std::string key;
    Node value;
    std::uint32_t key_line = 0, key_column = 0;
    if (!parser.key(key, key_line, key_column)) return unsound();
    NodeAccess::set_key_end(value, key_line, key_column);
    const Parser::Mark at = parser.mark();
    if (!parser.open_value(value, depth)) return unsound();
    if (auto ok = each(key, value, context); !ok) return ok;
    if (!parser.close_value(value, at) || !parser.next(object, more)) return unsound();
  }
  return {};
}

tl::expected<void, std::string> stream_record(const Node& value, std::string_view name,
                                              const Field* fields, std::size_t count) {
  Parser parser = walk_of(value);
  const unsigned depth = NodeAccess::deferred(value).depth + 1;
  bool more = false;
  if (!parser.enter(value, more)) return unsound();
  if (value.is_object()) {
    RecordMembers record(fields, count, NodeAccess::flags(value) & kDenyDuplicates);
    std::string key;
    while (more) {
      Node member;
      std::uint32_t key_line = 0, key_column = 0;
      if (!parser.key(key, key_line, key_column)) return unsound();
      NodeAccess::set_key_end(member, key_line, key_column);
      auto field = record.field(key, member);
      if (!field) return tl::unexpected(std::move(field.error()));
      if (*field == nullptr) {
        if (!parser.skip_value()) return unsound();
      } else {
        const Parser::Mark at = parser.mark();
        if (!parser.open_value(member, depth)) return unsound();
        const Field& f = **field;
        if (auto ok = f.read(member, f.target, f.reader); !ok) return ok;
        if (!parser.close_value(member, at)) return unsound();
      }
      if (!parser.next(value, more)) return unsound();
    }
    return record.finish(value);
  }
  std::size_t i = 0;
  for (; more; ++i) {
    const Parser::Mark at = parser.mark();
    Node item;
    if (!parser.open_value(item, depth)) return unsound();
    if (i == count) return tl::unexpected(record_surplus(item, i + 1));
    if (auto ok = fields[i].read(item, fields[i].target, fields[i].reader); !ok) return ok;
    if (!parser.close_value(item, at) || !parser.next(value, more)) return unsound();
  }
  return record_length(value, name, fields, count, i);
}

DocumentStream::DocumentStream(std::string_view text, const ReadOptions& options)
    : source_(new StreamSource{text, options}) {
  if (options.allow_bom && text.substr(0, 3) == "\xef\xbb\xbf") source_->text.remove_prefix(3);
}

DocumentStream::~DocumentStream() { delete source_; }

const Node* DocumentStream::root() {
  StreamSource& s = *source_;
  if (opened_ || !base::is_valid_utf8(s.text)) return nullptr;
  opened_ = true;
  Parser parser(s, s.text.data(), 1, 1, 0);
  if (!parser.to_value()) return nullptr;
  s.root_at = parser.mark().p;
  if (!parser.open_value(root_, 0)) return nullptr;
  const Parser::Mark after = parser.mark();
  s.after_scalar = after.p;
  s.after_scalar_line = after.line;
  s.after_scalar_line_start = after.line_start;
  return &root_;
}

bool DocumentStream::sound() {
  StreamSource& s = *source_;
  if (s.failed || s.root_at == nullptr) return false;
  Parser parser(s, s.after_scalar, s.after_scalar_line,
                static_cast<std::uint32_t>(s.after_scalar - s.after_scalar_line_start + 1), 0);
  if (root_.is_array() || root_.is_object()) {
    Parser from_root(s, s.text.data(), 1, 1, 0);
    (void)from_root.to_value();
    if (!from_root.close_value(root_, from_root.mark())) return false;
    parser = from_root;
  }
  return !parser.to_value() && !s.failed;
}

}  // namespace detail

tl::expected<Node, std::string> parse(std::string_view text, const ReadOptions& options) {
  return Parser(text, options).run();
}

tl::expected<void, std::string> check(std::string_view text, const ReadOptions& options) {
  return Parser(text, options).check();
}

}  // namespace orvik::base::json
