// Channels keep their order and fail once the page is gone; events reach the listeners of their
// target, native ones and the page's.
#include <thread>

#include "framework/invocation.hpp"
#include "helpers.hpp"

namespace orvik::framework::testing {
namespace {

// Exercises channels and events from both ends of a headless application: native code sends or
// emits, and a TestClient plays the page that receives. The channel tests share a fixture whose
// "stream" command turns the page's argument into a Channel, keeps a copy for the test to use
// after the call, and sends numbered messages from a worker thread. The event tests register their
// listeners first, then emit, and wait for the arrivals before comparing, since a comparison made
// at once could run ahead of delivery.
TEST(ChannelTest, ParsesOnlyTheChannelArgumentForm) {
  EXPECT_EQ(parse_channel_id("__CHANNEL__:0"), 0u);
  EXPECT_EQ(parse_channel_id("__CHANNEL__:4294967295"), 4294967295u);
  // 4294967296 is one more than the largest 32-bit value, so it has to be refused rather than wrap
  // to 0, which is a valid id. The other entries cover a missing number, a sign, trailing text,
  // the wrong case, a leading space and a missing prefix.
  for (const char* bad : {"__CHANNEL__:", "__CHANNEL__:4294967296", "__CHANNEL__:-1",
                          "__CHANNEL__:1x", "__channel__:1", " __CHANNEL__:1", "7"}) {
    EXPECT_FALSE(parse_channel_id(bad)) << bad;
  }
  EXPECT_EQ(invalid_channel_text("x"),
            "invalid channel value `x`, expected a string in the `__CHANNEL__:ID` format");
}

class ChannelFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    harness_ = start([this](Builder& builder) {
      builder.invoke_handler([this](Invocation& inv) {
        if (inv.command() != "stream") return false;
        auto channel = inv.channel(inv.json().value("onMessage", std::string()));
        if (!channel) return inv.reject_message(channel.error());
        {
          // emplace replaces the channel of an earlier call, so channel() hands out the one from
          // the latest "stream" call. The second half of SendFailsOnceThePageIsGone relies on
          // this.
          std::lock_guard lock(mu_);
          channel_.emplace(*channel);
        }
        int count = inv.json().value("count", 0);
        // Sent from a worker while the event loop goes on: nothing waits for it.
        std::thread([channel = *channel, count, inv] {
          for (int i = 0; i < count; ++i) EXPECT_TRUE(channel.send(Json{{"n", i}}));
          // Resolved after the last send, so the page's invoke returns only once all the sends
          // were made. Without "count" the loop sends nothing and the answer is 0.
          inv.resolve(Json(count));
        }).detach();
        return true;
      });
    });
    ASSERT_TRUE(harness_);
  }

  // Returns a copy made under the lock, so the send that follows does not hold mu_. A "stream"
  // call must have stored a channel first, or the optional is empty.
  Channel channel() {
    std::lock_guard lock(mu_);
    return *channel_;
  }

  std::unique_ptr<Harness> harness_;
  std::mutex mu_;
  std::optional<Channel> channel_;
};

TEST_F(ChannelFixture, MessagesArriveInOrder) {
  TestClient page = harness_->client();
  std::uint32_t id = page.open_channel();
  Answer answer =
      page.invoke("stream", Json{{"onMessage", TestClient::channel_argument(id)}, {"count", 200}});
  ASSERT_TRUE(answer.ok) << answer.value;
  // The loop below indexes both vectors up to 199, so the test stops here unless all 200 messages
  // are in.
  ASSERT_TRUE(page.wait_channel(id, 200));
  std::vector<Json> messages = page.channel_messages(id);
  std::vector<std::uint64_t> indexes = page.channel_indexes(id);
  for (int i = 0; i < 200; ++i) {
    EXPECT_EQ(messages[i], (Json{{"n", i}}));
    EXPECT_EQ(indexes[i], static_cast<std::uint64_t>(i));
  }
}

