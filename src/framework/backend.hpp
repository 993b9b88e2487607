#pragma once
// The seam between the framework and a platform. A backend is one class that owns the event
// loop, the native windows with their webviews, the page bridge and the platform services; the
// framework above it (app.hpp and the rest) is the same for every backend. Each backend is a
// folder of its own, src/framework/<name>/ with `orvik_library(framework_<name> DEPS
// orvik_framework)`: headless/ (an in-memory model for tests) and gtk/ (GTK 3 + WebKitGTK). The
// program picks one when it creates the builder: `Builder builder(std::make_unique<X>(...))`.
//
// Threads
// - run() runs the loop on the calling thread, which becomes the event-loop thread. post() may
//   be called from any thread, also before run() (the tasks wait for the loop). The framework
//   calls the window, monitor and protocol methods on the event-loop thread only (or on the
//   builder's thread before run()).
// - The backend reports what happens outside (page calls, window events, page loads, downloads,
//   tray and shortcut input, second launches, protocol requests) through the BackendSink given
//   to run(), always on the event-loop thread. It never calls the sink while it holds a lock of
//   its own that the framework's calls into it would need.
// - deliver_event, deliver_channel_message and the IpcRequest responder may be called from any
//   thread and must not block on the event loop (queue the work for it).
//
// Windows are named by label; each has exactly one webview with the same label. create_window
// gets the resolved page URL, the initialisation scripts of the plugins (each for all frames or
// the top-level document only) and the schemes the webview must route to
// BackendSink::protocol_request ("app": the application's content, "asset": local files of the
// asset scope when enabled). Pages of the application are "app://localhost/<path>".
//
// The page bridge is the backend's own script, injected into the application's pages only,
// never into remote frames. It offers the page:
// - invoke(command, args, headers) -> promise: one IpcRequest (JSON text of args, or raw bytes
//   for binary args) with the URL of the calling frame, decided from the frame itself and never
//   from the view's address; the promise settles with the IpcResponse (ok: resolve, else
//   reject with the parsed body);
// - callbacks: the page numbers its callbacks (listener handlers, channels) with u32 ids;
// - events: listen is invoke("plugin:event|listen", {event, target: {kind, label?}, handler})
//   answering the listener id, unlisten is invoke("plugin:event|unlisten", {event, eventId}),
//   emit is invoke("plugin:event|emit", {event, payload}) and "plugin:event|emit_to" with
//   {target, event, payload}; deliver_event runs callback `handler` of each listener with
//   {event, id: listener_id, payload};
// - channels: a page channel with callback id N is sent as the argument "__CHANNEL__:N";
//   deliver_channel_message hands it each message with its index, and the page passes them to
//   the channel's handler in index order.
#include <tl/expected.hpp>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "framework/context.hpp"
#include "framework/plugin.hpp"
#include "framework/services.hpp"
#include "framework/types.hpp"

namespace orvik::framework {

// The answer to one page call. `body` is JSON text: the value on success, the error otherwise.
struct IpcResponse {
  bool ok = false;
  std::string body;
};

// One call of a command by a page.
struct IpcRequest {
  std::string webview_label;
  std::string frame_url;  // URL of the calling frame; decides the origin
  std::string command;
  bool raw_body = false;  // true: `body` holds raw bytes; false: JSON text ("" counts as {})
  std::string body;
  Headers headers;
  // Called exactly once, from any thread, with the answer; the backend carries it to the page.
  std::function<void(IpcResponse)> respond;
};

// A request of a webview for a URL of one of the framework's schemes.
struct ProtocolRequest {
  std::string webview_label;
  std::string method = "GET";
  std::string url;
  Headers headers;
  std::string body;
};

struct ProtocolResponse {
  int status = 200;
  Headers headers;
  std::string body;
};

using ProtocolResponder = std::function<void(ProtocolResponse)>;

// One page-side listener that an event is delivered to.
struct PageListener {
  std::uint32_t listener_id = 0;  // the id plugin:event|listen answered
  std::uint32_t handler = 0;      // the page's callback id
};

// What the framework gives the backend to build one window.
struct WindowSpec {
  WindowConfig config;
  std::string url;                       // resolved: "app://localhost/<page>" or the external URL
  std::vector<InitScript> init_scripts;  // in plugin order
  std::vector<std::string> protocols;    // schemes the webview must route to the sink
};

// Implemented by the framework. Every method is called on the event-loop thread.
class BackendSink {
 public:
  virtual ~BackendSink() = default;

  virtual void ipc_request(IpcRequest request) = 0;
  // The responder may be called later and from any thread.
  virtual void protocol_request(std::string_view scheme, ProtocolRequest request,
                                ProtocolResponder respond) = 0;

  // The user asked to close the window; the framework decides and calls destroy_window.
  virtual void window_close_requested(std::string_view label) = 0;
  virtual void window_moved(std::string_view label, PhysicalPosition outer_position) = 0;
  virtual void window_resized(std::string_view label, PhysicalSize inner_size) = 0;
  // The platform destroyed a window on its own (not through destroy_window).
  virtual void window_destroyed(std::string_view label) = 0;

