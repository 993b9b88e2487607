// What a request sends of the stored conversation: the summary, the running turn's reasoning,
// and notes in place of file reads that a later read covers or a later write replaced.
#include <gtest/gtest.h>

#include "agent/engine/agent.hpp"
#include "agent/engine/compaction.hpp"
#include "agent/engine/request_prep.hpp"
#include "context_test_support.hpp"
#include "loop_fake_tools.hpp"

namespace orvik::agent::engine {
namespace {

using namespace testing;
using common::MessageList;

// Imitates the output of a file read, with both ends included. The line numbers matter: they are
// what tells which window a result covers, and a result without them covers none.
std::string numbered(std::uint64_t from, std::uint64_t to) {
  std::string out;
  for (auto n = from; n <= to; ++n) out += "   " + std::to_string(n) + "\tline\n";
  return out;
}

// One call and its result.
void add_call(MessageList& list, const std::string& id, const std::string& tool,
              const std::string& path, std::string result) {
  // Adds two messages per call, the assistant's request and the tool's result, linked by the same
  // id. The index arithmetic in the tests depends on this pair.
  list.push_back(assistant_msg("", {{id, tool, nlohmann::json{{"path", path}}.dump()}}));
  list.push_back(tool_msg(id, tool, std::move(result)));
}

std::string lines_note(std::uint64_t a, std::uint64_t b, const std::string& key) {
  return "[superseded] Lines " + std::to_string(a) + "-" + std::to_string(b) + " of " + key +
         " were read again later in this conversation; the later read is the current content.";
}
std::string rewritten_note(const std::string& key) {
  return "[superseded] " + key +
         " was rewritten later in this conversation; read it again for its current content.";
}

TEST(RequestPrep, SupersededReadsBecomeNotes) {
  struct Step {
    std::string tool;
    std::string path;
    std::string result;
  };
  struct Case {
    const char* name;
    std::vector<Step> steps;
    std::vector<std::optional<std::string>> want;  // per result, oldest first; nullopt: kept
  };
  // Notes name the normalized path, so a read spelled ./src/../src/main.rs is reported under this
  // key as well.
  const std::string key = "src/main.rs";
  const Case cases[] = {
      {"same window",
       {{"read_file", "src/main.rs", numbered(1, 120)}, {"read_file", key, numbered(1, 120)}},
       {lines_note(1, 120, key), std::nullopt}},
      {"partial overlap",
       {{"read_file", key, numbered(1, 50)}, {"read_file", key, numbered(40, 80)}},
       {std::nullopt, std::nullopt}},
      {"covered by a wider read",
       {{"read_file", key, numbered(40, 80)}, {"read_file", key, numbered(1, 200)}},
       {lines_note(40, 80, key), std::nullopt}},
      {"rewritten",
       {{"read_file", key, numbered(5, 9)},
        {"edit_file", key, "edited"},
        {"write_file", key, "wrote"}},
       {rewritten_note(key), std::nullopt, std::nullopt}},
      {"edit only",
       {{"read_file", key, numbered(5, 9)}, {"edit_file", key, "edited"}},
       {std::nullopt, std::nullopt}},
      {"failed write",
       {{"read_file", key, numbered(5, 9)}, {"write_file", key, "[error] disk full"}},
       {std::nullopt, std::nullopt}},
      {"denied read records nothing",
       {{"read_file", key, "[denied] no"}, {"read_file", key, numbered(1, 3)}},
       {std::nullopt, std::nullopt}},
      {"unnumbered result records nothing",
       {{"read_file", key, "(empty file)"}, {"read_file", key, numbered(1, 3)}},
       {std::nullopt, std::nullopt}},
      {"equivalent spellings",
       {{"read_file", "./src/../src/main.rs", numbered(1, 3)},
        {"read_file", "src//main.rs", numbered(1, 3)}},
       {lines_note(1, 3, key), std::nullopt}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    MessageList list = {system_msg("s"), user_msg("go")};
    int n = 0;
    for (const auto& s : c.steps)
      add_call(list, "c" + std::to_string(++n), s.tool, s.path, s.result);
    const MessageList out = rewrite_superseded_reads(list);
    // Results are replaced in place and no message is removed, so every call keeps its answer.
    ASSERT_EQ(out.size(), list.size());
    for (std::size_t i = 0; i < c.steps.size(); ++i) {
      // Two messages open the list and each step adds a call and a result, so results sit at 3, 5,
      // 7 and so on.
      const std::size_t at = 3 + 2 * i;
      const std::string want = c.want[i] ? *c.want[i] : c.steps[i].result;
      EXPECT_EQ(out[at]->content, want) << i;
    }
    if (std::none_of(c.want.begin(), c.want.end(), [](const auto& w) { return w.has_value(); })) {
      EXPECT_EQ(out, list);  // nothing changed: the very same messages
    }
  }
}

TEST(RequestPrep, PathKeysAndTheFolderOfEachCall) {
  // Normalizing works on the text of the path: inner "." parts, doubled slashes and "name/.."
  // pairs go, and outer blanks are cut. A leading ".." stays because nothing precedes it to
  // cancel, and the slash that ends "src/" is kept.
  const std::pair<const char*, const char*> keys[] = {{"./src/../src/main.rs", "src/main.rs"},
                                                      {"src//main.rs", "src/main.rs"},
                                                      {"src/", "src/"},
                                                      {".", "."},
                                                      {"./", "."},
                                                      {"../x/./y", "../x/y"},
                                                      {"  /w/a/../b ", "/w/b"},
                                                      {"", ""},
                                                      {" \t", ""}};
  for (const auto& [path, key] : keys) EXPECT_EQ(superseded_path_key(path, ""), key) << path;
  // With a folder given, a relative path is joined to it, which makes keys from different folders
  // comparable.
  EXPECT_EQ(superseded_path_key("src/main.rs", "/w/one"), "/w/one/src/main.rs");

  // The same relative path read in two folders names two files: neither read covers the other.
  MessageList list = {system_msg("s"), user_msg("go")};
  add_call(list, "a", "read_file", "main.rs", numbered(1, 5));
  add_call(list, "b", "read_file", "main.rs", numbered(1, 5));
  add_call(list, "c", "read_file", "main.rs", numbered(1, 5));
  // Call ids lead to the folder each call ran in. Calls a and c share one, so c replaces a, while
  // b in between reads another file and stays. The map is passed by pointer and has to outlive the
  // rewrite.
  const std::unordered_map<std::string, std::string> folders = {
      {"a", "/w/one"}, {"b", "/w/two"}, {"c", "/w/one"}};
  const MessageList out = rewrite_superseded_reads(list, CallFolders{&folders, "/w"});
  EXPECT_EQ(out[3]->content, lines_note(1, 5, "/w/one/main.rs"));
  EXPECT_EQ(out[5]->content, numbered(1, 5));
  EXPECT_EQ(out[7]->content, numbered(1, 5));
}

TEST(RequestPrep, OnlyTheRunningTurnKeepsItsReasoningAndTextsGoInFiveLists) {
  AgentState state;
  state.tools = {std::make_shared<FakeTool>("look")};
  // The last user message starts the running turn, so "old thought" belongs to a finished turn and
  // "new thought" to the current one.
  state.messages = {system_msg("sys"),
                    user_msg("first"),
                    assistant_msg("a1", {{"c1", "look", "{\"p\":1}"}}, std::string("old thought")),
                    tool_msg("c1", "look", "result"),
                    user_msg("second"),
                    assistant_msg("", {}, std::string("new thought"))};
  const MessageList prepared = prepare_request_messages(state);
  ASSERT_EQ(prepared.size(), 6u);
  // Reasoning is dropped from the request copy of the older message; the message itself stays in
  // the list.
  EXPECT_FALSE(prepared[2]->reasoning);
  EXPECT_EQ(prepared[5]->reasoning, "new thought");
  EXPECT_EQ(state.messages[2]->reasoning, "old thought");  // the conversation is unchanged
  // The elements are pointers, so equality here means the same object. A message that needs no
  // change is passed on, and one that does must be replaced by a copy to leave the state intact.
  EXPECT_EQ(prepared[3], state.messages[3]);               // shared, not copied

  const RequestTextGroups texts = build_model_request(state, prepared);
  EXPECT_EQ(texts.system, std::vector<std::string>{"sys"});
  EXPECT_EQ(texts.tools,
            std::vector<std::string>{tool_definition_json("look", "fake look", base::Json())});
  EXPECT_TRUE(texts.summary.empty());
  // The call follows its assistant text as name, space and arguments. The last assistant message
  // has no text and so adds no entry here, just its reasoning to the list below.
  EXPECT_EQ(texts.messages,
            (std::vector<std::string>{"first", "a1", "look {\"p\":1}", "result", "second"}));
  EXPECT_EQ(texts.reasoning, std::vector<std::string>{"new thought"});

  // A system message elsewhere than first, and a summary elsewhere than second, are messages.
  const std::string summary = std::string(SUMMARY_HEADER) + "\n\nold";
  // The summary stands second and gets its own list even though a user message comes first. The
  // late system text is put among the messages in its original order.
  const RequestTextGroups moved =
      build_model_request(state, {user_msg("u"), user_msg(summary), system_msg("late")});
  EXPECT_TRUE(moved.system.empty());
  EXPECT_EQ(moved.summary, std::vector<std::string>{summary});
  EXPECT_EQ(moved.messages, (std::vector<std::string>{"u", "late"}));
  // Second place is not enough: this bracketed text does not pass as a summary, so it remains an
  // ordinary message.
  const RequestTextGroups unheaded =
      build_model_request(state, {system_msg("s"), user_msg("[Conversation summary]")});
  EXPECT_TRUE(unheaded.summary.empty());
  EXPECT_EQ(unheaded.messages, std::vector<std::string>{"[Conversation summary]"});
}

}  // namespace
}  // namespace orvik::agent::engine
