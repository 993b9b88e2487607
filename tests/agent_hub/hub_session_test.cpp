// Sessions through the hub: routing refusals, model switches, restore from a file in a new hub,
// eviction, failed saves and shutdown.
#include <gtest/gtest.h>

#include "agent/hub/session_files.hpp"
#include "hub_test_support.hpp"

namespace orvik::agent::hub {
namespace {

using namespace testing;

// The script holds a single chat reply and nothing for the model list, which is enough for tests
// that run at most one plain turn.
json chat_only() { return json{{"chat", {final_reply("Hello!")}}}; }

TEST(HubSession, RefusalsGoToTheSenderWithTheirTexts) {
  HubFixture f(chat_only());
  const std::string id = f.open();
  struct Case {
    json message;
    std::string text;
    std::optional<std::string> session;
  };
  // An absent `session` means the answer must not carry a sessionId at all, while an empty string
  // means it must carry an empty one. The two open_sessionx rows fix the order of the checks: an
  // unknown session is reported before an unknown type. Failed open_session requests have no
  // session yet, so their errors name none.
  const Case cases[] = {
      {json::array({1}), "session not open: ", ""},
      {{{"type", "prompt"}}, "session not open: ", ""},
      {{{"type", "open_sessionx"}, {"sessionId", id}}, "unknown message type: open_sessionx", id},
      {{{"type", "open_sessionx"}, {"sessionId", "nope"}}, "session not open: nope", "nope"},
      {{{"type", "set_model"}, {"sessionId", id}, {"model", 7}},
       "invalid type: integer `7`, expected a string",
       id},
      {{{"type", "open_session"}, {"id", "zz-unknown"}}, "session not found: zz-unknown", {}},
      {{{"type", "open_session"}, {"cwd", "/nonexistent/x"}},
       "folder not found: /nonexistent/x",
       {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.message.dump());
    // Drops what opening the session and the previous row left behind, so that the count of one
    // below belongs to this message alone.
    f.recorder.clear();
    f.send(c.message);
    auto got = f.recorder.messages();
    // Read without waiting, so the refusal has to be recorded by the time send returns.
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0]["type"], "error");
    EXPECT_EQ(got[0]["message"], c.text);
    EXPECT_EQ(got[0].contains("sessionId"), c.session.has_value());
    if (c.session) {
      EXPECT_EQ(got[0]["sessionId"], *c.session);
    }
  }

  f.recorder.clear();
  // A space, a newline, the three UTF-8 bytes of a byte order mark and a space: this counts as
  // blank and is dropped silently, with neither an error nor a turn.
  f.prompt(id, " \n\xEF\xBB\xBF ");
  EXPECT_TRUE(f.recorder.messages().empty());
}

TEST(HubSession, ModelSwitchTakesTheServersLimitsOrIsRefused) {
  const json models = {{"data", {{{"id", "big:1"}, {"context_window", 64000}}}}};
  HubFixture f(json{{"chat", {final_reply("x")}}, {"models", {{{"json", models}}}}});
  const std::string id = f.open();
  struct Case {
    std::string requested;
    std::string model;
    std::optional<std::string> error;
  };
  // The order of the rows matters: the refused switch comes first, while the session still has
  // model "m", and its answer repeats that model. Blanks around the name are trimmed. Neither
  // "other:2" nor "plain" is in the scripted list, but only the first is refused.
  const Case cases[] = {{"other:2", "m", "model choice not supported by this Kelvo"},
                        {" big:1 ", "big:1", std::nullopt},
                        {"plain", "plain", std::nullopt}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.requested);
    f.recorder.clear();
    f.send({{"type", "set_model"}, {"sessionId", id}, {"model", c.requested}});
    const json answer = f.recorder.wait_for_type("model");
    EXPECT_EQ(answer["model"], c.model);
    EXPECT_EQ(answer.contains("error"), c.error.has_value());
    if (c.error) {
      EXPECT_EQ(answer["error"], *c.error);
    }
    // The answer alone is not enough: the session held by the hub must agree with it, also after a
    // refusal, when the model has to be unchanged.
    auto session = find_session(f.hub, id);
    EXPECT_EQ(session_model(*session), c.model);
    if (!c.error) {
      EXPECT_EQ(session->agent_settings->snapshot().context_window, 64000);
      // Earlier steps' state updates (the context-usage recount) can arrive after the clear.
      const json state = f.recorder.wait_for([&](const json& m) {
        // The tests run from left to right: on a const json, reading a missing key with [] is not
        // allowed, so contains has to come before m["session"].
        return m.value("type", "") == "session_state" && m.contains("session") &&
               m["session"].value("model", "") == c.model;
      });
      EXPECT_EQ(state["session"]["model"], c.model);
    }
  }
  // Context-usage updates count with /tokenize in between; the first lookup is the refused one.
  std::vector<std::string> lookups;
  for (const auto& r : f.server().requests()) {
    const std::string target = r["target"];
    if (target.starts_with("/api/v1/models")) lookups.push_back(target);
  }
  // Fatal, since front() on an empty vector is undefined.
  ASSERT_FALSE(lookups.empty());
  // The colon of the model name must be percent-encoded in the query, so "other:2" travels as
  // other%3A2.
  EXPECT_EQ(lookups.front(), "/api/v1/models?model=other%3A2");
}

