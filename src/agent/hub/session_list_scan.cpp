/*
 * Checks a whole session record in one forward pass and keeps only its meta. A cursor moves
 * through the text while session() hands its fields to meta(), message() or skip(), each of which
 * leaves the cursor just past the value it accepted. record() and list() carry the shared syntax
 * of objects and arrays, and small callbacks say what each field must hold. The key buffer and the
 * container stack are shared by all levels of the descent, so a key's content is good only until
 * the next nested read. The first false return unwinds everything, and the partly filled meta is
 * then discarded.
 */
#include "agent/hub/session_list_scan.hpp"
#include "base/fixed_file.hpp"
#include "base/text.hpp"

#include <algorithm>
#include <array>
#include <charconv>
#include <cstdint>
#include <cstring>
#include <initializer_list>
#include <string>
#include <vector>

#include "base/fs.hpp"

namespace orvik::agent::hub {

namespace {

using common::SessionMeta;

// Containers nested deeper than this fail where a value is read (not where one is skipped).
constexpr std::size_t kMaxDepth = 128;

// Multiplying kOnes by a byte value repeats it in all eight bytes; kHighs picks the top bit of
// each.
constexpr std::uint64_t kOnes = 0x0101010101010101ULL;
constexpr std::uint64_t kHighs = 0x8080808080808080ULL;

// Not zero when one of the 8 bytes is a quotation mark, a backslash or a control character.
inline std::uint64_t special_bytes(std::uint64_t v) {
  // XOR turns a matching byte into zero, and (x - 1) & ~x sets the top bit of a zero byte: 0x22 ^
  // 0x22 = 0, then 0xff & 0xff. A borrow can also mark a byte above a real match, so the result
  // tells whether there is a match but not reliably where.
  const std::uint64_t quote = v ^ (kOnes * '"');
  const std::uint64_t slash = v ^ (kOnes * '\\');
  const std::uint64_t any_zero = ((quote - kOnes) & ~quote) | ((slash - kOnes) & ~slash);
  // 0x1f - 0x20 wraps and sets the top bit, while 0x20 gives 0. The & ~v keeps bytes from 0x80 up,
  // parts of UTF-8 characters, from counting.
  const std::uint64_t below_space = (v - kOnes * 0x20) & ~v;
  return (any_zero | below_space) & kHighs;
}

inline bool is_digit(char c) { return c >= '0' && c <= '9'; }

// For a number that does not fit a double: whether it is too large rather than too small.
bool overflows(const char* s, const char* e) {
  if (*s == '-') ++s;
  // The power of ten of the first nonzero digit: 2 for "123", -3 for "0.001". With the exponent
  // added, "0.001e400" gives 397, so it is too large.
  long magnitude = 0;
  bool seen = false, after_point = false;
  long exponent = 0;
  for (; s < e && *s != 'e' && *s != 'E'; ++s) {
    if (*s == '.') {
      after_point = true;
    } else if (!seen && *s == '0') {
      if (after_point) --magnitude;
    } else if (!seen) {
      seen = true;
      if (after_point) --magnitude;
    } else if (!after_point) {
      ++magnitude;
    }
  }
  if (s < e) {
    ++s;
    const bool neg = *s == '-';
    if (*s == '+' || *s == '-') ++s;
    // Stopping at 100000 keeps a very long exponent from overflowing the long; the sign of the sum
    // is all that matters.
    for (; s < e && exponent < 100000; ++s) exponent = exponent * 10 + (*s - '0');
    if (neg) exponent = -exponent;
  }
  // A mantissa of zeros is never too large, whatever its exponent.
  return seen && magnitude + exponent > 0;
}

enum class Number : std::uint8_t { Unsigned, Signed, Float };

// A recursive descent over the session record, with an iterative skip for values that are not
// read. Every function returns false on the first fault; the caller drops the file.
class Scanner {
 public:
  // Only pointers into the text are kept, so its bytes must outlive run().
  explicit Scanner(std::string_view text) : p_(text.data()), end_(text.data() + text.size()) {}

  std::optional<SessionMeta> run() {
    ws();
    if (p_ == end_ || !session()) return std::nullopt;
    ws();
    if (p_ != end_) return std::nullopt;
    // The meta is moved out, so a Scanner serves for one run.
    return std::move(meta_);
  }

 private:
  bool at(char c) const { return p_ < end_ && *p_ == c; }

  void ws() {
    while (p_ < end_ && (*p_ == ' ' || *p_ == '\t' || *p_ == '\n' || *p_ == '\r')) ++p_;
  }

