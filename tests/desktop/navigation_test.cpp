// The stand-in page in real windows with the program's own start-up pieces. The main window's
// page as a user's clicks move it, against the scripted HTTP peer: a download and a 204 answer
// leave the page, its listeners and its live requests as they were, and the download's end
// reaches it; an address elsewhere never replaces it; a save from an https frame the engine
// trusts lands in the Downloads folder. A widget window's page reports that it listens.
#include <gtest/gtest.h>
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <mutex>

#include "../base/http_test_support.hpp"
#include "base/json.hpp"
#include "commands/command_table.hpp"
#include "framework/app.hpp"
#include "framework/plugin.hpp"
#include "framework/plugins/plugins.hpp"
#include "framework/services.hpp"
#include "page_driver.hpp"
#include "program_process.hpp"
#include "program_window.hpp"

namespace orvik::desktop::testing {
namespace {

namespace fs = std::filesystem;
using base::Json;
using base::testing::HttpPeer;

// What the page does for the test, and what it keeps of what happened to it.
constexpr std::string_view NAVIGATION_ACTIONS = R"(
    const seen = window.__navigationSeen || (window.__navigationSeen = {
      document: Math.random(), finished: [], probes: [], body: null, shortcuts: [], told: [] });
    if (!window.__navigationTold) {
      // What a frame tells the page.
      window.__navigationTold = true;
      window.addEventListener("message", (e) => seen.told.push(String(e.data)));
    }
    const http = (command, args) => bridge.invoke("plugin:http|" + command, args);
    if (a.do === "listen") {
      return Promise.all([
        bridge.listen("webview-download-finished", (e) => seen.finished.push(e.payload)),
        bridge.listen("navigation-probe", (e) => seen.probes.push(e.payload)),
      ]).then(() => null);
    }
    if (a.do === "stream") {
      // The head arrives; the body is read while it is still being sent.
      seen.body = null;
      return http("fetch", { clientConfig: { method: "GET", url: a.url } })
        .then((rid) => http("fetch_send", { rid }))
        .then((head) => {
          http("fetch_read_body", { rid: head.rid }).then(
            (bytes) => (seen.body = { text: String.fromCharCode(...bytes) }),
            (e) => (seen.body = { error: String(e) }));
          return head.status;
        });
    }
    if (a.do === "click") {
      const link = document.createElement("a");
      link.href = a.url;
      if (a.download !== undefined) link.download = a.download;
      document.body.appendChild(link);
      link.click();
      link.remove();
      return null;
    }
    if (a.do === "frame") {
      // Over the whole window, answered once it has loaded.
      const frame = document.createElement("iframe");
      frame.style.cssText = "position: fixed; inset: 0; width: 100%; height: 100%; border: 0";
      const loaded = new Promise((done) => (frame.onload = () => done(null)));
      frame.src = a.url;
      document.body.appendChild(frame);
      return loaded;
    }
    if (a.do === "shortcut") {
      const args = { shortcuts: a.shortcuts };
      if (a.command === "register")
        args.handler = new bridge.Channel((m) => seen.shortcuts.push(m));
      return bridge.invoke("plugin:global-shortcut|" + a.command, args);
    }
    if (a.do === "read") return Object.assign({ href: location.href }, seen);
    return null;)";

// The program's window with the driver's plugin.
class NavigationApp {
 public:
  // `edit_rows` may change the program's command table before the application is built.
  bool start(std::string& error, const std::function<void(commands::RowSet&)>& edit_rows = {}) {
    return window_.start(
        framework::PluginBuilder("navigation-test")
            .js_init_script(page_driver_script("navigation-test", NAVIGATION_ACTIONS), false)
            .invoke_handler([this](framework::Invocation& inv) { return driver_.handle(inv); })
            .build(),
        error, {}, edit_rows);
  }

  Json act(Json action) {
    auto answer = driver_.act(std::move(action));
    EXPECT_TRUE(answer.has_value()) << "the page did not answer";
    return answer.value_or(Json());
  }
  // Reads what the page kept until `done` holds; the last reading either way.
  Json read_until(const std::function<bool(const Json&)>& done) {
    Json seen;
    eventually(
        [&] {
          seen = act({{"do", "read"}});
          return seen.is_object() && done(seen);
        },
        PAGE_WAIT);
    return seen;
  }

  ProgramWindow& window() { return window_; }

