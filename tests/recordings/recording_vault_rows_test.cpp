// The recording_vault_* rows as the page calls them through the command layer: their lines of
// the command list, each row's answer, the argument errors, the text path of an append's
// content, and playback admission through the application's asset scope.
#include "recordings/recording_vault_rows.hpp"

#include <gtest/gtest.h>

#include <map>
#include <random>
#include <string>
#include <vector>

#include "../shell/command_list.hpp"
#include "../support/command_harness.hpp"
#include "base/json.hpp"
#include "base/json_reader.hpp"
#include "commands/argument_text.hpp"
#include "commands/command_rows.hpp"
#include "framework/headless/test_client.hpp"
#include "framework/scope.hpp"
#include "recordings/recording_vault_commands.hpp"
#include "recordings/recording_vault_scope.hpp"
#include "vault_fixture.hpp"

namespace orvik::recordings {
namespace {

namespace fs = std::filesystem;
using base::Json;
using framework::headless::Answer;
using framework::headless::Harness;
using testing::read_bytes;
using testing::write_bytes;

// A row written in the notation of the command list.
std::string list_line(const commands::CommandRow& row) {
  // A parameter of any other type makes `at` throw, so a row of a new type fails the test until it
  // has a word here.
  static const std::map<commands::ParamType, std::string> words = {
      {commands::ParamType::String, "string"},
      {commands::ParamType::ByteArray, "bytes"},
      {commands::ParamType::Record, "record"},
      {commands::ParamType::AppHandle, "@app"}};
  static const std::map<commands::KeyCase, std::string> cases = {
      {commands::KeyCase::None, "-"}, {commands::KeyCase::Snake, "snake"}};
  std::string params;
  for (const commands::ParamInfo& p : row.params) {
    if (!params.empty()) params += ", ";
    if (commands::is_injected(p.type)) {
      params += words.at(p.type);
      continue;
    }
    params += p.key + ":" + words.at(p.type);
    // A record also shows its type name and the case of its keys, so a change of either no longer
    // matches the list.
    if (p.type == commands::ParamType::Record) params += " " + p.type_name + " " + cases.at(p.keys);
    if (p.optional) params += "?";
  }
  // Four fields between bars: a row `x` that is not Sync, with one required string `dir` and
  // KeyCase::None, gives `x|A|dir:string|-`.
  return row.name + (row.kind == commands::CommandKind::Sync ? "|S|" : "|A|") + params + "|" +
         cases.at(row.result_keys);
}

// Two checks make the match complete: the count finds a list line without a row, the search a row
// without its line.
TEST(VaultRowsTest, EachRowIsItsLineOfTheCommandList) {
  const std::string_view list = shell::testing::COMMAND_LIST;
  std::size_t vault_lines = 0;
  // The line break in front ties the match to the start of a line, so the name inside another line
  // is not counted. Going on from `at + 1` steps past the match just found.
  for (std::size_t at = list.find("\nrecording_vault_"); at != std::string_view::npos;
       at = list.find("\nrecording_vault_", at + 1)) {
    ++vault_lines;
  }
  const commands::RowSet rows = command_rows();
  EXPECT_EQ(rows.size(), vault_lines);
  for (const commands::CommandRow& row : rows) {
    // Line breaks on both sides ask for the whole line; without the last one, a row whose line has
    // more text after it would pass.
    const std::string line = "\n" + list_line(row) + "\n";
    EXPECT_NE(list.find(line), std::string_view::npos) << line;
  }
}

// Puts only the vault's rows in the command table of a headless application, so a call passes
// through the command layer's argument reading before it reaches the vault.
class VaultRowsCallTest : public testing::VaultTest {
 protected:
  void SetUp() override {
    VaultTest::SetUp();
    auto table = std::make_shared<commands::CommandTable>();
    table->add(command_rows());
    table_ = table;
    auto harness = test_support::start_command_harness(table);
    // A fatal failure here stops the test before its body, so `call` never meets an empty
    // harness_.
    ASSERT_TRUE(harness) << harness.error();
    harness_ = std::move(*harness);
  }

  Answer call(const std::string& command, const Json& body) {
    return harness_->client().invoke(command, body);
  }

  std::string in_vault(const std::string& name) const { return (vault_ / name).string(); }

