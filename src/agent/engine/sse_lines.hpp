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

  // Takes the next piece of the body; false when a line would pass the cap. Lines are read
  // from the piece where it lies, so it must stay alive and unchanged until next_line() has
  // returned nullopt (only the incomplete last line is copied).
  bool push(std::string_view piece);
  // The body has ended: a last line without a final line feed is completed, unless it is only
  // white space.
  void finish();
  // The next complete line without its line feed, or nullopt. The line stays valid until the
  // next call of next_line(), push() or finish().
  std::optional<std::string_view> next_line();

 private:
  std::string carry_;         // the incomplete last line of earlier pieces, or a joined line
  bool carry_ready_ = false;  // carry_ is a complete line, to be handed out first
  bool carry_used_ = false;   // carry_ was handed out and may be dropped
  std::string_view rest_;     // the unread part of the current piece (or of own_)
  std::string own_;           // a piece pushed before the last one was read through
  std::size_t max_line_;
};

// The payload of one SSE line as the stream reads it: the line decoded (invalid UTF-8 replaced)
// and trimmed; nullopt unless it starts with "data:"; the rest after "data:" trimmed.
// `scratch` holds the decoded copy when the line was not valid UTF-8.
std::optional<std::string_view> sse_data_payload(std::string_view line, std::string& scratch);

}  // namespace orvik::agent::engine
