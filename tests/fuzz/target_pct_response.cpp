// The card forwarder's reader of the e-justice server's HTTP reply: the head, Content-Length and
// chunked bodies. Besides whatever arrives, a body the fuzzer chunks itself must decode whole.
#include <string>

#include <fmt/format.h>

#include "base/text.hpp"
#include "fuzz_target.hpp"
#include "trust/pct_forwarder.hpp"

// Bit 0 of the first byte picks between two tests. When clear, the rest of the input is fed
// unchanged to the parser and to both chunk decoders, and a reply that parses is also turned into
// JSON. When set, the body is cut into chunks, decoded on its own, then framed by chunks or by
// Content-Length as bit 2 says and parsed as a full reply. Bit 1 is the parser's flag in the first
// test and the style of the size lines in the second.
ORVIK_FUZZ_TARGET(pct_response) {
  namespace trust = orvik::trust;
  orvik::fuzz::Input in(data, size);
  const std::uint8_t mode = in.byte();

  if ((mode & 1) == 0) {
    const std::string_view raw = in.rest();
    const auto response = trust::parse_pct_response(raw, (mode & 2) != 0);
    if (response) (void)trust::to_json_text(*response);
    const auto chunked = trust::decode_chunked(raw);
    // The two decoders must agree on broken input too, so this holds whether or not the chunks
    // were complete.
    ORVIK_FUZZ_CHECK(trust::decode_chunked_body(raw) == chunked.data);
    (void)trust::is_chunked_response(raw);
    return 0;
  }

  const std::string_view cuts = in.piece();
  const std::string_view body = in.rest();
  std::string encoded;
  orvik::fuzz::for_each_piece(body, cuts, [&](std::string_view part) {
    // A 26-byte part gets the size line "1A" or "1a;ext=1". Parts must not be empty, as a size of
    // zero ends the body.
    encoded += (mode & 2) != 0 ? fmt::format("{:X}\r\n", part.size())
                               : fmt::format("{:x};ext=1\r\n", part.size());
    encoded.append(part);
    encoded += "\r\n";
  });
  encoded += "0\r\n\r\n";
  const auto chunked = trust::decode_chunked(encoded);
  ORVIK_FUZZ_CHECK(chunked.complete && chunked.data == body);

  const std::string head = "HTTP/1.1 200 OK\r\nContent-Type: text/xml\r\n";
  const bool use_chunks = (mode & 4) != 0;
  const std::string raw =
      use_chunks
          ? head + "Transfer-Encoding: chunked\r\n\r\n" + encoded
          : head + fmt::format("Content-Length: {}\r\n\r\n", body.size()) + std::string(body);
  const auto response = trust::parse_pct_response(raw, false);
  ORVIK_FUZZ_CHECK(response.has_value(), response.error());
  ORVIK_FUZZ_CHECK(response->status == 200);
  // Arbitrary bytes may not be UTF-8, so the parsed body is compared with the sanitized input,
  // while the decoder above must return the raw bytes.
  ORVIK_FUZZ_CHECK(response->body == orvik::base::sanitize_utf8(body));
  return 0;
}
