#pragma once
// The "window-geometry" plugin: where the windows "main" and "notetaker-panel" stood and how
// large they were, kept per app profile in window-state.<profile>.json of the configuration
// folder; windows are placed there again, fitted to the monitors present, and a restored
// maximised or full-screen state is applied when the window is first revealed.
#include <tl/expected.hpp>

#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "framework/fwd.hpp"
#include "framework/types.hpp"

namespace orvik::shell {

inline constexpr std::string_view WINDOW_GEOMETRY_PLUGIN = "window-geometry";
inline constexpr std::array<std::string_view, 2> TRACKED_WINDOW_LABELS = {"main",
                                                                          "notetaker-panel"};
inline constexpr std::chrono::milliseconds WINDOW_STATE_SAVE_DELAY{500};
inline constexpr double DEFAULT_MIN_WINDOW_SIZE = 360.0;

// One window's place: the outer frame's position in physical pixels and its size in logical
// pixels (physical divided by the scale factor when it was taken).
struct Saved {
  double x = 0;
  double y = 0;
  double width = 0;
  double height = 0;
  bool maximized = false;
  bool fullscreen = false;
  friend bool operator==(const Saved&, const Saved&) = default;
};

using SavedWindows = std::map<std::string, Saved, std::less<>>;

// The state file's content; a file that is not wholly of this shape reads as empty.
SavedWindows parse_window_state(std::string_view text);
// Pretty JSON, keys of each entry in the order x, y, width, height, maximized, fullscreen.
std::string serialize_window_state(const SavedWindows& windows);

std::string window_state_file_name(std::string_view profile_id);

struct WindowModes {
  bool maximized = false;
  bool fullscreen = false;
};

// The plugin's managed state.
class Store {
 public:
  Store(std::filesystem::path path, SavedWindows windows);

  const std::filesystem::path& path() const { return data_->path; }
  SavedWindows windows() const;
  std::optional<Saved> find(std::string_view label) const;
  // How many writes of the file (successful or not) have finished since load.
  int writes() const { return data_->writes.load(); }

  struct Data {
    Data() = default;
    Data(const Data&) = delete;
    Data& operator=(const Data&) = delete;
    // Stops the delayed saves (see stop_saves) before anything they touch goes.
    ~Data();

    // Writes a scheduled save at once and ends the save thread; later schedules do nothing.
    // Called at the loop's exit, so that no save thread is left running while the process
    // tears down what a write uses (the random source of the temporary name, the log).
    void stop_saves();

    std::filesystem::path path;
    mutable std::mutex windows_mu;
    SavedWindows windows;
    std::mutex modes_mu;
    std::map<std::string, WindowModes, std::less<>> pending_modes;
    std::mutex write_mu;
    std::atomic<bool> save_pending{false};
    std::atomic<int> writes{0};
    std::chrono::milliseconds save_delay = WINDOW_STATE_SAVE_DELAY;

    // The delayed save: one thread, started by the first schedule and joined by stop_saves.
    std::mutex saver_mu;
    std::condition_variable saver_cv;
    bool save_requested = false;  // under saver_mu
    bool saves_stopped = false;   // under saver_mu
    std::thread saver;
  };
  const std::shared_ptr<Data>& data() const { return data_; }

 private:
  std::shared_ptr<Data> data_;
};

// The plugin; `save_delay` is the debounce of saves after moves (tests shorten it).
std::unique_ptr<framework::Plugin> window_geometry_plugin(
    std::chrono::milliseconds save_delay = WINDOW_STATE_SAVE_DELAY);

tl::expected<void, std::string> load_window_state_store(framework::AppHandle& app);
void track_window_geometry(framework::Window& window);
void capture_window_geometry(framework::Window& window);
void schedule_window_state_save(const framework::AppHandle& app);
void write_window_state_file(Store::Data& store);
void save_all_window_geometry(const framework::AppHandle& app);
void restore_window_geometry(framework::Window& window);
// Shows the window and applies the maximised or full-screen state restored for it, once.
void reveal_window(framework::Window& window);

// The outer rectangle, in physical pixels, where placement puts a window, or nothing when there
// is no monitor or no saved place for a window other than "main".
struct PlacedRect {
  double x = 0, y = 0, width = 0, height = 0;
  std::size_t monitor = 0;  // the monitor with the largest share of it
};
std::optional<PlacedRect> place_window(std::string_view label, const std::optional<Saved>& saved,
                                       const std::vector<framework::Monitor>& monitors,
                                       const std::optional<framework::Monitor>& primary,
                                       std::pair<double, double> min_size);

}  // namespace orvik::shell