  // Members are destroyed in reverse order, so the harness goes before this reference to its table
  // is given up.
  std::shared_ptr<const commands::CommandTable> table_;
  std::unique_ptr<Harness> harness_;
};

struct Call {
  std::string command;
  Json body;
  Json answer;  // the result
};

TEST_F(VaultRowsCallTest, EveryRowAnswersThePage) {
  const std::string vault = vault_.string();
  // The stored folder is not the vault; playback below still accepts `take.webm` there, since the
  // last part of the stored path is what counts.
  const std::string manifest = R"({"audioPath":"/elsewhere/take.webm"})";
  // The order matters. Creating drops the folder from `sub/take.webm`; the appends answer the
  // whole size, 0 + 3 = 3 and then 3 + 1 = 4, which the size call repeats. A missing file has size
  // 0 and a missing lock no age. The second clearing finds no lock and still succeeds, and so does
  // a deletion that names the absent `f1.png`. The last listing is empty because the manifest went
  // with the recording.
  const std::vector<Call> calls = {
      {"recording_vault_default_dir", Json::object(), vault},
      {"recording_vault_prepare", Json{{"dir", nullptr}},
       Json{{"dir", vault}, {"writable", true}, {"fell_back", false}}},
      {"recording_vault_create_file", Json{{"dir", vault}, {"fileName", "sub/take.webm"}},
       in_vault("take.webm")},
      {"recording_vault_append",
       Json{{"filePath", in_vault("take.webm")}, {"content", {1, 2, 255}}}, 3},
      {"recording_vault_append", Json{{"filePath", in_vault("take.webm")}, {"content", {0}}}, 4},
      {"recording_vault_file_size", Json{{"filePath", in_vault("take.webm")}}, 4},
      {"recording_vault_file_size", Json{{"filePath", in_vault("gone.webm")}}, 0},
      {"recording_vault_touch_lock", Json{{"lockPath", in_vault("take.lock")}}, nullptr},
      {"recording_vault_lock_age_ms", Json{{"lockPath", in_vault("gone.lock")}}, nullptr},
      {"recording_vault_clear_lock", Json{{"lockPath", in_vault("take.lock")}}, nullptr},
      {"recording_vault_clear_lock", Json{{"lockPath", in_vault("take.lock")}}, nullptr},
      {"recording_vault_write_manifest",
       Json{{"manifestPath", in_vault("take.json")}, {"json", manifest}}, nullptr},
      {"recording_vault_list_manifests", Json{{"dir", vault}},
       Json::array({Json{{"manifest_path", in_vault("take.json")}, {"json", manifest}}})},
      {"recording_vault_allow_playback",
       Json{{"manifestPath", in_vault("take.json")}, {"filePath", in_vault("take.webm")}},
       in_vault("take.webm")},
      {"recording_vault_delete",
       Json{{"dir", vault},
            {"targets",
             {{"audio_path", in_vault("take.webm")},
              {"manifest_path", in_vault("take.json")},
              {"lock_path", nullptr},
              {"frame_paths", {in_vault("f1.png")}}}}},
       nullptr},
      {"recording_vault_list_manifests", Json{{"dir", vault}}, Json::array()},
  };
  for (const Call& c : calls) {
    Answer answer = call(c.command, c.body);
    EXPECT_TRUE(answer.ok) << c.command << " " << c.body.dump() << " -> " << answer.value.dump();
    EXPECT_EQ(answer.value, c.answer) << c.command << " " << c.body.dump();
  }
  // The empty listing only shows that the manifest is gone; the audio needs its own look.
  EXPECT_FALSE(fs::exists(vault_ / "take.webm"));

  // The age of a claim just written is some whole number of milliseconds.
  ASSERT_TRUE(call("recording_vault_touch_lock", Json{{"lockPath", in_vault("b.lock")}}).ok);
  Answer age = call("recording_vault_lock_age_ms", Json{{"lockPath", in_vault("b.lock")}});
  EXPECT_TRUE(age.ok && age.value.is_number_unsigned()) << age.value.dump();
  EXPECT_EQ(read_bytes(vault_ / "b.lock"), "1");
}

// A call with one bad argument and what its refusal must say; `reason` may stop early where the
// rest is not pinned down.
struct ArgumentError {
  std::string command;
  Json body;
  std::string key;
  std::string reason;  // the start of the reason
};

TEST_F(VaultRowsCallTest, ArgumentErrorsNameTheKeyAndTheCommand) {
  const std::string file = in_vault("a.webm");
  // Each body has one wrong argument. A byte must be a whole number from 0 to 255: 256 and -1 have
  // the right type but a wrong value, while 1.5 and a string have the wrong type. `targets` may
  // also come as an array read by position, so two nulls are refused for their length and not for
  // being an array.
  const std::vector<ArgumentError> cases = {
      {"recording_vault_prepare", Json{{"dir", 5}}, "dir",
       "invalid type: integer `5`, expected a string"},
      {"recording_vault_create_file", Json{{"fileName", "a.webm"}}, "dir",
       "command recording_vault_create_file missing required key dir"},
      {"recording_vault_create_file", Json{{"dir", "/v"}, {"fileName", true}}, "fileName",
       "invalid type: boolean `true`, expected a string"},
      {"recording_vault_append", Json{{"content", {1}}}, "filePath",
       "command recording_vault_append missing required key filePath"},
      {"recording_vault_append", Json{{"filePath", file}}, "content",
       "command recording_vault_append missing required key content"},
      {"recording_vault_append", Json{{"filePath", file}, {"content", {1, 256}}}, "content",
       "invalid value: integer `256`, expected u8"},
      {"recording_vault_append", Json{{"filePath", file}, {"content", {1, -1}}}, "content",
       "invalid value: integer `-1`, expected u8"},
      {"recording_vault_append", Json{{"filePath", file}, {"content", {1.5}}}, "content",
       "invalid type: floating point `1.5`, expected u8"},
      {"recording_vault_append", Json{{"filePath", file}, {"content", "AAE="}}, "content",
       "invalid type: string \"AAE=\", expected a sequence"},
      {"recording_vault_file_size", Json::object(), "filePath",
       "command recording_vault_file_size missing required key filePath"},
      {"recording_vault_touch_lock", Json{{"lockPath", nullptr}}, "lockPath",
       "invalid type: null, expected a string"},
      {"recording_vault_lock_age_ms", Json{{"lockPath", {1}}}, "lockPath", "invalid type: "},
      {"recording_vault_clear_lock", Json::object(), "lockPath",
       "command recording_vault_clear_lock missing required key lockPath"},
      {"recording_vault_write_manifest", Json{{"manifestPath", file}, {"json", {{"a", 1}}}}, "json",
       "invalid type: map, expected a string"},
      {"recording_vault_list_manifests", Json{{"dir", 1}}, "dir",
       "invalid type: integer `1`, expected a string"},
      {"recording_vault_delete", Json{{"dir", "/v"}}, "targets",
       "command recording_vault_delete missing required key targets"},
      {"recording_vault_delete", Json{{"dir", "/v"}, {"targets", "x"}}, "targets",
       "invalid type: string \"x\", expected struct VaultDelete"},
      {"recording_vault_delete", Json{{"dir", "/v"}, {"targets", {{"audio_path", 3}}}}, "targets",
       "invalid type: integer `3`, expected a string"},
      {"recording_vault_delete", Json{{"dir", "/v"}, {"targets", {nullptr, nullptr}}}, "targets",
       "invalid length 2, expected struct VaultDelete with 4 elements"},
      {"recording_vault_allow_playback", Json{{"filePath", file}}, "manifestPath",
       "command recording_vault_allow_playback missing required key manifestPath"},
  };
  for (const ArgumentError& c : cases) {
    Answer answer = call(c.command, c.body);
    ASSERT_FALSE(answer.ok) << c.command << " " << c.body.dump();
    ASSERT_TRUE(answer.value.is_string()) << answer.value.dump();
    // For a `dir` of 5 this gives: invalid args `dir` for command `recording_vault_prepare`:
    // invalid type: integer `5`, expected a string.
    const std::string expected =
        "invalid args `" + c.key + "` for command `" + c.command + "`: " + c.reason;
    // Searching backwards from position 0 can match only at 0, so this asks whether the message
    // starts with the expected text.
    EXPECT_EQ(answer.value.get<std::string>().rfind(expected, 0), 0u)
        << answer.value.get<std::string>() << "\nexpected to start with\n"
        << expected;
  }
  // Nothing was written by a refused append.
  EXPECT_FALSE(fs::exists(file));
}

// Two ways out: a path that starts in the vault and climbs with `..`, and one that names an
// outside file directly. Both refusals quote the path as the page wrote it, not where it leads.
TEST_F(VaultRowsCallTest, RefusesPathsOutsideTheVault) {
  write_bytes(outside_ / "key", "secret");
  Answer answer =
      call("recording_vault_delete",
           Json{{"dir", vault_.string()},
                {"targets", {{"audio_path", (vault_ / ".." / ".." / "key").string()}}}});
  EXPECT_EQ(answer.value,
            "Refusing to delete outside the vault: " + (vault_ / ".." / ".." / "key").string());
  answer = call("recording_vault_append",
                Json{{"filePath", (outside_ / "key").string()}, {"content", {1}}});
  EXPECT_EQ(answer.value, "Refusing to write outside the vault: " + (outside_ / "key").string());
  EXPECT_EQ(read_bytes(outside_ / "key"), "secret");
}

// The body of an append as a page may write it: spaces and line breaks between the members.
std::string append_body(const std::string& path, const std::string& bytes) {
  std::string body = "{\n  \"filePath\": " + base::to_compact(Json(path)) + ",\n  \"content\": [";
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    if (i != 0) body += i % 4096 == 0 ? ",\n    " : ",";
    // Through unsigned char, a byte above 127 is written as 128 to 255 even where char is signed,
    // never as a negative number.
    body += std::to_string(static_cast<unsigned char>(bytes[i]));
  }
  return body + "]\n}";
}

TEST_F(VaultRowsCallTest, AnAppendReadFromTheTextEqualsOneReadFromTheDocument) {
  std::mt19937 random(18);
  // 262144 bytes, written by append_body as 64 lines of 4096 elements.
  std::string bytes(1 << 18, '\0');
  for (char& b : bytes) b = static_cast<char>(random() & 0xff);
  fs::create_directories(vault_);
  const std::string body = append_body(in_vault("dom.webm"), bytes);

  // The document path: the page's call through the command layer.
  auto parsed = base::parse_json(body);
  ASSERT_TRUE(parsed);
  Answer answer = call("recording_vault_append", *parsed);
  ASSERT_TRUE(answer.ok) << answer.value.dump();
  EXPECT_EQ(answer.value, bytes.size());
  EXPECT_EQ(read_bytes(vault_ / "dom.webm"), bytes);

  // The text path: the same body's text handed to the row's reader of `content`.
  const auto content = commands::text_key<commands::ByteArray>("content", read_content_text);
  // The reader gets the whole body and has to find `content` behind another member, across spaces
  // and line breaks.
  auto from_text = content.extract_from_text(body, "recording_vault_append");
  ASSERT_TRUE(from_text) << from_text.error();
  // Compared inside EXPECT_TRUE, so a mismatch does not print two strings of 262144 bytes.
  EXPECT_TRUE(*from_text == bytes);
  auto appended = recording_vault_append(VaultRoots::shared(), in_vault("text.webm"), *from_text);
  ASSERT_TRUE(appended) << appended.error();
  EXPECT_EQ(base::to_compact(*appended), base::to_compact(answer.value));
  EXPECT_TRUE(read_bytes(vault_ / "text.webm") == read_bytes(vault_ / "dom.webm"));

  // A bad element: the strict reader's text, without the place (as from the parsed body).
  std::string bad = append_body(in_vault("dom.webm"), bytes.substr(0, 5000));
  bad.replace(bad.rfind(",") + 1, 0, "256,");
  // Parsing has to succeed: the value is refused only when it is read as bytes.
  auto strict = base::json::parse(bad);
  ASSERT_TRUE(strict) << strict.error();
  auto strict_error = base::json::read_as<std::vector<std::uint8_t>>(*strict->find("content"));
  ASSERT_FALSE(strict_error);
  auto refused = content.extract_from_text(bad, "recording_vault_append");
  ASSERT_FALSE(refused);
  const std::string& placed = strict_error.error();
  // Checked before the cut below: without a place in the message, `find` would give npos and
  // `substr` would keep all of it.
  ASSERT_NE(placed.find(" at line 4 column "), std::string::npos) << placed;
  EXPECT_EQ(refused.error(), "invalid args `content` for command `recording_vault_append`: " +
                                 placed.substr(0, placed.find(" at line ")));
}

TEST_F(VaultRowsCallTest, PlaybackIsAllowedThroughTheApplicationsAssetScope) {
  fs::create_directories(vault_);
  write_bytes(vault_ / "take.webm", "media");
  write_bytes(vault_ / "screen.webm", "media");
  // Only `take.webm` is named, so `screen.webm` beside it stands for a file of the vault that does
  // not belong to this manifest.
  write_bytes(vault_ / "take.json", R"({"screenVideo":{"path":"take.webm"}})");
  const framework::FsScope& scope = harness_->app().asset_protocol_scope();
  // Refused at first, so the later yes can only come from the call.
  EXPECT_FALSE(scope.is_allowed(vault_ / "take.webm"));

  Answer answer =
      call("recording_vault_allow_playback",
           Json{{"manifestPath", in_vault("take.json")}, {"filePath", in_vault("take.webm")}});
  ASSERT_TRUE(answer.ok) << answer.value.dump();
  EXPECT_EQ(answer.value, in_vault("take.webm"));
  EXPECT_TRUE(scope.is_allowed(vault_ / "take.webm"));
  // Exactly that file: not its neighbours, not its folder.
  EXPECT_FALSE(scope.is_allowed(vault_ / "screen.webm"));
  EXPECT_FALSE(scope.is_allowed(vault_));

  // Same manifest, another file: lying in the vault is not enough, the manifest has to name it.
  answer = call("recording_vault_allow_playback", Json{{"manifestPath", in_vault("take.json")},
                                                       {"filePath", in_vault("screen.webm")}});
  EXPECT_EQ(answer.value, "Il file non appartiene a questa registrazione");
  EXPECT_FALSE(scope.is_allowed(vault_ / "screen.webm"));
}

}  // namespace
}  // namespace orvik::recordings
