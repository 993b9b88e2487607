// The compiled capability tables: which window may call which plugin command, and the scopes
// that bound the URLs and paths those calls name.
#include "config/command_authority.hpp"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>

#include "base/fs.hpp"
#include "framework/headless/test_client.hpp"
#include "framework/permissions.hpp"
#include "framework/plugins/plugin_scopes.hpp"

namespace orvik::config {
namespace {

using framework::Admission;
using framework::CallerInfo;
using framework::Origin;

// Tests admission and scope as two steps. admit() builds a caller and asks one table, which is
// built on first use and then shared by the tests through a const reference. The Admission it
// returns is what the scope checks need, so the URL test hands it to url_in_scope and the
// fixture's check() hands it to path_in_fs_scope. Paths also need a running application, which is
// why only those cases start a headless harness.
const framework::TableAuthority& authority() {
  static const framework::TableAuthority table(authority_tables());
  return table;
}

// The window name fills two caller fields, and the page address follows the origin, so a case
// can't pair a local origin with a remote address. A refusal comes back as the error text.
tl::expected<Admission, std::string> admit(std::string_view command, std::string_view window,
                                           Origin origin = Origin::Local) {
  CallerInfo caller{
      command, window, window, origin,
      origin == Origin::Local ? "app://localhost/index.html" : "https://elsewhere.example/"};
  return authority().admit(caller);
}

TEST(CommandAuthorityTest, TablesHoldEveryKeyOfTheCapabilities) {
  const framework::AuthorityTables& tables = authority().tables();
  // The sizes are pinned, so a key added to or dropped from the tables fails here even when no
  // case below names it.
  EXPECT_EQ(tables.allowed.size(), 176u);
  EXPECT_TRUE(tables.denied.empty());
  EXPECT_EQ(tables.command_scopes.size(), 7u);
  EXPECT_EQ(tables.global_scopes.size(), 2u);
  // The program's own commands are not listed, which fits the greet cases below: a window named
  // nowhere may still call greet.
  EXPECT_FALSE(tables.program_commands_listed);
  for (const auto& [key, grants] : tables.allowed) {
    // rfind with position 0 can match only at the start, so a result of 0 means the key begins
    // with the prefix.
    EXPECT_EQ(key.rfind("plugin:", 0), 0u) << key;
    for (const auto& grant : grants) {
      // Every grant is for local content, so the remote callers in the next test have no grant to
      // match.
      EXPECT_EQ(grant.context, Origin::Local) << key;
      EXPECT_TRUE(grant.webviews.empty()) << key;
    }
  }
}

TEST(CommandAuthorityTest, AdmitsPluginCommandsByWindowAndOrigin) {
  struct Case {
    const char* command;
    const char* window;
    Origin origin;
    bool admitted;
  };
  // The event cases pin how window names match: "tab-" passes with nothing after the hyphen, while
  // "tabs", "Tab-1" and "main2" fail, so case counts and a known name with extra characters is not
  // enough.
  const Case cases[] = {
      {"plugin:window|destroy", "huddle", Origin::Local, true},
      {"plugin:window|set_min_size", "huddle", Origin::Local, true},
      {"plugin:window|destroy", "main", Origin::Local, false},
      {"plugin:window|set_min_size", "main", Origin::Local, false},
      {"plugin:window|close", "notetaker-panel", Origin::Local, false},
      {"plugin:window|hide", "notetaker-panel", Origin::Local, true},
      {"plugin:window|show", "notetaker-panel", Origin::Local, true},
      {"plugin:autostart|enable", "tab-7", Origin::Local, true},
      {"plugin:autostart|enable", "widget", Origin::Local, false},
      {"plugin:autostart|enable", "pellin-panel", Origin::Local, false},
      {"plugin:global-shortcut|register", "pellin-panel", Origin::Local, true},
      {"plugin:global-shortcut|register", "huddle", Origin::Local, false},
      {"plugin:global-shortcut|register", "tab-1", Origin::Local, false},
      {"plugin:event|listen", "tab-", Origin::Local, true},
      {"plugin:event|listen", "tabs", Origin::Local, false},
      {"plugin:event|listen", "Tab-1", Origin::Local, false},
      {"plugin:event|listen", "main2", Origin::Local, false},
      {"plugin:clipboard-manager|read_text", "notetaker-panel", Origin::Local, false},
      {"plugin:image|new", "notetaker-panel", Origin::Local, false},
      {"plugin:image|rgba", "notetaker-panel", Origin::Local, false},
      {"plugin:clipboard-manager|write_text", "notetaker-panel", Origin::Local, true},
      {"plugin:log|log", "notetaker-panel", Origin::Local, true},
      {"plugin:fs|remove", "main", Origin::Local, false},
      {"plugin:opener|open_path", "main", Origin::Local, false},
      {"plugin:embedded-links|anything", "main", Origin::Local, false},
      {"plugin:fs|read_file", "main", Origin::Remote, false},
      {"plugin:event|listen", "main", Origin::Remote, false},
      // The program's own commands: any window of the application's content, no remote page.
      {"greet", "some-window-nobody-names", Origin::Local, true},
      {"greet", "main", Origin::Remote, false},
  };
  for (const Case& c : cases) {
    auto admission = admit(c.command, c.window, c.origin);
    EXPECT_EQ(admission.has_value(), c.admitted) << c.command << " from " << c.window;
    if (!admission) {
      // The text is the same for a wrong window, an unknown command and a remote page, for example
      // "Command plugin:fs|remove not allowed by ACL".
      EXPECT_EQ(admission.error(), std::string("Command ") + c.command + " not allowed by ACL");
    }
  }
}

TEST(CommandAuthorityTest, OpenAndFetchUrlsStayInsideTheirScopes) {
  auto open_url = admit("plugin:opener|open_url", "main");
  auto fetch = admit("plugin:http|fetch", "main");
  // Both must hold a value, because the loop dereferences them without another check.
  ASSERT_TRUE(open_url && fetch);
  struct Case {
    const tl::expected<Admission, std::string>* admission;
    const char* url;
    bool allowed;
  };
  // The scheme decides these cases. fetch takes http and https with a numeric host, port, path and
  // query, but not ftp; open_url takes several schemes but not file or smb.
  const Case cases[] = {
      {&open_url, "mailto:someone@example.com", true},
      {&open_url, "tel:+390612345", true},
      {&open_url, "https://any.example/page?x=1", true},
      {&open_url, "zandrel-quessa://open/thing", true},
      {&open_url, "msteams:/l/meetup-join/x", true},
      {&open_url, "file:///etc/passwd", false},
      {&open_url, "smb://server/share", false},
      {&fetch, "http://192.168.1.20:8080/api/v1/health?verbose=1", true},
      {&fetch, "https://kelvo.example/", true},
      {&fetch, "ftp://files.example/a", false},
  };
  for (const Case& c : cases) {
    // The first star follows the pointer to the expected, the second takes the Admission out of
    // it.
    EXPECT_EQ(framework::plugins::url_in_scope(**c.admission, c.url), c.allowed) << c.url;
  }
}

// The file-system scope, with the application's folders in a temporary home.
class FsScopeTest : public ::testing::Test {
 protected:
  // The variables are set before the harness starts, so that the application's folders resolve
  // under the temporary home and not in the real one.
  void SetUp() override {
    home_ = base::make_private_temp_dir("fs-scope-").value();
    // Each variable's name doubles as its folder's name, so XDG_DATA_HOME points to
    // home_/XDG_DATA_HOME.
    for (const char* name : {"XDG_CONFIG_HOME", "XDG_DATA_HOME", "XDG_CACHE_HOME"}) {
      ::setenv(name, (home_ / name).c_str(), 1);
    }
    framework::WindowConfig main;
    main.label = "main";
    framework::AppContext context = framework::headless::test_context({main});
    // The identifier is the last part of the application's folders, so it must agree with data_
    // below.
    context.config.identifier = "com.example.scope";
    context.authority = command_authority();
    auto harness = framework::headless::Harness::start(std::move(context));
    // A failure here ends SetUp; the test body is then skipped, but TearDown still runs and copes
    // with a null harness_.
    ASSERT_TRUE(harness) << harness.error();
    harness_ = std::move(*harness);
    data_ = home_ / "XDG_DATA_HOME" / "com.example.scope";
    std::filesystem::create_directories(data_);
    // This folder lies beside the application's folders, in the same home, so it serves as the
    // forbidden target.
    std::filesystem::create_directories(home_ / "documents");
    std::ofstream(home_ / "documents" / "secret.txt") << "secret";
  }
  void TearDown() override {
    // The application goes first, while its folders and variables still exist.
    harness_.reset();
    for (const char* name : {"XDG_CONFIG_HOME", "XDG_DATA_HOME", "XDG_CACHE_HOME"}) {
      ::unsetenv(name);
    }
    // remove_all deletes symbolic links themselves and does not follow them.
    std::filesystem::remove_all(home_);
  }