 private:
  // Declared before the window, so the window (and its loop) ends first.
  PageDriver driver_;
  ProgramWindow window_;
};

// Runs `task` on the event loop and waits for it.
void on_loop(framework::AppHandle app, std::function<void()> task) {
  auto done = std::make_shared<std::promise<void>>();
  auto finished = done->get_future();
  ASSERT_TRUE(app.run_on_main_thread([task = std::move(task), done] {
    task();
    done->set_value();
  }));
  ASSERT_EQ(finished.wait_for(PAGE_WAIT), std::future_status::ready);
}

// The engine of the program's webviews accepts `leaf` for 127.0.0.1, as it would a certificate
// from an authority the system trusts.
void trust_for_loopback(framework::AppHandle app, const fs::path& leaf) {
  on_loop(app, [leaf] {
    GError* error = nullptr;
    GTlsCertificate* certificate = g_tls_certificate_new_from_file(leaf.c_str(), &error);
    ASSERT_NE(certificate, nullptr) << error->message;
    GList* windows = gtk_window_list_toplevels();
    for (GList* it = windows; it != nullptr; it = it->next) {
      GtkWidget* child = gtk_bin_get_child(GTK_BIN(it->data));
      if (child == nullptr || !WEBKIT_IS_WEB_VIEW(child)) continue;
      webkit_web_context_allow_tls_certificate_for_host(
          webkit_web_view_get_context(WEBKIT_WEB_VIEW(child)), certificate, "127.0.0.1");
    }
    g_list_free(windows);
    g_object_unref(certificate);
  });
}

// The browser a link elsewhere goes to: a handler of the test's home that writes down what it
// was given.
fs::path install_browser(const fs::path& home) {
  const fs::path script = home / "browser.sh";
  const fs::path opened = home / "browser.opened";
  base::testing::write_text(script,
                            "#!/bin/sh\nprintf '%s\\n' \"$1\" >> '" + opened.string() + "'\n");
  fs::permissions(script, fs::perms::owner_all);
  fs::create_directories(home / ".local/share/applications");
  fs::create_directories(home / ".config");
  base::testing::write_text(
      home / ".local/share/applications/test-browser.desktop",
      "[Desktop Entry]\nType=Application\nName=Test Browser\nExec=" + script.string() +
          " %u\nMimeType=x-scheme-handler/http;x-scheme-handler/https;\n");
  base::testing::write_text(home / ".config/mimeapps.list",
                            "[Default Applications]\nx-scheme-handler/http=test-browser.desktop\n"
                            "x-scheme-handler/https=test-browser.desktop\n");
  return opened;
}

std::vector<std::string> finished_names(const Json& seen) {
  std::vector<std::string> names;
  for (const Json& one : seen["finished"]) {
    names.push_back(one["success"].get<bool>() && one["path"].is_string()
                        ? fs::path(one["path"].get<std::string>()).filename().string()
                        : "(failed)");
  }
  return names;
}

TEST(Navigation, DownloadsAnd204AnswersKeepThePageAndAddressesElsewhereNeverReplaceIt) {
  const base::testing::TempDir peers;
  const fs::path release = peers / "release";
  const std::string long_name = std::string(300, 'r') + ".csv";
  const Json script = {
      {"routes",
       {{{"path", "/stream"},
         {"replies",
          {{{"chunked", true},
            {"steps",
             {{{"data", "first part, "}},
              {{"until_file", release.string()}},
              {{"data", "second part"}}}}}}}},
        {{"path", "/cd"},
         {"replies",
          {{{"headers",
             {{"Content-Type", "text/csv"},
              {"Content-Disposition", "attachment; filename=\"report.csv\""}}},
            {"body", "a,b\n1,2\n"}}}}},
        {{"path", "/long"},
         {"replies",
          {{{"headers",
             {{"Content-Type", "text/csv"},
              {"Content-Disposition", "attachment; filename=\"" + long_name + "\""}}},
            {"body", "long\n"}}}}},
        {{"path", "/nothing"}, {"replies", {{{"status", 204}}}}},
        {{"path", "/page"},
         {"replies",
          {{{"headers", {{"Content-Type", "text/html"}}}, {"body", "<p>elsewhere</p>"}}}}}}}};
  HttpPeer peer(peers, script);

  NavigationApp app;
  const fs::path opened = install_browser(app.window().home());
  std::string error;
  ASSERT_TRUE(app.start(error)) << error;
  const fs::path downloads = app.window().home() / "Downloads";
  ASSERT_FALSE(fs::exists(downloads));

  app.act({{"do", "listen"}});
  EXPECT_EQ(app.act({{"do", "stream"}, {"url", peer.url("/stream")}}), Json(200));
  const Json before = app.act({{"do", "read"}});

  app.act({{"do", "click"}, {"url", peer.url("/cd")}, {"download", ""}});
  app.act({{"do", "click"}, {"url", peer.url("/nothing")}});
  app.act({{"do", "click"}, {"url", peer.url("/long")}});
  app.act({{"do", "click"}, {"url", "custom:thing"}});
  // A download attribute does not make another origin's page a file: it goes to the browser.
  app.act({{"do", "click"}, {"url", peer.url("/page?from=link")}, {"download", "page.html"}});
  // A page's address with a fragment: the engine fetches it without the fragment.
  app.act({{"do", "click"}, {"url", peer.url("/page?from=fragment#part")}});

  Json seen = app.read_until([](const Json& s) { return s["finished"].size() >= 2; });
  const std::string shortened = std::string(219, 'r') + ".csv";
  // The two downloads end in either order.
  std::vector<std::string> names = finished_names(seen);
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"report.csv", shortened})) << seen;
  EXPECT_EQ(base::testing::read_text(downloads / "report.csv"), "a,b\n1,2\n");
  EXPECT_EQ(base::testing::read_text(downloads / shortened), "long\n");
  EXPECT_TRUE(eventually([&] {
    return base::testing::read_text(opened) ==
           peer.url("/page?from=link") + "\n" + peer.url("/page?from=fragment#part") + "\n";
  })) << base::testing::read_text(opened);
  std::vector<std::string> saved;
  for (const auto& entry : fs::directory_iterator(downloads)) {
    saved.push_back(entry.path().filename().string());
  }
  std::sort(saved.begin(), saved.end());
  EXPECT_EQ(saved, names);  // no page was kept as a file

  // The same document, still listening, and its request still under way.
  ASSERT_TRUE(app.window().app().emit("navigation-probe", Json("after the clicks")));
  std::ofstream(release).put('\n');
  seen = app.read_until([](const Json& s) { return !s["probes"].empty() && !s["body"].is_null(); });
  EXPECT_EQ(seen["document"], before["document"]);
  EXPECT_EQ(seen["href"], before["href"]);
  EXPECT_EQ(seen["probes"], Json::array({"after the clicks"}));
  EXPECT_EQ(seen["body"], (Json{{"text", "first part, second part"}})) << seen;
}

