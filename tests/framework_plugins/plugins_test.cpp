/*
 * Drives the application's plugins from the page's side. A test starts a headless harness with the
 * plugins under test, takes a client for its page, invokes commands by keys such as
 * "plugin:sql|load", and compares the answer with what happened on disk, in the fake desktop
 * services or at a local HTTP peer. The base fixture owns the temporary home and the harness, so
 * the harness has to be started before anything asks for the application's folders or its backend.
 * Tests of confinement hand in their own authority tables, then check the exact refusal text and
 * that the refused call left no trace.
 */
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>

#include "../base/http_test_support.hpp"
#include "base/crypto.hpp"
#include "base/fs.hpp"
#include "base/log.hpp"
#include "framework/headless/test_client.hpp"
#include "framework/permissions.hpp"
#include "framework/plugins/plugins.hpp"
#include "framework/scope.hpp"
#include "framework/services.hpp"

namespace orvik::framework::plugins {
namespace {

using base::Json;
using headless::Answer;
using headless::Harness;
using headless::TestClient;

// The configuration folder, log folder and databases live in a private temporary folder.
class PluginTest : public ::testing::Test {
 protected:
  // Both variables have to be set before the harness starts, because the tests expect the
  // application's folders below them. The environment belongs to the whole process, which is why
  // TearDown clears them again.
  void SetUp() override {
    home_ = base::make_private_temp_dir("plugins-").value();
    ::setenv("XDG_CONFIG_HOME", (home_ / "config").c_str(), 1);
    ::setenv("XDG_DATA_HOME", (home_ / "data").c_str(), 1);
  }
  void TearDown() override {
    // The application goes first, while its folders and variables still exist; removing the tree
    // under a running application would pull open databases and log files away from it.
    harness_.reset();
    ::unsetenv("XDG_CONFIG_HOME");
    ::unsetenv("XDG_DATA_HOME");
    // remove_all deletes a symbolic link itself and does not follow it, so the links some tests
    // plant are no danger to what they point at.
    std::filesystem::remove_all(home_);
  }

  // Starts the application with one window, "main", the label that the grants in the authority
  // tables name. Without an authority the one from the test context stays in place. ASSERT_TRUE
  // returns from this function alone, and harness_ is set only after a successful start.
  void start(std::vector<std::unique_ptr<Plugin>> plugins,
             std::shared_ptr<const CommandAuthority> authority = nullptr) {
    WindowConfig main;
    main.label = "main";
    main.create = true;
    AppContext context = headless::test_context({main});
    if (authority) context.authority = std::move(authority);
    // A vector of unique_ptr can only be moved, so a lambda that owned it could not be copied, as
    // std::function demands. Sharing the vector keeps the lambda copyable.
    auto shared = std::make_shared<std::vector<std::unique_ptr<Plugin>>>(std::move(plugins));
    auto started = Harness::start(std::move(context), [shared](Builder& builder) {
      // The plugins are moved out here, so the setup callback is good for one run; a second one
      // would hand over null pointers.
      for (auto& plugin : *shared) builder.plugin(std::move(plugin));
    });
    ASSERT_TRUE(started) << started.error();
    harness_ = std::move(*started);
  }

  // Needs a started harness, since the identifier comes from the running application's
  // configuration.
  std::filesystem::path config_dir() const {
    return home_ / "config" / harness_->app().config().identifier;
  }

