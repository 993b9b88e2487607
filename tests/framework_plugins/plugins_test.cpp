#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>

#include "base/fs.hpp"
#include "base/log.hpp"
#include "framework/headless/test_client.hpp"
#include "framework/permissions.hpp"
#include "framework/plugins/plugins.hpp"

namespace orvik::framework::plugins {
namespace {

using base::Json;
using headless::Answer;
using headless::Harness;
using headless::TestClient;

// The configuration folder, log folder and databases live in a private temporary folder.
class PluginTest : public ::testing::Test {
 protected:
  void SetUp() override {
    home_ = base::make_private_temp_dir("plugins-").value();
    ::setenv("XDG_CONFIG_HOME", (home_ / "config").c_str(), 1);
    ::setenv("XDG_DATA_HOME", (home_ / "data").c_str(), 1);
  }
  void TearDown() override {
    harness_.reset();
    ::unsetenv("XDG_CONFIG_HOME");
    ::unsetenv("XDG_DATA_HOME");
    std::filesystem::remove_all(home_);
  }

  void start(std::vector<std::unique_ptr<Plugin>> plugins,
             std::shared_ptr<const CommandAuthority> authority = nullptr) {
    WindowConfig main;
    main.label = "main";
    main.create = true;
    AppContext context = headless::test_context({main});
    if (authority) context.authority = std::move(authority);
    auto shared = std::make_shared<std::vector<std::unique_ptr<Plugin>>>(std::move(plugins));
    auto started = Harness::start(std::move(context), [shared](Builder& builder) {
      for (auto& plugin : *shared) builder.plugin(std::move(plugin));
    });
    ASSERT_TRUE(started) << started.error();
    harness_ = std::move(*started);
  }

  std::filesystem::path config_dir() const {
    return home_ / "config" / harness_->app().config().identifier;
  }

