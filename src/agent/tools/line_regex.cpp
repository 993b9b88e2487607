/*
 * Compiles a regular expression into a matcher that finds the first matching line in a stretch of
 * text. The parser reads the pattern into a tree whose character sets are kept apart as numbered
 * range lists, and from these come an RE2 pattern, a literal that every match must hold and, for
 * Unicode word boundaries, a small virtual machine. Line feeds are taken out of each set, so no
 * match can cross a line end. Problems in the pattern are thrown as ParseError and become the
 * error value of compile. A search uses the literal to pick lines for RE2, or, with Unicode
 * boundaries, gives lines that are not ASCII to the machine, whose scratch state belongs to one
 * matcher.
 */
#include "agent/tools/line_regex.hpp"

#include <fmt/format.h>
#include <re2/re2.h>
#include <unicode/uniset.h>
#include <unicode/unistr.h>
#include <unicode/utf8.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <map>
#include <optional>
#include <utility>
#include <vector>

#include "base/text.hpp"

namespace orvik::agent::tools {

namespace {

// ---------------------------------------------------------------------------------------------
// Character sets: ICU sets while a pattern is read, sorted code point ranges afterwards.

using Ranges = std::vector<std::pair<UChar32, UChar32>>;

constexpr UChar32 kLineFeed = 0x0A;

// Aborting is right just for patterns written in this code. A property name taken from the user's
// pattern goes through property(), which reports the failure instead.
icu::UnicodeSet from_pattern(const char* pattern) {
  UErrorCode status = U_ZERO_ERROR;
  icu::UnicodeSet set(icu::UnicodeString::fromUTF8(pattern), status);
  if (U_FAILURE(status)) std::abort();  // fixed patterns
  return set;
}

// Unicode \w as the dialect defines it.
const icu::UnicodeSet& unicode_word() {
  static const icu::UnicodeSet set =
      from_pattern("[\\p{Alphabetic}\\p{M}\\p{Nd}\\p{Pc}\\p{Join_Control}]");
  return set;
}

icu::UnicodeSet ascii_set(const char* ranges) {
  // Pairs of characters: "azAZ" is [a-zA-Z].
  icu::UnicodeSet set;
  // Stops at the terminating NUL, so NUL itself cannot be in a table; posix_class adds it by hand.
  // A single character is written as a pair of itself, as in "__".
  for (const char* p = ranges; p[0] != '\0' && p[1] != '\0'; p += 2) {
    set.add(static_cast<unsigned char>(p[0]), static_cast<unsigned char>(p[1]));
  }
  return set;
}

// Adds the other case of each member. Under Unicode, k also brings K and the Kelvin sign U+212A.
// Classes call this before they negate.
icu::UnicodeSet case_closed(icu::UnicodeSet set, bool unicode) {
  if (unicode) {
    set.closeOver(USET_CASE_INSENSITIVE);
    // Closing over case can add whole strings, such as ss for the sharp s. A set stands for one
    // character here, so these are dropped.
    set.removeAllStrings();
    return set;
  }
  // ASCII case folding only.
  icu::UnicodeSet extra;
  // Upper and lower case ASCII letters lie 32 apart: a is 97 and A is 65. The additions are
  // collected in a second set and merged after the loop.
  for (UChar32 c = 'a'; c <= 'z'; ++c) {
    if (set.contains(c)) extra.add(c - 32);
    if (set.contains(c - 32)) extra.add(c);
  }
  set.addAll(extra);
  return set;
}

// ICU gives the ranges in ascending order, disjoint and merged where they touch, so equal sets
// give equal vectors. The parser's set index and the binary search in CompiledSet depend on this.
Ranges ranges_of(const icu::UnicodeSet& set) {
  Ranges out;
  for (int32_t i = 0; i < set.getRangeCount(); ++i) {
    out.emplace_back(set.getRangeStart(i), set.getRangeEnd(i));
  }
  return out;
}

// ---------------------------------------------------------------------------------------------
// The pattern as a tree.

enum class Assertion { LineStart, LineEnd, WordUnicode, NotWordUnicode, WordAscii, NotWordAscii };

// A tree that owns its children by value. The fields in use depend on kind: min, max and unbounded
// belong to Repeat, and max means nothing when unbounded is set. A Repeat has exactly one child.
struct Node {
  enum class Kind { Empty, Set, Concat, Alternate, Repeat, Assert };
  Kind kind = Kind::Empty;
  std::size_t set = 0;  // Set: index into the pattern's sets
  std::vector<Node> children;
  std::uint32_t min = 0;
  std::uint32_t max = 0;
  bool unbounded = false;
  Assertion assertion = Assertion::LineStart;
  int depth = 0;  // the nesting depth as the dialect counts it
};

// The flags in force at the current place in the pattern. A group saves them on entry and puts
// them back at its end.
struct Flags {
  bool case_insensitive = false;
  bool unicode = true;
  bool verbose = false;
};

// Carries the message out of the deep recursion of the parser, the writer or the machine's code
// generation; compile catches it, so it does not reach callers.
class ParseError {
 public:
  explicit ParseError(std::string text) : text(std::move(text)) {}
  std::string text;
};

constexpr std::string_view kLineFeedText =
    "the literal '\"\\n\"' is not allowed in a regex (a pattern never matches across a line "
    "end)";

// Recursive descent in one pass: alternation calls concat, concat calls group, bracketed, escape
// and repeat, and group calls alternation again. Flags apply while reading, so case folding is
// already part of the sets and the tree holds no flags. An instance parses one pattern, whose text
// must outlive it.
class Parser {
 public:
  Parser(std::string_view pattern, bool ignore_case) : p_(pattern) {
    flags_.case_insensitive = ignore_case;
  }

  Node parse() {
    Node root = alternation();
    // alternation returns at the end of the pattern or at a closing parenthesis. Text left over
    // therefore starts with a parenthesis nothing opened, as in a), which is refused at byte 1.
    if (at_ < p_.size()) fail("unopened group");
    return root;
  }

  // Call after parse. It moves the sets out, and the set numbers in the tree are indexes into the
  // returned vector.
  std::vector<Ranges> take_sets() { return std::move(sets_); }
  bool unicode_boundaries() const { return unicode_boundaries_; }

 private:
  [[noreturn]] void fail(std::string_view what) const {
    // Positions are byte offsets from zero, held to the pattern's length.
    throw ParseError(fmt::format("{} (at byte {})", what, std::min(at_, p_.size())));
  }

  bool done() const { return at_ >= p_.size(); }
  char peek() const { return p_[at_]; }
  bool lookahead(std::string_view s) const { return p_.substr(at_).starts_with(s); }

  UChar32 next_char() {
    UChar32 c;
    const auto* s = reinterpret_cast<const uint8_t*>(p_.data());
    auto i = static_cast<int32_t>(at_);
    U8_NEXT(s, i, static_cast<int32_t>(p_.size()), c);
    // U8_NEXT gives a negative value for an ill-formed sequence. Its position is a copy, so at_
    // still points at the bad byte when the error is worded.
    if (c < 0) fail("the pattern is not valid UTF-8");
    at_ = static_cast<std::size_t>(i);
    return c;
  }

  // Under the x flag, skips white space and comments that run from # to the line's end. The line
  // feed after a comment is white space itself and goes in the next round. Without the flag
  // nothing is skipped.
  void skip_verbose() {
    if (!flags_.verbose) return;
    while (!done()) {
      const char c = peek();
      if (c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v') {
        ++at_;
      } else if (c == '#') {
        while (!done() && peek() != '\n') ++at_;
      } else {
        break;
      }
    }
  }