  virtual void page_load(std::string_view label, std::string_view url, PageLoadEvent event) = 0;
  // A page asks for a new window; true lets the webview open it.
  virtual bool new_window_requested(std::string_view label, std::string_view url) = 0;
  // A download starts; the destination may be replaced. False refuses the download. `id` names
  // the download among those of the process, so that its end is paired with its own start.
  virtual bool download_requested(std::string_view label, std::uint64_t id, std::string_view url,
                                  std::filesystem::path& destination) = 0;
  virtual void download_finished(std::string_view label, std::uint64_t id, std::string_view url,
                                 std::optional<std::filesystem::path> path, bool success) = 0;

  virtual void tray_menu_event(std::string_view tray_id, std::string_view item_id) = 0;
  virtual void tray_icon_event(std::string_view tray_id, const TrayIconEvent& event) = 0;
  virtual void shortcut_event(const Shortcut& shortcut, ShortcutState state) = 0;
  virtual void second_instance(std::vector<std::string> args, std::string cwd) = 0;
  // The platform lost its display: the loop can never run again and its windows are gone. Called
  // once, on the thread of the loop, which the framework holds while the exit sequence runs off
  // the loop; returns the code the process then ends with (the backend ends it).
  virtual int display_lost() = 0;
};

class Backend {
 public:
  virtual ~Backend() = default;

  // ---- Event loop ----
  // Runs the loop on this thread. `on_ready` runs on the loop once it is running. Returns the
  // code given to quit(). Tasks still queued when the loop ends are dropped, not run.
  virtual int run(BackendSink& sink, std::function<void()> on_ready) = 0;
  // Ends the loop with the code once the current task returns. Event-loop thread.
  virtual void quit(int code) = 0;
  // Queues a task for the loop. Any thread. False once the loop has ended.
  virtual bool post(std::function<void()> task) = 0;
  // Whether the caller is the thread that runs the loop. Any thread.
  virtual bool on_loop_thread() const = 0;

  // ---- Windows ----
  // Builds the window with its webview and starts loading spec.url. Fails when the platform
  // cannot; the label is known to be free.
  virtual tl::expected<void, std::string> create_window(const WindowSpec& spec) = 0;
  // Destroys the window at once (no close request is reported).
  virtual tl::expected<void, std::string> destroy_window(std::string_view label) = 0;
  virtual tl::expected<void, std::string> show(std::string_view label) = 0;
  virtual tl::expected<void, std::string> hide(std::string_view label) = 0;
  virtual tl::expected<void, std::string> set_title(std::string_view label,
                                                    std::string_view title) = 0;
  virtual tl::expected<void, std::string> set_decorations(std::string_view label, bool on) = 0;
  virtual tl::expected<void, std::string> unminimize(std::string_view label) = 0;
  virtual tl::expected<void, std::string> set_focus(std::string_view label) = 0;
  virtual tl::expected<void, std::string> maximize(std::string_view label) = 0;
  virtual tl::expected<void, std::string> set_fullscreen(std::string_view label, bool on) = 0;
  virtual tl::expected<void, std::string> set_inner_size(std::string_view label,
                                                         PhysicalSize size) = 0;
  virtual tl::expected<void, std::string> set_outer_position(std::string_view label,
                                                             PhysicalPosition position) = 0;
  virtual tl::expected<void, std::string> open_devtools(std::string_view label) = 0;

  virtual tl::expected<bool, std::string> is_minimized(std::string_view label) = 0;
  virtual tl::expected<bool, std::string> is_maximized(std::string_view label) = 0;
  virtual tl::expected<bool, std::string> is_fullscreen(std::string_view label) = 0;
  virtual tl::expected<bool, std::string> is_visible(std::string_view label) = 0;
  virtual tl::expected<double, std::string> scale_factor(std::string_view label) = 0;
  virtual tl::expected<PhysicalPosition, std::string> outer_position(std::string_view label) = 0;
  virtual tl::expected<PhysicalPosition, std::string> inner_position(std::string_view label) = 0;
  virtual tl::expected<PhysicalSize, std::string> outer_size(std::string_view label) = 0;
  virtual tl::expected<PhysicalSize, std::string> inner_size(std::string_view label) = 0;
  virtual tl::expected<std::optional<Monitor>, std::string> current_monitor(
      std::string_view label) = 0;

  // ---- Monitors ----
  virtual std::vector<Monitor> available_monitors() = 0;
  virtual std::optional<Monitor> primary_monitor() = 0;

  // ---- Page messages (any thread, never blocking) ----
  // Runs the page's callbacks of `listeners` with {event, id, payload}; payload is JSON text.
  virtual void deliver_event(std::string_view label, std::string_view event,
                             std::string_view payload,
                             const std::vector<PageListener>& listeners) = 0;
  // Hands one message (JSON text) to the page's channel `channel_id`; `index` ascends from 0
  // per channel, so the page can restore the order of messages that overtake each other.
  virtual void deliver_channel_message(std::string_view label, std::uint32_t channel_id,
                                       std::uint64_t index, std::string payload) = 0;

  // ---- Platform services ----
  virtual TrayPlatform& tray() = 0;
  virtual ShortcutPlatform& shortcuts() = 0;
  virtual SingleInstancePlatform& single_instance() = 0;
  virtual DeepLinkPlatform& deep_link() = 0;
  virtual Opener& opener() = 0;
  virtual Dialogs& dialogs() = 0;
  virtual Notifications& notifications() = 0;
  virtual Clipboard& clipboard() = 0;
  virtual Autostart& autostart() = 0;
};

}  // namespace orvik::framework
