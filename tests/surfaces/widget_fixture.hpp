/*
 * Gives widget tests control over the event loop, the windows and the time. WidgetFixture::start()
 * builds a headless harness, installs the widget surfaces with the fake window system and the
 * manual clock, and keeps hold of them all. A test then opens windows, runs work with on_loop()
 * and compares the window models, recorded events and breadcrumbs. A test may call TearDown() and
 * start() again for another layout; the recorded events and breadcrumbs carry over.
 */
#pragma once
// A headless application with the widget surfaces installed over a fake window system and a
// clock the test moves by hand.
#include <gtest/gtest.h>

#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "base/log.hpp"
#include "command_harness.hpp"
#include "framework/app.hpp"
#include "framework/headless/test_client.hpp"
#include "platform/fake_window_system.hpp"
#include "surfaces/surfaces_rows.hpp"
#include "surfaces/widget_state.hpp"

namespace orvik::surfaces::testing {

// Sleepers wait until the test has moved the clock past their end (or until it lets go).
class ManualClock final : public WidgetClock {
 public:
  ~ManualClock() override { release(); }
  std::chrono::steady_clock::time_point now() override {
    std::lock_guard lock(mu_);
    return now_;
  }
  // The end is fixed on entry, so just the time added afterwards counts: a sleep of 200 ms
  // survives an advance of 150 and ends with a further 50. The sleeper is counted under the lock
  // before it waits, so once wait_sleepers() has seen it, an advance cannot miss it.
  void sleep_for(std::chrono::milliseconds duration) override {
    std::unique_lock lock(mu_);
    const auto until = now_ + duration;
    ++sleepers_;
    cv_.notify_all();
    cv_.wait(lock, [&] { return released_ || now_ >= until; });
    --sleepers_;
  }
  // Call wait_sleepers() first when a thread is expected to be asleep; one that starts sleeping
  // later measures from the new time.
  void advance(std::chrono::milliseconds by) {
    std::lock_guard lock(mu_);
    now_ += by;
    cv_.notify_all();
  }
  // Waits (a few seconds at most) until `count` threads sleep.
  bool wait_sleepers(int count) {
    std::unique_lock lock(mu_);
    // Gives false when the time runs out with too few sleepers, so callers should check the
    // result.
    return cv_.wait_for(lock, std::chrono::seconds(20), [&] { return sleepers_ >= count; });
  }
  void release() {
    std::lock_guard lock(mu_);
    // Stays set for the life of the clock: later sleeps return at once, though now() does not
    // move.
    released_ = true;
    cv_.notify_all();
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::chrono::steady_clock::time_point now_{std::chrono::hours(1)};
  int sleepers_ = 0;
  bool released_ = false;
};

// Log records, for the texts the surfaces write.
class LogCapture {
 public:
  LogCapture() : level_(base::log::min_level()) {
    base::log::set_min_level(base::log::Level::Info);
    base::log::set_sink_for_tests([this](std::string_view line) {
      std::lock_guard lock(mu_);
      lines_.emplace_back(line);
    });
  }
  ~LogCapture() {
    // The sink holds a pointer to this object, so it has to be removed before the members go away.
    base::log::set_sink_for_tests({});
    base::log::set_min_level(level_);
  }
  int count(std::string_view text) const {
    std::lock_guard lock(mu_);
    int n = 0;
    // Adds one per matching line, even if the text occurs in it twice.
    for (const auto& l : lines_) n += l.find(text) != std::string::npos;
    return n;
  }

