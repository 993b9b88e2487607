// The profile commands through the command layer: stopping a hub, a new login key, the session
// lists and deletion, revoking grants, the security summary, clearing a profile's data, and the
// folder preflights (the runtime's own against the stand-in runtime in tests/peers).
#include <chrono>
#include <fstream>
#include <thread>

#include "agent/hub/session_files.hpp"
#include "agent/hub/session_hub.hpp"
#include "agent_host/folder_preflight.hpp"
#include "agent_host/local_data.hpp"
#include "host_test_support.hpp"
#include "source_paths.hpp"

namespace orvik::agent_host {
namespace {

using namespace testing;

// Compared with whole answers below, so a change to the host's wording has to be made here too.
constexpr const char* kInvalidProfile = "Profilo locale non valido.";

// Takes one profile through three states: no hub yet, a connected hub with a turn under way, and a
// cleared profile. The same commands answer differently in each, so the order of the steps
// matters.
TEST_F(HostFixture, HostStopSetAuthAndClearWorkOnTheProfilesHub) {
  start({{"chat",
          {tool_reply("call_write", "write_file", {{"path", "a.txt"}, {"content", "x"}}),
           final_reply("done")}}});
  // Nothing is connected yet: the command succeeds, and false says that there was no hub to stop.
  Answer a = main_->invoke("agent_host_stop", {{"profileKey", "profile-a"}});
  EXPECT_TRUE(a.ok);
  EXPECT_EQ(a.value, false);
  for (const char* command : {"agent_host_stop", "agent_clear_local_data"}) {
    EXPECT_EQ(main_->invoke(command, {{"profileKey", "  "}}).value, kInvalidProfile);
  }
  // The answer is null with a hub and without one, so it cannot show whether the key arrived; that
  // is read from the hub itself further down.
  EXPECT_EQ(main_->invoke("agent_set_auth", {{"profileKey", "profile-a"}, {"apiKey", "k"}}).value,
            nullptr);

  ChannelReader channel = open_channel(*main_);
  ASSERT_TRUE(main_->invoke("agent_connect", connect_body(channel)).ok);
  a = main_->invoke("agent_set_auth", {{"profileKey", "profile-a"}, {"apiKey", "  fresh  "}});
  EXPECT_EQ(a.value, nullptr);
  {
    // The registry's mutex guards the entries while the hub is looked up, then the hub's own mutex
    // guards its settings. The first entry is the right one because a single profile has
    // connected. The block lets both locks go before the next command runs.
    std::lock_guard lock(registry_.mutex);
    auto& hub = registry_.entries.begin()->second.hub;
    std::lock_guard hub_lock(hub->mutex);
    // The spaces around the key are gone: "  fresh  " is stored as "fresh".
    EXPECT_EQ(hub->current_model_settings.api_key, "fresh");
  }

  // A turn waiting on its permission question: clearing stops it and saves the session first.
  send(*main_, {{"type", "open_session"}, {"requestId", "r1"}, {"cwd", workspace().string()}});
  const std::string session = channel.wait_for_type("session_opened").value()["sessionId"];
  send(*main_, {{"type", "prompt"}, {"sessionId", session}, {"text", "write"}});
  // The turn now stands at its question, so the clearing below meets a turn in progress and not
  // one that has already ended.
  ASSERT_TRUE(channel.wait_for_type("permission_request"));
  a = main_->invoke("agent_clear_local_data", {{"profileKey", "profile-a"}});
  ASSERT_TRUE(a.ok) << a.value;
  // True means that there was data to delete; the same command returns false further down, when
  // the folder is already gone.
  EXPECT_EQ(a.value, true);
  EXPECT_TRUE(channel.wait_for_type("permission_closed"));
  EXPECT_FALSE(fs::exists(profile_dir("profile-a")));
  // The question was closed without a yes, so the tool did not write its file.
  EXPECT_FALSE(fs::exists(workspace() / "a.txt"));
  EXPECT_EQ(main_->invoke("agent_clear_local_data", {{"profileKey", "profile-a"}}).value, false);
  // Clearing also took the hub away, so a message for the old session has nowhere to go.
  EXPECT_EQ(send(*main_, {{"type", "abort"}, {"sessionId", session}}).value, "connection_lost");
}

// Works without a hub or a model turn: the sessions are saved straight into the profile's folder,
// and the commands find them there.
TEST_F(HostFixture, SessionListsDeletionGrantsAndSummary) {
  start({{"chat", json::array()}});
  const fs::path base = profile_dir("profile-a");
  // A profile that has no folder yet gives an empty list, not an error.
  EXPECT_EQ(main_
                ->invoke("agent_list_sessions",
                         {{"cwd", workspace().string()}, {"profileKey", "profile-a"}})
                .value,
            json::array());
  EXPECT_EQ(main_->invoke("agent_list_recent_sessions", {{"profileKey", "profile-a"}}).value,
            json::array());
  // A negative or fractional limit is refused outright, whereas 0 is accepted and raised to 1
  // further down.
  for (const json& bad : {json(-1), json(2.5)}) {
    EXPECT_FALSE(
        main_->invoke("agent_list_recent_sessions", {{"profileKey", "p"}, {"limit", bad}}).ok);
  }

  for (int i = 0; i < 3; ++i) {
    agent::common::PersistedSession s;
    // The dates rise with i (s2 gets 2026-01-03), in the same order as the saves, so s2 is the
    // newest by either measure.
    s.meta = {"s" + std::to_string(i),
              workspace().string(),
              "m",
              "2026-01-01T00:00:00.000Z",
              "2026-01-0" + std::to_string(i + 1) + "T00:00:00.000Z",
              std::nullopt};
    agent::common::ChatMessage user;
    user.content = "hi";
    s.messages.push_back(user);
    ASSERT_TRUE(agent::hub::save_session_file(s, base, false));
    // A save stamps the time to the millisecond, and the list is newest first.
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  const Answer listed = main_->invoke("agent_list_sessions",
                                      {{"cwd", workspace().string()}, {"profileKey", "profile-a"}});
  ASSERT_EQ(listed.value.size(), 3u);
  EXPECT_EQ(listed.value[0]["id"], "s2");
  // A session without a title lacks the field altogether; it does not carry a null.
  EXPECT_FALSE(listed.value[0].contains("title"));
  // Three sessions are there, but a limit of 0 is clamped to 1, so one comes back.
  EXPECT_EQ(main_->invoke("agent_list_recent_sessions", {{"profileKey", "profile-a"}, {"limit", 0}})
                .value.size(),
            1u);

  // The folder and the profile key are both blank here, and the answer names the folder: it is
  // checked before the profile.
  EXPECT_EQ(main_
                ->invoke("agent_delete_session",
                         {{"cwd", "   "}, {"sessionId", "s1"}, {"profileKey", " "}})
                .value,
            "Cartella di lavoro mancante.");
  // The dot makes the id invalid, and that is an error of its own, not the false of a session that
  // was not found.
  EXPECT_EQ(main_
                ->invoke("agent_delete_session", {{"cwd", workspace().string()},
                                                  {"sessionId", "s.1"},
                                                  {"profileKey", "profile-a"}})
                .value,
            "Identificativo della sessione non valido.");
  // Removing s1 leaves s0 and s2, the two that the summary counts below.
  EXPECT_EQ(main_
                ->invoke("agent_delete_session", {{"cwd", workspace().string()},
                                                  {"sessionId", "s1"},
                                                  {"profileKey", "profile-a"}})
                .value,
            true);

  // The temporary stream closes at the end of the statement, so the file is complete before the
  // next command reads it.
  std::ofstream(base / "allowlist.json") << R"({"k":{"cwd":"/w","tools":["grep"]}})";
  const Answer summary = main_->invoke("agent_security_status", {{"profileKey", "profile-a"}});
  ASSERT_TRUE(summary.ok) << summary.value;
  EXPECT_EQ(summary.value["sessionCount"], 2);
  // Two sessions remain in the workspace, yet the folder is listed once.
  EXPECT_EQ(summary.value["trustedFolders"], json({workspace().string()}));
  // The summary turns the stored cwd into folder and drops the entry's own key "k".
  EXPECT_EQ(summary.value["permanentGrants"], json::parse(R"([{"folder":"/w","tools":["grep"]}])"));
  // The first call removes the grant and answers true; the second finds nothing left and answers
  // false.
  for (const bool expected : {true, false}) {
    EXPECT_EQ(
        main_->invoke("agent_revoke_permanent_permissions", {{"profileKey", "profile-a"}}).value,
        expected);
  }
  EXPECT_EQ(main_->invoke("agent_security_status", {{"profileKey", "\t"}}).value, kInvalidProfile);
}

// With no limit given the result is 30. Given values are held to the range, so 0 becomes 1, 7
// stays and 500 becomes 200.
TEST(RecentLimit, IsClampedBetweenOneAndTwoHundred) {
  EXPECT_EQ(clamp_recent_limit(std::nullopt), 30u);
  EXPECT_EQ(clamp_recent_limit(0), 1u);
  EXPECT_EQ(clamp_recent_limit(7), 7u);
  EXPECT_EQ(clamp_recent_limit(500), 200u);
}

// Covers two separate checks: agent_host_preflight needs no runtime, while agent_preflight has to
// find one under the resource folder and takes its answer from it.
TEST(FolderPreflight, HostCheckAndTheRuntimesOwn) {
  TempDir dir;
  ScopedEnv env("ORVIK_STUB_SCENARIO", std::nullopt);
  fs::create_directories(dir / "work");
  std::ofstream(dir / "file") << "x";

  auto ready = agent::engine::testing::run(agent_host_preflight((dir / "work").string()));
  ASSERT_TRUE(ready);
  EXPECT_TRUE(ready->readable && ready->writable);
  EXPECT_EQ(ready->reason, agent::hub::WorkspaceCheckStatus::Ready);
  EXPECT_TRUE(fs::is_empty(dir / "work"));  // no probe file is left behind
  // A plain file given as the folder is reported as unreadable; it has no status of its own.
  auto refused = agent::engine::testing::run(agent_host_preflight((dir / "file").string()));
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->reason, agent::hub::WorkspaceCheckStatus::ReadDenied);
  EXPECT_EQ(refused->message, std::string(kReadDeniedText));

  const auto child_env = local_agent_child_env();
  // The marker is expected at the very end of the list, so a variable appended after it would fail
  // this check.
  EXPECT_EQ(child_env.back(), (std::pair<std::string, std::string>{"ORVIK_LOCAL_AGENT", "1"}));

  // The resource folder does not exist yet, so the lookup of the runtime fails and "/x" plays no
  // part in the result.
  EXPECT_EQ(agent_preflight(dir / "res", "/x").reason,
            agent::hub::WorkspaceCheckStatus::RuntimeUnavailable);
  fs::create_directories(dir / "res" / "cli");
  fs::create_symlink(fs::path(test::peers_dir()) / "orvik_runtime_stub.py",
                     dir / "res" / "cli" / "orvik");
  struct Case {
    std::string scenario;
    std::string folder;
    agent::hub::WorkspaceCheckStatus reason;
    bool readable, writable;
  };
  using S = agent::hub::WorkspaceCheckStatus;
  // A check that failed gives neither right. In the last case writable stays true beside a false
  // readable, so the two flags are judged separately.
  const std::vector<Case> cases = {
      {"", (dir / "work").string(), S::Ready, true, true},
      {"", (dir / "missing").string(), S::ReadDenied, false, false},
      {"preflight-log-line", (dir / "work").string(), S::CheckFailed, false, false},
      {"preflight-readable-text", (dir / "work").string(), S::ReadDenied, false, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.scenario + " " + c.folder);
    // Lasts for one pass, so a scenario does not leak into the next case.
    ScopedEnv scenario("ORVIK_STUB_SCENARIO", c.scenario);
    const FolderPreflight answer = agent_preflight(dir / "res", c.folder);
    // Available says that the runtime was found, and it holds even where the check itself failed.
    EXPECT_TRUE(answer.available);
    EXPECT_EQ(answer.reason, c.reason);
    EXPECT_EQ(answer.readable, c.readable);
    EXPECT_EQ(answer.writable, c.writable);
    // The folder comes back as it was given, also when it does not exist.
    EXPECT_EQ(answer.cwd, c.folder);
  }
}

}  // namespace
}  // namespace orvik::agent_host
