// The embedded-links frame bridge in a real webview: the application's page hosts an embedded
// application from one loopback origin, which frames a page of a second origin. Clicks and
// right-clicks are real X input; what the host page hears, and what the webview downloads, is
// reported back through a command of the test.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <mutex>
#include <thread>

#include "base/fs.hpp"
#include "base/json.hpp"
#include "desktop_peers.hpp"
#include "framework/app.hpp"
#include "framework/context.hpp"
#include "framework/gtk/gtk_backend.hpp"
#include "framework/invocation.hpp"
#include "framework/program_name.hpp"
#include "page_reports.hpp"
#include "shell/embedded_links.hpp"
#include "shell/webview_policy.hpp"

namespace orvik::shell {
namespace {

using namespace std::chrono_literals;
using base::Json;
using framework::gtk::testing::StaticSite;
using framework::gtk::testing::VirtualDisplay;

// A bound on failure, never a pause.
constexpr auto PAGE_WAIT = 30s;

// The frontend's part, as a host page does it: answer hello with enable (to the frame's origin
// only), and report every message of the frame and every finished download.
constexpr std::string_view HOST_HTML = R"(<!doctype html>
<html><head><meta charset="utf-8"><title>host</title>
<style>html,body{margin:0}iframe{position:absolute;left:0;top:0;width:700px;height:500px;border:0}</style>
</head><body><iframe id="app"></iframe><script src="/host.js"></script></body></html>
)";

// Ports of the two sites come in as `a` and `b` of the query. The listener drops anything not sent
// by the embedded frame itself from its own origin, so a message of the nested page only counts
// once the application has passed it on. `heard` and `downloads` are reported whole after each
// addition, so a single report shows everything up to then. The frame gets its address only after
// `listen` has resolved; otherwise a file saved early could finish before anyone listens.
constexpr std::string_view HOST_JS = R"(
const bridge = window.__ORVIK__;
const report = (key, value) => bridge.invoke("report", { key, value });
const query = new URLSearchParams(location.search);
const appOrigin = "http://127.0.0.1:" + query.get("a");
const frame = document.getElementById("app");
report("topLevelOpenIsNative", String(window.open).includes("[native code]"));
// Never answered: WebKit aborts when the window goes while its page has no request pending.
bridge.invoke("hold");
const heard = [];
window.addEventListener("message", (e) => {
  if (e.source !== frame.contentWindow || e.origin !== appOrigin) return;
  const data = e.data || {};
  if (data.type === "embedded-links:hello") {
    frame.contentWindow.postMessage({ type: "embedded-links:enable" }, appOrigin);
    return;
  }
  heard.push(data);
  report("heard", heard);
});
const downloads = [];
bridge
  .listen("webview-download-finished", (e) => {
    downloads.push(e.payload);
    report("downloads", downloads);
  })
  .then(() => {
    frame.src = appOrigin + "/app.html?b=" + query.get("b");
  });
)";

// The embedded application (first origin). It saves a file it built, tries the command channel
// by hand, and frames a page of the second origin at (300, 200).
constexpr std::string_view APP_HTML = R"(<!doctype html>
<html><head><meta charset="utf-8"><title>Q3: sales/costs</title>
<style>
html,body{margin:0;width:700px;height:500px;font:16px sans-serif}
a,p,iframe{position:absolute;margin:0}
#external{left:10px;top:10px;width:200px;height:30px;display:block;background:#ddd}
#top{left:10px;top:60px;width:200px;height:30px;display:block;background:#ddd}
#plain{left:10px;top:120px;width:200px;height:30px}
#nested{left:300px;top:200px;width:300px;height:200px;border:0}
</style></head><body>
<a id="external">external</a>
<a id="top" target="_top">top</a>
<p id="plain">plain text</p>
<iframe id="nested"></iframe>
<script>
const other = "http://127.0.0.2:" + new URLSearchParams(location.search).get("b");
document.getElementById("external").href = other + "/elsewhere.html";
document.getElementById("top").href = location.origin + "/app.html#replaced";
document.getElementById("nested").src = other + "/nested.html";
const tell = (message) => parent.postMessage(message, "*");
const nested = document.getElementById("nested");
window.addEventListener("message", (e) => {
  if (e.source === nested.contentWindow && e.data && e.data.type === "test:nested-open") tell(e.data);
});
let started = false;
window.addEventListener("message", (e) => {
  if (e.source !== parent || !e.data || e.data.type !== "embedded-links:enable" || started) return;
  started = true;
  // An export clicks its own link from script.
  const link = document.createElement("a");
  link.href = URL.createObjectURL(new Blob(["month,sales\n7,1200\n"], { type: "text/csv" }));
  link.target = "_blank";
  document.body.appendChild(link);
  link.click();
  const result = { bridge: typeof window.__ORVIK__ };
  fetch("ipc://localhost/greet?frame=" + encodeURIComponent("app://localhost/index.html"), {
    method: "POST",
    body: JSON.stringify({ name: "embedded" }),
    headers: { "Content-Type": "text/plain" },
  })
    .then((r) => r.text().then((t) => { result.status = r.status; result.body = t; }),
          (err) => { result.error = String(err); })
    .finally(() => tell({ type: "test:invoke", result, ready: true }));
});
</script></body></html>
)";

