#include "base/text.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <chrono>
#include <clocale>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <initializer_list>
#include <limits>
#include <optional>
#include <utility>
#include <vector>

#include "base/time.hpp"

namespace orvik::base {
namespace {

// U+1F600 (two UTF-16 units) and an e with a combining acute accent (two characters).
constexpr std::string_view kGrin = "\xF0\x9F\x98\x80";
const std::string kAGrinB = "a" + std::string(kGrin) + "b";
constexpr std::string_view kCombining = "e\xCC\x81x";

TEST(TextTest, Utf16LengthCountsUnits) {
  const std::pair<std::string_view, size_t> cases[] = {
      {"", 0},
      {"abc", 3},
      {"\xC3\xA9", 1},
      {kGrin, 2},
      {kAGrinB, 4},
      {kCombining, 3},
      {"\xFF", 1},
      {"\xE2\x82", 1},
      {"\xF0\x9F\x98", 1},
      {"\xED\xA0\x80", 3},  // a lone surrogate is three bad bytes
  };
  for (const auto& [text, units] : cases) EXPECT_EQ(utf16_len(text), units) << text;
}

TEST(TextTest, CutsNeverSplitACharacter) {
  struct Case {
    std::string_view text;
    size_t limit;
    std::string_view head;
    std::string_view tail;
  };
  const std::string two = std::string(kGrin) + std::string(kGrin);
  const Case cases[] = {
      {kAGrinB, 0, "", ""},
      {kAGrinB, 1, "a", "b"},
      {kAGrinB, 2, "a", std::string_view(kAGrinB).substr(1)},  // head 1 unit, tail 3 units
      {kAGrinB, 3, std::string_view(kAGrinB).substr(0, 5), std::string_view(kAGrinB).substr(1)},
      {kAGrinB, 4, kAGrinB, kAGrinB},
      {kAGrinB, 9, kAGrinB, kAGrinB},
      {two, 1, "", kGrin},
      {two, 3, kGrin, two},  // no 3-unit suffix exists: the shortest of at least 3 is all
      {kCombining, 1, "e", "x"},
      {kCombining, 2, "e\xCC\x81", "\xCC\x81x"},
      {"abc", 0, "", ""},
  };
  for (const auto& c : cases) {
    const std::string_view head = truncate_utf16(c.text, c.limit);
    const std::string_view tail = tail_utf16(c.text, c.limit);
    EXPECT_EQ(head, c.head) << c.text << " / " << c.limit;
    EXPECT_EQ(tail, c.tail) << c.text << " / " << c.limit;
    // Views into the given text.
    EXPECT_EQ(head.data(), c.text.data());
    EXPECT_EQ(tail.data() + tail.size(), c.text.data() + c.text.size());
  }
}

TEST(TextTest, TruncateMiddleMarkers) {
  struct Case {
    std::string text;
    size_t limit;
    std::string result;
  };
  const std::string grins = std::string(kGrin) + std::string(kGrin) + std::string(kGrin);
  const Case cases[] = {
      {"", 0, ""},
      {"abc", 3, "abc"},
      {"0123456789", 5, "01\n... [5 characters truncated] ...\n89"},
      {"abcdef", 5, "ab\n... [1 characters truncated] ...\nef"},
      {"abc", 0, "\n... [3 characters truncated] ...\n"},
      {"abc", 1, "\n... [2 characters truncated] ...\n"},
      // K stays L - N although the head loses a unit at the pair's cut.
      {grins, 3, "\n... [3 characters truncated] ...\n" + std::string(kGrin)},
      {grins, 4, std::string(kGrin) + "\n... [2 characters truncated] ...\n" + std::string(kGrin)},
  };
  for (const auto& c : cases) EXPECT_EQ(truncate_middle(c.text, c.limit), c.result) << c.text;
}

TEST(TextTest, FormatNumber) {
  struct Case {
    Json number;
    std::string text;
  };
  const Case cases[] = {
      {Json(std::numeric_limits<uint64_t>::max()), "18446744073709551615"},
      {Json(std::numeric_limits<int64_t>::min()), "-9223372036854775808"},
      {Json(-5), "-5"},
      {Json(0u), "0"},
      {Json(1.0), "1"},
      {Json(-0.0), "-0"},
      {Json(1e20), "100000000000000000000"},
      {Json(std::ldexp(1.0, 60)), "1152921504606846976"},  // exact, not shortest digits
      {Json(1e21), "1000000000000000000000"},
      {Json(0.1), "0.1"},
      {Json(2.5), "2.5"},
      {Json(-1.25), "-1.25"},
      {Json(1.5e-7), "0.00000015"},
      {Json(123456.789), "123456.789"},
      {Json(5e-324), "0." + std::string(323, '0') + "5"},
      {Json(1.7976931348623157e308), "17976931348623157" + std::string(292, '0')},
      {Json(std::nan("")), "NaN"},
      {Json(std::numeric_limits<double>::infinity()), "inf"},
      {Json(-std::numeric_limits<double>::infinity()), "-inf"},
      {Json("12"), ""},
  };
  for (const auto& c : cases) EXPECT_EQ(format_number(c.number), c.text) << c.number.dump();
  EXPECT_EQ(format_number(Json::parse("[7, -7, 7.0]")[2]), "7");
}

// The number forms of settings and tool arguments; the point is always ".", whatever locale the
// window toolkit set for the process.
TEST(TextTest, ParseDecimal) {
  const std::vector<std::pair<std::string, std::optional<double>>> cases = {
      {"1.5", 1.5},
      {"-2", -2.0},
      {"+.5", 0.5},
      {"7.", 7.0},
      {"1e3", 1000.0},
      {"2E-2", 0.02},
      {"1e400", HUGE_VAL},
      {"", std::nullopt},
      {".", std::nullopt},
      {"1e", std::nullopt},
      {"0x10", std::nullopt},
      {"1.5 ", std::nullopt},
      {"1,5", std::nullopt},
      {"nan(1)", std::nullopt},
      {"-InFinity", -HUGE_VAL},
      {"INF", HUGE_VAL}};
  for (const auto& [text, want] : cases) EXPECT_EQ(parse_decimal(text), want) << text;
  EXPECT_TRUE(std::isnan(parse_decimal("NaN").value()));
  // A decimal-comma locale when the machine has one.
  if (std::setlocale(LC_NUMERIC, "de_DE.UTF-8") != nullptr) {
    EXPECT_EQ(parse_decimal("1.5"), 1.5);
    std::setlocale(LC_NUMERIC, "C");
  }
}

TEST(TextTest, JsonValueToText) {
  const Json array = Json::parse(R"([1, [2, 3], null, "a", true])");
  const Json cases[][2] = {
      {array, "1,2,3,,a,true"},
      {Json::parse(R"({"a": 1})"), "[object Object]"},
      {Json::object(), "[object Object]"},
      {Json(nullptr), ""},
      {Json("text \"quoted\""), "text \"quoted\""},
      {Json(false), "false"},
      {Json(1.5), "1.5"},
      {Json::array(), ""},
      {Json::parse(R"([[], {}, [null, [false]]])"), ",[object Object],,false"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(json_value_to_text(&c[0]), c[1].get<std::string>()) << c[0].dump();
  }
  EXPECT_EQ(json_value_to_text(nullptr), "");
}

TEST(TextTest, TrimTextRemovesUnicodeWhiteSpaceAndBom) {
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"", ""},
      {"   ", ""},
      {" \t\n a b \r\n\v\f", "a b"},
      {"\xEF\xBB\xBF  x  \xE3\x80\x80", "x"},                  // U+FEFF, U+3000
      {"\xC2\xA0\xE2\x80\xA8y\xE2\x81\x9F", "y"},              // U+00A0, U+2028, U+205F
      {"\xC2\x85z\xE1\x9A\x80\xE2\x80\x8A\xE2\x80\xAF", "z"},  // U+0085, U+1680, U+200A, U+202F
      {"\xE2\x80\x8Bz", "\xE2\x80\x8Bz"},                      // U+200B is not white space
      {"\xE1\xA0\x8Ez", "\xE1\xA0\x8Ez"},                      // nor is U+180E
  };
  for (const auto& [text, trimmed] : cases) EXPECT_EQ(trim_text(text), trimmed) << text;
}

TEST(TextTest, UtcTimestampMillis) {
  const std::string now = utc_timestamp_millis();
  EXPECT_THAT(now, ::testing::MatchesRegex(
                       R"([0-9]{4}-[0-9]{2}-[0-9]{2}T[0-9]{2}:[0-9]{2}:[0-9]{2}\.[0-9]{3}Z)"));
  auto parsed = parse_rfc3339(now);
  ASSERT_TRUE(parsed.has_value());
  EXPECT_LT(std::chrono::abs(std::chrono::system_clock::now() - *parsed), std::chrono::minutes(1));
}

TEST(TextTest, PathForms) {
  struct Case {
    std::string_view path;
    std::string_view parent;
    std::string_view normal;
    std::string_view display;
  };
  const Case cases[] = {
      {"", "", "", ""},
      {"/", "/", "/", "/"},
      {"/work/src/main.rs", "/work/src", "/work/src/main.rs", "/work/src/main.rs"},
      {"main.rs", ".", "main.rs", "main.rs"},
      {"a/b/", "a", "a/b", "a/b/"},
      {"a//b", "a", "a/b", "a/b"},
      {"/a", "/", "/a", "/a"},
      {"./a", ".", "a", "a"},
      {"a/./b", "a", "a/b", "a/b"},
      {"a/b/..", "a/b", "a", "a"},
      {"/work/./src/../x/", "/work/./src/..", "/work/x", "/work/x/"},
      {"/work/../..", "/work/..", "/", "/"},
      {"../x", "..", "x", "x"},
      {"/..", "/", "/", "/"},
      {"//a//b/", "//a", "/a/b", "/a/b/"},
      {"a\\b", ".", "a\\b", "a\\b"},  // a backslash is part of a name here
  };
  for (const auto& c : cases) {
    EXPECT_EQ(parent_directory(c.path), c.parent) << c.path;
    EXPECT_EQ(normalize_path(c.path), c.normal) << c.path;
    EXPECT_EQ(display_path(c.path), c.display) << c.path;
  }
  EXPECT_EQ(display_path("/a\xFF/b/"), "/a\xEF\xBF\xBD/b/");
}

TEST(TextTest, SanitizeUtf8ReplacesMaximalSubparts) {
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"ok \xEF\xBF\xBD", "ok \xEF\xBF\xBD"},
      {"a\xFF"
       "b",
       "a\xEF\xBF\xBD"
       "b"},
      {"\xF0\x9F\x98", "\xEF\xBF\xBD"},
      {"\xED\xA0\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},
      {"\xC0\xAF", "\xEF\xBF\xBD\xEF\xBF\xBD"},
      {"\xF4\x90\x80\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},
  };
  for (const auto& [text, clean] : cases) EXPECT_EQ(sanitize_utf8(text), clean);
}

// Every two-byte text with a first byte from `first` up, and the three- and four-byte texts
// with those first two bytes and the `thirds` (and 0x7F, 0x80, 0xBF as fourth bytes) where the
// first byte starts a longer sequence.
std::vector<std::string> edge_texts(int first, std::initializer_list<int> thirds) {
  std::vector<std::string> texts;
  for (int a = first; a < 256; ++a) {
    for (int b = 0; b < 256; ++b) {
      texts.push_back({static_cast<char>(a), static_cast<char>(b)});
      if (a < 0xE0) continue;
      for (int c : thirds) {
        texts.push_back({static_cast<char>(a), static_cast<char>(b), static_cast<char>(c)});
        if (a < 0xF0) continue;
        for (int d : {0x7F, 0x80, 0xBF}) {
          texts.push_back({static_cast<char>(a), static_cast<char>(b), static_cast<char>(c),
                           static_cast<char>(d)});
        }
      }
    }
  }
  return texts;
}

// The table machine against the decoder of one sequence at a time, over every two-byte text and
// every lead byte with each second byte, placed where the sixteen-byte ASCII steps meet it.
TEST(TextTest, Utf8CheckAgreesWithTheSequenceDecoder) {
  auto reference = [](std::string_view s) {
    for (std::size_t i = 0; i < s.size();) {
      const Utf8Sequence c = utf8_sequence_at(s.substr(i));
      if (c.length == 0) return false;
      i += c.length;
    }
    return true;
  };
  const std::vector<std::string> texts = edge_texts(0, {0x7F, 0x80, 0xBF, 0xC0});
  for (const std::string& t : texts) {
    for (std::size_t pad : {0, 14, 16}) {
      const std::string s = std::string(pad, 'a') + t + std::string(pad, 'b');
      ASSERT_EQ(is_valid_utf8(s), reference(s)) << ::testing::PrintToString(s);
      ASSERT_EQ(scan_utf8(s).valid_up_to == s.size(), reference(s));
    }
  }
}

// The 32-byte check against the table machine: the texts of the test above, each placed across
// the edge of a block, at the end of the text (the padded last block) and inside a long text;
// then random texts of UTF-8's own bytes, so that faults meet every place in a block.
TEST(TextTest, FastUtf8CheckAgreesWithTheTable) {
  const std::vector<std::string> texts = edge_texts(0x80, {0x7F, 0x80, 0x9F, 0xA0, 0xBF, 0xC0});
  for (const std::string& t : texts) {
    for (std::size_t before : {0, 30, 31}) {
      for (std::size_t after : {0, 40}) {
        const std::string s = std::string(before + 64, 'a') + t + std::string(after, 'b');
        ASSERT_EQ(is_valid_utf8(s), is_valid_utf8_by_table(s)) << ::testing::PrintToString(s);
      }
    }
  }
  const char bytes[] = {'a',    '\x7f', '\x80', '\x8f', '\x90', '\xa0', '\xbf',
                        '\xc0', '\xc2', '\xdf', '\xe0', '\xe1', '\xed', '\xee',
                        '\xf0', '\xf3', '\xf4', '\xf5', '\xff'};
  std::uint32_t seed = 12345;
  auto next = [&seed] { return (seed = seed * 1664525u + 1013904223u) >> 8; };
  for (int round = 0; round < 20000; ++round) {
    std::string s(64 + next() % 200, 'x');
    // Mostly valid text, with a few bytes from the list anywhere.
    for (std::size_t i = 0; i + 4 <= s.size(); i += 4) {
      if (next() % 3 == 0) std::memcpy(&s[i], "\xf0\x9f\x99\x82", 4);
    }
    for (int k = next() % 3; k > 0; --k) s[next() % s.size()] = bytes[next() % sizeof bytes];
    ASSERT_EQ(is_valid_utf8(s), is_valid_utf8_by_table(s)) << ::testing::PrintToString(s);
  }
}

// Every needle and start agrees with std::string_view::find, across the 16- and 32-byte blocks:
// matches at the start, at the end, straddling blocks, near misses on the first or last byte only.
TEST(TextTest, FindBytesAgreesWithFind) {
  std::string text;
  for (int i = 0; i < 300; ++i) text += static_cast<char>("abcab\0xyz"[i % 9]);
  text += "needle";
  const std::vector<std::string> needles = {
      "",      "a",  "ab",     "abca",   "cabx",    "xyzabc", "needle",
      "eedle", "ne", "nXedle", "needlf", "needle!", "zab",    std::string("b\0x", 3)};
  for (const std::string& needle : needles) {
    for (std::size_t from = 0; from <= text.size() + 1; from += 7) {
      EXPECT_EQ(find_bytes(text, needle, from), std::string_view(text).find(needle, from))
          << "needle " << needle << " from " << from;
    }
  }
  EXPECT_EQ(find_bytes("abc", "abcd"), std::string_view::npos);
}

}  // namespace
}  // namespace orvik::base