  std::filesystem::path home_;
  std::unique_ptr<Harness> harness_;
};

// ---- SQL ---------------------------------------------------------------------------------

std::vector<std::unique_ptr<Plugin>> one(std::unique_ptr<Plugin> plugin) {
  // A braced list would have to copy its elements, which unique_ptr forbids, so the single plugin
  // is pushed into the list.
  std::vector<std::unique_ptr<Plugin>> list;
  list.push_back(std::move(plugin));
  return list;
}

// Invokes a command that is expected to succeed. A failure is recorded with the command, its
// arguments and the error, but the test goes on, because EXPECT_TRUE does not return; the caller
// still gets the answer to compare.
Answer ok(TestClient& page, const std::string& command, const Json& body) {
  Answer answer = page.invoke(command, body);
  EXPECT_TRUE(answer.ok) << command << " " << body.dump() << ": " << answer.value.dump();
  return answer;
}

// Follows values through the database and back: each JSON type has a stored form, and the select
// further down shows what the page gets for it.
TEST_F(PluginTest, SqlStoresTypedValuesAndSearchesWithFts5AndRtree) {
  start(one(sql_plugin()));
  TestClient page = harness_->client();
  const std::string db = "sqlite:data/app.db";
  // Load answers with the address it was given, and that same text names the database in every
  // later call.
  EXPECT_EQ(ok(page, "plugin:sql|load", {{"db", db}}).value, db);
  // The test does not create the "data" folder itself; loading a file in a subfolder has to bring
  // the folder into being.
  EXPECT_TRUE(std::filesystem::is_regular_file(config_dir() / "data" / "app.db"));

  // One execute call carries several statements separated by semicolons. The two virtual tables
  // also prove that the SQLite in use has FTS5 and R-tree built in.
  ok(page, "plugin:sql|execute",
     {{"db", db},
      {"query",
       "CREATE TABLE notes(id INTEGER PRIMARY KEY, title TEXT, score REAL, flag INTEGER, "
       "extra TEXT, blob BLOB);"
       "CREATE VIRTUAL TABLE notes_fts USING fts5(title);"
       "CREATE VIRTUAL TABLE boxes USING rtree(id, min_x, max_x, min_y, max_y);"}});
  // The values bind to the question marks in order. The boolean is stored as 1 and the object as
  // its JSON text, as the select below reads them back.
  Answer inserted =
      ok(page, "plugin:sql|execute",
         {{"db", db},
          {"query", "INSERT INTO notes(title, score, flag, extra) VALUES (?, ?, ?, ?)"},
          {"values", Json::array({"caffè ☕", 2.5, true, Json{{"k", 1}}})}});
  EXPECT_EQ(inserted.value, Json::array({1, 1}));
  Answer many = ok(page, "plugin:sql|execute",
                   {{"db", db},
                    {"query",
                     "INSERT INTO notes_fts(title) VALUES ('quarterly report');"
                     "INSERT INTO notes_fts(title) VALUES ('weekly notes');"
                     "INSERT INTO boxes VALUES (1, 0, 10, 0, 10), (2, 20, 30, 20, 30);"
                     "UPDATE notes SET blob = x'00ff' WHERE id = 1;"}});
  // The first number adds up the changed rows over all statements of the call: 1 + 1 for the two
  // notes, 2 for the boxes and 1 for the update make 5.
  EXPECT_EQ(many.value[0], 5);

  // Uses the $1 form of placeholder where the insert used question marks; both have to bind. The
  // row covers each kind of result: integer, text, real, blob as a list of bytes (x'00ff' becomes
  // [0,255]) and NULL as null.
  Answer rows = ok(page, "plugin:sql|select",
                   {{"db", db},
                    {"query",
                     "SELECT id, title, score, flag, extra, blob, NULL AS none FROM notes "
                     "WHERE title = $1"},
                    {"values", Json::array({"caffè ☕"})}});
  EXPECT_EQ(rows.value, Json::parse(R"([{"id":1,"title":"caffè ☕","score":2.5,"flag":1,)"
                                    R"("extra":"{\"k\":1}","blob":[0,255],"none":null}])"));
  // The match works on words inside the title: "report" is found in "quarterly report", while
  // "weekly notes" does not hold it.
  EXPECT_EQ(ok(page, "plugin:sql|select",
               {{"db", db},
                {"query", "SELECT title FROM notes_fts WHERE notes_fts MATCH ?"},
                {"values", Json::array({"report"})}})
                .value,
            Json::parse(R"([{"title":"quarterly report"}])"));
  // Asks which boxes cover x = 25. Box 1 ends at 10, so 10 >= 25 fails; box 2 runs from 20 to 30
  // and meets both conditions.
  EXPECT_EQ(ok(page, "plugin:sql|select",
               {{"db", db}, {"query", "SELECT id FROM boxes WHERE max_x >= 25 AND min_x <= 25"}})
                .value,
            Json::parse(R"([{"id":2}])"));

  // A database in memory is its own, and closing forgets it.
  ok(page, "plugin:sql|load", {{"db", "sqlite::memory:"}});
  EXPECT_EQ(
      ok(page, "plugin:sql|select", {{"db", "sqlite::memory:"}, {"query", "SELECT 7 AS n"}}).value,
      Json::parse(R"([{"n":7}])"));
  EXPECT_EQ(ok(page, "plugin:sql|close", {{"db", "sqlite::memory:"}}).value, true);
  EXPECT_FALSE(
      page.invoke("plugin:sql|select", {{"db", "sqlite::memory:"}, {"query", "SELECT 1"}}).ok);
}

// Each refusal is compared word for word, so changing an error text in the plugin means changing
// it here too.
TEST_F(PluginTest, SqlRefusesAddressesOutsideItsFolderAndReportsErrors) {
  start(one(sql_plugin()));
  TestClient page = harness_->client();
  // The cases about syntax, value counts and value types need a loaded database, or they would
  // stop earlier at "not loaded". The address sqlite:b.db is deliberately left unloaded for that
  // very error.
  ok(page, "plugin:sql|load", {{"db", "sqlite:a.db"}});
  struct Case {
    std::string command;
    Json body;
    std::string error;
  };
  // The address with a NUL passes its length, 13, explicitly: 7 characters for "sqlite:", 4 for
  // "a.db", the NUL and the "x". Built from the literal alone the string would end at the NUL and
  // name the valid a.db.
  const Case cases[] = {
      {"load",
       {{"db", "sqlite:../escape.db"}},
       "invalid database path ../escape.db: a relative file inside the application folder is "
       "expected"},
      {"load",
       {{"db", "sqlite:/tmp/escape.db"}},
       "invalid database path /tmp/escape.db: a relative file inside the application folder is "
       "expected"},
      {"load",
       {{"db", std::string("sqlite:a.db\0x", 13)}},
       "invalid path in `db`: a path cannot contain a NUL character"},
      {"load",
       {{"db", "postgres://host/db"}},
       "unsupported database address postgres://host/db: expected sqlite:<file>"},
      {"load", Json::object(), "invalid args `db` for command `load`: missing required key"},
      {"select", {{"db", "sqlite:b.db"}, {"query", "SELECT 1"}}, "database sqlite:b.db not loaded"},
      {"select", {{"db", "sqlite:a.db"}, {"query", "SELEC 1"}}, "near \"SELEC\": syntax error"},
      {"select",
       {{"db", "sqlite:a.db"}, {"query", "SELECT ?, ?"}, {"values", Json::array({1})}},
       "the query takes 2 values, 1 were given"},
      {"execute",
       {{"db", "sqlite:a.db"}, {"query", "SELECT 1"}, {"values", "x"}},
       "invalid args `values` for command `execute`: invalid type: expected a sequence"},
      {"close", {{"db", "sqlite:b.db"}}, "database sqlite:b.db not loaded"},
  };
  // A failed call carries its error text as the answer's value, so both the flag and the text are
  // checked.
  for (const Case& c : cases) {
    Answer answer = page.invoke("plugin:sql|" + c.command, c.body);
    EXPECT_FALSE(answer.ok) << c.body.dump();
    EXPECT_EQ(answer.value, c.error) << c.body.dump();
  }
  // The application's folder is one level below "config", so "../escape.db" would have landed
  // here. The next check covers the absolute address in the same way.
  EXPECT_FALSE(std::filesystem::exists(home_ / "config" / "escape.db"));
  EXPECT_FALSE(std::filesystem::exists("/tmp/escape.db"));
}

// ---- log ---------------------------------------------------------------------------------

TEST_F(PluginTest, LogWritesRecordsAtTheConfiguredLevelToEveryTarget) {
  // The sink below writes `lines` under this mutex, so that records may arrive from another thread
  // than the test's. The sink holds both by reference and has to be removed before they go out of
  // scope.
  std::mutex mu;
  std::vector<std::string> lines;
  // Has to be in place before the application starts, so that it catches the lines of the "stdout"
  // target.
  base::log::set_sink_for_tests([&](std::string_view line) {
    std::lock_guard lock(mu);
    lines.emplace_back(line);
  });
  // Level "warn" corresponds to the number 4 in the calls below: 3 is dropped, 4 and 5 pass.
  start(one(log_plugin(
      Json{{"targets", Json::array({"stdout", "webview", "logDir"})}, {"level", "warn"}})));
  TestClient page = harness_->client();
  // The page subscribes before the first record is written, so that none of the expected events
  // can be missed.
  page.listen("log://log");
  ok(page, "plugin:log|log", {{"level", 3}, {"message", "too quiet"}});
  // The location is accepted but does not show up in the expected text, which ends after the
  // message.
  ok(page, "plugin:log|log",
     {{"level", 4}, {"message", "disk almost full"}, {"location", "app/storage.js:12"}});
  ok(page, "plugin:log|log", {{"level", 5}, {"message", "write failed"}});
  Answer bad = page.invoke("plugin:log|log", {{"level", 9}, {"message", "x"}});
  EXPECT_EQ(bad.value, "invalid args `level` for command `log`: expected a level from 1 to 5");
  // The program's own records take the same way, at the same level.
  base::log::info("app_core::window_state", "restored");
  base::log::warn("app_core::window_state", "geometry file unreadable");
  // The expected line shows this target as "webview", without "::bridge", although
  // "app_core::window_state" above keeps its full name.
  base::log::error("webview::bridge", "lost");

  // Seven records are attempted and four come through: the page's records at 3 and 9 and the
  // program's info record produce nothing, which leaves two from the page and two from the
  // program.
  ASSERT_TRUE(page.wait_events("log://log", 4));
  std::vector<Json> events = page.events("log://log");
  // Checked fatally, because the loop below indexes the events by the position of the expected
  // entries. It also catches a record that should have been filtered.
  ASSERT_EQ(events.size(), 4u);
  const std::vector<std::pair<int, std::string>> expected = {
      {4, "[webview][WARN] disk almost full"},
      {5, "[webview][ERROR] write failed"},
      {4, "[app_core::window_state][WARN] geometry file unreadable"},
      {5, "[webview][ERROR] lost"},
  };
  // The time stamps cannot be known beforehand, so the expected file text is put together from the
  // events received. The file must therefore carry the same stamps as the events.
  std::string file_text;
  for (std::size_t i = 0; i < expected.size(); ++i) {
    EXPECT_EQ(events[i]["level"], expected[i].first);
    // "[HH:MM:SS]" and the rest
    const std::string message = events[i]["message"];
    // The stamp "[HH:MM:SS]" takes 10 characters. The fatal check comes first because substr(10)
    // throws on a shorter string.
    ASSERT_EQ(message.size(), 10 + expected[i].second.size());
    EXPECT_EQ(message.substr(10), expected[i].second);
    file_text += message + "\n";
  }
  {
    // The inner block releases the lock before the test logs again further down; the sink takes
    // the same mutex, which is not recursive.
    std::lock_guard lock(mu);
    std::vector<std::string> shown;
    for (const Json& event : events) shown.push_back(event["message"]);
    EXPECT_EQ(lines, shown);
  }
  const std::filesystem::path log_file = home_ / "data" / harness_->app().config().identifier /
                                         "logs" / (harness_->app().package_info().name + ".log");
  // Opens the file anew on each call, as it is read once while the application runs and once after
  // it has ended.
  auto read_log = [&] {
    std::ifstream file(log_file);
    std::stringstream text;
    text << file.rdbuf();
    return text.str();
  };
  EXPECT_EQ(read_log(), file_text);

  // Without the application the records are the log's own again.
  harness_.reset();
  // Written after the application has gone: the sink still receives it, but the log file has to
  // stay as it was.
  base::log::warn("app_core", "after the end");
  // Removes the sink before the locals it refers to are destroyed, and before the final look at
  // `lines`.
  base::log::set_sink_for_tests({});
  EXPECT_EQ(read_log(), file_text);
  std::lock_guard lock(mu);
  // The four records from before plus the one written after the end.
  ASSERT_EQ(lines.size(), expected.size() + 1);
  EXPECT_EQ(lines.back().substr(10), "[app_core][WARN] after the end");
}

// ---- desktop services ------------------------------------------------------------------------

// Admits every call, with the opener's URL scope on open_url.
class OpenerScopeAuthority final : public CommandAuthority {
 public:
  // The caller is ignored, so every command gets the same admission. The URL patterns are split
  // between the global scope and one command scope, which lets the test see that the opener
  // consults both.
  tl::expected<Admission, std::string> admit(const CallerInfo&) const override {
    Admission admission;
    auto global = std::make_shared<CommandScope>();
    global->allow = {Json{{"url", "mailto:*"}}, Json{{"url", "https://*"}}};
    global->deny = {Json{{"url", "https://blocked.example/*"}}};
    admission.global_scope = global;
    auto own = std::make_shared<CommandScope>();
    own->allow = {Json{{"url", "zandrel:*"}}};
    admission.command_scopes.push_back(own);
    return admission;
  }
};

// Each call is checked at both ends: the answer the page gets, and what the fake service behind it
// recorded or was told to reply.
TEST_F(PluginTest, ServicePluginsCallTheDesktopServices) {
  std::vector<std::unique_ptr<Plugin>> plugins;
  for (const char* name : {"notification", "clipboard-manager", "opener", "dialog", "autostart"}) {
    plugins.push_back(make_plugin(name, Json::object()));
  }
  // Stands in for a plugin this machine cannot run: its commands are answered with the given
  // reason instead of "not found".
  plugins.push_back(unavailable_plugin("google-auth", "no browser sign-in on this machine"));
  start(std::move(plugins), std::make_shared<OpenerScopeAuthority>());
  TestClient page = harness_->client();
  auto& backend = harness_->backend();

  ok(page, "plugin:notification|notify",
     {{"options", {{"title", "Call"}, {"body", "from the front desk"}}}});
  // Fatal, because the next line reads element 0.
  ASSERT_EQ(backend.notifications_fake().shown().size(), 1u);
  EXPECT_EQ(backend.notifications_fake().shown()[0].body, "from the front desk");
  EXPECT_EQ(ok(page, "plugin:notification|is_permission_granted", {}).value, true);

  ok(page, "plugin:clipboard-manager|write_text", {{"text", "copied"}});
  EXPECT_EQ(ok(page, "plugin:clipboard-manager|read_text", {}).value, "copied");

  // The mailto address is allowed by the global scope alone, and the zandrel address after it by
  // the command's own scope alone.
  ok(page, "plugin:opener|open_url", {{"url", "mailto:a@b.example"}});
  ok(page, "plugin:opener|open_url", {{"url", "zandrel://open/x"}});
  for (Json body :
       {Json{{"url", "ftp://files.example/x"}}, Json{{"url", "https://blocked.example/a"}},
        Json{{"url", "https://ok.example/"}, {"with", "firefox"}}}) {
    Answer refused = page.invoke("plugin:opener|open_url", body);
    EXPECT_EQ(refused.value, "Not allowed to open url " + body["url"].get<std::string>());
  }
  // The fake lists just the two admitted addresses, so the refused ones were stopped before they
  // reached the opener.
  EXPECT_EQ(backend.opener_fake().calls(),
            (std::vector<std::string>{"open_url mailto:a@b.example", "open_url zandrel://open/x"}));

  // The reply is prepared before the call, since the fake dialog has no user to wait for. With
  // "multiple" set the page receives a list of paths.
  backend.dialogs_fake().answer_open(std::vector<std::filesystem::path>{"/a.txt", "/b.txt"});
  EXPECT_EQ(
      ok(page, "plugin:dialog|open", {{"options", {{"title", "Pick"}, {"multiple", true}}}}).value,
      Json::array({"/a.txt", "/b.txt"}));
  // A dialog that yields no path is not an error: the call succeeds and the page gets null.
  backend.dialogs_fake().answer_save(std::nullopt);
  EXPECT_EQ(ok(page, "plugin:dialog|save", {{"options", {{"title", "Save"}}}}).value, nullptr);

  // Asked before and after enabling, so the second answer shows that the state really changed.
  EXPECT_EQ(ok(page, "plugin:autostart|is_enabled", {}).value, false);
  ok(page, "plugin:autostart|enable", {});
  EXPECT_EQ(ok(page, "plugin:autostart|is_enabled", {}).value, true);

  EXPECT_EQ(page.invoke("plugin:google-auth|start", {}).value,
            "google-auth is not available on this platform: no browser sign-in on this machine");
  // The authority admits every call here, so this text comes from looking up the command and not
  // from a refused permission.
  EXPECT_EQ(page.invoke("plugin:autostart|nope", {}).value,
            "Command plugin:autostart|nope not found");
}

}  // namespace
}  // namespace orvik::framework::plugins

