// The GTK backend with a real webview: one application under a virtual X server for the whole
// suite. Its page reports what it saw through a command of the test, so every check here is
// what the page itself observed.
#include <gio/gio.h>
#include <glib.h>
#include <gtest/gtest.h>
#include <gtk/gtk.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <memory>
#include <mutex>
#include <sstream>
#include <thread>

#include "base/crypto.hpp"
#include "base/json.hpp"
#include "base/text.hpp"
#include "desktop_peers.hpp"
#include "framework/app.hpp"
#include "framework/context.hpp"
#include "framework/gtk/gtk_backend.hpp"
#include "framework/invocation.hpp"
#include "framework/plugins/plugins.hpp"
#include "framework/program_name.hpp"
#include "framework/services.hpp"
#include "page_reports.hpp"

namespace orvik::framework::gtk {
namespace {

using namespace std::chrono_literals;
using testing::LoopbackPage;
using testing::PageReports;
using testing::VirtualDisplay;

// How long a check waits for the page; a bound on failure, never a pause.
constexpr auto PAGE_WAIT = 90s;

constexpr std::string_view HASHED_SCRIPT = "window.hashedRan = true;";

constexpr std::string_view INDEX_HTML = R"(<!doctype html>
<html><head><meta charset="utf-8"><title>gtk test</title>
<style>html,body{margin:0;height:100%;background:#2f8ee5}</style>
<script>window.hashedRan = true;</script>
<script>window.unhashedRan = true;</script>
<script src="/test.js" defer></script>
</head><body><iframe id="remote" style="width:10px;height:10px;border:0"></iframe></body></html>
)";

constexpr std::string_view TEST_JS = R"(
const bridge = window.__ORVIK__;
const report = (key, value) => bridge.invoke("report", { key, value });
report("csp", { hashed: !!window.hashedRan, unhashed: !!window.unhashedRan });
report("startVisibility", document.visibilityState);

const painted = () =>
  requestAnimationFrame(() => requestAnimationFrame(() => report("painted", true)));
if (document.visibilityState === "visible") painted();
else document.addEventListener("visibilitychange", painted, { once: true });

const port = new URLSearchParams(location.search).get("port");
window.addEventListener("message", (e) => {
  if (e.origin === "http://127.0.0.1:" + port) report("remote", e.data);
});
document.getElementById("remote").src = "http://127.0.0.1:" + port + "/remote.html";

const ticks = [];
const messages = [];
bridge
  .listen("tick", (e) => {
    ticks.push(e.payload);
    if (ticks.length === 20) report("ticks", ticks);
  })
  .then(() => {
    const channel = new bridge.Channel((m) => {
      messages.push(m);
      if (messages.length === 20) report("channel", messages);
    });
    return bridge.invoke("stream", { onEvent: channel, count: 20 });
  });

// The framework's plugins answer the page through the same bridge.
bridge
  .invoke("plugin:clipboard-manager|write_text", { text: "from the page" })
  .then(() => bridge.invoke("plugin:clipboard-manager|read_text", {}))
  .then((v) => report("clipboardRoundTrip", v), (e) => report("clipboardRoundTrip", { error: e }))
  // A picture on the clipboard, once the text has been read back from it.
  .then(() =>
    bridge.invoke("plugin:image|new", { rgba: [0, 255, 0, 255, 0, 0, 0, 0], width: 2, height: 1 }))
  .then((rid) =>
    bridge
      .invoke("plugin:image|size", { rid })
      .then((size) =>
        bridge.invoke("plugin:clipboard-manager|write_image", { image: rid }).then(() => size)))
  .then((v) => report("image", v), (e) => report("image", { error: e }));
bridge
  .invoke("plugin:deep-link|get_current", {})
  .then((v) => report("deepLink", v), (e) => report("deepLink", { error: e }));

bridge
  .invoke("greet", { name: "GTK" })
  .then((v) => report("greet", v), (e) => report("greet", { error: e }))
  .finally(() => bridge.emit("frontend-ready", null));
)";

// Served from the loopback address: a remote page in a frame of the application's page. It
// looks for the bridge and calls a command on the command channel by hand, claiming to be the
// application's page.
constexpr std::string_view REMOTE_HTML = R"(<!doctype html><html><body><script>
const result = { bridge: typeof window.__ORVIK__ };
fetch("ipc://localhost/greet?frame=" + encodeURIComponent("app://localhost/index.html"), {
  method: "POST",
  body: JSON.stringify({ name: "remote" }),
  headers: { "Content-Type": "text/plain" },
})
  .then((r) => r.text().then((t) => { result.status = r.status; result.body = t; }),
        (e) => { result.error = String(e); })
  .finally(() => parent.postMessage(result, "*"));
</script></body></html>)";

