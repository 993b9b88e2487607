#pragma once
// The application: its builder, the built application that runs the event loop, and the handle
// every part of the program holds (windows, events, managed state, paths, services, exit).
//
// Threads: the thread that calls run() becomes the event-loop thread. Hooks, invoke calls of
// the pages, window, tray and shortcut handlers run there. AppHandle may be used from any
// thread; what needs the event loop is carried there (see Window).
#include <tl/expected.hpp>

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <typeindex>
#include <vector>

#include "framework/events.hpp"
#include "framework/fwd.hpp"
#include "framework/types.hpp"
#include "framework/window.hpp"

namespace orvik::framework {

class AssetProvider;
class Autostart;
class Clipboard;
class DeepLinkPlatform;
class Dialogs;
class Notifications;
class Opener;
class TrayIcon;
struct TrayIconSpec;
using TrayMenuHandler = std::function<void(AppHandle& app, std::string_view item_id)>;
struct TrayIconEvent;
using TrayIconHandler = std::function<void(AppHandle& app, const TrayIconEvent& event)>;

class RunEvent {
 public:
  enum class Kind {
    Ready,          // the loop runs; the setup hook has just returned
    ExitRequested,  // the loop is about to end unless a handler prevents it
    Exit,           // the loop ends now; windows still exist
  };
  RunEvent(Kind kind, std::optional<int> code) : kind_(kind), code_(code) {}

  Kind kind() const { return kind_; }
  // ExitRequested: the requested exit code, none when the last window closed.
  std::optional<int> code() const { return code_; }
  void prevent_exit() { prevented_ = true; }
  bool exit_prevented() const { return prevented_; }

 private:
  Kind kind_;
  std::optional<int> code_;
  bool prevented_ = false;
};

using SetupHook = std::function<tl::expected<void, std::string>(AppHandle& app)>;
// Returns whether the command is handled; an unhandled call is answered "Command {} not found".
using InvokeHandler = std::function<bool(Invocation& inv)>;
using RunHandler = std::function<void(AppHandle& app, RunEvent& event)>;

class AppHandle {
 public:
  explicit AppHandle(std::shared_ptr<detail::AppCore> core) : core_(std::move(core)) {}

  // Windows and monitors.
  tl::expected<Window, std::string> create_window(const WindowConfig& config,
                                                  WindowHandlers handlers = {}) const;
  std::optional<Window> get_window(std::string_view label) const;
  std::vector<Window> windows() const;
  tl::expected<std::vector<Monitor>, std::string> available_monitors() const;
  tl::expected<std::optional<Monitor>, std::string> primary_monitor() const;

  // Events. emit reaches every listener; emit_to the listeners of that label and those that
  // listen to every target. Native listeners run on the emitting thread.
  tl::expected<void, std::string> emit(std::string_view event, const Json& payload) const;
  tl::expected<void, std::string> emit_to(std::string_view label, std::string_view event,
                                          const Json& payload) const;
  EventId listen_any(std::string event, EventHandler handler) const;
  void unlisten(EventId id) const;

  // Managed state, one value per type. A second value of a type is dropped (false).
  template <class T>
  bool manage(T value) const {
    return manage_erased(typeid(T), std::make_shared<T>(std::move(value)));
  }
  template <class T, class... Args>
  bool manage_with(Args&&... args) const {
    return manage_erased(typeid(T), std::make_shared<T>(std::forward<Args>(args)...));
  }
  template <class T>
  T* try_state() const {
    return static_cast<T*>(find_state(typeid(T)));
  }
  // Throws std::logic_error when no T is managed (a programming error).
  template <class T>
  T& state() const {
    if (T* value = try_state<T>()) return *value;
    missing_state(typeid(T).name());
  }

  // The event loop.
  tl::expected<void, std::string> run_on_main_thread(std::function<void()> task) const;
  bool on_main_thread() const;
  // An exit request with this code (handlers may hold it back).
  void exit(int code) const;
  // An exit request with RESTART_EXIT_CODE; when it ends the loop, the program starts again.
  void restart() const;
  // The program the restart starts from now on (an installed update's, say); empty: this one.
  void set_restart_program(std::filesystem::path program) const;
  std::filesystem::path restart_program() const;
  base::async::Runtime& runtime() const;

  // Configuration and environment.
  const ApplicationConfig& config() const;
  const PackageInfo& package_info() const;
  // The context's default window icon; null when it has none.
  const Image* default_window_icon() const;
  PathResolver path() const;
  const AssetProvider* assets() const;
  FsScope& asset_protocol_scope() const;
  // Paths the user handed the program at run time (files pasted from the clipboard), which the
  // file-system plugin admits on top of its scopes; a denied value of the scopes still wins.
  FsScope& fs_scope_grants() const;
  // The tables every page's call is put to.
  const CommandAuthority& command_authority() const;
  // The process arguments the application was built with, the program path first.
  const std::vector<std::string>& args() const;

  // Adds a plugin while the application runs; its setup runs now.
  tl::expected<void, std::string> plugin(std::unique_ptr<Plugin> plugin) const;

  // Services.
  GlobalShortcuts global_shortcut() const;
  tl::expected<TrayIcon, std::string> create_tray(TrayIconSpec spec, TrayMenuHandler on_menu,
                                                  TrayIconHandler on_icon) const;
  void remove_tray(std::string_view id) const;
  DeepLinkPlatform& deep_link() const;
  Opener& opener() const;
  Dialogs& dialog() const;
  Notifications& notification() const;
  Clipboard& clipboard() const;
  Autostart& autostart() const;

  const std::shared_ptr<detail::AppCore>& core() const { return core_; }

 private:
  bool manage_erased(std::type_index type, std::shared_ptr<void> value) const;
  void* find_state(std::type_index type) const;
  [[noreturn]] static void missing_state(const char* type_name);

  std::shared_ptr<detail::AppCore> core_;
};

class App {
 public:
  explicit App(std::shared_ptr<detail::AppCore> core) : core_(std::move(core)) {}
  App(App&&) noexcept = default;
  App& operator=(App&&) noexcept = default;
  App(const App&) = delete;
  App& operator=(const App&) = delete;
  ~App();

  AppHandle handle() const { return AppHandle(core_); }

  // Runs the event loop on this thread until an exit request goes through; returns its code (0
  // for a request without one). The setup hook runs once the loop is ready; when it fails the
  // loop ends with 101.
  int run_return(RunHandler handler = {});
  // run_return, then ends the process with the code, or starts the program again when the
  // loop ended with RESTART_EXIT_CODE.
  [[noreturn]] void run(RunHandler handler = {});

 private:
  std::shared_ptr<detail::AppCore> core_;
};

class Builder {
 public:
  explicit Builder(std::unique_ptr<Backend> backend);
  ~Builder();
  Builder(Builder&&) noexcept;
  Builder& operator=(Builder&&) noexcept;

  Builder& plugin(std::unique_ptr<Plugin> plugin);
  Builder& setup(SetupHook hook);
  Builder& invoke_handler(InvokeHandler handler);
  // Called for every event of every window, after the window's own listeners.
  Builder& on_window_event(WindowEventHandler handler);
  // The process arguments (default: those of the running process).
  Builder& args(std::vector<std::string> args);

  // Runs the plugins' setups in order; the first error fails the build.
  tl::expected<App, std::string> build(AppContext context);

 private:
  struct Parts;
  std::unique_ptr<Parts> parts_;
};

}  // namespace orvik::framework
