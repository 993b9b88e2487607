#pragma once
// Splits a streamed body into lines on byte 0x0A, whatever the piece boundaries: a line or a
// character divided between pieces comes out whole. Only the incomplete last line is kept, and
// never more than the cap.
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace orvik::agent::engine {

// A server-sent event line longer than this ends the stream: no model event comes near it, and
// a server that sends bytes without a line feed must not grow memory without bound.
inline constexpr std::size_t kMaxSseLineBytes = 4 * 1024 * 1024;

class SseLineReader {
 public:
  explicit SseLineReader(std::size_t max_line_bytes = kMaxSseLineBytes)
      : max_line_(max_line_bytes) {}

  // Appends a piece of the body; false when a line would pass the cap.
  bool push(std::string_view piece);
  // The body has ended: a last line without a final line feed is completed, unless it is only
  // white space.
  void finish();
  // The next complete line without its line feed (valid until the next push), or nullopt.
  std::optional<std::string_view> next_line();

  // Bytes held: consumed lines are dropped before the next piece is added.
  std::size_t buffered() const { return buffer_.size() - head_; }

 private:
  std::string buffer_;
  std::size_t head_ = 0;  // start of the first unconsumed line
  std::size_t scan_ = 0;  // no line feed between head_ and scan_
  std::size_t max_line_;
};

// The payload of one SSE line as the stream reads it: the line decoded (invalid UTF-8 replaced)
// and trimmed; nullopt unless it starts with "data:"; the rest after "data:" trimmed.
// `scratch` holds the decoded copy when the line was not valid UTF-8.
std::optional<std::string_view> sse_data_payload(std::string_view line, std::string& scratch);

}  // namespace orvik::agent::engine