namespace orvik::framework::plugins {
namespace {

// The file-system scope bounds the SQL plugin's files and the file manager's targets as well:
// their grants carry no scope of their own.
std::shared_ptr<const CommandAuthority> fs_scoped_authority() {
  // Builds tables that grant two commands to the window "main" and nothing else. The grants have
  // no scope of their own, so the "fs" scope is the one limit on their paths.
  AuthorityTables tables;
  for (const char* key : {"plugin:sql|load", "plugin:opener|reveal_item_in_dir"}) {
    CommandGrant grant;
    grant.windows = {"main"};
    tables.allowed[key].push_back(grant);
  }
  // Two patterns are needed: the first names the folder itself, the second what lies below it.
  tables.global_scopes["fs"].allow = {Json{{"path", "$APPCONFIG"}},
                                      Json{{"path", "$APPCONFIG/**"}}};
  return std::make_shared<TableAuthority>(std::move(tables));
}

// A path can leave the scope in three ways, and all are tried: directly, through a symbolic link,
// and through "..".
TEST_F(PluginTest, SqlAndRevealStayInsideTheFileSystemScope) {
  std::vector<std::unique_ptr<Plugin>> plugins;
  plugins.push_back(sql_plugin());
  plugins.push_back(make_plugin("opener", Json::object()));
  start(std::move(plugins), fs_scoped_authority());
  TestClient page = harness_->client();
  // The folder has to exist before the link can be created inside it.
  std::filesystem::create_directories(config_dir());
  std::filesystem::create_directories(home_ / "elsewhere");
  std::filesystem::create_symlink(home_ / "elsewhere", config_dir() / "linked");

  ok(page, "plugin:sql|load", {{"db", "sqlite:inside.db"}});
  // By its spelling this file lies below $APPCONFIG; it is refused because "linked" leads
  // elsewhere. The message quotes the path as spelled, not the link's target.
  Answer refused = page.invoke("plugin:sql|load", {{"db", "sqlite:linked/escape.db"}});
  EXPECT_EQ(refused.value, "forbidden path: " + (config_dir() / "linked/escape.db").string());
  EXPECT_FALSE(std::filesystem::exists(home_ / "elsewhere" / "escape.db"));

  // Reveals the file that the load above created, so the order of the two calls matters.
  ok(page, "plugin:opener|reveal_item_in_dir", {{"path", (config_dir() / "inside.db").string()}});
  // The third path climbs from the application's folder into "config/other". As with the database,
  // the refusal repeats the path as it was sent, ".." included.
  for (const std::filesystem::path& outside :
       {home_ / "elsewhere", config_dir() / "linked" / "x", config_dir() / ".." / "other"}) {
    Answer answer = page.invoke("plugin:opener|reveal_item_in_dir", {{"path", outside.string()}});
    EXPECT_EQ(answer.value, "forbidden path: " + outside.string());
  }
  EXPECT_EQ(harness_->backend().opener_fake().calls(),
            (std::vector<std::string>{"reveal " + (config_dir() / "inside.db").string()}));
  // Select has no grant, so it is refused although the database is loaded. The call also lacks its
  // query; getting the permission error shows that permission is settled before the arguments are
  // examined.
  EXPECT_EQ(page.invoke("plugin:sql|select", {{"db", "sqlite:inside.db"}}).value,
            "Command plugin:sql|select not allowed by ACL");
}

}  // namespace
}  // namespace orvik::framework::plugins