// The second origin, framed by the embedded application: a script opens a data: address in a new
// window, which must be saved instead.
constexpr std::string_view NESTED_HTML = R"(<!doctype html>
<html><head><meta charset="utf-8"><title>Nested list</title>
<style>html,body{margin:0;width:300px;height:200px;font:16px sans-serif}</style>
</head><body><p>nested text</p><script>
window.addEventListener("load", () => {
  const opened = window.open("data:text/csv,name%0Anested", "_blank");
  parent.postMessage({ type: "test:nested-open", gotWindow: opened !== null }, "*");
});
</script></body></html>
)";

class TestAssets final : public framework::AssetProvider {
 public:
  // The match is exact: a key needs its leading slash and must come without the query that the
  // window's address carries. Any other path gives nullopt.
  std::optional<std::string> get(std::string_view key) const override {
    if (key == "/index.html") return std::string(HOST_HTML);
    if (key == "/host.js") return std::string(HOST_JS);
    return std::nullopt;
  }
  std::vector<std::pair<std::string_view, std::string_view>> entries() const override { return {}; }
  std::vector<framework::CspHashSource> csp_sources(std::string_view) const override { return {}; }
};

// Missing parent folders are made first. The stream is a temporary that closes at the end of its
// statement, so the text is written out before the caller goes on.
void write_file(const std::filesystem::path& path, std::string_view text) {
  std::filesystem::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << text;
}

// One display, two web servers and one running program, shared by all the tests here. The page is
// not reloaded between tests and its lists only grow, so a count of messages covers the whole
// session, not just the current test.
class Session {
 public:
  static Session& get() {
    static Session session;
    return session;
  }

