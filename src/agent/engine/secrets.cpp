#include "agent/engine/secrets.hpp"

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <initializer_list>
#include <vector>

#include "agent/common/regex.hpp"
#include "agent/engine/long_text.hpp"
#include "base/log.hpp"
#include "base/text.hpp"

namespace orvik::agent::engine {

namespace {

using common::Captures;
using common::Regex;

// A begin line with any key type and the nearest end line of the same form.
constexpr std::string_view kPrivateKeyBlock =
    R"(-----BEGIN [A-Z0-9 ]*PRIVATE KEY-----(?s:.*?)-----END [A-Z0-9 ]*PRIVATE KEY-----)";
// "eyJ" is how the base64url form of every '{"<letter>' header starts.
constexpr std::string_view kJsonWebToken =
    R"((?-u:\b)eyJ[A-Za-z0-9_-]{10,}\.[A-Za-z0-9_-]{10,}\.[A-Za-z0-9_-]{10,}(?-u:\b))";
// Provider API keys, GitHub classic and fine-grained tokens, AWS access key ids, Slack tokens.
constexpr std::string_view kVendorToken =
    R"((?-u:\b)(?:sk-[A-Za-z0-9_-]{20,}|ghp_[A-Za-z0-9]{30,}|github_pat_[A-Za-z0-9_]{30,})"
    R"(|AKIA[A-Z0-9]{16}|xox[abprs]-[A-Za-z0-9-]{20,})(?-u:\b))";
// Variables whose name says they hold a secret (GITHUB_TOKEN, DB_PASSWORD, SECRET_KEY,
// PGPASSWORD, and the credentials-file form aws_secret_access_key): the generic assignment
// pattern misses them because "_" is a word character, yet they are the most common way a secret
// shows up in command output. The name is all upper case or all lower case; names that only
// start like one (DB_PASSWORD_FILE, MAX_TOKENS, TOKENIZER_PATH) are not secrets.
constexpr std::string_view kSecretName =
    R"([A-Z][A-Z0-9]*(?:_[A-Z0-9]+)*_(?:TOKEN|SECRET|PASSWORD|PASSWD|API_KEY|APIKEY|ACCESS_KEY)"
    R"(|CREDENTIALS?)|(?:[A-Z][A-Z0-9]*(?:_[A-Z0-9]+)*_)?(?:SECRET|PRIVATE)_KEY)"
    R"(|[A-Z][A-Z0-9_]*(?:PASSWORD|PASSWD))";
constexpr std::string_view kSecretValue =
    R"((\s*[:=]\s*)(?:'[^\s'";,]{8,}'|"[^\s'";,]{8,}"|[^\s'";,]{8,}))";

std::string secret_variable_pattern() {
  std::string lower(kSecretName);
  for (char& c : lower) c = static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
  return "(?-u:\\b)((?:" + std::string(kSecretName) + ")|(?:" + lower + "))(?-u:\\b)" +
         std::string(kSecretValue);
}

struct Patterns {
  Regex private_key;
  Regex jwt;
  Regex vendor;
  Regex variable;
};

Regex must_compile(std::string_view pattern) {
  auto r = Regex::compile(pattern);
  if (!r) {
    base::log::error("redaction", r.error());
    std::abort();  // a constant pattern: a programming error
  }
  return std::move(*r);
}

const Patterns& patterns() {
  static const Patterns p{must_compile(kPrivateKeyBlock), must_compile(kJsonWebToken),
                          must_compile(kVendorToken), must_compile(secret_variable_pattern())};
  return p;
}

// ---- where matches can start ----
//
// Each pattern begins with a fixed literal or with a word whose start can be found from a
// literal it must hold. A finder returns the next position at or after `from` where a match can
// start, or npos; the pattern is then tried anchored there alone. Since no match starts
// anywhere else, the matches found this way are exactly those of a full search, left to right.

constexpr std::size_t npos = std::string_view::npos;

bool ascii_word(unsigned char b) {
  return (b >= 'a' && b <= 'z') || (b >= 'A' && b <= 'Z') || (b >= '0' && b <= '9') || b == '_';
}

// An ASCII word boundary before `i`, where `i` starts a word character (PCRE2's \b without
// Unicode properties: bytes above 127 are not word characters).
bool boundary_before(std::string_view t, std::size_t i) {
  return i == 0 || !ascii_word(static_cast<unsigned char>(t[i - 1]));
}

std::size_t find_literal(std::string_view t, std::string_view lit, std::size_t from) {
  if (from >= t.size()) return npos;
  return base::find_bytes(t, lit, from);
}

// The next occurrence of any of a few literals, each searched for again only once passed.
class LiteralCursor {
 public:
  explicit LiteralCursor(std::initializer_list<std::string_view> literals) {
    for (auto l : literals) slots_.push_back({l, 0, false});
  }
  std::size_t next(std::string_view t, std::size_t from) {
    std::size_t best = npos;
    for (auto& s : slots_) {
      if (!s.known || (s.at != npos && s.at < from)) {
        s.at = find_literal(t, s.literal, from);
        s.known = true;
      }
      best = std::min(best, s.at);
    }
    return best;
  }

 private:
  struct Slot {
    std::string_view literal;
    std::size_t at;
    bool known;
  };
  std::vector<Slot> slots_;
};

// Literals that start a word: the next one with a word boundary before it.
class WordStartFinder {
 public:
  explicit WordStartFinder(std::initializer_list<std::string_view> literals) : cursor_(literals) {}
  std::size_t operator()(std::string_view t, std::size_t from) {
    for (;;) {
      const std::size_t q = cursor_.next(t, from);
      if (q == npos || boundary_before(t, q)) return q;
      from = q + 1;
    }
  }

 private:
  LiteralCursor cursor_;
};

// The key words of the generic assignment, case-insensitive: api..., access..., auth...,
// secret, passw..., credential. Their first two letters are tested; under PCRE2's caseless UTF
// matching the only non-ASCII form of those letters is U+017F for "s" (U+212A for "k" comes
// later in a word), so a word starting with it is a candidate too.
// Whether a match can start at `i` (i + 1 < t.size()).
bool assignment_key_at(std::string_view t, std::size_t i) {
  auto lower = [](unsigned char c) { return static_cast<unsigned char>(c | 0x20); };
  const auto b = static_cast<unsigned char>(t[i]);
  const unsigned char c = lower(b);
  const unsigned char d = lower(static_cast<unsigned char>(t[i + 1]));
  bool start = false;
  if (c == 'a') {
    start = d == 'p' || d == 'c' || d == 'u';
  } else if (c == 'p') {
    start = d == 'a';
  } else if (c == 'c') {
    start = d == 'r';
  } else if (c == 's') {
    start = d == 'e';
  } else if (b == 0xC5 && static_cast<unsigned char>(t[i + 1]) == 0xBF) {  // U+017F
    // Not a word character itself: the boundary before it needs a word character there.
    return i + 2 < t.size() && lower(static_cast<unsigned char>(t[i + 2])) == 'e' && i > 0 &&
           ascii_word(static_cast<unsigned char>(t[i - 1]));
  }
  // (b | 0x20) names one of these letters only for its two ASCII cases.
  return start && boundary_before(t, i);
}

std::size_t next_assignment_key(std::string_view t, std::size_t from) {
  const std::size_t n = t.size();
  std::size_t i = from;
#if defined(__SSE2__)
  // Sixteen places at a time: the pairs of letters that can start a key word (and the two bytes
  // of U+017F), each then judged as one place alone.
  const char* s = t.data();
  const __m128i case_bit = _mm_set1_epi8(0x20);
  auto eq = [](__m128i v, char c) { return _mm_cmpeq_epi8(v, _mm_set1_epi8(c)); };
  for (; i + 17 <= n; i += 16) {
    const __m128i raw0 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(s + i));
    const __m128i raw1 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(s + i + 1));
    const __m128i c = _mm_or_si128(raw0, case_bit);
    const __m128i d = _mm_or_si128(raw1, case_bit);
    __m128i hit =
        _mm_and_si128(eq(c, 'a'), _mm_or_si128(_mm_or_si128(eq(d, 'p'), eq(d, 'c')), eq(d, 'u')));
    hit = _mm_or_si128(hit, _mm_and_si128(eq(c, 'p'), eq(d, 'a')));
    hit = _mm_or_si128(hit, _mm_and_si128(eq(c, 'c'), eq(d, 'r')));
    hit = _mm_or_si128(hit, _mm_and_si128(eq(c, 's'), eq(d, 'e')));
    hit = _mm_or_si128(hit, _mm_and_si128(eq(raw0, '\xC5'), eq(raw1, '\xBF')));
    for (auto mask = static_cast<unsigned>(_mm_movemask_epi8(hit)); mask != 0; mask &= mask - 1) {
      const std::size_t at = i + static_cast<std::size_t>(__builtin_ctz(mask));
      if (assignment_key_at(t, at)) return at;
    }
  }
#endif
  for (; i + 1 < n; ++i) {
    if (assignment_key_at(t, i)) return i;
  }
  return npos;
}

