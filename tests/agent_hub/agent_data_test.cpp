// The jobs behind the local agent data commands: the security summary of a profile's folder,
// deleting a saved session and revoking the permanent grants.
#include "agent/hub/agent_data.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <fstream>

#include "../agent_engine/engine_test_support.hpp"
#include "agent/common/conversation.hpp"
#include "agent/common/project_key.hpp"
#include "agent/hub/session_files.hpp"
#include "base/fs.hpp"

namespace orvik::agent::hub {
namespace {

namespace fs = std::filesystem;
using engine::testing::TempDir;
using nlohmann::json;

// The content prefix is what sets one result apart from another here; every message carries the
// same call id "c", so no test may rely on ids to match a result to its call.
common::ChatMessage tool_result(const std::string& tool, const std::string& content) {
  common::ChatMessage m;
  m.role = common::ChatRole::Tool;
  m.tool_name = tool;
  m.tool_call_id = "c";
  m.content = content;
  return m;
}

// Fills the meta by position: id, folder, model, created, updated, and an empty last member. The
// created time is fixed, so `updated` is the time that varies between sessions, and the one the
// summary test finds again in an action's `at`.
common::PersistedSession session(const std::string& id, const std::string& cwd,
                                 const std::string& updated,
                                 std::vector<common::ChatMessage> messages = {}) {
  common::PersistedSession s;
  s.meta = {id, cwd, "m", "2026-01-01T00:00:00.000Z", updated, std::nullopt};
  s.messages = std::move(messages);
  return s;
}

// Written as a save would leave it, under the folder name `folder`.
void put(const fs::path& base, const std::string& folder, const common::PersistedSession& s) {
  // The folder name is taken as given, not derived from the session's cwd, so a test can store one
  // session under two namings. The file name does come from the id.
  const fs::path dir = base / "sessions" / folder;
  fs::create_directories(dir);
  // The stream is a temporary: it is flushed and closed at the end of this statement, so the file
  // is complete before a job reads it.
  std::ofstream(dir / (s.meta.id + ".json")) << common::persisted_session_to_json(s);
}

void write(const fs::path& file, const std::string& text) {
  fs::create_directories(file.parent_path());
  std::ofstream(file) << text;
}

TEST(SecuritySummary, EmptyProfileHasNothingButItsHistorySize) {
  TempDir dir;
  EXPECT_EQ(security_status_job(dir.path()),
            json::parse(R"({"legacyGrantsPresent":false,"permanentGrants":[],"recentActions":[],
                "sessionCount":0,"storedBytes":0,"trustedFolders":[]})"));
  // Five characters without a newline, hence exactly 5 stored bytes, although the file is neither
  // a session nor a grant list.
  write(dir / "history", "12345");
  EXPECT_EQ(agent_security_summary(dir.path()).stored_bytes, 5u);
  // The members leave in ascending key order.
  EXPECT_EQ(security_status_job(dir.path()).dump().substr(0, 22), R"({"legacyGrantsPresent")");
}

TEST(SecuritySummary, CountsSessionsFoldersBytesAndRecentActions) {
  TempDir dir;
  const fs::path base = dir.path();
  // Of these four results only read_file and grep become recent actions. The "[denied]" and
  // "[blocked]" bash calls are left out, while "[error]" stays in.
  const auto one = session("s1", "/w/a", "2026-02-01T00:00:00.000Z",
                           {tool_result("read_file", "text"), tool_result("bash", "[denied] no"),
                            tool_result("bash", "[blocked] no"), tool_result("grep", "[error] x")});
  // The same session in both folder namings counts once, its bytes twice.
  put(base, common::project_session_dir_name("/w/a"), one);
  put(base, common::sanitize_path_component("/w/a"), one);
  put(base, "p2", session("s2", "/w/b", "2026-03-01T00:00:00.000Z", {tool_result("glob", "ok")}));
  // A session without a folder still counts as a session, but adds no empty entry to the trusted
  // folders.
  put(base, "p2", session("s3", "", "2026-01-05T00:00:00.000Z"));
  // Unparsable content under a proper .json name: its bytes count, the session does not. The three
  // names after it fail the name test altogether, by letter case, by a further suffix and by an
  // empty stem, so they add neither.
  write(base / "sessions" / "p2" / "broken.json", "{not json");
  write(base / "sessions" / "p2" / "s9.JSON", "x");
  write(base / "sessions" / "p2" / "s9.json.tmp", "x");
  write(base / "sessions" / "p2" / ".json", "x");

  std::uint64_t bytes = 0;
  // Sums the sizes from disk with the same name rule, so the expected value follows the serialized
  // form instead of being a fixed number that breaks when a field is added.
  for (const auto& p : fs::recursive_directory_iterator(base / "sessions")) {
    const std::string name = p.path().filename().string();
    if (p.is_regular_file() && name.ends_with(".json") && name != ".json") bytes += p.file_size();
  }
  const AgentSecuritySummary s = agent_security_summary(base);
  EXPECT_EQ(s.stored_bytes, bytes);
  EXPECT_EQ(s.session_count, 3u);
  EXPECT_EQ(s.trusted_folders, (std::vector<std::string>{"/w/a", "/w/b"}));
  // One action from s2 plus two from each of the two s1 files: 1 + 2 + 2 = 5. Unlike the session
  // count, the actions are not merged across the two copies.
  ASSERT_EQ(s.recent_actions.size(), 5u);
  EXPECT_EQ(s.recent_actions[0].tool, "glob");
  EXPECT_EQ(s.recent_actions[0].at, "2026-03-01T00:00:00.000Z");
  // After glob, the newest, the s1 copies follow one another whole, so positions 1 and 3 hold the
  // same tool of each copy.
  EXPECT_EQ(s.recent_actions[1].tool, s.recent_actions[3].tool);
  for (const auto& a : s.recent_actions) EXPECT_NE(a.tool, "bash");

  std::vector<common::ChatMessage> many;
  // With the five actions already there, 35 are available, so the size check holds only while
  // kMaxRecentActions is at most 35.
  for (int i = 0; i < 30; ++i) many.push_back(tool_result("list_dir", "ok"));
  put(base, "p3", session("s4", "/w/c", "2026-04-01T00:00:00.000Z", many));
  EXPECT_EQ(agent_security_summary(base).recent_actions.size(), kMaxRecentActions);
}

TEST(SecuritySummary, ReadsGrantsAndFlagsWhatItCannotShow) {
  struct Case {
    std::string file;
    bool legacy;
    json grants;
  };
  // The flag is raised for whatever the list of grants leaves out: bash prefixes, a missing or
  // null cwd, tools that are not an array, or a file that is not an object. An entry can do both,
  // as the one with prefixes and grep does. An empty cwd is the exception, dropped without raising
  // it. Repeated tools collapse, and /m is listed before /z although the file has them the other
  // way round.
  const std::vector<Case> cases = {
      {"", true, json::array()},
      {"[]", true, json::array()},
      {R"({"k":{"cwd":"/w","tools":["bash","read_file","bash"]}})", false,
       json::parse(R"([{"folder":"/w","tools":["bash","read_file"]}])")},
      {R"({"k":{"cwd":"/w","bashPrefixes":["npm test"]}})", true, json::array()},
      {R"({"k":{"cwd":"/w","bashPrefixes":["npm test"],"tools":["grep"]}})", true,
       json::parse(R"([{"folder":"/w","tools":["grep"]}])")},
      {R"({"k":{"tools":["grep"]}})", true, json::array()},
      {R"({"k":{"cwd":null,"tools":["grep"]}})", true, json::array()},
      {R"({"k":{"cwd":"","tools":["grep"]}})", false, json::array()},
      {R"({"k":{"cwd":"/w","tools":"grep"}})", true, json::array()},
      {R"({"b":{"cwd":"/z","tools":["a"]},"a":{"cwd":"/m","tools":["b"]}})", false,
       json::parse(R"([{"folder":"/m","tools":["b"]},{"folder":"/z","tools":["a"]}])")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.file);
    TempDir dir;
    // Written even when the text is empty: a zero-byte file raises the flag, whereas the profile
    // without the file in the first test does not.
    write(dir / "allowlist.json", c.file);
    const json summary = security_status_job(dir.path());
    EXPECT_EQ(summary["legacyGrantsPresent"], c.legacy);
    EXPECT_EQ(summary["permanentGrants"], c.grants);
    EXPECT_EQ(summary["storedBytes"], c.file.size());
  }
}

TEST(AgentDataJobs, DeleteRefusesMalformedIdsAndRevokeRemovesTheWholeFile) {
  TempDir dir;
  // The id becomes part of a file name, so separators, dots and spaces are refused with an error,
  // which is distinct from the plain false for a session that does not exist.
  for (const std::string id : {"", "a/b", "a.b", "a b"}) {
    EXPECT_EQ(delete_session_job("/w", id, dir.path()).error(),
              "Identificativo della sessione non valido.")
        << id;
  }
  put(dir.path(), common::project_session_dir_name("/w"), session("s1", "/w", "x"));
  EXPECT_EQ(delete_session_job("/w", "s1", dir.path()), true);
  // Deleting again is no failure: the result holds false because nothing was left to remove.
  EXPECT_EQ(delete_session_job("/w", "s1", dir.path()), false);

  write(dir / "allowlist.json", R"({"k":{"cwd":"/w","tools":["bash"]}})");
  EXPECT_EQ(revoke_permanent_grants_job(dir.path()), true);
  // The file must be gone, not emptied, since an empty allowlist.json would be reported as legacy
  // grants.
  EXPECT_FALSE(fs::exists(dir / "allowlist.json"));
  EXPECT_EQ(revoke_permanent_grants_job(dir.path()), false);
}

}  // namespace
}  // namespace orvik::agent::hub