TEST_F(ChannelFixture, SendFailsOnceThePageIsGone) {
  TestClient page = harness_->client();
  std::uint32_t id = page.open_channel();
  ASSERT_TRUE(page.invoke("stream", Json{{"onMessage", TestClient::channel_argument(id)}}).ok);
  EXPECT_TRUE(channel().send(Json("still here")));
  // The window stays open here: replacing its document is enough to make send on the native copy
  // return false.
  page.navigate("app://localhost/index.html");
  EXPECT_FALSE(channel().send(Json("after reload")));

  // The same check for a destroyed window. A fresh client makes a new "stream" call, so channel()
  // now gives a working channel again until the window goes.
  TestClient again = harness_->client();
  std::uint32_t second = again.open_channel();
  ASSERT_TRUE(again.invoke("stream", Json{{"onMessage", TestClient::channel_argument(second)}}).ok);
  EXPECT_TRUE(channel().send(Json(1)));
  ASSERT_TRUE(harness_->app().get_window("main")->destroy());
  harness_->backend().call([] {});  // the destroy was posted from this thread
  EXPECT_FALSE(channel().send(Json(2)));
}

TEST_F(ChannelFixture, ArgumentOfTheWrongFormIsRefused) {
  Answer answer = harness_->client().invoke("stream", Json{{"onMessage", "channel-1"}});
  EXPECT_FALSE(answer.ok);
  EXPECT_EQ(answer.value, Json(invalid_channel_text("channel-1")));
}

TEST(EventTest, ListenersOfTheTargetAndOfEveryTargetReceive) {
  auto harness =
      start({}, {}, headless::test_context({window_config("main"), window_config("widget")}));
  ASSERT_TRUE(harness);
  AppHandle app = harness->app();
  std::vector<std::string> seen;
  std::mutex mu;
  auto record = [&](std::string who) {
    return [&, who](const Event& event) {
      std::lock_guard lock(mu);
      seen.push_back(who + ":" + std::string(event.payload()));
    };
  };
  app.get_window("main")->listen("ping", record("main"));
  app.listen_any("ping", record("any"));
  TestClient widget_page = harness->client("widget");
  widget_page.listen("ping");

  ASSERT_TRUE(app.emit_to("widget", "ping", Json(1)));
  ASSERT_TRUE(app.emit_to("main", "ping", Json(2)));
  ASSERT_TRUE(app.emit("ping", Json(3)));
  // The widget page also gets 2, which was aimed at "main", so its listener is not bound to its
  // own window and three arrivals are due.
  ASSERT_TRUE(widget_page.wait_events("ping", 3));
  EXPECT_EQ(widget_page.events("ping"), (std::vector<Json>{1, 2, 3}));
  std::lock_guard lock(mu);
  // 1 goes to "widget" and so reaches only the listen_any handler here; 2 goes to "main" and 3 to
  // every target, so both handlers see them, the window's before the other.
  EXPECT_EQ(seen, (std::vector<std::string>{"any:1", "main:2", "any:2", "main:3", "any:3"}));
}

TEST(EventTest, PageEmitReachesANativeWindowListener) {
  auto harness = start();
  ASSERT_TRUE(harness);
  std::promise<std::string> ready;
  harness->app().get_window("main")->listen("frontend-ready", [&](const Event& event) {
    EXPECT_TRUE(harness->app().on_main_thread());
    ready.set_value(std::string(event.payload()));
  });
  EXPECT_TRUE(harness->client().emit("frontend-ready", Json{{"v", 1}}).ok);
  // A native listener gets the payload as serialized text, so the comparison is with a compact
  // JSON string. The future also makes the test wait until the listener has run.
  EXPECT_EQ(ready.get_future().get(), R"({"v":1})");
}

TEST(EventTest, PageListenersGoWithTheirDocument) {
  auto harness = start();
  ASSERT_TRUE(harness);
  TestClient page = harness->client();
  page.listen("tick");
  ASSERT_TRUE(harness->app().emit("tick", Json(1)));
  ASSERT_TRUE(page.wait_events("tick", 1));
  page.navigate("app://localhost/index.html");
  // No listener exists between the navigation and the next listen, so 2 is dropped, not kept for
  // later. The client's record spans both documents, which is why the wait below is for a total of
  // two.
  ASSERT_TRUE(harness->app().emit("tick", Json(2)));
  page.listen("tick");  // the new document listens again
  ASSERT_TRUE(harness->app().emit("tick", Json(3)));
  ASSERT_TRUE(page.wait_events("tick", 2));
  EXPECT_EQ(page.events("tick"), (std::vector<Json>{1, 3}));
}

}  // namespace
}  // namespace orvik::framework::testing