  std::filesystem::path home_;
  std::unique_ptr<Harness> harness_;
};

// ---- SQL ---------------------------------------------------------------------------------

std::vector<std::unique_ptr<Plugin>> one(std::unique_ptr<Plugin> plugin) {
  std::vector<std::unique_ptr<Plugin>> list;
  list.push_back(std::move(plugin));
  return list;
}

Answer ok(TestClient& page, const std::string& command, const Json& body) {
  Answer answer = page.invoke(command, body);
  EXPECT_TRUE(answer.ok) << command << " " << body.dump() << ": " << answer.value.dump();
  return answer;
}

TEST_F(PluginTest, SqlStoresTypedValuesAndSearchesWithFts5AndRtree) {
  start(one(sql_plugin()));
  TestClient page = harness_->client();
  const std::string db = "sqlite:data/app.db";
  EXPECT_EQ(ok(page, "plugin:sql|load", {{"db", db}}).value, db);
  EXPECT_TRUE(std::filesystem::is_regular_file(config_dir() / "data" / "app.db"));

  ok(page, "plugin:sql|execute",
     {{"db", db},
      {"query",
       "CREATE TABLE notes(id INTEGER PRIMARY KEY, title TEXT, score REAL, flag INTEGER, "
       "extra TEXT, blob BLOB);"
       "CREATE VIRTUAL TABLE notes_fts USING fts5(title);"
       "CREATE VIRTUAL TABLE boxes USING rtree(id, min_x, max_x, min_y, max_y);"}});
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
  EXPECT_EQ(many.value[0], 5);

  Answer rows = ok(page, "plugin:sql|select",
                   {{"db", db},
                    {"query",
                     "SELECT id, title, score, flag, extra, blob, NULL AS none FROM notes "
                     "WHERE title = $1"},
                    {"values", Json::array({"caffè ☕"})}});
  EXPECT_EQ(rows.value, Json::parse(R"([{"id":1,"title":"caffè ☕","score":2.5,"flag":1,)"
                                    R"("extra":"{\"k\":1}","blob":[0,255],"none":null}])"));
  EXPECT_EQ(ok(page, "plugin:sql|select",
               {{"db", db},
                {"query", "SELECT title FROM notes_fts WHERE notes_fts MATCH ?"},
                {"values", Json::array({"report"})}})
                .value,
            Json::parse(R"([{"title":"quarterly report"}])"));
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

TEST_F(PluginTest, SqlRefusesAddressesOutsideItsFolderAndReportsErrors) {
  start(one(sql_plugin()));
  TestClient page = harness_->client();
  ok(page, "plugin:sql|load", {{"db", "sqlite:a.db"}});
  struct Case {
    std::string command;
    Json body;
    std::string error;
  };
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
  for (const Case& c : cases) {
    Answer answer = page.invoke("plugin:sql|" + c.command, c.body);
    EXPECT_FALSE(answer.ok) << c.body.dump();
    EXPECT_EQ(answer.value, c.error) << c.body.dump();
  }
  EXPECT_FALSE(std::filesystem::exists(home_ / "config" / "escape.db"));
  EXPECT_FALSE(std::filesystem::exists("/tmp/escape.db"));
}

// ---- log ---------------------------------------------------------------------------------

TEST_F(PluginTest, LogWritesRecordsAtTheConfiguredLevelToEveryTarget) {
  std::mutex mu;
  std::vector<std::string> lines;
  base::log::set_sink_for_tests([&](std::string_view line) {
    std::lock_guard lock(mu);
    lines.emplace_back(line);
  });
  start(one(log_plugin(
      Json{{"targets", Json::array({"stdout", "webview", "logDir"})}, {"level", "warn"}})));
  TestClient page = harness_->client();
  page.listen("log://log");
  ok(page, "plugin:log|log", {{"level", 3}, {"message", "too quiet"}});
  ok(page, "plugin:log|log",
     {{"level", 4}, {"message", "disk almost full"}, {"location", "app/storage.js:12"}});
  ok(page, "plugin:log|log", {{"level", 5}, {"message", "write failed"}});
  Answer bad = page.invoke("plugin:log|log", {{"level", 9}, {"message", "x"}});
  EXPECT_EQ(bad.value, "invalid args `level` for command `log`: expected a level from 1 to 5");
  base::log::set_sink_for_tests({});

  ASSERT_TRUE(page.wait_events("log://log", 2));
  std::vector<Json> events = page.events("log://log");
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0]["level"], 4);
  EXPECT_EQ(events[1]["level"], 5);
  const std::string first = events[0]["message"];
  // "[HH:MM:SS][webview][WARN] disk almost full"
  ASSERT_EQ(first.size(), 10 + std::string("[webview][WARN] disk almost full").size());
  EXPECT_EQ(first.substr(10), "[webview][WARN] disk almost full");
  {
    std::lock_guard lock(mu);
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0], first);
    EXPECT_EQ(lines[1].substr(10), "[webview][ERROR] write failed");
  }
  std::ifstream file(home_ / "data" / harness_->app().config().identifier / "logs" /
                     (harness_->app().package_info().name + ".log"));
  std::stringstream text;
  text << file.rdbuf();
  EXPECT_EQ(text.str(), lines[0] + "\n" + lines[1] + "\n");
}

// ---- desktop services ------------------------------------------------------------------------