TEST(HubSession, SavedSessionIsRestoredByANewHub) {
  HubFixture f(chat_only());
  const std::string id = f.open();
  f.prompt(id, "remember me");
  // The turn has to be over before another hub looks for the session, otherwise the reply could be
  // missing from what it restores.
  f.recorder.wait_for_idle();

  HubPtr second = f.make_hub();
  Recorder other;
  subscribe_client(second, other.sink());
  run(dispatch_client_message(second, other.reply(),
                              {{"type", "open_session"}, {"id", id}, {"requestId", "back"}}));
  const json opened = other.wait_for_type("session_opened");
  EXPECT_EQ(opened["requestId"], "back");
  EXPECT_EQ(opened["sessionId"], id);
  EXPECT_EQ(opened["title"], "remember me");
  EXPECT_EQ(opened["cwd"], f.workspace().string());
  // Three messages: the system prompt, the user's text and the reply. The title is the text of
  // that first prompt.
  ASSERT_EQ(opened["messages"].size(), 3u);
  EXPECT_EQ(opened["messages"][0]["role"], "system");
  EXPECT_EQ(opened["messages"][1]["content"], "remember me");
  EXPECT_EQ(opened["messages"][2]["content"], "Hello!");
}

TEST(HubSession, AtMostTwelveIdleSessionsStayOpen) {
  HubFixture f(chat_only());
  std::vector<std::string> ids;
  // Twelve sessions fit without any closing. The thirteenth pushes out exactly one, the first
  // opened, and leaves the newcomer in place.
  for (int i = 0; i < 12; ++i) ids.push_back(f.open());
  EXPECT_TRUE(f.recorder.of_type("session_closed").empty());
  ids.push_back(f.open());
  auto closed = f.recorder.of_type("session_closed");
  ASSERT_EQ(closed.size(), 1u);
  EXPECT_EQ(closed[0]["sessionId"], ids.front());
  EXPECT_EQ(find_session(f.hub, ids.front()), nullptr);
  EXPECT_NE(find_session(f.hub, ids.back()), nullptr);
}

// A store whose saves always fail and whose loads find nothing. It keeps no state, and its error
// text comes back as the tail of the message sent to the client.
class FailingStore final : public SessionStore {
 public:
  tl::expected<void, std::string> save(common::PersistedSession&, bool) override {
    return tl::make_unexpected(std::string("disk full"));
  }
  std::optional<common::PersistedSession> load(std::string_view) override { return std::nullopt; }
};

TEST(HubSession, FailedSaveIsReportedAndTheTurnGoesOn) {
  HubFixture f(chat_only(), nullptr, std::make_shared<FailingStore>());
  const std::string id = f.open();
  f.prompt(id, "hi");
  f.recorder.wait_for_idle();
  const json error = f.recorder.wait_for_type("error");
  EXPECT_EQ(error["sessionId"], id);
  EXPECT_EQ(error["message"], "could not save the session: disk full");
  // The finish reason is still "stop", so the failed save neither aborted the turn nor changed how
  // it ended.
  EXPECT_EQ(f.recorder.wait_for_event("turn_end")["event"]["finishReason"], "stop");
}