// Secret variables: every match holds one of a few literals ("_" before a suffix word, or
// PASSW glued to the name), and starts where the ASCII word around it starts, since the name is
// a run of ASCII word characters behind an ASCII word boundary.
class VariableStartFinder {
 public:
  std::size_t operator()(std::string_view t, std::size_t from) {
    std::size_t at = from;
    for (;;) {
      const std::size_t q = next_candidate(t, at);
      if (q == npos) return npos;
      at = q + 1;
      // Walk back over the word, reusing the last walk when it lies inside the same word.
      std::size_t b = q;
      while (b > 0 && ascii_word(static_cast<unsigned char>(t[b - 1]))) {
        if (have_last_ && b - 1 == last_q_) {
          b = last_b_;
          break;
        }
        --b;
      }
      last_q_ = q;
      last_b_ = b;
      have_last_ = true;
      const auto first = static_cast<unsigned char>(t[b] | 0x20);
      if (b >= from && first >= 'a' && first <= 'z') return b;
    }
  }

 private:
  // The next "_" followed by a suffix word, or the next PASSW, in either case.
  std::size_t next_candidate(std::string_view t, std::size_t from) {
    static constexpr std::string_view kSuffixes[] = {"TOKEN", "SECRET", "API", "KEY", "CREDENTIAL",
                                                     "token", "secret", "api", "key", "credential"};
    const std::size_t glued = passw_.next(t, from);
    for (std::size_t at = from; at < glued && at < t.size();) {
      const void* u = std::memchr(t.data() + at, '_', std::min(glued, t.size()) - at);
      if (u == nullptr) break;
      const std::size_t q = static_cast<const char*>(u) - t.data();
      const std::string_view rest = t.substr(q + 1);
      for (auto suffix : kSuffixes) {
        if (rest.starts_with(suffix)) return q;
      }
      at = q + 1;
    }
    return glued;
  }