  // A set node; an empty set, or one that could only match a line feed, is refused.
  Node set_node(icu::UnicodeSet set) {
    if (set.isEmpty()) fail("empty character classes are not allowed");
    if (set.contains(kLineFeed)) {
      // The line feed is removed first and emptiness tested again: [\na] becomes just a, while \n
      // alone is refused. Negated classes and the dot lose it here too.
      set.remove(kLineFeed);
      if (set.isEmpty()) throw ParseError(std::string(kLineFeedText));
    }
    const Ranges r = ranges_of(set);
    // Equal sets share one number, so a pattern that repeats a class stores, writes and compiles
    // it once.
    auto [it, fresh] = set_index_.try_emplace(r, sets_.size());
    if (fresh) sets_.push_back(r);
    Node n;
    n.kind = Node::Kind::Set;
    n.set = it->second;
    return n;
  }

  icu::UnicodeSet literal_set(UChar32 c) const {
    icu::UnicodeSet set(c, c);
    return flags_.case_insensitive ? case_closed(set, flags_.unicode) : set;
  }

  Node alternation() {
    std::vector<Node> branches;
    branches.push_back(concat());
    while (!done() && peek() == '|') {
      // Nothing is required after the bar: concat returns an Empty node when it finds no items, so
      // a| matches a or the empty string.
      ++at_;
      branches.push_back(concat());
    }
    // A single branch is handed up without a wrapper and so adds no nesting level.
    if (branches.size() == 1) return std::move(branches[0]);
    Node n;
    n.kind = Node::Kind::Alternate;
    for (const Node& b : branches) n.depth = std::max(n.depth, b.depth + 1);
    n.children = std::move(branches);
    return n;
  }

  // Reads items until a bar, a closing parenthesis or the end, which it leaves for the caller.
  // Repetition operators apply to the last item read.
  Node concat() {
    std::vector<Node> items;
    bool last_is_flags = false;
    std::size_t flag_items = 0;  // flag groups count as items of the concatenation
    for (;;) {
      skip_verbose();
      if (done() || peek() == '|' || peek() == ')') break;
      const char c = peek();
      if (c == '*' || c == '+' || c == '?' || c == '{') {
        // A bare flag group is nothing that can be repeated: a(?i)* is refused even though an item
        // stands before the flags.
        if (items.empty() || last_is_flags) fail("repetition operator missing expression");
        // The item is replaced in place by its repetition, so stacked operators nest: a+* is a
        // star over a plus.
        repeat(items.back());
        continue;
      }
      last_is_flags = false;
      if (c == '(') {
        if (auto group_node = group()) {
          items.push_back(std::move(*group_node));
        } else {
          last_is_flags = true;
          ++flag_items;
        }
      } else if (c == '[') {
        ++at_;
        int depth = 0;
        icu::UnicodeSet set = bracketed(depth);
        Node n = set_node(std::move(set));
        n.depth = depth;
        items.push_back(std::move(n));
      } else if (c == '.') {
        ++at_;
        // The dot is the set of all code points, from which set_node takes the line feed. The s
        // flag therefore has nothing to change.
        icu::UnicodeSet any(0, 0x10FFFF);
        items.push_back(set_node(std::move(any)));
      } else if (c == '^' || c == '$') {
        ++at_;
        Node n;
        n.kind = Node::Kind::Assert;
        // A match stays within one line, so ^ and $ give the same assertions as \A and \z, with or
        // without the m flag.
        n.assertion = c == '^' ? Assertion::LineStart : Assertion::LineEnd;
        items.push_back(std::move(n));
      } else if (c == '\\') {
        items.push_back(escape());
      } else {
        items.push_back(set_node(literal_set(next_char())));
      }
    }
    // Flag groups leave no node but count for the nesting depth. So (?i)a is a concatenation of
    // depth 1 with one child, and two flag groups alone are an Empty node of depth 1.
    const std::size_t count = items.size() + flag_items;
    if (items.empty()) {
      Node n;
      n.depth = count >= 2 ? 1 : 0;
      return n;
    }
    if (items.size() == 1 && count == 1) return std::move(items[0]);
    Node n;
    n.kind = Node::Kind::Concat;
    n.depth = 1;
    for (const Node& i : items) n.depth = std::max(n.depth, i.depth + 1);
    n.children = std::move(items);
    return n;
  }

  std::uint32_t decimal() {
    const std::size_t start = at_;
    std::uint64_t v = 0;
    while (!done() && peek() >= '0' && peek() <= '9') {
      v = v * 10 + static_cast<std::uint64_t>(peek() - '0');
      // Tested after each digit, so v stays below 2 to the 32nd before the next multiplication and
      // cannot overflow 64 bits. 4294967295 passes and 4294967296 is refused.
      if (v > 0xFFFFFFFFull) fail("repetition count too large");
      ++at_;
    }
    if (at_ == start) fail("invalid decimal in counted repetition");
    return static_cast<std::uint32_t>(v);
  }

  // Reads one operator and wraps the operand in it. The counted forms set the fields thus: {3}
  // gives min 3 and max 3, {3,} min 3 unbounded, {2,5} min 2 and max 5. {,5} is refused, because
  // decimal needs at least one digit.
  void repeat(Node& operand) {
    Node r;
    r.kind = Node::Kind::Repeat;
    const char c = p_[at_++];
    if (c == '*') {
      r.unbounded = true;
    } else if (c == '+') {
      r.min = 1;
      r.unbounded = true;
    } else if (c == '?') {
      r.max = 1;
    } else {
      skip_verbose();
      if (done()) fail("unclosed counted repetition");
      r.min = decimal();
      skip_verbose();
      if (done()) fail("unclosed counted repetition");
      if (peek() == ',') {
        ++at_;
        skip_verbose();
        if (done()) fail("unclosed counted repetition");
        if (peek() == '}') {
          r.unbounded = true;
        } else {
          r.max = decimal();
        }
      } else {
        r.max = r.min;
      }
      skip_verbose();
      if (done() || peek() != '}') fail("unclosed counted repetition");
      ++at_;
      if (!r.unbounded && r.max < r.min) {
        fail("invalid repetition count range, the start must be <= the end");
      }
    }
    if (!done() && peek() == '?') ++at_;  // lazy: the same lines match
    r.depth = operand.depth + 1;
    // The operand moves into the new node first, and then the new node takes the operand's place
    // in the caller's list.
    r.children.push_back(std::move(operand));
    operand = std::move(r);
  }

  // A group, or nothing for a bare (?flags) that changes the flags of what follows.
  std::optional<Node> group() {
    ++at_;  // (
    const Flags outer = flags_;
    if (!done() && peek() == '?') {
      ++at_;
      // Tested before the flags, so that these forms get a message of their own instead of the one
      // for an unknown flag.
      if (lookahead("=") || lookahead("!") || lookahead("<=") || lookahead("<!")) {
        fail("look-around, including look-ahead and look-behind, is not supported");
      }
      if (lookahead("P<")) {
        at_ += 2;
        const std::size_t start = at_;
        while (!done() && peek() != '>') {
          const auto c = static_cast<unsigned char>(peek());
          // A letter or underscore may stand anywhere in the name, a digit from the second
          // character on.
          const bool ok = c == '_' || std::isalpha(c) || (at_ > start && std::isdigit(c));
          if (!ok) fail("invalid capture group character");
          ++at_;
        }
        if (done()) fail("unclosed capture group name");
        if (at_ == start) fail("empty capture group name");
        const std::string name(p_.substr(start, at_ - start));
        // Names are kept to refuse duplicates and have no other use: groups are not captured, so
        // the node carries no name.
        if (std::find(names_.begin(), names_.end(), name) != names_.end()) {
          fail("duplicate capture group name");
        }
        names_.push_back(name);
        ++at_;  // >
      } else {
        // Flags: "(?flags)" or "(?flags:...)".
        bool negate = false;
        // Tells whether a flag came since the start or the last minus sign, so (?i-) is refused,
        // while (?i-x) turns i on and x off.
        bool any = false;
        std::string seen;
        for (;;) {
          if (done()) fail("unclosed group");
          const char c = peek();
          if (c == ')' || c == ':') break;
          ++at_;
          if (c == '-') {
            if (negate) fail("repeated negation in flags");
            negate = true;
            any = false;
            continue;
          }
          if (std::string_view("imsUux").find(c) == std::string_view::npos) {
            fail("unrecognized flag");
          }
          // The list covers both sides of the minus sign, so (?i-i) is a duplicate as well.
          if (seen.find(c) != std::string::npos) fail("duplicate flag");
          seen += c;
          any = true;
          // Three flags change the parse. The others are accepted without effect: m and s concern
          // line ends, which no match crosses, and U concerns greediness, which does not change
          // which lines match.
          if (c == 'i') flags_.case_insensitive = !negate;
          if (c == 'u') flags_.unicode = !negate;
          if (c == 'x') flags_.verbose = !negate;
        }
        if (negate && !any) fail("expected flag after negation");
        if (peek() == ')') {
          if (seen.empty()) fail("repetition operator missing expression");
          ++at_;
          return std::nullopt;  // the flags stay in force for the rest of this group
        }
        ++at_;  // :
      }
    }
    // With the (?flags:...) form the flags are already changed here, so they hold for the content.
    // Any bare flag group inside changes them further until the saved ones return.
    Node inner = alternation();
    if (done() || peek() != ')') fail("unclosed group");
    ++at_;
    // Flags set inside, by (?flags:...) or a bare (?flags), end with the group.
    flags_ = outer;
    // The group itself counts one level.
    inner.depth += 1;
    return inner;
  }