// A click of the pointer at a point of the main window's page.
bool click_at(framework::AppHandle app, int x, int y) {
  auto window = app.get_window("main");
  if (!window) return false;
  auto origin = window->inner_position();
  if (!origin) return false;
  const std::string command = "xdotool mousemove --sync " + std::to_string(origin->x + x) + " " +
                              std::to_string(origin->y + y) + " click 1";
  return std::system(command.c_str()) == 0;
}

// The user saves what a page of an https frame the engine trusts made (a blob, then a data
// address) with a click on its link.
TEST(Navigation, AnHttpsFrameSavesItsBlobsAndDataIntoDownloads) {
  const base::testing::TempDir peers;
  base::testing::make_test_ca(peers, "frame");
  // One link over the whole frame: a blob first, the data address after the first click.
  const std::string frame_page = R"(<!doctype html>
    <style>a { position: fixed; inset: 0; display: block }</style>
    <body><a id="save" download="blob.txt">save</a><script>
      const link = document.getElementById("save");
      link.href = URL.createObjectURL(new Blob(["made in the frame"], { type: "text/plain" }));
      link.addEventListener("click", () => {
        parent.postMessage("clicked", "*");
        setTimeout(() => {
          link.href = "data:text/plain,data%20of%20the%20frame";
          link.download = "data.txt";
        });
      });
      // Drawn, and so ready for the pointer.
      requestAnimationFrame(() => requestAnimationFrame(() => parent.postMessage("shown", "*")));
    </script></body>)";
  const Json script = {
      {"routes",
       {{{"path", "/frame"},
         {"replies", {{{"headers", {{"Content-Type", "text/html"}}}, {"body", frame_page}}}}}}}};
  HttpPeer peer(peers, script, base::testing::tls_args(peers, "frame"));

  NavigationApp app;
  std::string error;
  ASSERT_TRUE(app.start(error)) << error;
  framework::AppHandle handle = app.window().app();
  app.act({{"do", "listen"}});
  trust_for_loopback(handle, peers / "frame-leaf.pem");
  app.act({{"do", "frame"}, {"url", peer.url("/frame", "https")}});
  ASSERT_EQ(peer.records().size(), 1u) << "the frame was not asked for";
  const auto told = [](const std::string& what) {
    return [what](const Json& s) {
      return std::find(s["told"].begin(), s["told"].end(), Json(what)) != s["told"].end();
    };
  };
  app.read_until(told("shown"));
  ASSERT_TRUE(click_at(handle, 100, 100));
  app.read_until([](const Json& s) { return s["finished"].size() >= 1; });
  // Elsewhere on the link: a pointer already there would keep xdotool waiting for the move.
  ASSERT_TRUE(click_at(handle, 140, 120));
  const Json seen = app.read_until([](const Json& s) { return s["finished"].size() >= 2; });
  EXPECT_EQ(finished_names(seen), (std::vector<std::string>{"blob.txt", "data.txt"})) << seen;
  const fs::path downloads = app.window().home() / "Downloads";
  EXPECT_EQ(base::testing::read_text(downloads / "blob.txt"), "made in the frame");
  EXPECT_EQ(base::testing::read_text(downloads / "data.txt"), "data of the frame");
}