 private:
  base::log::Level level_;
  mutable std::mutex mu_;
  std::vector<std::string> lines_;
};

// The work area shares the monitor's origin and width and differs in height: 1080 with a work
// height of 1040 leaves a strip of 40 at the bottom.
inline framework::Monitor monitor_of(std::int32_t x, std::int32_t y, std::uint32_t w,
                                     std::uint32_t h, std::uint32_t work_h, double scale) {
  framework::Monitor m;
  m.name = "m";
  m.position = {x, y};
  m.size = {w, h};
  m.work_area_position = {x, y};
  m.work_area_size = {w, work_h};
  m.scale_factor = scale;
  return m;
}

class WidgetFixture : public ::testing::Test {
 protected:
  void start(std::vector<framework::Monitor> monitors = {}, std::size_t primary = 0,
             std::vector<std::string> labels = {"menubar-widget", "pellin-panel"}) {
    ws_ = std::make_shared<platform::FakeWindowSystem>();
    clock_ = std::make_shared<ManualClock>();
    auto table = std::make_shared<commands::CommandTable>();
    table->add(command_rows({}, widget_capture_hooks()));
    framework::WindowConfig main;
    main.label = "main";
    framework::headless::HeadlessOptions options;
    options.monitors = std::move(monitors);
    options.primary = primary;
    auto harness = framework::headless::Harness::start(
        framework::headless::test_context({main}),
        [table](framework::Builder& builder) {
          builder.invoke_handler(
              [table](framework::Invocation& inv) { return table->dispatch(inv); });
        },
        {}, options);
    ASSERT_TRUE(harness) << harness.error();
    harness_ = std::move(*harness);
    WidgetOptions widget;
    widget.labels = std::move(labels);
    widget.window_system = ws_;
    widget.clock = clock_;
    // Looks at configure_ when a window is built, so a test can set or change it after start().
    widget.configure_window = [this](framework::WindowConfig& config) {
      if (configure_) configure_(config);
    };
    widget.breadcrumb = [this](std::string_view, std::string_view, std::string_view message) {
      std::lock_guard lock(mu_);
      crumbs_.emplace_back(message);
    };
    install_widget_surfaces(app(), std::move(widget));
    s_ = widget_surfaces(app());
  }
  void TearDown() override {
    // Comes before the harness goes, since a thread still in sleep_for() would otherwise wait for
    // an advance that no longer comes.
    clock_->release();
    harness_.reset();
  }

  framework::AppHandle app() const { return harness_->app(); }
  framework::headless::HeadlessBackend& backend() { return harness_->backend(); }
  WidgetSurfaces& s() { return *s_; }
  // Runs on the event loop and waits; then lets what that posted run too.
  void on_loop(const std::function<void()>& fn) {
    ASSERT_TRUE(backend().call(fn));
    drain();
  }
  void drain() {
    // Each round waits for an empty call to run on the loop. Several rounds let work that posts
    // further work finish as well.
    for (int i = 0; i < 3; ++i) ASSERT_TRUE(backend().call([] {}));
  }
  // Builds and prepares a widget window as a worker pass would, and marks its slot ready.
  void open_window(std::string_view label) {
    const std::string l(label);
    on_loop([&] {
      ASSERT_TRUE(build_widget_window(app(), s(), l));
      prepare_widget_window(app(), s(), l);
    });
    // Sets the slot's flags directly instead of going through mark_widget_window_ready().
    std::lock_guard lock(s().slots_mu);
    auto& slot = s().slots[l];
    slot.open = slot.ready = true;
  }
  // Every event of that name emitted to any target, payloads in order.
  void record(const std::string& event) {
    app().listen_any(event, [this, event](const framework::Event& e) {
      std::lock_guard lock(mu_);
      // Stored as the name, a space and the raw JSON payload, for example widget-did-collapse
      // null. Recording the same name twice would store each event twice.
      events_.push_back(event + " " + std::string(e.payload()));
    });
  }
  std::vector<std::string> events() {
    std::lock_guard lock(mu_);
    return events_;
  }
  void clear_events() {
    std::lock_guard lock(mu_);
    events_.clear();
  }
  std::vector<std::string> crumbs() {
    std::lock_guard lock(mu_);
    return crumbs_;
  }
  std::optional<framework::headless::WindowModel> model(std::string_view label) {
    return backend().window(label);
  }

  std::shared_ptr<platform::FakeWindowSystem> ws_ = std::make_shared<platform::FakeWindowSystem>();
  // Set from the beginning because TearDown() uses the clock even if start() was not called.
  std::shared_ptr<ManualClock> clock_ = std::make_shared<ManualClock>();
  std::function<void(framework::WindowConfig&)> configure_;
  std::unique_ptr<framework::headless::Harness> harness_;
  std::shared_ptr<WidgetSurfaces> s_;
  // Guards events_ and crumbs_, which the callbacks fill while the test reads them.
  std::mutex mu_;
  std::vector<std::string> events_;
  std::vector<std::string> crumbs_;
};

}  // namespace orvik::surfaces::testing