  // ---- escapes

  std::uint32_t hex_digits(std::size_t count, std::size_t max_count) {
    // With braces, from one to max_count digits are taken; without them, exactly count. So \x41 is
    // 4 times 16 plus 1, the letter A, and \x{1F600} needs the braces.
    if (!done() && peek() == '{') {
      ++at_;
      const std::size_t start = at_;
      std::uint64_t v = 0;
      while (!done() && std::isxdigit(static_cast<unsigned char>(peek()))) {
        v = v * 16 + static_cast<std::uint64_t>(std::stoi(std::string(1, peek()), nullptr, 16));
        // A ninth digit is refused with max_count at 8. Eight digits fill 32 bits, so the cast
        // below loses nothing.
        if (at_ - start >= max_count) fail("invalid hexadecimal literal");
        ++at_;
      }
      if (done() || peek() != '}' || at_ == start) fail("invalid hexadecimal literal");
      ++at_;
      return static_cast<std::uint32_t>(v);
    }
    std::uint32_t v = 0;
    for (std::size_t k = 0; k < count; ++k) {
      if (done() || !std::isxdigit(static_cast<unsigned char>(peek()))) {
        fail("invalid hexadecimal literal");
      }
      v = v * 16 + static_cast<std::uint32_t>(std::stoi(std::string(1, peek()), nullptr, 16));
      ++at_;
    }
    return v;
  }

  // Surrogates and values over 0x10FFFF are not characters and cannot occur in valid UTF-8. What
  // passes also fits the signed UChar32.
  UChar32 scalar(std::uint32_t v) const {
    if (v > 0x10FFFF || (v >= 0xD800 && v <= 0xDFFF)) {
      throw ParseError("hexadecimal literal is not a Unicode scalar value");
    }
    return static_cast<UChar32>(v);
  }

  // A literal written as an escape, or nullopt for the other escapes. `c` follows the backslash.
  std::optional<UChar32> literal_escape(char c) {
    // The character after the backslash is already consumed. The x, u and U cases go on to consume
    // their digits; a nullopt leaves the position as it was, so the caller can try the other kinds
    // of escape.
    switch (c) {
      case 'a':
        return 0x07;
      case 'f':
        return 0x0C;
      case 't':
        return 0x09;
      case 'n':
        return 0x0A;
      case 'r':
        return 0x0D;
      case 'v':
        return 0x0B;
      case 'x': {
        const UChar32 v = scalar(hex_digits(2, 8));
        if (!flags_.unicode && v > 0x7F) {
          fail("a byte outside ASCII cannot be matched here (only UTF-8 text is searched)");
        }
        return v;
      }
      case 'u':
        return scalar(hex_digits(4, 8));
      case 'U':
        return scalar(hex_digits(8, 8));
      default:
        break;
    }
    if (std::string_view("\\.+*?()|[]{}^$#&-~").find(c) != std::string_view::npos) {
      return static_cast<UChar32>(c);
    }
    // Under the x flag a plain space is skipped, and the escape is how a pattern asks for one.
    // Without the flag this escape is unknown.
    if (c == ' ' && flags_.verbose) return ' ';
    return std::nullopt;
  }

  std::optional<icu::UnicodeSet> perl_class(char c) const {
    icu::UnicodeSet set;
    switch (c) {
      case 'd':
      case 'D':
        set = flags_.unicode ? from_pattern("[\\p{Nd}]") : ascii_set("09");
        break;
      case 's':
      case 'S':
        // The first pair runs from tab to carriage return, 0x09 to 0x0D, and the second is the
        // space alone.
        set = flags_.unicode ? from_pattern("[\\p{White_Space}]") : ascii_set("\t\r  ");
        break;
      case 'w':
      case 'W':
        set = flags_.unicode ? icu::UnicodeSet(unicode_word()) : ascii_set("09AZaz__");
        break;
      default:
        return std::nullopt;
    }
    // The complement is taken over all of Unicode, also when the u flag is off. It can contain the
    // line feed, which set_node takes out later.
    if (c == 'D' || c == 'S' || c == 'W') set.complement();
    return set;
  }

  // Reads the name after \p or \P, either one character or a text in braces, and has ICU look it
  // up.
  icu::UnicodeSet property(bool negated) {
    std::string body;
    if (done()) fail("incomplete escape sequence");
    if (peek() == '{') {
      ++at_;
      const std::size_t close = p_.find('}', at_);
      if (close == std::string_view::npos) fail("unclosed Unicode class");
      body = std::string(p_.substr(at_, close - at_));
      at_ = close + 1;
    } else {
      body = std::string(1, p_[at_++]);
    }
    if (const auto ne = body.find("!="); ne != std::string::npos) {
      // The inequality flips the sense given by the letter, so \P{sc!=Greek} negates twice and
      // means the Greek script.
      negated = !negated;
      body.replace(ne, 2, "=");
    }
    for (char& ch : body) {
      if (ch == ':') ch = '=';
      const auto u = static_cast<unsigned char>(ch);
      // The name is pasted into an ICU set pattern below. Refusing brackets and other syntax
      // characters keeps it a name and nothing more.
      if (!(std::isalnum(u) || ch == '_' || ch == ' ' || ch == '-' || ch == '=' || ch == '.')) {
        fail("Unicode property not found");
      }
    }
    if (body.empty()) fail("Unicode property not found");
    UErrorCode status = U_ZERO_ERROR;
    icu::UnicodeSet set(icu::UnicodeString::fromUTF8("[:" + body + ":]"), status);
    if (U_FAILURE(status)) fail("Unicode property not found");
    if (negated) set.complement();
    return set;
  }

  // Tries the meanings in a fixed order: literal, Perl class, property, assertion. What is left is
  // an error, with a separate text for digits.
  Node escape() {
    ++at_;  // backslash
    if (done()) fail("incomplete escape sequence");
    const char c = p_[at_++];
    if (auto literal = literal_escape(c)) return set_node(literal_set(*literal));
    if (auto set = perl_class(c)) {
      return set_node(flags_.case_insensitive ? case_closed(*set, flags_.unicode) : *set);
    }
    if (c == 'p' || c == 'P') {
      icu::UnicodeSet set = property(c == 'P');
      return set_node(flags_.case_insensitive ? case_closed(set, true) : set);
    }
    Node n;
    n.kind = Node::Kind::Assert;
    switch (c) {
      case 'A':
        n.assertion = Assertion::LineStart;
        return n;
      case 'z':
        n.assertion = Assertion::LineEnd;
        return n;
      case 'b':
      case 'B':
        // Tells compile that the pattern needs the virtual machine. A boundary read with the u
        // flag off does not set it, since RE2's own ASCII boundary is the right one there.
        if (flags_.unicode) unicode_boundaries_ = true;
        n.assertion = flags_.unicode
                          ? (c == 'b' ? Assertion::WordUnicode : Assertion::NotWordUnicode)
                          : (c == 'b' ? Assertion::WordAscii : Assertion::NotWordAscii);
        return n;
      default:
        break;
    }
    if (c >= '0' && c <= '9') fail("backreferences are not supported");
    // Steps back so that the reported byte is the character after the backslash.
    --at_;
    fail("unrecognized escape sequence");
  }

