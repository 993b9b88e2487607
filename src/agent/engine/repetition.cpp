#include "agent/engine/repetition.hpp"

#include <unicode/locid.h>
#include <unicode/normalizer2.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>
#include <unicode/utf8.h>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include <algorithm>
#include <array>
#include <cstring>
#include <deque>

#include "base/text.hpp"

namespace orvik::agent::engine {

// normalize_for_repetition into a buffer that is reused between checks.
void normalize_for_repetition_into(std::string_view text, std::string& out);

namespace {

// Deepest token a check can look at: the largest candidate (512 tokens, 3 repeats) at its last
// offset (511). A window with at least this many tokens is judged by its last ones alone.
constexpr std::size_t kDeepestToken = 512 * 3 + 511;

struct Candidate {
  std::size_t period;
  std::size_t repeats;
};

enum class CharKind : unsigned char { Space, Word, Other };

constexpr std::array<CharKind, 128> make_ascii_kinds() {
  std::array<CharKind, 128> k{};
  for (int c = 0; c < 128; ++c) {
    if ((c >= 0x09 && c <= 0x0D) || c == 0x20) {
      k[c] = CharKind::Space;
    } else if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
               c == '_') {
      k[c] = CharKind::Word;
    } else {
      k[c] = CharKind::Other;
    }
  }
  return k;
}
constexpr std::array<CharKind, 128> kAsciiKinds = make_ascii_kinds();

CharKind kind_of(UChar32 c) {
  if (c >= 0 && c < 0x80) return kAsciiKinds[static_cast<std::size_t>(c)];
  if (c < 0) return CharKind::Other;  // an invalid byte
  if (u_isUWhiteSpace(c)) return CharKind::Space;
  if ((U_GET_GC_MASK(c) & (U_GC_L_MASK | U_GC_N_MASK)) != 0) return CharKind::Word;
  return CharKind::Other;
}

// Texts of word tokens, kept apart from their hashes: the candidate filter reads hashes only.
struct TokenText {
  const char* data;
  std::uint32_t size;
  bool alnum;  // holds a letter or a digit

  std::string_view view() const { return {data, size}; }
};

// A growing array of trivially copyable values that leaves new room uninitialized: tokens are
// written once, right after the room is made.
template <class T>
class PodArray {
 public:
  T* data() { return p_.get(); }
  const T* data() const { return p_.get(); }
  std::size_t size() const { return n_; }
  void reserve(std::size_t n) {
    if (n <= cap_) return;
    const std::size_t cap = std::max(n, 2 * cap_);
    auto q = std::make_unique_for_overwrite<T[]>(cap);
    if (n_ != 0) std::memcpy(q.get(), p_.get(), n_ * sizeof(T));
    p_ = std::move(q);
    cap_ = cap;
  }
  void resize(std::size_t n) {
    reserve(n);
    n_ = n;
  }
  void erase_front(std::size_t k) {
    if (k == 0) return;
    std::memmove(p_.get(), p_.get() + k, (n_ - k) * sizeof(T));
    n_ -= k;
  }
  void insert_front(const T* src, std::size_t k) {
    reserve(n_ + k);
    if (n_ != 0) std::memmove(p_.get() + k, p_.get(), n_ * sizeof(T));
    if (k != 0) std::memcpy(p_.get(), src, k * sizeof(T));
    n_ += k;
  }
  void clear() { n_ = 0; }

 private:
  std::unique_ptr<T[]> p_;
  std::size_t n_ = 0;
  std::size_t cap_ = 0;
};

// The tokens of a window in order, from `head` on (the front is dropped lazily).
struct TokenList {
  PodArray<std::uint64_t> hash;  // of the text: tokens are compared by hash first
  PodArray<TokenText> text;
  std::size_t head = 0;