  // Matches a prefix only: "nullx" passes here and fails at the caller's next step, which wants a
  // comma or a closing bracket. On a mismatch p_ stays put.
  bool literal(std::string_view word) {
    if (static_cast<std::size_t>(end_ - p_) < word.size() ||
        std::memcmp(p_, word.data(), word.size()) != 0) {
      return false;
    }
    p_ += word.size();
    return true;
  }

  bool hex4(std::uint32_t& value) {
    if (end_ - p_ < 4) return false;
    value = 0;
    for (int i = 0; i < 4; ++i) {
      const int h = base::hex_digit_value(p_[i]);
      if (h < 0) return false;
      value = (value << 4) | static_cast<std::uint32_t>(h);
    }
    p_ += 4;
    return true;
  }

  // After the backslash. Surrogates must come as a leading and a trailing one in that order.
  bool escape(std::string* out) {
    if (p_ == end_) return false;
    const char e = *p_++;
    if (e != 'u') {
      const char simple = base::json_escape_value(e);
      if (simple == 0) return false;
      if (out != nullptr) *out += simple;
      return true;
    }
    std::uint32_t first = 0;
    // A trailing surrogate with no leading one before it fails.
    if (!hex4(first) || (first >= 0xdc00 && first <= 0xdfff)) return false;
    if (first < 0xd800 || first > 0xdbff) {
      if (out != nullptr) base::append_utf8(*out, first);
      return true;
    }
    std::uint32_t second = 0;
    if (!literal("\\u") || !hex4(second) || second < 0xdc00 || second > 0xdfff) return false;
    if (out != nullptr)
      base::append_utf8(*out, 0x10000 + ((first - 0xd800) << 10) + (second - 0xdc00));
    return true;
  }

  // At the opening quote. Decodes into `out` when given, else only checks.
  bool string(std::string* out) {
    ++p_;
    if (out != nullptr) out->clear();
    // `first` stays at the start of the raw text for the UTF-8 check at the end; `segment` marks
    // the start of the run not yet copied to `out`.
    const char* const first = p_;
    const char* segment = p_;
    // The OR of the bytes passed over; if no top bit is set the text is ASCII and needs no UTF-8
    // check.
    std::uint64_t high = 0;
    for (;;) {
      // Eight bytes at a time while none is special. The byte loop below then finds the exact
      // stop, and also handles a tail shorter than eight.
      while (end_ - p_ >= 8) {
        std::uint64_t v;
        std::memcpy(&v, p_, 8);
        if (special_bytes(v) != 0) break;
        high |= v;
        p_ += 8;
      }
      while (p_ < end_) {
        const auto c = static_cast<unsigned char>(*p_);
        if (c == '"' || c == '\\' || c < 0x20) break;
        high |= c;
        ++p_;
      }
      if (p_ == end_) return false;
      if (out != nullptr) out->append(segment, p_);
      const char c = *p_++;
      if (c == '"') break;
      if (c != '\\' || !escape(out)) return false;
      segment = p_;
    }
    // Escapes are ASCII and only produce whole characters, so checking the raw text between the
    // quotes at once is the same as checking the decoded text.
    return (high & kHighs) == 0 ||
           base::is_valid_utf8(std::string_view(first, static_cast<std::size_t>(p_ - 1 - first)));
  }

  // Needs p_ at a minus sign or a digit, and leaves it after the number.
  bool number(Number& kind) {
    const char* start = p_;
    const bool negative = *p_ == '-';
    if (negative) ++p_;
    if (p_ == end_ || !is_digit(*p_)) return false;
    std::uint64_t mantissa = 0;
    bool overflow = false;
    if (*p_ == '0') {
      ++p_;
      // A leading zero must stand alone: "0" and "0.5" pass, "01" fails.
      if (p_ < end_ && is_digit(*p_)) return false;
    } else {
      while (p_ < end_ && is_digit(*p_)) {
        const auto digit = static_cast<std::uint64_t>(*p_ - '0');
        // Tests before multiplying: after 1844674407370955161 a digit 5 still fits, giving
        // UINT64_MAX, but a 6 does not. An integer too large is classed as Float rather than
        // refused.
        if (!overflow && mantissa > (UINT64_MAX - digit) / 10) overflow = true;
        if (!overflow) mantissa = mantissa * 10 + digit;
        ++p_;
      }
    }
    bool is_float = overflow;
    if (at('.')) {
      is_float = true;
      ++p_;
      if (p_ == end_ || !is_digit(*p_)) return false;
      while (p_ < end_ && is_digit(*p_)) ++p_;
    }
    if (at('e') || at('E')) {
      is_float = true;
      ++p_;
      if (at('+') || at('-')) ++p_;
      if (p_ == end_ || !is_digit(*p_)) return false;
      while (p_ < end_ && is_digit(*p_)) ++p_;
    }
    if (!is_float) {
      if (!negative || mantissa == 0) {
        kind = Number::Unsigned;  // "-0" is the integer 0
      } else {
        // 2^63 is allowed because it is the magnitude of the lowest signed 64-bit integer.
        kind = mantissa <= (std::uint64_t{1} << 63) ? Number::Signed : Number::Float;
      }
      return true;
    }
    kind = Number::Float;
    double value = 0;
    const auto res = std::from_chars(start, p_, value);
    // Too small is accepted and too large is not: "1e-999" passes, "1e999" fails.
    return res.ec != std::errc::result_out_of_range || !overflows(start, p_);
  }