  // ---- classes

  std::optional<icu::UnicodeSet> posix_class() {
    // Each entry is a list of character pairs for ascii_set. The one for punct reads as the four
    // ranges ! to /, : to @, [ to the backquote and { to ~.
    static const std::array<std::pair<std::string_view, const char*>, 14> kClasses = {{
        {"alnum", "09AZaz"},
        {"alpha", "AZaz"},
        {"ascii", "\x01\x7F"},
        {"blank", "\t\t  "},
        {"cntrl", "\x01\x1F\x7F\x7F"},
        {"digit", "09"},
        {"graph", "!~"},
        {"lower", "az"},
        {"print", " ~"},
        {"punct", "!/:@[`{~"},
        {"space", "\t\r  "},
        {"upper", "AZ"},
        {"word", "09AZaz__"},
        {"xdigit", "09AFaf"},
    }};
    // At "[:"; a name that is not one of the classes is no class: the "[" opens a nested one.
    std::size_t i = at_ + 2;
    bool negated = false;
    if (i < p_.size() && p_[i] == '^') {
      negated = true;
      ++i;
    }
    const std::size_t close = p_.find(":]", i);
    // The position has not moved yet, so the caller can read the same bracket again as the start
    // of a nested class.
    if (close == std::string_view::npos) return std::nullopt;
    const std::string_view name = p_.substr(i, close - i);
    for (const auto& [n, ranges] : kClasses) {
      if (n != name) continue;
      icu::UnicodeSet set = ascii_set(ranges);
      if (n == "ascii" || n == "cntrl") set.add(0);  // NUL, which the pair table cannot hold
      at_ = close + 2;
      // With NUL already added, the complement leaves it out as it should: [:^ascii:] starts at
      // 0x80.
      if (negated) set.complement();
      return set;
    }
    return std::nullopt;
  }

  // One item of a class: a literal character (for ranges), or a set.
  struct ClassItem {
    // Set when the item is one character, written plainly or as an escape. A range takes its ends
    // from here, while the union uses set in either case.
    std::optional<UChar32> literal;
    icu::UnicodeSet set;
    int depth = 0;
  };

  ClassItem class_item() {
    ClassItem item;
    if (lookahead("[:")) {
      if (auto posix = posix_class()) {
        item.set = std::move(*posix);
        return item;
      }
    }
    if (peek() == '[') {
      ++at_;
      // A nested class comes back complete, folded and negated by itself, and reports its depth
      // through the item.
      item.set = bracketed(item.depth);
      return item;
    }
    if (peek() == '\\') {
      ++at_;
      if (done()) fail("incomplete escape sequence");
      const char c = p_[at_++];
      if (auto literal = literal_escape(c)) {
        item.literal = *literal;
      } else if (auto set = perl_class(c)) {
        item.set = std::move(*set);
      } else if (c == 'p' || c == 'P') {
        item.set = property(c == 'P');
      } else {
        // Assertions such as \b have no meaning inside a class and end here, with the position
        // back on the offending character.
        --at_;
        fail("invalid escape sequence found in character class");
      }
    } else {
      item.literal = next_char();
    }
    if (item.literal) item.set = icu::UnicodeSet(*item.literal, *item.literal);
    return item;
  }

  // The union of items up to "]" or a set operator; `first` lets "]" open the class literally.
  icu::UnicodeSet class_union(bool first, int& depth) {
    icu::UnicodeSet set;
    int items = 0;
    int item_depth = 0;
    for (;;) {
      skip_verbose();
      if (done()) fail("unclosed character class");
      const char c = peek();
      // A bracket right after the opening is a literal, so []a] holds ] and a. After a set
      // operator first is false and the bracket closes the class.
      if (c == ']' && !(first && items == 0)) break;
      if (lookahead("&&") || lookahead("--") || lookahead("~~")) break;
      ClassItem item;
      // A hyphen with nothing before it cannot be a range sign and stands for itself, as in [-a].
      if (c == '-' && items == 0) {
        ++at_;
        item.literal = '-';
        item.set = icu::UnicodeSet('-', '-');
      } else if (c == ']') {
        ++at_;
        item.literal = ']';
        item.set = icu::UnicodeSet(']', ']');
      } else {
        item = class_item();
      }
      // A range: literal "-" literal, unless the "-" ends the class.
      skip_verbose();
      // In [a-z] the hyphen makes a range. In [a-] it is followed by the closing bracket and is
      // read as a literal in the next round, and in [a--b] the two hyphens are the difference
      // operator.
      if (!done() && peek() == '-' && !lookahead("--") && at_ + 1 < p_.size() &&
          p_[at_ + 1] != ']') {
        ++at_;
        skip_verbose();
        ClassItem end = class_item();
        // A set has no single end point, so [\d-z] is refused.
        if (!item.literal || !end.literal) fail("invalid range boundary, must be a literal");
        if (*end.literal < *item.literal) {
          fail("invalid character class range, the start must be <= the end");
        }
        item.set = icu::UnicodeSet(*item.literal, *end.literal);
        item.depth = 0;
      }
      set.addAll(item.set);
      item_depth = std::max(item_depth, item.depth);
      ++items;
    }
    // Two or more items count as one level above the deepest of them; a single item adds none.
    depth = items >= 2 ? item_depth + 1 : item_depth;
    return set;
  }

  // After "[": the whole class up to its "]", folded and negated.
  icu::UnicodeSet bracketed(int& depth) {
    bool negated = false;
    if (!done() && peek() == '^') {
      negated = true;
      ++at_;
    }
    int lhs_depth = 0;
    icu::UnicodeSet set = class_union(true, lhs_depth);
    int set_depth = lhs_depth;
    // class_union stops at a closing bracket or an operator, so what stands here is an operator of
    // two characters. Operators apply from left to right with equal rank: [a-z&&b-y--c] first
    // intersects, then takes c away.
    while (!done() && peek() != ']') {
      const char op = peek();
      at_ += 2;
      int rhs_depth = 0;
      const icu::UnicodeSet rhs = class_union(false, rhs_depth);
      if (op == '&') {
        set.retainAll(rhs);
      } else if (op == '-') {
        set.removeAll(rhs);
      } else {
        // Symmetric difference: what is in exactly one of the two operands.
        set.complementAll(rhs);
      }
      set_depth = std::max(set_depth, rhs_depth) + 1;
    }
    if (done()) fail("unclosed character class");
    ++at_;  // ]
    depth = set_depth + 1;
    // Folding has to come before negation. For (?i)[^a] the set becomes a and A, and its
    // complement excludes both; the other way round, the complement of a contains A, whose folding
    // would bring a back.
    if (flags_.case_insensitive) set = case_closed(set, flags_.unicode);
    if (negated) set.complement();
    return set;
  }

  // Invariant of the fields below: set_index_ maps each entry of sets_ to its position there, and
  // at_ is a byte offset that moves over whole characters.
  std::string_view p_;
  std::size_t at_ = 0;
  Flags flags_;
  std::vector<std::string> names_;
  std::vector<Ranges> sets_;
  std::map<Ranges, std::size_t> set_index_;
  bool unicode_boundaries_ = false;
};

// ---------------------------------------------------------------------------------------------
// RE2's form of the tree.

constexpr int kRe2MaxRepeat = 1000;

// Writes the tree as an RE2 pattern. The sets are held by reference and must outlive the writer.
class Re2Writer {
 public:
  explicit Re2Writer(const std::vector<Ranges>& sets) : sets_(sets) {}

