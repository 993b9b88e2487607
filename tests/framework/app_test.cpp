// Managed state by type, the run events of exit and restart, and work carried to the event-loop
// thread.
#include <atomic>
#include <mutex>
#include <thread>

#include "helpers.hpp"

namespace orvik::framework::testing {
namespace {

struct Tunnel {
  std::string name;
};

// Not movable: managed in place.
struct Store {
  explicit Store(int v) : value(v) {}
  std::mutex mu;
  int value;
};

// `try_state` answers null for a type that is not managed, while `state` throws. A second `manage`
// of the same type returns false and leaves the first value in place.
TEST(StateTest, OneValuePerTypeAndTheFirstOneStays) {
  auto harness = start();
  ASSERT_TRUE(harness);
  AppHandle app = harness->app();
  EXPECT_EQ(app.try_state<Tunnel>(), nullptr);
  EXPECT_THROW(app.state<Tunnel>(), std::logic_error);
  EXPECT_TRUE(app.manage(Tunnel{"first"}));
  EXPECT_FALSE(app.manage(Tunnel{"second"}));
  EXPECT_EQ(app.state<Tunnel>().name, "first");
  // The mutex makes `Store` impossible to move, so it is built from the argument 7 where it will
  // live.
  EXPECT_TRUE(app.manage_with<Store>(7));
  EXPECT_EQ(app.state<Store>().value, 7);
  // Distinct types, distinct values; the address stays put.
  EXPECT_EQ(&app.state<Tunnel>(), app.try_state<Tunnel>());
  EXPECT_EQ(app.try_state<int>(), nullptr);
}

// Records the run events and holds back the first ordinary exit request, like a cleanup that
// runs before the process ends.
struct ExitRecorder {
  std::mutex mu;
  std::vector<std::string> events;
  bool hold_first = false;
  bool held = false;

  // The handler keeps a pointer to this recorder, so the recorder must outlive the harness that
  // calls it.
  RunHandler handler() {
    return [this](AppHandle& app, RunEvent& event) {
      // The test reads `events` from its own thread, so both sides take this lock.
      std::lock_guard lock(mu);
      switch (event.kind()) {
        case RunEvent::Kind::Ready:
          events.push_back("ready");
          break;
        case RunEvent::Kind::ExitRequested:
          events.push_back("exit-requested " +
                           (event.code() ? std::to_string(*event.code()) : std::string("none")));
          // `held` limits this to one refusal; without it the repeated request would be held back
          // again and the loop would never end. A restart is let through even when `hold_first` is
          // set.
          if (hold_first && !held && event.code() != RESTART_EXIT_CODE) {
            held = true;
            event.prevent_exit();
            // The cleanup asks again from a worker thread with the same code.
            std::thread([app, code = event.code().value_or(0)] { app.exit(code); }).detach();
          }
          break;
        case RunEvent::Kind::Exit:
          events.push_back("exit " + std::to_string(event.code().value_or(-1)));
          break;
      }
    };
  }
};

// Each case compares the exit code and the full order of events. When the first request is held
// back, exit(3) is seen twice as "exit-requested 3" before "exit 3". Closing the last window
// carries no code, hence "none", and ends with 0.
TEST(ExitTest, ExitCodesOfTheRequests) {
  struct Case {
    const char* name;
    std::function<void(Harness&)> act;
    bool hold_first;
    int code;
    std::vector<std::string> events;
  };
  const Case cases[] = {
      {"exit with a code",
       [](Harness& h) { h.app().exit(3); },
       false,
       3,
       {"ready", "exit-requested 3", "exit 3"}},
      {"first request held back",
       [](Harness& h) { h.app().exit(3); },
       true,
       3,
       {"ready", "exit-requested 3", "exit-requested 3", "exit 3"}},
      {"restart",
       [](Harness& h) { h.app().restart(); },
       true,
       RESTART_EXIT_CODE,
       {"ready", "exit-requested 2147483647", "exit 2147483647"}},
      {"last window closed",
       [](Harness& h) { h.backend().request_close("main"); },
       false,
       0,
       {"ready", "exit-requested none", "exit 0"}},
  };
  for (const Case& c : cases) {
    // Declared before the harness, so it is destroyed after it and the handler's pointer stays
    // valid.
    ExitRecorder recorder;
    recorder.hold_first = c.hold_first;
    auto harness = start({}, recorder.handler());
    ASSERT_TRUE(harness);
    c.act(*harness);
    // Waiting for the exit comes first: only then is the list of events complete.
    EXPECT_EQ(harness->wait_exit(), c.code) << c.name;
    std::lock_guard lock(recorder.mu);
    EXPECT_EQ(recorder.events, c.events) << c.name;
  }
}

// The application's own setup runs once the harness has started, so its failure shows as an exit
// code and not as an error from `start`.
TEST(ExitTest, FailingSetupEndsTheLoopWith101) {
  auto harness = start([](Builder& builder) {
    builder.setup([](AppHandle&) -> tl::expected<void, std::string> {
      return tl::unexpected(std::string("Main window not found"));
    });
  });
  ASSERT_TRUE(harness);
  EXPECT_EQ(harness->wait_exit(), 101);
}

// A plugin's setup fails earlier than the application's: no harness comes back, and the error
// names the plugin.
TEST(ExitTest, FailingPluginSetupFailsTheBuild) {
  auto harness = Harness::start(headless::test_context(), [](Builder& builder) {
    builder.plugin(PluginBuilder("window-geometry")
                       .setup([](AppHandle&, const Json&) -> tl::expected<void, std::string> {
                         return tl::unexpected(std::string("no config dir"));
                       })
                       .build());
  });
  ASSERT_FALSE(harness);
  EXPECT_EQ(harness.error(), "plugin window-geometry failed to set up: no config dir");
}

TEST(MainThreadTest, WorkFromAWorkerRunsOnTheLoopAndQueriesWaitForTheirAnswer) {
  auto harness = start();
  ASSERT_TRUE(harness);
  AppHandle app = harness->app();
  EXPECT_FALSE(app.on_main_thread());

  std::promise<bool> on_loop;
  // The worker may finish before the loop runs the work, so joining it proves nothing; the future
  // below is what waits. That wait also keeps the captured references valid.
  std::thread worker([&] {
    EXPECT_TRUE(app.run_on_main_thread([&] { on_loop.set_value(app.on_main_thread()); }));
  });
  worker.join();
  EXPECT_TRUE(on_loop.get_future().get());

  // A request from a worker is posted; a query after it sees its effect.
  Window main = *app.get_window("main");
  // `hide` returns without the new state, yet the following `is_visible` must say false: requests
  // and queries from one thread keep their order.
  std::thread queries([&] {
    EXPECT_EQ(main.is_visible(), true);
    EXPECT_TRUE(main.hide());
    EXPECT_EQ(main.is_visible(), false);
    EXPECT_EQ(main.inner_size(), (PhysicalSize{800, 600}));
    EXPECT_EQ(app.get_window("nope"), std::nullopt);
    // A window object can be made for a label that does not exist; the error appears only when it
    // is asked something.
    Window gone(app.core(), "nope");
    EXPECT_EQ(gone.is_visible(), tl::unexpected(std::string("window `nope` not found")));
  });
  queries.join();

  app.exit(0);
  ASSERT_EQ(harness->wait_exit(), 0);
  EXPECT_FALSE(main.is_visible().has_value());  // the loop is gone: an error, not a hang
  // Once the loop has ended, work is refused with a false result instead of being queued for
  // nobody.
  EXPECT_FALSE(app.run_on_main_thread([] {}));
}

}  // namespace
}  // namespace orvik::framework::testing
