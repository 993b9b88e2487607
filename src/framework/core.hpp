#pragma once
// The application's shared state behind every handle. Internal to the framework and its
// backends; the program uses app.hpp and the headers it names.
#include <atomic>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <typeindex>
#include <unordered_map>
#include <vector>

#include "framework/app.hpp"
#include "framework/backend.hpp"
#include "framework/context.hpp"
#include "framework/permissions.hpp"
#include "framework/plugin.hpp"
#include "framework/resources.hpp"
#include "framework/scope.hpp"
#include "framework/services.hpp"
#include "framework/window.hpp"

namespace orvik::framework::detail {

inline constexpr std::string_view LOOP_ENDED = "the event loop is not running";

std::string window_not_found(std::string_view label);

struct WindowEntry {
  WindowConfig config;
  WindowHandlers handlers;
  std::shared_ptr<ResourceTable> resources = std::make_shared<ResourceTable>();
  // Counts the pages loaded in the webview; channels of an older page are gone.
  std::atomic<std::uint64_t> page_generation{0};
  std::mutex listeners_mu;
  std::vector<WindowEventHandler> listeners;
};

struct InvocationState {
  std::shared_ptr<AppCore> core;
  std::string command;
  bool raw = false;
  // A JSON body is kept as the page wrote it, checked; its document is built on the first
  // json() only, since most commands read a few members straight from the text.
  std::string body_text;
  std::once_flag json_once;
  std::unique_ptr<Json> json;
  std::string raw_body;
  Headers headers;
  std::string label;
  std::string url;
  Origin origin = Origin::Remote;
  std::uint64_t page_generation = 0;
  Admission admission;
  std::atomic<bool> answered{false};
  std::function<void(IpcResponse)> respond;
  ~InvocationState();
};

struct ChannelState {
  std::weak_ptr<AppCore> core;
  std::string label;
  std::uint32_t id = 0;
  std::uint64_t page_generation = 0;
  std::mutex mu;  // keeps index order and hand-over order the same
  std::uint64_t next_index = 0;
};

class AppCore final : public BackendSink, public std::enable_shared_from_this<AppCore> {
 public:
  AppCore(std::unique_ptr<Backend> backend, AppContext context, std::vector<std::string> args);
  ~AppCore() override;

  AppHandle handle() { return AppHandle(shared_from_this()); }

  // ---- Fixed after build ----
  std::unique_ptr<Backend> backend;
  AppContext context;
  std::vector<std::string> args;
  // What a restart starts instead of the running program: the version an update switched to.
  std::mutex restart_mu;
  std::filesystem::path restart_program;
  std::shared_ptr<const CommandAuthority> authority;
  FsScope asset_scope;
  FsScope fs_grants;  // grows while the program runs
  SetupHook setup_hook;
  InvokeHandler invoke_handler;
  WindowEventHandler window_event_hook;
  RunHandler run_handler;

  // ---- Loop ----
  enum class LoopState { NotStarted, Running, Ended };
  std::atomic<LoopState> loop_state{LoopState::NotStarted};
  bool exiting = false;  // event-loop thread only
  int run(RunHandler handler);
  bool direct() const;  // whether calls may go to the backend from this thread now

  // Runs `fn` on the event-loop thread and waits for its result (directly when allowed).
  template <class R>
  tl::expected<R, std::string> query(std::function<tl::expected<R, std::string>()> fn) {
    if (direct()) return fn();
    if (loop_state.load() != LoopState::Running) return tl::unexpected(std::string(LOOP_ENDED));
    auto promise = std::make_shared<std::promise<tl::expected<R, std::string>>>();
    auto future = promise->get_future();
    // The loop holds the only reference: a task it drops unrun breaks the promise.
    if (!backend->post(
            [promise = std::move(promise), fn = std::move(fn)] { promise->set_value(fn()); })) {
      return tl::unexpected(std::string(LOOP_ENDED));
    }
    try {
      return future.get();
    } catch (const std::future_error&) {  // dropped unrun when the loop ended
      return tl::unexpected(std::string(LOOP_ENDED));
    }
  }
  // Runs a request for a window on the event-loop thread: at once when allowed, otherwise
  // posted without waiting.
  tl::expected<void, std::string> request(std::string_view label,
                                          std::function<tl::expected<void, std::string>()> fn);
  tl::expected<void, std::string> post(std::function<void()> task);

