#pragma once
// Platform services the framework offers as interfaces. A backend supplies one implementation
// of each (headless: recording fakes; GTK: the desktop's). Unless said otherwise their methods
// may be called from any thread; an implementation that needs the event-loop thread carries the
// call there itself.
#include <tl/expected.hpp>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "framework/fwd.hpp"
#include "framework/types.hpp"

namespace orvik::framework {

// ---- Global shortcuts -------------------------------------------------------------------

enum Modifier : std::uint8_t { MOD_SHIFT = 1, MOD_CONTROL = 2, MOD_ALT = 4, MOD_SUPER = 8 };

// A key combination: modifier bits and one key code ("KeyB", "Digit1", "Space", "F5", ...).
struct Shortcut {
  std::uint8_t modifiers = 0;
  std::string key;
  // The accelerator text in canonical form, e.g. "Control+KeyB", "Alt+Space".
  std::string to_string() const;
  friend bool operator==(const Shortcut&, const Shortcut&) = default;
};

// Parses an accelerator: modifier names and one key joined by "+", names without regard to
// case ("Control+KeyB", "ctrl+shift+b", "Alt+Space", "CmdOrCtrl+F5").
tl::expected<Shortcut, std::string> parse_accelerator(std::string_view text);

enum class ShortcutState { Pressed, Released };
using ShortcutHandler =
    std::function<void(AppHandle& app, const Shortcut& shortcut, ShortcutState state)>;

// Grabs and releases combinations system-wide; presses are reported through
// BackendSink::shortcut_event.
class ShortcutPlatform {
 public:
  virtual ~ShortcutPlatform() = default;
  // Fails with a reason when the combination cannot be had (another program holds it).
  virtual tl::expected<void, std::string> register_hotkey(const Shortcut& shortcut) = 0;
  virtual tl::expected<void, std::string> unregister_hotkey(const Shortcut& shortcut) = 0;
};

// The application's global shortcuts, each with its own handler (run on the event-loop thread).
class GlobalShortcuts {
 public:
  explicit GlobalShortcuts(std::shared_ptr<detail::AppCore> core) : core_(std::move(core)) {}
  tl::expected<void, std::string> register_shortcut(const Shortcut& shortcut,
                                                    ShortcutHandler handler) const;
  tl::expected<void, std::string> unregister(const Shortcut& shortcut) const;
  bool is_registered(const Shortcut& shortcut) const;

 private:
  std::shared_ptr<detail::AppCore> core_;
};

// ---- Tray --------------------------------------------------------------------------------

struct MenuItem {
  std::string id;
  std::string text;
  bool enabled = true;
  bool separator = false;
  static MenuItem item(std::string id, std::string text) {
    return MenuItem{std::move(id), std::move(text), true, false};
  }
  static MenuItem separator_item() { return MenuItem{{}, {}, true, true}; }
};

struct TrayIconSpec {
  std::string id;
  std::optional<Image> icon;
  std::string tooltip;
  std::vector<MenuItem> menu;  // top to bottom
  bool show_menu_on_left_click = true;
};

enum class MouseButton { Left, Right, Middle };

struct TrayIconEvent {
  enum class Kind { Click, DoubleClick, Enter, Move, Leave };
  Kind kind = Kind::Click;
  MouseButton button = MouseButton::Left;
};

using TrayMenuHandler = std::function<void(AppHandle& app, std::string_view item_id)>;
using TrayIconHandler = std::function<void(AppHandle& app, const TrayIconEvent& event)>;

// How a tray that serves its icons on a thread of its own reports what the user did; the
// receiver hands each report to the event loop (BackendSink).
struct TrayEvents {
  std::function<void(std::string tray_id, std::string item_id)> menu;
  std::function<void(std::string tray_id, TrayIconEvent event)> icon;
};

// Shows tray icons; menu and icon events are reported through BackendSink.
class TrayPlatform {
 public:
  virtual ~TrayPlatform() = default;
  virtual tl::expected<void, std::string> create(const TrayIconSpec& spec) = 0;
  virtual void remove(std::string_view id) = 0;
};

// A built tray icon. It stays in the application until removed, whether or not the handle is
// kept.
class TrayIcon {
 public:
  explicit TrayIcon(std::string id) : id_(std::move(id)) {}
  const std::string& id() const { return id_; }