  // The order matters: the display, home and folders exist before the backend is built, and the
  // servers run before the window is configured because its address holds their ports. On failure
  // `error` is filled and false returned; stop() copes with a start that got only part of the way.
  bool start(std::string& error) {
    auto root = base::make_private_temp_dir("orvik-embedded-links-");
    if (!root) {
      error = root.error();
      return false;
    }
    // Stored before any later step can fail, so that stop() can remove the folder in those cases
    // too.
    root_ = *root;
    if (!display_.start(60000)) {
      error = "Xvfb did not start";
      return false;
    }
    framework::gtk::testing::use_display_and_home(display_.name(), root_);
    downloads_ = root_ / "home" / "Downloads";
    std::filesystem::create_directories(downloads_);
    // GLib looks up the download folder in this file and keeps the answer, so it is written before
    // the program starts. `$HOME` has to be `home` under root_ for the entry to name the same
    // folder as downloads_.
    write_file(root_ / "config" / "user-dirs.dirs", "XDG_DOWNLOAD_DIR=\"$HOME/Downloads\"\n");
    write_file(root_ / "site-a" / "app.html", APP_HTML);
    write_file(root_ / "site-b" / "nested.html", NESTED_HTML);
    write_file(root_ / "site-b" / "elsewhere.html", "<!doctype html><p>elsewhere</p>");
    if (!site_a_.start("127.0.0.1", (root_ / "site-a").string(), 60000) ||
        !site_b_.start("127.0.0.2", (root_ / "site-b").string(), 60000)) {
      error = "the loopback web servers did not start";
      return false;
    }
    framework::set_program_name("orvik-embedded-links-test");

    framework::AppContext context;
    context.config.product_name = "Orvik";
    context.config.version = "4.3.61";
    context.config.identifier = "com.example.orvik-embedded-links-test";
    framework::WindowConfig main;
    main.label = "main";
    // Not created from the configuration: the setup step below creates it, because the webview
    // policy handlers have to be passed along.
    main.create = false;
    main.visible = true;
    main.decorations = false;
    main.x = 0;
    main.y = 0;
    // The same size as the host page's iframe, which sits at the top left. A point of the window's
    // page is therefore the same point in the embedded application.
    main.width = 700;
    main.height = 500;
    // The page is a path of the application's content: the origins go as their ports.
    main.url =
        "index.html?a=" + std::to_string(site_a_.port()) + "&b=" + std::to_string(site_b_.port());
    context.config.windows.push_back(main);
    context.assets = std::make_unique<TestAssets>();
    context.package_info.name = "Orvik";
    context.package_info.version = framework::SemanticVersion{4, 3, 61, {}, {}};

    framework::Builder builder(std::make_unique<framework::gtk::GtkBackend>());
    builder.args({"/opt/orvik/orvik"});
    builder.plugin(embedded_links_plugin());
    builder.setup([](framework::AppHandle& app) -> tl::expected<void, std::string> {
      // Finds the entry by the label given above, so the two must stay equal. A window that cannot
      // be created turns into an error of the setup step.
      auto window = app.create_window(*app.config().find_window("main"), webview_policy_handlers());
      if (!window) return tl::unexpected(window.error());
      return {};
    });
    builder.invoke_handler([this](framework::Invocation& inv) { return handle(inv); });
    auto built = builder.build(std::move(context));
    if (!built) {
      error = built.error();
      return false;
    }
    app_ = std::make_unique<framework::App>(std::move(*built));
    // The loop has a thread of its own so that the tests can block while the page works. app_ must
    // be set before this thread starts and stay set until it is joined, since the lambda reads it.
    loop_ = std::thread([this] { app_->run_return(); });
    return true;
  }

  // Exit is requested first, or the join would wait for a loop that nobody ends; the program is
  // destroyed only after its loop has returned. The folder goes last, once nothing uses it. After
  // a failed start, the checks skip whatever was not reached.
  void stop() {
    if (app_) app_->handle().exit(0);
    if (loop_.joinable()) loop_.join();
    app_.reset();
    std::error_code ec;
    if (!root_.empty()) std::filesystem::remove_all(root_, ec);
  }

  // The report under `key` once `done` holds for it.
  std::optional<Json> wait(const std::string& key,
                           const std::function<bool(const Json&)>& done = {}) {
    return reports_.wait(key, PAGE_WAIT, done);
  }

  // The first message the host heard of that type, once it has.
  std::optional<Json> heard(const std::string& type) {
    // The predicate copies the match out as it searches, so the result of wait() is not needed:
    // `found` stays empty if no such message came in time. With several of one type, the earliest
    // is returned, even when later ones have arrived.
    std::optional<Json> found;
    wait("heard", [&](const Json& list) {
      for (const Json& message : list) {
        if (message.value("type", "") == type) {
          found = message;
          return true;
        }
      }
      return false;
    });
    return found;
  }

  // A real click of the pointer at a point of the window's page.
  bool click(int x, int y, int button) {
    auto window = app_->handle().get_window("main");
    if (!window) return false;
    auto origin = window->inner_position();
    if (!origin) return false;
    // xdotool wants screen coordinates, so the position of the window's content is added. With the
    // content at (0, 0), click(60, 25, 1) runs `xdotool mousemove --sync 60 25 click 1`. `--sync`
    // holds the click back until the pointer has moved.
    std::string command = "xdotool mousemove --sync " + std::to_string(origin->x + x) + " " +
                          std::to_string(origin->y + y) + " click " + std::to_string(button);
    // True means that the input was sent, not that the page has reacted; callers wait for the
    // resulting message.
    return std::system(command.c_str()) == 0;
  }

  int remote_greets() {
    std::lock_guard lock(mu_);
    return remote_greets_;
  }

  const std::filesystem::path& downloads() const { return downloads_; }

 private:
  void record(const std::string& key, Json value) { reports_.record(key, std::move(value)); }