  std::size_t end() const { return hash.size(); }
  std::size_t live() const { return hash.size() - head; }
  void resize(std::size_t n) {
    hash.resize(n);
    text.resize(n);
  }
  void compact() {
    hash.erase_front(head);
    text.erase_front(head);
    head = 0;
  }
  void clear() {
    hash.clear();
    text.clear();
    head = 0;
  }
};

// Normalized texts are followed by this many spaces, so that a 64-byte block or an 8-byte load
// that starts inside the text never reads past the buffer.
constexpr std::size_t kPad = 64;

// Only a quick filter before the exact text comparison: the length, the first eight bytes and
// the last eight, read a word at a time (`p` is followed by at least eight readable bytes).
std::uint64_t hash_of(const char* p, std::size_t n) {
  std::uint64_t a = 0, b = 0;
  std::memcpy(&a, p, 8);  // may read past the token; masked below
  a &= ~std::uint64_t{0} >> (64 - 8 * std::min<std::size_t>(n, 8));
  if (n > 8) std::memcpy(&b, p + n - 8, 8);
  std::uint64_t h = (a * 0x9E3779B97F4A7C15ull) ^ (b * 0xC2B2AE3D27D4EB4Full) ^ n;
  return h ^ (h >> 31);
}

// Masks of 64 ASCII bytes: bit j of `word` when byte j is in [A-Za-z0-9_], of `space` when it is
// white space. False when a byte of the block is not ASCII.
bool ascii_block_masks(const std::uint8_t* p, std::uint64_t& word, std::uint64_t& space) {
#if defined(__SSE2__)
  word = 0;
  space = 0;
  const __m128i k9 = _mm_set1_epi8(9), k4 = _mm_set1_epi8(4), kSp = _mm_set1_epi8(0x20);
  const __m128i ka = _mm_set1_epi8('a'), k25 = _mm_set1_epi8(25), k0 = _mm_set1_epi8('0');
  const __m128i kNine = _mm_set1_epi8(9), kUs = _mm_set1_epi8('_');
  auto at_most = [](__m128i x, __m128i limit) {  // unsigned x <= limit, per byte
    return _mm_cmpeq_epi8(_mm_min_epu8(x, limit), x);
  };
  for (int k = 0; k < 4; ++k) {
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 16 * k));
    if (_mm_movemask_epi8(v) != 0) return false;
    const __m128i sp = _mm_or_si128(_mm_cmpeq_epi8(v, kSp), at_most(_mm_sub_epi8(v, k9), k4));
    const __m128i letter = at_most(_mm_sub_epi8(_mm_or_si128(v, kSp), ka), k25);
    const __m128i digit = at_most(_mm_sub_epi8(v, k0), kNine);
    const __m128i w = _mm_or_si128(_mm_or_si128(letter, digit), _mm_cmpeq_epi8(v, kUs));
    word |= static_cast<std::uint64_t>(static_cast<std::uint16_t>(_mm_movemask_epi8(w)))
            << (16 * k);
    space |= static_cast<std::uint64_t>(static_cast<std::uint16_t>(_mm_movemask_epi8(sp)))
             << (16 * k);
  }
  return true;
#else
  word = 0;
  space = 0;
  for (int j = 0; j < 64; ++j) {
    if (p[j] >= 0x80) return false;
    const CharKind k = kAsciiKinds[p[j]];
    if (k == CharKind::Word) word |= std::uint64_t{1} << j;
    if (k == CharKind::Space) space |= std::uint64_t{1} << j;
  }
  return true;
#endif
}

// Token bounds in `s`: starts[k] and ends[k] (exclusive) of the k-th match of
// "[\p{L}\p{N}_]+|[^\s]", with kOtherToken set in starts[k] for a single-character match.
// 64 bytes at a time from masks while the text is ASCII, a character at a time elsewhere; a word
// may run across both.
constexpr std::uint32_t kOtherToken = std::uint32_t{1} << 31;

struct TokenScratch {
  std::unique_ptr<std::uint32_t[]> starts, ends;  // uninitialized; at most one token per byte
  std::size_t capacity = 0;

