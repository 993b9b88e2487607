// check_json must say yes and no exactly where parse_json does, with the same text.
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "base/digit_masks.hpp"
#include "base/json.hpp"

namespace {

using orvik::base::check_json;
using orvik::base::parse_json;

std::string nested_in(int depth, std::string_view inner = "") {
  return std::string(static_cast<std::size_t>(depth), '[') + std::string(inner) +
         std::string(static_cast<std::size_t>(depth), ']');
}

std::vector<std::string> documents() {
  std::vector<std::string> docs = {
      // Accepted.
      "{}",
      "[]",
      "null",
      "true",
      "false",
      "0",
      "-0",
      "1.5",
      "-1e-3",
      "1E+2",
      "\"\"",
      " \t\r\n{\"a\": [1, 2, {\"b\": null}]}\n",
      R"({"a":1,"a":2})",
      R"({"a":{"x":1},"a":[]})",
      "18446744073709551615",
      "18446744073709551616",
      "-9223372036854775808",
      "-9223372036854775809",
      "1e-400",
      "123456789012345678901234567890",
      R"("\u00e9\ud83d\ude00\n\t\"\\\/")",
      "\"h\xc3\xa9llo\"",
      R"({"k\u0065y": "v"})",
      // Refused: structure.
      "",
      "   ",
      "{",
      "[",
      "[1,",
      "[1,]",
      "{\"a\":1,}",
      "{\"a\"}",
      "{\"a\" 1}",
      "{1:2}",
      "[1 2]",
      "{\"a\":1 \"b\":2}",
      "]",
      "}",
      "[1]]",
      "{} {}",
      "1 x",
      "nul",
      "nulx",
      "tru",
      "fals",
      "\xef\xbb\xbf{}",
      "{}\xef\xbb\xbf",
      // Refused: numbers.
      "-",
      "01",
      "-01",
      "1.",
      "1.e5",
      ".5",
      "1e",
      "1e+",
      "-x",
      "+1",
      "1e400",
      "-1e400",
      "0x10",
      "Infinity",
      "NaN",
      // Refused: strings.
      "\"abc",
      "\"a\\",
      "\"\\x\"",
      "\"\\u12\"",
      "\"\\u12g4\"",
      "\"\\ud800\"",
      "\"\\udc00\"",
      "\"\\ud800\\u0041\"",
      "\"\\ud800x\"",
      "\"\x01\"",
      "\"tab\there\"",
      "\"\xff\"",
      "\"\xc3\"",
      "\"\xed\xa0\x80\"",
      "'a'",
      // Positions on later lines.
      "{\n  \"a\": 1,\n  \"b\": [1,\n 2,, 3]\n}",
      "[\n\n  tru\n]",
      "{\n\"a\":\n\"x\n\"}",
      // Depth: 128 levels are fine, one more is refused where it opens.
      nested_in(128),
      nested_in(129),
      nested_in(200),
      "{\"a\":" + nested_in(128) + "}",
      "[1," + nested_in(127, "{\"x\":{}}") + "]",
      "{\"a\":1,\"a\":" + nested_in(130) + "}",
      // A syntax error after a container too deep still wins, as it does when parsing.
      nested_in(129).substr(0, 250) + ",",
      "[" + nested_in(128) + ",]",
  };
  // Long arrays of byte values, read by whole runs of bytes: each form at every alignment, in
  // the middle and at the end.
  std::string tail;
  for (int i = 0; i < 100; ++i) tail += std::to_string((i * 37) % 256) + ",";
  for (int shift = 0; shift < 64; ++shift) {
    const std::string head = "[" + std::string(static_cast<std::size_t>(shift), '1') + ",";
    for (const char* form :
         {"7,", "0,", "256,", "1000,", "12345678901234567890,", "01,", ",", "-1,", "1.0,", "1e3,",
          "1 ,", "1, ", "1,\n ", "\"a\",", "[1,2],", "{\"a\":1},", "00,"}) {
      docs.push_back(head + tail + form + tail + "1]");
      docs.push_back("{\"content\":" + head + tail + form + "1]}");
    }
    docs.push_back(head + tail + "]");
    docs.push_back(head + tail);
  }
  return docs;
}

TEST(CheckJson, AgreesWithParseJsonOnEveryDocument) {
  for (const std::string& doc : documents()) {
    auto parsed = parse_json(doc);
    auto checked = check_json(doc);
    ASSERT_EQ(bool(checked), bool(parsed)) << doc << " -> " << (parsed ? "" : parsed.error());
    if (!parsed) {
      EXPECT_EQ(checked.error(), parsed.error()) << doc;
    }
  }
}

TEST(CheckJson, NamesTheFaultAndItsPlace) {
  EXPECT_EQ(check_json("[1,\n 2,, 3]").error(), "expected value at line 2 column 4");
  EXPECT_EQ(check_json(nested_in(129)).error(), "recursion limit exceeded at line 1 column 129");
  EXPECT_EQ(check_json("\xef\xbb\xbf{}").error(), "expected value at line 1 column 1");
}

// The long-array fast paths of the check and of the byte-array reader take their masks from
// whichever of these the processor runs: all must see the same digits, commas and zeros, for
// every byte value (signed compares and the '0' offset are where they could part).
#if defined(__x86_64__)
TEST(DigitMasks, EveryInstructionSetSeesTheSameBytes) {
  std::mt19937 random(5);
  const char alphabet[] = "0123456789,,,0 ]-./:\x80\xff";
  std::string window(64, '\0');
  for (int round = 0; round < 2000; ++round) {
    for (char& c : window) {
      c = round % 2 ? alphabet[random() % (sizeof alphabet - 1)] : static_cast<char>(random());
    }
    const auto plain = orvik::base::digit_masks64(window.data());
    const auto expect_same = [&](const orvik::base::DigitMasks& m, const char* set) {
      EXPECT_EQ(m.digits, plain.digits) << set << " round " << round;
      EXPECT_EQ(m.commas, plain.commas) << set << " round " << round;
      EXPECT_EQ(m.zeros, plain.zeros) << set << " round " << round;
    };
    if (__builtin_cpu_supports("avx2")) {
      expect_same(orvik::base::digit_masks64_avx2(window.data()), "AVX2");
    }
    if (__builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512bw")) {
      expect_same(orvik::base::digit_masks64_avx512(window.data()), "AVX-512");
    }
  }
}
#endif

}  // namespace
