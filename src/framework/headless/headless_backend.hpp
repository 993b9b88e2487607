#pragma once
// The headless backend: an event loop on the thread that runs it, windows and monitors as an
// in-memory model with an ordered log of operations, pages as records of what reached them, and
// recording fakes of the platform services. The injection methods play the outside world (the
// user, the desktop, the page); each waits until the event loop has handled it.
#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "framework/backend.hpp"
#include "framework/headless/fakes.hpp"

namespace orvik::framework::headless {

struct HeadlessOptions {
  // One 1920 x 1080 monitor at scale 1 with a 40-pixel panel at the bottom, unless set.
  std::vector<Monitor> monitors;
  std::size_t primary = 0;
  // Outer minus inner size of a decorated window, in physical pixels.
  PhysicalSize frame{0, 0};
  // A new window reports the start and the end of loading its page, as a real webview does.
  bool auto_page_load = true;
  // How long an injection waits for the event loop before it gives up (a test failure).
  std::chrono::milliseconds loop_timeout{10000};
  // A real tray in place of the recording fake (the tray over a private D-Bus); what it
  // reports reaches the application through the loop, as a platform's input does.
  std::function<std::unique_ptr<TrayPlatform>(TrayEvents events)> tray;
};

struct WindowModel {
  WindowSpec spec;
  std::string title;
  std::string url;
  bool visible = false;
  bool minimized = false;
  bool maximized = false;
  bool fullscreen = false;
  bool focused = false;
  bool decorations = true;
  bool devtools_open = false;
  PhysicalPosition position;  // outer
  PhysicalSize inner;
  double scale = 1.0;
};

// What reached a page: an event for one of its listeners, or a channel message.
struct PageMessage {
  enum class Kind { Event, Channel };
  Kind kind = Kind::Event;
  std::string event;  // Event
  std::uint32_t listener_id = 0;
  std::uint32_t handler = 0;
  std::uint32_t channel = 0;  // Channel
  std::uint64_t index = 0;
  std::string payload;  // JSON text
};

struct DownloadOutcome {
  std::uint64_t id = 0;  // hand it to finish_download
  bool allowed = false;
  std::filesystem::path destination;
};

class HeadlessBackend final : public Backend {
 public:
  explicit HeadlessBackend(HeadlessOptions options = {});
  ~HeadlessBackend() override;

  // ---- Backend ----
  int run(BackendSink& sink, std::function<void()> on_ready) override;
  void quit(int code) override;
  bool post(std::function<void()> task) override;
  bool on_loop_thread() const override;

  tl::expected<void, std::string> create_window(const WindowSpec& spec) override;
  tl::expected<void, std::string> destroy_window(std::string_view label) override;
  tl::expected<void, std::string> show(std::string_view label) override;
  tl::expected<void, std::string> hide(std::string_view label) override;
  tl::expected<void, std::string> set_title(std::string_view label,
                                            std::string_view title) override;
  tl::expected<void, std::string> set_decorations(std::string_view label, bool on) override;
  tl::expected<void, std::string> unminimize(std::string_view label) override;
  tl::expected<void, std::string> set_focus(std::string_view label) override;
  tl::expected<void, std::string> maximize(std::string_view label) override;
  tl::expected<void, std::string> set_fullscreen(std::string_view label, bool on) override;
  tl::expected<void, std::string> set_inner_size(std::string_view label,
                                                 PhysicalSize size) override;
  tl::expected<void, std::string> set_outer_position(std::string_view label,
                                                     PhysicalPosition position) override;
  tl::expected<void, std::string> open_devtools(std::string_view label) override;
  tl::expected<bool, std::string> is_minimized(std::string_view label) override;
  tl::expected<bool, std::string> is_maximized(std::string_view label) override;
  tl::expected<bool, std::string> is_fullscreen(std::string_view label) override;
  tl::expected<bool, std::string> is_visible(std::string_view label) override;
  tl::expected<double, std::string> scale_factor(std::string_view label) override;
  tl::expected<PhysicalPosition, std::string> outer_position(std::string_view label) override;
  tl::expected<PhysicalPosition, std::string> inner_position(std::string_view label) override;
  tl::expected<PhysicalSize, std::string> outer_size(std::string_view label) override;
  tl::expected<PhysicalSize, std::string> inner_size(std::string_view label) override;
  tl::expected<std::optional<Monitor>, std::string> current_monitor(
      std::string_view label) override;
  std::vector<Monitor> available_monitors() override;
  std::optional<Monitor> primary_monitor() override;

  void deliver_event(std::string_view label, std::string_view event, std::string_view payload,
                     const std::vector<PageListener>& listeners) override;
  void deliver_channel_message(std::string_view label, std::uint32_t channel_id,
                               std::uint64_t index, std::string payload) override;

