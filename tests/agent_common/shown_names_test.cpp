#include "agent/common/shown_names.hpp"

#include <gtest/gtest.h>

#include <random>
#include <string>

#include "base/text.hpp"

namespace orvik::agent::common {
namespace {

TEST(ShownNames, Forms) {
  struct Row {
    std::string name;
    std::string shown;
  };
  const Row rows[] = {
      // Ordinary names stay as they are, quotes, backslashes and spaces inside included.
      {"plain.txt", "plain.txt"},
      {"caf\xC3\xA9 menu.txt", "caf\xC3\xA9 menu.txt"},
      {"a\\b", "a\\b"},
      {"say \"hi\".txt", "say \"hi\".txt"},
      {"\"open", "\"open"},
      {"\"", "\""},
      {"", ""},
      {"\xEF\xBF\xBD.txt", "\xEF\xBF\xBD.txt"},  // U+FFFD itself is UTF-8
      // Control characters, separators and bytes that are not UTF-8.
      {"new\nline.txt", "\"new\\nline.txt\""},
      {"tab\there", "\"tab\\there\""},
      {"cr\r", "\"cr\\r\""},
      {"bell\x07", "\"bell\\x07\""},
      {"esc\x1B[31m", "\"esc\\x1b[31m\""},
      {"del\x7F", "\"del\\x7f\""},
      {"caf\xE9.txt", "\"caf\\xe9.txt\""},
      {"\xC0\xAF", "\"\\xc0\\xaf\""},
      {"c1\xC2\x85", "\"c1\\xc2\\x85\""},
      {"ls\xE2\x80\xA8", "\"ls\\xe2\\x80\\xa8\""},
      {"cut\xE2\x82", "\"cut\\xe2\\x82\""},
      // White space at an end would be trimmed away from a path argument.
      {" lead", "\" lead\""},
      {"trail ", "\"trail \""},
      {"nbsp\xC2\xA0", "\"nbsp\xC2\xA0\""},
      // A name that looks quoted is quoted once more, so no shown name is ambiguous.
      {"\"a\"", "\"\\\"a\\\"\""},
      {"\"\"", "\"\\\"\\\"\""},
      {"\"x\\ty\"", "\"\\\"x\\\\ty\\\"\""},
      {"mix\\\n\"", "\"mix\\\\\\n\\\"\""},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.shown);
    EXPECT_EQ(shown_name(row.name), row.shown);
    EXPECT_EQ(name_needs_quoting(row.name), row.shown != row.name);
    if (row.shown != row.name) {
      EXPECT_EQ(read_shown_name(row.shown), row.name);
    } else {
      EXPECT_EQ(read_shown_name(row.shown), std::nullopt);
    }
  }
}

TEST(ShownNames, ReadingBack) {
  // Escapes in either case, and escapes of characters that could be written plainly.
  EXPECT_EQ(read_shown_name("\"caf\\xE9\""), "caf\xE9");
  EXPECT_EQ(read_shown_name("\"a\\x09b\""), "a\tb");
  EXPECT_EQ(read_shown_name("\"a\\x62\\n\""), "ab\n");
  // Not the quoted form of a name that needs it: the text is a name as written.
  for (const char* text : {"\"abc\"", "\"a\\x62c\"", "\"\"", "\"a\"b\\n\"", "\"a\\q\\n\"",
                           "\"a\\n\\\"", "\"a\\x0\"", "\"a\\xg0\\n\"", "\"a\\x00\\n\"",
                           "\"a\\x2f\\n\"", "\"a\\x2F\\n\"", "a\\n", "\"a\\n", "a\\n\"", "\""}) {
    SCOPED_TRACE(text);
    EXPECT_EQ(read_shown_name(text), std::nullopt);
  }
}

TEST(ShownNames, Paths) {
  EXPECT_EQ(shown_path("/w/src/main.cpp"), "/w/src/main.cpp");
  EXPECT_EQ(shown_path("/w/new\nfolder/a\tb.txt"), "/w/\"new\\nfolder\"/\"a\\tb.txt\"");
  EXPECT_EQ(shown_path("rel/caf\xE9/x"), "rel/\"caf\\xe9\"/x");
  EXPECT_EQ(shown_path("/w/ a/b /c"), "/w/\" a\"/\"b \"/c");
  EXPECT_EQ(shown_path("/w/a b/c"), "/w/a b/c");
  EXPECT_EQ(shown_path("/w/\"q\"/x"), "/w/\"\\\"q\\\"\"/x");
  EXPECT_EQ(shown_path("/"), "/");
  EXPECT_EQ(shown_path("dir/"), "dir/");

  EXPECT_EQ(read_shown_path("/w/\"new\\nfolder\"/\"a\\tb.txt\""), "/w/new\nfolder/a\tb.txt");
  EXPECT_EQ(read_shown_path("\"caf\\xe9\"/x"), "caf\xE9/x");
  EXPECT_EQ(read_shown_path("/w/src/main.cpp"), std::nullopt);
  EXPECT_EQ(read_shown_path("/w/\"src\"/main.cpp"), std::nullopt);
  // A quoted component cannot reach across a "/".
  EXPECT_EQ(read_shown_path("\"a/b\\n\""), std::nullopt);
}

TEST(ShownNames, EveryNameReadsBack) {
  // Every single byte a name may hold, alone and between letters.
  for (int b = 1; b < 256; ++b) {
    if (b == '/') continue;
    const std::string one(1, static_cast<char>(b));
    for (const std::string& name : {one, "a" + one + "b", one + one}) {
      const std::string shown = shown_name(name);
      EXPECT_EQ(shown.find('\n'), std::string::npos);
      if (shown != name) {
        EXPECT_EQ(read_shown_name(shown), name) << b;
      }
    }
  }
  // Random names of random bytes: shown without a control character or invalid UTF-8, and read
  // back to the very bytes.
  std::mt19937 rng(65);
  for (int i = 0; i < 20000; ++i) {
    std::string name;
    const int len = 1 + static_cast<int>(rng() % 12);
    for (int k = 0; k < len; ++k) {
      char c = 0;
      do {
        const unsigned pick = rng() % 4;
        c = static_cast<char>(pick == 0   ? rng() % 256
                              : pick == 1 ? 0x80 + rng() % 64
                              : pick == 2 ? "\"\\ \t\na"[rng() % 6]
                                          : 0xC2 + rng() % 0x30);
      } while (c == '\0' || c == '/');
      name += c;
    }
    const std::string shown = shown_name(name);
    SCOPED_TRACE(shown);
    ASSERT_TRUE(base::is_valid_utf8(shown));
    for (unsigned char c : shown) ASSERT_TRUE(c >= 0x20 && c != 0x7F);
    if (shown == name) {
      ASSERT_EQ(read_shown_name(shown), std::nullopt);
    } else {
      ASSERT_EQ(read_shown_name(shown), name);
    }
    ASSERT_EQ(read_shown_path("d/" + shown),
              shown == name ? std::nullopt : std::optional("d/" + name));
  }
}

}  // namespace
}  // namespace orvik::agent::common