  // The return value tells whether the command was one of the three known here. A report without a
  // key is filed under the empty string, and one without a value as null.
  bool handle(framework::Invocation& inv) {
    if (inv.command() == "report") {
      const Json& body = inv.json();
      record(body.value("key", ""), body.value("value", Json()));
      inv.resolve(Json());
      return true;
    }
    if (inv.command() == "hold") {
      std::lock_guard lock(mu_);
      // The stored copy stays in the session without being resolved, which keeps the page's
      // request pending.
      held_.push_back(inv);
      return true;
    }
    if (inv.command() == "greet") {
      std::lock_guard lock(mu_);
      // host.js calls only `hold` and `report`, so a count above zero means that the embedded
      // frame's handmade request got as far as this handler.
      ++remote_greets_;
      inv.resolve(Json("hello"));
      return true;
    }
    return false;
  }

  std::filesystem::path root_;
  std::filesystem::path downloads_;
  VirtualDisplay display_;
  StaticSite site_a_;
  StaticSite site_b_;
  std::unique_ptr<framework::App> app_;
  // Destroying a thread that is still joinable terminates the process, so stop() has to run before
  // the static session goes.
  std::thread loop_;
  // Guards remote_greets_ and held_; reports_ is used without it.
  std::mutex mu_;
  framework::gtk::testing::PageReports reports_;
  int remote_greets_ = 0;
  std::vector<framework::Invocation> held_;
};

// Initialising this constant registers the environment before main() runs any test. GoogleTest
// takes ownership of the object, so it is not deleted here.
const auto* const environment =
    ::testing::AddGlobalTestEnvironment(new framework::gtk::testing::SessionEnvironment<Session>);

// How many messages of that type a list of heard messages holds.
std::size_t count_of(const Json& heard, const std::string& type) {
  std::size_t count = 0;
  // Each comparison adds 0 or 1; a message without a type compares as the empty string.
  for (const Json& message : heard) count += message.value("type", "") == type;
  return count;
}

// The frames run in this order: the embedded application starts once the host has enabled it.
void wait_until_started() {
  // A failed ASSERT leaves only this function, not the test that called it, so the tests still
  // check the messages they go on to use.
  Session& s = Session::get();
  ASSERT_TRUE(s.heard("test:invoke")) << "the embedded application never started";
  ASSERT_TRUE(s.heard("test:nested-open")) << "the nested page never loaded";
}

TEST(EmbeddedLinksBridge, TopLevelDocumentKeepsTheWebviewsOwnWindowOpening) {
  // A report that does not come in time leaves the optional empty, which also differs from true.
  EXPECT_EQ(Session::get().wait("topLevelOpenIsNative"), Json(true));
}

TEST(EmbeddedLinksBridge, AnEmbeddedFrameGetsNoCommandBridgeAndItsInvokeIsRefused) {
  wait_until_started();
  Session& s = Session::get();
  auto message = s.heard("test:invoke");
  ASSERT_TRUE(message);
  // If the fetch itself fails, `status` and `body` are absent and the defaults make the checks
  // fail, with `error` visible in the printed result.
  const Json& result = (*message)["result"];
  EXPECT_EQ(result.value("bridge", ""), "undefined");
  EXPECT_EQ(result.value("status", 0), 400) << result;
  // The body is JSON text, so the quotes are part of it. The request names the application's own
  // page as its frame and is still expected to be refused.
  EXPECT_EQ(result.value("body", ""), "\"Command greet not allowed by ACL\"") << result;
  // The reply has already been reported at this point, so a greet that had been handled would be
  // in the count.
  EXPECT_EQ(s.remote_greets(), 0);
}

