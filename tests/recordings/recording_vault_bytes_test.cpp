#include "recordings/recording_vault_bytes.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <vector>

#include "base/json_reader.hpp"

namespace orvik::recordings {
namespace {

TEST(ReadByteArray, ReadsThePlainFormWithAnySpacing) {
  const struct {
    std::string_view text;
    std::string bytes;
  } cases[] = {
      {"[]", ""},
      {" [ ] ", ""},
      {"[0,255,7]", std::string("\x00\xFF\x07", 3)},
      {"\n[ 1 ,\t2\r\n, 3 ]\n", "\x01\x02\x03"},
      {"[10,99,100,200]", "\x0A\x63\x64\xC8"},
  };
  for (const auto& c : cases) {
    auto got = read_byte_array(c.text);
    ASSERT_TRUE(got) << c.text << ": " << got.error();
    EXPECT_EQ(*got, c.bytes) << c.text;
  }
}

TEST(ReadByteArray, RoundTripsAWholeChunk) {
  std::mt19937 gen(7);
  std::string bytes(65536, '\0');
  for (auto& b : bytes) b = static_cast<char>(gen() & 0xFF);
  std::string text = "[";
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    if (i) text += ',';
    text += std::to_string(static_cast<unsigned char>(bytes[i]));
  }
  text += ']';
  for (const WindowReader reader : window_readers()) {
    auto got = read_byte_array(text, {}, reader);
    ASSERT_TRUE(got) << got.error();
    EXPECT_EQ(*got, bytes) << static_cast<int>(reader);
  }
}

// Every window reader, on `text`, against the strict reader: the same bytes or the same error.
void expect_as_strict(std::string_view text, std::string_view shown) {
  auto strict = base::json::read_document<std::vector<std::uint8_t>>(text);
  for (const WindowReader reader : window_readers()) {
    auto got = read_byte_array(text, {}, reader);
    ASSERT_EQ(bool(got), bool(strict)) << static_cast<int>(reader) << ": " << shown;
    if (strict) {
      EXPECT_EQ(*got, std::string(strict->begin(), strict->end()))
          << static_cast<int>(reader) << ": " << shown;
    } else {
      EXPECT_EQ(got.error(), strict.error()) << static_cast<int>(reader) << ": " << shown;
    }
  }
}

// Whatever the short cut leaves to the strict reader must come out exactly as the reader reads
// a byte array, value and error text alike.
TEST(ReadByteArray, AgreesWithTheStrictReaderOnEveryOtherForm) {
  const std::string_view cases[] = {
      "[256]",   "[1,2,256]",
      "[1,-1]",  "[-0]",
      "[1.5]",   "[1e2]",
      "[1000]",  "[01]",
      "[\"a\"]", "[null]",
      "[true]",  "[[1]]",
      "[{}]",    "[1,]",
      "[,1]",    "[1 2]",
      "[1",      "[",
      "",        "  ",
      "{}",      "\"x\"",
      "7",       "[1]x",
      "[1] [2]", "[18446744073709551616]",
  };
  for (const auto text : cases) expect_as_strict(text, text);
  // The same deep inside a long array, where the reading goes by whole windows of text.
  std::string head = "[";
  for (int i = 0; i < 300; ++i) head += std::to_string((i * 37) % 256) + ",";
  const std::string long_cases[] = {
      head + "7]",       head + "256,1]", head + "1000,1]", head + "01,1]", head + ",1]",
      head + "-1,1]",    head + "1.0,1]", head + "1 ,2]",   head + "1, 2]", head + "1,\n2]",
      head + "\"a\",1]", head + "1,]",    head + "1",
  };
  for (const auto& text : long_cases) expect_as_strict(text, text.substr(head.size()));
  std::string pretty = "[\n";
  for (int i = 0; i < 300; ++i) pretty += "  " + std::to_string(i % 256) + (i < 299 ? ",\n" : "\n");
  pretty += "]";
  auto spaced = read_byte_array(pretty);
  ASSERT_TRUE(spaced) << spaced.error();
  ASSERT_EQ(spaced->size(), 300u);
  EXPECT_EQ(static_cast<unsigned char>((*spaced)[299]), 299u % 256);

  EXPECT_EQ(read_byte_array("[1,2,256]").error(),
            "invalid value: integer `256`, expected u8 at line 1 column 8");
}

// Long arrays with one fault at a random place: early, inside a window, across a window's end,
// deep in a batch of values, or near the end where the windows give way to the element loop.
TEST(ReadByteArray, AgreesWithTheStrictReaderOnLongArraysWithOneFault) {
  const std::string_view faults[] = {
      "256", "999", "1000", "01",  "00", "-1", "-0",  "1.5", "2e1", "\"7\"", "null", "[1]",
      "",    " 7",  "7 ",   "\n7", "\t", "+1", "0x1", "255", "0",   "200",   "99",   "9",
  };
  std::mt19937 random(31);
  for (int round = 0; round < 400; ++round) {
    const std::size_t count = 1 + random() % (round % 4 == 0 ? 40 : 3000);
    std::vector<std::string> items;
    for (std::size_t i = 0; i < count; ++i) items.push_back(std::to_string(random() % 256));
    // One round in eight stays clean; the others take one fault somewhere.
    if (round % 8 != 0) items[random() % count] = std::string(faults[random() % std::size(faults)]);
    std::string text = "[";
    for (std::size_t i = 0; i < count; ++i) text += (i ? "," : "") + items[i];
    if (round % 16 != 5) text += ']';
    expect_as_strict(text, "round " + std::to_string(round));
  }
}

TEST(ReadByteArray, PositionsNameThePlaceInTheWholeArgumentText) {
  // The value starts at column 12 of line 1: {"content":[256]}
  EXPECT_EQ(read_byte_array("[256]", {1, 12}).error(),
            "invalid value: integer `256`, expected u8 at line 1 column 15");
  // On a later line of the value only the line moves.
  EXPECT_EQ(read_byte_array("[1,\n256]", {3, 5}).error(),
            "invalid value: integer `256`, expected u8 at line 4 column 3");
}

}  // namespace
}  // namespace orvik::recordings