  std::string write(const Node& root) {
    // The m flag makes ^ and $ hold at every line of the text. It is needed because find_line
    // hands RE2 many lines at once.
    std::string out = "(?m)";
    emit(root, 1, out);
    return out;
  }

 private:
  void check(const std::string& out) const {
    // Called after each node rather than once at the end, so that nested repetitions written out
    // as copies stop soon after the limit instead of filling memory first.
    if (out.size() > kRegexSizeLimit) {
      throw ParseError(
          fmt::format("compiled regex exceeds size limit of {} bytes", kRegexSizeLimit));
    }
  }

  static void code_point(std::string& out, UChar32 c) {
    // Every other character is written as a hexadecimal escape, so none can be taken for RE2
    // syntax: a dot becomes \x{2e}.
    if ((c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')) {
      out += static_cast<char>(c);
    } else {
      out += fmt::format("\\x{{{:x}}}", c);
    }
  }

  // Builds the text of a set once and keeps it, as copies of a repetition ask for it again.
  // References into a std::map stay valid when more entries are added.
  const std::string& set_text(std::size_t index) {
    auto it = texts_.find(index);
    if (it != texts_.end()) return it->second;
    const Ranges& r = sets_[index];
    std::string text;
    if (r.size() == 1 && r[0].first == r[0].second) {
      code_point(text, r[0].first);
    } else if (r.size() == 2 && r[0].first == 0 && r[0].second == kLineFeed - 1 &&
               r[1].first == kLineFeed + 1 && r[1].second == 0x10FFFF) {
      // This is the set the dot makes, all but the line feed, given in its short form.
      text = "[^\\n]";
    } else {
      text = "[";
      for (const auto& [lo, hi] : r) {
        code_point(text, lo);
        if (hi != lo) {
          text += '-';
          code_point(text, hi);
        }
      }
      text += "]";
    }
    return texts_.emplace(index, std::move(text)).first->second;
  }

  // The parameter outer is the product of the counts of the enclosing repetitions that were
  // written in counted form; emit_repeat uses it to stay within RE2's limit.
  void emit(const Node& n, std::uint64_t outer, std::string& out) {
    switch (n.kind) {
      case Node::Kind::Empty:
        out += "(?:)";
        break;
      case Node::Kind::Set:
        out += set_text(n.set);
        break;
      case Node::Kind::Assert:
        switch (n.assertion) {
          case Assertion::LineStart:
            out += '^';
            break;
          case Assertion::LineEnd:
            out += '$';
            break;
          // Unicode boundaries are decided elsewhere on lines that are not ASCII.
          case Assertion::WordUnicode:
          case Assertion::WordAscii:
            // RE2's boundary knows ASCII word characters. For a Unicode boundary this gives the
            // right answer on ASCII lines, where both definitions agree, and find_line and matches
            // use it just there.
            out += "\\b";
            break;
          case Assertion::NotWordUnicode:
          case Assertion::NotWordAscii:
            out += "\\B";
            break;
        }
        break;
      case Node::Kind::Concat:
        // No group is needed around a concatenation: alternations and repetitions put their own
        // around what they hold.
        for (const Node& c : n.children) emit(c, outer, out);
        break;
      case Node::Kind::Alternate:
        out += "(?:";
        for (std::size_t i = 0; i < n.children.size(); ++i) {
          if (i > 0) out += '|';
          emit(n.children[i], outer, out);
        }
        out += ')';
        break;
      case Node::Kind::Repeat:
        emit_repeat(n, outer, out);
        break;
    }
    check(out);
  }

  // RE2 takes counts up to 1000, also multiplied through nested counts; larger ones are written
  // out as copies.
  void emit_repeat(const Node& n, std::uint64_t outer, std::string& out) {
    const Node& x = n.children[0];
    // For an unbounded repetition the minimum is the only count that gets written.
    const std::uint64_t count = n.unbounded ? n.min : n.max;
    if (n.min == 0 && n.unbounded) {
      out += "(?:";
      emit(x, outer, out);
      out += ")*";
      return;
    }
    // Example: in (?:a{3}){500} the outer count is written as it is, and the inner one sees 500
    // times 3, which is over 1000, so it becomes three copies of a. The maximum with 1 keeps a
    // count of zero from wiping out the product.
    if (count <= kRe2MaxRepeat && outer * std::max<std::uint64_t>(count, 1) <= kRe2MaxRepeat) {
      out += "(?:";
      emit(x, outer * std::max<std::uint64_t>(count, 1), out);
      out += n.unbounded ? fmt::format("){{{},}}", n.min) : fmt::format("){{{},{}}}", n.min, n.max);
      return;
    }
    // The required copies come first; the enclosing product stays as it was, because no count is
    // written around them.
    for (std::uint32_t i = 0; i < n.min; ++i) {
      out += "(?:";
      emit(x, outer, out);
      out += ')';
    }
    if (n.unbounded) {
      out += "(?:";
      emit(x, outer, out);
      out += ")*";
      return;
    }
    // The optional copies are nested, not placed side by side: beyond the minimum, two more give
    // (?:a(?:a)?)?, so each copy can match only after the one before it. The loop below closes
    // them all.
    for (std::uint32_t i = n.min; i < n.max; ++i) {
      out += "(?:";
      emit(x, outer, out);
    }
    for (std::uint32_t i = n.min; i < n.max; ++i) out += ")?";
  }

  const std::vector<Ranges>& sets_;
  std::map<std::size_t, std::string> texts_;
};

// ---------------------------------------------------------------------------------------------
// The Pike VM, for lines where a Unicode word boundary must be decided on characters RE2 does not
// count as word characters.

struct Inst {
  enum class Op : std::uint8_t { Set, Split, Jump, Assert, Match };
  // The meaning of x and y depends on op: Set has its set number in x, Jump its target in x, and
  // Split its two targets in x and y. Set and Assert go on at the next instruction.
  Op op = Op::Match;
  Assertion assertion = Assertion::LineStart;
  std::uint32_t x = 0;
  std::uint32_t y = 0;
};

// A set of code points with a bitmap for ASCII.
struct CompiledSet {
  std::array<std::uint64_t, 2> ascii{};
  Ranges ranges;
  bool contains(UChar32 c) const {
    // The negative values stand for the line's edges and for invalid bytes, and belong to no set.
    if (c < 0) return false;
    if (c < 128) return (ascii[static_cast<std::size_t>(c) / 64] >> (c % 64)) & 1;
    // Finds the first range that starts after c; the one before it is the only one that can hold
    // c. With ranges 200 to 300 and 400 to 500, c at 350 lands on the first, whose end is too
    // small.
    auto it = std::upper_bound(ranges.begin(), ranges.end(), c,
                               [](UChar32 v, const auto& r) { return v < r.first; });
    return it != ranges.begin() && c <= std::prev(it)->second;
  }
};

CompiledSet compile_set(const Ranges& r) {
  CompiledSet s;
  s.ranges = r;
  for (const auto& [lo, hi] : r) {
    // The bound of 128 matters twice: it keeps the index within the two words and ends the loop
    // early for large ranges.
    for (UChar32 c = lo; c <= hi && c < 128; ++c) {
      s.ascii[static_cast<std::size_t>(c) / 64] |= 1ull << (c % 64);
    }
  }
  return s;
}

// Follows all possible matches of a line side by side, so the time grows with the line's length
// times the number of instructions and there is no backtracking. The instructions and sets stay
// fixed after construction, but run changes the scratch lists, so two threads must not share an
// instance.
class Program {
 public:
  Program(const Node& root, const std::vector<Ranges>& sets) {
    for (const Ranges& r : sets) sets_.push_back(compile_set(r));
    word_ = compile_set(ranges_of(unicode_word()));
    emit(root);
    // Stands last, so code that runs off the end of the pattern arrives here.
    push({Inst::Op::Match});
  }

