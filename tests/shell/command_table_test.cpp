// The command table against the list of the program's 181 commands: every row that is wired has
// the name, kind, parameters and result key case of its line (rows of later parts are simply not
// there yet). Then the shell's own rows as the frontend calls them.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "../support/command_harness.hpp"
#include "base/json_reader.hpp"
#include "command_list.hpp"
#include "commands/command_rows.hpp"
#include "commands/command_table.hpp"
#include "config/app_context.hpp"
#include "framework/headless/test_client.hpp"
#include "shell/commands.hpp"
#include "shell/flags.hpp"
#include "support.hpp"

namespace orvik::shell {
namespace {

using framework::headless::Harness;
using orvik::commands::CommandKind;
using orvik::commands::CommandTable;
using orvik::commands::KeyCase;
using orvik::commands::ParamInfo;
using orvik::commands::ParamType;

// One parsed line of the list, kept in the command table's own types so that a row and its line
// compare with plain equality.
struct Listed {
  std::string name;
  CommandKind kind = CommandKind::Sync;
  std::vector<ParamInfo> params;
  KeyCase result_keys = KeyCase::None;
};

// Cuts text at each separator and keeps empty pieces: "a||b" cut at "|" gives "a", "" and "b", and
// empty text gives one empty piece, not none. The separator must not be empty, since find would
// then match at 0 forever and the loop would not end.
std::vector<std::string> split(std::string_view text, std::string_view separator) {
  std::vector<std::string> parts;
  while (true) {
    auto at = text.find(separator);
    // When no separator is left, at is npos and substr takes the whole rest, so the last piece is
    // stored before the return below.
    parts.emplace_back(text.substr(0, at));
    if (at == std::string_view::npos) return parts;
    text.remove_prefix(at + separator.size());
  }
}

// Reads the key case word of a list line or of a record parameter. An unknown word makes at()
// throw std::out_of_range, so a misspelt case stops the test instead of passing as None.
KeyCase key_case(const std::string& word) {
  static const std::map<std::string, KeyCase> cases = {{"-", KeyCase::None},
                                                       {"camel", KeyCase::Camel},
                                                       {"snake", KeyCase::Snake},
                                                       {"upper", KeyCase::Upper}};
  return cases.at(word);
}

// Turns one parameter of a list line into the ParamInfo a row should have. "limit:usize?" becomes
// key limit, type Usize, optional; "zones:records DotZone camel" becomes key zones, type Record,
// type name DotZone, array, camel keys. The token must not be empty, because back() is called on
// it.
ParamInfo parse_param(std::string token) {
  static const std::map<std::string, ParamType> injected = {{"@app", ParamType::AppHandle},
                                                            {"@window", ParamType::CallingWindow},
                                                            {"@webview", ParamType::WebviewWindow},
                                                            {"@state", ParamType::ManagedState},
                                                            {"@raw", ParamType::RawRequest}};
  // "record" and "records" share one type; the array flag set further down tells them apart.
  static const std::map<std::string, ParamType> keyed = {
      {"string", ParamType::String},   {"boolean", ParamType::Boolean},
      {"u8", ParamType::U8},           {"u16", ParamType::U16},
      {"u32", ParamType::U32},         {"u64", ParamType::U64},
      {"usize", ParamType::Usize},     {"number", ParamType::Number},
      {"bytes", ParamType::ByteArray}, {"strings", ParamType::StringArray},
      {"map", ParamType::StringMap},   {"json", ParamType::Json},
      {"channel", ParamType::Channel}, {"enum", ParamType::Enumeration},
      {"record", ParamType::Record},   {"records", ParamType::Record}};
  ParamInfo param;
  // Injected parameters come from the call's surroundings and not from a member of its body, so
  // the key stays empty and the type is the whole description.
  if (token[0] == '@') {
    param.type = injected.at(token);
    return param;
  }
  // The mark has to go before the type is looked up: "usize?" is not in the map, and at() would
  // throw.
  if (token.back() == '?') {
    param.optional = true;
    token.pop_back();
  }
  auto colon = token.find(':');
  param.key = token.substr(0, colon);
  // Without a colon, npos + 1 wraps to 0 and the whole token is taken as the type word, which the
  // lookup then rejects unless it happens to be a type name.
  std::vector<std::string> words = split(token.substr(colon + 1), " ");
  param.type = keyed.at(words[0]);
  if (words[0] == "enum") param.type_name = words.at(1);
  // Records need three words: the type word, the record's name and its key case. Leaving one out
  // makes at() throw, so the key case has to be written even when it is camel.
  if (words[0] == "record" || words[0] == "records") {
    param.type_name = words.at(1);
    param.keys = key_case(words.at(2));
    param.array = words[0] == "records";
  }
  return param;
}

// Parses lines of four fields cut at "|": name, kind, parameters separated by ", ", and result key
// case. "foo|A|@app, limit:usize?|camel" is an asynchronous command with an injected handle and an
// optional number, answering with camel keys.
std::vector<Listed> command_list() {
  std::vector<Listed> list;
  std::istringstream lines{std::string(testing::COMMAND_LIST)};
  for (std::string line; std::getline(lines, line);) {
    if (line.empty()) continue;
    std::vector<std::string> fields = split(line, "|");
    // EXPECT and not ASSERT, because a fatal assertion can't be used in a function that returns a
    // value. The bad line is reported and then skipped, so fields[3] is not read past the end.
    EXPECT_EQ(fields.size(), 4u) << line;
    if (fields.size() != 4) continue;
    Listed command;
    command.name = fields[0];
    // Any word but "S" counts as asynchronous; the total of 43 synchronous commands checked below
    // notices when an "S" is lost.
    command.kind = fields[1] == "S" ? CommandKind::Sync : CommandKind::Async;
    // split gives one empty piece for empty text, and parse_param can't take an empty token, so
    // commands without parameters skip the loop.
    if (!fields[2].empty()) {
      for (const std::string& token : split(fields[2], ", ")) {
        command.params.push_back(parse_param(token));
      }
    }
    command.result_keys = key_case(fields[3]);
    list.push_back(std::move(command));
  }
  return list;
}

// Writes a parameter for failure messages in roughly the list's notation, such as "content:byte
// array" or, for an optional array of records, a type name followed by "[]?". The key case is not
// part of the text.
std::string describe(const ParamInfo& p) {
  return fmt::format("{}:{}{}{}{}", p.key, orvik::commands::param_type_name(p.type),
                     p.type_name.empty() ? "" : " " + p.type_name, p.array ? "[]" : "",
                     p.optional ? "?" : "");
}

// Checks the list itself, on which the row comparison below relies: no name twice, name lengths
// from 5 to 34, and the two totals. Adding or removing a command means changing the totals here as
// well; 181 with 43 synchronous leaves 138 asynchronous.
TEST(CommandListTest, HoldsTheWholeCommandSurface) {
  std::vector<Listed> list = command_list();
  std::set<std::string> names;
  int sync = 0;
  for (const Listed& command : list) {
    // insert reports false in second when the name was already there, which is how a duplicate
    // line shows up.
    EXPECT_TRUE(names.insert(command.name).second) << command.name;
    EXPECT_GE(command.name.size(), 5u) << command.name;
    EXPECT_LE(command.name.size(), 34u) << command.name;
    sync += command.kind == CommandKind::Sync;
  }
  EXPECT_EQ(list.size(), 181u);
  EXPECT_EQ(sync, 43);
}

// Walks the table's rows and looks each one up in the list, not the other way round. A listed
// command without a row therefore passes, while a row whose name is not listed ends the test.
TEST(CommandListTest, EveryWiredRowMatchesItsLine) {
  CommandTable table;
  table.add(command_rows());
  std::map<std::string, Listed> listed;
  // The map's key is copied from the name before the entry is moved, since a pair builds its first
  // member before its second.
  for (Listed& command : command_list()) listed.emplace(command.name, std::move(command));

  int wired = 0;
  for (const orvik::commands::CommandRow& row : table.rows()) {
    auto found = listed.find(row.name);
    ASSERT_NE(found, listed.end()) << "not a command of the program: " << row.name;
    const Listed& expected = found->second;
    ++wired;
    EXPECT_EQ(row.kind, expected.kind) << row.name;
    EXPECT_EQ(row.result_keys, expected.result_keys) << row.name;
    // Fatal on purpose: the loop below indexes both lists with the row's count, and a shorter
    // expected list would be read out of bounds.
    ASSERT_EQ(row.params.size(), expected.params.size()) << row.name;
    for (std::size_t i = 0; i < row.params.size(); ++i) {
      const ParamInfo& got = row.params[i];
      const ParamInfo& want = expected.params[i];
      // The list gives just a type for an injected parameter, so nothing else of it is compared.
      // Keyed parameters are compared as whole values, and by position, so swapping two of them
      // fails too.
      if (orvik::commands::is_injected(want.type)) {
        EXPECT_EQ(got.type, want.type) << row.name << " parameter " << i;
      } else {
        EXPECT_EQ(got, want) << row.name << ": " << describe(got) << " instead of "
                             << describe(want);
      }
    }
  }
  std::printf("command table: %d of %zu commands wired\n", wired, listed.size());
  // An empty table would get through the loop without a single check; this keeps that from
  // counting as success.
  EXPECT_GT(wired, 0);
}

// ---- Records of the table: arrays of them, and the case of their keys ----

struct Zone {
  std::string id;
  double w = 0;
  // Reads both members into a local zone, which is handed out when the whole record was read. A
  // missing member comes back as an error text, which the command layer puts behind the argument's
  // name.
  static tl::expected<Zone, std::string> from_json(const base::json::Node& node) {
    Zone zone;
    auto ok = base::json::read_record(node, "DotZone", base::json::required("id", zone.id),
                                      base::json::required("w", zone.w));
    if (!ok) return tl::unexpected(std::move(ok.error()));
    return zone;
  }
};

// Follows record arrays from the row's description to the answer of a real call. One reader serves
// both parameters; the record name and the key case are given per parameter.
TEST(CommandRecordsTest, ArraysOfRecordsAndTheCaseOfTheirKeys) {
  using namespace orvik::commands;
  RowSet rows;
  rows.push_back(with_result_keys(
      sync_command(
          "set_dot_zones",
          args(record_array<Zone>("zones", "DotZone"),
               opt_record_array<Zone>("surfaces", "DotBounds", KeyCase::Snake)),
          [](const std::vector<Zone>& zones, const std::optional<std::vector<Zone>>& more) {
            // Answers with counts, and with null when surfaces was left out, so a missing array
            // can be told from an empty one, which gives 0.
            return base::Json{{"zones", zones.size()},
                              {"surfaces", more ? base::Json(more->size()) : base::Json()}};
          }),
      KeyCase::Snake));
  auto table = std::make_shared<CommandTable>();
  table->add(std::move(rows));
  const orvik::commands::CommandRow* row = table->find("set_dot_zones");
  ASSERT_NE(row, nullptr);
  EXPECT_EQ(row->result_keys, KeyCase::Snake);
  // No key case was given for zones, so this expects Camel as the default. The third value is the
  // optional flag, the fifth the array flag.
  EXPECT_EQ(row->params[0],
            (ParamInfo{"zones", ParamType::Record, false, "DotZone", true, KeyCase::Camel}));
  EXPECT_EQ(row->params[1],
            (ParamInfo{"surfaces", ParamType::Record, true, "DotBounds", true, KeyCase::Snake}));

  auto harness = test_support::start_command_harness(table);
  ASSERT_TRUE(harness) << harness.error();
  auto page = (*harness)->client();
  // Two zones and no surfaces: the answer below is 2 and null. The w of the first zone is an
  // integer, which a double member accepts.
  auto answer = page.invoke("set_dot_zones",
                            {{"zones", {{{"id", "a"}, {"w", 1}}, {{"id", "b"}, {"w", 2.5}}}}});
  ASSERT_TRUE(answer.ok) << answer.value;
  EXPECT_EQ(answer.value, (base::Json{{"zones", 2}, {"surfaces", nullptr}}));
  answer = page.invoke("set_dot_zones",
                       {{"zones", base::Json::array()}, {"surfaces", base::Json::array()}});
  EXPECT_EQ(answer.value, (base::Json{{"zones", 0}, {"surfaces", 0}}));
  // The zone has no w. rfind with position 0 finds the text only at the start, so the check fixes
  // how the error begins and leaves what may follow it open.
  answer = page.invoke("set_dot_zones", {{"zones", {{{"id", "a"}}}}});
  ASSERT_FALSE(answer.ok);
  EXPECT_EQ(
      answer.value.get<std::string>().rfind("invalid args `zones` for command `set_dot_zones`: "
                                            "missing field `w`",
                                            0),
      0u)
      << answer.value;
  // zones is a required argument, so an empty body is refused, unlike the empty array above.
  EXPECT_FALSE(page.invoke("set_dot_zones", base::Json::object()).ok);
}

// A path argument reaches the body only when it can name a file: U+0000 is refused by the
// command layer with the argument's name, anywhere in the text.
TEST(CommandPathsTest, PathArgumentsHoldingANulAreRefused) {
  using namespace orvik::commands;
  RowSet rows;
  // PathText describes the argument, while the body receives an ordinary std::string. base is
  // optional, and the body answers "-" for it when it is absent.
  rows.push_back(sync_command("open_path", args(key<PathText>("path"), opt<PathText>("base")),
                              [](const std::string& path, const std::optional<std::string>& base) {
                                return base::Json{{"path", path}, {"base", base.value_or("-")}};
                              }));
  auto table = std::make_shared<CommandTable>();
  table->add(std::move(rows));
  const orvik::commands::CommandRow* row = table->find("open_path");
  ASSERT_NE(row, nullptr);
  // To a reader of the table a path is a String; the separate path flag marks it as one that gets
  // the extra check.
  EXPECT_EQ(row->params[0].type, ParamType::String);
  EXPECT_TRUE(row->params[0].path && row->params[1].path);

  auto harness = test_support::start_command_harness(table);
  ASSERT_TRUE(harness) << harness.error();
  auto page = (*harness)->client();
  // A null base counts as absent, hence the "-" in the answer.
  auto answer = page.invoke("open_path", {{"path", "/a/b"}, {"base", nullptr}});
  ASSERT_TRUE(answer.ok) << answer.value;
  EXPECT_EQ(answer.value, (base::Json{{"path", "/a/b"}, {"base", "-"}}));
  // Built by length, because a string made from the literal "\0" would stop at the terminator and
  // be empty.
  const std::string nul(1, '\0');
  // The NUL sits in the middle, at the end and alone, and in the required as well as the optional
  // argument.
  for (const auto& [key, text] : {std::pair{"path", "/a" + nul + "/../b"},
                                  std::pair{"path", "/a/b" + nul}, std::pair{"base", nul}}) {
    // Starts with a valid path, so that in the last case base is the one argument that can be
    // refused.
    base::Json body = {{"path", "/a/b"}};
    body[key] = text;
    answer = page.invoke("open_path", body);
    ASSERT_FALSE(answer.ok);
    EXPECT_EQ(answer.value, fmt::format("invalid args `{}` for command `open_path`: a path cannot "
                                        "contain a NUL character",
                                        key));
  }
  // A value that is not a string gets the usual type error, not the text about NUL.
  answer = page.invoke("open_path", {{"path", 5}});
  EXPECT_EQ(answer.value,
            "invalid args `path` for command `open_path`: invalid type: integer `5`, expected a "
            "string");
}

// ---- The shell's rows ----

class ShellCommandsTest : public ::testing::Test {
 protected:
  // Starts the application with the shell's real rows and opens the main window, from which the
  // tests then call. The handler captures the table's shared pointer by value, so the table lives
  // as long as the handler. A fatal failure in here makes gtest skip the test's body.
  void SetUp() override {
    auto table = std::make_shared<CommandTable>();
    table->add(command_rows());
    auto harness = Harness::start(config::context_thread_body(), [table](framework::Builder& b) {
      b.invoke_handler([table](framework::Invocation& inv) { return table->dispatch(inv); });
    });
    ASSERT_TRUE(harness) << harness.error();
    harness_ = std::move(*harness);
    framework::WindowConfig main = config::main_window_config();
    ASSERT_TRUE(harness_->app().create_window(main));
  }
  // The flag is a global that outlives the fixture, and set_airgap_cached turns it on; without the
  // reset a later test in the same process would start with it set.
  void TearDown() override { AIRGAP_ACTIVE = false; }

