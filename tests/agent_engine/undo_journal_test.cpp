// The undo journal: its limits, and what an edit_file or write_file call records around it.
#include <gtest/gtest.h>

#include "agent/engine/tool_execution.hpp"
#include "agent/engine/undo_journal.hpp"
#include "base/crypto.hpp"
#include "loop_fake_tools.hpp"
#include "loop_test_support.hpp"

namespace orvik::agent::engine {
namespace {

using namespace testing;

// The limits depend on the path order and the size of the prior content, so the hash is a filler
// and the content is one repeated letter.
UndoRecord record_of(std::string path, std::size_t prior_bytes) {
  return {std::move(path), "h", std::string(prior_bytes, 'p'), true};
}

// Two limits are checked apart: the number of records, with one-byte contents, and the sum of
// prior bytes, with few but large ones.
TEST(UndoJournal, LimitsDropTheOldestRecords) {
  UndoJournal journal;
  // 21 records go in and 20 stay: "0" is dropped, which leaves "1" as the oldest.
  for (int i = 0; i < 21; ++i) push_undo_record(journal, record_of(std::to_string(i), 1));
  EXPECT_EQ(journal.size(), 20u);
  EXPECT_EQ(journal.records().front().path, "1");

  UndoJournal big;
  // Five contents of 5 MiB make 26214400 bytes. Dropping the oldest leaves 4 * 5242880 = 20971520,
  // and a total of exactly that much is kept.
  for (int i = 0; i < 5; ++i)
    push_undo_record(big, record_of(std::to_string(i), kUndoMaxFileBytes));
  EXPECT_EQ(big.size(), 4u);
  EXPECT_EQ(big.prior_bytes(), 20971520u);
  EXPECT_EQ(big.records().front().path, "1");

  // The newest record stays whatever its size; a record without prior content counts nothing.
  UndoJournal one;
  push_undo_record(one, record_of("huge", 30000000));
  EXPECT_EQ(one.size(), 1u);
  // The total is still over the limit because of "huge", so the older record goes although the new
  // one adds no bytes. The size is 1 before and after; the path and the byte count show the
  // exchange.
  push_undo_record(one, {"new", "h", std::nullopt, false});
  ASSERT_EQ(one.size(), 1u);
  EXPECT_EQ(one.newest().path, "new");
  EXPECT_EQ(one.prior_bytes(), 0u);
}

// A write_file stand-in that writes its content, or reports an error when told to.
std::shared_ptr<FakeTool> writer(std::string name = "write_file") {
  return std::make_shared<FakeTool>(
      std::move(name), false, std::nullopt,
      [](const base::Json& args, ToolContext& ctx) -> boost::asio::awaitable<ToolOutcome> {
        const std::string content = argument_text(args, "content");
        // Returns before anything is written, so a failed call leaves the file as it was.
        if (content == "fail") co_return ToolOutcome("[error] could not write");
        write_text(fs::path(ctx.workspace_root) / argument_text(args, "path"), content);
        co_return ToolOutcome("wrote");
      });
}

// A workspace in a temporary folder with an agent state whose gate allows the calls. The three
// tools share one handler and differ by name alone, so a difference in what the journal records
// comes from the tool's name and not from what it did. dir is declared before state and so
// outlives it on destruction.
struct Edits {
  TempDir dir;
  AgentState state;
  Edits() {
    state.workspace_root = dir.path().string();
    state.cwd = state.workspace_root;
    state.gate = std::make_shared<AllowGate>();
    state.tools = {writer(), writer("edit_file"), writer("bash")};
    // Refuses a path that contains ".." anywhere and otherwise puts the working folder in front:
    // "new.txt" becomes the folder's path plus "/new.txt", the form the journal's records are
    // compared with.
    state.edit_path_guard = [](std::string_view path, std::string_view cwd,
                               std::string_view) -> tl::expected<std::string, std::string> {
      if (path.find("..") != std::string_view::npos) {
        return tl::unexpected(std::string("path is outside the selected workspace: ") +
                              std::string(path));
      }
      return std::string(cwd) + "/" + std::string(path);
    };
  }
  // Runs one tool call to its end and returns the text of the last message in the state, which is
  // the tool's answer or the refusal. The receiver rx is not read but stays in scope, so the
  // channel has both ends while the call runs.
  std::string call(const std::string& tool, const std::string& path, const std::string& content) {
    auto [tx, rx] = base::async::unbounded_channel<common::AgentEvent>();
    common::ToolCall c{"id", tool, json{{"path", path}, {"content", content}}.dump()};
    run(execute_tool_call(state, c, {}, tx));
    return state.messages.back()->content;
  }
};

TEST(UndoJournal, EditsAreRecordedWithWhatTheFileHeldBefore) {
  Edits e;
  write_text(e.dir / "old.txt", "before");
  e.call("write_file", "new.txt", "created");
  e.call("edit_file", "old.txt", "after");
  ASSERT_EQ(e.state.undo_journal.size(), 2u);
  // Records are in order of age, so index 0 is the first edit and newest() the second.
  const UndoRecord& created = e.state.undo_journal.records()[0];
  EXPECT_EQ(created.path, (e.dir / "new.txt").string());
  EXPECT_FALSE(created.existed);
  // A file that was not there has no prior content at all, which keeps it apart from a file that
  // was there but empty.
  EXPECT_FALSE(created.prior_content);
  // The hash is taken of what the call wrote, not of what the file held before.
  EXPECT_EQ(created.written_hash, base::sha256_hex("created"));
  const UndoRecord& edited = e.state.undo_journal.newest();
  EXPECT_TRUE(edited.existed);
  EXPECT_EQ(edited.prior_content, "before");
  EXPECT_EQ(edited.written_hash, base::sha256_hex("after"));
  EXPECT_TRUE(e.state.snapshot->load()->undo_available);

  // Other tools, failed edits and refused paths leave the journal alone.
  e.call("bash", "x.txt", "whatever");
  EXPECT_EQ(e.call("write_file", "old.txt", "fail"), "[error] could not write");
  EXPECT_EQ(e.call("write_file", "../out.txt", "x"),
            "[error] path is outside the selected workspace: ../out.txt");
  // The parent of the workspace is where "../out.txt" would have landed.
  EXPECT_FALSE(fs::exists(e.dir.path().parent_path() / "out.txt"));
  EXPECT_EQ(e.state.undo_journal.size(), 2u);
}

// Each case first records an ordinary edit, then makes a change whose earlier or later content
// cannot be kept. The journal must lose the older record too, not just go without the new one, and
// the published snapshot must stop offering undo.
TEST(UndoJournal, ChangesThatCannotBeTakenBackClearTheJournal) {
  struct Case {
    const char* name;
    std::function<void(Edits&)> prepare;
    std::string content;
  };
  const Case cases[] = {
      {"over 5 MiB before",
       [](Edits& e) { write_text(e.dir / "f", std::string(kUndoMaxFileBytes + 1, 'a')); }, "small"},
      {"over 5 MiB after", [](Edits&) {}, std::string(kUndoMaxFileBytes + 1, 'b')},
      // There but unreadable: recording it as absent would make undo delete it.
      {"unreadable before", [](Edits& e) { fs::create_directories(e.dir / "f"); }, "x"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Edits e;
    e.call("write_file", "keep.txt", "kept");
    ASSERT_EQ(e.state.undo_journal.size(), 1u);
    c.prepare(e);
    // True for the unreadable case alone, where prepare made a folder named "f"; in the other
    // cases "f" is a file or does not exist yet.
    if (fs::is_directory(e.dir / "f")) {
      // The stand-in tool cannot write over a folder; an edit of the folder "succeeds" anyway.
      e.state.tools = {std::make_shared<FakeTool>("edit_file", false)};
      e.call("edit_file", "f", c.content);
    } else {
      e.call("write_file", "f", c.content);
    }
    EXPECT_TRUE(e.state.undo_journal.empty());
    EXPECT_FALSE(e.state.snapshot->load()->undo_available);
  }

  // Exactly 5 MiB is recorded.
  Edits e;
  // The boundary from the other side: 5242880 bytes before the edit are kept whole, while one byte
  // more, as in the first case above, clears the journal.
  write_text(e.dir / "f", std::string(kUndoMaxFileBytes, 'a'));
  e.call("edit_file", "f", "small");
  ASSERT_EQ(e.state.undo_journal.size(), 1u);
  EXPECT_EQ(e.state.undo_journal.newest().prior_content->size(), kUndoMaxFileBytes);
}

}  // namespace
}  // namespace orvik::agent::engine
