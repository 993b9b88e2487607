// The command dispatcher, driven through the headless test client: exact name matching, the
// reading of keyed and injected arguments with their error texts, and how synchronous and
// asynchronous commands answer.
#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <map>
#include <stdexcept>

#include "../support/command_harness.hpp"
#include "commands/command_rows.hpp"
#include "framework/headless/test_client.hpp"
#include "shell/commands.hpp"

namespace orvik::commands {
namespace {

using framework::headless::Answer;
using framework::headless::Harness;
using framework::headless::TestClient;

// A record whose reader counts its calls, to show which arguments were looked at.
std::atomic<int> g_probe_reads{0};
struct Probe {
  std::uint8_t value = 0;
  static tl::expected<Probe, std::string> from_json(const base::json::Node& node) {
    // Counted before the value is read, so a read that fails counts too. The test of extraction
    // order relies on this.
    ++g_probe_reads;
    auto v = base::json::read_as<std::uint8_t>(node);
    if (!v) return tl::unexpected(v.error());
    return Probe{*v};
  }
};

enum class UpdateChannel { Stable, Nightly };
// A string argument limited to two names. Reading turns it into an enum, so the body never sees
// the text.
struct ChannelArg {
  UpdateChannel value = UpdateChannel::Stable;
  static tl::expected<ChannelArg, std::string> from_json(const base::json::Node& node) {
    // Any other name has already ended in an error here, so the else branch below can stand for
    // nightly.
    auto name = base::json::read_variant(node, {"stable", "nightly"});
    if (!name) return tl::unexpected(name.error());
    return ChannelArg{*name == "stable" ? UpdateChannel::Stable : UpdateChannel::Nightly};
  }
};

// Stands in for application state that a command gets by reference. Its counter shows whether two
// calls met the same object.
struct Manager {
  int starts = 0;
};

// Raised by the bodies of ble_connect, set_window_theme_color and suite_app_quit. A count that
// stays at 0 proves that a call ended before its body. It is atomic because asynchronous bodies
// can run on another thread than the test.
std::atomic<int> g_body_runs{0};

// Rows of the shapes the real table has, with bodies that echo what they were given.
RowSet test_rows(std::shared_future<void> release) {
  // Two of the rows, slow and flush_piece, keep a copy of the release future and block on it, so
  // the caller decides when they finish.
  RowSet rows;
  rows.push_back(sync_command("greet", args(key<std::string>("name")),
                              [](const std::string& name) { return "Hello, " + name + "!"; }));
  // Echoes the number, or null when there was none, which keeps a missing timeout apart from a
  // timeout of 0.
  rows.push_back(async_command("lan_discover_kelvos", args(opt<std::uint64_t>("timeoutMs")),
                               [](std::optional<std::uint64_t> timeout) -> Task<Json> {
                                 co_return Json{{"timeout", timeout ? Json(*timeout) : Json()}};
                               }));
  rows.push_back(async_command("ble_connect", args(key<std::string>("deviceId")),
                               [](std::string id) -> Task<void> {
                                 ++g_body_runs;
                                 (void)id;
                                 co_return;
                               }));
  // The order of the arguments matters to the tests: r is a plain number and comes first, then two
  // counting probes, so the number of probe reads tells how far extraction got.
  rows.push_back(sync_command("set_window_theme_color",
                              args(key<std::uint8_t>("r"), key<Probe>("g"), key<Probe>("b")),
                              [](std::uint8_t r, Probe g, Probe b) {
                                ++g_body_runs;
                                return Json::array({r, g.value, b.value});
                              }));
  // Returns the optional as it is; an empty one is answered as null, a filled one as an array.
  rows.push_back(sync_command("clear_notifications", args(opt<std::vector<std::string>>("tags")),
                              [](std::optional<std::vector<std::string>> tags) { return tags; }));
  // Any JSON is accepted here, yet a null member still counts as absent, so the body answers the
  // word "absent" for it.
  rows.push_back(sync_command(
      "set_recorder_hit_areas", args(opt<Json>("rest"), opt<Json>("open")),
      [](std::optional<Json> rest, std::optional<Json> open) {
        return Json{{"rest", rest.value_or("absent")}, {"open", open.value_or("absent")}};
      }));
  // The bytes arrive in a std::string. They are copied into a vector of numbers for the answer,
  // since a JSON string could not carry arbitrary bytes such as 255, which is not valid UTF-8.
  rows.push_back(async_command(
      "recording_vault_append", args(key<std::string>("filePath"), key<ByteArray>("content")),
      [](std::string path, std::string bytes) -> Task<Json> {
        co_return Json{{"path", path},
                       {"bytes", std::vector<std::uint8_t>(bytes.begin(), bytes.end())}};
      }));
  // Sends its message before it returns, and turns a failed send into the command's error.
  rows.push_back(async_command("watch", args(channel("onMessage")),
                               [](framework::Channel ch) -> Task<tl::expected<void, std::string>> {
                                 if (auto sent = ch.send(Json{{"n", 1}}); !sent) {
                                   co_return tl::unexpected(sent.error());
                                 }
                                 co_return tl::expected<void, std::string>{};
                               }));
  // Takes no keyed argument, so it accepts both a bytes payload and a JSON body and reports which
  // one it got. A header that was not sent is a null pointer and becomes "none".
  rows.push_back(sync_command("open_embedded_file", args(app(), raw_request()),
                              [](framework::AppHandle, const RawRequest& request) {
                                const std::string* name = request.header("x-file-name");
                                return Json{{"raw", request.is_raw()},
                                            {"size", request.bytes().size()},
                                            {"name", name ? *name : "none"}};
                              }));
  // The reference leads to the managed object itself, so each call continues the count of the one
  // before.
  rows.push_back(async_command("tunnel_start", args(state<Manager>("manager")),
                               [](Manager& manager) -> Task<int> { co_return ++manager.starts; }));
  // The Usize tag gives the body a std::size_t and makes the error text say usize, where the
  // timeout row above says u64.
  rows.push_back(async_command("agent_list_recent_sessions",
                               args(key<std::string>("profileKey"), opt<Usize>("limit")),
                               [](std::string, std::optional<std::size_t> limit) -> Task<Json> {
                                 co_return limit ? Json(*limit) : Json();
                               }));
  rows.push_back(async_command(
      "upload_session_audio",
      args(key<std::map<std::string, std::string>>("authHeaders"), opt<bool>("recordingUpload")),
      [](std::map<std::string, std::string> headers, std::optional<bool> recording) -> Task<Json> {
        co_return Json{{"headers", headers}, {"recording", recording.value_or(false)}};
      }));
  // Mixes an injected argument with keyed ones. The label shows which window called, and the
  // product shows that both numbers arrived.
  rows.push_back(sync_command("place_recorder_pill",
                              args(calling_window(), key<double>("width"), key<double>("height")),
                              [](const framework::Window& window, double w, double h) {
                                return Json{{"window", window.label()}, {"area", w * h}};
                              }));
  rows.push_back(
      async_command("check_update_on_channel", args(enumeration<ChannelArg>("channel", "Channel")),
                    [](ChannelArg channel) -> Task<std::string> {
                      co_return channel.value == UpdateChannel::Stable ? "stable" : "nightly";
                    }));
  // Fails by returning an error, not by throwing; the two ways lead to different texts, which the
  // test of body failures compares.
  rows.push_back(sync_command("suite_app_quit", args(key<std::string>("identifier")),
                              [](const std::string&) -> tl::expected<bool, std::string> {
                                ++g_body_runs;
                                return tl::unexpected(std::string("not-same-suite"));
                              }));
  // Stays unfinished until the test fulfils the promise. The wait is handed to the blocking pool
  // and awaited, so no runtime worker is held meanwhile.
  rows.push_back(async_command("slow", args(), [release]() -> Task<std::string> {
    // Named: g++ 12 destroys a capturing lambda made inside a co_await expression twice.
    auto wait = [release] { release.wait(); };
    co_await base::async::run_blocking(std::move(wait));
    co_return "slow done";
  }));
  // The co_return after the throw is never reached, but it makes the lambda a coroutine. Without
  // it the exception would leave the plain call and not arise inside the task.
  rows.push_back(async_command("explode", args(), []() -> Task<int> {
    throw std::runtime_error("boom");
    co_return 0;
  }));
  // The body is an ordinary function, and the second argument is the text put before the message
  // of an exception. The text argument picks the behaviour: "boom" throws, "wait" blocks until the
  // release, anything else answers at once.
  rows.push_back(blocking_command(
      "flush_piece", "Piece task failed: ", args(key<std::string>("text")),
      [release](const std::string& text) -> CommandResult {
        if (text == "boom") throw std::runtime_error("boom");
        if (text == "wait") release.wait();
        // Asks the pool's executor whether the current thread is one of its own, so the answer
        // itself tells where the body ran.
        auto& pool = base::async::Runtime::shared().blocking_pool();
        return OrderedJson{{"text", text},
                           {"onPool", pool.get_executor().running_in_this_thread()}};
      }));
  // The members are deliberately not in alphabetical order: a writer that sorts its keys would put
  // alpha first and be noticed.
  rows.push_back(sync_command("ordered", args(), [] {
    OrderedJson value = OrderedJson::object();
    value["zeta"] = 1;
    value["alpha"] = 2;
    return CommandResult(std::move(value));
  }));
  return rows;
}

class DispatcherTest : public ::testing::Test {
 protected:
  // Builds the table from the sample rows first and the shell's rows second, then starts the
  // harness on it. Each test gets its own promise, table and harness.
  void SetUp() override {
    auto table = std::make_shared<CommandTable>();
    // get_future may be called once per promise; share() turns the result into a future that
    // several rows can copy.
    table->add(test_rows(release_.get_future().share()));
    // The shell's own rows, but for those that the sample rows above stand in for.
    RowSet shell_rows;
    // A name that is already present has to be left out, since add throws std::logic_error on a
    // repeated one. greet is such a name: the sample row stays and the shell's is dropped.
    for (CommandRow& row : shell::command_rows()) {
      if (table->find(row.name) == nullptr) shell_rows.push_back(std::move(row));
    }
    table->add(std::move(shell_rows));
    table_ = table;
    auto harness = test_support::start_command_harness(table);
    ASSERT_TRUE(harness) << harness.error();
    harness_ = std::move(*harness);
    // The counters are globals shared by the tests of this process, so they start from 0 here.
    g_probe_reads = 0;
    g_body_runs = 0;
  }
  // Lets a row that still waits finish before the harness goes away. set_value throws on a promise
  // that was already fulfilled, so a test that releases early must put a fresh promise in its
  // place.
  void TearDown() override { release_.set_value(); }