  void request_exit(std::optional<int> code);  // event-loop thread
  void finish(int code);                       // event-loop thread
  void dispatch_run_event(RunEvent& event);

  // ---- Plugins ----
  std::vector<std::shared_ptr<Plugin>> plugins_snapshot();
  std::shared_ptr<Plugin> find_plugin(std::string_view name);
  tl::expected<void, std::string> add_plugin(std::unique_ptr<Plugin> plugin);
  std::mutex plugins_mu;
  std::vector<std::shared_ptr<Plugin>> plugins;

  // ---- Managed state ----
  bool manage(std::type_index type, std::shared_ptr<void> value);
  void* find_state(std::type_index type);
  std::mutex state_mu;
  std::unordered_map<std::type_index, std::shared_ptr<void>> states;

  // ---- Windows ----
  tl::expected<Window, std::string> create_window(const WindowConfig& config,
                                                  WindowHandlers handlers);
  std::shared_ptr<WindowEntry> find_window(std::string_view label);
  std::vector<std::string> window_labels();
  tl::expected<void, std::string> destroy(std::string_view label);  // event-loop thread
  void window_gone(std::string_view label);
  void dispatch_window_event(std::string_view label, WindowEvent& event,
                             const std::shared_ptr<WindowEntry>& entry);
  std::mutex windows_mu;
  std::map<std::string, std::shared_ptr<WindowEntry>, std::less<>> windows;

  // ---- Events ----
  struct Listener {
    EventId id = 0;
    std::string event;
    std::optional<std::string> target;  // none: every target
    std::optional<std::string> owner;   // window whose life bounds a native listener
    EventHandler native;                // set for native listeners
    std::string webview;                // page listeners: the listening webview
    std::uint32_t handler = 0;          // page listeners: the page's callback id
  };
  EventId add_listener(Listener listener);
  void remove_listener(EventId id);
  tl::expected<void, std::string> emit_text(std::optional<std::string_view> target,
                                            std::string_view event, const std::string& payload);
  std::mutex listeners_mu;
  std::vector<Listener> listeners;
  EventId next_listener = 1;

  // ---- Services ----
  struct TrayHandlers {
    TrayMenuHandler on_menu;
    TrayIconHandler on_icon;
  };
  std::mutex trays_mu;
  std::map<std::string, TrayHandlers, std::less<>> trays;
  std::mutex shortcuts_mu;
  struct ShortcutEntry {
    Shortcut shortcut;
    std::shared_ptr<const ShortcutHandler> handler;
  };
  std::map<std::string, ShortcutEntry, std::less<>> shortcuts;
  std::mutex single_instance_mu;
  SingleInstanceCallback single_instance_callback;

  // ---- Protocols ----
  void serve_app(const ProtocolRequest& request, const ProtocolResponder& respond);
  void serve_asset(const ProtocolRequest& request, const ProtocolResponder& respond);
  std::string page_policy(const std::string& key);
  std::vector<std::string> protocols() const;
  std::mutex csp_mu;
  std::map<std::string, std::string, std::less<>> csp_cache;

  // ---- Invocations ----
  bool invoke_core_plugin(std::string_view plugin, Invocation& inv);

  // ---- BackendSink ----
  void ipc_request(IpcRequest request) override;
  void protocol_request(std::string_view scheme, ProtocolRequest request,
                        ProtocolResponder respond) override;
  void window_close_requested(std::string_view label) override;
  void window_moved(std::string_view label, PhysicalPosition outer_position) override;
  void window_resized(std::string_view label, PhysicalSize inner_size) override;
  void window_destroyed(std::string_view label) override;
  void page_load(std::string_view label, std::string_view url, PageLoadEvent event) override;
  bool new_window_requested(std::string_view label, std::string_view url) override;
  bool download_requested(std::string_view label, std::uint64_t id, std::string_view url,
                          std::filesystem::path& destination) override;
  void download_finished(std::string_view label, std::uint64_t id, std::string_view url,
                         std::optional<std::filesystem::path> path, bool success) override;
  void tray_menu_event(std::string_view tray_id, std::string_view item_id) override;
  void tray_icon_event(std::string_view tray_id, const TrayIconEvent& event) override;
  void shortcut_event(const Shortcut& shortcut, ShortcutState state) override;
  void second_instance(std::vector<std::string> args, std::string cwd) override;
};

}  // namespace orvik::framework::detail
