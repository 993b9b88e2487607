// The shell's small commands as the frontend calls them: paste and pointer through a fake desktop
// input, the widget-window handshake, the companion shortcuts against the fake shortcut
// platform, the window commands against a scripted widget window queue, and the icon and
// privacy commands.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "../support/command_harness.hpp"
#include "base/async/clock.hpp"
#include "commands/command_table.hpp"
#include "config/app_context.hpp"
#include "framework/app.hpp"
#include "framework/headless/test_client.hpp"
#include "shell/app_icon.hpp"
#include "shell/app_profile.hpp"
#include "shell/commands.hpp"
#include "shell/desktop_input.hpp"
#include "shell/shortcuts.hpp"
#include "shell/window_commands.hpp"
#include "support.hpp"

namespace orvik::shell {
namespace {

using base::Json;
using framework::Shortcut;
using framework::ShortcutState;
using framework::headless::Answer;
using framework::headless::Harness;

// Shared with the command table through a shared_ptr, so a test changes the fields between calls
// to steer what the next command answers.
class FakeInput final : public DesktopInput {
 public:
  bool paste_into_focused_field() override {
    ++pastes;
    return paste_answer;
  }
  std::pair<std::int32_t, std::int32_t> cursor_position() override { return cursor; }
  bool paste_answer = true;
  int pastes = 0;
  std::pair<std::int32_t, std::int32_t> cursor{0, 0};
};

// A widget window queue the test scripts: operations and release answers wait here until the
// test runs, drops or answers them.
struct ScriptedQueue {
  // Guards the vectors below, which the hooks fill while the test body polls and inspects them.
  std::mutex mu;
  // Entries are never erased, only emptied, so index n stays the nth request of the test and
  // counts passed to wait_operations are cumulative.
  std::vector<std::pair<std::string, std::function<void()>>> operations;
  std::vector<std::pair<std::string, std::function<void(bool)>>> releases;
  std::vector<std::string> ready;
  std::vector<std::pair<std::string, ShortcutState>> presses;

  // The hooks capture `this`, so the queue must stay at its address and outlive everything that
  // can still call them.
  WidgetWindowHooks hooks() {
    WidgetWindowHooks h;
    h.enqueue_widget_op = [this](const framework::AppHandle&, std::string_view label,
                                 std::function<void()> operation) {
      // The label arrives as a view that may not outlive the call, so an owned copy is stored with
      // the operation.
      std::lock_guard lock(mu);
      operations.emplace_back(std::string(label), std::move(operation));
    };
    h.release_widget_ops = [this](const framework::AppHandle&, std::string_view label,
                                  std::function<void(bool)> done) {
      std::lock_guard lock(mu);
      releases.emplace_back(std::string(label), std::move(done));
    };
    h.mark_widget_window_ready = [this](const framework::AppHandle&, std::string_view label) {
      std::lock_guard lock(mu);
      ready.emplace_back(label);
    };
    // Builds one handler per kind. `kind` is captured by value because the handler runs long after
    // this local factory is gone.
    auto press = [this](std::string kind) {
      return [this, kind](framework::AppHandle&, const Shortcut&, ShortcutState state) {
        std::lock_guard lock(mu);
        presses.emplace_back(kind, state);
      };
    };
    h.on_pellin_shortcut = press("pellin");
    h.on_dictation_shortcut = press("dictation");
    return h;
  }
  // Waits until `count` operations (or releases) were queued.
  bool wait_operations(std::size_t count, bool release = false) {
    // Polls 1000 times with 10 ms between, so a request that never comes fails after about ten
    // seconds instead of hanging the test.
    for (int i = 0; i < 1000; ++i) {
      {
        // The lock ends before the sleep; holding it across the pause would keep the hooks from
        // queueing what is being waited for.
        std::lock_guard lock(mu);
        if ((release ? releases.size() : operations.size()) >= count) return true;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
  }
};

class ShellRowsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process's profile is fixed once; every test of this binary that fixes it uses orvik.
    init_app_profile(config::context_thread_body(), "orvik");
    ShellServices services;
    services.input = input_;
    services.widgets = queue_.hooks();
    // Shared ownership, because the invoke handler below keeps a copy of the pointer and goes on
    // dispatching after SetUp has returned.
    auto table = std::make_shared<orvik::commands::CommandTable>();
    table->add(command_rows(services));
    // open_widget_window's own table waits on the manual clock.
    orvik::commands::RowSet timed = window_command_rows(queue_.hooks(), &clock_);
    // The plain rows are already in the table, so these get a prefix to keep the names apart:
    // open_widget_window on the manual clock is called as timed_open_widget_window.
    for (auto& row : timed) row.name = "timed_" + row.name;
    table->add(std::move(timed));
    framework::WindowConfig main;
    main.label = "main";
    // The obstruction test depends on this geometry; changing y or height changes the number it
    // expects.
    main.x = 100;
    main.y = 600;
    main.width = 800;
    main.height = 452;
    framework::WindowConfig widget;
    widget.label = "menubar-widget";
    auto started = Harness::start(
        framework::headless::test_context({main, widget}), [table](framework::Builder& builder) {
          builder.invoke_handler(
              [table](framework::Invocation& inv) { return table->dispatch(inv); });
        });
    // A fatal failure here makes gtest skip the test body, so no test goes on to use an empty
    // harness_.
    ASSERT_TRUE(started) << started.error();
    harness_ = std::move(*started);
  }

