#include "agent/engine/delta_scan.hpp"

#include <cstdint>
#include <cstring>
#include <string_view>

#include "base/text.hpp"

namespace orvik::agent::engine {

namespace {

// How a member the assembler reads was given: a string is taken, null and absence mean "not
// given", any other scalar is given but ignored.
enum class Kind { Absent, Null, String, Other };

struct Cursor {
  const char* p;
  const char* end;

  void skip_ws() {
    while (p < end && (*p == ' ' || *p == '\t' || *p == '\n' || *p == '\r')) ++p;
  }
  bool at(char c) {
    skip_ws();
    return p < end && *p == c;
  }
  bool eat(char c) {
    if (!at(c)) return false;
    ++p;
    return true;
  }
};

constexpr std::uint64_t kOnes = 0x0101010101010101ull;
constexpr std::uint64_t kHigh = 0x8080808080808080ull;

// Whether a word holds a byte that ends the plain run of a string: a quote, a backslash, a
// control character or a non-ASCII byte.
bool has_special(std::uint64_t w) {
  const std::uint64_t quote = w ^ (kOnes * '"');
  const std::uint64_t slash = w ^ (kOnes * '\\');
  const std::uint64_t zero_q = (quote - kOnes) & ~quote;
  const std::uint64_t zero_s = (slash - kOnes) & ~slash;
  const std::uint64_t control = (w - kOnes * 0x20) & ~w;
  return ((zero_q | zero_s | control) & kHigh) != 0 || (w & kHigh) != 0;
}

// Four hex digits after "\u" at `p`.
bool read_hex4(const char* p, const char* end, std::uint32_t& out) {
  if (end - p < 4) return false;
  out = 0;
  for (int i = 0; i < 4; ++i) {
    const int d = base::hex_digit_value(p[i]);
    if (d < 0) return false;
    out = out << 4 | static_cast<std::uint32_t>(d);
  }
  return true;
}

// The string at the cursor (on its opening quote). Without escapes `out` views the payload;
// with them the decoded text is built in `buf` (when `buf` is null the string is only checked).
// False for anything a full parse would reject, and for a lone surrogate escape (which it
// rejects too).
bool read_string(Cursor& c, std::string* buf, std::string_view& out) {
  const char* start = ++c.p;
  const char* p = start;
  const char* end = c.end;
  bool decoding = false;  // buf holds the text up to `run`
  const char* run = start;
  for (;;) {
    while (end - p >= 8) {
      std::uint64_t w;
      std::memcpy(&w, p, 8);
      if (has_special(w)) break;
      p += 8;
    }
    if (p >= end) return false;
    const auto b = static_cast<unsigned char>(*p);
    if (b == '"') break;
    if (b < 0x20) return false;
    if (b >= 0x80) {
      const std::size_t n =
          base::utf8_sequence_at(std::string_view(p, static_cast<std::size_t>(end - p))).length;
      if (n == 0) return false;
      p += n;
      continue;
    }
    if (b != '\\') {
      ++p;
      continue;
    }
    if (buf != nullptr) {
      if (!decoding) buf->clear();
      buf->append(run, p);
      decoding = true;
    }
    if (end - p < 2) return false;
    const char e = p[1];
    if (e != 'u') {
      const char simple = base::json_escape_value(e);
      if (simple == 0) return false;
      if (buf != nullptr) buf->push_back(simple);
      p += 2;
      run = p;
      continue;
    }
    std::uint32_t cp = 0;
    if (!read_hex4(p + 2, end, cp)) return false;
    p += 6;
    if (cp >= 0xDC00 && cp <= 0xDFFF) return false;
    if (cp >= 0xD800 && cp <= 0xDBFF) {
      std::uint32_t low = 0;
      if (end - p < 2 || p[0] != '\\' || p[1] != 'u' || !read_hex4(p + 2, end, low)) return false;
      if (low < 0xDC00 || low > 0xDFFF) return false;
      cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
      p += 6;
    }
    if (buf != nullptr) base::append_utf8(*buf, cp);
    run = p;
  }
  if (decoding) {
    buf->append(run, p);
    out = *buf;
  } else {
    out = std::string_view(start, static_cast<std::size_t>(p - start));
  }
  c.p = p + 1;
  return true;
}

// A member name: a plain ASCII string without escapes (anything else is declined).
bool read_key(Cursor& c, std::string_view& key) {
  if (!c.at('"')) return false;
  const char* start = ++c.p;
  const char* p = start;
  while (p < c.end && *p != '"') {
    const auto b = static_cast<unsigned char>(*p);
    if (b < 0x20 || b >= 0x80 || b == '\\') return false;
    ++p;
  }
  if (p >= c.end) return false;
  key = std::string_view(start, static_cast<std::size_t>(p - start));
  c.p = p + 1;
  return c.eat(':');
}

bool literal(Cursor& c, std::string_view word) {
  if (static_cast<std::size_t>(c.end - c.p) < word.size()) return false;
  if (std::memcmp(c.p, word.data(), word.size()) != 0) return false;
  c.p += word.size();
  return true;
}

// A number without exponent and with at most 300 integer digits: every such number is finite
// as a double, so a full parse accepts it too. Others are declined.
bool skip_number(Cursor& c) {
  const char* p = c.p;
  if (p < c.end && *p == '-') ++p;
  if (p >= c.end) return false;
  if (*p == '0') {
    ++p;
  } else if (*p >= '1' && *p <= '9') {
    const char* digits = p;
    while (p < c.end && *p >= '0' && *p <= '9') ++p;
    if (p - digits > 300) return false;
  } else {
    return false;
  }
  if (p < c.end && *p == '.') {
    ++p;
    const char* frac = p;
    while (p < c.end && *p >= '0' && *p <= '9') ++p;
    if (p == frac) return false;
  }
  if (p < c.end && (*p == 'e' || *p == 'E')) return false;
  c.p = p;
  return true;
}

// A scalar value at the cursor: its kind, or Absent when it is an object, an array or anything
// declined. A string is only checked.
Kind skip_scalar(Cursor& c) {
  c.skip_ws();
  if (c.p >= c.end) return Kind::Absent;
  std::string_view ignored;
  switch (*c.p) {
    case '"':
      return read_string(c, nullptr, ignored) ? Kind::String : Kind::Absent;
    case 'n':
      return literal(c, "null") ? Kind::Null : Kind::Absent;
    case 't':
      return literal(c, "true") ? Kind::Other : Kind::Absent;
    case 'f':
      return literal(c, "false") ? Kind::Other : Kind::Absent;
    default:
      return skip_number(c) ? Kind::Other : Kind::Absent;
  }
}

// A scalar that may be a string the assembler reads (decoded into `buf`).
Kind read_scalar(Cursor& c, std::string& buf, std::string_view& text) {
  if (c.at('"')) return read_string(c, &buf, text) ? Kind::String : Kind::Absent;
  return skip_scalar(c);
}

// Walks the members of the object at the cursor (on its "{"), calling `member(key)` with the
// cursor on each value; `member` returns false to decline.
template <class F>
bool walk_object(Cursor& c, F&& member) {
  if (!c.eat('{')) return false;
  if (c.eat('}')) return true;
  for (;;) {
    std::string_view key;
    if (!read_key(c, key)) return false;
    if (!member(key)) return false;
    if (c.eat(',')) continue;
    return c.eat('}');
  }
}

// Marks `bit` in `seen`; false when it was already there (a duplicate key: declined, the full
// parse decides which one counts).
bool first_time(unsigned& seen, unsigned bit) {
  if ((seen & bit) != 0) return false;
  seen |= bit;
  return true;
}

}  // namespace

bool DeltaScanner::scan(std::string_view payload, DeltaEvent& out) {
  out = DeltaEvent{};
  Cursor c{payload.data(), payload.data() + payload.size()};
  Kind reasoning_content = Kind::Absent, reasoning = Kind::Absent;
  std::string_view reasoning_content_text, reasoning_text;

  auto delta_member = [&, seen = 0u](std::string_view key) mutable {
    if (key == "content") {
      std::string_view text;
      const Kind k = read_scalar(c, content_, text);
      if (!first_time(seen, 1) || k == Kind::Absent) return false;
      if (k == Kind::String) out.content = text;
      return true;
    }
    if (key == "reasoning_content") {
      reasoning_content = read_scalar(c, reasoning_content_, reasoning_content_text);
      return first_time(seen, 2) && reasoning_content != Kind::Absent;
    }
    if (key == "reasoning") {
      reasoning = read_scalar(c, reasoning_, reasoning_text);
      return first_time(seen, 4) && reasoning != Kind::Absent;
    }
    if (key == "tool_calls" && !first_time(seen, 8)) return false;
    // Tool-call arrays and any other nested value are left to the full parse.
    return skip_scalar(c) != Kind::Absent;
  };
  auto choice_member = [&, seen = 0u](std::string_view key) mutable {
    if (key == "finish_reason") {
      std::string_view text;
      const Kind k = read_scalar(c, finish_reason_, text);
      if (!first_time(seen, 1) || k == Kind::Absent) return false;
      if (k == Kind::String) out.finish_reason = text;
      return true;
    }
    if (key == "delta") {
      if (!first_time(seen, 2)) return false;
      if (c.at('{')) return walk_object(c, delta_member);
      return skip_scalar(c) != Kind::Absent;  // not an object: no delta
    }
    return skip_scalar(c) != Kind::Absent;
  };
  auto event_member = [&, seen = 0u](std::string_view key) mutable {
    if (key == "choices") {
      if (!first_time(seen, 1)) return false;
      if (!c.at('[')) return skip_scalar(c) != Kind::Absent;  // not an array: no choice
      ++c.p;
      if (c.eat(']')) return true;
      // One choice, an object; a second choice or another first element goes to the full parse.
      if (!c.at('{') || !walk_object(c, choice_member)) return false;
      return c.eat(']');
    }
    if (key == "error") {
      // Only a null error is an ordinary event.
      return first_time(seen, 2) && skip_scalar(c) == Kind::Null;
    }
    if (key == "usage" && !first_time(seen, 4)) return false;
    // A usage object and any other nested value are left to the full parse.
    return skip_scalar(c) != Kind::Absent;
  };

  if (!c.at('{') || !walk_object(c, event_member)) return false;
  c.skip_ws();
  if (c.p != c.end) return false;
  // A present, non-null "reasoning_content" hides "reasoning", whatever its type.
  if (reasoning_content != Kind::Absent && reasoning_content != Kind::Null) {
    if (reasoning_content == Kind::String) out.reasoning = reasoning_content_text;
  } else if (reasoning == Kind::String) {
    out.reasoning = reasoning_text;
  }
  return true;
}

}  // namespace orvik::agent::engine