  // Reads *p_ unchecked, so the caller must have ruled out the end. A stray ']' or ',' lands in
  // the default case and fails, which is how skip() refuses "[1,]".
  bool scalar() {
    switch (*p_) {
      case 'n':
        return literal("null");
      case 't':
        return literal("true");
      case 'f':
        return literal("false");
      case '"':
        return string(nullptr);
      default: {
        Number kind;
        return (*p_ == '-' || is_digit(*p_)) && number(kind);
      }
    }
  }

  // At a key's opening quote; leaves p_ at the member's value.
  bool member_head(std::string* key) {
    // The key is compared after decoding, so one written with escapes still matches its field
    // name.
    if (!at('"') || !string(key)) return false;
    ws();
    if (!at(':')) return false;
    ++p_;
    ws();
    return p_ < end_;
  }

  // Any well-formed value. `level` counts the containers around it; with `limited`, one nested
  // beyond kMaxDepth fails.
  bool skip(std::size_t level, bool limited) {
    stack_.clear();
    for (;;) {
      if (p_ == end_) return false;
      bool done = true;
      const char c = *p_;
      if (c == '{' || c == '[') {
        // With level 1, 127 nested containers pass and the next one fails, since 1 + 127 + 1
        // exceeds 128.
        if (limited && level + stack_.size() + 1 > kMaxDepth) return false;
        ++p_;
        ws();
        if (p_ == end_) return false;
        if (*p_ == (c == '{' ? '}' : ']')) {
          ++p_;
        } else {
          // Only containers with content are pushed; an empty one is already a complete value.
          stack_.push_back(c);
          if (c == '{' && !member_head(nullptr)) return false;
          done = false;
        }
      } else if (!scalar()) {
        return false;
      }
      // Closing a container completes a value of its parent, hence the loop. In [{"a":1}] the 1 is
      // followed by two pops, and the empty stack then ends the skip. A comma instead leads back
      // to reading a value.
      while (done) {
        if (stack_.empty()) return true;
        ws();
        if (p_ == end_) return false;
        const bool object = stack_.back() == '{';
        if (*p_ == (object ? '}' : ']')) {
          ++p_;
          stack_.pop_back();
          continue;
        }
        if (*p_ != ',') return false;
        ++p_;
        ws();
        if (object && !member_head(nullptr)) return false;
        done = false;
      }
    }
  }

  // A record as an object (fields by key, unknown keys skipped, a field given twice fails) or
  // as an array of its fields in order. The first `required` fields must be there; read(i)
  // reads field i at p_.
  template <class Read>
  bool record(std::initializer_list<std::string_view> names, std::size_t required, Read&& read) {
    const std::size_t count = names.size();
    if (at('{')) {
      ++p_;
      ws();
      // Limits a record to 16 names; the longest list here has nine.
      std::array<bool, 16> seen{};
      if (at('}')) {
        ++p_;
      } else {
        for (;;) {
          if (!member_head(&key_)) return false;
          const auto* found = std::find(names.begin(), names.end(), key_);
          // The index is taken before read(i), because a nested record overwrites key_.
          const auto i = static_cast<std::size_t>(found - names.begin());
          if (i < count) {
            // A repeated field fails before its value is read. Unknown keys are not tracked, so
            // they may repeat.
            if (seen[i] || !read(i)) return false;
            seen[i] = true;
          } else if (!skip(0, false)) {
            return false;
          }
          ws();
          if (at('}')) {
            ++p_;
            break;
          }
          if (!at(',')) return false;
          ++p_;
          ws();
        }
      }
      return std::all_of(seen.begin(), seen.begin() + static_cast<std::ptrdiff_t>(required),
                         [](bool s) { return s; });
    }
    if (at('[')) {
      ++p_;
      ws();
      std::size_t i = 0;
      if (at(']')) {
        ++p_;
        return required == 0;
      }
      for (;;) {
        // More elements than there are names fails; in array form there is no unknown field to
        // skip.
        if (i == count || p_ == end_ || !read(i)) return false;
        ++i;
        ws();
        if (at(']')) {
          ++p_;
          // Optional fields can be left off only from the end: a meta array of four strings
          // passes, one of three fails.
          return i >= required;
        }
        if (!at(',')) return false;
        ++p_;
        ws();
      }
    }
    return false;
  }

