// How received frames are handed to streams, including what happens when UDP drops or reorders
// them.
#include <gtest/gtest.h>

#include <limits>

#include "connectivity/tunnel_state.hpp"
#include "connectivity/tunnel_streams.hpp"

namespace orvik::connectivity {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

class StreamTableTest : public ::testing::Test {
 protected:
  struct Stream {
    StreamReceiver rx;
    std::shared_ptr<StreamBacklog> backlog;
    // What the stream's pump would get: payload bytes as text, "!" for the broken mark.
    std::string drain() {
      std::string out;
      while (auto item = rx.try_recv()) out += item->broken ? std::string("!") : text(*item);
      return out;
    }
    static std::string text(const StreamItem& i) {
      return std::string(i.payload.begin(), i.payload.end());
    }
  };

  Stream open(std::uint32_t id) {
    auto [tx, rx] = base::async::unbounded_channel<StreamItem>();
    auto backlog = std::make_shared<StreamBacklog>(0);
    table.insert(id, std::move(tx), backlog);
    return Stream{std::move(rx), std::move(backlog)};
  }

  // A frame as the reader passes it on once open_frame has accepted it.
  void frame(std::uint64_t counter, std::uint32_t id, std::uint8_t kind = FRAME_DATA,
             std::string payload = "") {
    if (payload.empty() && kind == FRAME_DATA) payload = std::to_string(counter) + ";";
    ASSERT_TRUE(window.may_accept(counter)) << counter;
    const ReplayWindow before = window;
    window.accept(counter);
    TunnelFrame f{Bytes(payload.begin(), payload.end()), counter, id, kind};
    table.on_frame(std::move(f), before, window, now);
  }

  void close_waits_for(std::uint32_t late_owner, const std::string& expect);