namespace orvik::framework::plugins {
namespace {

namespace fs = std::filesystem;

// The program's file-system tables: the application's folders, everything below them but the
// webview's own data, and the os-release files for read_text_file alone.
std::shared_ptr<const CommandAuthority> fs_authority() {
  AuthorityTables tables;
  // The key 1 ties this scope to the grant below whose scope_id is 1. Changing one without the
  // other would cut the grant off from its path.
  tables.command_scopes[1].allow = {Json{{"path", "/etc/os-release"}}};
  for (const char* command : {"exists", "mkdir", "open", "read_dir", "read_file", "read_text_file",
                              "read_text_file_lines", "read_text_file_lines_next", "stat", "write",
                              "write_file", "write_text_file"}) {
    CommandGrant grant;
    grant.windows = {"main"};
    tables.allowed[std::string("plugin:fs|") + command].push_back(grant);
  }
  // A second grant for read_text_file, next to the one without a scope from the loop. The command
  // then reaches the application's folders through the global scope and this one file through its
  // own.
  CommandGrant scoped;
  scoped.windows = {"main"};
  scoped.scope_id = 1;
  tables.allowed["plugin:fs|read_text_file"].push_back(scoped);
  for (const char* base : {"$APPCONFIG", "$APPDATA", "$APPLOCALDATA", "$APPCACHE", "$APPLOG"}) {
    tables.global_scopes["fs"].allow.push_back(Json{{"path", base}});
    tables.global_scopes["fs"].allow.push_back(Json{{"path", std::string(base) + "/**"}});
  }
  // In the tests this folder is data_dir() / "EBWebView", inside a tree that is otherwise allowed,
  // so the denial has to win over the wider pattern.
  tables.global_scopes["fs"].deny = {Json{{"path", "$APPLOCALDATA/EBWebView/**"}}};
  return std::make_shared<TableAuthority>(std::move(tables));
}

// Given as the "baseDir" option, it makes a relative path count from the folder that data_dir()
// returns.
constexpr int APP_DATA = 14;

// Every byte outside the unreserved set and "/" as %XX, as the page encodes a header value.
std::string percent_encoded(std::string_view text) {
  std::string out;
  // Reading the bytes as unsigned matters twice: isalnum is undefined for negative values, and the
  // format needs 0 to 255. In UTF-8 "é" is the two bytes C3 A9, so "s é" becomes "s%20%C3%A9".
  for (unsigned char c : text) {
    if (std::isalnum(c) || c == '/' || c == '-' || c == '.' || c == '_' || c == '~') {
      out.push_back(static_cast<char>(c));
    } else {
      out += fmt::format("%{:02X}", c);
    }
  }
  return out;
}  // the page's number for the application's data folder

class FsPluginTest : public PluginTest {
 protected:
  // The base part runs first, because the environment must point at the temporary home before the
  // application starts.
  void SetUp() override {
    PluginTest::SetUp();
    start(one(fs_plugin()), fs_authority());
  }
  fs::path data_dir() const { return home_ / "data" / harness_->app().config().identifier; }
};

// Goes through the commands on one small tree. Later steps read what earlier ones wrote, so they
// cannot be reordered freely.
TEST_F(FsPluginTest, ReadsAndWritesInsideTheApplicationFolders) {
  TestClient page = harness_->client();
  const Json in_data = {{"baseDir", APP_DATA}};
  // None of the three folders exists yet; "recursive" is what lets one call create the whole
  // chain.
  ok(page, "plugin:fs|mkdir",
     {{"path", "a/b/c"}, {"options", {{"baseDir", APP_DATA}, {"recursive", true}}}});
  EXPECT_TRUE(fs::is_directory(data_dir() / "a/b/c"));
  ok(page, "plugin:fs|write_text_file",
     {{"path", "a/notes.txt"}, {"data", "first\r\nsecond\nthird"}, {"options", in_data}});
  // The text comes back unchanged, with the carriage return kept. The line reader further down
  // treats the same file differently.
  EXPECT_EQ(
      ok(page, "plugin:fs|read_text_file", {{"path", "a/notes.txt"}, {"options", in_data}}).value,
      "first\r\nsecond\nthird");
  // A raw body names its path (percent-encoded) and options in headers.
  const std::string bin = (data_dir() / "a/b/bytes é.bin").string();
  // The length 3 is given explicitly because the data starts with a NUL, at which a plain literal
  // would end. The later read returns the same bytes as 0, 255 and 16.
  Answer raw = page.invoke_raw("plugin:fs|write_file", std::string("\x00\xff\x10", 3),
                               {{"path", "file://" + percent_encoded(bin)}, {"options", "{}"}});
  ASSERT_TRUE(raw.ok) << raw.value;
  EXPECT_EQ(ok(page, "plugin:fs|read_file", {{"path", bin}}).value, Json::array({0, 255, 16}));
  EXPECT_EQ(ok(page, "plugin:fs|exists", {{"path", bin}}).value, true);
  EXPECT_EQ(ok(page, "plugin:fs|exists", {{"path", "a/none"}, {"options", in_data}}).value, false);
  Json stat = ok(page, "plugin:fs|stat", {{"path", bin}}).value;
  EXPECT_EQ(stat["isFile"], true);
  EXPECT_EQ(stat["size"], 3);
  Json entries = ok(page, "plugin:fs|read_dir", {{"path", "a"}, {"options", in_data}}).value;
  // A directory is listed in no guaranteed order, so the entries are sorted by name before
  // comparing.
  std::sort(entries.begin(), entries.end(),
            [](const Json& x, const Json& y) { return x["name"] < y["name"]; });
  // Lists "a" alone, not the contents of "b". It has to run before the open below, which adds
  // log.txt to the same folder.
  EXPECT_EQ(entries, Json::parse(R"([
      {"name":"b","isDirectory":true,"isFile":false,"isSymlink":false},
      {"name":"notes.txt","isDirectory":false,"isFile":true,"isSymlink":false}])"));

  // An open file and a line reader are resources of the page.
  Json rid = ok(page, "plugin:fs|open",
                {{"path", "a/log.txt"},
                 {"options", {{"baseDir", APP_DATA}, {"append", true}, {"create", true}}}})
                 .value;
  // Write answers with the number of bytes taken: 104 and 105 are "hi", hence 2, and the next call
  // adds 33, "!", for 1.
  EXPECT_EQ(ok(page, "plugin:fs|write", {{"rid", rid}, {"data", Json::array({104, 105})}}).value,
            2);
  EXPECT_EQ(ok(page, "plugin:fs|write", {{"rid", rid}, {"data", Json::array({33})}}).value, 1);
  // The file is read while the resource is still open, so written bytes must not wait in a buffer
  // until it is closed.
  EXPECT_EQ(base::read_file(data_dir() / "a/log.txt").value(), "hi!");
  Json lines =
      ok(page, "plugin:fs|read_text_file_lines", {{"path", "a/notes.txt"}, {"options", in_data}})
          .value;
  std::vector<Json> read;
  // One read more than there are lines: the fourth answers null, which marks the end. The first
  // line comes without its "\r", although it ends in "\r\n" in the file.
  for (int i = 0; i < 4; ++i) {
    read.push_back(ok(page, "plugin:fs|read_text_file_lines_next", {{"rid", lines}}).value);
  }
  EXPECT_EQ(read, (std::vector<Json>{"first", "second", "third", nullptr}));
  EXPECT_EQ(page.invoke("plugin:fs|write", {{"rid", 999}, {"data", Json::array()}}).value,
            "BadResource: Bad resource ID");
}

TEST_F(FsPluginTest, RefusesPathsOutsideTheScope) {
  TestClient page = harness_->client();
  // The folders come first because ofstream does not create them. Each temporary stream closes at
  // the end of its statement, so the contents are on disk before the page asks for them.
  fs::create_directories(data_dir() / "EBWebView");
  fs::create_directories(home_ / "documents");
  std::ofstream(home_ / "documents" / "secret.txt") << "s";
  std::ofstream(data_dir() / "EBWebView" / "Cookies") << "c";
  // The link sits inside the allowed folder and leads out of it, so a check of the spelling alone
  // would let "docs/secret.txt" through.
  fs::create_symlink(home_ / "documents", data_dir() / "docs");
  const std::string secret = (home_ / "documents" / "secret.txt").string();
  struct Case {
    std::string command;
    Json body;
    std::string error;
  };
  const std::string forbidden = "forbidden path: ";
  // From data_dir(), "../.." climbs back to the temporary home, so that case names the same secret
  // file. The NUL case gives its length, 9, so that the part after the NUL survives. A relative
  // path without a base directory is refused as it stands.
  const Case cases[] = {
      {"read_text_file", {{"path", secret}}, forbidden + secret},
      {"read_file",
       {{"path", (data_dir() / "EBWebView/Cookies").string()}},
       forbidden + (data_dir() / "EBWebView/Cookies").string()},
      {"read_file",
       {{"path", "../../documents/secret.txt"}, {"options", {{"baseDir", APP_DATA}}}},
       forbidden + (data_dir() / "../../documents/secret.txt").string()},
      {"read_file",
       {{"path", (data_dir() / "docs/secret.txt").string()}},
       forbidden + (data_dir() / "docs/secret.txt").string()},
      {"write_text_file", {{"path", secret}, {"data", "x"}}, forbidden + secret},
      {"mkdir",
       {{"path", (home_ / "documents/new").string()}},
       forbidden + (home_ / "documents/new").string()},
      {"read_file", {{"path", "notes.txt"}}, forbidden + "notes.txt"},
      {"exists",
       {{"path", (data_dir() / "x").string() + std::string("\0/../../y", 9)}},
       "invalid path in `path`: a path cannot contain a NUL character"},
      {"read_file", {{"path", "x"}, {"options", {{"baseDir", 99}}}}, "unknown base directory 99"},
      // The os-release file is granted to read_text_file alone.
      {"read_file", {{"path", "/etc/os-release"}}, forbidden + "/etc/os-release"},
  };
  for (const Case& c : cases) {
    Answer answer = page.invoke("plugin:fs|" + c.command, c.body);
    EXPECT_FALSE(answer.ok) << c.command << " " << c.body.dump();
    EXPECT_EQ(answer.value, c.error) << c.command << " " << c.body.dump();
  }
  // The refused write_text_file must not have changed or emptied the file.
  EXPECT_EQ(base::read_file(secret).value(), "s");
  EXPECT_FALSE(fs::exists(home_ / "documents/new"));
  // Not every system has this file. Where it exists, read_text_file succeeds on the very path that
  // read_file was refused above, because the extra scope belongs to the one command.
  if (fs::exists("/etc/os-release")) {
    EXPECT_TRUE(page.invoke("plugin:fs|read_text_file", {{"path", "/etc/os-release"}}).ok);
  }
}

// What the user pasted becomes readable by itself; a denied folder stays denied.
TEST_F(FsPluginTest, PathsGrantedAtRunTimePassUnlessDenied) {
  TestClient page = harness_->client();
  fs::create_directories(home_ / "documents");
  fs::create_directories(data_dir() / "EBWebView");
  std::ofstream(home_ / "documents" / "pasted.txt") << "p";
  std::ofstream(home_ / "documents" / "other.txt") << "o";
  std::ofstream(data_dir() / "EBWebView" / "Cookies") << "c";
  // A reference to the running application's own grants: what is added here takes effect for the
  // calls that follow, without a restart.
  FsScope& grants = harness_->app().fs_scope_grants();
  grants.allow_file(home_ / "documents" / "pasted.txt");
  // Grants a file that the tables deny, to set up the conflict that the last check decides in
  // favour of the denial.
  grants.allow_file(data_dir() / "EBWebView" / "Cookies");
  EXPECT_EQ(ok(page, "plugin:fs|read_text_file",
               {{"path", (home_ / "documents" / "pasted.txt").string()}})
                .value,
            "p");
  // The neighbour in the same folder stays closed: granting a file does not open its folder.
  EXPECT_FALSE(
      page.invoke("plugin:fs|read_text_file", {{"path", (home_ / "documents/other.txt").string()}})
          .ok);
  EXPECT_FALSE(
      page.invoke("plugin:fs|read_file", {{"path", (data_dir() / "EBWebView/Cookies").string()}})
          .ok);
}

}  // namespace
}  // namespace orvik::framework::plugins