TEST(HubSession, ShutdownStopsTurnsAndSavesEverySession) {
  // The first reply calls a tool and keeps the turn busy; the second would be used only if the
  // turn carried on after the shutdown.
  HubFixture f(json{{"chat", {tool_reply("wait_here", json::object()), final_reply("never")}}});
  const std::string busy = f.open();
  const std::string never_prompted = f.open();
  f.prompt(busy, "wait");
  // Without this wait the shutdown could arrive before the tool runs, and the test would no longer
  // cover a turn stopped in the middle.
  f.recorder.wait_for_event("tool_start");

  run(shutdown_hubs({f.hub}));
  // Checked without waiting: once shutdown_hubs has completed the turn must already have ended.
  // The session is still found in the hub afterwards, which this dereference relies on.
  EXPECT_FALSE(is_turn_running(*find_session(f.hub, busy)));
  EXPECT_EQ(f.recorder.wait_for_event("turn_end")["event"]["aborted"], true);
  EXPECT_TRUE(load_session_file(busy, f.sessions_base()).has_value());
  // A session that never had a prompt leaves no file behind, even at shutdown.
  EXPECT_FALSE(load_session_file(never_prompted, f.sessions_base()).has_value());
  // An empty list of hubs must complete as well, not wait for something to finish.
  run(shutdown_hubs({}));
}

TEST(HubSession, RefusingSinkIsDroppedAfterItsFirstBroadcast) {
  HubFixture f(chat_only());
  // Shared and captured by value, so the counter lives as long as any copy of the sink, and atomic
  // so that it can be counted from another thread.
  auto calls = std::make_shared<std::atomic<int>>(0);
  subscribe_client(f.hub, [calls](const ServerMessage&) {
    ++*calls;
    return false;
  });
  EXPECT_EQ(*calls, 1);  // its ready: refused, but it stays until a broadcast finds it gone
  broadcast(f.hub, SessionClosedMessage{"x"});
  broadcast(f.hub, SessionClosedMessage{"y"});
  // One call for ready and one for the first broadcast, which removes the sink; the second
  // broadcast no longer reaches it. The fixture's own recorder gets both, so dropping one client
  // does not disturb the others.
  EXPECT_EQ(*calls, 2);
  EXPECT_EQ(f.recorder.of_type("session_closed").size(), 2u);
}

// Whoever routes a client's answers learns its subscription before the client hears "ready":
// a page answers "ready" at once.
TEST(HubSession, TheSubscriptionIsKnownBeforeReadyGoesOut) {
  HubFixture f(chat_only());
  std::uint64_t known = 0;
  std::uint64_t known_at_ready = 0;
  // The last callback stores the id and the sink copies it when ready arrives. Were ready sent
  // first, known_at_ready would stay 0 and differ from the returned id, which is why that id is
  // also checked to be nonzero.
  const std::uint64_t id = subscribe_client(
      f.hub,
      [&](const ServerMessage& message) {
        if (std::holds_alternative<ReadyMessage>(message)) known_at_ready = known;
        return true;
      },
      [&](std::uint64_t subscribed) { known = subscribed; });
  EXPECT_NE(id, 0u);
  EXPECT_EQ(known_at_ready, id);
}

TEST(HubSession, QuestionOfAnAbortedTurnIsDeniedWithoutBeingAsked) {
  HubFixture f(chat_only());
  const std::string id = f.open();
  f.recorder.clear();
  base::async::CancellationToken turn;
  // Cancelled before the question is put, so the call has to return Deny by itself: nobody answers
  // here, and waiting for a client would never end.
  turn.cancel();
  engine::PermissionAsk ask;
  ask.tool = "write_file";
  auto decision = run(request_permission(f.hub, find_session(f.hub, id), ask, turn));
  EXPECT_EQ(decision, common::PermissionDecision::Deny);
  // The denial must come without any message, so no client is left showing a question whose turn
  // is already over.
  EXPECT_TRUE(f.recorder.messages().empty());
}

}  // namespace
}  // namespace orvik::agent::hub