  std::shared_ptr<TunnelStatusCell> status = std::make_shared<TunnelStatusCell>();
  StreamTable table{status, 1s, 1000};
  ReplayWindow window;
  Clock::time_point now{};
};

TEST_F(StreamTableTest, DeliversInOrderAndCounts) {
  auto s = open(1);
  frame(0, 1);
  frame(1, 1);
  frame(2, 1, FRAME_DATA, "xyz");
  EXPECT_EQ(s.drain(), "0;1;xyz");
  EXPECT_EQ(status->read().bytes_received, 7u);
  EXPECT_TRUE(table.contains(1));
}

TEST_F(StreamTableTest, UnknownIdsChangeNothing) {
  auto s = open(1);
  frame(0, 7);
  frame(1, 7, FRAME_CLOSE);
  frame(2, 1, 99);  // unknown kind
  EXPECT_EQ(s.drain(), "");
  EXPECT_EQ(status->read().bytes_received, 0u);
  EXPECT_TRUE(table.contains(1));
}

TEST_F(StreamTableTest, ReceiverGoneRemovesTheStream) {
  { auto s = open(1); }
  frame(0, 1);
  EXPECT_FALSE(table.contains(1));
  EXPECT_EQ(status->read().bytes_received, 0u);
}

TEST_F(StreamTableTest, ReorderAcrossStreamsIsFine) {
  auto a = open(1);
  auto b = open(2);
  frame(1, 2);
  frame(0, 1);
  frame(3, 1);
  frame(2, 2);
  EXPECT_EQ(a.drain(), "0;3;");
  EXPECT_EQ(b.drain(), "1;2;");
  EXPECT_TRUE(table.contains(1) && table.contains(2));
}

TEST_F(StreamTableTest, ReorderWithinAStreamIsRepaired) {
  auto a = open(1);
  auto b = open(2);
  frame(0, 2);
  frame(2, 1);
  EXPECT_EQ(a.drain(), "");  // counter 1 may be this stream's
  frame(1, 1);
  EXPECT_EQ(a.drain(), "1;2;");
  EXPECT_EQ(b.drain(), "0;");
  EXPECT_EQ(status->read().bytes_received, 6u);
}

TEST_F(StreamTableTest, FirstFramesOvertakenAreWaitedFor) {
  auto a = open(1);
  frame(1, 1);
  EXPECT_EQ(a.drain(), "");  // the sequence starts at 0
  frame(0, 1);
  EXPECT_EQ(a.drain(), "0;1;");
}

TEST_F(StreamTableTest, FrameBehindDeliveredBytesBreaksTheStream) {
  // A sequence that starts far from 0 gives nothing to wait for below its first counter, so a
  // frame from there can no longer be put in place.
  auto a = open(1);
  frame(1000, 1);
  frame(999, 1);
  EXPECT_EQ(a.drain(), "1000;!");
  EXPECT_FALSE(table.contains(1));
}

TEST_F(StreamTableTest, DataWaitsForAMissingCounter) {
  auto a = open(1);
  auto b = open(2);
  frame(0, 1);
  frame(2, 1);
  EXPECT_EQ(a.drain(), "0;");
  ASSERT_TRUE(table.next_deadline());
  table.expire(now + 999ms);
  frame(1, 2);  // it was the other stream's
  EXPECT_EQ(a.drain(), "2;");
  EXPECT_EQ(b.drain(), "1;");
  EXPECT_FALSE(table.next_deadline());
}

TEST_F(StreamTableTest, DataThatWaitsTooLongBreaks) {
  auto a = open(1);
  frame(0, 1);
  frame(2, 1);
  frame(3, 1);
  table.expire(now + 1s);
  EXPECT_EQ(a.drain(), "0;!");  // nothing after the hole was handed on
  EXPECT_FALSE(table.contains(1));
}

TEST_F(StreamTableTest, LostFrameBreaksEveryStreamThatCouldOwnIt) {
  auto a = open(1);  // open before anything arrived: may own any counter
  frame(0, 1);
  frame(2, 1);
  frame(3, 1);
  auto late = open(2);  // opened once counter 3 was seen: cannot own counter 1
  for (std::uint64_t c = 4; c < 129; ++c) frame(c, c % 2 ? 1 : 2);
  EXPECT_TRUE(table.contains(1));  // counter 1 may still come
  EXPECT_EQ(a.drain(), "0;");
  frame(129, 2);  // now it cannot any more
  EXPECT_FALSE(table.contains(1));
  EXPECT_EQ(a.drain(), "!");
  EXPECT_TRUE(table.contains(2));
  const std::string got = late.drain();
  EXPECT_EQ(got.find('!'), std::string::npos);
  EXPECT_EQ(got.substr(0, 6), "4;6;8;");
}

// One stream busy, one idle since before the loss: only the busy one can have lost the frame.
TEST_F(StreamTableTest, IdleStreamOutlivesALossThatCannotBeItsOwn) {
  auto busy = open(1);
  auto idle = open(2);
  frame(0, 2);
  frame(1, 1);
  frame(3, 1);  // counter 2 is missing
  for (std::uint64_t c = 4; c < 20; ++c) frame(c, 1);
  table.expire(now + 1s);
  EXPECT_EQ(busy.drain(), "1;!");
  EXPECT_FALSE(table.contains(1));
  // The idle stream received nothing in the grace time: the loss was not its own.
  EXPECT_TRUE(table.contains(2));
  now += 5s;
  frame(20, 2);
  EXPECT_EQ(idle.drain(), "0;20;");
}

TEST_F(StreamTableTest, IdleStreamThatReceivesInTheGraceMayOwnTheLoss) {
  auto a = open(1);
  auto b = open(2);
  frame(0, 1);
  frame(2, 1);  // counter 1 is missing
  now += 500ms;
  frame(3, 2);
  EXPECT_EQ(b.drain(), "");
  table.expire(now + 499ms);
  EXPECT_TRUE(table.contains(2));
  table.expire(now + 500ms);  // one second after the hole was found
  EXPECT_EQ(a.drain(), "0;!");
  EXPECT_EQ(b.drain(), "!");
}

TEST_F(StreamTableTest, JumpOverTheWindowResetsOnlyStreamsThatReceiveInTheGrace) {
  auto a = open(1);
  frame(0, 1);
  auto b = open(2);  // registered at 0
  auto quiet = open(5);
  frame(500, 3);     // 1..372 can never arrive any more
  auto c = open(4);  // registered at 500
  frame(501, 4);
  EXPECT_EQ(c.drain(), "501;");
  EXPECT_TRUE(table.contains(1) && table.contains(2) && table.contains(5));
  frame(502, 1);  // a frame after a loss that cannot be repaired
  EXPECT_FALSE(table.contains(1));
  EXPECT_EQ(a.drain(), "0;!");
  now += 1s;
  frame(503, 2);  // after the grace time: the loss was not this stream's
  EXPECT_EQ(b.drain(), "503;");
  EXPECT_TRUE(table.contains(5));
  EXPECT_TRUE(table.contains(4));
}

// A stream whose local client does not read is reset once its backlog would pass the limit;
// what its writer has taken off does not count.
TEST_F(StreamTableTest, BacklogLimitResetsAStreamThatIsNotRead) {
  auto slow = open(1);
  auto fast = open(2);
  const std::string kilo(400, 'x');
  frame(0, 1, FRAME_DATA, kilo);
  frame(1, 1, FRAME_DATA, kilo);
  for (std::uint64_t c = 2; c < 10; ++c) {
    frame(c, 2, FRAME_DATA, kilo);
    fast.backlog->fetch_sub(kilo.size());  // written to its client
  }
  EXPECT_TRUE(table.contains(1));
  frame(10, 1, FRAME_DATA, kilo);  // 1200 > 1000
  EXPECT_FALSE(table.contains(1));
  EXPECT_EQ(slow.drain(), kilo + kilo + "!");
  EXPECT_TRUE(table.contains(2));
  EXPECT_EQ(status->read().bytes_received, 10 * kilo.size());
}

TEST_F(StreamTableTest, CloseWithoutHolesEndsTheStream) {
  auto a = open(1);
  frame(0, 1);
  frame(1, 1, FRAME_CLOSE);
  EXPECT_FALSE(table.contains(1));
  EXPECT_EQ(a.drain(), "0;");
  EXPECT_FALSE(table.next_deadline());
}

// The close arrives while counter 1 is still on its way; it completes once counter 1 shows up,
// whichever stream it turns out to belong to.
void StreamTableTest::close_waits_for(std::uint32_t late_owner, const std::string& expect) {
  auto a = open(1);
  auto b = open(2);
  frame(0, 1);
  frame(2, 1, FRAME_CLOSE);
  EXPECT_TRUE(table.contains(1));
  ASSERT_TRUE(table.next_deadline());
  EXPECT_EQ(*table.next_deadline(), now + 1s);
  frame(1, late_owner);
  EXPECT_FALSE(table.contains(1));
  EXPECT_EQ(a.drain(), expect);
  EXPECT_FALSE(table.next_deadline());
}

TEST_F(StreamTableTest, CloseWaitsForAnotherStreamsFrame) { close_waits_for(2, "0;"); }
TEST_F(StreamTableTest, CloseWaitsForItsOwnData) { close_waits_for(1, "0;1;"); }

TEST_F(StreamTableTest, CloseThatWaitsTooLongBreaks) {
  auto a = open(1);
  frame(0, 1);
  frame(2, 1, FRAME_CLOSE);
  table.expire(now + 999ms);
  EXPECT_TRUE(table.contains(1));
  table.expire(now + 1s);
  EXPECT_FALSE(table.contains(1));
  EXPECT_EQ(a.drain(), "0;!");
}

TEST_F(StreamTableTest, CloseWhoseHoleLeavesTheWindowBreaks) {
  auto a = open(1);
  auto b = open(2);
  frame(0, 1);
  frame(2, 1, FRAME_CLOSE);
  for (std::uint64_t c = 3; c <= 129; ++c) frame(c, 2);
  EXPECT_FALSE(table.contains(1));
  EXPECT_EQ(a.drain(), "0;!");
  // Stream 2 may have owned counter 1 as well; its frames waited for it.
  EXPECT_FALSE(table.contains(2));
  EXPECT_EQ(b.drain(), "!");
}

TEST_F(StreamTableTest, DataAfterItsOwnCloseIsDropped) {
  auto a = open(1);
  auto b = open(2);
  frame(0, 1);
  frame(2, 1, FRAME_CLOSE);
  frame(3, 1);
  frame(1, 2);
  EXPECT_EQ(a.drain(), "0;");
  EXPECT_FALSE(table.contains(1));
}

TEST(TunnelCounters, EachValueOnceThenExhausted) {
  FrameCounter fresh;
  EXPECT_EQ(fresh.draw(), 0u);
  EXPECT_EQ(fresh.draw(), 1u);
  constexpr auto kMax64 = std::numeric_limits<std::uint64_t>::max();
  FrameCounter last(kMax64 - 1);
  EXPECT_EQ(last.draw(), kMax64 - 1);
  EXPECT_FALSE(last.draw());
  EXPECT_FALSE(last.draw());

  // Runs: as many as asked while the range lasts, then what is left, then none.
  struct RunCase {
    std::uint64_t start, n, first, drawn;
  };
  for (const RunCase& c :
       {RunCase{0, 55, 0, 55}, RunCase{7, 1, 7, 1}, RunCase{kMax64 - 3, 2, kMax64 - 3, 2},
        RunCase{kMax64 - 3, 55, kMax64 - 3, 3}, RunCase{kMax64, 55, kMax64, 0}}) {
    FrameCounter counter(c.start);
    const auto [first, drawn] = counter.draw_run(c.n);
    EXPECT_EQ(first, c.first) << c.start << " " << c.n;
    EXPECT_EQ(drawn, c.drawn) << c.start << " " << c.n;
    const auto next = counter.draw();
    if (c.start + c.drawn < kMax64) {
      EXPECT_EQ(next, c.start + c.drawn);
    } else {
      EXPECT_FALSE(next);
    }
  }
  FrameCounter end(kMax64 - 1);
  EXPECT_EQ(end.draw_run(2), std::pair(kMax64 - 1, std::uint64_t{1}));
  EXPECT_EQ(end.draw_run(2), std::pair(kMax64, std::uint64_t{0}));
  EXPECT_FALSE(end.draw());

  StreamIdCounter ids;
  EXPECT_EQ(ids.draw(), 1u);
  EXPECT_EQ(ids.draw(), 2u);
  StreamIdCounter last_id(0xFFFFFFFFu);
  EXPECT_EQ(last_id.draw(), 0xFFFFFFFFu);
  EXPECT_FALSE(last_id.draw());
  EXPECT_FALSE(last_id.draw());
}

}  // namespace
}  // namespace orvik::connectivity