  void make_room(std::size_t n) {
    if (n <= capacity) return;
    capacity = std::max(n, 2 * capacity);
    starts.reset(new std::uint32_t[capacity]);
    ends.reset(new std::uint32_t[capacity]);
  }
};

// Returns the number of tokens of the `size` bytes at `s`, their bounds in scratch. The text is
// followed by kPad spaces: a block that runs past its end sees white space there.
std::size_t token_bounds(const char* s, std::size_t size, TokenScratch& scratch) {
  const auto* p = reinterpret_cast<const uint8_t*>(s);
  const auto n = static_cast<int32_t>(size);
  scratch.make_room(size + 1);
  std::uint32_t* st = scratch.starts.get();
  std::uint32_t* en = scratch.ends.get();
  std::size_t ns = 0, ne = 0;
  bool in_word = false;
  int32_t i = 0;
  while (i < n) {
    std::uint64_t word, space;
    if (ascii_block_masks(p + i, word, space)) {
      const std::uint64_t before = (word << 1) | (in_word ? 1 : 0);
      const std::uint64_t other = ~(word | space);
      // Every token starts at a word start or at an other character, and ends where a word
      // stops or one past an other character; starts and ends come out in the same order.
      std::uint64_t begin_bits = (word & ~before) | other;
      std::uint64_t end_bits = (~word & before) | (other << 1);
      std::uint64_t other_bits = other;
      const auto base = static_cast<std::uint32_t>(i);
      while (begin_bits != 0) {
        const auto j = static_cast<std::uint32_t>(__builtin_ctzll(begin_bits));
        st[ns++] = (base + j) | ((other_bits >> j) & 1 ? kOtherToken : 0);
        begin_bits &= begin_bits - 1;
      }
      while (end_bits != 0) {
        en[ne++] = base + static_cast<std::uint32_t>(__builtin_ctzll(end_bits));
        end_bits &= end_bits - 1;
      }
      // An other character in the last byte ends at the next block's first byte.
      if ((other >> 63) != 0) en[ne++] = base + 64;
      in_word = (word >> 63) != 0;
      i += 64;
      continue;
    }
    // A character at a time to the end of this block (or of the text).
    const int32_t stop = std::min(n, i + 64);
    while (i < stop) {
      const int32_t at = i;
      UChar32 c;
      CharKind k;
      if (p[i] < 0x80) {
        c = p[i++];
        k = kAsciiKinds[static_cast<std::size_t>(c)];
      } else {
        U8_NEXT(p, i, n, c);
        k = kind_of(c);
      }
      if (k == CharKind::Word) {
        if (!in_word) st[ns++] = static_cast<std::uint32_t>(at);
        in_word = true;
        continue;
      }
      if (in_word) en[ne++] = static_cast<std::uint32_t>(at);
      in_word = false;
      if (k == CharKind::Other) {
        st[ns++] = static_cast<std::uint32_t>(at) | kOtherToken;
        en[ne++] = static_cast<std::uint32_t>(i);
      }
    }
  }
  if (in_word) en[ne++] = static_cast<std::uint32_t>(n);
  return ns;
}

// A word token is alphanumeric unless it is made of underscores only: every other character
// of the word class is a letter or a digit.
bool word_has_alnum(const char* t, std::size_t n) {
  for (std::size_t i = 0; i < n; ++i) {
    if (t[i] != '_') return true;
  }
  return false;
}

// Appends the tokens of the `n` bytes at `s`, which are followed by kPad spaces.
void tokenize(const char* s, std::size_t n, TokenList& out, TokenScratch& scratch) {
  const std::size_t count = token_bounds(s, n, scratch);
  if (count == 0) return;
  const std::size_t at = out.end();
  out.resize(at + count);
  std::uint64_t* hash = out.hash.data() + at;
  TokenText* text = out.text.data() + at;
  const std::uint32_t* st = scratch.starts.get();
  const std::uint32_t* en = scratch.ends.get();
  for (std::size_t k = 0; k < count; ++k) {
    const std::uint32_t b = st[k] & ~kOtherToken;
    const std::uint32_t len = en[k] - b;
    const char* t = s + b;
    hash[k] = hash_of(t, len);
    text[k] = {t, len, (st[k] & kOtherToken) == 0 && word_has_alnum(t, len)};
  }
}