namespace orvik::framework::plugins {
namespace {

using base::testing::HttpPeer;
using base::testing::TempDir;

// The HTTP plugin's grants with the program's four URL patterns; the upload plugin's without a
// scope of its own, under the file-system scope of the application's data folder.
std::shared_ptr<const CommandAuthority> http_authority() {
  AuthorityTables tables;
  // Counts from 2 to 6, so each HTTP command gets a scope entry of its own; the grant and the
  // table must use the same number.
  std::uint64_t id = 2;
  for (const char* command :
       {"fetch", "fetch_cancel", "fetch_send", "fetch_read_body", "fetch_cancel_body"}) {
    CommandGrant grant;
    grant.windows = {"main"};
    grant.scope_id = id;
    // The patterns come with and without a port. The test peer's addresses have to match one of
    // them, or no fetch below would be admitted.
    tables.command_scopes[id].allow = {Json{{"url", "http://**"}}, Json{{"url", "https://**"}},
                                       Json{{"url", "http://**:**"}},
                                       Json{{"url", "https://**:**"}}};
    tables.allowed[std::string("plugin:http|") + command].push_back(grant);
    ++id;
  }
  for (const char* command : {"upload", "download"}) {
    CommandGrant grant;
    grant.windows = {"main"};
    tables.allowed[std::string("plugin:upload|") + command].push_back(grant);
  }
  // The upload grants carry no scope, so this pattern alone decides which local files the two
  // commands may read or write.
  tables.global_scopes["fs"].allow = {Json{{"path", "$APPDATA/**"}}};
  return std::make_shared<TableAuthority>(std::move(tables));
}

class HttpPluginTest : public PluginTest {
 protected:
  void SetUp() override {
    PluginTest::SetUp();
    std::vector<std::unique_ptr<Plugin>> plugins;
    plugins.push_back(http_plugin());
    plugins.push_back(upload_plugin());
    start(std::move(plugins), http_authority());
    data_ = home_ / "data" / harness_->app().config().identifier;
    // The tests write files straight into this folder, and neither they nor ofstream create it.
    std::filesystem::create_directories(data_);
  }
  TempDir peers_;
  std::filesystem::path data_;
};

// Three commands pass an id along: fetch returns the request's id, fetch_send takes it and returns
// the response head with a new id, and fetch_read_body takes that second one.
TEST_F(HttpPluginTest, FetchSendsTheRequestAndReadsTheResponseInSteps) {
  // The peer answers from this script. A path that is not listed gets a 404, which a later step
  // relies on, and "/hang" receives the request but sends no head.
  HttpPeer peer(peers_, nlohmann::json::parse(R"({"routes": [
      {"path": "/items", "method": "POST",
       "replies": [{"status": 201, "headers": [["X-Kind", "made"]], "body": "{\"id\":7}"}]},
      {"path": "/hang", "replies": [{"hang_before_head": true}]}]})"));
  TestClient page = harness_->client();
  // The bytes 123 and 125 are "{}", which the peer must find as the body. The "#part" of the
  // address is not sent: neither the peer's target nor the reported URL has it.
  Json rid = ok(page, "plugin:http|fetch",
                {{"clientConfig",
                  {{"method", "POST"},
                   {"url", peer.url("/items?q=1#part")},
                   {"headers", Json::array({Json::array({"Content-Type", "application/json"})})},
                   {"data", Json::array({123, 125})}}}})
                 .value;
  Json head = ok(page, "plugin:http|fetch_send", {{"rid", rid}}).value;
  EXPECT_EQ(head["status"], 201);
  EXPECT_EQ(head["statusText"], "Created");
  EXPECT_EQ(head["url"], peer.url("/items?q=1"));
  EXPECT_NE(
      std::find(head["headers"].begin(), head["headers"].end(), Json::array({"X-Kind", "made"})),
      head["headers"].end())
      << head;
  // Takes the id from the head, not the request's id.
  Json body = ok(page, "plugin:http|fetch_read_body", {{"rid", head["rid"]}}).value;
  // A char turns into a JSON number here, so this list holds byte values such as 123 for the brace
  // and not one-letter strings.
  EXPECT_EQ(body, Json::array({'{', '"', 'i', 'd', '"', ':', '7', '}'}));
  auto requests = peer.records();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0]["target"], "/items?q=1");
  EXPECT_EQ(HttpPeer::body_of(requests[0]), "{}");
  EXPECT_EQ(HttpPeer::header_of(requests[0], "content-type"), "application/json");
  // The address goes out as the check read it: a backslash ends the authority, so the request
  // reaches the loopback peer, never the host after the "@".
  Json tricky = ok(page, "plugin:http|fetch",
                   {{"clientConfig", {{"url", peer.url("\\@evil.example/items")}}}})
                    .value;
  // No route matches this path, so a 404 is the proof that the peer itself was reached.
  EXPECT_EQ(ok(page, "plugin:http|fetch_send", {{"rid", tricky}}).value["status"], 404);
  ASSERT_EQ(peer.records().size(), 2u);
  // The backslash has become the slash that starts the path, and the "@" is now an ordinary
  // character in it.
  EXPECT_EQ(peer.records()[1]["target"], "/@evil.example/items");

  // Each step runs once.
  EXPECT_EQ(page.invoke("plugin:http|fetch_send", {{"rid", rid}}).value,
            "BadResource: Bad resource ID");

  // A request that gets no answer ends when the page cancels it.
  Json hanging =
      ok(page, "plugin:http|fetch", {{"clientConfig", {{"url", peer.url("/hang")}}}}).value;
  // Started without waiting, because this answer does not come until the request is cancelled from
  // the same thread below.
  auto sent = page.start("plugin:http|fetch_send", {{"rid", hanging}});
  // Waits until the peer has seen the third request, so that the cancel meets one that is under
  // way and not one that has yet to leave.
  ASSERT_TRUE(base::testing::eventually([&] { return peer.records().size() == 3; }));
  ok(page, "plugin:http|fetch_cancel", {{"rid", hanging}});
  Answer cancelled = sent.wait();
  EXPECT_FALSE(cancelled.ok);
  EXPECT_EQ(cancelled.value, "Request cancelled");
}