  // An array whose elements are all read by `element`.
  template <class Element>
  bool list(Element&& element) {
    if (!at('[')) return false;
    ++p_;
    ws();
    if (at(']')) {
      ++p_;
      return true;
    }
    for (;;) {
      // After a comma another element must follow, so a trailing comma fails in `element`.
      if (p_ == end_ || !element()) return false;
      ws();
      if (at(']')) {
        ++p_;
        return true;
      }
      if (!at(',')) return false;
      ++p_;
      ws();
    }
  }

  bool text(std::string* out = nullptr) { return at('"') && string(out); }

  bool optional_text(std::optional<std::string>* out = nullptr) {
    // No other value starts with 'n', so one character settles the choice.
    if (at('n')) {
      if (out != nullptr) out->reset();
      return literal("null");
    }
    if (out == nullptr) return text();
    std::string value;
    if (!text(&value)) return false;
    *out = std::move(value);
    return true;
  }

  bool u64() {
    Number kind;
    // "5" and "-0" pass; "-1", "1.0", "1e2" and integers above UINT64_MAX fail.
    return p_ < end_ && (*p_ == '-' || is_digit(*p_)) && number(kind) && kind == Number::Unsigned;
  }

  // A role word, or an object whose only key is a role word and whose value is null.
  bool role() {
    auto is_role = [](const std::string& w) {
      return w == "system" || w == "user" || w == "assistant" || w == "tool";
    };
    if (at('"')) return string(&key_) && is_role(key_);
    if (!at('{')) return false;
    ++p_;
    ws();
    // {"user":null} passes; another value, or a second key, fails.
    if (!member_head(&key_) || !is_role(key_) || !literal("null")) return false;
    ws();
    if (!at('}')) return false;
    ++p_;
    return true;
  }

  bool tool_call() {
    // `arguments` must be a JSON string, not a nested object.
    return record({"id", "name", "arguments"}, 3, [&](std::size_t) { return text(); });
  }

  bool usage() {
    return record({"inputTokens"}, 1, [&](std::size_t) { return u64(); });
  }

  bool message() {
    // Only the role is required. `content` may be missing but not null, unlike the optional texts.
    return record({"role", "toolCallId", "toolName", "content", "reasoning", "finishReason",
                   "toolCalls", "usage", "error"},
                  1, [&](std::size_t i) {
                    switch (i) {
                      case 0:
                        return role();
                      case 3:
                        return text();
                      case 6:
                        if (at('n')) return literal("null");
                        return list([&] { return tool_call(); });
                      case 7:
                        if (at('n')) return literal("null");
                        return usage();
                      default:
                        return optional_text();
                    }
                  });
  }

  bool meta() {
    SessionMeta& m = meta_;
    // Strings are decoded straight into meta_. `updatedAt` and `title` may be missing, and then
    // keep the values SessionMeta starts with.
    return record({"id", "cwd", "model", "createdAt", "updatedAt", "title"}, 4, [&](std::size_t i) {
      switch (i) {
        case 0:
          return text(&m.id);
        case 1:
          return text(&m.cwd);
        case 2:
          return text(&m.model);
        case 3:
          return text(&m.created_at);
        case 4:
          return text(&m.updated_at);
        default:
          return optional_text(&m.title);
      }
    });
  }

  bool session() {
    return record({"meta", "messages", "compaction"}, 2, [&](std::size_t i) {
      switch (i) {
        case 0:
          return meta();
        case 1:
          return list([&] { return message(); });
        default:
          // The 1 counts the session record itself.
          return skip(1, true);  // any value within the nesting limit
      }
    });
  }

  const char* p_;
  const char* end_;
  SessionMeta meta_;
  // Reused for each decoded key and role word, which saves an allocation per key.
  std::string key_;
  // The open containers of skip(), as '{' or '['; on the heap, so deep nesting in an unknown field
  // does not use up the call stack.
  std::vector<char> stack_;
};

}  // namespace

std::optional<SessionMeta> scan_session_meta(std::string_view text) { return Scanner(text).run(); }

std::optional<SessionMeta> read_listed_meta(const std::filesystem::path& file) {
  auto text = base::read_fixed_file(file);
  if (!text) return std::nullopt;
  // A file that cannot be read and one that fails the scan both give an absent result.
  return scan_session_meta(*text);
}

}  // namespace orvik::agent::hub