  LiteralCursor passw_{"PASSW", "passw"};
  std::size_t last_q_ = 0, last_b_ = 0;
  bool have_last_ = false;
};

// The end of a PEM private-key boundary label starting at `at` (just after "-----BEGIN " or
// "-----END "): upper-case letters, digits and spaces ending in "PRIVATE KEY", then "-----".
// npos when there is none.
std::size_t private_key_label_end(std::string_view t, std::size_t at) {
  std::size_t i = at;
  while (i < t.size()) {
    const char c = t[i];
    if (!((c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == ' ')) break;
    ++i;
  }
  if (!t.substr(at, i - at).ends_with("PRIVATE KEY") || t.substr(i, 5) != "-----") return npos;
  return i + 5;
}

// The private-key blocks, found without the regex: a begin boundary and the nearest end boundary
// after it. Linear in the text, however long a block is or how many begin lines it holds: each
// boundary is looked at once, and once a begin boundary has no end boundary after it, no later
// one can have one either, so the search stops there.
std::vector<Captures> private_key_blocks(std::string_view t) {
  constexpr std::string_view kBegin = "-----BEGIN ", kEnd = "-----END ";
  std::vector<Captures> all;
  std::size_t at = 0;
  for (;;) {
    const std::size_t begin = find_literal(t, kBegin, at);
    if (begin == npos) break;
    const std::size_t body = private_key_label_end(t, begin + kBegin.size());
    if (body == npos) {
      at = begin + 1;
      continue;
    }
    std::size_t end = npos;
    for (std::size_t e = find_literal(t, kEnd, body); e != npos && end == npos;
         e = find_literal(t, kEnd, e + 1)) {
      end = private_key_label_end(t, e + kEnd.size());
    }
    if (end == npos) break;
    Captures whole;
    whole.groups.emplace_back(std::pair(begin, end));
    all.push_back(std::move(whole));
    at = end;
  }
  return all;
}

// Every match of `pattern`, left to right, trying only where `next` says a match can start.
// After an attempt at q finds nothing, the search goes on at resume(text, q): q + 1, or further
// where a pass knows that no match can start in between.
struct NextByte {
  std::size_t operator()(std::string_view, std::size_t q) const { return q + 1; }
};

// Each match is handed to `take` as it is found, so that a text with many matches holds only
// what each leaves behind (an edit), never all its captures at once.
template <class Next, class Take, class Resume = NextByte>
common::MatchResult<void> find_all_from(const Regex& pattern, std::string_view text, Next&& next,
                                        Take&& take, Resume resume = {}) {
  std::size_t at = 0;
  while (at < text.size()) {
    const std::size_t q = next(text, at);
    if (q == npos) break;
    auto m = pattern.match_at(text, q);
    if (!m) return tl::unexpected(m.error());
    if (*m) {
      at = (*m)->end() > q ? (*m)->end() : q + 1;
      take(**m);
    } else {
      at = resume(text, q);
    }
  }
  return {};
}

bool base64url_char(unsigned char c) { return ascii_word(c) || c == '-'; }

// A token's first part runs from "eyJ" to the first character outside the base64url alphabet,
// which must be its dot. When the attempt at q fails, one at a later "eyJ" inside the same run
// would end that part at the same place, with the same rest and a shorter first part, and fail
// as well: the search goes on after the run. Without this, a run of "eyJ-eyJ-..." costs time
// quadratic in its length.
std::size_t after_jwt_run(std::string_view t, std::size_t q) {
  std::size_t i = q + 3;
  while (i < t.size() && base64url_char(static_cast<unsigned char>(t[i]))) ++i;
  return i;
}

enum class Pass { PrivateKey, Jwt, Vendor, Assignment, Variable };

// Byte ranges of the text to replace by the marker, in order and disjoint.
using Edits = std::vector<std::pair<std::size_t, std::size_t>>;

// The edits of one pass: whole matches, or for the assignment passes the values (after group
// 2), except where an earlier pass already put the marker in their place.
common::MatchResult<Edits> find_edits(Pass pass, const Regex& pattern, std::string_view text,
                                      bool prefilter) {
  Edits edits;
  const bool values = pass == Pass::Assignment || pass == Pass::Variable;
  auto take = [&](const Captures& m) {
    if (!values) {
      edits.emplace_back(m.start(), m.end());
      return;
    }
    const std::size_t value_start = m.groups[2]->second;
    if (text.substr(value_start, REDACTION_MARKER.size()) == REDACTION_MARKER) return;
    edits.emplace_back(value_start, m.end());
  };
  auto take_all = [&](const std::vector<Captures>& all) -> common::MatchResult<Edits> {
    for (const Captures& m : all) take(m);
    return std::move(edits);
  };
  common::MatchResult<void> done;
  if (!prefilter) {
    auto all = pattern.find_all(text);
    if (!all) return tl::unexpected(all.error());
    return take_all(*all);
  }
  switch (pass) {
    case Pass::PrivateKey:
      return take_all(private_key_blocks(text));
    case Pass::Jwt:
      done = find_all_from(pattern, text, WordStartFinder{"eyJ"}, take, after_jwt_run);
      break;
    case Pass::Vendor:
      done = find_all_from(pattern, text,
                           WordStartFinder{"sk-", "ghp_", "github_pat_", "AKIA", "xox"}, take);
      break;
    case Pass::Assignment:
      done = find_all_from(pattern, text, next_assignment_key, take);
      break;
    case Pass::Variable:
      done = find_all_from(pattern, text, VariableStartFinder{}, take);
      break;
  }
  if (!done) return tl::unexpected(done.error());
  return edits;
}

// Replaces every range of `edits` by the marker. When no replacement is longer than what it
// replaces, the text is rewritten in place (no new memory); otherwise it is written into
// `other`, and the two are swapped, unless it fits into the room `text` has. That copy goes in
// slices: each slice of `other` is made
// present just before it is written and the pages of `text` behind the copy are given back, so
// that a long text is never held twice. False when there is nothing to replace.
bool apply_edits(std::string& text, std::string& other, const Edits& edits) {
  if (edits.empty()) return false;
  const std::size_t m = REDACTION_MARKER.size();
  bool grows = false;
  std::size_t removed = 0;
  for (const auto& [from, to] : edits) {
    grows = grows || to - from < m;
    removed += to - from;
  }
  if (!grows) {
    char* base = text.data();
    std::size_t w = edits.front().first;
    for (std::size_t i = 0; i < edits.size(); ++i) {
      std::memcpy(base + w, REDACTION_MARKER.data(), m);
      w += m;
      const std::size_t from = edits[i].second;
      const std::size_t to = i + 1 < edits.size() ? edits[i + 1].first : text.size();
      std::memmove(base + w, base + from, to - from);
      w += to - from;
    }
    text.resize(w);
    return true;
  }
  const std::size_t size = text.size() - removed + edits.size() * m;
  // In place from the back when the text has the room, and no edit would be written over text
  // not yet moved: that holds when every run of edits from the first grows the text, or keeps
  // its size. Only the pages of the growth are new.
  bool fits = size <= text.capacity();
  std::ptrdiff_t grown = 0;
  for (std::size_t i = 0; fits && i < edits.size(); ++i) {
    grown += static_cast<std::ptrdiff_t>(m) -
             static_cast<std::ptrdiff_t>(edits[i].second - edits[i].first);
    fits = grown >= 0;
  }
  if (fits) {
    std::size_t read_end = text.size();
    text.resize(size);
    char* base = text.data();
    std::size_t w = size;
    for (auto it = edits.rbegin(); it != edits.rend(); ++it) {
      const std::size_t tail = read_end - it->second;
      w -= tail;
      std::memmove(base + w, base + it->second, tail);
      w -= m;
      std::memcpy(base + w, REDACTION_MARKER.data(), m);
      read_end = it->first;
    }
    return true;
  }
  constexpr std::size_t kSlice = std::size_t{1} << 20;
  const bool large = size >= kSlice;
  other.clear();
  other.reserve(size);
  std::size_t present = 0, released = 0, at = 0;
  auto make_room = [&](std::size_t n) {
    if (!large || other.size() + n <= present) return;
    const std::size_t upto = std::min(other.capacity(), other.size() + n + kSlice);
    make_present(other.data() + present, upto - present);
    present = upto;
  };
  auto copy_to = [&](std::size_t upto) {
    while (at < upto) {
      const std::size_t n = std::min(upto - at, kSlice);
      make_room(n);
      other.append(text, at, n);
      at += n;
      if (large && at - released >= kSlice) {
        release_pages(text.data() + released, at - released);
        released = at;
      }
    }
  };
  for (const auto& [from, to] : edits) {
    copy_to(from);
    make_room(m);
    other.append(REDACTION_MARKER);
    at = to;
  }
  copy_to(text.size());
  text.swap(other);
  return true;
}

std::string redact(std::string text, bool prefilter) {
  if (!base::is_valid_utf8(text)) text = base::sanitize_utf8(text);
  const Patterns& p = patterns();
  const Regex& assignment = common::fixed_regex(common::FixedPattern::SecretAssignment);
  // A pass that grows the text writes into the other buffer and the two are swapped, so a long
  // output is allocated at most twice, and never held twice (see apply_edits).
  std::string other;
  // A pass whose search cannot finish could be hiding a secret anywhere: the whole text is
  // withheld.
  for (auto [pass, regex] :
       {std::pair{Pass::PrivateKey, &p.private_key}, std::pair{Pass::Jwt, &p.jwt},
        std::pair{Pass::Vendor, &p.vendor}, std::pair{Pass::Assignment, &assignment},
        std::pair{Pass::Variable, &p.variable}}) {
    auto edits = find_edits(pass, *regex, text, prefilter);
    if (!edits) return std::string(REDACTION_MARKER);
    apply_edits(text, other, *edits);
  }
  return text;
}

}  // namespace

std::string redact_secrets(std::string text) { return redact(std::move(text), true); }

std::string redact_secrets_without_prefilter(std::string text) {
  return redact(std::move(text), false);
}

}  // namespace orvik::agent::engine