 private:
  std::string id_;
};

// ---- Single instance and deep links ------------------------------------------------------

using SingleInstanceCallback =
    std::function<void(AppHandle& app, std::vector<std::string> args, std::string cwd)>;

class SingleInstancePlatform {
 public:
  virtual ~SingleInstancePlatform() = default;
  // Claims the application's single-instance slot. When another process of the application
  // holds it, the implementation hands that process this one's arguments and working folder and
  // ends this process. Later launches are reported through BackendSink::second_instance.
  virtual tl::expected<void, std::string> claim(std::string_view identifier,
                                                const std::vector<std::string>& args) = 0;
};

// What a later launch hands the running process: its working folder and its arguments, each
// ended by a NUL byte.
struct HandOverMessage {
  std::string cwd;
  std::vector<std::string> args;
  friend bool operator==(const HandOverMessage&, const HandOverMessage&) = default;
};
std::string encode_hand_over(const HandOverMessage& message);
// The message's parts; bytes after the last NUL are no part. Nothing without a working folder.
std::optional<HandOverMessage> decode_hand_over(std::string_view bytes);

class DeepLinkPlatform {
 public:
  virtual ~DeepLinkPlatform() = default;
  // Registers the URL scheme for the current user so that links start this program.
  virtual tl::expected<void, std::string> register_scheme(std::string_view scheme) = 0;
};

// The plugin "single-instance", added at run time: its setup claims the slot and routes later
// launches to `callback` on the event-loop thread.
std::unique_ptr<Plugin> single_instance_plugin(SingleInstanceCallback callback);

// ---- Opener, dialogs, notifications, clipboard, autostart --------------------------------

class Opener {
 public:
  virtual ~Opener() = default;
  // With the named program, or the system's default application for it.
  virtual tl::expected<void, std::string> open_url(std::string_view url,
                                                   std::optional<std::string> with) = 0;
  virtual tl::expected<void, std::string> open_path(const std::filesystem::path& path,
                                                    std::optional<std::string> with) = 0;
  virtual tl::expected<void, std::string> reveal_item_in_dir(const std::filesystem::path& path) = 0;
};

struct FileFilter {
  std::string name;
  std::vector<std::string> extensions;
};

struct FileDialogOptions {
  std::string title;
  std::vector<FileFilter> filters;
  std::optional<std::filesystem::path> default_path;
  bool directory = false;
  bool multiple = false;
};

struct MessageDialogOptions {
  enum class Kind { Info, Warning, Error };
  std::string title;
  std::string message;
  Kind kind = Kind::Info;
  bool ok_cancel = false;
};

class Dialogs {
 public:
  virtual ~Dialogs() = default;
  // True when the user confirmed.
  virtual bool message(const MessageDialogOptions& options) = 0;
  // Nothing when the user cancelled.
  virtual std::optional<std::vector<std::filesystem::path>> open(
      const FileDialogOptions& options) = 0;
  virtual std::optional<std::filesystem::path> save(const FileDialogOptions& options) = 0;
};

struct Notification {
  std::string title;
  std::string body;
  std::optional<std::string> icon;  // path of an image file
  std::optional<std::string> tag;
  // A picture of the sender shown with the notification (path of an image file).
  std::optional<std::string> image;
  // Called (on any thread) when the user clicks the notification; none: a plain notification.
  std::function<void()> on_activate;
};

class Notifications {
 public:
  virtual ~Notifications() = default;
  virtual bool permission_granted() = 0;
  virtual tl::expected<void, std::string> show(const Notification& notification) = 0;
};

class Clipboard {
 public:
  virtual ~Clipboard() = default;
  virtual tl::expected<std::string, std::string> read_text() = 0;
  virtual tl::expected<void, std::string> write_text(std::string_view text) = 0;
  virtual tl::expected<void, std::string> write_image(const Image& image) = 0;
  // The files on the clipboard (a file manager's copy, as a text/uri-list), in its order; empty
  // when it holds none. Only local files are listed.
  virtual tl::expected<std::vector<std::filesystem::path>, std::string> read_file_list() = 0;
};

class Autostart {
 public:
  virtual ~Autostart() = default;
  virtual tl::expected<void, std::string> enable() = 0;
  virtual tl::expected<void, std::string> disable() = 0;
  virtual tl::expected<bool, std::string> is_enabled() = 0;
};

}  // namespace orvik::framework
