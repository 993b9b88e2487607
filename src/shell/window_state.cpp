/*
 * Remembers where the tracked windows stood and puts them back when they are created again. Setup
 * reads the state file into a managed Store; a tracked window is restored from it, and its later
 * moves and resizes update the Store and schedule a delayed write on a background thread. At exit
 * that thread is stopped first, then the open tracked windows are captured once more and written.
 * place_window does the geometry without touching a window. Separate mutexes guard the saved
 * windows, the pending modes, the file and the save thread, and none is held while another is
 * taken.
 */
#include "shell/window_state.hpp"

#include <fmt/format.h>

#include <cmath>
#include <functional>
#include <limits>
#include <system_error>
#include <thread>

#include "base/fixed_file.hpp"
#include "base/fs.hpp"
#include "base/json.hpp"
#include "base/json_reader.hpp"
#include "base/log.hpp"
#include "framework/app.hpp"
#include "framework/context.hpp"
#include "framework/paths.hpp"
#include "framework/plugin.hpp"
#include "framework/window.hpp"
#include "shell/app_profile.hpp"

namespace orvik::shell {

namespace {

inline constexpr std::string_view WINDOW_STATE_LOG_TARGET = "app_core::window_state";

bool is_tracked(std::string_view label) {
  for (std::string_view tracked : TRACKED_WINDOW_LABELS) {
    if (label == tracked) return true;
  }
  return false;
}

// Reads one window's entry, or nothing when a known key has the wrong type or one of the four
// numbers is missing. Unknown keys are passed over and an absent flag stays false.
std::optional<Saved> read_saved(const base::json::Node& node) {
  if (!node.is_object()) return std::nullopt;
  Saved saved;
  bool x = false, y = false, width = false, height = false;
  int maximized = 0, fullscreen = 0;
  for (const auto& [key, value] : node.members()) {
    auto number = [&](double& out, bool& seen) {
      if (!value.is_number()) return false;
      out = value.as_f64();
      seen = true;
      return true;
    };
    auto flag = [&](bool& out, int& seen) {
      // The counter rejects an entry that names the same flag twice; a repeated number merely
      // overwrites the earlier one.
      if (value.kind() != base::json::Kind::Bool || ++seen > 1) return false;
      out = value.as_bool();
      return true;
    };
    bool ok = true;
    if (key == "x") {
      ok = number(saved.x, x);
    } else if (key == "y") {
      ok = number(saved.y, y);
    } else if (key == "width") {
      ok = number(saved.width, width);
    } else if (key == "height") {
      ok = number(saved.height, height);
    } else if (key == "maximized") {
      ok = flag(saved.maximized, maximized);
    } else if (key == "fullscreen") {
      ok = flag(saved.fullscreen, fullscreen);
    }
    if (!ok) return std::nullopt;
  }
  // An entry with x, y and width but no height is refused rather than filled with 0.
  if (!x || !y || !width || !height) return std::nullopt;
  return saved;
}

struct Rect {
  double x, y, width, height;
};

Rect work_area(const framework::Monitor& m) {
  return {static_cast<double>(m.work_area_position.x), static_cast<double>(m.work_area_position.y),
          static_cast<double>(m.work_area_size.width),
          static_cast<double>(m.work_area_size.height)};
}

// Both rectangles are in physical pixels. A window spanning x 0 to 100 against an area starting at
// 60 overlaps by 40; rectangles that only touch give 0.
double overlap_area(const Rect& window, const Rect& area) {
  double w = std::fmin(window.x + window.width, area.x + area.width) - std::fmax(window.x, area.x);
  double h =
      std::fmin(window.y + window.height, area.y + area.height) - std::fmax(window.y, area.y);
  // Both extents are tested because two negative ones would multiply to a positive area.
  return (w > 0 && h > 0) ? w * h : 0.0;
}

// Raised to at least the minimum, then lowered to at most the logical work area.
std::pair<double, double> fit_size(double width, double height, std::pair<double, double> min_size,
                                   const Rect& area, double scale) {
  // The work area has the last word: a minimum of 360 on an area 600 physical pixels wide at scale
  // 2 yields 300.
  width = std::fmin(std::fmax(width, min_size.first), area.width / scale);
  height = std::fmin(std::fmax(height, min_size.second), area.height / scale);
  return {width, height};
}

Rect centred(double width, double height, const Rect& area) {
  return {area.x + (area.width - width) * 0.5, area.y + (area.height - height) * 0.5, width,
          height};
}

// Rounds halves away from zero and limits the value before the cast, since converting an
// out-of-range double to an integer is undefined. For an unsigned type, -3.2 becomes 0.
template <class T>
T rounded_clamped(double value) {
  // NaN has to be caught first: fmax ignores a NaN operand and would turn it into the type's
  // minimum.
  if (std::isnan(value)) return 0;
  double r = std::round(value);
  r = std::fmax(r, static_cast<double>(std::numeric_limits<T>::min()));
  r = std::fmin(r, static_cast<double>(std::numeric_limits<T>::max()));
  return static_cast<T>(r);
}

std::pair<double, double> min_window_size(const framework::AppHandle& app, std::string_view label) {
  const framework::WindowConfig* config = app.config().find_window(label);
  // A configuration that gives only one of the two minimums is not used; both sides then take the
  // default.
  if (config != nullptr && config->min_width && config->min_height) {
    return {*config->min_width, *config->min_height};
  }
  return {DEFAULT_MIN_WINDOW_SIZE, DEFAULT_MIN_WINDOW_SIZE};
}

// The pointer is borrowed from the managed Store and is null while none is managed, which callers
// treat as nothing to do.
Store::Data* store_of(const framework::AppHandle& app) {
  Store* store = app.try_state<Store>();
  return store != nullptr ? store->data().get() : nullptr;
}

}  // namespace

SavedWindows parse_window_state(std::string_view text) {
  auto node = base::json::parse(text);
  if (!node || !node->is_object()) return {};
  SavedWindows windows;
  for (const auto& [label, value] : node->members()) {
    std::optional<Saved> saved = read_saved(value);
    // One bad entry empties the whole result, including entries already read.
    if (!saved) return {};
    windows[label] = *saved;
  }
  return windows;
}

// The map keeps the labels sorted and the keys are set in a fixed order, so equal states give
// equal text.
std::string serialize_window_state(const SavedWindows& windows) {
  base::OrderedJson json = base::OrderedJson::object();
  for (const auto& [label, saved] : windows) {
    base::OrderedJson entry = base::OrderedJson::object();
    entry["x"] = saved.x;
    entry["y"] = saved.y;
    entry["width"] = saved.width;
    entry["height"] = saved.height;
    entry["maximized"] = saved.maximized;
    entry["fullscreen"] = saved.fullscreen;
    json[label] = std::move(entry);
  }
  return base::to_pretty(json);
}

std::string window_state_file_name(std::string_view profile_id) {
  return fmt::format("window-state.{}.json", profile_id);
}

// The data sits behind a shared pointer because its mutexes cannot be moved, while the Store
// itself is moved into the app's managed state.
Store::Store(std::filesystem::path path, SavedWindows windows) : data_(std::make_shared<Data>()) {
  data_->path = std::move(path);
  data_->windows = std::move(windows);
}

// Hands out a copy, so a caller can walk it while window events go on changing the original.
SavedWindows Store::windows() const {
  std::lock_guard lock(data_->windows_mu);
  return data_->windows;
}

std::optional<Saved> Store::find(std::string_view label) const {
  std::lock_guard lock(data_->windows_mu);
  auto found = data_->windows.find(label);
  if (found == data_->windows.end()) return std::nullopt;
  return found->second;
}

std::unique_ptr<framework::Plugin> window_geometry_plugin(std::chrono::milliseconds save_delay) {
  return framework::PluginBuilder(std::string(WINDOW_GEOMETRY_PLUGIN))
      .setup([save_delay](framework::AppHandle& app,
                          const base::Json&) -> tl::expected<void, std::string> {
        if (auto loaded = load_window_state_store(app); !loaded) return loaded;
        if (Store::Data* store = store_of(app)) store->save_delay = save_delay;
        return {};
      })
      .on_window_created([](framework::Window& window) { track_window_geometry(window); })
      .on_event([](framework::AppHandle& app, framework::RunEvent& event) {
        if (event.kind() != framework::RunEvent::Kind::Exit) return;
        // The order matters. Stopping first writes out a waiting request and joins the save
        // thread, so the write below is the last one. write_window_state_file builds its text
        // before it takes the file lock, so a thread still at work could otherwise put older text
        // over the final state.
        if (Store::Data* store = store_of(app)) store->stop_saves();
        save_all_window_geometry(app);
      })
      .build();
}

tl::expected<void, std::string> load_window_state_store(framework::AppHandle& app) {
  // A second call keeps the store already managed, with everything captured so far.
  if (app.try_state<Store>() != nullptr) return {};
  auto dir = app.path().app_config_dir();
  if (!dir) return tl::unexpected(std::move(dir.error()));
  std::filesystem::path path = *dir / window_state_file_name(current_profile_id());
  base::remove_stale_temporaries(path);  // of a run killed mid-write
  SavedWindows windows;
  // A failed read is no error: the store starts empty, and place_window then gives only "main" a
  // default place.
  if (auto text = base::read_fixed_file(path, 1 << 20)) windows = parse_window_state(*text);
  app.manage(Store(std::move(path), std::move(windows)));
  return {};
}

void track_window_geometry(framework::Window& window) {
  if (!is_tracked(window.label())) return;
  // Restored before the handler is attached, so the saved entry is read before a move or resize
  // can overwrite it.
  restore_window_geometry(window);
  window.on_window_event([](framework::Window& w, framework::WindowEvent& event) {
    auto kind = event.kind();
    if (kind != framework::WindowEvent::Kind::Moved &&
        kind != framework::WindowEvent::Kind::Resized) {
      return;
    }
    capture_window_geometry(w);
    schedule_window_state_save(w.app());
  });
}

// Copies the window's current place into the store, in memory only; writing the file is left to
// the caller.
void capture_window_geometry(framework::Window& window) {
  Store::Data* store = store_of(window.app());
  if (store == nullptr) return;
  // A minimised window keeps its last entry untouched. A failed query counts as not minimised.
  if (window.is_minimized().value_or(false)) return;
  const bool fullscreen = window.is_fullscreen().value_or(false);
  const bool maximized = window.is_maximized().value_or(false);
  std::optional<Rect> geometry;
  // Position and size are taken only in the normal state, so that a maximised or full-screen
  // window keeps the place it will return to.
  if (!fullscreen && !maximized) {
    auto scale = window.scale_factor();
    auto position = window.outer_position();
    auto size = window.outer_size();
    // Any failed query or a zero size leaves the geometry empty, and the stored numbers stay as
    // they are.
    if (scale && position && size && size->width != 0 && size->height != 0) {
      // The position stays physical and the size becomes logical: 1200 pixels at scale 1.5 are
      // kept as 800.
      geometry = Rect{static_cast<double>(position->x), static_cast<double>(position->y),
                      size->width / *scale, size->height / *scale};
    }
  }
  const bool visible = window.is_visible().value_or(false);

  // Taken only after the window has been queried, so no window call runs under the lock.
  std::lock_guard lock(store->windows_mu);
  auto found = store->windows.find(window.label());
  if (found != store->windows.end()) {
    if (geometry) {
      found->second.x = geometry->x;
      found->second.y = geometry->y;
      found->second.width = geometry->width;
      found->second.height = geometry->height;
    }
    // A hidden window does not change the flags. Between restore and reveal the window is not yet
    // maximised, and storing that would lose the saved mode.
    if (visible) {
      found->second.maximized = maximized;
      found->second.fullscreen = fullscreen;
    }
  } else if (geometry) {
    // A first entry needs a real geometry, which exists only in the normal state, hence both flags
    // false. A window first seen maximised gets no entry yet.
    store->windows.emplace(window.label(), Saved{geometry->x, geometry->y, geometry->width,
                                                 geometry->height, false, false});
  }
}

namespace {

// The body of the save thread: each request waits out the delay (cut short when saves stop),
// clears the pending flag before writing, so that a change captured during the write
// schedules the next one, and writes.
void save_window_state_later(Store::Data& data) {
  std::unique_lock lock(data.saver_mu);
  for (;;) {
    // The predicate also catches a request or stop that was set before this wait began.
    data.saver_cv.wait(lock, [&] { return data.save_requested || data.saves_stopped; });
    if (data.save_requested) {
      // Further changes do not restart the delay. With 500 ms, moves at 0, 200 and 400 ms end in
      // one write at about 500 ms.
      data.saver_cv.wait_for(lock, data.save_delay, [&] { return data.saves_stopped; });
      data.save_requested = false;
      // Unlocked for the write, so that scheduling a save never waits for the disk.
      lock.unlock();
      data.save_pending.store(false);
      write_window_state_file(data);
      lock.lock();
    }
    // A request that came in during the write is still served before the thread ends, even when
    // saves have been stopped.
    if (data.saves_stopped && !data.save_requested) return;
  }
}

}  // namespace

Store::Data::~Data() { stop_saves(); }

void Store::Data::stop_saves() {
  std::thread thread;
  {
    std::lock_guard lock(saver_mu);
    saves_stopped = true;
    // Moved out under the lock so that only one caller can join; a second call finds no thread.
    // The join itself waits until the lock is released, because the save thread needs that lock to
    // finish.
    thread = std::move(saver);
  }
  saver_cv.notify_all();
  if (thread.joinable()) thread.join();
}

void schedule_window_state_save(const framework::AppHandle& app) {
  Store::Data* data = store_of(app);
  if (data == nullptr) return;
  // The flag lets only the first change of a burst through; the others join the write already
  // scheduled, until the save thread clears it.
  if (data->save_pending.exchange(true)) return;
  std::lock_guard lock(data->saver_mu);
  if (data->saves_stopped) {
    data->save_pending.store(false);
    return;
  }
  data->save_requested = true;
  if (!data->saver.joinable()) {
    // A thread of its own: the runtime's threads are not for sleeping.
    try {
      // The thread refers to the data directly, which holds because the destructor joins it before
      // any member goes.
      data->saver = std::thread(save_window_state_later, std::ref(*data));
    } catch (const std::system_error&) {
      // Without a thread the request is taken back, so that the next change tries again.
      data->save_requested = false;
      data->save_pending.store(false);
      return;
    }
  }
  data->saver_cv.notify_all();
}

void write_window_state_file(Store::Data& store) {
  std::string text;
  {
    std::lock_guard lock(store.windows_mu);
    // Only the text is made under this lock; the slow file work below leaves the windows free to
    // be captured.
    text = serialize_window_state(store.windows);
  }
  std::lock_guard lock(store.write_mu);
  // The temporary file has a name of its own per process and write, so that two instances (a
  // second launch that exits at once) never write into each other's temporary file; a failed
  // write leaves the old file as it was.
  std::error_code ec;
  if (store.path.has_parent_path())
    std::filesystem::create_directories(store.path.parent_path(), ec);
  // A folder that cannot be created skips the write and ends in the same warning as a failed
  // write.
  tl::expected<void, std::string> written =
      ec ? tl::unexpected(ec.message()) : base::atomic_write(store.path, text);
  if (!written) {
    base::log::warn(WINDOW_STATE_LOG_TARGET, fmt::format("window state not saved to {}: {}",
                                                         store.path.string(), written.error()));
  }
  ++store.writes;
}

void save_all_window_geometry(const framework::AppHandle& app) {
  Store::Data* store = store_of(app);
  if (store == nullptr) return;
  // A tracked window that is not open keeps the entry last captured for it.
  for (std::string_view label : TRACKED_WINDOW_LABELS) {
    if (std::optional<framework::Window> window = app.get_window(label)) {
      capture_window_geometry(*window);
    }
  }
  write_window_state_file(*store);
}

// Picks a fallback monitor, places the window, then finds the monitor that holds most of the
// result. Positions are physical throughout; sizes and the minimum come in logical pixels and are
// multiplied by the scale of the monitor in question.
std::optional<PlacedRect> place_window(std::string_view label, const std::optional<Saved>& saved,
                                       const std::vector<framework::Monitor>& monitors,
                                       const std::optional<framework::Monitor>& primary,
                                       std::pair<double, double> min_size) {
  if (!saved && label != "main") return std::nullopt;
  if (monitors.empty()) return std::nullopt;
  const framework::Monitor* target = &monitors.front();
  if (primary) {
    for (const framework::Monitor& m : monitors) {
      // The primary monitor arrives as a separate value, so it is matched by position and size.
      // Without a match the first monitor stays the target.
      if (m.position == primary->position && m.size == primary->size) {
        target = &m;
        break;
      }
    }
  }

  Rect placed{};
  auto centre_on_target = [&](double width, double height) {
    Rect area = work_area(*target);
    double f = target->scale_factor;
    // A size of 800 by 600 on a work area of 1920 by 1040 at scale 1 lands at x 560, y 220.
    auto [w, h] = fit_size(width, height, min_size, area, f);
    placed = centred(w * f, h * f, area);
  };
  if (!saved) {
    Rect area = work_area(*target);
    double f = target->scale_factor;
    // The default for "main": a work area of 1920 by 1040 at scale 1 gives a height of 884 and a
    // width of 1326, which is 1.5 times the height and less than both 1632 and 1440.
    double height = std::fmin(0.85 * area.height / f, 960.0);
    double width = std::fmin(std::fmin(0.85 * area.width / f, 1.5 * height), 1440.0);
    centre_on_target(width, height);
  } else {
    const framework::Monitor* winner = nullptr;
    double best = 0;
    for (const framework::Monitor& m : monitors) {
      // The saved size is logical, so the rectangle differs from monitor to monitor and is rebuilt
      // for each candidate.
      Rect window{saved->x, saved->y, saved->width * m.scale_factor,
                  saved->height * m.scale_factor};
      double area = overlap_area(window, work_area(m));
      // Without any overlap a monitor cannot win; on a tie the later one does.
      if (area > 0 && area >= best) {
        best = area;
        winner = &m;
      }
    }
    if (winner != nullptr) {
      Rect area = work_area(*winner);
      double f = winner->scale_factor;
      auto [w, h] = fit_size(saved->width, saved->height, min_size, area, f);
      double gw = w * f, gh = h * f;
      // Pulled back from the right and bottom edges first, then from the left and top. On an area
      // from 0 to 1920, a saved x of 1800 with a width of 800 becomes 1120.
      placed = Rect{std::fmax(std::fmin(saved->x, area.x + area.width - gw), area.x),
                    std::fmax(std::fmin(saved->y, area.y + area.height - gh), area.y), gw, gh};
    } else {
      // The saved place touches no present monitor, for instance after one was unplugged, so only
      // the size is kept.
      centre_on_target(saved->width, saved->height);
    }
  }

  // Chosen anew from the final rectangle, and returned as an index into the caller's list; ties
  // again go to the later monitor.
  std::size_t final_monitor = 0;
  double best = overlap_area(placed, work_area(monitors.front()));
  for (std::size_t i = 1; i < monitors.size(); ++i) {
    double area = overlap_area(placed, work_area(monitors[i]));
    if (area >= best) {
      best = area;
      final_monitor = i;
    }
  }
  return PlacedRect{placed.x, placed.y, placed.width, placed.height, final_monitor};
}

void restore_window_geometry(framework::Window& window) {
  framework::AppHandle app = window.app();
  Store* store = app.try_state<Store>();
  if (store == nullptr) return;
  std::optional<Saved> saved = store->find(window.label());
  std::vector<framework::Monitor> monitors =
      app.available_monitors().value_or(std::vector<framework::Monitor>{});
  std::optional<framework::Monitor> primary = app.primary_monitor().value_or(std::nullopt);
  std::optional<PlacedRect> placed =
      place_window(window.label(), saved, monitors, primary, min_window_size(app, window.label()));
  if (!placed) return;

  // The index is valid, as place_window returns nothing for an empty list.
  const double final_scale = monitors[placed->monitor].scale_factor;
  // Zero, negative, infinite and NaN factors are refused before the divisions below.
  if (!std::isnormal(final_scale) || final_scale <= 0) return;
  const double own_scale = window.scale_factor().value_or(1.0);
  double frame_w = 0, frame_h = 0;
  auto outer = window.outer_size();
  auto inner = window.inner_size();
  // The placed rectangle is the outer frame, so the frame's share is subtracted from the size that
  // is set. It is measured at the window's present scale and reapplied at the final one: 16 pixels
  // at scale 1 count as 32 at scale 2.
  if (outer && inner) {
    frame_w = std::fmax(static_cast<double>(outer->width) - inner->width, 0.0) / own_scale;
    frame_h = std::fmax(static_cast<double>(outer->height) - inner->height, 0.0) / own_scale;
  }
  framework::PhysicalSize size{
      rounded_clamped<std::uint32_t>((placed->width / final_scale - frame_w) * final_scale),
      rounded_clamped<std::uint32_t>((placed->height / final_scale - frame_h) * final_scale)};
  framework::PhysicalPosition position{rounded_clamped<std::int32_t>(placed->x),
                                       rounded_clamped<std::int32_t>(placed->y)};
  (void)window.set_size(size);
  (void)window.set_position(position);
  (void)window.set_size(size);

  // The modes are only noted here; reveal_window takes them out and applies them.
  if (saved && (saved->maximized || saved->fullscreen)) {
    std::lock_guard lock(store->data()->modes_mu);
    store->data()->pending_modes[window.label()] = WindowModes{saved->maximized, saved->fullscreen};
  }
}

void reveal_window(framework::Window& window) {
  (void)window.show();
  Store* store = window.app().try_state<Store>();
  if (store == nullptr) return;
  std::optional<WindowModes> modes;
  {
    std::lock_guard lock(store->data()->modes_mu);
    auto found = store->data()->pending_modes.find(window.label());
    if (found == store->data()->pending_modes.end()) return;
    modes = found->second;
    // Erased on first use, so that a later reveal does not maximise a window the user has since
    // restored. The window calls follow after the lock is released.
    store->data()->pending_modes.erase(found);
  }
  // Full screen wins when both flags were saved.
  if (modes->fullscreen) {
    (void)window.set_fullscreen(true);
  } else if (modes->maximized) {
    (void)window.maximize();
  }
}

}  // namespace orvik::shell