TEST_F(HttpPluginTest, FetchRefusesAddressesOutsideItsScope) {
  TestClient page = harness_->client();
  // Two addresses have a foreign scheme and two cannot be parsed as URLs. All get the same text,
  // so an unreadable address counts as one that is not allowed.
  for (const std::string url :
       {"ftp://files.example/x", "file:///etc/passwd", "http://[::1", "not a url"}) {
    Answer answer = page.invoke("plugin:http|fetch", {{"clientConfig", {{"url", url}}}});
    EXPECT_EQ(answer.value, "url not allowed on the configured scope: " + url);
  }
}

TEST_F(HttpPluginTest, UploadAndDownloadStayInsideTheFileSystemScope) {
  HttpPeer peer(peers_, nlohmann::json::parse(R"({"routes": [
      {"path": "/up", "method": "POST", "replies": [{"status": 200, "body": "stored"}]},
      {"path": "/down", "replies": [{"status": 200, "body": "downloaded bytes"}]},
      {"path": "/missing", "replies": [{"status": 404, "body": "no"}]}]})"));
  TestClient page = harness_->client();
  std::ofstream(data_ / "report.txt") << "report body";
  // The channel is opened first, since its id travels in the call's arguments and progress may
  // arrive while the call is running.
  const std::uint32_t channel = page.open_channel();
  // The answer to an upload is the body of the server's response.
  EXPECT_EQ(ok(page, "plugin:upload|upload",
               {{"id", 1},
                {"url", peer.url("/up")},
                {"filePath", (data_ / "report.txt").string()},
                {"headers", {{"X-Token", "t"}}},
                {"onProgress", TestClient::channel_argument(channel)}})
                .value,
            "stored");
  auto requests = peer.records();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(HttpPeer::body_of(requests[0]), "report body");
  EXPECT_EQ(HttpPeer::header_of(requests[0], "x-token"), "t");
  ASSERT_TRUE(page.wait_channel(channel, 1));
  // "report body" is 11 bytes long, and the last progress message must name that total.
  EXPECT_EQ(page.channel_messages(channel).back()["progressTotal"], 11);

  const std::uint32_t down_channel = page.open_channel();
  ok(page, "plugin:upload|download",
     {{"id", 2},
      {"url", peer.url("/down")},
      {"filePath", (data_ / "got.bin").string()},
      {"onProgress", TestClient::channel_argument(down_channel)}});
  EXPECT_EQ(base::read_file(data_ / "got.bin").value(), "downloaded bytes");
  ASSERT_TRUE(page.wait_channel(down_channel, 1));
  // The same for the download: "downloaded bytes" is 16 bytes long.
  EXPECT_EQ(page.channel_messages(down_channel).back()["progressTotal"], 16);
  // Leaves out the progress channel, which is optional. The 404 turns into an error, and its body
  // must not end up in a file.
  Answer missing = page.invoke(
      "plugin:upload|download",
      {{"id", 3}, {"url", peer.url("/missing")}, {"filePath", (data_ / "no.bin").string()}});
  EXPECT_EQ(missing.value, "failed to download file: 404 Not Found");
  EXPECT_FALSE(std::filesystem::exists(data_ / "no.bin"));

  // Neither end may leave the scope.
  const std::string outside = (home_ / "id_rsa").string();
  std::ofstream(outside) << "key";
  // Upload would read the outside file and download would overwrite it, so both directions have to
  // be refused.
  for (const char* command : {"upload", "download"}) {
    Answer answer = page.invoke(std::string("plugin:upload|") + command,
                                {{"id", 4}, {"url", peer.url("/up")}, {"filePath", outside}});
    EXPECT_EQ(answer.value, "forbidden path: " + outside) << command;
  }
  Answer ftp = page.invoke(
      "plugin:upload|upload",
      {{"id", 5}, {"url", "ftp://files.example/x"}, {"filePath", (data_ / "report.txt").string()}});
  EXPECT_FALSE(ftp.ok);
  // The three requests are the upload, the download and the missing file. The refused calls sent
  // nothing to the peer.
  EXPECT_EQ(peer.records().size(), 3u);
  EXPECT_EQ(base::read_file(outside).value(), "key");
}

// The link that opened the application, then the last one a second launch handed over.
TEST_F(PluginTest, DeepLinkAnswersTheCurrentLink) {
  // Builds the context by hand, because the shared start step has no way to pass plugin settings
  // or program arguments.
  WindowConfig main;
  main.label = "main";
  main.create = true;
  AppContext context = headless::test_context({main});
  // Names the scheme whose links count; an address with another scheme is ignored at the end of
  // the test.
  context.config.plugins["deep-link"] = Json{{"desktop", {{"schemes", Json::array({"zandrel"})}}}};
  auto started = Harness::start(std::move(context), [](Builder& builder) {
    // The first argument is the program itself. The one with a single slash is passed over, and of
    // the two proper links the first becomes the current one.
    builder.args(
        {"/opt/orvik/orvik", "zandrel:/one-slash", "zandrel://open/1", "zandrel://open/2"});
    builder.plugin(deep_link_plugin());
  });
  ASSERT_TRUE(started) << started.error();
  harness_ = std::move(*started);
  TestClient page = harness_->client();
  EXPECT_EQ(ok(page, "plugin:deep-link|get_current", {}).value, Json::array({"zandrel://open/1"}));
  // A later link replaces the current one through this event, so the answer is a list with the
  // newest link and not a growing history.
  ASSERT_TRUE(harness_->app().emit("deep-link", Json("zandrel://chat/9")));
  EXPECT_EQ(ok(page, "plugin:deep-link|get_current", {}).value, Json::array({"zandrel://chat/9"}));
  ASSERT_TRUE(harness_->app().emit("deep-link", Json("https://elsewhere.example/")));
  EXPECT_EQ(ok(page, "plugin:deep-link|get_current", {}).value, Json::array({"zandrel://chat/9"}));
}

