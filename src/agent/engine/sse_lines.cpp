#include "agent/engine/sse_lines.hpp"

#include <cstring>

#include "agent/engine/text_scan.hpp"
#include "base/text.hpp"

namespace orvik::agent::engine {

bool SseLineReader::push(std::string_view piece) {
  if (head_ > 0) {
    buffer_.erase(0, head_);
    scan_ -= head_;
    head_ = 0;
  }
  // A line (complete or not) longer than the cap fails here, before it is stored: the first line
  // of the piece continues what is buffered, later ones lie inside the piece.
  const std::size_t carried = buffer_.size();
  std::size_t line_start = 0;
  for (;;) {
    const void* nl = std::memchr(piece.data() + line_start, '\n', piece.size() - line_start);
    const std::size_t end =
        nl == nullptr ? piece.size() : static_cast<const char*>(nl) - piece.data();
    const std::size_t len = end - line_start + (line_start == 0 ? carried : 0);
    if (len > max_line_) return false;
    if (nl == nullptr) break;
    line_start = end + 1;
  }
  buffer_.append(piece);
  return true;
}

void SseLineReader::finish() {
  std::string_view rest = std::string_view(buffer_).substr(head_);
  if (rest.empty()) return;
  std::string scratch;
  std::string_view decoded = rest;
  if (!is_valid_utf8(rest)) {
    scratch = base::sanitize_utf8(rest);
    decoded = scratch;
  }
  if (!trim_view(decoded).empty()) buffer_.push_back('\n');
}

std::optional<std::string_view> SseLineReader::next_line() {
  const void* nl = std::memchr(buffer_.data() + scan_, '\n', buffer_.size() - scan_);
  if (nl == nullptr) {
    scan_ = buffer_.size();
    return std::nullopt;
  }
  const std::size_t end = static_cast<const char*>(nl) - buffer_.data();
  std::string_view line = std::string_view(buffer_).substr(head_, end - head_);
  head_ = end + 1;
  scan_ = head_;
  return line;
}

std::optional<std::string_view> sse_data_payload(std::string_view line, std::string& scratch) {
  std::string_view text = line;
  if (!is_valid_utf8(line)) {
    scratch = base::sanitize_utf8(line);
    text = scratch;
  }
  text = trim_view(text);
  if (!text.starts_with("data:")) return std::nullopt;
  return trim_view(text.substr(5));
}

}  // namespace orvik::agent::engine