  // Blocks until the command has answered. A command that waits for something the test does later
  // must go through client.start instead, or the test would wait on itself. For a refused command
  // `ok` is false and `value` holds the error.
  Answer call(const std::string& command, const Json& body = Json::object(),
              const std::string& label = "main") {
    return harness_->client(label).invoke(command, body);
  }
  std::vector<std::string> shortcut_calls() { return harness_->backend().shortcuts_fake().calls(); }

  std::shared_ptr<FakeInput> input_ = std::make_shared<FakeInput>();
  ScriptedQueue queue_;
  base::async::ManualClock clock_;
  // Declared last so that it is destroyed first: the handlers inside it point at queue_ and
  // clock_, which must still exist while it shuts down.
  std::unique_ptr<Harness> harness_;
};

TEST_F(ShellRowsTest, PasteAndPointerComeFromTheDesktopInput) {
  EXPECT_EQ(call("paste_into_focused_field").value, Json(true));
  input_->paste_answer = false;
  EXPECT_EQ(call("paste_into_focused_field").value, Json(false));
  // The attempt that answered false counts too, so both calls reached the input.
  EXPECT_EQ(input_->pastes, 2);
  // A negative x is a legal position, as on a monitor left of the primary one, and must come
  // through with its sign.
  input_->cursor = {-1200, 300};
  Answer cursor = call("get_cursor_position");
  ASSERT_TRUE(cursor.ok);
  EXPECT_EQ(cursor.value, Json::array({-1200.0, 300.0}));
  // JSON equality can treat -1200 and -1200.0 as the same number, so the floating type is checked
  // separately.
  EXPECT_TRUE(cursor.value[0].is_number_float());
}

TEST_F(ShellRowsTest, WidgetWindowReadyHandsTheCallersLabelToTheQueue) {
  // Json() is null, the answer of a command that returns nothing.
  EXPECT_EQ(call("widget_window_ready").value, Json());
  EXPECT_EQ(call("widget_window_ready", Json::object(), "menubar-widget").value, Json());
  std::lock_guard lock(queue_.mu);
  EXPECT_EQ(queue_.ready, (std::vector<std::string>{"main", "menubar-widget"}));
}

// ---- Shortcuts ----

TEST_F(ShellRowsTest, TheCompanionShortcutIsSwitchedOnAndReachesItsHandler) {
  auto client = harness_->client();
  // Listening starts before the first change, since an event emitted earlier would not be counted.
  client.listen(std::string(PELLIN_SHORTCUT_CHANGED_EVENT));
  EXPECT_EQ(call("set_pellin_shortcut", {{"enabled", true}, {"accelerator", "Control+KeyB"}}).value,
            Json());
  ASSERT_TRUE(client.wait_events(PELLIN_SHORTCUT_CHANGED_EVENT, 1));
  // The event carries a null payload: it only says that something changed.
  EXPECT_EQ(client.events(PELLIN_SHORTCUT_CHANGED_EVENT), std::vector<Json>{Json()});

  Shortcut ctrl_b = *framework::parse_accelerator("Control+KeyB");
  // The press enters at the backend and travels through the registered handler into
  // queue_.presses; both halves of the key stroke are passed on.
  harness_->backend().shortcut_event(ctrl_b, ShortcutState::Pressed);
  harness_->backend().shortcut_event(ctrl_b, ShortcutState::Released);
  {
    std::lock_guard lock(queue_.mu);
    EXPECT_EQ(queue_.presses,
              (std::vector<std::pair<std::string, ShortcutState>>{
                  {"pellin", ShortcutState::Pressed}, {"pellin", ShortcutState::Released}}));
  }

  // A text that does not parse changes nothing, and nothing is emitted for it.
  Answer bad = call("set_pellin_shortcut", {{"enabled", true}, {"accelerator", "Control+Nope"}});
  ASSERT_FALSE(bad.ok);
  EXPECT_EQ(bad.value, Json("invalid Pellin shortcut 'Control+Nope': unknown key `Nope`"));
  // The text is parsed before the old combination is given up, so a bad one leaves Control+KeyB
  // working.
  EXPECT_TRUE(harness_->app().global_shortcut().is_registered(ctrl_b));

  // Registering the same combination again gives it back first.
  auto before = shortcut_calls().size();
  // "ctrl+b" and "Control+KeyB" parse to the same shortcut, and the platform log shows the second
  // spelling for both.
  EXPECT_TRUE(call("set_pellin_shortcut", {{"enabled", true}, {"accelerator", "ctrl+b"}}).ok);
  auto calls = shortcut_calls();
  // Only the calls made since `before` are compared, which leaves out the first registration.
  EXPECT_EQ(std::vector<std::string>(calls.begin() + static_cast<long>(before), calls.end()),
            (std::vector<std::string>{"unregister Control+KeyB", "register Control+KeyB"}));
  EXPECT_TRUE(client.wait_events(PELLIN_SHORTCUT_CHANGED_EVENT, 2));
  // Two events for three calls: the first switch-on and the repeated one. The rejected text in
  // between added none.
  EXPECT_EQ(client.events(PELLIN_SHORTCUT_CHANGED_EVENT).size(), 2u);
}

TEST_F(ShellRowsTest, DictationIsSwitchedOffWhateverTheTextAndATakenCombinationLeavesItOff) {
  auto client = harness_->client();
  client.listen(std::string(PELLIN_SHORTCUT_CHANGED_EVENT));
  Shortcut alt_space = *framework::parse_accelerator("Alt+Space");
  ASSERT_TRUE(call("set_dictation_shortcut", {{"enabled", true}, {"accelerator", "Alt+Space"}}).ok);
  EXPECT_TRUE(harness_->app().global_shortcut().is_registered(alt_space));

  // Switching off succeeds even with a text that cannot be parsed, so a bad stored accelerator
  // cannot keep the shortcut on.
  EXPECT_EQ(
      call("set_dictation_shortcut", {{"enabled", false}, {"accelerator", "not+a+key+at+all"}})
          .value,
      Json());
  EXPECT_FALSE(harness_->app().global_shortcut().is_registered(alt_space));

  ASSERT_TRUE(call("set_dictation_shortcut", {{"enabled", true}, {"accelerator", "Alt+Space"}}).ok);
  Shortcut taken = *framework::parse_accelerator("Control+Shift+KeyD");
  // Marks the combination as held by another program, so the fake platform refuses the
  // registration that follows.
  harness_->backend().shortcuts_fake().hold_elsewhere(taken);
  Answer refused =
      call("set_dictation_shortcut", {{"enabled", true}, {"accelerator", "Control+Shift+KeyD"}});
  ASSERT_FALSE(refused.ok);
  // rfind with position 0 is a starts-with check; the platform's own reason after the colon is
  // left open.
  EXPECT_EQ(refused.value.get<std::string>().rfind(
                "failed to register dictation shortcut 'Control+Shift+KeyD': ", 0),
            0u)
      << refused.value;
  // Not even the previous one stays.
  EXPECT_FALSE(harness_->app().global_shortcut().is_registered(alt_space));
  EXPECT_TRUE(harness_->backend().shortcuts_fake().registered().empty());
  // The three events are on, off and on again; the refused registration emits none.
  EXPECT_TRUE(client.wait_events(PELLIN_SHORTCUT_CHANGED_EVENT, 3));
  EXPECT_EQ(client.events(PELLIN_SHORTCUT_CHANGED_EVENT).size(), 3u);

  // The string "yes" is not converted to a boolean, so the command is refused.
  Answer wrong_type = call("set_dictation_shortcut", {{"enabled", "yes"}, {"accelerator", "x"}});
  EXPECT_FALSE(wrong_type.ok);
}

TEST_F(ShellRowsTest, WithoutTheCompanionTheShortcutCommandsDoNothing) {
  framework::AppHandle app = harness_->app();
  auto before = shortcut_calls();
  tl::expected<void, std::string> done;
  // set_shortcut is called directly so that the companion can be passed as absent (the first
  // false) while the shortcut is asked to be on. `done` is read right after, once the backend has
  // run the lambda.
  harness_->backend().call([&] {
    done = set_shortcut(ShortcutKind::Companion, app, false, true, "Control+KeyB",
                        [](framework::AppHandle&, const Shortcut&, ShortcutState) {});
  });
  EXPECT_TRUE(done);
  // An unchanged log means there was neither a register nor an unregister call.
  EXPECT_EQ(shortcut_calls(), before);
}

// ---- Window commands ----

TEST(BottomObstructionTest, CountsThePixelsBelowTheWorkArea) {
  framework::Monitor monitor;
  monitor.size = {1920, 1080};
  monitor.work_area_size = {1920, 1040};
  // The work area ends at 0 + 1040, so a bottom edge at 1052 reaches 12 pixels below it.
  EXPECT_EQ(bottom_obstruction(1052, monitor), 12);
  EXPECT_EQ(bottom_obstruction(1040, monitor), 0);
  // An edge above the limit gives 0, not the negative difference of -340.
  EXPECT_EQ(bottom_obstruction(700, monitor), 0);
  // Without a monitor there is nothing to measure against, and the answer is 0.
  EXPECT_EQ(bottom_obstruction(1080, std::nullopt), 0);
  monitor.work_area_position = {0, 1080};  // a second monitor below the first
  // The work area's own offset counts: it ends at 1080 + 1040 = 2120, and 2200 - 2120 = 80.
  EXPECT_EQ(bottom_obstruction(2200, monitor), 80);
}

TEST_F(ShellRowsTest, TheCallingWindowsReachBelowTheWorkAreaIsMeasured) {
  // The default monitor's work area ends at 1040; main's client area ends at 600 + 452.
  EXPECT_EQ(call("window_bottom_obstruction").value, Json(12));
  EXPECT_EQ(call("window_bottom_obstruction", Json::object(), "menubar-widget").value, Json(0));
}

TEST_F(ShellRowsTest, OpeningAWidgetWindowWaitsForItsOperation) {
  // Not a widget label: nothing is queued.
  EXPECT_EQ(call("open_widget_window", {{"label", "main"}}).value, Json(false));
  EXPECT_TRUE(queue_.operations.empty());

  // Run: true. Dropped unrun: false at once.
  auto client = harness_->client();
  // Started rather than called, because the answer comes only after the queued operation has been
  // run or dropped.
  auto opened = client.start("open_widget_window", {{"label", "pellin-panel"}});
  ASSERT_TRUE(queue_.wait_operations(1));
  std::function<void()> run;
  {
    std::lock_guard lock(queue_.mu);
    EXPECT_EQ(queue_.operations[0].first, "pellin-panel");
    // Moved out under the lock and run after it is released, so the operation never executes while
    // the queue is locked.
    run = std::move(queue_.operations[0].second);
  }
  run();
  EXPECT_EQ(opened.wait().value, Json(true));
  auto dropped = client.start("open_widget_window", {{"label", "menubar-widget"}});
  // Two, because the first request's emptied entry is still in the vector.
  ASSERT_TRUE(queue_.wait_operations(2));
  {
    std::lock_guard lock(queue_.mu);
    // Assigning null destroys the operation together with what it captured, and that alone ends
    // the wait with false; no clock has to move.
    queue_.operations[1].second = nullptr;
  }
  EXPECT_EQ(dropped.wait().value, Json(false));
}

TEST_F(ShellRowsTest, OpeningAWidgetWindowGivesUpAfterFifteenSeconds) {
  auto client = harness_->client();
  auto late = client.start("timed_open_widget_window", {{"label", "menubar-widget"}});
  ASSERT_TRUE(queue_.wait_operations(1));
  // The command must already be sleeping on the clock. If time advanced earlier, its wait would
  // begin at the later time and the steps below would miss the deadline.
  ASSERT_TRUE(clock_.wait_for_sleepers(1));
  // Stops one second short of the limit, where the command must still be waiting; the next second
  // reaches it exactly.
  clock_.advance(OPEN_WIDGET_WAIT - std::chrono::seconds(1));
  EXPECT_FALSE(late.ready());
  clock_.advance(std::chrono::seconds(1));
  EXPECT_EQ(late.wait().value, Json(false));
  // The operation that runs afterwards signals nobody.
  {
    std::lock_guard lock(queue_.mu);
    // The caller has been answered by now, so the operation must cope with a waiter that is gone.
    queue_.operations[0].second();
  }

  auto in_time = client.start("timed_open_widget_window", {{"label", "pellin-panel"}});
  ASSERT_TRUE(queue_.wait_operations(2));
  ASSERT_TRUE(clock_.wait_for_sleepers(1));
  // The wait counts from its own start, not from the clock's zero, so this request too has one
  // second left when its operation runs.
  clock_.advance(OPEN_WIDGET_WAIT - std::chrono::seconds(1));
  {
    std::lock_guard lock(queue_.mu);
    queue_.operations[1].second();
  }
  EXPECT_EQ(in_time.wait().value, Json(true));
}

TEST_F(ShellRowsTest, ReleasingAWidgetWindowAnswersWhatTheQueueSays) {
  // The command takes no label argument; the window to release is the one that calls, hence a
  // client for the widget.
  auto client = harness_->client("menubar-widget");
  auto released = client.start("release_widget_window");
  ASSERT_TRUE(queue_.wait_operations(1, true));
  {
    std::lock_guard lock(queue_.mu);
    EXPECT_EQ(queue_.releases[0].first, "menubar-widget");
    queue_.releases[0].second(true);
  }
  EXPECT_EQ(released.wait().value, Json(true));
  auto unanswered = client.start("release_widget_window");
  ASSERT_TRUE(queue_.wait_operations(2, true));
  {
    std::lock_guard lock(queue_.mu);
    // Dropping the callback unanswered counts as a refusal, so the caller gets false instead of
    // waiting on.
    queue_.releases[1].second = nullptr;
  }
  EXPECT_EQ(unanswered.wait().value, Json(false));
}

TEST_F(ShellRowsTest, TheProgramsDefaultQueueHasNoWidgetWindows) {
  WidgetWindowHooks none = no_widget_windows();
  bool ran = false;
  none.enqueue_widget_op(harness_->app(), "menubar-widget", [&ran] { ran = true; });
  std::optional<bool> released;
  // The answer arrives before the call returns, since `released` is checked without any waiting.
  none.release_widget_ops(harness_->app(), "menubar-widget", [&](bool r) { released = r; });
  EXPECT_FALSE(ran);
  // An optional tells "answered false" from "never answered": an empty one does not equal false.
  EXPECT_EQ(released, false);
}

TEST_F(ShellRowsTest, ShowAndRaiseReachTheWindowInOrder) {
  // Clears what starting the windows recorded, so the exact comparison below sees only this
  // command's operations.
  harness_->backend().clear_operations();
  EXPECT_EQ(call("raise_window_to_front", {{"label", "menubar-widget"}}).value, Json());
  // The operations may reach the backend after the command has answered, so the test waits for
  // both before comparing their order.
  EXPECT_TRUE(harness_->backend().wait_until([&] {
    auto ops = harness_->backend().operations();
    return ops.size() >= 2;
  }));
  EXPECT_EQ(harness_->backend().operations(),
            (std::vector<std::string>{"show menubar-widget", "set_focus menubar-widget"}));
  Answer nope = call("raise_window_to_front", {{"label", "nope"}});
  EXPECT_FALSE(nope.ok);
  EXPECT_EQ(nope.value, Json("window nope not found"));

  harness_->backend().clear_operations();
  EXPECT_EQ(call("show_main_window").value, Json());
  EXPECT_TRUE(
      harness_->backend().wait_until([&] { return !harness_->backend().operations().empty(); }));
  EXPECT_EQ(harness_->backend().operations(), std::vector<std::string>{"show main"});
  ASSERT_TRUE(harness_->app().get_window("main")->destroy());
  // The window leaves the app some time after destroy() returns; calling earlier could still find
  // it.
  ASSERT_TRUE(harness_->backend().wait_until([&] { return !harness_->app().get_window("main"); }));
  // Called from the widget window, because main no longer exists to call from.
  Answer gone = call("show_main_window", Json::object(), "menubar-widget");
  EXPECT_FALSE(gone.ok);
  EXPECT_EQ(gone.value, Json("Main window not found"));
}

TEST_F(ShellRowsTest, ThemeCommandsOnlyAnswer) {
  EXPECT_EQ(call("set_window_theme", {{"theme", "dark"}}).value, Json());
  // 255 and 0 are the ends of the accepted range; 256 and -1 below each lie one step outside it.
  EXPECT_EQ(call("set_window_theme_color", {{"r", 255}, {"g", 0}, {"b", 128}}).value, Json());
  for (int r : {256, -1}) {
    Answer refused = call("set_window_theme_color", {{"r", r}, {"g", 0}, {"b", 0}});
    EXPECT_FALSE(refused.ok) << r;
    // The message names the argument that failed; the detail after the colon is not fixed here.
    EXPECT_EQ(refused.value.get<std::string>().rfind(
                  "invalid args `r` for command `set_window_theme_color`: ", 0),
              0u);
  }
  harness_->backend().clear_operations();
  EXPECT_TRUE(harness_->backend().operations().empty());
}

// ---- Icon, permissions, privacy settings ----

TEST_F(ShellRowsTest, IconAndPermissionCommandsAnswerFixedValues) {
  const std::pair<std::string, Json> cases[] = {
      {"supports_alternate_icons", false},          {"get_current_app_icon", "default"},
      {"request_microphone_permission", "granted"}, {"check_microphone_permission", "granted"},
      {"request_camera_permission", "granted"},     {"check_camera_permission", "granted"},
  };
  for (const auto& [command, expected] : cases) EXPECT_EQ(call(command).value, expected) << command;
  for (const char* brand : {"default", "other", ""}) {
    // Each brand is accepted, the empty one included, yet the check after the loop shows that the
    // current icon stays "default".
    EXPECT_EQ(call("set_app_icon", {{"brandId", brand}}).value, Json());
  }
  EXPECT_EQ(call("get_current_app_icon").value, Json("default"));
  EXPECT_EQ(call("file_panel_available", {{"kind", ""}}).value, Json(true));
}

TEST(PrivacySettingsTest, TheKindPicksOneOfThreePagesAndNeverReachesTheCommandLine) {
  const std::pair<std::string, std::string> cases[] = {
      {"microphone", "microphone"},
      {"notifications", "notifications"},
      {"camera", "privacy"},
      {"Microphone", "privacy"},
      {"", "privacy"},
      {"; rm -rf /", "privacy"},
  };
  // The match is exact and case-sensitive, so "Microphone" falls to the privacy page like any
  // unknown kind. The result is a list of program and page, in which the kind's own text does not
  // appear.
  for (const auto& [kind, page] : cases) {
    EXPECT_EQ(privacy_settings_command(kind),
              (std::vector<std::string>{std::string(SETTINGS_PROGRAM), page}))
        << kind;
  }
}

TEST_F(ShellRowsTest, PrivacySettingsStartTheDesktopsSettingsApplication) {
  testing::TempDir bin;
  const std::filesystem::path log = bin.path() / "args.log";
  // A script under the settings program's name appends its arguments to a log, which shows what
  // the command started.
  testing::write_text(bin.path() / std::string(SETTINGS_PROGRAM),
                      "#!/bin/sh\necho \"$@\" >> '" + log.string() + "'\n");
  // The script needs the execute permission before it can be started as a program.
  std::filesystem::permissions(bin.path() / std::string(SETTINGS_PROGRAM),
                               std::filesystem::perms::owner_all);
  {
    // The script's directory comes first, so it is found ahead of an installed settings
    // application.
    testing::ScopedEnv path("PATH", bin.path().string() + ":/usr/bin:/bin");
    EXPECT_EQ(call("open_privacy_settings", {{"kind", "microphone"}}).value, Json());
    // The command can answer before the script has written its log, so the test polls for up to
    // about five seconds.
    for (int i = 0; i < 500 && testing::read_text(log).empty(); ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    EXPECT_EQ(testing::read_text(log), "microphone\n");
  }
  testing::TempDir empty;
  // With only an empty directory on PATH the program cannot be found, and the failed start has to
  // come back as the command's error.
  testing::ScopedEnv path("PATH", empty.path().string());
  Answer missing = call("open_privacy_settings", {{"kind", "camera"}});
  ASSERT_FALSE(missing.ok);
  EXPECT_EQ(missing.value.get<std::string>().rfind("Failed to open Settings: ", 0), 0u)
      << missing.value;
}

}  // namespace
}  // namespace orvik::shell
