// Accelerators and global shortcuts, the tray, downloads and new windows, the application and
// asset protocols, scopes and paths.
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <memory>
#include <thread>

#include "base/fs.hpp"
#include "framework/context.hpp"
#include "framework/paths.hpp"
#include "framework/scope.hpp"
#include "framework/services.hpp"
#include "helpers.hpp"

namespace orvik::framework::testing {
namespace {

// Tries the framework's services against the fakes of the headless backend. A test sets things up
// through the AppHandle as a program would, then plays the outside world through the backend,
// which raises a key press, a tray click, a download or a fetch. Accelerators, path patterns,
// folders and versions need no application and are checked directly, mostly from tables of input
// and expected result. Many errors are compared as whole texts, so a change of wording fails here.
TEST(AcceleratorTest, ParsesModifiersAndOneKey) {
  // The right column is the canonical form: modifiers come first under their full names, spaces
  // and letter case of the input are gone, and the key has its long name, so "b" becomes KeyB and
  // "Up" becomes ArrowUp. CmdOrCtrl stands for Control here.
  const std::pair<const char*, const char*> good[] = {
      {"Control+KeyB", "Control+KeyB"},       {"Alt+Space", "Alt+Space"},
      {"ctrl+shift+b", "Control+Shift+KeyB"}, {"CmdOrCtrl+F5", "Control+F5"},
      {"Super+Digit1", "Super+Digit1"},       {" Alt + Up ", "Alt+ArrowUp"},
  };
  for (const auto& [text, canonical] : good) {
    auto shortcut = parse_accelerator(text);
    ASSERT_TRUE(shortcut) << text << ": " << shortcut.error();
    EXPECT_EQ(shortcut->to_string(), canonical);
  }
  // Each mistake has its own text. An empty input differs from an empty part after a "+", and
  // modifiers alone are refused because exactly one key is required.
  const std::pair<const char*, const char*> bad[] = {
      {"Control+Nope", "unknown key `Nope`"},
      {"", "empty accelerator"},
      {"Control+", "empty part in accelerator `Control+`"},
      {"Control+Alt", "no key in accelerator `Control+Alt`"},
      {"KeyA+KeyB", "more than one key in accelerator `KeyA+KeyB`"},
      {"F25", "unknown key `F25`"},
  };
  for (const auto& [text, error] : bad) EXPECT_EQ(parse_accelerator(text).error(), error) << text;
}

TEST(ShortcutTest, TakenCombinationFailsAndPressesReachTheHandler) {
  auto harness = start();
  ASSERT_TRUE(harness);
  GlobalShortcuts shortcuts = harness->app().global_shortcut();
  Shortcut alt_space = *parse_accelerator("Alt+Space");
  Shortcut ctrl_b = *parse_accelerator("Control+KeyB");
  // The fake now treats Control+KeyB as taken by another program. That failure and a repeated
  // registration inside this application give different errors, and both are checked below.
  harness->backend().shortcuts_fake().hold_elsewhere(ctrl_b);

  std::vector<ShortcutState> presses;
  ASSERT_TRUE(shortcuts.register_shortcut(
      alt_space,
      [&](AppHandle&, const Shortcut&, ShortcutState state) { presses.push_back(state); }));
  EXPECT_EQ(shortcuts.register_shortcut(ctrl_b, {}).error(),
            "Control+KeyB is held by another application");
  EXPECT_EQ(shortcuts.register_shortcut(alt_space, {}).error(),
            "the shortcut Alt+Space is already registered");
  // A failed registration leaves no entry behind, so the combination does not count as registered.
  EXPECT_FALSE(shortcuts.is_registered(ctrl_b));

  harness->backend().shortcut_event(alt_space, ShortcutState::Pressed);
  harness->backend().shortcut_event(alt_space, ShortcutState::Released);
  ASSERT_TRUE(shortcuts.unregister(alt_space));
  // This press comes after unregister and must reach nobody: presses keeps only the first Pressed
  // and Released.
  harness->backend().shortcut_event(alt_space, ShortcutState::Pressed);
  EXPECT_EQ(presses, (std::vector<ShortcutState>{ShortcutState::Pressed, ShortcutState::Released}));
  EXPECT_TRUE(harness->backend().shortcuts_fake().registered().empty());
}

// A press dispatched on the event-loop thread while another thread's registration waits for
// that thread: neither may wait for the other.
TEST(ShortcutTest, PressDuringARegistrationOffTheLoopThread) {
  auto harness = start();
  ASSERT_TRUE(harness);
  GlobalShortcuts shortcuts = harness->app().global_shortcut();
  Shortcut alt_space = *parse_accelerator("Alt+Space");
  Shortcut ctrl_b = *parse_accelerator("Control+KeyB");
  std::atomic<int> presses{0};
  ASSERT_TRUE(shortcuts.register_shortcut(
      alt_space, [&](AppHandle&, const Shortcut&, ShortcutState) { ++presses; }));
  // The fake runs this in the middle of a registration, so the press meets the waiting thread
  // every time instead of by chance. It is set only after alt_space was registered, or that first
  // registration would have triggered it too.
  harness->backend().shortcuts_fake().while_registering(
      [&] { harness->backend().shortcut_event(alt_space, ShortcutState::Pressed); });

  // The thread is detached, so the promise is shared: it stays alive for whichever side finishes
  // last.
  auto done = std::make_shared<std::promise<bool>>();
  std::thread([shortcuts, ctrl_b, done] {
    done->set_value(static_cast<bool>(shortcuts.register_shortcut(ctrl_b, {})));
  }).detach();
  auto registered = done->get_future();
  // The limit turns a deadlock into a failure instead of a test that hangs. _Exit runs no
  // destructors, which matters because taking down the harness could wait on the stuck threads.
  if (registered.wait_for(std::chrono::seconds(30)) != std::future_status::ready) {
    ADD_FAILURE() << "the registration and the press wait for each other";
    std::_Exit(1);  // the two threads never come back
  }
  EXPECT_TRUE(registered.get());
  EXPECT_EQ(presses.load(), 1);
  // The callback refers to locals of this test, so it is taken out before they are destroyed.
  harness->backend().shortcuts_fake().while_registering({});
}

TEST(TrayTest, MenuAndIconEventsReachTheirHandlers) {
  auto harness = start();
  ASSERT_TRUE(harness);
  TrayIconSpec spec;
  spec.id = "tray";
  spec.tooltip = "Orvik";
  spec.menu = {MenuItem::item("open-app", "Apri Orvik"), MenuItem::separator_item(),
               MenuItem::item("quit", "Esci")};
  spec.show_menu_on_left_click = false;
  std::vector<std::string> seen;
  // The menu handler gets the id of the item, not its title: choosing "Esci" is reported as
  // "quit".
  auto tray = harness->app().create_tray(
      spec, [&](AppHandle&, std::string_view item) { seen.push_back(std::string(item)); },
      [&](AppHandle&, const TrayIconEvent& event) {
        seen.push_back(event.kind == TrayIconEvent::Kind::DoubleClick ? "double" : "other");
      });
  ASSERT_TRUE(tray);
  // Tray ids must be unique, so the same spec is refused the second time.
  EXPECT_EQ(harness->app().create_tray(spec, {}, {}).error(),
            "a tray icon with the id `tray` already exists");
  auto shown = harness->backend().tray_fake().icon("tray");
  ASSERT_TRUE(shown);
  // The separator counts as an entry of its own, hence three.
  EXPECT_EQ(shown->menu.size(), 3u);
  EXPECT_FALSE(shown->show_menu_on_left_click);
  harness->backend().tray_menu_event("tray", "quit");
  harness->backend().tray_icon_event("tray", {TrayIconEvent::Kind::DoubleClick, MouseButton::Left});

  // Makes only the next creation fail. The id is changed as well, since "tray" would be refused as
  // a duplicate and the backend's own error would not be seen.
  harness->backend().tray_fake().fail_next_create("no status notifier host");
  spec.id = "second";
  EXPECT_EQ(harness->app().create_tray(spec, {}, {}).error(), "no status notifier host");
  EXPECT_EQ(seen, (std::vector<std::string>{"quit", "double"}));
}

TEST(WebviewTest, DownloadAndNewWindowHandlers) {
  auto harness = start([](Builder& builder) {
    builder.setup([](AppHandle& app) -> tl::expected<void, std::string> {
      WindowHandlers handlers;
      // The returned value is the decision: an https address may open a window, and the mailto one
      // below is refused.
      handlers.on_new_window = [](Window&, std::string_view url) {
        return url.rfind("https://", 0) == 0;
      };
      handlers.on_download = [](Window& window, DownloadEvent& event) {
        // The handler sees a download at its request, when the destination can still be changed,
        // and again when it ends. filename() keeps only the last part of the suggested path, so
        // "report.csv" becomes "/downloads/report.csv".
        if (event.kind == DownloadEvent::Kind::Requested) {
          event.destination = "/downloads" / event.destination.filename();
        } else {
          (void)window.app().emit_to(window.label(), "download-finished", Json(event.success));
        }
        return true;
      };
      // create_window gives a Window or an error, while the setup hook returns nothing or an
      // error. map drops the window and passes an error on.
      return app.create_window(window_config("with-handlers"), handlers).map([](Window) {});
    });
  });
  ASSERT_TRUE(harness);
  HeadlessBackend& backend = harness->backend();
  auto outcome = backend.request_download("with-handlers", "https://x/report.csv", "report.csv");
  EXPECT_TRUE(outcome.allowed);
  EXPECT_EQ(outcome.destination, "/downloads/report.csv");
  EXPECT_TRUE(backend.request_new_window("with-handlers", "https://example.com/"));
  EXPECT_FALSE(backend.request_new_window("with-handlers", "mailto:a@b.c"));
  // "main" comes from the context and has no handlers: a new window is then refused, and a
  // download keeps the destination that was suggested.
  EXPECT_FALSE(backend.request_new_window("main", "https://example.com/"));  // no handler
  EXPECT_EQ(backend.request_download("main", "https://x/a", "a").destination, "a");
}

// Serves three files picked for their edge cases: an index page with a byte that is not valid
// UTF-8, a page reachable without its extension, and a font with a comma in its name. Every key
// gets one script hash and one style hash, and only the index page gets a second script hash, so
// the policies of the two pages differ.
class FakeAssets final : public AssetProvider {
 public:
  std::optional<std::string> get(std::string_view key) const override {
    if (key == "/index.html") return std::string("<html>\xff</html>");
    if (key == "/embed-launch.html") return std::string("<html></html>");
    if (key == "/font/Inter,wght.ttf") return std::string("font");
    return std::nullopt;
  }
  std::vector<std::pair<std::string_view, std::string_view>> entries() const override { return {}; }
  std::vector<CspHashSource> csp_sources(std::string_view key) const override {
    std::vector<CspHashSource> sources{{CspHashSource::Kind::Script, "'sha256-global'"},
                                       {CspHashSource::Kind::Style, "'sha256-style'"}};
    if (key == "/index.html") sources.push_back({CspHashSource::Kind::Script, "'sha256-page'"});
    return sources;
  }
};

TEST(AppProtocolTest, ResolvesWithFallbacksAndExtendsThePolicy) {
  AppContext context = headless::test_context({window_config("main")});
  context.assets = std::make_unique<FakeAssets>();
  context.config.security.csp = "default-src 'self'; script-src 'unsafe-eval'; style-src 'self'";
  context.config.security.csp_exempt_directives = {"style-src"};
  auto harness = start({}, {}, std::move(context));
  ASSERT_TRUE(harness);
  auto fetch = [&](const std::string& url) { return harness->backend().fetch("main", url); };
  // script-src keeps its own value and gains 'self' and the script hashes in the order the
  // provider lists them. style-src is exempt and stays as configured, although the provider offers
  // a style hash, and default-src is not touched.
  const std::string index_policy =
      "default-src 'self'; script-src 'unsafe-eval' 'self' 'sha256-global' 'sha256-page'; "
      "style-src 'self'";
  // "/" gives the index page, and so does "/widget", for which there is no file; its query and
  // fragment play no part in the lookup. "/embed-launch" is found with ".html" added, and %2C is
  // decoded to the comma of the font's key. The byte \xff arrives as \xef\xbf\xbd, the UTF-8 form
  // of the replacement character.
  const std::pair<const char*, const char*> routes[] = {
      {"app://localhost/", "<html>\xef\xbf\xbd</html>"},
      {"app://localhost/widget?x=1#y", "<html>\xef\xbf\xbd</html>"},
      {"app://localhost/embed-launch", "<html></html>"},
      {"app://localhost/font/Inter%2Cwght.ttf", "font"},
  };
  for (const auto& [url, body] : routes) EXPECT_EQ(fetch(url).body, body) << url;
  ProtocolResponse index = fetch("app://localhost/index.html");
  EXPECT_EQ(*find_header(index.headers, "content-type"), "text/html");
  EXPECT_EQ(*find_header(index.headers, "content-security-policy"), index_policy);
  ProtocolResponse launch = fetch("app://localhost/embed-launch.html");
  EXPECT_EQ(*find_header(launch.headers, "content-security-policy"),
            "default-src 'self'; script-src 'unsafe-eval' 'self' 'sha256-global'; "
            "style-src 'self'");
  ProtocolResponse font = fetch("app://localhost/font/Inter%2Cwght.ttf");
  EXPECT_EQ(*find_header(font.headers, "content-type"), "font/ttf");
  // The font is served without a policy, and find_header gives null for a header that is absent.
  // The lines above dereference its result, so they count on the header being there.
  EXPECT_EQ(find_header(font.headers, "content-security-policy"), nullptr);
}

TEST(ScopeTest, PatternsAndRunTimeGrowth) {
  const std::tuple<const char*, const char*, bool> cases[] = {
      {"/data/app/**", "/data/app", true},     {"/data/app/**", "/data/app/a/b/c.txt", true},
      {"/data/app/**", "/data/apps/x", false}, {"/data/app", "/data/app/x", false},
      {"/data/*/x", "/data/a/x", true},        {"/data/*/x", "/data/a/b/x", false},
      {"/data/a\\*b", "/data/a*b", true},      {"/data/a\\*b", "/data/axb", false},
  };
  for (const auto& [pattern, path, expected] : cases) {
    EXPECT_EQ(path_pattern_matches(pattern, path), expected) << pattern << " " << path;
  }
  // A folder of its own: another run of this test may be going on at the same time.
  const std::filesystem::path dir = base::make_private_temp_dir("orvik-framework-scope-").value();
  std::filesystem::create_directories(dir / "app" / "EBWebView");
  // The first list allows, the second denies, and a denial wins: "app/EBWebView/Cookies" matches
  // both patterns and is refused.
  FsScope scope({(dir / "app/**").string()}, {(dir / "app/EBWebView/**").string()});
  EXPECT_TRUE(scope.is_allowed(dir / "app/notes.txt"));
  EXPECT_FALSE(scope.is_allowed(dir / "app/EBWebView/Cookies"));
  EXPECT_FALSE(scope.is_allowed(dir / "app/../secret"));  // ".." cannot climb out
  // The link lies inside the allowed folder but points to its parent, so "app/link/secret" is
  // really "secret" next to "app". The scope has to judge the resolved path, as the written one
  // matches the allowed pattern.
  std::filesystem::create_symlink(dir, dir / "app/link");
  EXPECT_FALSE(scope.is_allowed(dir / "app/link/secret"));  // nor a link
  EXPECT_FALSE(scope.is_allowed(dir / "recording.webm"));
  // Adds this one path to the running scope; the same question was answered with no just before.
  scope.allow_file(dir / "recording.webm");
  EXPECT_TRUE(scope.is_allowed(dir / "recording.webm"));
  // remove_all deletes the link itself and does not follow it, so the loop from "app/link" back to
  // dir does no harm.
  std::filesystem::remove_all(dir);
}

TEST(PathsTest, FoldersFollowTheEnvironment) {
  ::setenv("XDG_CONFIG_HOME", "/x/config", 1);
  ::setenv("XDG_DATA_HOME", "/x/data", 1);
  ::setenv("XDG_CACHE_HOME", "/x/cache", 1);
  // Built after the three variables are set. Each folder is the matching XDG base with the
  // identifier appended, so "/x/config" becomes "/x/config/com.example.app".
  PathResolver paths("com.example.app", {"/opt/app/orvik", "zandrel://a"});
  EXPECT_EQ(paths.app_config_dir().value(), "/x/config/com.example.app");
  EXPECT_EQ(paths.app_data_dir().value(), "/x/data/com.example.app");
  // Local data shares the folder of the normal data, and the logs lie in a subfolder of it.
  EXPECT_EQ(paths.app_local_data_dir().value(), "/x/data/com.example.app");
  EXPECT_EQ(paths.app_cache_dir().value(), "/x/cache/com.example.app");
  EXPECT_EQ(paths.app_log_dir().value(), "/x/data/com.example.app/logs");
  EXPECT_EQ(paths.expand_variables("$APPLOCALDATA/EBWebView/**").value(),
            "/x/data/com.example.app/EBWebView/**");
  EXPECT_EQ(paths.expand_variables("$APPCONFIG").value(), "/x/config/com.example.app");
  // The longer name is not read as $APPCONFIG followed by an X. An unknown variable is an error
  // and does not stay in the text, where it would become part of a path.
  EXPECT_FALSE(paths.expand_variables("$APPCONFIGX/a"));
  EXPECT_EQ(paths.args()[1], "zandrel://a");
  ::unsetenv("XDG_CONFIG_HOME");
  ::unsetenv("XDG_DATA_HOME");
  ::unsetenv("XDG_CACHE_HOME");
}

TEST(SemanticVersionTest, ParsesTheReleaseForm) {
  auto version = SemanticVersion::parse("4.3.61");
  ASSERT_TRUE(version);
  EXPECT_EQ(version->major, 4u);
  EXPECT_EQ(version->minor, 3u);
  EXPECT_EQ(version->patch, 61u);
  EXPECT_TRUE(version->pre_release.empty());
  // The part after "-" and the part after "+" are both kept, so the text comes back unchanged.
  EXPECT_EQ(SemanticVersion::parse("1.2.3-beta.1+b5")->to_string(), "1.2.3-beta.1+b5");
  // In turn: a missing third number, a leading zero, an empty pre-release part, a letter in place
  // of a number, and a fourth number.
  for (const char* bad : {"4.3", "04.3.1", "4.3.1-", "4.3.x", "4.3.1.2"}) {
    EXPECT_FALSE(SemanticVersion::parse(bad)) << bad;
  }
}

}  // namespace
}  // namespace orvik::framework::testing
