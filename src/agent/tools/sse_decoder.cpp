/*
 * Splits buffered bytes into lines, collects the data lines, and joins them with line feeds when a
 * blank line ends the event. The unfinished line and the collected lines carry over between calls.
 */
#include "agent/tools/sse_decoder.hpp"

#include "base/text.hpp"

namespace orvik::agent::tools {

void SseEventDecoder::push(std::string_view bytes, std::vector<std::string>& out) {
  if (overflowed_) return;
  buffer_.append(bytes);
  std::size_t start = 0;
  for (;;) {
    const std::size_t lf = buffer_.find('\n', start);
    if (lf == std::string::npos) break;
    // Cleaned per whole line, because a chunk may end inside a multi-byte character.
    std::string line = base::sanitize_utf8(std::string_view(buffer_).substr(start, lf - start));
    start = lf + 1;
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (line.empty()) {
      if (!data_lines_.empty()) {
        std::string joined;
        for (std::size_t i = 0; i < data_lines_.size(); ++i) {
          if (i > 0) joined += '\n';
          joined += data_lines_[i];
        }
        out.push_back(std::move(joined));
        data_lines_.clear();
        data_bytes_ = 0;
      }
      continue;
    }
    if (line.size() >= 5 && line.compare(0, 5, "data:") == 0) {
      std::size_t from = 5;
      if (from < line.size() && line[from] == ' ') ++from;
      // The extra byte stands for the line feed, so endless empty data lines also reach the limit.
      data_bytes_ += line.size() - from + 1;
      data_lines_.push_back(line.substr(from));
    }
  }
  buffer_.erase(0, start);
  // Checked after the loop, so events completed by this chunk are still delivered.
  if (buffer_.size() + data_bytes_ > kSseMaxEventBytes) {
    overflowed_ = true;
    buffer_.clear();
    buffer_.shrink_to_fit();
    data_lines_.clear();
    data_bytes_ = 0;
  }
}

}  // namespace orvik::agent::tools
