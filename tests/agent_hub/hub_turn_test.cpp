// Turns through the hub: prompt, stream, save, permission questions and their answers, aborts.
#include <gtest/gtest.h>

#include <algorithm>

#include "agent/hub/session_files.hpp"
#include "agent/tools/bash_tool.hpp"
#include "hub_test_support.hpp"

namespace orvik::agent::hub {
namespace {

using namespace testing;

// The path is relative, so a permitted write lands in the fixture's workspace folder. The tests
// take the presence of a.txt there as proof that the tool ran and its absence as proof that it did
// not.
const json kWrite = {{"path", "a.txt"}, {"content", "written"}};

// Two model replies for one turn: the first calls write_file, which opens a permission question in
// ask mode, and the second ends the turn after the tool's result, whether the write was allowed or
// denied.
json write_script() { return {{"chat", {tool_reply("write_file", kWrite), final_reply("ok")}}}; }

// Reduces messages to labels that keep their order, such as "event:text_delta" or
// "session_state:idle". Every message needs a type, and events and session states need their
// nested fields, because operator[] on a const json does not tolerate a missing key.
std::vector<std::string> kinds(const std::vector<json>& messages) {
  std::vector<std::string> out;
  for (const auto& m : messages) {
    std::string kind = m["type"];
    if (kind == "event") kind += ":" + m["event"]["type"].get<std::string>();
    if (kind == "session_state") kind += m["session"]["running"].get<bool>() ? ":running" : ":idle";
    out.push_back(kind);
  }
  return out;
}

TEST(HubTurn, PromptStreamsEventsAndSavesTheSession) {
  HubFixture f(json{{"chat", {final_reply("Hello!")}}});
  // Read without waiting: the fixture subscribes in its constructor, and the greeting is expected
  // to be in the list by the time that returns. The whole object is compared, so an added field
  // fails the test too.
  const json ready = f.recorder.messages().at(0);
  EXPECT_EQ(ready, json::parse(R"({"type":"ready","protocolVersion":4,"model":"m","cwd":")" +
                               f.workspace().string() + R"(","sessions":[]})"));

  const std::string id = f.open();
  const json opened = f.recorder.wait_for_type("session_opened");
  // The fixture raises its request counter before use, so the first open sends "r1".
  EXPECT_EQ(opened["requestId"], "r1");
  EXPECT_EQ(opened["permissionMode"], "ask");
  EXPECT_EQ(opened["running"], false);
  // A new session already holds one message before any prompt. With the user's message and the
  // reply, that gives the three messages expected in the saved file below.
  EXPECT_EQ(opened["messages"].size(), 1u);
  EXPECT_FALSE(opened.contains("partial"));
  EXPECT_EQ(opened["permissions"], json::array());

  // Drops the messages of the opening, so that the first label below belongs to the turn. It has
  // to come before the prompt: clearing later could remove the running state that wait_for_idle
  // needs to see before the idle one.
  f.recorder.clear();
  // The uneven whitespace is there for the title: the ends are trimmed and each inner run, the tab
  // included, becomes one space, giving "hello there world".
  f.prompt(id, "  hello   there\t world ");
  f.recorder.wait_for_idle();

  auto seen = kinds(f.recorder.messages());
  std::erase(seen, "event:context_usage");  // the usage update after the turn may come last
  EXPECT_EQ(seen.front(), "session_state:running");
  EXPECT_EQ(seen.back(), "session_state:idle");
  auto events = f.recorder.event_types();
  std::erase(events, "context_usage");
  EXPECT_EQ(events, (std::vector<std::string>{"text_delta", "assistant_message", "turn_end"}));
  // The first save gives the title and announces it.
  auto states = f.recorder.of_type("session_state");
  EXPECT_TRUE(std::any_of(states.begin(), states.end(), [](const json& m) {
    return m["session"].value("title", "") == "hello there world";
  }));
  EXPECT_EQ(f.recorder.wait_for_event("turn_end")["event"], json::parse(R"({"type":"turn_end",
      "finishReason":"stop"})"));