// The page's shortcuts are the application's global shortcuts: registered all or none, each
// press and release sent to the page's channel under the text it registered, unregistered again.
TEST_F(PluginTest, GlobalShortcutsOfThePageAreTheApplicationsAndReportTheirPresses) {
  start(one(
      make_plugin("global-shortcut", Json{{"shortcuts", Json::array()}, {"handler", nullptr}})));
  TestClient page = harness_->client();
  // Asks the application directly, independent of the plugin, so the checks show that the page's
  // registrations really reach it.
  GlobalShortcuts shortcuts = harness_->app().global_shortcut();
  const Shortcut ctrl_b = *parse_accelerator("Control+KeyB");
  const Shortcut alt_space = *parse_accelerator("Alt+Space");
  const Shortcut f5 = *parse_accelerator("F5");
  // Makes F5 look taken by another program, so that registering it fails later on.
  harness_->backend().shortcuts_fake().hold_elsewhere(f5);

  std::uint32_t channel = page.open_channel();
  const Json handler = TestClient::channel_argument(channel);
  // "ctrl+b" and "Control+KeyB" are the same combination. The page may use either spelling, but
  // its messages will carry the one it registered.
  ok(page, "plugin:global-shortcut|register",
     {{"shortcuts", Json::array({"ctrl+b", "Alt+Space"})}, {"handler", handler}});
  EXPECT_TRUE(shortcuts.is_registered(ctrl_b));
  EXPECT_TRUE(shortcuts.is_registered(alt_space));
  EXPECT_EQ(ok(page, "plugin:global-shortcut|is_registered", {{"shortcut", "Control+KeyB"}}).value,
            Json(true));

  // These events are fed in at the backend, below the plugin, so they take the whole way up to the
  // page's channel.
  harness_->backend().shortcut_event(ctrl_b, ShortcutState::Pressed);
  harness_->backend().shortcut_event(ctrl_b, ShortcutState::Released);
  harness_->backend().shortcut_event(alt_space, ShortcutState::Pressed);
  ASSERT_TRUE(page.wait_channel(channel, 3));
  const std::uint32_t id = global_shortcut_id(ctrl_b);
  EXPECT_EQ(
      page.channel_messages(channel),
      (std::vector<Json>{
          {{"shortcut", "ctrl+b"}, {"id", id}, {"state", "Pressed"}},
          {{"shortcut", "ctrl+b"}, {"id", id}, {"state", "Released"}},
          {{"shortcut", "Alt+Space"}, {"id", global_shortcut_id(alt_space)}, {"state", "Pressed"}},
      }));
  // The id depends on the combination and not on its spelling: parsing it again gives the same
  // number, while the other shortcut has a different one.
  EXPECT_EQ(id, global_shortcut_id(*parse_accelerator("Control+KeyB")));
  EXPECT_NE(id, global_shortcut_id(alt_space));

  // A combination another program holds fails the call and takes back the call's others.
  Answer taken =
      page.invoke("plugin:global-shortcut|register",
                  {{"shortcuts", Json::array({"Shift+KeyX", "F5"})}, {"handler", handler}});
  EXPECT_FALSE(taken.ok);
  // The expected text is fetched by trying F5 at the application itself, so the plugin must pass
  // on that error unchanged.
  EXPECT_EQ(taken.value, Json(shortcuts.register_shortcut(f5, {}).error()));
  EXPECT_FALSE(shortcuts.is_registered(*parse_accelerator("Shift+KeyX")));
  // A text that is no accelerator fails with the parser's text, before anything is registered.
  Answer bad = page.invoke("plugin:global-shortcut|register",
                           {{"shortcuts", Json::array({"Shift+KeyY", ""})}, {"handler", handler}});
  EXPECT_EQ(bad.value, Json("empty accelerator"));
  EXPECT_FALSE(shortcuts.is_registered(*parse_accelerator("Shift+KeyY")));
  // Here the shortcut is fine but the handler is not a channel argument, which fails the call as
  // well.
  EXPECT_FALSE(page.invoke("plugin:global-shortcut|register",
                           {{"shortcuts", Json::array({"Shift+KeyY"})}, {"handler", "7"}})
                   .ok);

  // Given in another spelling than at registration; the combination is what counts.
  ok(page, "plugin:global-shortcut|unregister", {{"shortcuts", Json::array({"Control+KeyB"})}});
  EXPECT_FALSE(shortcuts.is_registered(ctrl_b));
  EXPECT_TRUE(shortcuts.is_registered(alt_space));
  // This press must produce no message. The release of the other shortcut follows as a marker:
  // once it has arrived as the fourth message, a stray one would show up in the last entry or in
  // the count.
  harness_->backend().shortcut_event(ctrl_b, ShortcutState::Pressed);
  harness_->backend().shortcut_event(alt_space, ShortcutState::Released);
  ASSERT_TRUE(page.wait_channel(channel, 4));
  EXPECT_EQ(page.channel_messages(channel).back(), (Json{{"shortcut", "Alt+Space"},
                                                         {"id", global_shortcut_id(alt_space)},
                                                         {"state", "Released"}}));
  EXPECT_EQ(page.channel_messages(channel).size(), 4u);
  // The error names the combination in its full form, "Control+KeyB", though the page wrote
  // "ctrl+b".
  EXPECT_EQ(
      page.invoke("plugin:global-shortcut|unregister", {{"shortcuts", Json::array({"ctrl+b"})}})
          .value,
      Json("the shortcut Control+KeyB is not registered"));
}

// A 2x1 PNG: an opaque red pixel and a half-transparent blue one.
constexpr std::string_view TWO_PIXELS_PNG =
    "89504e470d0a1a0a0000000d4948445200000002000000010806000000f4227f8a0000000e49444154789c63f8"
    "cfc000420d000f7a037e77e97f970000000049454e44ae426082";
// A PNG that claims 20000x1 pixels and holds none.
constexpr std::string_view WIDE_PNG_HEADER =
    "89504e470d0a1a0a0000000d4948445200004e200000000108060000003bb49e8e0000000849444154789c0300"
    "00000001480689d20000000049454e44ae426082";

// Bytes as the page sends them: a list of numbers.
Json byte_list(std::string_view bytes) {
  Json list = Json::array();
  // Going through unsigned char keeps high bytes positive: 0xff is listed as 255, not as -1.
  for (unsigned char c : bytes) list.push_back(c);
  return list;
}

// Grants the image commands, the closing of resources and the clipboard's write_image. Paths are
// limited by the "fs" scope to what lies below the configuration folder.
std::shared_ptr<const CommandAuthority> image_authority() {
  AuthorityTables tables;
  for (const char* key : {"plugin:image|new", "plugin:image|from_bytes", "plugin:image|from_path",
                          "plugin:image|rgba", "plugin:image|size", "plugin:resources|close",
                          "plugin:clipboard-manager|write_image"}) {
    CommandGrant grant;
    grant.windows = {"main"};
    tables.allowed[key].push_back(grant);
  }
  tables.global_scopes["fs"].allow = {Json{{"path", "$APPCONFIG/**"}}};
  return std::make_shared<TableAuthority>(std::move(tables));
}

