#pragma once
// The data strings of a server-sent-events body, fed in network chunks of any size. Only the
// `data` field is used; event names, ids, retry times and comments are dropped.
#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace orvik::agent::tools {

// One event (its data lines and the unfinished line together) may hold at most this many bytes.
inline constexpr std::size_t kSseMaxEventBytes = 8u << 20;

class SseEventDecoder {
 public:
  // Appends `bytes` and adds to `out`, in order, the data string of every event they complete.
  // An event that grows past kSseMaxEventBytes is dropped with all that follows, and
  // overflowed() turns true: a peer that never ends its event cannot make us hold it all.
  void push(std::string_view bytes, std::vector<std::string>& out);
  bool overflowed() const { return overflowed_; }

 private:
  std::string buffer_;
  std::vector<std::string> data_lines_;
  std::size_t data_bytes_ = 0;
  bool overflowed_ = false;
};

}  // namespace orvik::agent::tools
