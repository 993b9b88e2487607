// The agent_git_* rows as the page calls them through the command layer: their lines of the
// command list, argument errors, the records' JSON forms, and which outcomes are errors.
#include "devtools/git_rows.hpp"

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <string>

#include "../shell/command_list.hpp"
#include "../support/command_harness.hpp"
#include "base/json.hpp"
#include "commands/command_rows.hpp"
#include "devtools/git_actions.hpp"
#include "devtools/git_records.hpp"
#include "devtools/git_status.hpp"
#include "framework/headless/test_client.hpp"
#include "git_fixture.hpp"

namespace orvik::devtools {
namespace {

namespace fs = std::filesystem;
using base::Json;
using testing::GitTest;
using testing::write_file;

// Checks the git commands at three depths: their descriptions against COMMAND_LIST, the JSON text
// of the records, and real calls through a headless client. list_line turns a row back into its
// line of the list, so the two can be compared as text. GitRowsTest puts the rows into a
// CommandTable and starts a harness on it, and call sends a command with a JSON body. An answer
// has its own ok next to its value: a refused argument or a failed read gives ok false and a
// string, while an action that was refused can still answer ok true with a record whose inner ok
// is false.
std::string list_line(const commands::CommandRow& row) {
  // Only these two types have a word; at() below throws for another one, so a new parameter type
  // fails the test until it is added here.
  static const std::map<commands::ParamType, std::string> words = {
      {commands::ParamType::String, "string"}, {commands::ParamType::Boolean, "boolean"}};
  std::string params;
  for (const commands::ParamInfo& p : row.params) {
    if (!params.empty()) params += ", ";
    // A required string cwd followed by an optional boolean all would give "cwd:string,
    // all:boolean?".
    params += p.key + ":" + words.at(p.type) + (p.optional ? "?" : "");
  }
  const std::string keys = row.result_keys == commands::KeyCase::Camel ? "camel" : "?";
  // The parts are name, S or A for the kind, parameters and key case, joined by bars. Without
  // parameters two bars stand side by side.
  return row.name + (row.kind == commands::CommandKind::Sync ? "|S|" : "|A|") + params + "|" + keys;
}

TEST(GitRowsListTest, EachRowIsItsLineOfTheCommandList) {
  const std::string_view list = orvik::shell::testing::COMMAND_LIST;
  std::size_t lines = 0;
  // The newline in the search ties the match to the start of a line, so a mention inside another
  // line is not counted.
  for (auto at = list.find("\nagent_git_"); at != std::string_view::npos;
       at = list.find("\nagent_git_", at + 1)) {
    ++lines;
  }
  const commands::RowSet rows = command_rows(std::make_shared<const GitSetup>());
  // Equal counts, together with the loop below, catch a list line that has no row as well as a row
  // that has no line.
  EXPECT_EQ(rows.size(), lines);
  EXPECT_EQ(rows.size(), 7u);
  for (const commands::CommandRow& row : rows) {
    // The newlines on both sides demand the whole line; a row that matched only the beginning of
    // one would otherwise pass.
    const std::string line = "\n" + list_line(row) + "\n";
    EXPECT_NE(list.find(line), std::string_view::npos) << line;
  }
}

TEST(GitRecordsTest, KeysInFieldOrder) {
  // Fields left alone show their defaults in the JSON, such as 0 for behind and false for
  // hasUpstream.
  GitStatus status;
  status.is_repo = true;
  status.branch = "main";
  status.additions = 3;
  status.changed_files = 1;
  status.files = {{"a.txt", 3, 0, false}};
  // Text is compared instead of parsed Json so that the order of the keys counts too.
  EXPECT_EQ(base::to_compact(to_json(status)),
            R"({"isRepo":true,"branch":"main","additions":3,"deletions":0,"changedFiles":1,)"
            R"("files":[{"path":"a.txt","additions":3,"deletions":0,"untracked":false}],)"
            R"("ahead":0,"behind":0,"hasUpstream":false})");
  EXPECT_EQ(base::to_compact(to_json(GitBranches{"main", {"main", "x"}})),
            R"({"current":"main","branches":["main","x"]})");
  EXPECT_EQ(base::to_compact(to_json(FileDiff{"a", "d", true, false})),
            R"({"path":"a","diff":"d","untracked":true,"truncated":false})");
  EXPECT_EQ(base::to_compact(to_json(GitActionResult{true, "m"})), R"({"ok":true,"message":"m"})");
  // A missing url is written as null; the key itself stays.
  EXPECT_EQ(base::to_compact(to_json(GitPullRequestResult{false, std::nullopt, "m"})),
            R"({"ok":false,"url":null,"message":"m"})");
  EXPECT_EQ(base::to_compact(to_json(GitPullRequestResult{true, "https://x", "m"})),
            R"({"ok":true,"url":"https://x","message":"m"})");
}

class GitRowsTest : public GitTest {
 protected:
  void SetUp() override {
    GitTest::SetUp();
    auto table = std::make_shared<commands::CommandTable>();
    // The rows get a copy of setup_ as it is now, so the base SetUp must come first, and a test
    // that changes setup_ later does not affect them.
    table->add(command_rows(std::make_shared<const GitSetup>(setup_)));
    auto harness = test_support::start_command_harness(table);
    ASSERT_TRUE(harness) << harness.error();
    harness_ = std::move(*harness);
  }
  // The harness goes first, while the folders its commands work in still exist.
  void TearDown() override {
    harness_.reset();
    GitTest::TearDown();
  }
  framework::headless::Answer call(const std::string& command, const Json& body) {
    return harness_->client().invoke(command, body);
  }
  std::unique_ptr<framework::headless::Harness> harness_;
};

TEST_F(GitRowsTest, ArgumentsAreCheckedBeforeAnythingRuns) {
  auto answer = call("agent_git_status", Json::object());
  ASSERT_FALSE(answer.ok);
  EXPECT_EQ(answer.value,
            "invalid args `cwd` for command `agent_git_status`: command "
            "agent_git_status missing required key cwd");
  // The string "true" is not converted to a boolean; it is refused as an argument error.
  answer = call("agent_git_switch_branch",
                {{"cwd", root_.string()}, {"branch", "x"}, {"create", "true"}});
  ASSERT_FALSE(answer.ok);
  EXPECT_TRUE(answer.value.get<std::string>().starts_with(
      "invalid args `create` for command `agent_git_switch_branch`: "))
      << answer.value;
  // A null does not count as a value for a required string.
  answer = call("agent_git_commit", {{"cwd", root_.string()}, {"message", nullptr}});
  ASSERT_FALSE(answer.ok);
  EXPECT_TRUE(answer.value.get<std::string>().starts_with("invalid args `message`"));
}

TEST_F(GitRowsTest, RecordsAndErrorsAsThePageGetsThem) {
  const fs::path work = clone();
  write_file(work / "notes.txt", "n\n");
  auto answer = call("agent_git_status", {{"cwd", work.string()}});
  ASSERT_TRUE(answer.ok) << answer.value;
  EXPECT_EQ(answer.value["branch"], "main");
  // An untracked file is listed with 0 additions although it has a line: its content is not
  // counted.
  EXPECT_EQ(answer.value["files"],
            Json::parse(R"([{"path":"notes.txt","additions":0,"deletions":0,"untracked":true}])"));

  answer = call("agent_git_branches", {{"cwd", work.string()}});
  EXPECT_EQ(answer.value, Json::parse(R"({"current":"main","branches":["main"]})"));

  answer = call("agent_git_file_diff", {{"cwd", work.string()}, {"path", "../x"}});
  EXPECT_FALSE(answer.ok);
  EXPECT_EQ(answer.value, "Il percorso deve restare nella cartella di lavoro.");

  // git would read "-f" as an option. The name is refused in the record, not as an error of the
  // call.
  answer = call("agent_git_switch_branch",
                {{"cwd", work.string()}, {"branch", "-f"}, {"create", false}});
  EXPECT_EQ(answer.value, Json::parse(R"({"ok":false,"message":"Nome branch non valido."})"));

  // The empty message is replaced by the default commit text, and the untracked notes.txt is
  // committed along, being the only change there is.
  answer = call("agent_git_commit", {{"cwd", work.string()}, {"message", ""}});
  ASSERT_TRUE(answer.ok);
  EXPECT_EQ(answer.value["ok"], true);
  EXPECT_EQ(git(work, {"log", "-1", "--format=%s"}), "Modifiche dell'agente");

  // Sends the commit made just above; the clone's main already has origin/main as its upstream.
  answer = call("agent_git_push", {{"cwd", work.string()}});
  ASSERT_TRUE(answer.ok);
  EXPECT_EQ(answer.value["ok"], true) << answer.value;

  // A missing folder is an error, except for the pull request, which answers it as a record.
  for (const char* command : {"agent_git_status", "agent_git_branches", "agent_git_push"}) {
    answer = call(command, {{"cwd", ""}});
    EXPECT_FALSE(answer.ok) << command;
    EXPECT_EQ(answer.value, std::string(WORKDIR_MISSING)) << command;
  }
  answer = call("agent_git_pr", {{"cwd", ""}});
  ASSERT_TRUE(answer.ok);
  EXPECT_EQ(
      answer.value,
      Json::parse(R"({"ok":false,"url":null,"message":"La cartella di lavoro non esiste."})"));
}

}  // namespace
}  // namespace orvik::devtools