// Indexed by token number from the window's first kept token.
struct TokenView {
  const std::uint64_t* hash;
  const TokenText* text;

  bool same(std::size_t i, std::size_t j) const {
    return hash[i] == hash[j] && text[i].size == text[j].size &&
           std::memcmp(text[i].data, text[j].data, text[i].size) == 0;
  }
};

bool blocks_repeat(TokenView t, std::size_t s, std::size_t p, std::size_t r) {
  for (std::size_t k = 1; k < r; ++k) {
    const std::size_t b = s + k * p;
    for (std::size_t j = 0; j < p; ++j) {
      if (!t.same(b + j, s + j)) return false;
    }
  }
  return true;
}

// One candidate at every offset.
[[gnu::noinline]] std::optional<RepetitionMatch> try_candidate(TokenView t, std::size_t f,
                                                               std::size_t p, std::size_t r) {
  const std::size_t last_offset = std::min(p - 1, f - p * r);
  for (std::size_t h = 0; h <= last_offset; ++h) {
    const std::size_t s = f - h - p * r;
    // Equality first: it fails fast on ordinary text; the outcome is the same either way.
    if (!t.same(s, s + p) || !blocks_repeat(t, s, p, r)) continue;
    bool alnum = false;
    for (std::size_t j = 0; j < p && !alnum; ++j) alnum = t.text[s + j].alnum;
    if (!alnum) continue;
    std::string sample;
    for (std::size_t j = 0; j < std::min<std::size_t>(p, 24); ++j) {
      if (j > 0) sample += ' ';
      sample.append(t.text[s + j].view());
    }
    return RepetitionMatch{std::string(base::truncate_utf16(sample, 180)), p, r};
  }
  return std::nullopt;
}

// The check of `f` tokens; every token a candidate can look at lies among them (f is the
// window's count, or at least kDeepestToken).
//
// A run of r blocks of p tokens that ends at most p - 1 tokens before the end holds the tokens
// f - p, f - 2p, ..., f - rp at the same place of its r blocks. So a candidate for which these
// differ cannot succeed at any offset and is skipped after comparing their hashes; on ordinary
// text that leaves almost nothing to try, and the first success is the same as trying them all.
std::optional<RepetitionMatch> check_tokens(TokenView t, std::size_t f) {
  auto may = [&](std::size_t p, std::size_t r) {
    if (p * r > f) return false;
    for (std::size_t k = 1; k < r; ++k) {
      if (t.hash[f - k * p] != t.hash[f - (k + 1) * p]) return false;
    }
    return true;
  };
  // The candidates in their fixed order: short periods with many repeats, then every period
  // from 12 to 128 with three, then five large periods with three.
  constexpr Candidate kFirst[] = {{1, 12}, {2, 10}, {4, 7}, {8, 6}, {12, 5}, {16, 4}};
  for (const auto& [p, r] : kFirst) {
    if (may(p, r)) {
      if (auto m = try_candidate(t, f, p, r)) return m;
    }
  }
  // Periods 12 to 128 with three repeats: the filter of 64 periods at a time into a mask,
  // without a branch per period, then the few that pass in order.
  const std::size_t last = std::min<std::size_t>(f / 3, 128);
  for (std::size_t p0 = 12; p0 <= last; p0 += 64) {
    const std::size_t p1 = std::min(last, p0 + 63);
    std::uint64_t pass = 0;
    for (std::size_t p = p0; p <= p1; ++p) {
      const std::uint64_t a = t.hash[f - p], b = t.hash[f - 2 * p], c = t.hash[f - 3 * p];
      pass |= static_cast<std::uint64_t>((a == b) & (b == c)) << (p - p0);
    }
    for (; pass != 0; pass &= pass - 1) {
      const std::size_t p = p0 + static_cast<std::size_t>(__builtin_ctzll(pass));
      if (auto m = try_candidate(t, f, p, 3)) return m;
    }
  }
  for (std::size_t p : {160, 192, 256, 384, 512}) {
    if (may(p, 3)) {
      if (auto m = try_candidate(t, f, p, 3)) return m;
    }
  }
  return std::nullopt;
}

