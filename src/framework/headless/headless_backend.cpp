/*
 * Runs an application without a display: windows are plain records in a map, and one thread inside
 * run() works through a queue of tasks. Requests from the application change the records and log
 * an operation, while simulated outside events are queued so that the sink hears of them on the
 * loop thread. One non-recursive mutex, mu_, guards the queue, windows, monitors and page
 * messages, so it has to be released before calling the sink, post() or notify(). Tasks may be
 * posted before run(), but they wait until it has set the sink.
 */
#include "framework/headless/headless_backend.hpp"

#include <fmt/format.h>

#include <cmath>
#include <future>
#include <stdexcept>

namespace orvik::framework::headless {

namespace {

using Void = tl::expected<void, std::string>;

// Leaves 40 pixels of the height outside the work area, as a taskbar would, so code that mixes up
// size and work area gets different numbers.
Monitor default_monitor() {
  Monitor monitor;
  monitor.name = "headless-0";
  monitor.size = {1920, 1080};
  monitor.work_area_size = {1920, 1040};
  return monitor;
}

// Rounds to the nearest pixel, halves upwards: 333 at scale 1.5 is 499.5 and gives 500. Zero and
// negative sizes become 0 instead of reaching the unsigned cast.
std::uint32_t to_pixels(double logical, double scale) {
  double value = std::round(logical * scale);
  return value <= 0 ? 0 : static_cast<std::uint32_t>(value);
}

std::string flag(bool on) { return on ? "true" : "false"; }

// Guards the waiters of wait_until; see notify().
std::mutex& wait_mutex() {
  // A function-local static, so all backends in the process share this one mutex.
  static std::mutex mu;
  return mu;
}

}  // namespace

HeadlessBackend::HeadlessBackend(HeadlessOptions options) : options_(std::move(options)) {
  // These two lines set up the rule that monitors is not empty and primary is a valid index. Other
  // methods index with it unchecked, and set_monitors() has to keep it true.
  if (options_.monitors.empty()) options_.monitors.push_back(default_monitor());
  if (options_.primary >= options_.monitors.size()) options_.primary = 0;
  if (options_.tray) {
    TrayEvents events;
    // Tray callbacks only queue work. sink_ is read when the task runs, by which time run() has
    // set it, so an event raised before the loop starts is held and not lost.
    events.menu = [this](std::string tray_id, std::string item_id) {
      post([this, tray_id = std::move(tray_id), item_id = std::move(item_id)] {
        sink_->tray_menu_event(tray_id, item_id);
      });
    };
    events.icon = [this](std::string tray_id, TrayIconEvent event) {
      post([this, tray_id = std::move(tray_id), event] { sink_->tray_icon_event(tray_id, event); });
    };
    real_tray_ = options_.tray(std::move(events));
  }
}

HeadlessBackend::~HeadlessBackend() = default;

// Call this without mu_ held. A waiter holds the wait mutex while its condition runs, and that
// condition may lock mu_ through a getter, so taking the two in the opposite order here could
// deadlock.
void HeadlessBackend::notify() const {
  // Taking the waiters' mutex orders this wake-up after a waiter's last look at its condition.
  { std::lock_guard lock(wait_mutex()); }
  changed_.notify_all();
}

// ---- Loop ---------------------------------------------------------------------------------

int HeadlessBackend::run(BackendSink& sink, std::function<void()> on_ready) {
  {
    std::lock_guard lock(mu_);
    sink_ = &sink;
    loop_thread_ = std::this_thread::get_id();
    running_ = true;
    // Goes to the front so that on_ready runs before tasks posted ahead of run().
    queue_.push_front(std::move(on_ready));
  }
  while (true) {
    std::function<void()> task;
    {
      std::unique_lock lock(mu_);
      queue_cv_.wait(lock, [this] { return quit_ || !queue_.empty(); });
      // Quit is tested before the queue, so tasks still waiting at that moment are not run. A
      // quit() made before run() therefore skips even on_ready.
      if (quit_) break;
      task = std::move(queue_.front());
      queue_.pop_front();
    }
    // Runs without mu_, since tasks post, quit and change windows, all of which lock it.
    task();
    // Tasks change the model without signalling, so waiters are told to look again after each one.
    notify();
  }
  std::deque<std::function<void()>> dropped;
  int code = 0;
  {
    std::lock_guard lock(mu_);
    running_ = false;
    // Set in the same locked section that empties the queue: a racing post() either lands in
    // `dropped` or is refused, and no task is left behind in the queue.
    ended_ = true;
    dropped.swap(queue_);
    code = quit_code_;
  }
  // Destroying the closures breaks the promises of waiting call()s, which then return false. It is
  // done outside the lock because a closure's destructor can run foreign code that needs mu_.
  dropped.clear();
  notify();
  return code;
}

// The first code wins: after quit(3), a later quit(0) changes nothing and run() returns 3. The
// task in progress is still finished, because the loop looks at quit_ between tasks.
void HeadlessBackend::quit(int code) {
  std::lock_guard lock(mu_);
  if (quit_) return;
  quit_ = true;
  quit_code_ = code;
  queue_cv_.notify_all();
}

void HeadlessBackend::terminate(int code) { quit(code); }

// Accepts tasks before the loop starts and until it has ended. True means queued, not run: a task
// accepted after quit() is destroyed unrun.
bool HeadlessBackend::post(std::function<void()> task) {
  std::lock_guard lock(mu_);
  if (ended_) return false;
  queue_.push_back(std::move(task));
  queue_cv_.notify_all();
  return true;
}

// False before run() and after it, even on the thread that calls run(), because loop_thread_ only
// counts while running_ is set.
bool HeadlessBackend::on_loop_thread() const {
  std::lock_guard lock(mu_);
  return running_ && loop_thread_ == std::this_thread::get_id();
}

bool HeadlessBackend::loop_running() const {
  std::lock_guard lock(mu_);
  return running_;
}

// Runs a task on the loop thread and waits for it. Returns false if the loop ended without running
// it and throws if loop_timeout passes first, which also happens when run() is not started in
// time.
bool HeadlessBackend::call(std::function<void()> task) {
  // Queuing from the loop thread would make it wait for itself, so the task runs directly.
  if (on_loop_thread()) {
    task();
    return true;
  }
  // Shared because std::function needs a copyable closure and a promise can only be moved.
  auto done = std::make_shared<std::promise<void>>();
  auto future = done->get_future();
  // The loop holds the only reference: a task it drops unrun breaks the promise.
  if (!post([task = std::move(task), done = std::move(done)] {
        task();
        done->set_value();
      })) {
    return false;
  }
  if (future.wait_for(options_.loop_timeout) != std::future_status::ready) {
    throw std::runtime_error("the event loop did not run the task in time");
  }
  try {
    // A broken promise also counts as ready above; get() is what tells it apart from a finished
    // task, by throwing.
    future.get();
  } catch (const std::future_error&) {
    return false;  // the loop ended before it ran the task
  }
  return true;
}

// Checks `ready` at once and again after each notify(), and returns its last result when
// loop_timeout runs out. `ready` runs with the wait mutex held, so it may use the getters but must
// not call anything that notifies.
bool HeadlessBackend::wait_until(const std::function<bool()>& ready) const {
  std::unique_lock lock(wait_mutex());
  return changed_.wait_for(lock, options_.loop_timeout, ready);
}

// ---- Windows ------------------------------------------------------------------------------

void HeadlessBackend::record(std::string operation) { operations_.push_back(std::move(operation)); }

// Expects the caller to hold mu_, and the pointer is to be used only under that same lock, since
// destroy_window() can erase the entry once it is released.
tl::expected<WindowModel*, std::string> HeadlessBackend::find(std::string_view label) {
  auto found = windows_.find(label);
  if (found == windows_.end()) return tl::unexpected(fmt::format("no window `{}`", label));
  return &found->second;
}

// Picks the monitor under the window's centre, taken as the outer position plus half the inner
// size. At x 1500 and width 1000 the centre is 2000, which lies on a second monitor starting at
// 1920. Expects the caller to hold mu_.
Monitor HeadlessBackend::monitor_for(const WindowModel& model) const {
  // Computed in 64 bits so that a large position plus a large size cannot overflow.
  std::int64_t cx = model.position.x + static_cast<std::int64_t>(model.inner.width) / 2;
  std::int64_t cy = model.position.y + static_cast<std::int64_t>(model.inner.height) / 2;
  for (const Monitor& monitor : options_.monitors) {
    // The right and bottom edges are exclusive, so a centre exactly on the border of two adjoining
    // monitors belongs to the right or lower one.
    if (cx >= monitor.position.x && cy >= monitor.position.y &&
        cx < monitor.position.x + static_cast<std::int64_t>(monitor.size.width) &&
        cy < monitor.position.y + static_cast<std::int64_t>(monitor.size.height)) {
      return monitor;
    }
  }
  // A centre outside all monitors falls back to the primary one.
  return options_.monitors[options_.primary];
}

Void HeadlessBackend::create_window(const WindowSpec& spec) {
  const WindowConfig& config = spec.config;
  {
    std::lock_guard lock(mu_);
    // Checked before anything is changed, so a duplicate label leaves the existing window and the
    // operation log as they were.
    if (windows_.count(config.label)) {
      return tl::unexpected(fmt::format("window `{}` exists", config.label));
    }
    const Monitor& monitor = options_.monitors[options_.primary];
    WindowModel model;
    model.spec = spec;
    model.title = config.title;
    model.url = spec.url;
    model.visible = config.visible;
    model.maximized = config.maximized;
    model.fullscreen = config.fullscreen;
    model.decorations = config.decorations;
    model.focused = config.visible && config.focus;
    // The scale comes from the primary monitor, even if the configured position lies on another
    // one, and the methods here do not change it when the window moves.
    model.scale = monitor.scale_factor;
    model.inner = {to_pixels(config.width, model.scale), to_pixels(config.height, model.scale)};
    PhysicalSize frame = model.decorations ? options_.frame : PhysicalSize{};
    PhysicalSize outer{model.inner.width + frame.width, model.inner.height + frame.height};
    // Both coordinates are needed; with only one given, the window is centred or put in the corner
    // of the work area.
    if (config.x && config.y) {
      model.position = {static_cast<std::int32_t>(std::round(*config.x * model.scale)),
                        static_cast<std::int32_t>(std::round(*config.y * model.scale))};
    } else if (config.center) {
      // Centres the outer size in the work area. An undecorated 800x600 window in 1920x1040 lands
      // 560 right and 220 down from its corner. The casts to signed come before the subtraction so
      // that a window larger than the area gets a negative offset: an outer width of 2000 gives
      // -40, where unsigned values would wrap.
      model.position = {
          monitor.work_area_position.x + (static_cast<std::int32_t>(monitor.work_area_size.width) -
                                          static_cast<std::int32_t>(outer.width)) /
                                             2,
          monitor.work_area_position.y + (static_cast<std::int32_t>(monitor.work_area_size.height) -
                                          static_cast<std::int32_t>(outer.height)) /
                                             2};
    } else {
      model.position = monitor.work_area_position;
    }
    windows_.emplace(config.label, std::move(model));
    record("create " + config.label);
  }
  // Outside the block above because post() locks mu_ itself. The queue keeps the order, so Started
  // reaches the sink before Finished, and both come after a creating task on the loop has
  // returned.
  if (options_.auto_page_load) {
    std::string label = config.label;
    std::string url = spec.url;
    post([this, label, url] { sink_->page_load(label, url, PageLoadEvent::Started); });
    post([this, label, url] { sink_->page_load(label, url, PageLoadEvent::Finished); });
  }
  return {};
}

// Messages already delivered to the page stay in pages_, so page_messages() can still read them
// afterwards.
Void HeadlessBackend::destroy_window(std::string_view label) {
  std::lock_guard lock(mu_);
  auto found = windows_.find(label);
  if (found == windows_.end()) return tl::unexpected(fmt::format("no window `{}`", label));
  windows_.erase(found);
  record(fmt::format("destroy {}", label));
  return {};
}

// Shared path of the simple setters: look up, apply and log under one lock. `apply` must not lock
// mu_ again, and an unknown label returns an error and logs nothing.
Void HeadlessBackend::change(std::string_view label, std::string operation,
                             const std::function<void(WindowModel&)>& apply) {
  std::lock_guard lock(mu_);
  auto model = find(label);
  if (!model) return tl::unexpected(model.error());
  apply(**model);
  record(std::move(operation));
  return {};
}

Void HeadlessBackend::show(std::string_view label) {
  return change(label, fmt::format("show {}", label), [](WindowModel& w) { w.visible = true; });
}

// A hidden window gives up the focus, and no other window receives it. show() does not bring it
// back.
Void HeadlessBackend::hide(std::string_view label) {
  return change(label, fmt::format("hide {}", label), [](WindowModel& w) {
    w.visible = false;
    w.focused = false;
  });
}

Void HeadlessBackend::set_title(std::string_view label, std::string_view title) {
  return change(label, fmt::format("set_title {} {}", label, title),
                [&](WindowModel& w) { w.title = std::string(title); });
}

Void HeadlessBackend::set_decorations(std::string_view label, bool on) {
  return change(label, fmt::format("set_decorations {} {}", label, flag(on)),
                [on](WindowModel& w) { w.decorations = on; });
}

Void HeadlessBackend::unminimize(std::string_view label) {
  return change(label, fmt::format("unminimize {}", label),
                [](WindowModel& w) { w.minimized = false; });
}

Void HeadlessBackend::set_focus(std::string_view label) {
  std::lock_guard lock(mu_);
  // The label is checked first, because the loop below would otherwise take the focus from every
  // window.
  if (!windows_.count(label)) return tl::unexpected(fmt::format("no window `{}`", label));
  for (auto& [name, model] : windows_) model.focused = name == label;
  record(fmt::format("set_focus {}", label));
  return {};
}

// Sets the flag only: size and position keep their values and no resize event is posted.
// set_fullscreen() works the same way.
Void HeadlessBackend::maximize(std::string_view label) {
  return change(label, fmt::format("maximize {}", label),
                [](WindowModel& w) { w.maximized = true; });
}

Void HeadlessBackend::set_fullscreen(std::string_view label, bool on) {
  return change(label, fmt::format("set_fullscreen {} {}", label, flag(on)),
                [on](WindowModel& w) { w.fullscreen = on; });
}

Void HeadlessBackend::set_inner_size(std::string_view label, PhysicalSize size) {
  auto done = change(label, fmt::format("set_inner_size {} {}x{}", label, size.width, size.height),
                     [size](WindowModel& w) { w.inner = size; });
  // The sink is told only when the window exists, and through the queue, so a caller on the loop
  // thread gets its result before the event arrives. The label is copied because the view may not
  // outlive this call.
  if (done) {
    std::string name(label);
    post([this, name, size] { sink_->window_resized(name, size); });
  }
  return done;
}

Void HeadlessBackend::set_outer_position(std::string_view label, PhysicalPosition position) {
  auto done =
      change(label, fmt::format("set_outer_position {} {},{}", label, position.x, position.y),
             [position](WindowModel& w) { w.position = position; });
  if (done) {
    std::string name(label);
    // Posted even if the position is the one the window already had.
    post([this, name, position] { sink_->window_moved(name, position); });
  }
  return done;
}

Void HeadlessBackend::open_devtools(std::string_view label) {
  return change(label, fmt::format("open_devtools {}", label),
                [](WindowModel& w) { w.devtools_open = true; });
}

namespace {
// Shared path of the window getters. `get` runs with the lock held and its result is returned by
// value, so it must not lock mu_ or hand out references into the model.
template <class R, class F>
tl::expected<R, std::string> read(std::mutex& mu,
                                  std::map<std::string, WindowModel, std::less<>>& windows,
                                  std::string_view label, F get) {
  std::lock_guard lock(mu);
  auto found = windows.find(label);
  if (found == windows.end()) return tl::unexpected(fmt::format("no window `{}`", label));
  return get(found->second);
}
}  // namespace

tl::expected<bool, std::string> HeadlessBackend::is_minimized(std::string_view label) {
  return read<bool>(mu_, windows_, label, [](const WindowModel& w) { return w.minimized; });
}
tl::expected<bool, std::string> HeadlessBackend::is_maximized(std::string_view label) {
  return read<bool>(mu_, windows_, label, [](const WindowModel& w) { return w.maximized; });
}
tl::expected<bool, std::string> HeadlessBackend::is_fullscreen(std::string_view label) {
  return read<bool>(mu_, windows_, label, [](const WindowModel& w) { return w.fullscreen; });
}
tl::expected<bool, std::string> HeadlessBackend::is_visible(std::string_view label) {
  return read<bool>(mu_, windows_, label, [](const WindowModel& w) { return w.visible; });
}
tl::expected<double, std::string> HeadlessBackend::scale_factor(std::string_view label) {
  return read<double>(mu_, windows_, label, [](const WindowModel& w) { return w.scale; });
}
tl::expected<PhysicalPosition, std::string> HeadlessBackend::outer_position(
    std::string_view label) {
  return read<PhysicalPosition>(mu_, windows_, label,
                                [](const WindowModel& w) { return w.position; });
}
tl::expected<PhysicalPosition, std::string> HeadlessBackend::inner_position(
    std::string_view label) {
  PhysicalSize frame = options_.frame;
  return read<PhysicalPosition>(mu_, windows_, label, [frame](const WindowModel& w) {
    if (!w.decorations) return w.position;
    // Borders of half the frame width left and right, the rest of the height on top.
    std::int32_t side = static_cast<std::int32_t>(frame.width / 2);
    // What is left below equals `side`: a 16x39 frame gives 8 on the left, right and bottom and 31
    // on top.
    std::int32_t top = static_cast<std::int32_t>(frame.height) - side;
    return PhysicalPosition{w.position.x + side, w.position.y + top};
  });
}
tl::expected<PhysicalSize, std::string> HeadlessBackend::outer_size(std::string_view label) {
  PhysicalSize frame = options_.frame;
  return read<PhysicalSize>(mu_, windows_, label, [frame](const WindowModel& w) {
    // Without decorations the outer and inner size are the same, matching inner_position(), which
    // then adds no offset.
    if (!w.decorations) return w.inner;
    return PhysicalSize{w.inner.width + frame.width, w.inner.height + frame.height};
  });
}
tl::expected<PhysicalSize, std::string> HeadlessBackend::inner_size(std::string_view label) {
  return read<PhysicalSize>(mu_, windows_, label, [](const WindowModel& w) { return w.inner; });
}
tl::expected<std::optional<Monitor>, std::string> HeadlessBackend::current_monitor(
    std::string_view label) {
  // monitor_for() also reads the monitor list, which is covered because read() holds mu_ while the
  // lambda runs.
  return read<std::optional<Monitor>>(mu_, windows_, label, [this](const WindowModel& w) {
    return std::optional<Monitor>(monitor_for(w));
  });
}

std::vector<Monitor> HeadlessBackend::available_monitors() {
  std::lock_guard lock(mu_);
  return options_.monitors;
}

std::optional<Monitor> HeadlessBackend::primary_monitor() {
  std::lock_guard lock(mu_);
  return options_.monitors[options_.primary];
}

// ---- Pages --------------------------------------------------------------------------------

void HeadlessBackend::deliver_event(std::string_view label, std::string_view event,
                                    std::string_view payload,
                                    const std::vector<PageListener>& listeners) {
  {
    std::lock_guard lock(mu_);
    // Creates the page's list on first use without looking in windows_, so messages for an unknown
    // label are kept too.
    auto& page = pages_[std::string(label)];
    // One message per listener, in the order given; an empty list adds none.
    for (const PageListener& listener : listeners) {
      PageMessage message;
      message.kind = PageMessage::Kind::Event;
      message.event = std::string(event);
      message.listener_id = listener.listener_id;
      message.handler = listener.handler;
      message.payload = std::string(payload);
      page.push_back(std::move(message));
    }
  }
  // After the block, because notify() must not run with mu_ held.
  notify();
}

void HeadlessBackend::deliver_channel_message(std::string_view label, std::uint32_t channel_id,
                                              std::uint64_t index, std::string payload) {
  {
    std::lock_guard lock(mu_);
    PageMessage message;
    message.kind = PageMessage::Kind::Channel;
    message.channel = channel_id;
    message.index = index;
    message.payload = std::move(payload);
    pages_[std::string(label)].push_back(std::move(message));
  }
  notify();
}

// ---- Model access -------------------------------------------------------------------------

std::optional<WindowModel> HeadlessBackend::window(std::string_view label) const {
  std::lock_guard lock(mu_);
  auto found = windows_.find(label);
  if (found == windows_.end()) return std::nullopt;
  return found->second;
}

std::vector<std::string> HeadlessBackend::window_labels() const {
  std::lock_guard lock(mu_);
  std::vector<std::string> labels;
  for (const auto& [label, model] : windows_) labels.push_back(label);
  return labels;
}

std::vector<std::string> HeadlessBackend::operations() const {
  std::lock_guard lock(mu_);
  return operations_;
}

void HeadlessBackend::clear_operations() {
  std::lock_guard lock(mu_);
  operations_.clear();
}

void HeadlessBackend::set_monitors(std::vector<Monitor> monitors, std::size_t primary) {
  std::lock_guard lock(mu_);
  // Replaced before the primary index is checked, since the index has to fit the new list.
  // Existing windows keep their position and scale; only later lookups see the new monitors.
  options_.monitors = monitors.empty() ? std::vector<Monitor>{default_monitor()} : monitors;
  options_.primary = primary < options_.monitors.size() ? primary : 0;
}

// Returns a copy of the whole history and removes nothing, so repeated calls see the earlier
// messages again. An unknown label gives an empty list.
std::vector<PageMessage> HeadlessBackend::page_messages(std::string_view label) const {
  std::lock_guard lock(mu_);
  auto found = pages_.find(label);
  return found == pages_.end() ? std::vector<PageMessage>{} : found->second;
}

std::uint32_t HeadlessBackend::next_callback_id() {
  std::lock_guard lock(mu_);
  return next_callback_++;
}

// ---- The outside world --------------------------------------------------------------------

void HeadlessBackend::request_close(std::string_view label) {
  std::string name(label);
  call([this, name] { sink_->window_close_requested(name); });
}

// Plays a move made by the user. Unlike set_outer_position() it logs no operation, and it waits
// until the sink has handled the event.
void HeadlessBackend::move_window(std::string_view label, PhysicalPosition outer_position) {
  std::string name(label);
  call([this, name, outer_position] {
    {
      // The lock ends before the sink is called, because a handler may call back into this class.
      std::lock_guard lock(mu_);
      if (auto model = find(name)) (*model)->position = outer_position;
    }
    sink_->window_moved(name, outer_position);
  });
}

void HeadlessBackend::resize_window(std::string_view label, PhysicalSize inner_size) {
  std::string name(label);
  call([this, name, inner_size] {
    {
      std::lock_guard lock(mu_);
      if (auto model = find(name)) (*model)->inner = inner_size;
    }
    sink_->window_resized(name, inner_size);
  });
}

// Changes the flag without telling the sink. It still goes through the loop, which makes run()
// wake the waiters afterwards.
void HeadlessBackend::minimize_window(std::string_view label) {
  std::string name(label);
  call([this, name] {
    std::lock_guard lock(mu_);
    if (auto model = find(name)) (*model)->minimized = true;
  });
}

void HeadlessBackend::page_load(std::string_view label, std::string_view url, PageLoadEvent event) {
  std::string name(label);
  std::string address(url);
  call([this, name, address, event] {
    // The stored address changes when a load starts; Finished only passes the event on.
    if (event == PageLoadEvent::Started) {
      std::lock_guard lock(mu_);
      if (auto model = find(name)) (*model)->url = address;
    }
    sink_->page_load(name, address, event);
  });
}

void HeadlessBackend::load_page(std::string_view label, std::string_view url) {
  page_load(label, url, PageLoadEvent::Started);
  page_load(label, url, PageLoadEvent::Finished);
}

DownloadOutcome HeadlessBackend::request_download(std::string_view label, std::string_view url,
                                                  std::filesystem::path proposed) {
  DownloadOutcome outcome;
  outcome.destination = std::move(proposed);
  {
    // Each request takes a new id, including those the sink then refuses. The lock is released
    // before call(), which needs it.
    std::lock_guard lock(mu_);
    outcome.id = next_download_++;
  }
  std::string name(label);
  std::string address(url);
  call([&] {
    outcome.allowed = sink_->download_requested(name, outcome.id, address, outcome.destination);
  });
  return outcome;
}

void HeadlessBackend::finish_download(std::string_view label, std::uint64_t id,
                                      std::string_view url,
                                      std::optional<std::filesystem::path> path, bool success) {
  std::string name(label);
  std::string address(url);
  call([&] { sink_->download_finished(name, id, address, path, success); });
}

bool HeadlessBackend::request_new_window(std::string_view label, std::string_view url) {
  // Stays false, meaning refused, if the loop has ended and the sink is not asked.
  bool allowed = false;
  std::string name(label);
  std::string address(url);
  call([&] { allowed = sink_->new_window_requested(name, address); });
  return allowed;
}

void HeadlessBackend::launch_second_instance(std::vector<std::string> args, std::string cwd) {
  call([&] { sink_->second_instance(args, cwd); });
}

void HeadlessBackend::tray_icon_event(std::string_view tray_id, TrayIconEvent event) {
  std::string id(tray_id);
  call([&] { sink_->tray_icon_event(id, event); });
}

void HeadlessBackend::tray_menu_event(std::string_view tray_id, std::string_view item_id) {
  std::string id(tray_id);
  std::string item(item_id);
  call([&] { sink_->tray_menu_event(id, item); });
}

void HeadlessBackend::shortcut_event(const Shortcut& shortcut, ShortcutState state) {
  // An unregistered combination is dropped, as a system would not report it. Both sides compare
  // the text from to_string(), so the lookup does not depend on object identity.
  if (!shortcuts_.registered().count(shortcut.to_string())) return;
  call([&] { sink_->shortcut_event(shortcut, state); });
}

void HeadlessBackend::page_call(IpcRequest request) {
  // Queued without waiting, unlike the calls around it. The lambda is mutable so that its captured
  // request can be moved on to the sink.
  post([this, request = std::move(request)]() mutable { sink_->ipc_request(std::move(request)); });
}

ProtocolResponse HeadlessBackend::fetch(std::string_view label, std::string_view url) {
  // Shared with the responder, which may answer after the task has returned. A second answer would
  // make set_value() throw std::future_error.
  auto answer = std::make_shared<std::promise<ProtocolResponse>>();
  auto future = answer->get_future();
  ProtocolRequest request;
  request.webview_label = std::string(label);
  request.url = std::string(url);
  std::string scheme(url.substr(0, url.find("://")));
  call([&] {
    sink_->protocol_request(scheme, request, [answer](ProtocolResponse response) {
      answer->set_value(std::move(response));
    });
  });
  // This wait is separate from the one inside call(), so a handler that answers late gets a
  // further loop_timeout after its task has run.
  if (future.wait_for(options_.loop_timeout) != std::future_status::ready) {
    throw std::runtime_error("the protocol handler did not answer in time");
  }
  return future.get();
}

}  // namespace orvik::framework::headless
