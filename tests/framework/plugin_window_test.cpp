// Plugin hooks in registration order, window close requests and the window model, the resource
// table, and the run-time single-instance plugin.
#include <mutex>

#include "framework/plugin.hpp"
#include "framework/resources.hpp"
#include "framework/services.hpp"
#include "helpers.hpp"

namespace orvik::framework::testing {
namespace {

// Checks plugin hooks, window events and resources by letting callbacks write lines and comparing
// whole lists, so order counts as much as content. Log is the record for the hooks: callbacks add
// under its mutex, and take hands over what has gathered and leaves it empty, so each comparison
// covers only what happened since the last. The window tests also read the backend's list of
// operations, cleared after start-up so that creation does not show in it. Callbacks hold the logs
// by reference, so a log is declared before the harness that uses it.
struct Log {
  std::mutex mu;
  std::vector<std::string> lines;
  void add(std::string line) {
    std::lock_guard lock(mu);
    lines.push_back(std::move(line));
  }
  std::vector<std::string> take() {
    std::lock_guard lock(mu);
    // exchange leaves an empty list behind for certain; a plain move would leave the vector in an
    // unspecified state.
    return std::exchange(lines, {});
  }
};

// Builds a plugin that logs each hook under its own name. The hooks run after this function has
// returned, so they copy name, while log is a reference and must outlive the plugin. Only "b" asks
// for its script in all frames, which gives the test both values of the flag to check.
std::unique_ptr<Plugin> recording_plugin(const std::string& name, Log& log) {
  return PluginBuilder(name)
      .setup([&log, name](AppHandle&, const Json& config) -> tl::expected<void, std::string> {
        // config is the entry stored under the plugin's name in config.plugins. "a" has none and
        // gets null, which dumps as "a setup null".
        log.add(name + " setup " + config.dump());
        return {};
      })
      .js_init_script("/*" + name + "*/", name == "b")
      .on_window_created([&log, name](Window& w) { log.add(name + " created " + w.label()); })
      .on_page_load([&log, name](Window& w, const PageLoadPayload& p) {
        log.add(name + (p.event == PageLoadEvent::Started ? " started " : " finished ") +
                w.label() + " " + p.url);
      })
      .build();
}

TEST(PluginTest, HooksRunInRegistrationOrder) {
  Log log;
  // "main" is not configured here: the setup hook creates it, after both plugins were set up, so
  // the log shows setup, creation and loading in one sequence.
  AppContext context = headless::test_context();
  context.config.plugins["b"] = Json{{"schemes", {"zandrel"}}};
  auto harness = start(
      [&](Builder& builder) {
        builder.plugin(recording_plugin("a", log))
            .plugin(recording_plugin("b", log))
            .setup([&](AppHandle& app) -> tl::expected<void, std::string> {
              log.add("setup hook");
              WindowConfig main = window_config("main", false);
              main.url = "index.html";
              auto window = app.create_window(main);
              if (!window) return tl::unexpected(window.error());
              return {};
            });
      },
      {}, std::move(context));
  ASSERT_TRUE(harness);
  TestClient page = harness->client();
  // The page may still be loading when start returns. Nine lines are due: two plugin setups, the
  // setup hook, and two each for created, started and finished. The predicate holds the lock only
  // while it looks, since the callbacks need it to add their lines.
  ASSERT_TRUE(harness->backend().wait_until([&] {
    std::lock_guard lock(log.mu);
    return log.lines.size() >= 9;
  }));
  // Each stage goes through both plugins before the next one begins: "a" and "b" see the window
  // created, then the load started, then finished.
  EXPECT_EQ(log.take(), (std::vector<std::string>{
                            "a setup null",
                            R"(b setup {"schemes":["zandrel"]})",
                            "setup hook",
                            "a created main",
                            "b created main",
                            "a started main app://localhost/index.html",
                            "b started main app://localhost/index.html",
                            "a finished main app://localhost/index.html",
                            "b finished main app://localhost/index.html",
                        }));
  // The scripts follow registration order as well, so a script of "b" can count on that of "a"
  // coming earlier in the list.
  std::vector<InitScript> scripts = harness->backend().window("main")->spec.init_scripts;
  ASSERT_EQ(scripts.size(), 2u);
  EXPECT_EQ(scripts[0].source, "/*a*/");
  EXPECT_FALSE(scripts[0].all_frames);
  EXPECT_TRUE(scripts[1].all_frames);

  // A navigation repeats only the page-load hooks, not setup or creation. There is no wait here:
  // the comparison relies on all four lines being written when navigate returns.
  page.navigate("app://localhost/widget");
  EXPECT_EQ(log.take(), (std::vector<std::string>{
                            "a started main app://localhost/widget",
                            "b started main app://localhost/widget",
                            "a finished main app://localhost/widget",
                            "b finished main app://localhost/widget",
                        }));
}

TEST(PluginTest, SingleInstancePluginAddedAtRunTimeGetsLaterLaunches) {
  std::promise<std::vector<std::string>> launched;
  auto harness = start([&](Builder& builder) {
    builder.setup([&](AppHandle& app) -> tl::expected<void, std::string> {
      // The plugin is added through the AppHandle from inside the setup hook, not through the
      // Builder, and an error from adding it becomes the hook's own result.
      return app.plugin(single_instance_plugin(
          [&](AppHandle& handle, std::vector<std::string> args, std::string) {
            EXPECT_TRUE(handle.on_main_thread());
            launched.set_value(std::move(args));
          }));
    });
  });
  ASSERT_TRUE(harness);
  // The claim is made under the application's identifier, and it has to be in place before the
  // second launch below is played.
  EXPECT_EQ(harness->backend().single_instance_fake().claimed_by(), "com.example.orvik-test");
  harness->backend().launch_second_instance({"orvik", "zandrel://open"}, "/tmp");
  EXPECT_EQ(launched.get_future().get(), (std::vector<std::string>{"orvik", "zandrel://open"}));
}

TEST(WindowTest, CloseRequestCanBePreventedAndDestroyIsReported) {
  Log log;
  bool prevent = true;
  AppContext context = headless::test_context({window_config("main"), window_config("tab-1")});
  auto harness = start(
      [&](Builder& builder) {
        builder.on_window_event([&](Window& window, WindowEvent& event) {
          if (event.kind() == WindowEvent::Kind::CloseRequested) {
            log.add("close " + window.label());
            // Only "main" stays open: its close is prevented and it is hidden instead. "tab-1"
            // falls through, so its close goes on to destruction and a Destroyed event follows.
            if (prevent && window.label() == "main") {
              event.prevent_close();
              (void)window.hide();
            }
          } else if (event.kind() == WindowEvent::Kind::Destroyed) {
            log.add("destroyed " + window.label());
          }
        });
      },
      {}, std::move(context));
  ASSERT_TRUE(harness);
  HeadlessBackend& backend = harness->backend();
  backend.clear_operations();
  backend.request_close("main");
  backend.request_close("tab-1");
  EXPECT_EQ(log.take(), (std::vector<std::string>{"close main", "close tab-1", "destroyed tab-1"}));
  EXPECT_EQ(backend.operations(), (std::vector<std::string>{"hide main", "destroy tab-1"}));
  EXPECT_EQ(backend.window_labels(), (std::vector<std::string>{"main"}));
  EXPECT_FALSE(harness->app().get_window("tab-1"));
  // The hidden "main" still exists and keeps its label, so creating another one fails, while the
  // destroyed "tab-1" can no longer be looked up.
  EXPECT_EQ(harness->app().create_window(window_config("main")).error(),
            "a window with the label `main` already exists");
}

TEST(WindowTest, RequestsQueriesAndMonitors) {
  WindowConfig config = window_config("main", false);
  config.width = 1200;
  config.height = 800;
  config.center = true;
  config.decorations = false;
  auto harness = start({}, {}, headless::test_context({config}));
  ASSERT_TRUE(harness);
  Window main = *harness->app().get_window("main");
  HeadlessBackend& backend = harness->backend();
  backend.clear_operations();
  ASSERT_TRUE(main.set_title("Orvik"));
  ASSERT_TRUE(main.hide());
  ASSERT_TRUE(main.set_decorations(false));
  ASSERT_TRUE(main.show());
  ASSERT_TRUE(main.unminimize());
  ASSERT_TRUE(main.set_focus());
  backend.call([] {});  // requests from this thread were posted to the loop
  // The list keeps the order of the calls and also holds requests that change nothing: the window
  // was configured without decorations, yet set_decorations false is passed on.
  EXPECT_EQ(
      backend.operations(),
      (std::vector<std::string>{"set_title main Orvik", "hide main", "set_decorations main false",
                                "show main", "unminimize main", "set_focus main"}));
  // The window is centred in the work area of 1920 by 1040, not on the whole monitor: (1920 -
  // 1200) / 2 = 360 and (1040 - 800) / 2 = 120.
  EXPECT_EQ(main.outer_position(), (PhysicalPosition{360, 120}));
  EXPECT_EQ(main.outer_size(), (PhysicalSize{1200, 800}));
  EXPECT_EQ(main.scale_factor(), 1.0);
  auto monitors = harness->app().available_monitors();
  ASSERT_TRUE(monitors);
  ASSERT_EQ(monitors->size(), 1u);
  EXPECT_EQ((*monitors)[0].work_area_size, (PhysicalSize{1920, 1040}));
  EXPECT_EQ(main.current_monitor().value(), harness->app().primary_monitor().value());

  // Moves and resizes of the user reach the window's own listeners.
  std::vector<std::string> seen;
  main.on_window_event([&](Window&, WindowEvent& event) {
    if (event.kind() == WindowEvent::Kind::Moved) {
      seen.push_back("moved " + std::to_string(event.position().x));
    } else if (event.kind() == WindowEvent::Kind::Resized) {
      seen.push_back("resized " + std::to_string(event.size().width));
    }
  });
  backend.move_window("main", {10, 20});
  backend.resize_window("main", {900, 700});
  // Minimizing sends neither a move nor a resize, so seen stays at two entries, and the size read
  // below is still the 900 by 700 set before.
  backend.minimize_window("main");
  EXPECT_EQ(seen, (std::vector<std::string>{"moved 10", "resized 900"}));
  EXPECT_EQ(main.is_minimized(), true);
  EXPECT_EQ(main.inner_size(), (PhysicalSize{900, 700}));
}

// Writes its type name to a list of the test when it is closed, which shows what was closed and in
// which order. The list is held by reference and must outlive the resource.
struct FetchResource final : Resource {
  explicit FetchResource(std::string type, std::vector<std::string>& closed)
      : type_(std::move(type)), closed_(closed) {}
  std::string_view type_name() const override { return type_; }
  void close() override { closed_.push_back(type_); }
  std::string type_;
  std::vector<std::string>& closed_;
};

TEST(ResourceTableTest, AscendingIdsAndClosingUnderTheLock) {
  std::vector<std::string> closed;
  ResourceTable table;
  ResourceId first = table.add(std::make_shared<FetchResource>("http::Fetch", closed));
  ResourceId second = table.add(std::make_shared<FetchResource>("sql::Db", closed));
  ResourceId third = table.add(std::make_shared<FetchResource>("http::Body", closed));
  EXPECT_EQ(first, 1u);
  EXPECT_EQ(second, 2u);
  EXPECT_EQ(third, 3u);
  // The ids are listed, checked and closed within one hold of the table's lock, so no other thread
  // can change the table between the check of a type and the close. Of the ids 1, 2 and 3, the
  // first and the last have an "http::" type, which makes the count 2 and leaves 2 in the table.
  int count = table.with_lock([](ResourceTable::Locked& locked) {
    int n = 0;
    for (ResourceId id : locked.ids()) {
      // rfind with start 0 can match only at the beginning, so this tests for a prefix. The close
      // comes after the && and so runs only for matching types, and n grows only if it succeeds.
      if (locked.type_name(id).rfind("http::", 0) == 0 && locked.close(id)) ++n;
    }
    return n;
  });
  EXPECT_EQ(count, 2);
  EXPECT_EQ(closed, (std::vector<std::string>{"http::Fetch", "http::Body"}));
  EXPECT_EQ(table.ids(), (std::vector<ResourceId>{2}));
  EXPECT_FALSE(table.close(first));
  // Ids are not reused: 1 and 3 are free again, yet the next one is 4. An old id that someone
  // still holds therefore cannot reach a newer resource.
  EXPECT_EQ(table.add(std::make_shared<FetchResource>("x", closed)), 4u);
}

}  // namespace
}  // namespace orvik::framework::testing