constexpr std::string_view COOKIE_HTML = R"(<!doctype html><html><body><script>
document.cookie = "orvik_kept=yes; max-age=86400; path=/";
</script></body></html>)";

class TestAssets final : public AssetProvider {
 public:
  std::optional<std::string> get(std::string_view key) const override {
    if (key == "/index.html") return std::string(INDEX_HTML);
    if (key == "/test.js") return std::string(TEST_JS);
    return std::nullopt;
  }
  std::vector<std::pair<std::string_view, std::string_view>> entries() const override { return {}; }
  std::vector<CspHashSource> csp_sources(std::string_view page_key) const override {
    if (page_key != "/index.html") return {};
    auto digest = base::sha256_raw(HASHED_SCRIPT);
    std::string raw(reinterpret_cast<const char*>(digest.data()), digest.size());
    return {
        CspHashSource{CspHashSource::Kind::Script, "'sha256-" + base::base64_encode(raw) + "'"}};
  }
};

// The application, its page's reports and what the commands saw.
class Session {
 public:
  static Session& get() {
    static Session session;
    return session;
  }

  bool start(std::string& error) {
    if (!display_.start(60000)) {
      error = "Xvfb did not start";
      return false;
    }
    setenv("DISPLAY", display_.name().c_str(), 1);
    if (!bus_.start(60000)) {
      error = "the private session bus did not start";
      return false;
    }
    // The desktop entries the program writes go to folders of the test's own.
    char home[] = "/tmp/orvik-xdg-XXXXXX";
    if (!mkdtemp(home)) {
      error = "no temporary folder";
      return false;
    }
    xdg_home_ = home;
    setenv("XDG_CONFIG_HOME", (xdg_home_ + "/config").c_str(), 1);
    setenv("XDG_DATA_HOME", (xdg_home_ + "/data").c_str(), 1);
    unsetenv("WAYLAND_DISPLAY");
    setenv("GDK_BACKEND", "x11", 1);
    setenv("NO_AT_BRIDGE", "1", 1);  // no accessibility bus to wait for
    set_program_name("orvik-gtk-test");
    remote_ = std::make_unique<LoopbackPage>(std::string(REMOTE_HTML));
    cookie_page_ = std::make_unique<LoopbackPage>(std::string(COOKIE_HTML));

    AppContext context;
    context.config.product_name = "Orvik";
    context.config.version = "4.3.61";
    context.config.identifier = "com.example.orvik-gtk-test";
    context.config.security.csp =
        "default-src 'self' ipc: http://ipc.localhost; connect-src 'self' ipc: "
        "http://ipc.localhost; script-src 'self'; style-src 'self' 'unsafe-inline'; "
        "frame-src 'self' http://127.0.0.1:*";
    WindowConfig main;
    main.label = "main";
    main.create = false;
    main.visible = false;
    main.decorations = false;
    main.width = 640;
    main.height = 480;
    main.url = "index.html?port=" + std::to_string(remote_->port());
    context.config.windows.push_back(main);
    // A page of its own origin, in a hidden window, that sets a lasting cookie.
    WindowConfig cookie = main;
    cookie.label = "cookie";
    cookie.url = "http://127.0.0.1:" + std::to_string(cookie_page_->port()) + "/";
    context.config.windows.push_back(cookie);
    context.assets = std::make_unique<TestAssets>();
    context.config.plugins["deep-link"] =
        Json{{"desktop", {{"schemes", Json::array({"zandrel"})}}}};
    context.package_info.name = "Orvik";
    context.package_info.version = SemanticVersion{4, 3, 61, {}, {}};

    GtkOptions options;
    options.data_directory = webview_data();
    Builder builder(std::make_unique<GtkBackend>(std::move(options)));
    builder.args({"/opt/orvik/orvik", "zandrel://open/started"});
    for (const char* name : {"clipboard-manager", "deep-link", "image"}) {
      builder.plugin(plugins::make_plugin(name, Json::object()));
    }
    builder.setup([this](AppHandle& app) -> tl::expected<void, std::string> {
      auto window = app.create_window(*app.config().find_window("main"));
      if (!window) return tl::unexpected(window.error());
      record("createdVisible", Json(window->is_visible().value_or(true)));
      auto cookie_window = app.create_window(*app.config().find_window("cookie"));
      if (!cookie_window) return tl::unexpected(cookie_window.error());
      window->listen("frontend-ready", [this, w = *window](const Event&) {
        (void)w.show();
        record("frontendReady", Json(true));
      });
      return {};
    });
    builder.invoke_handler([this](Invocation& inv) { return handle(inv); });
    auto built = builder.build(std::move(context));
    if (!built) {
      error = built.error();
      return false;
    }
    app_ = std::make_unique<App>(std::move(*built));
    loop_ = std::thread([this] { app_->run_return(); });
    return true;
  }

