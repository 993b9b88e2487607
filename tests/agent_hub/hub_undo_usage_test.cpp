// Undo of the agent's file changes and the context-usage updates between turns.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "hub_test_support.hpp"

namespace orvik::agent::hub {
namespace {

using namespace testing;

const std::string kChanged =
    "Il file \u00e8 cambiato dopo l\u2019azione dell\u2019agente. Annullamento interrotto per non "
    "sovrascrivere modifiche pi\u00f9 recenti.";

// The agent writes a.txt, then edits it, with every call allowed.
std::string write_then_edit(HubFixture& f) {
  const std::string id = f.open();
  f.send({{"type", "set_permission_mode"}, {"sessionId", id}, {"mode", "auto"}});
  f.prompt(id, "write and edit");
  f.recorder.wait_for_idle();
  EXPECT_EQ(engine::testing::read_text(f.workspace() / "a.txt"), "v2");
  f.recorder.clear();
  return id;
}

json edit_script() {
  return {
      {"chat",
       {tool_reply("write_file", {{"path", "a.txt"}, {"content", "v1"}}),
        tool_reply("edit_file", {{"path", "a.txt"}, {"old_string", "v1"}, {"new_string", "v2"}}),
        final_reply("ok")}}};
}

json undo(HubFixture& f, const std::string& id) {
  f.recorder.clear();
  f.send({{"type", "undo_last_change"}, {"sessionId", id}});
  return f.recorder.wait_for_type("undo_result");
}

TEST(HubUndo, TakesBackEditAndWriteNewestFirst) {
  HubFixture f(edit_script());
  const std::string id = write_then_edit(f);
  const std::string path = (f.workspace() / "a.txt").string();

  json r = undo(f, id);
  EXPECT_EQ(r, (json{{"type", "undo_result"},
                     {"sessionId", id},
                     {"ok", true},
                     {"path", path},
                     {"message", "Ripristinato " + path},
                     {"available", true}}));
  EXPECT_EQ(engine::testing::read_text(path), "v1");
  r = undo(f, id);
  EXPECT_EQ(r["ok"], true);
  EXPECT_EQ(r["available"], false);
  EXPECT_FALSE(fs::exists(path));  // the file the agent created is gone
  r = undo(f, id);
  EXPECT_EQ(r, (json{{"type", "undo_result"},
                     {"sessionId", id},
                     {"ok", false},
                     {"message", "Nessuna modifica dell\u2019agente da annullare."},
                     {"available", false}}));
}

// The earlier content comes back as a new file renamed over the agent's: a reader that held the
// agent's file open still reads it whole (a write in place would have cut it to the earlier
// text under the reader, and a kill mid-way left neither), its permission bits stay, and through
// a link the linked file is restored while the link stays.
TEST(HubUndo, RestoresAWholeFileInOneStep) {
  HubFixture f(edit_script());
  const fs::path real = f.workspace() / "real.txt";
  engine::testing::write_text(real, "");
  fs::create_symlink("real.txt", f.workspace() / "a.txt");
  const std::string id = write_then_edit(f);
  ASSERT_EQ(engine::testing::read_text(real), "v2");
  fs::permissions(real, fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read);
  std::ifstream held(real, std::ios::binary);

  EXPECT_EQ(undo(f, id)["ok"], true);
  EXPECT_TRUE(fs::is_symlink(f.workspace() / "a.txt"));
  EXPECT_EQ(engine::testing::read_text(real), "v1");
  EXPECT_EQ(fs::status(real).permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read);
  const std::string before((std::istreambuf_iterator<char>(held)),
                           std::istreambuf_iterator<char>());
  EXPECT_EQ(before, "v2");
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(f.workspace())) {
    names.push_back(entry.path().filename().string());
  }
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"a.txt", "real.txt"}));  // no temporary left
}

TEST(HubUndo, FileChangedSinceRefusesAndForgetsTheJournal) {
  HubFixture f(edit_script());
  const std::string id = write_then_edit(f);
  const fs::path path = f.workspace() / "a.txt";
  engine::testing::write_text(path, "the user's own text");
  json r = undo(f, id);
  EXPECT_EQ(r["ok"], false);
  EXPECT_EQ(r["message"], kChanged);
  EXPECT_EQ(r["available"], false);  // the older record, too, is gone
  EXPECT_EQ(engine::testing::read_text(path), "the user's own text");

  // A file removed by the user counts as changed: nothing is recreated.
  HubFixture g(edit_script());
  const std::string other = write_then_edit(g);
  fs::remove(g.workspace() / "a.txt");
  r = undo(g, other);
  EXPECT_EQ(r["message"], kChanged);
  EXPECT_FALSE(fs::exists(g.workspace() / "a.txt"));
}

// A named pipe put in the file's place is not waited on: the undo answers at once that the file
// changed, and the pipe stays.
TEST(HubUndo, APipeInTheFilesPlaceCountsAsChanged) {
  HubFixture f(edit_script());
  const std::string id = write_then_edit(f);
  const fs::path path = f.workspace() / "a.txt";
  fs::remove(path);
  ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0);
  json r = undo(f, id);
  EXPECT_EQ(r["ok"], false);
  EXPECT_EQ(r["message"], kChanged);
  EXPECT_TRUE(fs::is_fifo(path));
}

std::vector<json> tokenize_requests(HubFixture& f) {
  std::vector<json> out;
  for (const auto& r : f.server().requests()) {
    if (r["target"] == "/api/v1/tokenize") {
      out.push_back(json::parse(engine::testing::FakeModelServer::body_of(r)));
    }
  }
  return out;
}

json usage_after_open(HubFixture& f, const std::string& id) {
  f.recorder.clear();
  f.send({{"type", "open_session"}, {"id", id}, {"requestId", "again"}});
  return f.recorder.wait_for_event("context_usage")["event"];
}

TEST(HubContextUsage, OpeningASessionCountsItsTextsOnce) {
  HubFixture f(json{{"chat", {final_reply("x")}},
                    {"tokenize", {{{"count_texts", {{"divisor", 4}, {"tokenizer", "bpe"}}}}}}});
  const std::string id = f.open();
  const json usage = f.recorder.wait_for_event("context_usage")["event"];
  EXPECT_EQ(usage["counting"], "tokenizer");
  EXPECT_EQ(usage["contextWindow"], 200000);
  EXPECT_EQ(usage["breakdown"]["system"], 4);  // "You are a test." in fours
  auto sent = tokenize_requests(f);
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0]["model"], "m");
  EXPECT_EQ(sent[0]["texts"][0], "You are a test.");

  // Everything is cached now: the next update asks nothing.
  EXPECT_EQ(usage_after_open(f, id)["counting"], "tokenizer");
  EXPECT_EQ(tokenize_requests(f).size(), 1u);
}

TEST(HubContextUsage, ModelWithoutTheEndpointIsAskedOnce) {
  HubFixture f(json{{"chat", {final_reply("x")}}, {"tokenize", {{{"status", 404}}}}});
  const std::string id = f.open();
  EXPECT_EQ(f.recorder.wait_for_event("context_usage")["event"]["counting"], "estimate");
  EXPECT_EQ(usage_after_open(f, id)["counting"], "estimate");
  EXPECT_EQ(tokenize_requests(f).size(), 1u);
}

}  // namespace
}  // namespace orvik::agent::hub