  TrayPlatform& tray() override { return real_tray_ ? *real_tray_ : tray_; }
  ShortcutPlatform& shortcuts() override { return shortcuts_; }
  SingleInstancePlatform& single_instance() override { return single_instance_; }
  DeepLinkPlatform& deep_link() override { return deep_link_; }
  Opener& opener() override { return opener_; }
  Dialogs& dialogs() override { return dialogs_; }
  Notifications& notifications() override { return notifications_; }
  Clipboard& clipboard() override { return clipboard_; }
  Autostart& autostart() override { return autostart_; }

  // ---- The model (any thread) ----
  std::optional<WindowModel> window(std::string_view label) const;
  std::vector<std::string> window_labels() const;
  // "create main", "show main", "set_title main Orvik", ... in the order they happened.
  std::vector<std::string> operations() const;
  void clear_operations();
  void set_monitors(std::vector<Monitor> monitors, std::size_t primary);
  std::vector<PageMessage> page_messages(std::string_view label) const;
  // Waits (up to the loop timeout) until `ready` holds; it is checked whenever a page receives
  // something and after every loop task.
  bool wait_until(const std::function<bool()>& ready) const;
  bool loop_running() const;
  std::chrono::milliseconds loop_timeout() const { return options_.loop_timeout; }

  FakeTray& tray_fake() { return tray_; }
  FakeShortcuts& shortcuts_fake() { return shortcuts_; }
  FakeSingleInstance& single_instance_fake() { return single_instance_; }
  FakeDeepLink& deep_link_fake() { return deep_link_; }
  FakeOpener& opener_fake() { return opener_; }
  FakeDialogs& dialogs_fake() { return dialogs_; }
  FakeNotifications& notifications_fake() { return notifications_; }
  FakeClipboard& clipboard_fake() { return clipboard_; }
  FakeAutostart& autostart_fake() { return autostart_; }

  // ---- The outside world (any thread but the loop's; each waits for the loop) ----
  // Runs `task` on the loop and waits; false when the loop ended first.
  bool call(std::function<void()> task);
  void request_close(std::string_view label);
  // The user (or the window manager) moves, resizes or minimises the window.
  void move_window(std::string_view label, PhysicalPosition outer_position);
  void resize_window(std::string_view label, PhysicalSize inner_size);
  void minimize_window(std::string_view label);
  void page_load(std::string_view label, std::string_view url, PageLoadEvent event);
  // A navigation: start and finish of a new page.
  void load_page(std::string_view label, std::string_view url);
  DownloadOutcome request_download(std::string_view label, std::string_view url,
                                   std::filesystem::path proposed);
  void finish_download(std::string_view label, std::uint64_t id, std::string_view url,
                       std::optional<std::filesystem::path> path, bool success);
  bool request_new_window(std::string_view label, std::string_view url);
  void launch_second_instance(std::vector<std::string> args, std::string cwd);
  void tray_icon_event(std::string_view tray_id, TrayIconEvent event);
  void tray_menu_event(std::string_view tray_id, std::string_view item_id);
  // A press or release of a combination; reaches the application only while it is registered.
  void shortcut_event(const Shortcut& shortcut, ShortcutState state);
  // A page call, handed to the loop without waiting for its answer.
  void page_call(IpcRequest request);
  ProtocolResponse fetch(std::string_view label, std::string_view url);
  // The page-side id of a new callback (listener handler or channel), unique per backend.
  std::uint32_t next_callback_id();
  // Ends the loop from outside, as if the process were killed: no exit request, no events.
  void terminate(int code);

 private:
  tl::expected<WindowModel*, std::string> find(std::string_view label);  // mu_ held
  void record(std::string operation);                                    // mu_ held
  tl::expected<void, std::string> change(std::string_view label, std::string operation,
                                         const std::function<void(WindowModel&)>& apply);
  Monitor monitor_for(const WindowModel& model) const;  // mu_ held
  void notify() const;

  HeadlessOptions options_;
  mutable std::mutex mu_;
  std::condition_variable queue_cv_;         // with mu_: the loop waits for tasks
  mutable std::condition_variable changed_;  // with the waiters' mutex: wait_until
  std::deque<std::function<void()>> queue_;
  BackendSink* sink_ = nullptr;
  std::thread::id loop_thread_;
  bool running_ = false;
  bool ended_ = false;
  bool quit_ = false;
  int quit_code_ = 0;
  std::uint32_t next_callback_ = 1;
  std::uint64_t next_download_ = 1;
  std::map<std::string, WindowModel, std::less<>> windows_;
  std::vector<std::string> operations_;
  std::map<std::string, std::vector<PageMessage>, std::less<>> pages_;

  FakeTray tray_;
  FakeShortcuts shortcuts_;
  FakeSingleInstance single_instance_;
  FakeDeepLink deep_link_;
  FakeOpener opener_;
  FakeDialogs dialogs_;
  FakeNotifications notifications_;
  FakeClipboard clipboard_;
  FakeAutostart autostart_;
  // Last, so that it stops reporting before anything above goes.
  std::unique_ptr<TrayPlatform> real_tray_;
};

}  // namespace orvik::framework::headless