// Admits every call, with the opener's URL scope on open_url.
class OpenerScopeAuthority final : public CommandAuthority {
 public:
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

TEST_F(PluginTest, ServicePluginsCallTheDesktopServices) {
  std::vector<std::unique_ptr<Plugin>> plugins;
  for (const char* name : {"notification", "clipboard-manager", "opener", "dialog", "autostart"}) {
    plugins.push_back(make_plugin(name, Json::object()));
  }
  plugins.push_back(unavailable_plugin("google-auth", "no browser sign-in on this machine"));
  start(std::move(plugins), std::make_shared<OpenerScopeAuthority>());
  TestClient page = harness_->client();
  auto& backend = harness_->backend();

  ok(page, "plugin:notification|notify",
     {{"options", {{"title", "Call"}, {"body", "from the front desk"}}}});
  ASSERT_EQ(backend.notifications_fake().shown().size(), 1u);
  EXPECT_EQ(backend.notifications_fake().shown()[0].body, "from the front desk");
  EXPECT_EQ(ok(page, "plugin:notification|is_permission_granted", {}).value, true);

  ok(page, "plugin:clipboard-manager|write_text", {{"text", "copied"}});
  EXPECT_EQ(ok(page, "plugin:clipboard-manager|read_text", {}).value, "copied");

  ok(page, "plugin:opener|open_url", {{"url", "mailto:a@b.example"}});
  ok(page, "plugin:opener|open_url", {{"url", "zandrel://open/x"}});
  for (Json body :
       {Json{{"url", "ftp://files.example/x"}}, Json{{"url", "https://blocked.example/a"}},
        Json{{"url", "https://ok.example/"}, {"with", "firefox"}}}) {
    Answer refused = page.invoke("plugin:opener|open_url", body);
    EXPECT_EQ(refused.value, "Not allowed to open url " + body["url"].get<std::string>());
  }
  EXPECT_EQ(backend.opener_fake().calls(),
            (std::vector<std::string>{"open_url mailto:a@b.example", "open_url zandrel://open/x"}));

  backend.dialogs_fake().answer_open(std::vector<std::filesystem::path>{"/a.txt", "/b.txt"});
  EXPECT_EQ(
      ok(page, "plugin:dialog|open", {{"options", {{"title", "Pick"}, {"multiple", true}}}}).value,
      Json::array({"/a.txt", "/b.txt"}));
  backend.dialogs_fake().answer_save(std::nullopt);
  EXPECT_EQ(ok(page, "plugin:dialog|save", {{"options", {{"title", "Save"}}}}).value, nullptr);

  EXPECT_EQ(ok(page, "plugin:autostart|is_enabled", {}).value, false);
  ok(page, "plugin:autostart|enable", {});
  EXPECT_EQ(ok(page, "plugin:autostart|is_enabled", {}).value, true);

  EXPECT_EQ(page.invoke("plugin:google-auth|start", {}).value,
            "google-auth is not available on this platform: no browser sign-in on this machine");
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
  AuthorityTables tables;
  for (const char* key : {"plugin:sql|load", "plugin:opener|reveal_item_in_dir"}) {
    CommandGrant grant;
    grant.windows = {"main"};
    tables.allowed[key].push_back(grant);
  }
  tables.global_scopes["fs"].allow = {Json{{"path", "$APPCONFIG"}},
                                      Json{{"path", "$APPCONFIG/**"}}};
  return std::make_shared<TableAuthority>(std::move(tables));
}

TEST_F(PluginTest, SqlAndRevealStayInsideTheFileSystemScope) {
  std::vector<std::unique_ptr<Plugin>> plugins;
  plugins.push_back(sql_plugin());
  plugins.push_back(make_plugin("opener", Json::object()));
  start(std::move(plugins), fs_scoped_authority());
  TestClient page = harness_->client();
  std::filesystem::create_directories(config_dir());
  std::filesystem::create_directories(home_ / "elsewhere");
  std::filesystem::create_symlink(home_ / "elsewhere", config_dir() / "linked");

  ok(page, "plugin:sql|load", {{"db", "sqlite:inside.db"}});
  Answer refused = page.invoke("plugin:sql|load", {{"db", "sqlite:linked/escape.db"}});
  EXPECT_EQ(refused.value, "forbidden path: " + (config_dir() / "linked/escape.db").string());
  EXPECT_FALSE(std::filesystem::exists(home_ / "elsewhere" / "escape.db"));

  ok(page, "plugin:opener|reveal_item_in_dir", {{"path", (config_dir() / "inside.db").string()}});
  for (const std::filesystem::path& outside :
       {home_ / "elsewhere", config_dir() / "linked" / "x", config_dir() / ".." / "other"}) {
    Answer answer = page.invoke("plugin:opener|reveal_item_in_dir", {{"path", outside.string()}});
    EXPECT_EQ(answer.value, "forbidden path: " + outside.string());
  }
  EXPECT_EQ(harness_->backend().opener_fake().calls(),
            (std::vector<std::string>{"reveal " + (config_dir() / "inside.db").string()}));
  EXPECT_EQ(page.invoke("plugin:sql|select", {{"db", "sqlite:inside.db"}}).value,
            "Command plugin:sql|select not allowed by ACL");
}

}  // namespace
}  // namespace orvik::framework::plugins