  void stop() {
    if (app_) app_->handle().exit(0);
    if (loop_.joinable()) loop_.join();
    app_.reset();
    if (!xdg_home_.empty()) {
      std::error_code ec;
      std::filesystem::remove_all(xdg_home_, ec);
    }
  }

  // The value the page (or a command) reported under `key`, once it is there.
  std::optional<Json> wait(const std::string& key) { return reports_.wait(key, PAGE_WAIT); }

  int remote_greets() {
    std::lock_guard lock(mu_);
    return remote_greets_;
  }

  AppHandle app() const { return app_->handle(); }
  const std::string& display() const { return display_.name(); }
  const testing::PrivateSessionBus& bus() const { return bus_; }
  const std::string& xdg_home() const { return xdg_home_; }
  std::filesystem::path webview_data() const {
    return std::filesystem::path(xdg_home_) / "webview";
  }

 private:
  void record(const std::string& key, Json value) { reports_.record(key, std::move(value)); }

  bool handle(Invocation& inv) {
    const Json& body = inv.json();
    if (inv.command() == "greet") {
      std::string name = body.value("name", "");
      if (name == "remote" || inv.origin() != Origin::Local) {
        std::lock_guard lock(mu_);
        ++remote_greets_;
      }
      record("greetWhileVisible", Json(inv.window().is_visible().value_or(true)));
      inv.resolve(Json("Hello, " + name + "!"));
      return true;
    }
    if (inv.command() == "report") {
      record(body.value("key", ""), body.value("value", Json()));
      inv.resolve(Json());
      return true;
    }
    if (inv.command() == "stream") {
      auto channel = inv.channel(body.value("onEvent", ""));
      if (!channel) {
        inv.reject_message(channel.error());
        return true;
      }
      int count = body.value("count", 0);
      AppHandle app = inv.app();
      // From a thread of its own, as the program's streaming commands do.
      std::thread([app, channel = *channel, count, inv] {
        for (int i = 0; i < count; ++i) {
          (void)app.emit("tick", Json(i));
          (void)channel.send(Json(i));
        }
        inv.resolve(Json("done"));
      }).detach();
      return true;
    }
    return false;
  }

  VirtualDisplay display_;
  testing::PrivateSessionBus bus_;
  std::string xdg_home_;
  std::unique_ptr<LoopbackPage> remote_;
  std::unique_ptr<LoopbackPage> cookie_page_;
  std::unique_ptr<App> app_;
  std::thread loop_;
  std::mutex mu_;
  PageReports reports_;
  int remote_greets_ = 0;
};

const auto* const environment =
    ::testing::AddGlobalTestEnvironment(new testing::SessionEnvironment<Session>);

// A program path with the characters a desktop entry gives meaning to comes back whole through
// GLib's reading of the entry: its key file, the %-codes and the argument quoting.
TEST(DesktopEntry, AnExecArgumentReadsBackAsThePathItNames) {
  for (const std::string path : {"/opt/plain/orvik", "/home/a b/\"q\"/$HOME/`id`/x",
                                 "/tmp/back\\slash/%u%%f", "/tmp/line\nName=evil/\ttab"}) {
    SCOPED_TRACE(path);
    const std::string entry =
        "[Desktop Entry]\nExec=" + orvik::base::desktop_exec_argument(path) + " %u\n";
    GKeyFile* file = g_key_file_new();
    ASSERT_TRUE(
        g_key_file_load_from_data(file, entry.c_str(), entry.size(), G_KEY_FILE_NONE, nullptr));
    gchar** keys = g_key_file_get_keys(file, "Desktop Entry", nullptr, nullptr);
    EXPECT_EQ(g_strv_length(keys), 1u);  // nothing else became a key
    g_strfreev(keys);
    gchar* exec = g_key_file_get_string(file, "Desktop Entry", "Exec", nullptr);
    ASSERT_NE(exec, nullptr);
    std::string line = exec;
    g_free(exec);
    g_key_file_free(file);
    // GIO's field codes: %% is a %, %u the address (none here).
    std::string expanded;
    for (std::size_t i = 0; i < line.size(); ++i) {
      if (line[i] == '%' && i + 1 < line.size()) {
        if (line[++i] == '%') expanded += '%';
      } else {
        expanded += line[i];
      }
    }
    gint argc = 0;
    gchar** argv = nullptr;
    ASSERT_TRUE(g_shell_parse_argv(expanded.c_str(), &argc, &argv, nullptr)) << expanded;
    ASSERT_EQ(argc, 1);
    EXPECT_EQ(std::string(argv[0]), path);
    g_strfreev(argv);
  }
}

