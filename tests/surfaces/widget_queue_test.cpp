// The widget window queue: operations wait for the window's page, run in order once it listens
// or after the ten-second fallback, and are dropped when the window cannot be built or goes
// away; a release destroys only a hidden, idle window.
#include <atomic>
#include <future>
#include <thread>

#include "widget_fixture.hpp"

namespace orvik::surfaces::testing {
namespace {

using namespace std::chrono_literals;

class WidgetQueue : public WidgetFixture {
 protected:
  WidgetWindowSlot slot(const std::string& label) {
    std::lock_guard lock(s().slots_mu);
    return WidgetWindowSlot{{},
                            s().slots[label].pass,
                            s().slots[label].busy,
                            s().slots[label].open,
                            s().slots[label].ready,
                            s().slots[label].deferred};
  }
  std::size_t waiting(const std::string& label) {
    std::lock_guard lock(s().slots_mu);
    return s().slots[label].ops.size();
  }
  bool wait_open(const std::string& label) {
    return backend().wait_until([&] { return slot(label).open; });
  }
  // An operation that notes its run and the thread it ran on.
  WidgetOp note(const std::string& name) {
    return [this, name](framework::AppHandle&) {
      std::lock_guard lock(mu_);
      ran_.push_back(name);
    };
  }
  std::vector<std::string> ran() {
    std::lock_guard lock(mu_);
    return ran_;
  }
  std::vector<std::string> ran_;
};

TEST_F(WidgetQueue, ShowWaitsForTheHiddenWindowsPageThenRunsInOrder) {
  start();
  record("pellin-companion-toggled");
  show_companion(app());
  enqueue_widget_op(app(), MENUBAR_WIDGET, note("second"));
  ASSERT_TRUE(wait_open("menubar-widget"));
  drain();
  auto bar = model("menubar-widget");
  ASSERT_TRUE(bar);
  EXPECT_FALSE(bar->visible);  // built hidden, placed as the compact bar by its preparation
  EXPECT_EQ(bar->inner, (framework::PhysicalSize{260, 37}));
  EXPECT_EQ(bar->title, "Dettatura menubar-widget");
  EXPECT_EQ(bar->url, "app://localhost/widget?mode=menubar");
  EXPECT_TRUE(bar->spec.config.always_on_top && bar->spec.config.skip_taskbar &&
              bar->spec.config.transparent && !bar->spec.config.focusable);
  EXPECT_TRUE(ran().empty());
  EXPECT_EQ(waiting("menubar-widget"), 2u);

  mark_widget_window_ready(app(), MENUBAR_WIDGET);
  drain();
  EXPECT_TRUE(model("menubar-widget")->visible);
  EXPECT_EQ(ran(), std::vector<std::string>{"second"});
  EXPECT_EQ(events(), std::vector<std::string>{"pellin-companion-toggled {\"enabled\":true}"});
  EXPECT_TRUE(s().companion.companion_shown.load());
  EXPECT_EQ(crumbs(), std::vector<std::string>{"pellin-companion opened"});

  // Open and ready: an operation runs at once, on the calling thread.
  std::thread::id where;
  enqueue_widget_op(app(), MENUBAR_WIDGET,
                    [&](framework::AppHandle&) { where = std::this_thread::get_id(); });
  EXPECT_EQ(where, std::this_thread::get_id());
  // One window only: a second build finds it.
  on_loop([&] { EXPECT_TRUE(build_widget_window(app(), s(), "menubar-widget")); });
  int creates = 0;
  for (const auto& op : backend().operations()) creates += op == "create menubar-widget";
  EXPECT_EQ(creates, 1);
}

TEST_F(WidgetQueue, APageThatNeverListensGetsItsOperationsAfterTenSeconds) {
  start();
  LogCapture log;
  enqueue_widget_op(app(), PELLIN_PANEL, note("a"));
  enqueue_widget_op(app(), PELLIN_PANEL, note("b"));
  ASSERT_TRUE(wait_open("pellin-panel"));
  ASSERT_TRUE(clock_->wait_sleepers(1));
  clock_->advance(9999ms);
  drain();
  EXPECT_TRUE(ran().empty());
  clock_->advance(1ms);
  ASSERT_TRUE(backend().wait_until([&] { return ran().size() == 2; }));
  EXPECT_EQ(ran(), (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(log.count("pellin-panel never said it listens; running what waited for it"), 1);
  // A late ready finds nothing to do; the window counts as ready from now on.
  mark_widget_window_ready(app(), PELLIN_PANEL);
  drain();
  EXPECT_EQ(ran().size(), 2u);
  EXPECT_TRUE(slot("pellin-panel").ready);
}

TEST_F(WidgetQueue, DroppedOperationsAnswerTheirReadySignalsFalse) {
  start({}, 0, {"menubar-widget"});
  std::promise<bool> foreign, unlisted;
  enqueue_ready_signal(app(), "main", [&](bool v) { foreign.set_value(v); });
  enqueue_ready_signal(app(), PELLIN_PANEL, [&](bool v) { unlisted.set_value(v); });
  EXPECT_FALSE(foreign.get_future().get());
  EXPECT_FALSE(unlisted.get_future().get());

  // The window cannot be built: what waited is dropped, and the next request builds again.
  configure_ = [](framework::WindowConfig& c) { c.label = "main"; };
  std::promise<bool> failed;
  enqueue_ready_signal(app(), MENUBAR_WIDGET, [&](bool v) { failed.set_value(v); });
  EXPECT_FALSE(failed.get_future().get());
  drain();
  EXPECT_FALSE(slot("menubar-widget").busy);
  configure_ = nullptr;

  // The window goes away without a release: everything queued is dropped.
  std::promise<bool> gone;
  enqueue_ready_signal(app(), MENUBAR_WIDGET, [&](bool v) { gone.set_value(v); });
  ASSERT_TRUE(wait_open("menubar-widget"));
  on_loop([&] { ASSERT_TRUE(app().get_window(MENUBAR_WIDGET)->destroy()); });
  EXPECT_FALSE(gone.get_future().get());
  EXPECT_FALSE(slot("menubar-widget").open);

  // Ready reported before the completion step: the step then runs what waited.
  std::promise<bool> ready;
  enqueue_ready_signal(app(), MENUBAR_WIDGET, [&](bool v) { ready.set_value(v); });
  mark_widget_window_ready(app(), MENUBAR_WIDGET);
  EXPECT_TRUE(ready.get_future().get());
}

TEST_F(WidgetQueue, ReleaseDestroysOnlyAHiddenIdleWindow) {
  start();
  auto release = [&](std::string_view label) {
    std::promise<bool> answer;
    release_widget_ops(app(), label, [&](bool v) { answer.set_value(v); });
    return answer.get_future().get();
  };
  EXPECT_FALSE(release("main"));
  EXPECT_FALSE(release(MENUBAR_WIDGET));  // no window
  show_companion(app());
  ASSERT_TRUE(wait_open("menubar-widget"));
  EXPECT_FALSE(release(MENUBAR_WIDGET));  // requests wait, page not ready
  mark_widget_window_ready(app(), MENUBAR_WIDGET);
  drain();
  EXPECT_FALSE(release(MENUBAR_WIDGET));  // visible
  hide_companion(app());
  s().companion.recorder_pill_active.store(true);
  EXPECT_FALSE(release(MENUBAR_WIDGET));  // the recorder pill keeps it
  s().companion.recorder_pill_active.store(false);
  EXPECT_TRUE(release(MENUBAR_WIDGET));
  EXPECT_FALSE(model("menubar-widget"));
  const WidgetWindowSlot idle = slot("menubar-widget");
  EXPECT_FALSE(idle.busy || idle.open || idle.ready || idle.deferred);
}

// The pass rules on the slot table itself, step by step.
TEST_F(WidgetQueue, StepsOfAnOlderPassChangeNothing) {
  start();
  auto put = [&](WidgetWindowSlot value) {
    std::lock_guard lock(s().slots_mu);
    s().slots["pellin-panel"] = std::move(value);
  };
  auto op = [](bool& dropped) {
    struct Mark {
      explicit Mark(bool* f) : flag(f) {}
      bool* flag;
      ~Mark() { *flag = true; }
    };
    auto mark = std::make_shared<Mark>(&dropped);
    return WidgetOp([mark](framework::AppHandle&) {});
  };

  // A request that arrived while releasing is neither run nor lost: the destroyed event starts
  // a new pass for it.
  bool dropped = false;
  WidgetWindowSlot releasing;
  releasing.pass = 3;
  releasing.deferred = true;
  releasing.ops.push_back(op(dropped));
  put(std::move(releasing));
  EXPECT_FALSE(settle_widget_ops(s(), "pellin-panel", 2).start);  // an older window's event
  Settled next = settle_widget_ops(s(), "pellin-panel", 3);
  EXPECT_TRUE(next.start);
  EXPECT_EQ(next.pass, 4u);
  EXPECT_FALSE(dropped);
  EXPECT_TRUE(slot("pellin-panel").busy);
  // A late completion of pass 3 does nothing; pass 4's opens the slot.
  EXPECT_TRUE(finish_widget_transition(s(), "pellin-panel", 3).empty());
  EXPECT_FALSE(slot("pellin-panel").open);
  EXPECT_TRUE(finish_widget_transition(s(), "pellin-panel", 4).empty());  // not ready yet
  EXPECT_TRUE(slot("pellin-panel").open);
  cancel_widget_ops(s(), "pellin-panel", 3);  // stale: nothing dropped
  EXPECT_FALSE(dropped);

  // Releasing with nothing waiting; a failed destroy gives back open and ready and what came.
  {
    std::lock_guard lock(s().slots_mu);
    s().slots["pellin-panel"].ready = true;
  }
  EXPECT_FALSE(begin_widget_release(s(), "pellin-panel"));  // one still waits
  {
    std::lock_guard lock(s().slots_mu);
    s().slots["pellin-panel"].ops.clear();
  }
  EXPECT_TRUE(dropped);
  EXPECT_TRUE(begin_widget_release(s(), "pellin-panel"));
  EXPECT_TRUE(slot("pellin-panel").deferred);
  EXPECT_FALSE(slot("pellin-panel").open);
  bool late = false;
  {
    std::lock_guard lock(s().slots_mu);
    s().slots["pellin-panel"].ops.push_back(op(late));
  }
  EXPECT_EQ(take_deferred_widget_ops(s(), "pellin-panel").size(), 1u);
  const WidgetWindowSlot back = slot("pellin-panel");
  EXPECT_TRUE(back.open && back.ready && !back.deferred);

  // Destroyed without a release: everything queued is dropped.
  bool lost = false;
  {
    std::lock_guard lock(s().slots_mu);
    s().slots["pellin-panel"].ops.push_back(op(lost));
  }
  EXPECT_FALSE(settle_widget_ops(s(), "pellin-panel", 4).start);
  EXPECT_TRUE(lost);
  const WidgetWindowSlot idle = slot("pellin-panel");
  EXPECT_FALSE(idle.busy || idle.open || idle.ready || idle.deferred);
}

}  // namespace
}  // namespace orvik::surfaces::testing
