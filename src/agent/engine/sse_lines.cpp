#include "agent/engine/sse_lines.hpp"

#include <cstring>

#include "agent/engine/text_scan.hpp"
#include "base/text.hpp"

namespace orvik::agent::engine {

bool SseLineReader::push(std::string_view piece) {
  if (carry_used_) {
    carry_.clear();
    carry_used_ = false;
  }
  if (carry_ready_ || !rest_.empty()) {
    // Lines of the last piece were not all read: keep them, in order, ahead of this one.
    std::string unread = carry_ready_ ? carry_ + '\n' : carry_;
    unread.append(rest_);
    unread.append(piece);
    own_ = std::move(unread);
    carry_.clear();
    carry_ready_ = false;
    rest_ = {};
    piece = own_;
  }
  // A line (complete or not) longer than the cap fails here, before it is stored: the first
  // line of the piece continues what is carried, later ones lie inside the piece.
  const char* data = piece.data();
  const void* first = std::memchr(data, '\n', piece.size());
  const std::size_t first_end =
      first == nullptr ? piece.size() : static_cast<const char*>(first) - data;
  if (carry_.size() + first_end > max_line_) return false;
  if (first != nullptr && piece.size() - first_end - 1 > max_line_) {
    // Only a piece longer than the cap can hold a line that passes it after the first one.
    std::size_t line_start = first_end + 1;
    for (;;) {
      const void* nl = std::memchr(data + line_start, '\n', piece.size() - line_start);
      const std::size_t end = nl == nullptr ? piece.size() : static_cast<const char*>(nl) - data;
      if (end - line_start > max_line_) return false;
      if (nl == nullptr) break;
      line_start = end + 1;
    }
  }
  if (carry_.empty()) {
    rest_ = piece;
    return true;
  }
  carry_.append(piece.substr(0, first_end));
  if (first == nullptr) return true;
  carry_ready_ = true;
  rest_ = piece.substr(first_end + 1);
  return true;
}

void SseLineReader::finish() {
  if (carry_used_) {
    carry_.clear();
    carry_used_ = false;
  }
  std::string all = carry_ready_ ? carry_ + '\n' : carry_;
  all.append(rest_);
  carry_.clear();
  carry_ready_ = false;
  const std::size_t last_nl = all.rfind('\n');
  const std::string_view last = last_nl == std::string::npos
                                    ? std::string_view(all)
                                    : std::string_view(all).substr(last_nl + 1);
  // A last line of white space only is dropped; any other is completed. Invalid bytes count as
  // text here, as they would once replaced, so the line needs no decoding first.
  if (trim_view(last).empty()) {
    all.resize(all.size() - last.size());
  } else {
    all.push_back('\n');
  }
  own_ = std::move(all);
  rest_ = own_;
}

std::optional<std::string_view> SseLineReader::next_line() {
  if (carry_used_) {
    carry_.clear();
    carry_used_ = false;
  }
  if (carry_ready_) {
    carry_ready_ = false;
    carry_used_ = true;
    return std::string_view(carry_);
  }
  if (rest_.empty()) return std::nullopt;
  const void* nl = std::memchr(rest_.data(), '\n', rest_.size());
  if (nl == nullptr) {
    // The incomplete last line waits for the next piece, which may not share this buffer.
    carry_.assign(rest_);
    rest_ = {};
    return std::nullopt;
  }
  const std::size_t end = static_cast<const char*>(nl) - rest_.data();
  const std::string_view line = rest_.substr(0, end);
  rest_.remove_prefix(end + 1);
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