TEST(GtkBackend, MainWindowStartsHiddenAndShowsOnFrontendReady) {
  Session& s = Session::get();
  EXPECT_EQ(s.wait("createdVisible"), Json(false));
  EXPECT_EQ(s.wait("startVisibility"), Json("hidden"));
  EXPECT_EQ(s.wait("greetWhileVisible"), Json(false));
  ASSERT_EQ(s.wait("frontendReady"), Json(true));
  auto window = s.app().get_window("main");
  ASSERT_TRUE(window);
  EXPECT_EQ(window->is_visible().value_or(false), true);
  auto size = window->inner_size();
  ASSERT_TRUE(size);
  EXPECT_EQ(*size, (PhysicalSize{640, 480}));
  auto monitors = s.app().available_monitors();
  ASSERT_TRUE(monitors && !monitors->empty());
  EXPECT_EQ(monitors->front().size, (PhysicalSize{1280, 800}));
  // The desktop groups the windows under the program's own name.
  ASSERT_NE(g_get_prgname(), nullptr);
  EXPECT_STREQ(g_get_prgname(), "orvik-gtk-test");
}

TEST(GtkBackend, PageInvokesCommandAndGetsTheAnswer) {
  EXPECT_EQ(Session::get().wait("greet"), Json("Hello, GTK!"));
}

TEST(GtkBackend, PageCallsTheFrameworksPlugins) {
  Session& s = Session::get();
  EXPECT_EQ(s.wait("clipboardRoundTrip"), Json("from the page"));
  EXPECT_EQ(s.wait("deepLink"), Json::array({"zandrel://open/started"}));
  EXPECT_EQ(s.wait("image"), (Json{{"width", 2}, {"height", 1}}));
}

TEST(GtkBackend, PolicyRunsTheHashedInlineScriptOnly) {
  auto csp = Session::get().wait("csp");
  ASSERT_TRUE(csp);
  EXPECT_EQ(*csp, (Json{{"hashed", true}, {"unhashed", false}}));
}

TEST(GtkBackend, RemoteFrameHasNoBridgeAndCannotInvoke) {
  Session& s = Session::get();
  auto remote = s.wait("remote");
  ASSERT_TRUE(remote);
  EXPECT_EQ(remote->value("bridge", ""), "undefined");
  // The call reaches the program with the frame's own origin and is refused there.
  EXPECT_EQ(remote->value("status", 0), 400) << *remote;
  EXPECT_EQ(remote->value("body", ""), "\"Command greet not allowed by ACL\"") << *remote;
  EXPECT_EQ(s.remote_greets(), 0);
}

// Cookies outlive the run: a lasting one is written to the file "cookies" of the data folder.
TEST(GtkBackend, CookiesAreKeptInTheDataFolder) {
  Session& s = Session::get();
  const auto file = s.webview_data() / "cookies";
  std::string kept;
  const auto until = std::chrono::steady_clock::now() + PAGE_WAIT;
  while (kept.find("orvik_kept") == std::string::npos && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(50ms);
    std::ifstream in(file, std::ios::binary);
    kept.assign(std::istreambuf_iterator<char>(in), {});
  }
  EXPECT_NE(kept.find("orvik_kept"), std::string::npos) << file;
}

TEST(GtkBackend, EventsAndChannelMessagesArriveInOrder) {
  Session& s = Session::get();
  Json expected = Json::array();
  for (int i = 0; i < 20; ++i) expected.push_back(i);
  EXPECT_EQ(s.wait("ticks"), expected);
  EXPECT_EQ(s.wait("channel"), expected);
}

TEST(GtkBackend, ScreenshotShowsThePage) {
  Session& s = Session::get();
  ASSERT_EQ(s.wait("painted"), Json(true));
  // The engine hands its frame to the X server a little after the page has drawn it: look again
  // until the page shows, within the page bound.
  const std::size_t window_pixels = 640u * 480u;
  std::optional<testing::Screenshot> shot;
  std::size_t blue = 0;
  auto deadline = std::chrono::steady_clock::now() + PAGE_WAIT;
  do {
    shot = testing::take_screenshot(s.display());
    ASSERT_TRUE(shot);
    blue = shot->count_near(0x2f, 0x8e, 0xe5, 8);
  } while (blue < window_pixels * 9 / 10 && std::chrono::steady_clock::now() < deadline);
  EXPECT_EQ(shot->width, 1280);
  // The page's blue fills most of the 640 x 480 window; the rest of the screen is not blue.
  EXPECT_GT(blue, window_pixels * 9 / 10);
  EXPECT_LT(blue, static_cast<std::size_t>(shot->width) * shot->height / 2);
}

}  // namespace
}  // namespace orvik::framework::gtk