  // Admits the command for the main window, then checks the path against the scopes of that
  // Admission. The error can come from either step; on success the value is the resolved path.
  tl::expected<std::filesystem::path, std::string> check(std::string_view command,
                                                         const std::filesystem::path& path) {
    auto admission = admit(command, "main");
    if (!admission) return tl::unexpected(admission.error());
    return framework::plugins::path_in_fs_scope(harness_->app(), &*admission, path);
  }

  std::filesystem::path home_;
  std::filesystem::path data_;
  std::unique_ptr<framework::headless::Harness> harness_;
};

TEST_F(FsScopeTest, PathsPassOnlyInsideTheApplicationFoldersWithLinksAndDotsResolved) {
  // One link leads out of the data folder and the other, below, stays inside it, so being a link
  // is not what decides.
  std::filesystem::create_symlink(home_ / "documents", data_ / "outside");
  std::filesystem::create_directories(data_ / "real");
  std::filesystem::create_symlink(data_ / "real", data_ / "inside");
  struct Case {
    const char* command;
    std::filesystem::path path;
    bool allowed;
  };
  // With two ".." after data_ the path climbs to home_ and reaches documents, so it is refused;
  // real/../../com.example.scope/x climbs as far but comes back to data_/x and passes.
  // /etc/os-release passes for read_text_file only, so scopes differ by command. Paths that don't
  // exist yet, such as a/b/c, can pass too.
  const Case cases[] = {
      {"plugin:fs|mkdir", data_, true},
      {"plugin:fs|mkdir", data_ / "a" / "b" / "c", true},
      {"plugin:fs|read_file", home_ / "XDG_CONFIG_HOME" / "com.example.scope" / "x.json", true},
      {"plugin:fs|read_file", home_ / "XDG_CACHE_HOME" / "com.example.scope" / "c.bin", true},
      {"plugin:fs|read_file", data_ / "logs" / "app.log", true},
      {"plugin:fs|read_file", data_ / "EBWebView" / "Default" / "Cookies", false},
      {"plugin:fs|read_file", data_ / "localstorage" / "app_0.localstorage", false},
      {"plugin:fs|read_file", data_ / "cookies", false},
      {"plugin:fs|read_text_file", "/etc/os-release", true},
      {"plugin:fs|read_file", "/etc/os-release", false},
      {"plugin:fs|read_file", home_ / "documents" / "secret.txt", false},
      {"plugin:fs|read_file", data_ / ".." / ".." / "documents" / "secret.txt", false},
      {"plugin:fs|read_file", data_ / "real" / ".." / ".." / "com.example.scope" / "x", true},
      {"plugin:fs|read_file", data_ / "outside" / "secret.txt", false},
      {"plugin:fs|write_file", data_ / "outside" / "new.txt", false},
      {"plugin:fs|read_file", data_ / "inside" / "file.txt", true},
  };
  for (const Case& c : cases) {
    auto checked = check(c.command, c.path);
    EXPECT_EQ(checked.has_value(), c.allowed) << c.command << " " << c.path;
    if (!checked) {
      // The message quotes the path as it was asked for, not as resolved. An admission refusal has
      // other words, so this also proves that the scope refused it.
      EXPECT_EQ(checked.error(), "forbidden path: " + c.path.string());
    }
  }
  // The caller acts on the path the check resolved, never on the link.
  EXPECT_EQ(check("plugin:fs|read_file", data_ / "inside" / "file.txt").value(),
            std::filesystem::canonical(data_ / "real") / "file.txt");
}

}  // namespace
}  // namespace orvik::config
