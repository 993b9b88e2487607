// The per-label queue of operations aimed at widget windows. A window is built by a worker pass
// of its own; what arrives before its page listens waits, and runs in order once it does (or
// ten seconds after the pass began, whichever comes first). Every step of a pass carries its
// number and acts only while the slot still has it, so a late step of an older window does
// nothing.
#include <fmt/format.h>

#include <algorithm>
#include <thread>
#include <utility>

#include "base/log.hpp"
#include "framework/window.hpp"
#include "surfaces/widget_state.hpp"

namespace orvik::surfaces {

namespace {

constexpr std::string_view QUEUE_TARGET = "app_core::companion_bar";
constexpr auto READY_FALLBACK = std::chrono::seconds(10);

// The real clock, used when the options bring none of their own.
class SteadyClock final : public WidgetClock {
 public:
  std::chrono::steady_clock::time_point now() override { return std::chrono::steady_clock::now(); }
  void sleep_for(std::chrono::milliseconds duration) override {
    std::this_thread::sleep_for(duration);
  }
};

// The managed value that owns the surfaces; threads hold the surfaces themselves.
struct SurfacesHandle {
  // Shared, so a worker thread that is still waiting keeps the slot table alive.
  std::shared_ptr<WidgetSurfaces> surfaces;
};

// Call with slots_mu held. An unknown label gets an idle slot with pass 0. The reference survives
// later insertions because map nodes do not move, and nothing here erases a slot, so its pass
// number goes on counting from window to window.
WidgetWindowSlot& slot_of(WidgetSurfaces& s, std::string_view label) {
  auto it = s.slots.find(label);
  if (it == s.slots.end()) it = s.slots.emplace(std::string(label), WidgetWindowSlot{}).first;
  return it->second;
}

// Must be called without slots_mu, since an operation may enqueue another one and take that lock
// again.
void run_ops(const framework::AppHandle& app, std::vector<WidgetOp>& ops) {
  framework::AppHandle handle = app;
  for (WidgetOp& op : ops) {
    if (op) op(handle);
  }
  ops.clear();
}

// Declared ahead because the calls form a circle: this worker leads to complete_pass(), whose
// destroyed handler may call start_pass() for a new worker.
void run_widget_window(std::weak_ptr<framework::detail::AppCore> weak,
                       std::shared_ptr<WidgetSurfaces> s, std::string label, std::uint64_t pass);

// The caller has already marked the slot busy and raised its pass under the lock. The thread holds
// the application only weakly, so its long wait does not keep it alive.
void start_pass(const framework::AppHandle& app, const std::shared_ptr<WidgetSurfaces>& s,
                std::string_view label, std::uint64_t pass) {
  std::weak_ptr<framework::detail::AppCore> weak = app.core();
  // Failing to start the thread is fatal, as any failed thread start of the program is.
  std::thread(run_widget_window, std::move(weak), s, std::string(label), pass).detach();
}

// Step 6: the destroyed event of the window of `pass`.
void install_destroyed_handler(const framework::AppHandle& app,
                               const std::shared_ptr<WidgetSurfaces>& s, std::string_view label,
                               std::uint64_t pass) {
  std::optional<framework::Window> window = app.get_window(label);
  if (!window) return;
  std::weak_ptr<WidgetSurfaces> weak_surfaces = s;
  window->on_window_event([weak_surfaces, label = std::string(label), pass](
                              framework::Window& w, framework::WindowEvent& event) {
    if (event.kind() != framework::WindowEvent::Kind::Destroyed) return;
    auto surfaces = weak_surfaces.lock();
    if (!surfaces) return;
    // An event from an older window finds another pass number in the slot and starts nothing. A
    // new pass starts when operations arrived while this window was being released.
    Settled next = settle_widget_ops(*surfaces, label, pass);
    if (next.start) start_pass(w.app(), surfaces, label, next.pass);
  });
}

// Step 3, on the event-loop thread.
void complete_pass(const framework::AppHandle& app, const std::shared_ptr<WidgetSurfaces>& s,
                   const std::string& label, std::uint64_t pass, bool built) {
  if (!built) {
    // A failed build drops what waited and leaves the slot idle, so the next operation tries a
    // fresh window.
    cancel_widget_ops(*s, label, pass);
    return;
  }
  // The order matters: the window is prepared and its destroyed handler installed before the slot
  // opens, so no operation runs on a half-prepared window. If the page has not reported yet, the
  // list comes back empty and the operations stay queued.
  prepare_widget_window(app, *s, label);
  install_destroyed_handler(app, s, label, pass);
  std::vector<WidgetOp> ops = finish_widget_transition(*s, label, pass);
  run_ops(app, ops);
}

void run_widget_window(std::weak_ptr<framework::detail::AppCore> weak,
                       std::shared_ptr<WidgetSurfaces> s, std::string label, std::uint64_t pass) {
  {
    // This block ends before the wait below, which releases the strong reference to the
    // application.
    auto core = weak.lock();
    if (!core) return;
    framework::AppHandle app(core);
    const bool built = build_widget_window(app, *s, label);
    // A loop that no longer takes steps leaves the slot building; nothing more can be done.
    (void)app.run_on_main_thread(
        [app, s, label, pass, built] { complete_pass(app, s, label, pass, built); });
  }
  // A plain wait that readiness does not end; the application is not held meanwhile.
  s->options.clock->sleep_for(READY_FALLBACK);
  std::vector<WidgetOp> taken;
  {
    std::lock_guard lock(s->slots_mu);
    WidgetWindowSlot& slot = slot_of(*s, label);
    // Acts only if this pass's window is open and its page still silent. Setting ready even with
    // an empty queue lets later operations run at once instead of waiting for a report that may
    // not come.
    if (slot.pass == pass && slot.open && !slot.ready) {
      slot.ready = true;
      taken.swap(slot.ops);
    }
  }
  if (taken.empty()) return;
  base::log::warn(QUEUE_TARGET,
                  fmt::format("{} never said it listens; running what waited for it", label));
  // The application may have ended during the wait. The operations are then destroyed unrun, and
  // ready signals among them answer false.
  auto core = weak.lock();
  if (!core) return;
  run_widget_task_on_main(framework::AppHandle(core), std::move(taken));
}

// Calls `done` exactly once: with true when run, with false when dropped unrun.
struct ReadySignal {
  std::function<void(bool)> done;
  explicit ReadySignal(std::function<void(bool)> d) : done(std::move(d)) {}
  ReadySignal(const ReadySignal&) = delete;
  ReadySignal& operator=(const ReadySignal&) = delete;
  void send(bool value) {
    // The callback is taken out before it is called, so a second send, including the destructor's,
    // finds nothing. Copying is deleted because each copy would answer for itself.
    if (auto d = std::exchange(done, nullptr)) d(value);
  }
  ~ReadySignal() { send(false); }
};

}  // namespace

std::shared_ptr<WidgetClock> steady_widget_clock() { return std::make_shared<SteadyClock>(); }

bool WidgetSurfaces::is_widget_label(std::string_view label) const {
  return std::find(options.labels.begin(), options.labels.end(), label) != options.labels.end();
}

void install_widget_surfaces(const framework::AppHandle& app, WidgetOptions options) {
  // Filled in before the surfaces are published, so code that finds them can use the clock without
  // a check.
  if (!options.clock) options.clock = steady_widget_clock();
  auto surfaces = std::make_shared<WidgetSurfaces>();
  surfaces->options = std::move(options);
  app.manage(SurfacesHandle{std::move(surfaces)});
}

std::shared_ptr<WidgetSurfaces> widget_surfaces(const framework::AppHandle& app) {
  SurfacesHandle* handle = app.try_state<SurfacesHandle>();
  return handle ? handle->surfaces : nullptr;
}

// Settles the slot after its window is gone. If operations arrived during a release, it reserves a
// new pass and tells the caller to start it; otherwise the slot becomes idle and anything still
// queued is dropped.
Settled settle_widget_ops(WidgetSurfaces& s, std::string_view label, std::uint64_t pass) {
  std::vector<WidgetOp> dropped;
  Settled out;
  {
    std::lock_guard lock(s.slots_mu);
    WidgetWindowSlot& slot = slot_of(s, label);
    if (slot.pass != pass) return out;
    if (slot.deferred && !slot.ops.empty()) {
      slot.deferred = false;
      slot.busy = true;
      // Raising the number, say from 3 to 4, makes late steps of window 3 fail their pass check.
      // The queued operations stay for the new window.
      out = Settled{true, ++slot.pass};
    } else {
      // A deferred slot gets here only with an empty queue, so it has nothing to drop.
      if (!slot.deferred) dropped.swap(slot.ops);
      slot.busy = slot.open = slot.ready = slot.deferred = false;
    }
  }
  // Dropped after unlocking: a dropped ready signal answers its waiter.
  dropped.clear();
  return out;
}

std::vector<WidgetOp> finish_widget_transition(WidgetSurfaces& s, std::string_view label,
                                               std::uint64_t pass) {
  std::vector<WidgetOp> taken;
  std::lock_guard lock(s.slots_mu);
  WidgetWindowSlot& slot = slot_of(s, label);
  // The busy check keeps a slot that was cancelled under the same pass from being opened. The page
  // may have reported while the window was still building; ready is then already set and the
  // caller gets the operations to run.
  if (slot.pass == pass && slot.busy) {
    slot.busy = false;
    slot.open = true;
    if (slot.ready) taken.swap(slot.ops);
  }
  return taken;
}

void cancel_widget_ops(WidgetSurfaces& s, std::string_view label, std::uint64_t pass) {
  // Declared outside the locked block so that the operations are destroyed after unlocking.
  // Destroying a ready signal calls its callback, which may use the queue again and would
  // otherwise block on slots_mu.
  std::vector<WidgetOp> dropped;
  {
    std::lock_guard lock(s.slots_mu);
    WidgetWindowSlot& slot = slot_of(s, label);
    if (slot.pass != pass) return;
    slot.busy = slot.open = slot.ready = slot.deferred = false;
    dropped.swap(slot.ops);
  }
}

bool begin_widget_release(WidgetSurfaces& s, std::string_view label) {
  std::lock_guard lock(s.slots_mu);
  WidgetWindowSlot& slot = slot_of(s, label);
  // Only a window that is open, listening and without waiting work may go. Deferred then makes new
  // operations queue up instead of reaching a window about to be destroyed. The pass stays the
  // same so that the destroyed event still matches.
  if (!(slot.open && slot.ready && slot.ops.empty())) return false;
  slot.open = slot.ready = false;
  slot.deferred = true;
  return true;
}

// Undoes begin_widget_release() when the window could not be destroyed: the slot is open and ready
// again, and the caller must run what queued up meanwhile.
std::vector<WidgetOp> take_deferred_widget_ops(WidgetSurfaces& s, std::string_view label) {
  std::vector<WidgetOp> taken;
  std::lock_guard lock(s.slots_mu);
  WidgetWindowSlot& slot = slot_of(s, label);
  if (slot.deferred) {
    slot.deferred = false;
    slot.open = slot.ready = true;
    taken.swap(slot.ops);
  }
  return taken;
}

void run_widget_task_on_main(const framework::AppHandle& app, std::vector<WidgetOp> ops) {
  if (ops.empty()) return;
  // Held through a shared pointer so that copies of the posted step refer to one list. If the step
  // is dropped, the operations are destroyed with it.
  auto shared = std::make_shared<std::vector<WidgetOp>>(std::move(ops));
  (void)app.run_on_main_thread([app, shared] { run_ops(app, *shared); });
}

void enqueue_widget_op(const framework::AppHandle& app, std::string_view label, WidgetOp op) {
  std::shared_ptr<WidgetSurfaces> s = widget_surfaces(app);
  if (!s || !s->is_widget_label(label)) return;  // dropped: its owner learns it from that
  std::optional<std::uint64_t> start;
  {
    std::unique_lock lock(s->slots_mu);
    WidgetWindowSlot& slot = slot_of(*s, label);
    // With the page listening, the operation runs at once on the caller's thread. The lock is
    // released first because the operation may enqueue again.
    if (slot.open && slot.ready) {
      lock.unlock();
      framework::AppHandle handle = app;
      op(handle);
      return;
    }
    slot.ops.push_back(std::move(op));
    // Only an idle slot starts a pass. Three calls on a new label give one window: the first sets
    // busy and raises the pass from 0 to 1, the others just append, and the three run in that
    // order later.
    if (!slot.open && !slot.busy && !slot.deferred) {
      slot.busy = true;
      start = ++slot.pass;
    }
  }
  if (start) start_pass(app, s, label, *start);
}

// `done` gets true when its turn in the queue comes. It gets false when the operation is destroyed
// unrun, for example for an unknown label, a failed build or a window destroyed first.
void enqueue_ready_signal(const framework::AppHandle& app, std::string_view label,
                          std::function<void(bool)> done) {
  auto signal = std::make_shared<ReadySignal>(std::move(done));
  enqueue_widget_op(app, label, [signal](framework::AppHandle&) { signal->send(true); });
}

void mark_widget_window_ready(const framework::AppHandle& app, std::string_view label) {
  std::shared_ptr<WidgetSurfaces> s = widget_surfaces(app);
  if (!s || !s->is_widget_label(label)) return;
  std::vector<WidgetOp> taken;
  {
    std::lock_guard lock(s->slots_mu);
    WidgetWindowSlot& slot = slot_of(*s, label);
    // A report for an idle or deferred slot is ignored. While the window is still building it is
    // only recorded, and finish_widget_transition() hands out the operations once the slot opens.
    if (slot.open || slot.busy) {
      slot.ready = true;
      if (slot.open) taken.swap(slot.ops);
    }
  }
  run_widget_task_on_main(app, std::move(taken));
}

void release_widget_ops(const framework::AppHandle& app, std::string_view label,
                        std::function<void(bool)> reply) {
  // However the step ends, or when it never runs, the reply is answered once.
  auto answer = std::make_shared<ReadySignal>(std::move(reply));
  std::shared_ptr<WidgetSurfaces> s = widget_surfaces(app);
  if (!s || !s->is_widget_label(label)) return;
  (void)app.run_on_main_thread([app, s, label = std::string(label), answer] {
    std::optional<framework::Window> window = app.get_window(label);
    // begin_widget_release() comes last because it changes the slot; the earlier checks can refuse
    // without leaving anything to undo. Each early return lets go of `answer`, which then replies
    // false.
    if (!window || !release_allowed(app, *s, label) || !begin_widget_release(*s, label)) return;
    // After success the slot stays deferred until the destroyed event reaches settle_widget_ops(),
    // which decides whether a new window is needed.
    if (auto destroyed = window->destroy(); destroyed) {
      base::log::info(QUEUE_TARGET, fmt::format("{} released: hidden and unused", label));
      answer->send(true);
    } else {
      base::log::warn(QUEUE_TARGET,
                      fmt::format("Failed to release {}: {}", label, destroyed.error()));
      // The window stays, so operations that queued up during the attempt run now, directly, since
      // this step is already on the main thread.
      std::vector<WidgetOp> taken = take_deferred_widget_ops(*s, label);
      run_ops(app, taken);
    }
  });
}

void enqueue_show_companion(const framework::AppHandle& app, std::string_view label) {
  enqueue_widget_op(app, label, [](framework::AppHandle& a) {
    // The surfaces are looked up when the operation runs. Capturing them would make the queue hold
    // a reference to its own owner.
    if (auto s = widget_surfaces(a)) show_companion_widget(a, *s);
  });
}

void enqueue_hide_companion(const framework::AppHandle& app, std::string_view label) {
  enqueue_widget_op(app, label, [](framework::AppHandle& a) {
    if (auto s = widget_surfaces(a)) hide_companion_widget(a, *s);
  });
}

// The operation posts its work to the main thread, because enqueue_widget_op() may run it on
// whichever thread called.
void enqueue_expand_panel(const framework::AppHandle& app, std::string_view label) {
  enqueue_widget_op(app, label, [](framework::AppHandle& a) {
    (void)a.run_on_main_thread([a] {
      if (auto s = widget_surfaces(a)) finish_panel_expand(a, *s);
    });
  });
}

// Posted in the same way as the expansion, with the surfaces looked up again inside the posted
// step.
void enqueue_collapse_panel(const framework::AppHandle& app, std::string_view label) {
  enqueue_widget_op(app, label, [](framework::AppHandle& a) {
    (void)a.run_on_main_thread([a] {
      if (auto s = widget_surfaces(a)) finish_panel_collapse(a, *s);
    });
  });
}

}  // namespace orvik::surfaces
