#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/http.hpp"

namespace orvik::base {
namespace {

// A head as the transfer hands it over, line by line: a 100 Continue first, a folded header, a
// line without a colon, and a CR and a NUL inside values.
TEST(HttpHeadLines, ReadLineByLine) {
  using namespace std::string_literals;
  const std::vector<std::pair<std::string, HeadLine>> lines = {
      {"HTTP/1.1 100 Continue\r\n", HeadLine::Status},
      {"X-Early: dropped\r\n", HeadLine::Header},
      {"\r\n", HeadLine::End},
      {"HTTP/2 200\r\n", HeadLine::Status},
      {"Content-Type:  text/plain \r\n", HeadLine::Header},
      {"X-Long: first\r\n", HeadLine::Header},
      {" \tsecond\r\n", HeadLine::Header},
      {"no colon here\r\n", HeadLine::Ignored},
      {"X-Odd: a\rb\0c\r\n"s, HeadLine::Header},
      {"\r\n", HeadLine::End},
  };
  HttpVersion version = HttpVersion::Unknown;
  HttpHeaders headers;
  for (const auto& [line, kind] : lines)
    EXPECT_EQ(read_head_line(line, version, headers), kind) << line;
  EXPECT_EQ(version, HttpVersion::Http2);
  EXPECT_EQ(headers,
            (HttpHeaders{
                {"Content-Type", "text/plain"}, {"X-Long", "first second"}, {"X-Odd", "a b c"}}));
}

// A charset name iconv takes loosely, with bytes it passes through unread: the text is still
// UTF-8.
TEST(HttpBodyText, IsUtf8WhateverTheCharsetName) {
  const std::string content_type = "text/plain; charset=\xF9utf-8\x87";
  const std::string body = std::string("a\xF9\x87\x87\x87\x87") + "b";
  std::string replaced = "a";
  for (int i = 0; i < 5; ++i) replaced += "\xEF\xBF\xBD";  // U+FFFD for each stray byte
  EXPECT_EQ(decode_body_text(body, &content_type), replaced + "b");
  const std::string latin1 = "text/plain; charset=ISO-8859-1";
  EXPECT_EQ(decode_body_text("caf\xE9", &latin1), "caf\xC3\xA9");
}

}  // namespace
}  // namespace orvik::base