// Byte length of a White_Space character (the tokenizer's separator) starting at `i`, or 0.
std::size_t separator_at(std::string_view s, std::size_t i) {
  const auto b = static_cast<unsigned char>(s[i]);
  if (b < 0x80) return ((b >= 0x09 && b <= 0x0D) || b == 0x20) ? 1 : 0;
  if ((b & 0xC0) == 0x80) return 0;
  const auto* p = reinterpret_cast<const uint8_t*>(s.data());
  auto at = static_cast<int32_t>(i);
  UChar32 c;
  U8_NEXT(p, at, static_cast<int32_t>(s.size()), c);
  return (c >= 0 && u_isUWhiteSpace(c)) ? static_cast<std::size_t>(at) - i : 0;
}

// Last White_Space character that starts in [from, text.size()), or npos.
std::size_t last_separator(std::string_view text, std::size_t from) {
  for (std::size_t i = text.size(); i > from;) {
    --i;
    if ((static_cast<unsigned char>(text[i]) & 0xC0) == 0x80) continue;
    if (separator_at(text, i) != 0) return i;
  }
  return std::string_view::npos;
}

// Normalizes `region` into `norm` (followed by kPad spaces) and appends its tokens.
void tokenize_region(std::string_view region, std::string& norm, TokenList& out,
                     TokenScratch& scratch) {
  normalize_for_repetition_into(region, norm);
  const std::size_t n = norm.size();
  norm.append(kPad, ' ');
  tokenize(norm.data(), n, out, scratch);
}

}  // namespace

// Finished text is kept in segments of about this size.
constexpr std::size_t kSegmentBytes = 2048;

// One normalized, tokenized stretch of the window [begin, end) (absolute byte positions), which
// starts at a white-space character or where the window started when it was made.
struct RepetitionSegment {
  std::size_t begin = 0;
  std::size_t end = 0;
  std::string norm;  // never short: the padding keeps it on the heap, where tokens point
  std::size_t tokens = 0;
};

struct RepetitionTokenCache {
  std::deque<RepetitionSegment> segments;  // in order; never moved, so views into norm stay
  TokenList flat;                          // the segments' tokens, from flat.head on
  std::size_t cached_end = 0;              // absolute end of the last segment
  std::string tail_norm;
  TokenList scratch;
  TokenScratch bounds;
  std::vector<std::string> spare;  // buffers of dropped segments, for the next ones

  std::string take_buffer() {
    if (spare.empty()) return {};
    std::string s = std::move(spare.back());
    spare.pop_back();
    return s;
  }
  void pop_front() {
    flat.head += segments.front().tokens;
    if (spare.size() < 4) spare.push_back(std::move(segments.front().norm));
    segments.pop_front();
    if (flat.head > 4096 && flat.head * 2 > flat.end()) flat.compact();
  }
  void clear() {
    segments.clear();
    flat.clear();
  }
};

RepetitionDetector::RepetitionDetector() : cache_(std::make_unique<RepetitionTokenCache>()) {}
RepetitionDetector::~RepetitionDetector() = default;
RepetitionDetector::RepetitionDetector(RepetitionDetector&&) noexcept = default;
RepetitionDetector& RepetitionDetector::operator=(RepetitionDetector&&) noexcept = default;