namespace orvik::framework::gtk {
namespace {

// The daemon takes its name on the bus shortly after it starts.
tl::expected<void, std::string> show_once_the_daemon_is_up(Session& s,
                                                           const Notification& notification) {
  tl::expected<void, std::string> shown = tl::unexpected(std::string("not tried"));
  const auto until = std::chrono::steady_clock::now() + PAGE_WAIT;
  while (!shown && std::chrono::steady_clock::now() < until) {
    shown = s.app().notification().show(notification);
    if (!shown) std::this_thread::sleep_for(50ms);
  }
  return shown;
}

// The notification goes to the desktop's notification daemon over the session bus.
TEST(GtkBackend, NotificationReachesTheSessionsNotificationDaemon) {
  Session& s = Session::get();
  Notification notification;
  notification.title = "Incoming call";
  notification.body = "from the front desk";
  auto shown = show_once_the_daemon_is_up(s, notification);
  ASSERT_TRUE(shown) << shown.error();
  const std::string log = s.bus().notification_log();
  EXPECT_NE(log.find(" Notify \""), std::string::npos) << log;
  EXPECT_NE(log.find(" 0 \"\" \"Incoming call\" \"from the front desk\" [] "), std::string::npos)
      << log;
}

// A clickable notification offers the default action; the daemon's ActionInvoked for it runs
// the click, once, and a click on another notification runs nothing.
TEST(GtkBackend, AClickOnANotificationReachesItsHandler) {
  Session& s = Session::get();
  auto clicks = std::make_shared<std::atomic<int>>(0);
  Notification notification;
  notification.title = "Routed";
  notification.body = "click me";
  notification.image = "/tmp/sender.png";
  notification.on_activate = [clicks] { ++*clicks; };
  auto shown = show_once_the_daemon_is_up(s, notification);
  ASSERT_TRUE(shown) << shown.error();
  const std::string log = s.bus().notification_log();
  EXPECT_NE(log.find("\"Routed\" \"click me\" [\"default\", \"Apri\"]"), std::string::npos) << log;
  EXPECT_NE(log.find("/tmp/sender.png"), std::string::npos) << log;

  // The mock daemon numbers its notifications; the test does not know which number this one got,
  // so it clicks each of the first ones.
  GError* error = nullptr;
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
  ASSERT_NE(bus, nullptr);
  for (guint32 id = 1; id <= 40; ++id) {
    GVariantBuilder args;
    g_variant_builder_init(&args, G_VARIANT_TYPE("av"));
    g_variant_builder_add(&args, "v", g_variant_new_uint32(id));
    g_variant_builder_add(&args, "v", g_variant_new_string("default"));
    GVariant* reply = g_dbus_connection_call_sync(
        bus, "org.freedesktop.Notifications", "/org/freedesktop/Notifications",
        "org.freedesktop.DBus.Mock", "EmitSignal",
        g_variant_new("(sssav)", "org.freedesktop.Notifications", "ActionInvoked", "us", &args),
        nullptr, G_DBUS_CALL_FLAGS_NONE, 30000, nullptr, &error);
    ASSERT_NE(reply, nullptr) << error->message;
    g_variant_unref(reply);
  }
  g_object_unref(bus);
  const auto deadline = std::chrono::steady_clock::now() + PAGE_WAIT;
  while (clicks->load() == 0 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(20ms);
  }
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(clicks->load(), 1);
}

}  // namespace
}  // namespace orvik::framework::gtk

namespace orvik::framework::gtk {
namespace {

// Autostart is a desktop entry in the user's autostart folder that starts this program.
TEST(GtkBackend, AutostartWritesAndRemovesTheUsersAutostartEntry) {
  Session& s = Session::get();
  Autostart& autostart = s.app().autostart();
  const std::filesystem::path entry =
      std::filesystem::path(s.xdg_home()) / "config/autostart/orvik-gtk-test.desktop";
  EXPECT_EQ(autostart.is_enabled(), false);
  ASSERT_TRUE(autostart.enable());
  EXPECT_EQ(autostart.is_enabled(), true);
  std::ifstream file(entry);
  const std::string text(std::istreambuf_iterator<char>(file), {});
  const std::string exec =
      "\nExec=\"" + std::filesystem::read_symlink("/proc/self/exe").string() + "\"\n";
  EXPECT_NE(text.find("[Desktop Entry]\nType=Application\n"), std::string::npos) << text;
  EXPECT_NE(text.find(exec), std::string::npos) << text;
  ASSERT_TRUE(autostart.disable());
  EXPECT_FALSE(std::filesystem::exists(entry));
  EXPECT_EQ(autostart.is_enabled(), false);
}

}  // namespace
}  // namespace orvik::framework::gtk

