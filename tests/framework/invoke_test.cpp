// Page calls: routing, the one answer per call, bodies, headers and injected values.
#include <thread>

#include "framework/invocation.hpp"
#include "framework/plugin.hpp"
#include "helpers.hpp"

namespace orvik::framework::testing {
namespace {

// Puts page calls through one harness whose handlers branch on the command name, and compares the
// answers the page gets. A name such as plugin:demo|hello goes to that plugin's handler, a plain
// name to the program's. A handler returns false for a name it does not know, which ends in a "not
// found" answer, and true once it has taken the call, even if the answer comes later from another
// thread. Counter is the state that the "counter" command looks up; it is absent until a test
// manages one.
struct Counter {
  int value = 0;
};

class InvokeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    harness_ = start([](Builder& builder) {
      builder
          .plugin(PluginBuilder("demo")
                      .invoke_handler([](Invocation& inv) {
                        // For "plugin:demo|hello" plugin_command() gives "hello", the part after
                        // the bar. The error for an unknown one still quotes the full name.
                        if (inv.plugin_command() != "hello") return false;
                        inv.resolve(Json("hello from " + inv.window().label()));
                        return true;
                      })
                      .build())
          .invoke_handler([](Invocation& inv) {
            const std::string& name = inv.command();
            if (name == "echo") {
              inv.resolve(inv.json());
            } else if (name == "twice") {
              // The first answer wins: a later resolve or reject returns false and leaves the
              // page's answer at 1.
              EXPECT_TRUE(inv.resolve(Json(1)));
              EXPECT_FALSE(inv.resolve(Json(2)));
              EXPECT_FALSE(inv.reject_message("late"));
            } else if (name == "later") {
              // Answered from another thread after the handler returned.
              std::thread([inv] { inv.resolve(Json("done")); }).detach();
            } else if (name == "raw") {
              // The test sends this header as "x-file-name", so the lookup must ignore case. An
              // absent header gives null, which is answered as "none".
              const std::string* file = inv.header("X-File-Name");
              inv.resolve(Json{
                  {"raw", inv.is_raw()}, {"bytes", inv.raw()}, {"file", file ? *file : "none"}});
            } else if (name == "counter") {
              auto counter = inv.state<Counter>("counter");
              if (!counter) {
                inv.reject_message(counter.error());
              } else {
                // The increment acts on the managed object itself, not on a copy: a Counter of 41
                // becomes 42 and that is the answer.
                inv.resolve(Json(++(*counter)->value));
              }
            } else if (name == "throws") {
              // An exception that leaves the handler becomes a rejection with its text, here
              // "command throws failed: boom", so the page still gets an answer.
              throw std::runtime_error("boom");
            } else {
              return false;
            }
            return true;
          });
    });
    ASSERT_TRUE(harness_);
  }

  std::unique_ptr<Harness> harness_;
};

TEST_F(InvokeTest, RoutesByNameAndAnswersUnknownNames) {
  struct Case {
    std::string command;
    bool ok;
    Json value;
  };
  // Names match exactly, so a capital letter or a trailing space makes an unknown command, and the
  // error repeats the name as sent: "echo " leaves two spaces before "not found". A missing plugin
  // gets a different text from a missing command of a known plugin. The plugin:app rows are
  // answered without being registered here.
  const Case cases[] = {
      {"echo", true, Json{{"a", 1}}},
      {"Echo", false, "Command Echo not found"},
      {"echo ", false, "Command echo  not found"},
      {"plugin:demo|hello", true, "hello from main"},
      {"plugin:demo|nope", false, "Command plugin:demo|nope not found"},
      {"plugin:missing|x", false, "plugin missing not found"},
      {"plugin:demo", false, "Command plugin:demo not found"},
      {"plugin:app|version", true, "4.3.61"},
      {"plugin:app|name", true, "Orvik"},
      {"plugin:app|identifier", true, "com.example.orvik-test"},
      {"throws", false, "command throws failed: boom"},
  };
  TestClient page = harness_->client();
  for (const Case& c : cases) {
    Answer answer = page.invoke(c.command, Json{{"a", 1}});
    EXPECT_EQ(answer.ok, c.ok) << c.command;
    EXPECT_EQ(answer.value, c.value) << c.command;
  }
}

TEST_F(InvokeTest, EachCallIsAnsweredOnce) {
  TestClient page = harness_->client();
  headless::PendingCall call = page.start("twice");
  Answer answer = call.wait();
  EXPECT_TRUE(answer.ok);
  EXPECT_EQ(answer.value, Json(1));
  // Counts what the page itself received, so an extra answer would show here even if the return
  // values checked in the handler were right.
  EXPECT_EQ(call.answer_count(), 1);
}

TEST_F(InvokeTest, AnswerMayComeFromAnotherThreadLater) {
  Answer answer = harness_->client().invoke("later");
  EXPECT_TRUE(answer.ok);
  EXPECT_EQ(answer.value, Json("done"));
}

TEST_F(InvokeTest, RawBodyAndHeadersReachTheCommand) {
  TestClient page = harness_->client();
  // The length 3 has to be given: the body starts with a NUL byte, and a string built from the
  // literal alone would be empty.
  Answer raw = page.invoke_raw("raw", std::string("\x00\x01z", 3), {{"x-file-name", "cmVwb3J0"}});
  EXPECT_EQ(raw.value,
            (Json{{"raw", true}, {"bytes", std::string("\x00\x01z", 3)}, {"file", "cmVwb3J0"}}));
  Answer json = page.invoke("raw", Json{{"k", 1}});
  EXPECT_EQ(json.value, (Json{{"raw", false}, {"bytes", ""}, {"file", "none"}}));
}

TEST_F(InvokeTest, ManagedStateIsInjectedOrNamedInTheError) {
  TestClient page = harness_->client();
  Answer missing = page.invoke("counter");
  EXPECT_FALSE(missing.ok);
  // The first `counter` is the name passed to state, the second is the command; a page developer
  // sees from the error which value was missing where.
  EXPECT_NE(missing.value.get<std::string>().find("`counter` of command `counter`"),
            std::string::npos);
  harness_->app().manage(Counter{41});
  EXPECT_EQ(page.invoke("counter").value, Json(42));
}

TEST_F(InvokeTest, InvalidJsonBodyIsAnsweredWithTheReadersText) {
  // The request is built by hand because invoke takes a Json value, which cannot carry the broken
  // text "{". The promise is shared with the respond callback, so it lives as long as either side
  // needs it.
  IpcRequest request;
  request.webview_label = "main";
  request.frame_url = std::string(TestClient::LOCAL_PAGE);
  request.command = "echo";
  request.body = "{";
  auto answered = std::make_shared<std::promise<IpcResponse>>();
  request.respond = [answered](IpcResponse response) { answered->set_value(response); };
  harness_->backend().page_call(std::move(request));
  IpcResponse response = answered->get_future().get();
  EXPECT_FALSE(response.ok);
  EXPECT_NE(response.body.find("invalid JSON body of command echo"), std::string::npos);
}

}  // namespace
}  // namespace orvik::framework::testing