TEST(EmbeddedLinksBridge, FilesTheFramesBuildAreSavedUnderThePagesTitle) {
  wait_until_started();
  Session& s = Session::get();
  auto nested = s.heard("test:nested-open");
  ASSERT_TRUE(nested);
  // The script gets null from window.open: the address becomes a download and no window opens.
  EXPECT_EQ((*nested)["gotWindow"], false);
  auto downloads = s.wait("downloads", [](const Json& list) { return list.size() >= 2; });
  ASSERT_TRUE(downloads);
  // Keyed by path, so the order in which the two downloads finish does not matter. Two files saved
  // under one path would collapse into one entry and fail the comparison.
  std::map<std::string, bool> paths;
  for (const Json& done : *downloads) {
    paths[done.value("path", "")] = done.value("success", false);
  }
  // The webview adds the extension of the file's type to the page's name.
  const std::string blob = (s.downloads() / "Q3 sales costs.csv").string();
  // Named after the nested page's own title, not that of the application around it. In the other
  // name, the colon and slash of "Q3: sales/costs" are gone.
  const std::string data = (s.downloads() / "Nested list.csv").string();
  EXPECT_EQ(paths, (std::map<std::string, bool>{{blob, true}, {data, true}})) << *downloads;
  std::ifstream saved(blob);
  std::string text((std::istreambuf_iterator<char>(saved)), {});
  EXPECT_EQ(text, "month,sales\n7,1200\n");
}

TEST(EmbeddedLinksBridge, LinksThatLeaveTheFrameReachTheHostPage) {
  wait_until_started();
  Session& s = Session::get();
  // Inside the `external` link, which covers x 10 to 210 and y 10 to 40.
  ASSERT_TRUE(s.click(60, 25, 1));
  auto open = s.heard("embedded-links:open");
  ASSERT_TRUE(open);
  // The port is chosen at run time, so the start and the path of the address are checked
  // separately.
  EXPECT_EQ((*open)["url"].get<std::string>().find("http://127.0.0.2:"), 0u) << *open;
  EXPECT_NE((*open)["url"].get<std::string>().find("/elsewhere.html"), std::string::npos);
  // A link aimed at the top window would replace the whole frontend: it goes to the host too.
  ASSERT_TRUE(s.click(60, 75, 1));
  ASSERT_TRUE(s.wait(
      "heard", [](const Json& heard) { return count_of(heard, "embedded-links:open") >= 2; }));
  // The wait just above has succeeded, so a report exists and can be dereferenced.
  auto heard = *s.wait("heard");
  std::vector<std::string> urls;
  for (const Json& message : heard) {
    if (message.value("type", "") == "embedded-links:open") urls.push_back(message["url"]);
  }
  // Exactly two in the whole session: another test that clicks one of these links would break
  // this. The list keeps the order of arrival, so urls[1] belongs to the second click.
  ASSERT_EQ(urls.size(), 2u);
  EXPECT_EQ(urls[1].find("http://127.0.0.1:"), 0u) << urls[1];
  EXPECT_NE(urls[1].find("/app.html#replaced"), std::string::npos) << urls[1];
}

TEST(EmbeddedLinksBridge, RightClicksReachTheHostPageInItsCoordinates) {
  wait_until_started();
  Session& s = Session::get();
  // Plain text of the embedded application.
  ASSERT_TRUE(s.click(40, 130, 3));
  ASSERT_TRUE(s.wait(
      "heard", [](const Json& heard) { return count_of(heard, "zl:frame-contextmenu") >= 1; }));
  // Text of the nested frame, one level deeper: relayed with the point moved by the frame's
  // place in the embedded application.
  ASSERT_TRUE(s.click(320, 215, 3));
  // Nested at (300, 200), the frame sees this click at (20, 15); the relay must add its place
  // again to give (320, 215). The second click is sent only after the first was heard, which fixes
  // the order of the points.
  ASSERT_TRUE(s.wait(
      "heard", [](const Json& heard) { return count_of(heard, "zl:frame-contextmenu") >= 2; }));
  std::vector<Json> points;
  // Without a report this is an empty array, so the size check fails instead of an empty optional
  // being read.
  const Json heard = s.wait("heard").value_or(Json::array());
  for (const Json& message : heard) {
    if (message.value("type", "") == "zl:frame-contextmenu") points.push_back(message);
  }
  // A click in the nested frame must be heard once, not a second time with its own unmoved point.
  ASSERT_EQ(points.size(), 2u);
  // One pixel of tolerance allows for rounding between screen and page coordinates.
  EXPECT_NEAR(points[0]["x"].get<double>(), 40, 1);
  EXPECT_NEAR(points[0]["y"].get<double>(), 130, 1);
  EXPECT_NEAR(points[1]["x"].get<double>(), 320, 1);
  EXPECT_NEAR(points[1]["y"].get<double>(), 215, 1);
}

}  // namespace
}  // namespace orvik::shell