namespace {

// The check of the window [w0, we) of `text` (absolute positions; text[i] is at erased + i),
// reusing the segments finished at earlier checks.
std::optional<RepetitionMatch> check_window(RepetitionTokenCache& c, std::string_view buffer,
                                            std::size_t erased, std::size_t w0) {
  const std::size_t we = erased + buffer.size();
  auto view = [&](std::size_t a, std::size_t b) { return buffer.substr(a - erased, b - a); };
  // Segments that slid out are dropped; the one the cut fell into is read again from the
  // window's start, as the whole window's normalization would read it.
  while (!c.segments.empty() && c.segments.front().end <= w0) c.pop_front();
  // When the segments after it hold the deepest token a check can look at, the cut one is
  // dropped instead: with that many tokens the outcome no longer depends on their count, and
  // they stay enough until the cut reaches the next segment, which is then read again itself.
  if (!c.segments.empty() && c.segments.front().begin < w0 &&
      c.flat.live() - c.segments.front().tokens >= kDeepestToken) {
    c.pop_front();
  }
  if (!c.segments.empty() && c.segments.front().begin < w0) {
    RepetitionSegment seg;
    seg.begin = w0;
    seg.end = c.segments.front().end;
    c.pop_front();
    seg.norm = c.take_buffer();
    c.scratch.clear();
    tokenize_region(view(seg.begin, seg.end), seg.norm, c.scratch, c.bounds);
    seg.tokens = c.scratch.end();
    c.segments.push_front(std::move(seg));
    // The tokens go in front of the others: into the dead prefix when it has room.
    const std::size_t k = c.scratch.end();
    if (k > 0 && k <= c.flat.head) {
      c.flat.head -= k;
      const auto at = static_cast<std::ptrdiff_t>(c.flat.head);
      std::memcpy(c.flat.hash.data() + at, c.scratch.hash.data(), k * sizeof(std::uint64_t));
      std::memcpy(c.flat.text.data() + at, c.scratch.text.data(), k * sizeof(TokenText));
    } else if (k > 0) {
      c.flat.compact();
      c.flat.hash.insert_front(c.scratch.hash.data(), k);
      c.flat.text.insert_front(c.scratch.text.data(), k);
    }
  }
  if (c.cached_end < w0) {
    c.clear();
    c.cached_end = w0;
  }
  // New text up to its last white-space character becomes finished segments, cut at white space
  // into stretches of about kSegmentBytes: when the window's front cuts one, it is read again.
  const std::size_t q = last_separator(view(c.cached_end, we), 0);
  const std::size_t stop = q == std::string_view::npos ? c.cached_end : c.cached_end + q;
  while (c.cached_end < stop) {
    std::size_t end = stop;
    if (stop - c.cached_end > 2 * kSegmentBytes) {
      const std::size_t s = last_separator(view(c.cached_end, c.cached_end + kSegmentBytes), 0);
      if (s != std::string_view::npos && s > 0) end = c.cached_end + s;
    }
    RepetitionSegment& added = c.segments.emplace_back();
    added.begin = c.cached_end;
    added.end = end;
    added.norm = c.take_buffer();
    const std::size_t before = c.flat.end();
    tokenize_region(view(added.begin, added.end), added.norm, c.flat, c.bounds);
    added.tokens = c.flat.end() - before;
    c.cached_end = end;
  }
  // The rest is provisional: its last word may still grow.
  const std::size_t kept = c.flat.end();
  if (c.cached_end < we) tokenize_region(view(c.cached_end, we), c.tail_norm, c.flat, c.bounds);
  const TokenView t{c.flat.hash.data() + c.flat.head, c.flat.text.data() + c.flat.head};
  auto found = check_tokens(t, c.flat.live());
  c.flat.resize(kept);
  return found;
}

}  // namespace

std::string normalize_for_repetition(std::string_view text) {
  std::string out;
  normalize_for_repetition_into(text, out);
  return out;
}

