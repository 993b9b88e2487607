/*
 * Pushes pieces of server-sent-event text into a decoder and compares what comes out of each push.
 * The decoder keeps unfinished lines and events between pushes, so where the text is cut decides
 * which push yields an event, not what the event holds.
 */
#include "agent/tools/sse_decoder.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace orvik::agent::tools {
namespace {

using Texts = std::vector<std::string>;

// Every chunk's output, in order.
std::vector<Texts> feed(const std::vector<std::string>& chunks) {
  SseEventDecoder d;
  std::vector<Texts> out;
  for (const auto& c : chunks) {
    Texts got;
    d.push(c, got);
    out.push_back(std::move(got));
  }
  return out;
}

TEST(SseEventDecoder, EventsComeOutWhenTheirEmptyLineArrives) {
  struct Case {
    std::vector<std::string> chunks;
    std::vector<Texts> out;
  };
  // Each inner list belongs to the chunk at the same position: in the first case three chunks
  // yield nothing and the fourth, the empty line, yields the event.
  const std::vector<Case> cases = {
      // Split inside a line and inside a two-byte character.
      {{"da", "ta: {\"a\":\"\xC3", "\xA9\"}\n", "\n"}, {{}, {}, {}, {"{\"a\":\"\u00e9\"}"}}},
      {{"data: 1\n\ndata: 2\n\n"}, {{"1", "2"}}},
      {{"data: a\r\n\r\ndata: b\r\n\r\n"}, {{"a", "b"}}},
      {{"data:\n\n"}, {{""}}},
      {{"data:  x\n\n"}, {{" x"}}},
      {{"data: a\ndata: b\n\n"}, {{"a\nb"}}},
      {{": comment\nevent: e\nid: 1\nretry: 5\nDATA: no\ndata\n\n"}, {{}}},
      {{"\n\ndata: never\n", "data: ended"}, {{}, {}}},
      {{"data: \xFF\n\n"}, {{"\uFFFD"}}},
  };
  for (const auto& c : cases) EXPECT_EQ(feed(c.chunks), c.out) << c.chunks.front();
}

TEST(SseEventDecoder, AnEventPastTheCapIsDropped) {
  SseEventDecoder d;
  Texts out;
  const std::string big(kSseMaxEventBytes / 2, 'x');
  d.push("data: " + big + "\n", out);
  EXPECT_FALSE(d.overflowed());
  // Two halves bring the event up to the cap and the next push adds a third half. The small event
  // behind it is not delivered either.
  d.push("data: " + big, out);
  d.push(big + "\n\ndata: later\n\n", out);
  EXPECT_TRUE(d.overflowed());
  EXPECT_TRUE(out.empty());
}

}  // namespace
}  // namespace orvik::agent::tools
