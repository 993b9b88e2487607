// The agent road end to end, as the page walks it through the command layer: connect, open a
// session, a prompt that reads a file and then writes one after a permission question answered
// through agent_send, the final answer, the saved session, and a second connect that finds the
// same hub.
#include <algorithm>
#include <fstream>

#include "agent/hub/session_files.hpp"
#include "host_test_support.hpp"

namespace orvik::agent_host {
namespace {

using namespace testing;

// Events all share the type "event", so the inner type is added: a tool's start becomes
// "event:tool_start". Other messages keep their plain type.
std::string kind(const json& m) {
  std::string k = m["type"];
  if (k == "event") k += ":" + m["event"]["type"].get<std::string>();
  return k;
}

// Index of the first message of that kind. Without one it is list.size(), larger than any real
// index.
std::size_t position(const std::vector<json>& list, const std::string& k) {
  auto it = std::find_if(list.begin(), list.end(), [&](const json& m) { return kind(m) == k; });
  return static_cast<std::size_t>(it - list.begin());
}

TEST_F(HostFixture, TheAgentRoadRunsEndToEnd) {
  // The replies are used in order, one for each request to the model: first a call that reads,
  // then one that writes, then the closing text. The model's limits are given here because the
  // request checked further down must carry them.
  start({{"models",
          {{{"json",
             {{"data",
               {{{"id", "kelvo-large"},
                 {"context_window", 65536},
                 {"max_output_tokens", 4096}}}}}}}}},
         {"chat",
          {tool_reply("call_read", "read_file", {{"path", "notes.txt"}}),
           tool_reply("call_write", "write_file", {{"path", "out.txt"}, {"content", "done"}}),
           final_reply("All done.")}}});
  { std::ofstream(workspace() / "notes.txt") << "the notes"; }
  ChannelReader channel = open_channel(*main_);

  const Answer connected = main_->invoke("agent_connect", connect_body(channel));
  ASSERT_TRUE(connected.ok) << connected.value;
  EXPECT_EQ(connected.value, nullptr);
  // The hub greets the new subscriber before the connect answers.
  ASSERT_FALSE(channel.messages().empty());
  EXPECT_EQ(channel.messages().front()["type"], "ready");

  // The requestId comes back in "session_opened", which lets the page match the answer to its
  // request.
  Answer sent =
      send(*main_, {{"type", "open_session"}, {"requestId", "r1"}, {"cwd", workspace().string()}});
  ASSERT_TRUE(sent.ok) << sent.value;
  auto opened = channel.wait_for_type("session_opened");
  ASSERT_TRUE(opened);
  EXPECT_EQ((*opened)["requestId"], "r1");
  const std::string session = (*opened)["sessionId"];

  sent = send(*main_, {{"type", "prompt"}, {"sessionId", session}, {"text", "Read, then write"}});
  ASSERT_TRUE(sent.ok) << sent.value;
  // The first question is already about write_file, although read_file ran before it: reading is
  // not asked about.
  auto asked = channel.wait_for_type("permission_request");
  ASSERT_TRUE(asked);
  EXPECT_EQ((*asked)["tool"], "write_file");
  // The turn stands still until this answer arrives. It must name the question by the id it came
  // with.
  sent = send(
      *main_,
      {{"type", "permission"}, {"sessionId", session}, {"id", (*asked)["id"]}, {"allow", true}});
  ASSERT_TRUE(sent.ok) << sent.value;
  ASSERT_TRUE(channel.wait_for_idle());

  // Copied after the session is idle, so the checks below work on one finished list.
  const std::vector<json> seen = channel.messages();
  const std::vector<std::uint64_t> indexes = main_->channel_indexes(channel.id());
  // The channel's indexes must not run backwards, since the page puts messages in order by them.
  EXPECT_TRUE(std::is_sorted(indexes.begin(), indexes.end()));
  const std::vector<std::string> milestones = {"ready",
                                               "session_opened",
                                               "event:tool_start",
                                               "permission_request",
                                               "permission_closed",
                                               "event:turn_end"};
  // Compares each milestone with the next. One that is missing sits at seen.size() and so fails to
  // come before its successor.
  for (std::size_t i = 0; i + 1 < milestones.size(); ++i) {
    EXPECT_LT(position(seen, milestones[i]), position(seen, milestones[i + 1])) << milestones[i];
  }
  // Collects the tools by their results rather than their starts, so both must have finished, in
  // this order.
  std::vector<std::string> tools_run;
  for (const json& m : seen) {
    if (kind(m) == "event:tool_result") tools_run.push_back(m["event"].value("tool", ""));
  }
  EXPECT_EQ(tools_run, (std::vector<std::string>{"read_file", "write_file"}));
  std::ifstream written(workspace() / "out.txt");
  std::string content((std::istreambuf_iterator<char>(written)), {});
  EXPECT_EQ(content, "done");

  // The model's limits and the appliance credentials reach the model server.
  const std::vector<json> chats = requests_to("/chat/completions");
  // Three requests for one prompt: the first, and one more after each of the two tool results.
  ASSERT_EQ(chats.size(), 3u);
  // The reply limit is the max_output_tokens of the model list, 4096.
  EXPECT_EQ(json::parse(FakeModelServer::body_of(chats[0]))["max_tokens"], 4096);
  EXPECT_EQ(chats[0]["target"], "/api/v1/chat/completions");
  bool bearer = false;
  for (const json& h : chats[0]["headers"]) {
    bearer = bearer || (h[0] == "authorization" && h[1] == "Bearer login-token");
  }
  EXPECT_TRUE(bearer);

  std::optional<agent::common::PersistedSession> stored;
  // The file may be written after the session is reported idle, so it is polled for. Looking at
  // the last message keeps an earlier save, made before the final answer, from ending the wait.
  agent::engine::testing::wait_until([&] {
    stored = agent::hub::load_session_file(session, profile_dir("profile-a"));
    return stored && stored->messages.back().content == "All done.";
  });
  ASSERT_TRUE(stored.has_value());
  // The title is taken from the first prompt.
  EXPECT_EQ(stored->meta.title, "Read, then write");
  EXPECT_EQ(stored->messages.back().content, "All done.");

  // The same profile again: the hub is reused (no second lookup) and its session still open.
  ChannelReader again = open_channel(*main_);
  ASSERT_TRUE(main_->invoke("agent_connect", connect_body(again)).ok);
  EXPECT_EQ(requests_to("/models").size(), 1u);
  // Opens by id and not by folder, which asks for the existing session instead of a new one.
  ASSERT_TRUE(send(*main_, {{"type", "open_session"}, {"id", session}, {"requestId", "r2"}}).ok);
  auto reopened = again.wait_for_type("session_opened");
  ASSERT_TRUE(reopened);
  EXPECT_EQ((*reopened)["sessionId"], session);
  // The reply brings the conversation along, so a page that connects again can show it.
  EXPECT_GT((*reopened)["messages"].size(), 3u);
}

// A file change the workspace guard refuses is refused before the user is asked: no question,
// the guard's answer goes back to the model, and nothing is written outside.
TEST_F(HostFixture, AGuardedPathIsRefusedBeforeAnyQuestion) {
  // Both file tools try the same path outside the workspace, one call each, and the third reply
  // ends the turn. A refusal therefore does not stop the turn; the model gets to answer it.
  start({{"chat",
          {tool_reply("call_escape", "write_file", {{"path", "../escape.txt"}, {"content", "x"}}),
           tool_reply("call_edit", "edit_file",
                      {{"path", "../escape.txt"}, {"old_string", "a"}, {"new_string", "b"}}),
           final_reply("Stayed inside.")}}});
  ChannelReader channel = open_channel(*main_);
  ASSERT_TRUE(main_->invoke("agent_connect", connect_body(channel)).ok);
  ASSERT_TRUE(send(*main_, {{"type", "open_session"}, {"cwd", workspace().string()}}).ok);
  auto opened = channel.wait_for_type("session_opened");
  ASSERT_TRUE(opened);
  ASSERT_TRUE(
      send(*main_, {{"type", "prompt"}, {"sessionId", (*opened)["sessionId"]}, {"text", "Escape"}})
          .ok);
  // Waits for the end of the turn, so that a question asked late would be in the list searched
  // below.
  ASSERT_TRUE(channel.wait_for([](const json& m) { return kind(m) == "event:turn_end"; }));

  std::vector<json> results;
  for (const json& m : channel.messages()) {
    EXPECT_NE(m["type"], "permission_request") << m;
    if (kind(m) == "event:tool_result") results.push_back(m["event"]);
  }
  ASSERT_EQ(results.size(), 2u);
  for (const json& result : results) {
    // The page gets the guard's text bare, with the failure in isError; the text sent to the model
    // has "[error] " in front.
    EXPECT_EQ(result["result"], "path is outside the selected workspace: ../escape.txt");
    EXPECT_EQ(result["isError"], true);
    // The member "denied" must be absent, as nobody was asked and so nobody said no.
    EXPECT_FALSE(result.contains("denied"));
  }
  EXPECT_FALSE(std::filesystem::exists(workspace().parent_path() / "escape.txt"));
  const std::vector<json> chats = requests_to("/chat/completions");
  ASSERT_EQ(chats.size(), 3u);
  // Request 1 is the first to carry a tool result, that of the refused write_file call.
  EXPECT_NE(FakeModelServer::body_of(chats[1]).find(
                "[error] path is outside the selected workspace: ../escape.txt"),
            std::string::npos);
}

}  // namespace
}  // namespace orvik::agent_host