void normalize_for_repetition_into(std::string_view text, std::string& out) {
  if (base::is_ascii(text)) {
    out.resize(text.size());
    std::size_t i = 0;
    // Eight bytes at a time: a byte below 0x80 is upper case when adding 0x3F carries it into
    // the high bit and adding 0x25 does not; no sum carries into the next byte.
    for (; i + 8 <= text.size(); i += 8) {
      std::uint64_t w;
      std::memcpy(&w, text.data() + i, 8);
      const std::uint64_t upper =
          (w + 0x3F3F3F3F3F3F3F3Full) & ~(w + 0x2525252525252525ull) & 0x8080808080808080ull;
      w |= upper >> 2;
      std::memcpy(out.data() + i, &w, 8);
    }
    for (; i < text.size(); ++i) {
      const auto c = static_cast<unsigned char>(text[i]);
      out[i] = static_cast<char>(c + (static_cast<unsigned char>(c - 'A') < 26 ? 32 : 0));
    }
    return;
  }
  UErrorCode ec = U_ZERO_ERROR;
  const icu::Normalizer2* nfkc = icu::Normalizer2::getNFKCInstance(ec);
  icu::UnicodeString u = icu::UnicodeString::fromUTF8(
      icu::StringPiece(text.data(), static_cast<int32_t>(text.size())));
  icu::UnicodeString n = U_SUCCESS(ec) ? nfkc->normalize(u, ec) : u;
  if (U_FAILURE(ec)) n = u;
  n.toLower(icu::Locale::getRoot());
  out.clear();
  n.toUTF8String(out);
}

std::vector<std::string_view> word_tokens(std::string_view text) {
  std::string padded(text);
  padded.append(kPad, ' ');
  TokenList tokens;
  TokenScratch scratch;
  tokenize(padded.data(), text.size(), tokens, scratch);
  std::vector<std::string_view> out;
  out.reserve(tokens.end());
  for (std::size_t k = 0; k < tokens.end(); ++k) {
    const TokenText& t = tokens.text.data()[k];
    out.emplace_back(text.data() + (t.data - padded.data()), t.size);
  }
  return out;
}

std::optional<RepetitionMatch> find_repetition(std::string_view window) {
  RepetitionTokenCache cache;
  return check_window(cache, window, 0, 0);
}

std::optional<RepetitionMatch> detect_repetition(RepetitionDetector& d, std::string_view chunk) {
  if (chunk.empty()) return std::nullopt;
  const std::size_t units = base::utf16_len(chunk);
  d.buffer_.append(chunk);
  d.window_units_ += units;
  if (d.window_units_ > kRepetitionWindowUnits) {
    // What tail_utf16 keeps, found from the front: drop whole characters while they fit in the
    // excess (the window holds text decoded from JSON, so it is well-formed UTF-8).
    const std::size_t excess = d.window_units_ - kRepetitionWindowUnits;
    std::size_t dropped = 0, i = d.start_;
    // ASCII eight bytes at a time: one unit per byte.
    while (i + 8 <= d.buffer_.size() && dropped + 8 <= excess) {
      std::uint64_t w;
      std::memcpy(&w, d.buffer_.data() + i, 8);
      if ((w & 0x8080808080808080ull) != 0) break;
      dropped += 8;
      i += 8;
    }
    while (i < d.buffer_.size()) {
      const auto b = static_cast<unsigned char>(d.buffer_[i]);
      const std::size_t len = b < 0x80 ? 1 : b < 0xE0 ? 2 : b < 0xF0 ? 3 : 4;
      const std::size_t width = len == 4 ? 2 : 1;
      if (dropped + width > excess) break;
      dropped += width;
      i += len;
    }
    d.start_ = std::min(i, d.buffer_.size());
    d.window_units_ -= dropped;
    // The dropped front is given back only now and then, not at every chunk.
    if (d.start_ > (std::size_t{1} << 16) && d.start_ * 2 > d.buffer_.size()) {
      d.buffer_.erase(0, d.start_);
      d.erased_ += d.start_;
      d.start_ = 0;
    }
  }
  d.units_since_check_ += units;
  if (d.units_since_check_ < kRepetitionCheckEveryUnits) return std::nullopt;
  d.units_since_check_ = 0;
  return check_window(*d.cache_, d.buffer_, d.erased_, d.erased_ + d.start_);
}

}  // namespace orvik::agent::engine