  // Whether the line holds a match; nullopt when `stop` said to stop.
  std::optional<bool> run(std::string_view line, const std::function<bool()>& stop) {
    const std::size_t n = insts_.size();
    // The lists get their full size on the first run and are reused. add lists an instruction at
    // most once per generation, so n entries are enough.
    if (dense_.size() != n) {
      dense_.assign(n, 0);
      current_.assign(n, 0);
      next_.assign(n, 0);
      stack_.reserve(n);
    }
    std::size_t current_count = 0;
    std::size_t next_count = 0;
    const auto* s = reinterpret_cast<const uint8_t*>(line.data());
    const auto len = static_cast<int32_t>(line.size());
    UChar32 prev = -2;  // -2: before the line; -1: an invalid byte
    int32_t at = 0;
    // Marks from earlier lines stay behind: the generation goes on from line to line.
    std::uint32_t& generation = generation_;
    std::vector<std::uint32_t>& mark = dense_;
    // Follows everything that consumes no character, starting at pc, and puts the Set instructions
    // reached into the list. Returns true as soon as Match is reached. before and after are the
    // characters on either side of the position, as the assertions need them.
    auto add = [&](std::vector<std::uint32_t>& list, std::size_t& count, std::uint32_t pc,
                   UChar32 before, UChar32 after) -> bool {
      stack_.clear();
      stack_.push_back(pc);
      while (!stack_.empty()) {
        const std::uint32_t p = stack_.back();
        stack_.pop_back();
        // Visiting each instruction once per generation is what ends loops with an empty body, as
        // in (a*)*. Skipping an assertion seen before is correct too, because the two neighbours
        // are the same for the whole generation.
        if (mark[p] == generation) continue;
        mark[p] = generation;
        const Inst& i = insts_[p];
        switch (i.op) {
          case Inst::Op::Match:
            return true;
          case Inst::Op::Set:
            list[count++] = p;
            break;
          case Inst::Op::Jump:
            stack_.push_back(i.x);
            break;
          case Inst::Op::Split:
            stack_.push_back(i.y);
            stack_.push_back(i.x);
            break;
          case Inst::Op::Assert:
            if (holds(i.assertion, before, after)) stack_.push_back(p + 1);
            break;
        }
      }
      return false;
    };
    for (std::uint32_t steps = 1;; ++steps) {
      // Asked at every 4096th character, which keeps the cost of the call low on long lines. An
      // empty function is allowed and means the run cannot be stopped.
      if ((steps & 4095) == 0 && stop && stop()) return std::nullopt;
      UChar32 c = -2;
      int32_t after = at;
      if (at < len) {
        U8_NEXT(s, after, len, c);
        if (c < 0) {
          // An invalid byte takes one step as a character no set contains, so no match can include
          // it, not even one for the dot.
          c = -1;
          after = at + 1;
        }
      }
      ++generation;
      if (generation == 0) {
        // After the counter wraps, old marks could equal new generations and hide live
        // instructions. All marks are cleared and counting starts again at 1, since 0 means
        // unmarked.
        std::fill(mark.begin(), mark.end(), 0);
        generation = 1;
      }
      // Every position may start a match; threads already running come first.
      for (std::size_t k = 0; k < current_count; ++k) mark[current_[k]] = generation;
      // The code's start is added at each position, which makes the search unanchored. Running
      // threads were marked just before, so none of them is listed twice.
      if (add(current_, current_count, 0, prev, c)) return true;
      // Comes after the start was added for the end position, so that $ or an empty pattern can
      // still match there.
      if (at >= len) return false;
      // The next list needs marks of its own: an instruction in the current list may well be
      // reached again for the next character.
      ++generation;
      if (generation == 0) {
        std::fill(mark.begin(), mark.end(), 0);
        generation = 1;
      }
      next_count = 0;
      // A boundary just after c depends on the character that follows, so that one is decoded
      // ahead without moving the position.
      UChar32 next_c = -2;
      if (after < len) {
        int32_t peek = after;
        U8_NEXT(s, peek, len, next_c);
        if (next_c < 0) next_c = -1;
      }
      for (std::size_t k = 0; k < current_count; ++k) {
        const Inst& i = insts_[current_[k]];
        // The list holds nothing but Set instructions, so x is a set number. A thread whose set
        // lacks the character ends here.
        if (sets_[i.x].contains(c) && add(next_, next_count, current_[k] + 1, c, next_c)) {
          return true;
        }
      }
      std::swap(current_, next_);
      current_count = next_count;
      prev = c;
      at = after;
    }
  }

  std::size_t size() const { return insts_.size(); }