namespace orvik::framework::gtk {
namespace {

std::string read_text(const std::filesystem::path& path) {
  std::ifstream file(path);
  return std::string(std::istreambuf_iterator<char>(file), {});
}

void write_file(const std::filesystem::path& path, const std::string& text) {
  std::filesystem::create_directories(path.parent_path());
  std::ofstream(path) << text;
}

// What the desktop's own tool reads as the handler of a MIME type, under the test's folders.
std::string xdg_mime_default(const Session& s, const std::string& type) {
  const std::string command = "env -u XDG_CURRENT_DESKTOP -u DESKTOP_SESSION XDG_CONFIG_HOME='" +
                              s.xdg_home() + "/config' XDG_DATA_HOME='" + s.xdg_home() +
                              "/data' xdg-mime query default " + type + " 2>&1";
  std::string out;
  if (FILE* pipe = ::popen(command.c_str(), "r")) {
    char buffer[512];
    while (std::fgets(buffer, sizeof buffer, pipe)) out += buffer;
    ::pclose(pipe);
  }
  while (!out.empty() && out.back() == '\n') out.pop_back();
  return out;
}

// The scheme's desktop entry starts this program with the link, and the desktop names it the
// scheme's handler.
TEST(GtkBackend, DeepLinkSchemeIsRegisteredAsTheUsersSchemeHandler) {
  Session& s = Session::get();
  ASSERT_TRUE(s.app().deep_link().register_scheme("zandrel"));
  const std::filesystem::path entry = std::filesystem::path(s.xdg_home()) /
                                      "data/applications/orvik-gtk-test-zandrel-handler.desktop";
  const std::string text = read_text(entry);
  const std::string exec =
      "\nExec=\"" + std::filesystem::read_symlink("/proc/self/exe").string() + "\" %u\n";
  EXPECT_NE(text.find(exec), std::string::npos) << text;
  EXPECT_NE(text.find("\nMimeType=x-scheme-handler/zandrel;\n"), std::string::npos) << text;
  EXPECT_EQ(xdg_mime_default(s, "x-scheme-handler/zandrel"),
            "orvik-gtk-test-zandrel-handler.desktop");
  // Registering again at the next start changes nothing.
  ASSERT_TRUE(s.app().deep_link().register_scheme("zandrel"));
  EXPECT_EQ(xdg_mime_default(s, "x-scheme-handler/zandrel"),
            "orvik-gtk-test-zandrel-handler.desktop");
}

// open_url hands a link of a sibling's scheme to the application the user's MIME list names.
TEST(GtkBackend, OpenerStartsTheHandlerThatMimeappsListNames) {
  Session& s = Session::get();
  const std::filesystem::path home(s.xdg_home());
  const std::filesystem::path script = home / "fake-handler.sh";
  write_file(script, "#!/bin/sh\nprintf '%s' \"$1\" > \"$0.opened\"\n");
  std::filesystem::permissions(script, std::filesystem::perms::owner_all);
  write_file(home / "data/applications/fake-quessa.desktop",
             "[Desktop Entry]\nType=Application\nName=Fake Quessa\nExec=" + script.string() +
                 " %u\nMimeType=x-scheme-handler/zandrel-quessa;\n");
  write_file(home / "config/mimeapps.list",
             read_text(home / "config/mimeapps.list") +
                 "\n[Default Applications]\nx-scheme-handler/zandrel-quessa=fake-quessa.desktop\n");
  // The desktop's index of applications notices new entries a moment after they appear.
  const std::string link = "zandrel-quessa://join/42?x=1";
  tl::expected<void, std::string> opened = tl::unexpected(std::string("not tried"));
  const auto until = std::chrono::steady_clock::now() + PAGE_WAIT;
  while (!opened && std::chrono::steady_clock::now() < until) {
    opened = s.app().opener().open_url(link, std::nullopt);
    if (!opened) std::this_thread::sleep_for(100ms);
  }
  ASSERT_TRUE(opened) << opened.error();
  const std::filesystem::path marker = script.string() + ".opened";
  const auto deadline = std::chrono::steady_clock::now() + PAGE_WAIT;
  while (read_text(marker) != link && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(20ms);
  }
  EXPECT_EQ(read_text(marker), link);
}

// The program restarts itself in place; the web engine's helpers of the image before end with
// it and are reaped by the new one as they end, not left as zombies, while a child started
// before them still runs.
TEST(GtkBackend, ARestartReapsTheWebEnginesHelpersOfTheImageBefore) {
  Session& s = Session::get();
  const std::filesystem::path result = std::filesystem::path(s.xdg_home()) / "restart-probe";
  const std::string command = std::string(ORVIK_RESTART_PROBE) + " '" + result.string() + "'";
  ASSERT_EQ(std::system(command.c_str()), 0);
  std::istringstream lines(read_text(result));
  std::vector<std::string> read;
  for (std::string line; std::getline(lines, line);) read.push_back(line);
  ASSERT_EQ(read.size(), 3u) << read_text(result);
  EXPECT_TRUE(read[0].starts_with("holder ")) << read[0];
  EXPECT_TRUE(read[1].starts_with("helpers ")) << read[1];
  EXPECT_EQ(read[2], "reaped") << read[1];
}

// The clipboard: an image the program puts there reads back as that image, and a file manager's
// copy (text/uri-list) reads as its local files.
TEST(GtkBackend, ClipboardCarriesImagesAndFileLists) {
  Session& s = Session::get();
  // The page's own uses of the clipboard are over before this one starts.
  ASSERT_TRUE(s.wait("image"));
  Image image;
  image.width = 2;
  image.height = 1;
  image.rgba = {255, 0, 0, 255, 0, 0, 255, 255};
  ASSERT_TRUE(s.app().clipboard().write_image(image));
  // Tasks on the loop hold what they fill: one may still run after a check gave up.
  struct ReadBack {
    std::mutex mu;
    std::vector<int> values;
  };
  auto read_back = std::make_shared<ReadBack>();
  ASSERT_TRUE(s.app().run_on_main_thread([read_back] {
    GdkPixbuf* pixbuf = gtk_clipboard_wait_for_image(gtk_clipboard_get(GDK_SELECTION_CLIPBOARD));
    if (!pixbuf) return;
    const guchar* pixels = gdk_pixbuf_get_pixels(pixbuf);
    const int channels = gdk_pixbuf_get_n_channels(pixbuf);
    std::lock_guard lock(read_back->mu);
    read_back->values = {gdk_pixbuf_get_width(pixbuf), gdk_pixbuf_get_height(pixbuf), pixels[0],
                         pixels[channels + 2]};
    g_object_unref(pixbuf);
  }));
  auto values = [&] {
    std::lock_guard lock(read_back->mu);
    return read_back->values;
  };
  const auto deadline = std::chrono::steady_clock::now() + PAGE_WAIT;
  while (values().empty() && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(20ms);
  }
  EXPECT_EQ(values(), (std::vector<int>{2, 1, 255, 255}));

  static const char* const uris =
      "file:///tmp/a%20b.txt\r\nhttps://example.com/x\r\nfile:///var/log/\r\n";
  ASSERT_TRUE(s.app().run_on_main_thread([] {
    static const GtkTargetEntry target = {const_cast<gchar*>("text/uri-list"), 0, 0};
    gtk_clipboard_set_with_data(
        gtk_clipboard_get(GDK_SELECTION_CLIPBOARD), &target, 1,
        [](GtkClipboard*, GtkSelectionData* data, guint, gpointer) {
          gtk_selection_data_set(data, gdk_atom_intern_static_string("text/uri-list"), 8,
                                 reinterpret_cast<const guchar*>(uris), std::strlen(uris));
        },
        nullptr, nullptr);
  }));
  auto files = s.app().clipboard().read_file_list();
  ASSERT_TRUE(files) << files.error();
  EXPECT_EQ(*files, (std::vector<std::filesystem::path>{"/tmp/a b.txt", "/var/log/"}));
}

// What a test saw on the open file chooser; filled on the loop, where a task may still run after
// the test stopped looking.
struct ChooserSeen {
  std::mutex mu;
  std::string title;
  std::string filter;
  bool accepted = false;
};

// Answers the dialog that `open` shows, from the loop: `choose` selects on the dialog and says
// whether the choice holds yet (the folder loads in the background); once it does, the dialog
// is accepted. A dialog that never got there is cancelled, so that `open` returns.
std::optional<std::vector<std::filesystem::path>> answer_chooser(
    Session& s, const FileDialogOptions& options, std::shared_ptr<ChooserSeen> seen,
    std::function<bool(GtkFileChooser*)> choose) {
  std::optional<std::vector<std::filesystem::path>> picked;
  std::thread chooser([&] { picked = s.app().dialog().open(options); });
  auto accepted = [&] {
    std::lock_guard lock(seen->mu);
    return seen->accepted;
  };
  const auto deadline = std::chrono::steady_clock::now() + PAGE_WAIT;
  while (!accepted() && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(50ms);
    (void)s.app().run_on_main_thread([seen, choose] {
      std::lock_guard lock(seen->mu);
      if (seen->accepted) return;
      GList* windows = gtk_window_list_toplevels();
      for (GList* it = windows; it; it = it->next) {
        if (!GTK_IS_FILE_CHOOSER_DIALOG(it->data)) continue;
        GtkFileChooser* dialog = GTK_FILE_CHOOSER(it->data);
        seen->title = gtk_window_get_title(GTK_WINDOW(it->data));
        if (GtkFileFilter* filter = gtk_file_chooser_get_filter(dialog)) {
          seen->filter = gtk_file_filter_get_name(filter);
        }
        if (choose(dialog)) {
          seen->accepted = true;
          gtk_dialog_response(GTK_DIALOG(it->data), GTK_RESPONSE_ACCEPT);
          break;
        }
      }
      g_list_free(windows);
    });
  }
  if (!accepted()) {
    (void)s.app().run_on_main_thread([] {
      GList* windows = gtk_window_list_toplevels();
      for (GList* it = windows; it; it = it->next) {
        if (GTK_IS_FILE_CHOOSER_DIALOG(it->data)) {
          gtk_dialog_response(GTK_DIALOG(it->data), GTK_RESPONSE_CANCEL);
        }
      }
      g_list_free(windows);
    });
  }
  chooser.join();
  return picked;
}

// The names the dialog holds selected now.
std::vector<std::string> selected_names(GtkFileChooser* dialog) {
  std::vector<std::string> names;
  GSList* files = gtk_file_chooser_get_filenames(dialog);
  for (GSList* it = files; it; it = it->next) {
    names.emplace_back(static_cast<char*>(it->data));
    g_free(it->data);
  }
  g_slist_free(files);
  return names;
}

// The file chooser offers the page's title and filters, starts in its folder, and answers the
// file the user accepted (here chosen and accepted on the dialog itself).
TEST(GtkBackend, FileChooserAnswersTheAcceptedFiles) {
  Session& s = Session::get();
  const std::filesystem::path folder = std::filesystem::path(s.xdg_home()) / "chooser";
  write_file(folder / "one.txt", "1");
  write_file(folder / "two.txt", "2");
  FileDialogOptions options;
  options.title = "Pick reports";
  options.default_path = folder;
  options.filters = {FileFilter{"Text", {"txt"}}};
  auto seen = std::make_shared<ChooserSeen>();
  const std::string two = (folder / "two.txt").string();
  auto picked = answer_chooser(s, options, seen, [two](GtkFileChooser* dialog) {
    gtk_file_chooser_select_filename(dialog, two.c_str());
    // Once the folder has loaded, the choice holds.
    return selected_names(dialog) == std::vector<std::string>{two};
  });
  {
    std::lock_guard lock(seen->mu);
    ASSERT_TRUE(seen->accepted);
    EXPECT_EQ(seen->title, "Pick reports");
    EXPECT_EQ(seen->filter, "Text");
  }
  EXPECT_EQ(picked, (std::vector<std::filesystem::path>{folder / "two.txt"}));
}

// With `multiple`, every file the user selected comes back. (GTK's select_filename moves the
// list's cursor, which leaves only that row selected, so the user's multiple choice is made
// here with select_all, which only a chooser in multiple mode honours.)
TEST(GtkBackend, FileChooserWithMultipleAnswersEverySelectedFile) {
  Session& s = Session::get();
  const std::filesystem::path folder = std::filesystem::path(s.xdg_home()) / "chooser-many";
  write_file(folder / "a.txt", "1");
  write_file(folder / "b.txt", "2");
  FileDialogOptions options;
  options.title = "Pick several";
  options.default_path = folder;
  options.multiple = true;
  auto seen = std::make_shared<ChooserSeen>();
  const std::vector<std::string> both = {(folder / "a.txt").string(), (folder / "b.txt").string()};
  auto picked = answer_chooser(s, options, seen, [both](GtkFileChooser* dialog) {
    if (!gtk_file_chooser_get_select_multiple(dialog)) return false;
    gtk_file_chooser_select_all(dialog);
    std::vector<std::string> names = selected_names(dialog);
    std::sort(names.begin(), names.end());
    return names == both;
  });
  {
    std::lock_guard lock(seen->mu);
    ASSERT_TRUE(seen->accepted);
  }
  ASSERT_TRUE(picked);
  std::vector<std::filesystem::path> sorted = *picked;
  std::sort(sorted.begin(), sorted.end());
  EXPECT_EQ(sorted, (std::vector<std::filesystem::path>{both[0], both[1]}));
}

}  // namespace
}  // namespace orvik::framework::gtk