  framework::headless::Answer call(const std::string& command,
                                   const base::Json& body = base::Json::object()) {
    return harness_->client().invoke(command, body);
  }

  std::unique_ptr<Harness> harness_;
};

// One call and the exact value it should answer.
struct Expectation {
  const char* command;
  base::Json body;
  base::Json answer;
};

// These commands answer a fixed value whatever arguments they accept. Missing, null and nested
// arguments are tried on the same command to show that none of them changes the answer.
TEST_F(ShellCommandsTest, ConstantsAndArgumentsThatAreReadAndDropped) {
  const std::vector<Expectation> cases = {
      {"get_notch_height", base::Json::object(), 0.0},
      {"window_corner_radius", base::Json::object(), 0.0},
      {"request_accessibility_trust", base::Json::object(), true},
      {"can_paste_into_focused_field", base::Json::object(), true},
      {"system_audio_supported", base::Json::object(), false},
      {"native_screen_share_supported", base::Json::object(), false},
      {"system_audio_capture_path", base::Json::object(), nullptr},
      {"stop_native_screen_share", base::Json::object(), nullptr},
      {"set_recorder_hit_areas", base::Json::object(), nullptr},
      {"set_recorder_hit_areas", {{"rest", nullptr}}, nullptr},
      {"set_recorder_hit_areas", {{"rest", {{"x", 1}}}, {"open", {{"a", {1, 2}}}}}, nullptr},
      {"clear_notifications", base::Json::object(), nullptr},
      {"clear_notifications", {{"tags", nullptr}}, nullptr},
      {"clear_notifications", {{"tags", {"a", "b"}}}, nullptr},
  };
  for (const Expectation& c : cases) {
    auto answer = call(c.command, c.body);
    EXPECT_TRUE(answer.ok) << c.command << " " << answer.value;
    EXPECT_TRUE(base::json_equal_strict(answer.value, c.answer))
        << c.command << " " << answer.value;
  }
  // Dropped does not mean unread: tags may be missing, null or an array of strings, but a bare
  // string is refused. Just the start of the error is compared, up to the colon.
  auto refused = call("clear_notifications", {{"tags", "a"}});
  EXPECT_FALSE(refused.ok);
  EXPECT_EQ(refused.value.get<std::string>().rfind("invalid args `tags` for command "
                                                   "`clear_notifications`: ",
                                                   0),
            0u)
      << refused.value;
}

TEST_F(ShellCommandsTest, GreetAnswersTheNameAsGiven) {
  // The empty name and the one with blanks and markup show that nothing is trimmed, escaped or
  // replaced: an empty name gives "Hello, ! " at the start.
  for (std::string name : {"Ada", "", "  <b>&</b>  "}) {
    auto answer = call("greet", {{"name", name}});
    ASSERT_TRUE(answer.ok);
    std::string text = answer.value.get<std::string>();
    EXPECT_EQ(text.rfind("Hello, " + name + "! ", 0), 0u) << text;
    // Some text has to follow the greeting; which text is left open.
    EXPECT_GT(text.size(), ("Hello, " + name + "! ").size());
  }
  EXPECT_FALSE(call("greet", {{"name", 1}}).ok);
}

// Having no link is a successful answer of null, not an error, so the page needs no error path for
// it.
TEST_F(ShellCommandsTest, InitialDeepLinkIsNullWithoutOne) {
  auto answer = call("get_initial_deep_link");
  ASSERT_TRUE(answer.ok);
  EXPECT_TRUE(answer.value.is_null());
}

TEST_F(ShellCommandsTest, OpenDevtoolsOpensThoseOfTheCallingWebview) {
  auto answer = call("open_devtools");
  ASSERT_TRUE(answer.ok);
  EXPECT_TRUE(answer.value.is_null());
  // The command answers null, so its effect is read from the headless backend's window instead.
  EXPECT_TRUE(harness_->backend().window("main")->devtools_open);
}

TEST_F(ShellCommandsTest, SetAirgapCachedWritesTheMarker) {
  // Has to exist before the call, so that the marker is written below this object's config
  // directory, where the test then reads it.
  testing::IsolatedUser user;
  auto answer = call("set_airgap_cached", {{"enabled", true}});
  ASSERT_TRUE(answer.ok) << answer.value;
  EXPECT_TRUE(answer.value.is_null());
  // The command does two things, setting the flag in memory and writing the file, and both are
  // checked.
  EXPECT_TRUE(AIRGAP_ACTIVE.load());
  EXPECT_EQ(testing::read_text(user.config.path() / "com.fennick.zandrel" / "airgap-mode"), "1");
  // The argument must be a JSON boolean; the word "yes" is not converted.
  EXPECT_FALSE(call("set_airgap_cached", {{"enabled", "yes"}}).ok);
}

}  // namespace
}  // namespace orvik::shell