  // No polling is needed, because the turn's last save is written before turn_end goes out, and
  // the idle state waited for above comes after that.
  auto saved = load_session_file(id, f.sessions_base());
  ASSERT_TRUE(saved.has_value());
  EXPECT_EQ(saved->meta.title, "hello there world");
  ASSERT_EQ(saved->messages.size(), 3u);
  EXPECT_EQ(saved->messages[2].content, "Hello!");

  // Opening a session also asks for token counts, so the first request need not be the chat one.
  // The session and client headers are expected on whichever came first.
  const json request = f.server().requests().at(0);
  // The name must match exactly, case included. A missing header gives an empty string, which
  // shows up as a failed comparison.
  auto header = [&](const std::string& name) {
    for (const auto& h : request["headers"]) {
      if (h[0] == name) return h[1].get<std::string>();
    }
    return std::string();
  };
  EXPECT_EQ(header("x-orvik-session"), id);
  EXPECT_EQ(header("x-orvik-client"), "orvik-app/test");
}

// The answer is json because the protocol takes either a boolean or one of the strings "session"
// and "always".
struct AnswerCase {
  json allow;
  bool written;
};

TEST(HubTurn, WriteAsksAndEachAnswerReachesTheGate) {
  const AnswerCase cases[] = {{true, true}, {"session", true}, {"always", true}, {false, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.allow.dump());
    engine::testing::ScopedEnv env;
    // Each case has its own hub and temporary folder, so a "session" or "always" grant from one
    // case cannot suppress the question that the next one waits for.
    HubFixture f(write_script());
    env.set("ORVIK_HOME", (f.dir_ / "harness").string());
    const std::string id = f.open();
    f.prompt(id, "write it");

    const json asked = f.recorder.wait_for_type("permission_request");
    EXPECT_EQ(asked["id"], "perm_1");
    EXPECT_EQ(asked["sessionId"], id);
    EXPECT_EQ(asked["tool"], "write_file");
    EXPECT_TRUE(asked.contains("impact"));
    // Waits for the state that counts one open question, without assuming whether it comes before
    // or after the request itself. The type is tested first, so the nested fields are read only
    // from session states.
    EXPECT_EQ(f.recorder.wait_for([](const json& m) {
      return m["type"] == "session_state" && m["session"]["waiting"] == 1;
    })["session"]["sessionId"],
              id);

    f.send({{"type", "permission"}, {"sessionId", id}, {"id", "perm_1"}, {"allow", c.allow}});
    f.recorder.wait_for_idle();
    EXPECT_EQ(f.recorder.of_type("permission_closed").size(), 1u);
    EXPECT_EQ(fs::exists(f.workspace() / "a.txt"), c.written);
    const json result = f.recorder.wait_for_event("tool_result")["event"];
    EXPECT_EQ(result.contains("denied"), !c.written);

    // The same answer again is no longer pending: nothing happens. (The usage update that
    // follows the turn is waited for first.)
    f.recorder.wait_in([](const std::vector<json>& list) -> std::optional<json> {
      bool running = false;
      bool ended = false;
      for (const auto& m : list) {
        if (m["type"] == "session_state") {
          const bool now = m["session"]["running"].get<bool>();
          if (running && !now) ended = true;
          running = now;
        }
        // Usage updates from before the turn's end, such as the one from opening, are passed over;
        // only one that follows the change from running to idle counts.
        if (ended && m["type"] == "event" && m["event"]["type"] == "context_usage") return m;
      }
      return std::nullopt;
    });
    const std::size_t before = f.recorder.messages().size();
    f.send({{"type", "permission"}, {"sessionId", id}, {"id", "perm_1"}, {"allow", c.allow}});
    EXPECT_EQ(f.recorder.messages().size(), before);
  }
}

TEST(HubTurn, AbortWhileAQuestionIsOpenDeniesItAndEndsTheTurnAsAborted) {
  HubFixture f(write_script());
  const std::string id = f.open();
  f.prompt(id, "write it");
  f.recorder.wait_for_type("permission_request");

  f.send({{"type", "abort"}, {"sessionId", id}});
  f.recorder.wait_for_idle();
  EXPECT_EQ(f.recorder.of_type("permission_closed").at(0)["id"], "perm_1");
  // An aborted turn_end carries aborted and failed and no finishReason, and the comparison covers
  // the whole object. The abort must not show up as an error event either.
  EXPECT_EQ(f.recorder.wait_for_event("turn_end")["event"],
            json::parse(R"({"type":"turn_end","aborted":true,"failed":false})"));
  auto events = f.recorder.event_types();
  EXPECT_EQ(std::count(events.begin(), events.end(), "error"), 0);
  EXPECT_FALSE(fs::exists(f.workspace() / "a.txt"));
}

// Switching to auto mode answers the open question that auto mode would not have asked; a
// command whose code cannot be read stays asked.
TEST(HubTurn, SwitchingToAutoAllowsWhatAutoModeRuns) {
  for (const bool readable : {true, false}) {
    SCOPED_TRACE(readable);
    const json call = readable ? tool_reply("write_file", kWrite)
                               : tool_reply("bash", {{"command", "python3 -c 'print(1)'"}});
    HubFixture f(json{{"chat", {call, final_reply("ok")}}});
    // The agent factory shares this list and reads it when a session is opened, so the tool has to
    // be added before open().
    f.extra_tools->push_back(tools::make_bash_tool());
    const std::string id = f.open();
    f.prompt(id, "go");
    f.recorder.wait_for_type("permission_request");
    f.send({{"type", "set_permission_mode"}, {"sessionId", id}, {"mode", "auto"}});
    f.recorder.wait_for_type("permission_mode");
    // No answer is sent in this case: the change of mode alone must let the write run and the turn
    // finish.
    if (readable) {
      f.recorder.wait_for_idle();
      EXPECT_TRUE(fs::exists(f.workspace() / "a.txt"));
      continue;
    }
    EXPECT_TRUE(f.recorder.of_type("permission_closed").empty());
    // The question is still open under its old id, so the turn ends only once it is answered.
    // Denying it also means the test does not need python3.
    f.send({{"type", "permission"}, {"sessionId", id}, {"id", "perm_1"}, {"allow", false}});
    f.recorder.wait_for_idle();
    EXPECT_EQ(f.recorder.of_type("permission_closed").size(), 1u);
    EXPECT_TRUE(f.recorder.wait_for_event("tool_result")["event"].contains("denied"));
  }
}

TEST(HubTurn, AbortDuringAToolEndsTheTurnAsAborted) {
  HubFixture f(json{{"chat", {tool_reply("wait_here", json::object()), final_reply("never")}}});
  const std::string id = f.open();
  f.prompt(id, "wait");
  f.recorder.wait_for_event("tool_start");

  const json opened_late = [&] {
    // Opens the running session again by its id. The separate request id tells this reply from the
    // first session_opened, which is still in the list.
    f.send({{"type", "open_session"}, {"id", id}, {"requestId", "again"}});
    return f.recorder.wait_for([](const json& m) { return m.value("requestId", "") == "again"; });
  }();
  EXPECT_EQ(opened_late["running"], true);
  EXPECT_TRUE(opened_late.contains("partial"));

  f.send({{"type", "abort"}, {"sessionId", id}});
  f.recorder.wait_for_idle();
  EXPECT_EQ(f.recorder.wait_for_event("turn_end")["event"]["aborted"], true);
  // This is the text WaitingTool returns once cancelled, so the abort lets the tool finish and
  // keeps its result.
  EXPECT_EQ(f.recorder.wait_for_event("tool_result")["event"]["result"], "[interrupted] stopped");
  EXPECT_EQ(f.recorder.of_type("undo_state").size(), 1u);
}

TEST(HubTurn, UnansweredQuestionIsDeniedAfterTheTimeout) {
  base::async::ManualClock clock;
  HubFixture f(write_script(), &clock);
  const std::string id = f.open();
  f.prompt(id, "write it");
  f.recorder.wait_for_type("permission_request");
  // The timeout must already be sleeping on the manual clock before the clock moves; otherwise its
  // wait would start from a later time and the advances below would not reach its end.
  ASSERT_TRUE(clock.wait_for_sleepers(1));

  // The limit is 600 seconds: at 599 the question is still open, and one second more closes it.
  clock.advance(std::chrono::seconds(599));
  EXPECT_TRUE(f.recorder.of_type("permission_closed").empty());
  clock.advance(std::chrono::seconds(1));
  f.recorder.wait_for_idle();
  EXPECT_EQ(f.recorder.of_type("permission_closed").size(), 1u);
  EXPECT_EQ(f.recorder.wait_for_event("tool_result")["event"]["denied"], true);
  EXPECT_FALSE(fs::exists(f.workspace() / "a.txt"));
  // Denied, not aborted: the turn went on to the model's answer.
  EXPECT_FALSE(f.recorder.wait_for_event("turn_end")["event"].contains("aborted"));
}

TEST(HubTurn, ClosingARunningSessionStopsItsTurn) {
  HubFixture f(json{{"chat", {tool_reply("wait_here", json::object()), final_reply("never")}}});
  const std::string id = f.open();
  f.prompt(id, "wait");
  f.recorder.wait_for_event("tool_start");

  // A client's request to forget a session is refused while its turn runs, whereas close_session
  // below cancels the turn and removes the session.
  f.send({{"type", "forget_session"}, {"sessionId", id}});
  EXPECT_EQ(f.recorder.wait_for_type("error")["message"], "a turn is already running");

  close_session(f.hub, find_session(f.hub, id));
  EXPECT_EQ(f.recorder.wait_for_type("session_closed")["sessionId"], id);
  f.recorder.wait_for_idle();
  EXPECT_EQ(f.recorder.wait_for_event("turn_end")["event"]["aborted"], true);
  EXPECT_EQ(find_session(f.hub, id), nullptr);
  // The stopped turn was still saved.
  EXPECT_TRUE(load_session_file(id, f.sessions_base()).has_value());
}

// A session whose reply head never comes holds up none of the others: ten sessions prompted
// after it stream and finish while it still waits. The live stream carries the reply as sent;
// the saved assistant message is the reply trimmed.
TEST(HubTurn, AStalledSessionHoldsUpNoOther) {
  const std::string reply = " Hello there! ";
  HubFixture f(json{{"chat", {{{"hang_before_head", true}}, final_reply(reply)}}});
  // Opening a session also asks for token counts; only the chat requests are counted here.
  auto chat_requests = [&] {
    const auto all = f.server().requests();
    return std::count_if(all.begin(), all.end(), [](const json& r) {
      return r.value("target", "").find("/chat/completions") != std::string::npos;
    });
  };
  const std::string stalled = f.open();
  f.prompt(stalled, "first");
  // The first script entry, the one that hangs, goes to the first chat request. Without this wait,
  // one of the later sessions could receive it instead.
  ASSERT_TRUE(engine::testing::wait_until([&] { return chat_requests() == 1; }));

  std::vector<std::string> ids;
  for (int i = 0; i < 10; ++i) ids.push_back(f.open());
  for (const auto& id : ids) f.prompt(id, "go");
  // Eleven sessions share one recorder, so events are matched by session id as well as by type.
  auto event_of = [&](const std::string& id, const std::string& event) {
    return f.recorder.wait_for([&](const json& m) {
      return m.value("type", "") == "event" && m.value("sessionId", "") == id &&
             m["event"].value("type", "") == event;
    })["event"];
  };
  for (const auto& id : ids) {
    // The script sends the text as a single chunk, so the first delta is already the whole reply,
    // outer spaces included.
    EXPECT_EQ(event_of(id, "text_delta")["text"], reply);
    EXPECT_EQ(event_of(id, "turn_end"),
              json::parse(R"({"type":"turn_end","finishReason":"stop"})"));
  }
  EXPECT_TRUE(is_turn_running(*find_session(f.hub, stalled)));
  // One request from the stalled session and one from each of the ten others: 1 + 10 = 11, so
  // nothing was sent twice.
  EXPECT_EQ(chat_requests(), 11);

  // turn_end goes out once the turn's last save is written.
  auto saved = load_session_file(ids[0], f.sessions_base());
  ASSERT_TRUE(saved.has_value());
  EXPECT_EQ(saved->messages.back().content, "Hello there!");

  // The abort must also end a turn that is still waiting for the head of its reply.
  f.send({{"type", "abort"}, {"sessionId", stalled}});
  EXPECT_EQ(event_of(stalled, "turn_end")["aborted"], true);
}

}  // namespace
}  // namespace orvik::agent::hub