 private:
  bool is_word(UChar32 c, bool unicode) const {
    // The line's edges and invalid bytes count as non-word, so a boundary holds at the line's
    // start when a word character follows.
    if (c < 0) return false;
    if (!unicode) {
      return c < 128 && ((c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') ||
                         (c >= 'A' && c <= 'Z') || c == '_');
    }
    return word_.contains(c);
  }

  bool holds(Assertion a, UChar32 before, UChar32 after) const {
    switch (a) {
      case Assertion::LineStart:
        // Compares with -2 exactly: an invalid byte is -1 and must not pass for the line's edge.
        return before == -2;
      case Assertion::LineEnd:
        return after == -2;
      case Assertion::WordUnicode:
        return is_word(before, true) != is_word(after, true);
      case Assertion::NotWordUnicode:
        return is_word(before, true) == is_word(after, true);
      case Assertion::WordAscii:
        return is_word(before, false) != is_word(after, false);
      case Assertion::NotWordAscii:
        return is_word(before, false) == is_word(after, false);
    }
    return false;
  }

  std::uint32_t push(Inst i) {
    // Repetitions are copied here too, so the size is tested before each instruction is added,
    // which stops nested counts early.
    if (insts_.size() * sizeof(Inst) > kRegexSizeLimit) {
      throw ParseError(
          fmt::format("compiled regex exceeds size limit of {} bytes", kRegexSizeLimit));
    }
    insts_.push_back(i);
    // Callers keep this index rather than a reference, because the vector may move when it grows.
    return static_cast<std::uint32_t>(insts_.size() - 1);
  }

  // Appends the code for a node so that it is entered at its first instruction and left by running
  // off its end. Targets not yet known are filled in once the code they point past has been
  // written.
  void emit(const Node& n) {
    switch (n.kind) {
      case Node::Kind::Empty:
        break;
      case Node::Kind::Set:
        push({Inst::Op::Set, Assertion::LineStart, static_cast<std::uint32_t>(n.set), 0});
        break;
      case Node::Kind::Assert:
        push({Inst::Op::Assert, n.assertion, 0, 0});
        break;
      case Node::Kind::Concat:
        for (const Node& c : n.children) emit(c);
        break;
      // Example for a|b: 0 splits to 1 and 3, 1 is a, 2 jumps to 4, 3 is b, and 4 is whatever
      // follows. The last branch needs neither a split nor a jump.
      case Node::Kind::Alternate: {
        std::vector<std::uint32_t> jumps;
        for (std::size_t i = 0; i < n.children.size(); ++i) {
          if (i + 1 < n.children.size()) {
            const std::uint32_t split = push({Inst::Op::Split});
            insts_[split].x = split + 1;
            emit(n.children[i]);
            jumps.push_back(push({Inst::Op::Jump}));
            insts_[split].y = static_cast<std::uint32_t>(insts_.size());
          } else {
            emit(n.children[i]);
          }
        }
        for (std::uint32_t j : jumps) insts_[j].x = static_cast<std::uint32_t>(insts_.size());
        break;
      }
      case Node::Kind::Repeat: {
        const Node& x = n.children[0];
        // The required copies are written out one after another. a{1,} then becomes: 0 is a, 1
        // splits to 2 and 4, 2 is a, 3 jumps back to 1.
        for (std::uint32_t i = 0; i < n.min; ++i) emit(x);
        if (n.unbounded) {
          const std::uint32_t split = push({Inst::Op::Split});
          insts_[split].x = split + 1;
          emit(x);
          push({Inst::Op::Jump, Assertion::LineStart, split, 0});
          insts_[split].y = static_cast<std::uint32_t>(insts_.size());
        } else {
          // Each optional copy has a split in front, and all of them leave to the same end. a{0,2}
          // becomes: 0 splits to 1 and 4, 1 is a, 2 splits to 3 and 4, 3 is a.
          std::vector<std::uint32_t> splits;
          for (std::uint32_t i = n.min; i < n.max; ++i) {
            const std::uint32_t split = push({Inst::Op::Split});
            insts_[split].x = split + 1;
            splits.push_back(split);
            emit(x);
          }
          for (std::uint32_t s : splits) insts_[s].y = static_cast<std::uint32_t>(insts_.size());
        }
        break;
      }
    }
  }

  std::vector<Inst> insts_;
  std::vector<CompiledSet> sets_;
  CompiledSet word_;
  // dense_ holds the last generation in which each instruction was visited. current_ and next_ are
  // swapped after each character, and stack_ is the work list of add.
  std::vector<std::uint32_t> dense_, current_, next_, stack_;
  std::uint32_t generation_ = 0;
};

// RE2 cannot be stopped inside a call; this much text at a time bounds how long a search runs
// on after its turn was cancelled.
constexpr std::size_t kSearchPiece = 64 * 1024;

// ---------------------------------------------------------------------------------------------
// A literal that every match holds: a line without it cannot match, so lines are found by a
// byte search for it and only those are handed to RE2 (most lines of most files hold none).

// How common a byte is in source code and logs, roughly: the rarest byte of the literal is the
// one searched for.
int byte_frequency(unsigned char c) {
  constexpr std::string_view kLower = "etaoinsrlcudhmpfgybwvkxjqz";
  if (c == ' ') return 255;
  if (c == '\t') return 150;
  // The letters run from 140 for e down in steps of 4 to 40 for z. Just the order of the values
  // matters, since they are compared and not added up.
  if (c >= 'a' && c <= 'z') return 140 - 4 * static_cast<int>(kLower.find(static_cast<char>(c)));
  if (c >= 'A' && c <= 'Z') return 30;
  if (c >= '0' && c <= '9') return 35;
  if (std::string_view("_().,;=\"'-/:").find(static_cast<char>(c)) != std::string_view::npos) {
    return 30;
  }
  // Bytes outside ASCII count as rarest, so a literal with an accented letter is searched for by
  // one of that letter's bytes.
  return c >= 0x80 ? 5 : 15;
}

struct RequiredLiteral {
  // UTF-8 and not empty; required_literal makes no entry for an empty run, so text[rare] exists.
  std::string text;
  std::size_t rare = 0;  // the index of its rarest byte

  // The first occurrence at or after `from`, or npos.
  std::size_t find(std::string_view t, std::size_t from) const {
    const char key = text[rare];
    // The scan looks for the rare byte and starts rare bytes further on, so the computed start is
    // not before from. For foo_bar the underscore at index 3 is sought, and a hit at 10 means a
    // start at 7.
    for (std::size_t at = from + rare; at < t.size();) {
      const void* p = std::memchr(t.data() + at, key, t.size() - at);
      if (p == nullptr) return std::string_view::npos;
      const auto hit = static_cast<std::size_t>(static_cast<const char*>(p) - t.data());
      const std::size_t start = hit - rare;
      // The length is tested before the comparison, so a hit near the end of the text reads
      // nothing beyond it.
      if (start + text.size() <= t.size() &&
          std::memcmp(t.data() + start, text.data(), text.size()) == 0) {
        return start;
      }
      at = hit + 1;
    }
    return std::string_view::npos;
  }
};

// The runs of single characters in a row that every match holds, from the concatenations that
// every match goes through (groups, repetitions of at least one, but no alternatives). Zero-width
// assertions do not break a run. The run whose rarest byte is rarest wins; longer on a tie.
std::optional<RequiredLiteral> required_literal(const Node& root, const std::vector<Ranges>& sets) {
  std::vector<std::string> runs;
  std::string run;
  auto flush = [&] {
    // A moved-from string has unspecified content, hence the clear after the move.
    if (!run.empty()) runs.push_back(std::move(run));
    run.clear();
  };
  // A generic lambda cannot name itself, so it receives itself as its first argument.
  auto walk = [&](auto& self, const Node& n) -> void {
    switch (n.kind) {
      case Node::Kind::Empty:
      case Node::Kind::Assert:
        return;
      case Node::Kind::Set: {
        // One range of one code point is a fixed character. Under the i flag a letter is a set of
        // at least two and ends the run, so case-insensitive patterns often yield short literals
        // or none.
        const Ranges& r = sets[n.set];
        if (r.size() == 1 && r[0].first == r[0].second) {
          base::append_utf8(run, static_cast<std::uint32_t>(r[0].first));
        } else {
          flush();
        }
        return;
      }
      case Node::Kind::Concat:
        for (const Node& c : n.children) self(self, c);
        // The run goes on through nested concatenations: a(bc)d gives abcd.
        return;
      case Node::Kind::Repeat:
        flush();
        // With a minimum of one the content occurs at least once and its runs count, but it may
        // repeat, so it joins neither neighbour: ab+c gives the runs a, b and c. With a minimum of
        // zero it gives nothing.
        if (n.min >= 1 && !n.children.empty()) self(self, n.children.front());
        flush();
        return;
      case Node::Kind::Alternate:
        if (n.children.size() == 1) {
          self(self, n.children.front());
        } else {
          // No single branch is sure to be taken, so the branches add no text and the run ends
          // here.
          flush();
        }
        return;
    }
  };
  walk(walk, root);
  flush();
  std::optional<RequiredLiteral> best;
  int best_freq = 0;
  for (std::string& text : runs) {
    std::size_t rare = 0;
    for (std::size_t i = 1; i < text.size(); ++i) {
      if (byte_frequency(static_cast<unsigned char>(text[i])) <
          byte_frequency(static_cast<unsigned char>(text[rare]))) {
        rare = i;
      }
    }
    const int freq = byte_frequency(static_cast<unsigned char>(text[rare]));
    // In return\s+x the rarest byte of return is u with 100, while x has 52, so the shorter run x
    // is chosen.
    if (!best || freq < best_freq || (freq == best_freq && text.size() > best->text.size())) {
      best_freq = freq;
      best = RequiredLiteral{std::move(text), rare};
    }
  }
  // Empty when no character is certain, as for \d+; find_line then searches without a literal.
  return best;
}

}  // namespace

// ---------------------------------------------------------------------------------------------

struct LineMatcher::Impl {
  // A compiled RE2 is constant and can serve several threads at once, so copies of a matcher share
  // it. The machine is copied in full, because each thread needs its own scratch lists.
  std::shared_ptr<const re2::RE2> re2;
  std::optional<Program> vm;  // only for patterns with Unicode word boundaries
  std::optional<RequiredLiteral> literal;