  TestClient client() { return harness_->client(); }

  // Declared first and therefore destroyed last, after the harness whose rows may wait on its
  // future.
  std::promise<void> release_;
  std::shared_ptr<const CommandTable> table_;
  std::unique_ptr<Harness> harness_;
};

// One call with its expected outcome.
struct Case {
  std::string command;
  Json body;
  bool ok;
  Json value;  // the result, or the error text
};

// Runs the calls in order and goes on after a mismatch, so one run shows the failing cases
// together; the messages name the command and its body.
void expect_cases(TestClient& client, const std::vector<Case>& cases) {
  for (const Case& c : cases) {
    Answer answer = client.invoke(c.command, c.body);
    EXPECT_EQ(answer.ok, c.ok) << c.command << " " << c.body.dump() << " -> "
                               << answer.value.dump();
    EXPECT_EQ(answer.value, c.value) << c.command << " " << c.body.dump();
  }
}

TEST_F(DispatcherTest, MatchesWholeNamesExactly) {
  TestClient page = client();
  // The error repeats the name exactly as sent: "greet " leaves two blanks before "not found", and
  // so does the empty name. Case, a shorter or longer name and a prefix each miss. The last three
  // commands come from the shell's rows and show that both sets are reachable in one table.
  expect_cases(page, {
                         {"greet", {{"name", "Ada"}}, true, "Hello, Ada!"},
                         {"Greet", {{"name", "Ada"}}, false, "Command Greet not found"},
                         {"greet ", {{"name", "Ada"}}, false, "Command greet  not found"},
                         {"gree", {{"name", "Ada"}}, false, "Command gree not found"},
                         {"greets", {{"name", "Ada"}}, false, "Command greets not found"},
                         {"", Json::object(), false, "Command  not found"},
                         {"plugin:greet", Json::object(), false, "Command plugin:greet not found"},
                         {"can_paste_into_focused_field", Json::object(), true, true},
                         {"system_audio_supported", Json::object(), true, false},
                         {"native_screen_share_supported", Json::object(), true, false},
                     });
}

TEST_F(DispatcherTest, ReadsKeyedArgumentsWithTheTextsOfTheCommandLayer) {
  TestClient page = client();
  // Builds the common frame of an argument error: bad("name", "greet", "x") gives "invalid args
  // `name` for command `greet`: x".
  auto bad = [](std::string key, std::string command, std::string reason) {
    return Json("invalid args `" + key + "` for command `" + command + "`: " + reason);
  };
  // A missing required member has its own text, while null for it is a type error. A number of the
  // right kind but out of range is an "invalid value", such as -1 for u64 or 256 for u8; a wrong
  // kind, such as 1.5 for u64, is an "invalid type". A bad element inside an array or map is
  // reported under the key of the whole argument. Integers are fine where a double is expected:
  // width 2 and height 0.5 give the area 1.0.
  expect_cases(
      page,
      {
          // Missing members, and bodies that are not objects.
          {"greet", Json::object(), false,
           bad("name", "greet", "command greet missing required key name")},
          {"greet", Json::array({"Ada"}), false,
           bad("name", "greet", "command greet missing required key name")},
          {"ble_connect", Json::object(), false,
           bad("deviceId", "ble_connect", "command ble_connect missing required key deviceId")},
          // Wrong types and ranges.
          {"greet",
           {{"name", 5}},
           false,
           bad("name", "greet", "invalid type: integer `5`, expected a string")},
          {"greet",
           {{"name", nullptr}},
           false,
           bad("name", "greet", "invalid type: null, expected a string")},
          {"lan_discover_kelvos",
           {{"timeoutMs", -1}},
           false,
           bad("timeoutMs", "lan_discover_kelvos", "invalid value: integer `-1`, expected u64")},
          {"lan_discover_kelvos",
           {{"timeoutMs", 1.5}},
           false,
           bad("timeoutMs", "lan_discover_kelvos",
               "invalid type: floating point `1.5`, expected u64")},
          {"set_window_theme_color",
           {{"r", 255}, {"g", 0}, {"b", 7}},
           true,
           Json::array({255, 0, 7})},
          {"agent_list_recent_sessions",
           {{"profileKey", "p"}, {"limit", -2}},
           false,
           bad("limit", "agent_list_recent_sessions",
               "invalid value: integer `-2`, expected usize")},
          {"agent_list_recent_sessions", {{"profileKey", "p"}, {"limit", 3}}, true, 3},
          {"place_recorder_pill",
           {{"width", 2}, {"height", 0.5}},
           true,
           Json{{"window", "main"}, {"area", 1.0}}},
          {"place_recorder_pill",
           {{"width", "2"}, {"height", 1}},
           false,
           bad("width", "place_recorder_pill", "invalid type: string \"2\", expected f64")},
          {"upload_session_audio",
           {{"authHeaders", {{"a", "b"}}}},
           true,
           Json{{"headers", {{"a", "b"}}}, {"recording", false}}},
          {"upload_session_audio",
           {{"authHeaders", {{"a", 1}}}},
           false,
           bad("authHeaders", "upload_session_audio",
               "invalid type: integer `1`, expected a string")},
          {"check_update_on_channel", {{"channel", "nightly"}}, true, "nightly"},
          {"check_update_on_channel",
           {{"channel", "beta"}},
           false,
           bad("channel", "check_update_on_channel",
               "unknown variant `beta`, expected `stable` or `nightly`")},
          // Byte arrays.
          {"recording_vault_append",
           {{"filePath", "/v/a"}, {"content", {0, 127, 255}}},
           true,
           Json{{"path", "/v/a"}, {"bytes", {0, 127, 255}}}},
          {"recording_vault_append",
           {{"filePath", "/v/a"}, {"content", {1, 256}}},
           false,
           bad("content", "recording_vault_append", "invalid value: integer `256`, expected u8")},
          {"recording_vault_append",
           {{"filePath", "/v/a"}, {"content", "AAE="}},
           false,
           bad("content", "recording_vault_append",
               "invalid type: string \"AAE=\", expected a sequence")},
          // Channels of the wrong form.
          {"watch",
           {{"onMessage", "nope"}},
           false,
           bad("onMessage", "watch",
               "invalid channel value `nope`, expected a string in the `__CHANNEL__:ID` format")},
          {"watch",
           {{"onMessage", "__CHANNEL__:x1"}},
           false,
           bad("onMessage", "watch",
               "invalid channel value `__CHANNEL__:x1`, expected a string in the "
               "`__CHANNEL__:ID` format")},
          {"watch",
           {{"onMessage", 7}},
           false,
           bad("onMessage", "watch", "invalid type: integer `7`, expected a string")},
      });
}

TEST_F(DispatcherTest, OptionalArgumentsTakeNullAsMissingAndExtraMembersAreIgnored) {
  TestClient page = client();
  // Leaving an optional argument out and sending null give the same answer, in contrast to greet's
  // required name, where null is an error. Members that no parameter asks for, like age and name2,
  // do not disturb the call.
  expect_cases(
      page, {
                {"lan_discover_kelvos", Json::object(), true, {{"timeout", nullptr}}},
                {"lan_discover_kelvos", {{"timeoutMs", nullptr}}, true, {{"timeout", nullptr}}},
                {"lan_discover_kelvos", {{"timeoutMs", 250}}, true, {{"timeout", 250}}},
                {"clear_notifications", Json::object(), true, nullptr},
                {"clear_notifications", {{"tags", nullptr}}, true, nullptr},
                {"clear_notifications", {{"tags", {"a", "b"}}}, true, {"a", "b"}},
                {"set_recorder_hit_areas",
                 {{"rest", nullptr}},
                 true,
                 {{"rest", "absent"}, {"open", "absent"}}},
                {"set_recorder_hit_areas",
                 {{"open", {{"x", {1, 2}}}}},
                 true,
                 {{"rest", "absent"}, {"open", {{"x", {1, 2}}}}}},
                {"greet", {{"name", "Ada"}, {"age", 36}, {"name2", nullptr}}, true, "Hello, Ada!"},
            });
}

// Arguments are read in the order of the row, and the first error ends the call. The counters are
// not reset between the calls, so the expected numbers build up through the test.
TEST_F(DispatcherTest, TheFirstFailingArgumentStopsExtractionBeforeTheBody) {
  TestClient page = client();
  // 256 is one more than a u8 holds, so r fails and neither probe is touched, although both of
  // their values are valid.
  Answer answer = page.invoke("set_window_theme_color", {{"r", 256}, {"g", 1}, {"b", 2}});
  EXPECT_FALSE(answer.ok);
  EXPECT_EQ(answer.value,
            "invalid args `r` for command `set_window_theme_color`: invalid value: integer "
            "`256`, expected u8");
  EXPECT_EQ(g_probe_reads, 0);

  // Now r is valid and g fails. The probe counts its failed read, which gives 1; had b been read
  // as well, it would be 2.
  answer = page.invoke("set_window_theme_color", {{"r", 1}, {"g", -1}, {"b", 2}});
  EXPECT_EQ(answer.value,
            "invalid args `g` for command `set_window_theme_color`: invalid value: integer "
            "`-1`, expected u8");
  EXPECT_EQ(g_probe_reads, 1);  // g was read, b was not
  EXPECT_EQ(g_body_runs, 0);

  // An asynchronous command answers its argument error from its task; nothing of its body ran.
  answer = page.invoke("ble_connect", {{"deviceId", 12}});
  EXPECT_FALSE(answer.ok);
  EXPECT_EQ(g_body_runs, 0);
  // The valid call raises the counter to 1, which shows that the 0 before it came from the refused
  // argument and not from a counter that never moves.
  EXPECT_TRUE(page.invoke("ble_connect", {{"deviceId", "AA:BB"}}).ok);
  EXPECT_EQ(g_body_runs, 1);
}

TEST_F(DispatcherTest, BytesPayloadsAndTheRawRequest) {
  TestClient page = client();
  // A bytes payload has no members, so a keyed argument can't be looked up in it, and the error
  // says so instead of calling the key missing.
  Answer answer = page.invoke_raw("greet", std::string("\x01\x02", 2));
  EXPECT_FALSE(answer.ok);
  EXPECT_EQ(answer.value,
            "invalid args `name` for command `greet`: command greet expected a value for key name "
            "but the IPC call used a bytes payload");
  // Optional arguments are no way around it either.
  answer = page.invoke_raw("lan_discover_kelvos", "x");
  // Treating the timeout as absent would have let the call through with null; the kind of payload
  // is checked before optionality matters.
  EXPECT_EQ(answer.value,
            "invalid args `timeoutMs` for command `lan_discover_kelvos`: command "
            "lan_discover_kelvos expected a value for key timeoutMs but the IPC call used a bytes "
            "payload");

  // The payload has 8 bytes, hence the size. The header is sent in mixed case and found by its
  // lower-case name, and its value is passed on exactly as sent.
  answer = page.invoke_raw("open_embedded_file", "%PDF-1.7", {{"X-File-Name", "YS5wZGY="}});
  EXPECT_TRUE(answer.ok);
  EXPECT_EQ(answer.value, (Json{{"raw", true}, {"size", 8}, {"name", "YS5wZGY="}}));
  // The same command with a JSON body still runs, but sees no raw bytes and no header.
  answer = page.invoke("open_embedded_file", Json::object());
  EXPECT_EQ(answer.value, (Json{{"raw", false}, {"size", 0}, {"name", "none"}}));
}

TEST_F(DispatcherTest, ChannelsAndManagedState) {
  TestClient page = client();
  // The page opens the channel first and passes its id as a string argument; the command's
  // messages are then collected under that id.
  std::uint32_t id = page.open_channel();
  Answer answer = page.invoke("watch", {{"onMessage", TestClient::channel_argument(id)}});
  EXPECT_TRUE(answer.ok) << answer.value.dump();
  EXPECT_EQ(answer.value, nullptr);
  // The message travels apart from the command's answer, so the test waits for it before it reads
  // the list.
  ASSERT_TRUE(page.wait_channel(id, 1));
  EXPECT_EQ(page.channel_messages(id), (std::vector<Json>{Json{{"n", 1}}}));

  // Called before any Manager is managed, the command fails with an error instead of running. This
  // call must stay ahead of manage(), or the failing case is no longer tested.
  answer = page.invoke("tunnel_start", Json::object());
  EXPECT_FALSE(answer.ok);
  // Just the names of the argument and the command are checked, not the wording around them.
  EXPECT_NE(answer.value.get<std::string>().find("`manager`"), std::string::npos);
  EXPECT_NE(answer.value.get<std::string>().find("`tunnel_start`"), std::string::npos);
  harness_->app().manage(Manager{});
  // The counter goes from 0 to 1 and then to 2, so both calls worked on the one managed object and
  // not on copies.
  EXPECT_EQ(page.invoke("tunnel_start", Json::object()).value, 1);
  EXPECT_EQ(page.invoke("tunnel_start", Json::object()).value, 2);
}

TEST_F(DispatcherTest, BodyFailuresAndPanicsAreOneErrorText) {
  TestClient page = client();
  // A returned error reaches the page unchanged, while a thrown exception is wrapped in "command
  // explode failed: ". Both are ordinary failed answers, and the exception does not bring the
  // process down.
  expect_cases(page, {
                         {"suite_app_quit", {{"identifier", "com.other"}}, false, "not-same-suite"},
                         {"explode", Json::object(), false, "command explode failed: boom"},
                     });
}

TEST_F(DispatcherTest, AnAsynchronousCommandDoesNotHoldTheDeliveringThread) {
  TestClient page = client();
  // start hands back a pending call at once, where invoke waits for the answer.
  auto slow = page.start("slow");
  // The loop thread is free: a synchronous command answers while the slow one still runs.
  EXPECT_EQ(page.invoke("greet", {{"name", "Ada"}}).value, "Hello, Ada!");
  // This can't depend on timing: the row waits on a promise that is fulfilled on the next line at
  // the earliest.
  EXPECT_FALSE(slow.ready());
  release_.set_value();
  // The old promise is used up, and TearDown sets a value once more. Replacing it does not disturb
  // the slow row, whose future holds on to the old, already fulfilled state.
  release_ = std::promise<void>();
  Answer answer = slow.wait();
  EXPECT_TRUE(answer.ok);
  EXPECT_EQ(answer.value, "slow done");
  // The caller must get exactly one answer, even though the command finished long after it was
  // started.
  EXPECT_EQ(slow.answer_count(), 1);
}

TEST_F(DispatcherTest, ABlockingRowReadsRunsAndAnswersOnTheBlockingPool) {
  TestClient page = client();
  const std::string bad = "invalid args `text` for command `flush_piece`: ";
  // onPool is true when the body ran on a thread of the blocking pool. Argument errors keep the
  // usual frame; the row's own prefix "Piece task failed: " appears only before the message of the
  // exception thrown by the body.
  expect_cases(page, {
                         {"flush_piece", {{"text", "a"}}, true, {{"text", "a"}, {"onPool", true}}},
                         {"flush_piece",
                          {{"text", 5}},
                          false,
                          bad + "invalid type: integer `5`, expected a string"},
                         {"flush_piece", Json::object(), false,
                          bad + "command flush_piece missing required key text"},
                         {"flush_piece", {{"text", "boom"}}, false, "Piece task failed: boom"},
                     });
  // It holds neither the delivering thread nor the runtime's workers while it blocks.
  auto waiting = page.start("flush_piece", {{"text", "wait"}});
  // A synchronous and then an asynchronous command are answered while the piece is still blocked,
  // which covers the delivering thread and the workers in turn.
  EXPECT_EQ(page.invoke("greet", {{"name", "Ada"}}).value, "Hello, Ada!");
  EXPECT_EQ(page.invoke("agent_list_recent_sessions", {{"profileKey", "p"}, {"limit", 3}}).value,
            3);
  EXPECT_FALSE(waiting.ready());
  release_.set_value();
  // As in the test of the slow command, a fresh promise is left for TearDown to fulfil.
  release_ = std::promise<void>();
  Answer answer = waiting.wait();
  EXPECT_TRUE(answer.ok);
  EXPECT_EQ(answer.value, Json({{"text", "wait"}, {"onPool", true}}));
  EXPECT_EQ(waiting.answer_count(), 1);
}

// Goes past the test client straight to the backend to get the response as text. Comparing parsed
// values would prove nothing here, since equality of JSON objects ignores the order of their
// members.
TEST_F(DispatcherTest, ResultsKeepTheMemberOrderOfTheirWriter) {
  // The respond callback holds a reference to this promise, so it is declared ahead of the
  // request.
  std::promise<framework::IpcResponse> response;
  framework::IpcRequest request;
  // The request is filled in by hand with the calling window, the local page's address and an
  // empty JSON object as its body.
  request.webview_label = "main";
  request.frame_url = std::string(TestClient::LOCAL_PAGE);
  request.command = "ordered";
  request.body = "{}";
  request.respond = [&response](framework::IpcResponse r) { response.set_value(std::move(r)); };
  harness_->backend().page_call(std::move(request));
  auto answer = response.get_future();
  // The limit of ten seconds turns an answer that never comes into a failure instead of a test
  // that hangs.
  ASSERT_EQ(answer.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  framework::IpcResponse r = answer.get();
  EXPECT_TRUE(r.ok);
  EXPECT_EQ(r.body, R"({"zeta":1,"alpha":2})");
}

// Works on the table alone, with no harness and no call, so the rows are described but never run.
TEST(CommandTableTest, RowsDescribeTheirParametersAndNamesAreUnique) {
  // The rows need a release future to be built; as none of them runs, nothing waits on it.
  std::promise<void> never;
  CommandTable table;
  table.add(test_rows(never.get_future().share()));
  const CommandRow* row = table.find("agent_list_recent_sessions");
  ASSERT_NE(row, nullptr);
  EXPECT_EQ(row->kind, CommandKind::Async);
  // Keyed parameters are listed under their key in the order they were declared, with limit marked
  // optional. The members not written here take their defaults.
  EXPECT_EQ(row->params, (std::vector<ParamInfo>{{"profileKey", ParamType::String, false, ""},
                                                 {"limit", ParamType::Usize, true, ""}}));
  row = table.find("open_embedded_file");
  ASSERT_NE(row, nullptr);
  EXPECT_EQ(row->kind, CommandKind::Sync);
  // Injected parameters are listed too, with an empty key, so a row's parameter count includes
  // them.
  EXPECT_EQ(row->params, (std::vector<ParamInfo>{{"", ParamType::AppHandle, false, ""},
                                                 {"", ParamType::RawRequest, false, ""}}));
  EXPECT_TRUE(is_injected(row->params[0].type));
  row = table.find("check_update_on_channel");
  ASSERT_NE(row, nullptr);
  EXPECT_EQ(row->params[0].type, ParamType::Enumeration);
  EXPECT_EQ(row->params[0].type_name, "Channel");
  EXPECT_EQ(param_type_name(ParamType::ByteArray), "byte array");

  // A name that does not match gives a null pointer, whether it is off by one blank or far longer
  // than any command.
  EXPECT_EQ(table.find("greet "), nullptr);
  EXPECT_EQ(table.find(std::string(200, 'g')), nullptr);
  RowSet again;
  // The name alone decides: this greet takes no arguments and answers a number, yet add still
  // throws because a greet row is already there.
  again.push_back(sync_command("greet", args(), [] { return 1; }));
  EXPECT_THROW(table.add(std::move(again)), std::logic_error);
  never.set_value();
}

}  // namespace
}  // namespace orvik::commands
