/*
 * Exercises single GATT requests and chunked replies against an in-process fake appliance,
 * comparing durations exactly because time is a manual clock. A test scripts the device's steps
 * and replies, runs a coroutine on the harness, then checks the result text, the calls the device
 * recorded and the time that passed. Two helper coroutines hold the state lock during the exchange
 * under test. Replies have to be scripted before the request runs, since the device picks its
 * reply as soon as the write step succeeds. The buffer classifier is also tested directly, without
 * a device.
 */
#include <gtest/gtest.h>

#include <string>
#include <variant>
#include <vector>

#include "harness.hpp"
#include "provisioning/ble_transport.hpp"

namespace orvik::provisioning::testing {
namespace {

// The strings are taken by value so that they live in the coroutine frame; a test may start the
// task and let it run long after the calling expression has ended.
Task<BleResult<std::string>> request(BleState& state, std::string uuid, std::string bytes,
                                     std::uint64_t reply_timeout) {
  auto locked = co_await state.lock();
  co_return co_await gatt_request(locked, uuid, std::move(bytes), reply_timeout);
}

// Subscribes as the chunked callers do, runs read_chunked_response, unsubscribes.
Task<ChunkedReply> chunked(BleState& state, std::string uuid, std::string bytes,
                           std::size_t limit) {
  auto locked = co_await state.lock();
  auto peripheral = locked.record().connected_peripheral;
  // Dereferenced without a check, so the device must be connected and the characteristic cached
  // before this helper runs.
  const GattCharacteristic ch = **find_characteristic(locked.record().characteristic_cache, uuid);
  (void)co_await peripheral->subscribe(ch);
  // The stream has to be open before the request is written: the fake delivers only to streams
  // open at that moment and keeps nothing for later ones.
  auto stream = co_await peripheral->notifications();
  auto out = co_await read_chunked_response(locked.clock(), *peripheral, ch, **stream,
                                            std::move(bytes), 6, 7, limit);
  (void)co_await peripheral->unsubscribe(ch);
  co_return out;
}

// Folds success and failure into one string, so a table of cases needs just one expected text.
std::string outcome(const BleResult<std::string>& r) { return r ? *r : r.error().display(); }

class Transport : public ::testing::Test {
 protected:
  void SetUp() override {
    device = h.add_device("0A:1B:2C:3D:4E:5F");
    h.connect(device);
  }
  Harness h;
  std::shared_ptr<FakeDevice> device;
};

TEST_F(Transport, ReplyIsTheFirstNotificationAfterTheWrite) {
  device->write_step = Step::ok(2s);
  device->scripted_replies[appliance::kHostname].push_back({{1500ms, "kelvo-7"}});
  // A late reply to an earlier request already waits on the stream: the drain drops it.
  device->backlog_on_open = {{appliance::kHostname, "stale"}, {appliance::kIpAddress, "x"}};
  const auto started = h.elapsed();
  auto reply = h.run(request(h.state, appliance::kHostname, R"({"action":"get"})", 10));
  EXPECT_EQ(outcome(reply), "kelvo-7");
  // The reply delay counts from the write's acknowledgement: 2 s for the write plus 1.5 s for the
  // reply. Draining the backlog and subscribing add nothing.
  EXPECT_EQ(h.elapsed() - started, 3500ms);
  ASSERT_EQ(device->writes.size(), 1u);
  EXPECT_EQ(device->writes[0].bytes, R"({"action":"get"})");
  EXPECT_EQ(device->subscribe_calls, std::vector<std::string>{appliance::kHostname});
  EXPECT_EQ(device->unsubscribe_calls, std::vector<std::string>{appliance::kHostname});
  EXPECT_EQ(device->open_streams(), 0u);
}

TEST_F(Transport, StrayNotificationsDoNotMoveTheDeadline) {
  // The empty chunk list still counts as a scripted reply and is used up by the write. Without it
  // the fake would answer by itself after its default reply delay.
  device->scripted_replies[appliance::kHostname].push_back({});  // the appliance stays silent
  auto task = h.start(request(h.state, appliance::kHostname, "{}", 10));
  h.run_until([&] { return h.elapsed() >= 5s; });
  const auto written = h.since(device->writes.at(0).at);
  // Reaches the open stream although this characteristic was never subscribed to. If each
  // notification restarted the 10 s wait, the request would end about 15 s after the write instead
  // of 10 s.
  device->notify(appliance::kIpAddress, "192.0.2.1");
  auto reply = h.finish(task);
  EXPECT_EQ(outcome(reply), "Timeout waiting for response");
  EXPECT_EQ(h.elapsed() - written, 10s);
}

TEST_F(Transport, Failures) {
  struct Case {
    std::string name;
    std::function<void(FakeDevice&)> setup;
    std::string error;
    std::size_t unsubscribes;
    Clock::Duration takes;
  };
  // The durations show which limit applies: a hanging write ends after 15 s, a hanging subscribe
  // after 6 s, a hanging link check after 3 s. Unsubscribing is expected once subscribing has
  // succeeded, even when the stream or the write then fails, and not when subscribing itself timed
  // out.
  const std::vector<Case> cases = {
      {"reply not utf-8",
       [](FakeDevice& d) {
         d.scripted_replies[appliance::kHostname].push_back({{1s, "\xff"}});
       },
       "UTF-8 decode error: invalid utf-8 sequence of 1 bytes from index 0", 1, 1s},
      {"write refused", [](FakeDevice& d) { d.write_step = Step::fail("GATT error 0x0e"); },
       "Write operation failed: BLE platform error: GATT error 0x0e", 1, 0s},
      {"write hangs", [](FakeDevice& d) { d.write_step = Step::hang(); },
       "Write operation failed: Timeout waiting for response", 1, 15s},
      {"subscribe hangs", [](FakeDevice& d) { d.subscribe_step = Step::hang(); },
       "Timeout waiting for response", 0, 6s},
      {"stream refused", [](FakeDevice& d) { d.notifications_step = Step::fail("no stream"); },
       "BLE platform error: no stream", 1, 0s},
      {"link down", [](FakeDevice& d) { d.link_up = false; }, "No device connected", 0, 0s},
      {"link check hangs", [](FakeDevice& d) { d.is_connected_step = Step::hang(); },
       "No device connected", 0, 3s},
      {"unsubscribe hangs",
       [](FakeDevice& d) {
         // The reply arrives after 1 s and the stuck cleanup is given up 3 s later, hence 4 s in
         // all. The reply is still returned, so a failed unsubscribe does not spoil a good result.
         d.unsubscribe_step = Step::hang();
         d.scripted_replies[appliance::kHostname].push_back({{1s, "ok"}});
       },
       "ok", 1, 4s},
  };
  for (const auto& c : cases) {
    Harness local;
    auto d = local.add_device("0A:1B:2C:3D:4E:5F");
    local.connect(d);
    // Applied after connecting, so that a downed link or a hanging step hits the request and not
    // the connection setup.
    c.setup(*d);
    const auto started = local.elapsed();
    auto reply = local.run(request(local.state, appliance::kHostname, "{}", 10));
    EXPECT_EQ(outcome(reply), c.error) << c.name;
    // The fake logs a call before running its step, so an unsubscribe that hangs is counted too.
    EXPECT_EQ(d->unsubscribe_calls.size(), c.unsubscribes) << c.name;
    EXPECT_EQ(local.elapsed() - started, c.takes) << c.name;
  }
}

TEST_F(Transport, StreamEndIsNoNotification) {
  device->scripted_replies[appliance::kHostname].push_back({});
  auto task = h.start(request(h.state, appliance::kHostname, "{}", 10));
  h.run_until([&] { return h.elapsed() >= 2s; });
  // Ends the open stream at about 2 s, well before the 10 s reply timeout, so the error differs
  // from the timeout text.
  device->drop_link();
  EXPECT_EQ(outcome(h.finish(task)), "Invalid response: No notification received");
}

TEST_F(Transport, MissingCharacteristic) {
  auto reply = h.run(request(h.state, "FFFFFFFF-FFFF-FFFF-FFFF-FFFFFFFFFFF9", "{}", 10));
  EXPECT_EQ(outcome(reply), "Characteristic not found: FFFFFFFF-FFFF-FFFF-FFFF-FFFFFFFFFFF9");
  // The lookup fails before anything is subscribed, so there is nothing to undo.
  EXPECT_TRUE(device->subscribe_calls.empty());
}

TEST_F(Transport, ChunkedReplies) {
  const std::string euro = "\xe2\x82\xac";
  // Sized for the 8192 byte limit: "[" plus these 8191 spaces is exactly 8192 and may go on
  // waiting, while one more space makes 8193 and fails. The closing bracket also brings the
  // accepted text to 8193 bytes, so the limit applies to incomplete text only.
  const std::string big(8191, ' ');
  struct Case {
    std::string name;
    std::vector<Chunk> chunks;
    Step write;
    // The complete text, "<none>" for no response, or the error's display text.
    std::string expected;
  };
  // Gaps are per chunk: 2999 ms between chunks passes and 3001 ms gives up, while a first chunk at
  // 7001 ms is too late. Timeouts, refusals and a failed write all count as no response; only the
  // oversized text is an error.
  const std::vector<Case> cases = {
      {"array over two chunks",
       {{1s, " [{\"a\":1},"}, {2999ms, "{\"b\":2}]\n"}},
       Step::ok(),
       "[{\"a\":1},{\"b\":2}]"},
      {"character split between chunks",
       {{1s, "[\"caf\xc3"}, {1s, "\xa9 " + euro.substr(0, 1)}, {1s, euro.substr(1) + "\"]"}},
       Step::ok(),
       "[\"caf\xc3\xa9 " + euro + "\"]"},
      {"error reply", {{1s, "ERROR: unsupported"}}, Step::ok(), "<none>"},
      {"space before ERROR: is no error reply", {{1s, " ERROR: x"}}, Step::ok(), "<none>"},
      {"two objects are not one value", {{1s, "{}{}"}}, Step::ok(), "<none>"},
      {"late first chunk", {{7001ms, "[]"}}, Step::ok(), "<none>"},
      {"pause over 3 s between chunks", {{1s, "["}, {3001ms, "]"}}, Step::ok(), "<none>"},
      {"failed write", {{1s, "[]"}}, Step::fail("write refused"), "<none>"},
      {"incomplete at the limit waits", {{1s, "[" + big}, {1s, "]"}}, Step::ok(), "[" + big + "]"},
      {"incomplete past the limit",
       {{1s, "[" + big + " "}, {1s, "]"}},
       Step::ok(),
       "Invalid response: Response too large"},
  };
  for (const auto& c : cases) {
    Harness local;
    auto d = local.add_device("0A:1B:2C:3D:4E:5F");
    local.connect(d);
    d->write_step = c.write;
    d->scripted_replies[appliance::kNetworkInfo].push_back(c.chunks);
    auto r = local.run(chunked(local.state, appliance::kNetworkInfo, "{\"all\":true}", 8192));
    // Three outcomes are told apart here: an error, a success without a response, and a success
    // with text.
    const std::string got = !r ? r.error().display() : (*r ? **r : std::string("<none>"));
    EXPECT_EQ(got, c.expected) << c.name;
  }
}

// Incomplete means "keep waiting", so it also covers text that more bytes cannot repair, such as
// "[1,]". A bare JSON string is Incomplete although it parses, and "ERROR" becomes an error reply
// only with its colon. The output pointer may be null.
TEST(ChunkBuffer, Examine) {
  std::string text;
  EXPECT_EQ(examine_chunk_buffer("\t[1] \n", &text), ChunkBufferState::Complete);
  EXPECT_EQ(text, "[1]");
  EXPECT_EQ(examine_chunk_buffer("ERROR:", nullptr), ChunkBufferState::ErrorReply);
  EXPECT_EQ(examine_chunk_buffer("ERROR", nullptr), ChunkBufferState::Incomplete);
  EXPECT_EQ(examine_chunk_buffer("\"text\"", nullptr), ChunkBufferState::Incomplete);
  EXPECT_EQ(examine_chunk_buffer("[1,]", nullptr), ChunkBufferState::Incomplete);
  EXPECT_EQ(examine_chunk_buffer("[\"\xc3", nullptr), ChunkBufferState::Incomplete);
}

}  // namespace
}  // namespace orvik::provisioning::testing