  // The first match of RE2 in `text`: its start, or npos.
  std::size_t re2_find(std::string_view text) const {
    re2::StringPiece input(text.data(), text.size());
    re2::StringPiece match;
    // Asks for one submatch, the whole match, because its start tells the line. An empty match has
    // a position too and counts as found.
    if (!re2->Match(input, 0, text.size(), re2::RE2::UNANCHORED, &match, 1)) {
      return std::string_view::npos;
    }
    return static_cast<std::size_t>(match.data() - text.data());
  }
};

// These members are defined here, where Impl is complete; unique_ptr needs the full type to delete
// it. A matcher that was moved from has no Impl and can only be assigned to or destroyed.
LineMatcher::LineMatcher(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
LineMatcher::LineMatcher(LineMatcher&&) noexcept = default;
LineMatcher& LineMatcher::operator=(LineMatcher&&) noexcept = default;
LineMatcher::~LineMatcher() = default;

// Meant for searching in several threads, one copy each: compiling is not repeated and no scratch
// state is shared.
LineMatcher LineMatcher::copy() const { return LineMatcher(std::make_unique<Impl>(*impl_)); }

// Parses once and derives everything else from the same tree and sets. Each failure comes back as
// an error text; a ParseError does not get past the catch below.
tl::expected<LineMatcher, std::string> LineMatcher::compile(std::string_view pattern,
                                                            bool ignore_case) {
  try {
    Parser parser(pattern, ignore_case);
    const Node root = parser.parse();
    // A depth equal to the limit is still accepted.
    if (root.depth > kRegexNestLimit) {
      return tl::unexpected(fmt::format("exceed the nest limit of {}", kRegexNestLimit));
    }
    // From here on the set numbers in the tree refer to this vector; it has to outlive the steps
    // below, which read both.
    const std::vector<Ranges> sets = parser.take_sets();
    auto impl = std::make_unique<Impl>();
    const std::string re2_text = Re2Writer(sets).write(root);
    re2::RE2::Options options;
    options.set_encoding(re2::RE2::Options::EncodingUTF8);
    // Errors are returned to the caller in the result, so RE2 need not write them to its log.
    options.set_log_errors(false);
    options.set_never_capture(true);
    // One budget covers both RE2's compiled program and the automaton states it caches while
    // searching, hence the sum of the two limits.
    options.set_max_mem(static_cast<int64_t>(kRegexSizeLimit + kRegexAutomatonLimit));
    impl->re2 = std::make_shared<const re2::RE2>(re2_text, options);
    if (!impl->re2->ok()) {
      // RE2's own size errors are reworded to match the ones thrown while the tree is written out,
      // so a pattern that is too large reads the same wherever it is noticed.
      if (impl->re2->error_code() == re2::RE2::ErrorPatternTooLarge ||
          impl->re2->error_code() == re2::RE2::ErrorRepeatSize) {
        return tl::unexpected(
            fmt::format("compiled regex exceeds size limit of {} bytes", kRegexSizeLimit));
      }
      return tl::unexpected(impl->re2->error());
    }
    if (static_cast<std::size_t>(impl->re2->ProgramSize()) * 16 > kRegexSizeLimit) {
      return tl::unexpected(
          fmt::format("compiled regex exceeds size limit of {} bytes", kRegexSizeLimit));
    }
    // Built just for patterns that need it; its absence is what lets find_line take the literal
    // path.
    if (parser.unicode_boundaries()) impl->vm.emplace(root, sets);
    impl->literal = required_literal(root, sets);
    return LineMatcher(std::move(impl));
  } catch (const ParseError& e) {
    return tl::unexpected(e.text);
  }
}

// Returns the offset in region at which the first matching line starts. from has to be the start
// of a line, because it is taken as one. A stopped search also gives npos, so a caller that needs
// the difference must ask its token.
std::size_t LineMatcher::find_line(std::string_view region, std::size_t from,
                                   const std::function<bool()>& stop) {
  constexpr std::size_t npos = std::string_view::npos;
  if (from >= region.size()) return npos;
  auto line_end = [&](std::size_t at) {
    // Gives the index of the line feed itself, or the region's size for a last line without one.
    const void* nl = std::memchr(region.data() + at, '\n', region.size() - at);
    return nl ? static_cast<std::size_t>(static_cast<const char*>(nl) - region.data())
              : region.size();
  };
  // RE2 over whole lines [begin, end), in pieces of about kSearchPiece bytes (whole lines each),
  // so that `stop` is asked between them; a match right at the end of a piece counts only for a
  // last line without a line feed. The line is the one the match starts in.
  auto search = [&](std::size_t begin, std::size_t end) -> std::size_t {
    for (std::size_t piece = begin; piece < end;) {
      std::size_t piece_end = end;
      if (end - piece > kSearchPiece) {
        // Extends the piece to the end of the line it would cut, so RE2 sees whole lines. Without
        // a further line feed the sum is one past the region, which the minimum corrects.
        piece_end = std::min(end, line_end(piece + kSearchPiece) + 1);
      }
      const std::size_t hit = impl_->re2_find(region.substr(piece, piece_end - piece));
      if (hit != npos) {
        std::size_t at = piece + hit;
        if (at == piece_end && region[piece_end - 1] == '\n') return npos;
        while (at > piece && region[at - 1] != '\n') --at;
        return at;
      }
      if (piece_end < end && stop && stop()) return npos;
      piece = piece_end;
    }
    return npos;
  };
  // Only the lines that hold the literal, each on its own.
  auto by_literal = [&](std::size_t begin, std::size_t end) -> std::size_t {
    // The view is cut at the end but starts at the region's beginning, so the positions found are
    // offsets in region.
    const std::string_view text = region.substr(0, end);
    std::size_t ask_at = begin + kSearchPiece;
    for (std::size_t at = begin; at < end;) {
      const std::size_t hit = impl_->literal->find(text, at);
      if (hit == npos) return npos;
      const void* nl = ::memrchr(region.data() + at, '\n', hit - at);
      // When no line feed lies between at and the hit, the line starts at at, which is a line
      // start on every round.
      const std::size_t start =
          nl ? static_cast<std::size_t>(static_cast<const char*>(nl) - region.data()) + 1 : at;
      const std::size_t stop_at = std::min(end, line_end(hit) + 1);
      // The literal is necessary but not sufficient, so RE2 decides on this one line. Leaving out
      // the neighbours keeps it from reporting a match of another line.
      if (impl_->re2_find(region.substr(start, stop_at - start)) != npos) return start;
      // Goes on after the whole line: a second hit of the literal in it could not change RE2's
      // answer.
      at = stop_at;
      if (at >= ask_at && at < end) {
        if (stop && stop()) return npos;
        ask_at = at + kSearchPiece;
      }
    }
    return npos;
  };
  if (!impl_->vm) {
    return impl_->literal ? by_literal(from, region.size()) : search(from, region.size());
  }
  // Runs of lines that are all ASCII go to RE2, each other line to the Pike VM.
  for (std::size_t at = from; at < region.size();) {
    // Gathers as many ASCII lines as follow one another, since one RE2 call over many lines costs
    // less than one for each.
    std::size_t run_end = at;
    while (run_end < region.size()) {
      const std::size_t end = line_end(run_end);
      if (!base::is_ascii(region.substr(run_end, end - run_end))) break;
      run_end = end == region.size() ? end : end + 1;
    }
    if (run_end > at) {
      if (const std::size_t hit = search(at, run_end); hit != npos) return hit;
    }
    if (run_end >= region.size()) break;
    const std::size_t end = line_end(run_end);
    // The line goes in without its line feed, so the machine sees its end right after the last
    // character, as $ and the boundaries need.
    const auto verdict = impl_->vm->run(region.substr(run_end, end - run_end), stop);
    if (!verdict) return npos;
    if (*verdict) return run_end;
    // Steps over the line feed, or ends the loop when the line was the last and had none.
    at = end == region.size() ? end : end + 1;
  }
  return npos;
}

// Takes one line without its line feed and chooses the engine as find_line does. With no stop
// function the machine runs to its answer, so value_or merely unwraps it.
bool LineMatcher::matches(std::string_view line) {
  if (impl_->vm && !base::is_ascii(line)) return impl_->vm->run(line, {}).value_or(false);
  return impl_->re2_find(line) != std::string_view::npos;
}

}  // namespace orvik::agent::tools
