/*
 * Splits a streamed reply into reasoning and visible text, with the splitter carrying the state
 * between chunks. It first decides whether the content opens with the tag, then sends text to
 * reasoning until the closing tag, and everything after that to visible. The decision is made
 * once, so a later "<think>" is plain text.
 */
#include "agent/engine/think_tags.hpp"

#include "agent/engine/text_scan.hpp"
#include "base/text.hpp"

namespace orvik::agent::engine {

namespace {
constexpr std::string_view kOpen = "<think>";
constexpr std::string_view kClose = "</think>";
}  // namespace

ThinkSplit split_think_tags(ThinkTagSplitter& st, std::string_view chunk) {
  ThinkSplit out;
  st.pending.append(chunk);
  for (;;) {
    if (st.pending.empty()) return out;
    if (!st.start_decided) {
      std::string_view s = trim_start_view(st.pending);
      if (s.empty()) return out;  // only white space so far: it stays pending
      std::string_view prefix = base::truncate_utf16(s, 7);
      if (prefix.size() < 8 && kOpen.substr(0, prefix.size()) == prefix) {
        // All of the text so far is a proper start of the tag, such as "<thi", so it waits in
        // pending.
        if (prefix.size() == s.size() && prefix.size() < kOpen.size()) return out;  // wait
        if (s.starts_with(kOpen)) {
          st.pending = std::string(s.substr(kOpen.size()));
          st.in_think = true;
          st.start_decided = true;
          continue;
        }
      }
      // No tag: pending still has its leading white space, which now becomes visible text.
      st.start_decided = true;
      continue;
    }
    if (st.in_think) {
      const std::size_t close = st.pending.find(kClose);
      if (close != std::string::npos) {
        out.reasoning.append(st.pending, 0, close);
        st.pending.erase(0, close + kClose.size());
        st.in_think = false;
        continue;
      }
      // Keep back the longest end that could still become "</think>".
      const std::size_t n = st.pending.size();
      // For "abc</th" the loop stops at 3: "abc" goes out and "</th" waits. Without a match j
      // reaches n and nothing is held.
      std::size_t j = n >= kClose.size() ? n - kClose.size() : 0;
      for (; j < n; ++j) {
        if (!is_char_boundary(st.pending, j)) continue;
        if (kClose.starts_with(std::string_view(st.pending).substr(j))) break;
      }
      out.reasoning.append(st.pending, 0, j);
      st.pending.erase(0, j);
      return out;
    }
    out.visible.append(st.pending);
    st.pending.clear();
    return out;
  }
}

}  // namespace orvik::agent::engine
