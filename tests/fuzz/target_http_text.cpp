// What the HTTP client reads of a response besides the body's bytes: the lines of its head, as
// the transfer hands them over one at a time, and the body's text in the character set its
// Content-Type names. Header names never hold the separator, values never hold a line end, and
// every text comes out as UTF-8.
#include <string>

#include "base/http.hpp"
#include "base/text.hpp"
#include "fuzz_target.hpp"

ORVIK_FUZZ_TARGET(http_text) {
  namespace base = orvik::base;
  orvik::fuzz::Input in(data, size);
  const std::uint8_t mode = in.byte();

  if ((mode & 1) == 0) {
    const std::string content_type(in.piece());
    const std::string_view body = in.rest();
    const std::string charset = base::content_type_charset(content_type);
    for (char c : charset) ORVIK_FUZZ_CHECK(!(c >= 'A' && c <= 'Z'), charset);
    const std::string text = base::decode_body_text(body, &content_type);
    ORVIK_FUZZ_CHECK(base::is_valid_utf8(text));
    ORVIK_FUZZ_CHECK(base::decode_body_text(body, nullptr) == base::sanitize_utf8(body));
    return 0;
  }

  // The head, cut into the lines the transfer would hand over (each with its line end).
  base::HttpVersion version = base::HttpVersion::Unknown;
  base::HttpHeaders headers;
  std::string_view head = in.rest();
  while (!head.empty()) {
    const auto lf = head.find('\n');
    const std::string_view line = head.substr(0, lf == std::string_view::npos ? lf : lf + 1);
    head.remove_prefix(line.size());
    const std::size_t before = headers.size();
    const base::HeadLine kind = base::read_head_line(line, version, headers);
    if (kind == base::HeadLine::Status) ORVIK_FUZZ_CHECK(headers.empty());
    if (kind == base::HeadLine::Ignored || kind == base::HeadLine::End) {
      ORVIK_FUZZ_CHECK(headers.size() == before);
    }
    if (kind == base::HeadLine::End) break;
  }
  for (const auto& header : headers) {
    ORVIK_FUZZ_CHECK(header.name.find(':') == std::string::npos, header.name);
    ORVIK_FUZZ_CHECK(header.value.find_first_of(std::string_view("\r\n\0", 3)) == std::string::npos,
                     header.value);
    (void)base::find_header(headers, header.name);
  }
  return 0;
}
