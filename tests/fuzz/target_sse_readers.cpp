// The two readers of server-sent events: the cloud assistant's event decoder (events of data
// lines, sent at a blank line) and the model stream's line reader (each "data:" line on its own).
// On any body, every data line of a decoded event is a payload the line reader found, in the
// same order; on a body of one-line events, built from the input with the other fields between
// them, both give exactly the values put in. Where the body is cut changes neither.
#include <string>
#include <vector>

#include "agent/engine/sse_lines.hpp"
#include "agent/tools/sse_decoder.hpp"
#include "base/text.hpp"
#include "fuzz_target.hpp"

namespace {

namespace engine = orvik::agent::engine;
namespace tools = orvik::agent::tools;

std::vector<std::string> line_payloads(std::string_view body, std::string_view cuts) {
  engine::SseLineReader lines;
  std::vector<std::string> out;
  std::string scratch;
  auto drain = [&] {
    while (auto line = lines.next_line()) {
      if (auto payload = engine::sse_data_payload(*line, scratch)) out.emplace_back(*payload);
    }
  };
  std::string piece;
  orvik::fuzz::for_each_piece(body, cuts, [&](std::string_view part) {
    piece.assign(part);  // each piece in a buffer of its own, overwritten once read
    ORVIK_FUZZ_CHECK(lines.push(piece));
    drain();
    piece.assign(piece.size(), '\xff');
  });
  lines.finish();
  drain();
  return out;
}

// The data lines of the decoder's events, each trimmed as the line reader trims a payload.
std::vector<std::string> event_lines(std::string_view body, std::string_view cuts) {
  tools::SseEventDecoder decoder;
  std::vector<std::string> events;
  orvik::fuzz::for_each_piece(body, cuts, [&](std::string_view part) {
    std::string piece(part);
    decoder.push(piece, events);
  });
  ORVIK_FUZZ_CHECK(!decoder.overflowed());
  std::vector<std::string> out;
  for (const std::string& event : events) {
    std::string_view rest = event;
    for (;;) {
      const auto lf = rest.find('\n');
      out.emplace_back(orvik::base::trim_view(rest.substr(0, lf)));
      if (lf == std::string_view::npos) break;
      rest.remove_prefix(lf + 1);
    }
  }
  return out;
}

bool in_order_within(const std::vector<std::string>& part, const std::vector<std::string>& all) {
  std::size_t at = 0;
  for (const auto& item : part) {
    while (at < all.size() && all[at] != item) ++at;
    if (at == all.size()) return false;
    ++at;
  }
  return true;
}

// The fields a stream may carry between its data lines.
constexpr std::string_view kOtherFields[] = {"event: message", "id: 7", ": keep-alive",
                                             "retry: 1000", "event:data"};

}  // namespace

ORVIK_FUZZ_TARGET(sse_readers) {
  orvik::fuzz::Input in(data, size);
  const std::uint8_t mode = in.byte();
  const std::string_view cuts = in.piece();

  if ((mode & 1) == 0) {
    const std::string_view body = in.rest();
    const auto payloads = line_payloads(body, cuts);
    ORVIK_FUZZ_CHECK(payloads == line_payloads(body, {}));
    const auto lines = event_lines(body, cuts);
    ORVIK_FUZZ_CHECK(lines == event_lines(body, {}));
    ORVIK_FUZZ_CHECK(in_order_within(lines, payloads));
    return 0;
  }

  const std::string_view ending = (mode & 2) != 0 ? "\r\n" : "\n";
  std::vector<std::string> values;
  std::string body;
  while (!in.empty()) {
    const std::uint8_t shape = in.byte();
    std::string value = orvik::base::sanitize_utf8(in.piece());
    for (char& c : value) {
      if (c == '\r' || c == '\n') c = ' ';
    }
    value = std::string(orvik::base::trim_view(value));
    if ((shape & 1) != 0) body += std::string(kOtherFields[(shape >> 1) % 5]) + std::string(ending);
    body += "data: " + value + std::string(ending);
    if ((shape & 16) != 0)
      body += std::string(kOtherFields[(shape >> 5) % 5]) + std::string(ending);
    body += ending;
    values.push_back(std::move(value));
  }
  ORVIK_FUZZ_CHECK(line_payloads(body, cuts) == values, body);
  ORVIK_FUZZ_CHECK(event_lines(body, cuts) == values, body);
  return 0;
}