// The page's own global shortcut is a key grab on the X server: a press from the keyboard
// reaches the page's channel, and the page gives the combination back.
TEST(StandInPage, AShortcutThePageRegistersHearsItsPressesUntilItGivesItBack) {
  NavigationApp app;
  std::string error;
  ASSERT_TRUE(app.start(error)) << error;
  const Json shortcuts = Json::array({"ctrl+alt+KeyG"});
  EXPECT_EQ(app.act({{"do", "shortcut"}, {"command", "register"}, {"shortcuts", shortcuts}}),
            Json());
  const framework::Shortcut combination = *framework::parse_accelerator("Control+Alt+KeyG");
  framework::GlobalShortcuts grabs = app.window().app().global_shortcut();
  EXPECT_TRUE(grabs.is_registered(combination));
  ASSERT_EQ(std::system("xdotool key ctrl+alt+g"), 0);
  const Json seen = app.read_until([](const Json& s) { return s["shortcuts"].size() >= 2; });
  const std::uint32_t id = framework::plugins::global_shortcut_id(combination);
  EXPECT_EQ(seen["shortcuts"],
            (Json{{{"shortcut", "ctrl+alt+KeyG"}, {"id", id}, {"state", "Pressed"}},
                  {{"shortcut", "ctrl+alt+KeyG"}, {"id", id}, {"state", "Released"}}}));
  EXPECT_EQ(app.act({{"do", "shortcut"}, {"command", "unregister"}, {"shortcuts", shortcuts}}),
            Json());
  EXPECT_FALSE(grabs.is_registered(combination));
}

// Each widget window's page says it listens, so that what waits for the window runs at once; the
// main window's page does not.
TEST(StandInPage, EveryWidgetWindowReportsItselfReady) {
  std::mutex mu;
  std::vector<std::string> ready;
  NavigationApp app;
  std::string error;
  // The program's own row, which also notes the window that called it.
  ASSERT_TRUE(app.start(error, [&](commands::RowSet& rows) {
    auto row = std::find_if(rows.begin(), rows.end(), [](const commands::CommandRow& r) {
      return r.name == "widget_window_ready";
    });
    ASSERT_NE(row, rows.end());
    row->run = [&, run = row->run](framework::Invocation& inv) {
      {
        std::lock_guard lock(mu);
        ready.push_back(inv.window().label());
      }
      run(inv);
    };
  })) << error;
  app.act({{"do", "read"}});  // the main page runs
  framework::AppHandle handle = app.window().app();
  for (const char* label : {"menubar-widget", "pellin-panel"}) {
    on_loop(handle, [handle, label] {
      framework::WindowConfig config;
      config.label = label;
      config.create = false;
      config.url = "/widget?mode=menubar";
      config.visible = false;
      ASSERT_TRUE(handle.create_window(config));
    });
  }
  EXPECT_TRUE(eventually([&] {
    std::lock_guard lock(mu);
    return ready.size() >= 2;
  }));
  std::lock_guard lock(mu);
  std::sort(ready.begin(), ready.end());
  EXPECT_EQ(ready, (std::vector<std::string>{"menubar-widget", "pellin-panel"}));
}

}  // namespace
}  // namespace orvik::desktop::testing