// A picture made from pixels, from PNG bytes or from a PNG file of the file-system scope is a
// resource of the page: read back by id, and put on the clipboard by id.
TEST_F(PluginTest, ImagesAreResourcesOfThePageThatTheClipboardTakesById) {
  std::vector<std::unique_ptr<Plugin>> plugins;
  plugins.push_back(image_plugin());
  plugins.push_back(make_plugin("clipboard-manager", Json::object()));
  start(std::move(plugins), image_authority());
  TestClient page = harness_->client();
  const std::string png = base::hex_decode(TWO_PIXELS_PNG).value();
  // Four bytes per pixel in the order red, green, blue, alpha: 2 x 1 pixels make 8 bytes. The
  // second pixel's alpha of 128 would reveal a decoder that loses transparency.
  const std::vector<std::uint8_t> pixels = {255, 0, 0, 255, 0, 0, 255, 128};
  std::filesystem::create_directories(config_dir());
  const std::filesystem::path inside = config_dir() / "two.png";
  const std::filesystem::path outside = home_ / "outside.png";
  const std::filesystem::path pipe = config_dir() / "pipe.png";
  // The outside file holds the same valid picture, so its refusal can only come from where it
  // lies.
  for (const auto& path : {inside, outside}) ASSERT_TRUE(base::atomic_write(path, png));
  // Opening a named pipe for reading normally waits for a writer, and there is none here. The
  // refusal further down thus has to come without waiting on the pipe.
  ASSERT_EQ(::mkfifo(pipe.c_str(), 0600), 0);

  // Three sources for the same picture; the loop below expects the same size and the same pixels
  // from each.
  const Json made[] = {
      ok(page, "plugin:image|new", {{"rgba", Json(pixels)}, {"width", 2}, {"height", 1}}).value,
      ok(page, "plugin:image|from_bytes", {{"bytes", byte_list(png)}}).value,
      ok(page, "plugin:image|from_path", {{"path", inside.string()}}).value,
  };
  auto& clipboard = harness_->backend().clipboard_fake();
  for (const Json& rid : made) {
    SCOPED_TRACE(rid.dump());
    EXPECT_EQ(ok(page, "plugin:image|size", {{"rid", rid}}).value,
              (Json{{"width", 2}, {"height", 1}}));
    EXPECT_EQ(ok(page, "plugin:image|rgba", {{"rid", rid}}).value, Json(pixels));
    ok(page, "plugin:clipboard-manager|write_image", {{"image", rid}});
    // Fatal, because the lines after it look into the optional image.
    ASSERT_TRUE(clipboard.last_image());
    EXPECT_EQ(clipboard.last_image()->width, 2u);
    EXPECT_EQ(clipboard.last_image()->rgba, pixels);
  }
  // The clipboard also takes a picture without a resource: pixels, PNG bytes, a PNG file.
  for (const Json& image : {Json{{"rgba", Json(pixels)}, {"width", 1}, {"height", 2}},
                            byte_list(png), Json(inside.string())}) {
    // The JSON type decides how the image is read: an object holds pixels, a list holds encoded
    // bytes, a string is a path, and a number, as above, is a resource id.
    ok(page, "plugin:clipboard-manager|write_image", {{"image", image}});
    EXPECT_EQ(clipboard.last_image()->rgba, pixels) << image.dump();
  }
  // Closed before the refusals, the first of which uses this id and must find it gone.
  ok(page, "plugin:resources|close", {{"rid", made[0]}});

  struct Refused {
    std::string command;
    Json body;
    std::string error;
  };
  // For 2 x 2 pixels 16 bytes are needed and 4 are given. The 16385 x 1 picture has no pixels at
  // all, yet the error speaks of its size, so the dimensions are judged before the length of the
  // data. The 20000 x 1 file is likewise refused for its dimensions.
  const Refused refused[] = {
      {"plugin:image|rgba", {{"rid", made[0]}}, "BadResource: Bad resource ID"},
      {"plugin:clipboard-manager|write_image", {{"image", 99}}, "BadResource: Bad resource ID"},
      {"plugin:image|from_path",
       {{"path", outside.string()}},
       "forbidden path: " + outside.string()},
      {"plugin:clipboard-manager|write_image",
       {{"image", outside.string()}},
       "forbidden path: " + outside.string()},
      {"plugin:image|from_path",
       {{"path", pipe.string()}},
       "failed to read image " + pipe.string() + ": it is a named pipe"},
      {"plugin:image|from_bytes",
       {{"bytes", byte_list(base::hex_decode(WIDE_PNG_HEADER).value())}},
       "the image is too large: 20000x1"},
      {"plugin:image|new",
       {{"rgba", Json::array({1, 2, 3, 4})}, {"width", 2}, {"height", 2}},
       "invalid args `rgba` for command `new`: `rgba` must hold four bytes for each of width x "
       "height pixels"},
      {"plugin:image|new",
       {{"rgba", Json::array()}, {"width", 16385}, {"height", 1}},
       "invalid args `rgba` for command `new`: the image is too large: 16385x1"},
      {"plugin:clipboard-manager|write_image",
       {{"image", {{"width", 2}, {"height", 2}, {"rgba", Json::array({1, 2, 3, 4})}}}},
       "invalid args `image` for command `write_image`: `rgba` must hold four bytes for each of "
       "width x height pixels"},
  };
  for (const Refused& r : refused) {
    EXPECT_EQ(page.invoke(r.command, r.body).value, r.error) << r.command << " " << r.body.dump();
  }
  // Only the beginning of the message is compared, since the rest is the detail of why decoding
  // failed.
  Answer not_png = page.invoke("plugin:image|from_bytes", {{"bytes", byte_list("GIF89a")}});
  EXPECT_FALSE(not_png.ok);
  EXPECT_TRUE(not_png.value.get<std::string>().starts_with("failed to decode image: "))
      << not_png.value;
}

}  // namespace
}  // namespace orvik::framework::plugins

namespace orvik::framework::plugins {
namespace {

// A GET of `target` on 127.0.0.1:port, as the browser sends the redirect; the whole answer.
std::string browser_get(int port, const std::string& target) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  // Address and port go into the structure in network byte order, hence htonl and htons.
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(static_cast<std::uint16_t>(port));
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    // An empty reply stands for a failed connection; the caller's check of the status line then
    // fails and shows it.
    return "";
  }
  const std::string request = "GET " + target + " HTTP/1.1\r\nHost: localhost\r\n\r\n";
  (void)!::write(fd, request.data(), request.size());
  std::string reply;
  char buffer[1024];
  // Reads until the server closes the connection or an error occurs. The length header is not
  // examined, so the call returns only if the server does close.
  for (ssize_t n; (n = ::read(fd, buffer, sizeof buffer)) > 0;) reply.append(buffer, n);
  ::close(fd);
  return reply;
}

TEST_F(PluginTest, OAuthServerTakesOneRedirectOnLoopback) {
  start(one(oauth_plugin()));
  TestClient page = harness_->client();
  // Subscribed before the server starts, so the redirect's event cannot come too early.
  page.listen("oauth://url");
  // The answer is the port the server listens on; the test does not choose it.
  const int port = ok(page, "plugin:oauth|start", {{"config", {{"response", "done, go back"}}}})
                       .value.get<int>();
  const std::string reply = browser_get(port, "/callback?code=abc&state=s1");
  EXPECT_TRUE(reply.starts_with("HTTP/1.1 200 OK\r\n")) << reply;
  // The configured response is the whole body, directly after the blank line that ends the
  // headers.
  EXPECT_TRUE(reply.ends_with("\r\n\r\ndone, go back")) << reply;
  ASSERT_TRUE(page.wait_events("oauth://url", 1));
  // The event carries the full address with path and query, so the page can read the code and
  // state from it.
  EXPECT_EQ(page.events("oauth://url")[0],
            "http://localhost:" + std::to_string(port) + "/callback?code=abc&state=s1");
  // One redirect only: the server is gone afterwards.
  EXPECT_TRUE(base::testing::eventually([&] { return !base::testing::port_accepts(port); }));

  // Also shows that the configuration may be left out.
  const int waiting = ok(page, "plugin:oauth|start", {}).value.get<int>();
  ok(page, "plugin:oauth|cancel", {{"port", waiting}});
  // Checked at once and not with a wait, so the port must already be closed when cancel answers.
  EXPECT_FALSE(base::testing::port_accepts(waiting));
  EXPECT_EQ(page.invoke("plugin:oauth|cancel", {{"port", waiting}}).value,
            "No server is running on that port");
  // Still the one event from the first server: cancelling sends the page no address.
  EXPECT_EQ(page.events("oauth://url").size(), 1u);
}

}  // namespace
}  // namespace orvik::framework::plugins
