#pragma once
// Shared by the files of the GTK backend only: the desktop services and what they need of the
// event loop.
#include <functional>
#include <memory>

#include "framework/gtk/gtk_backend.hpp"
#include "framework/services.hpp"

namespace orvik::framework::gtk {

// The event loop, as the services use it.
BackendSink* loop_sink(GtkBackend::Impl& impl);

// Queues `task` for the event-loop thread without waiting; false once the loop has ended.
bool loop_post(GtkBackend::Impl& impl, std::function<void()> task);

// Runs `task` on the event-loop thread and waits for it; false when the loop is not running.
bool loop_call(GtkBackend::Impl& impl, const std::function<void()>& task);

// The X server's errors are logged and the program goes on; a lost display ends the program
// through its exit sequence (x11_errors.cpp). Installed once, right after GTK started.
void install_x11_error_handlers();
// The backend whose loop runs now (none: a lost display ends the process as GDK would).
void set_x11_error_loop(GtkBackend::Impl* impl);
// Logs the errors nothing expected since the last look (the loop does so every two seconds).
void report_x11_errors();
// The connection to the display is gone: the loop can never run again. Whatever waits for it is
// dropped, the framework takes its exit sequence off the loop, and the process ends with the
// code of its final exit request.
[[noreturn]] void end_with_lost_display(GtkBackend::Impl& impl);

// Global shortcuts as key grabs on the X server (x11_shortcuts.cpp); refused on Wayland.
std::unique_ptr<ShortcutPlatform> x11_shortcuts(GtkBackend::Impl& impl);

class DesktopServices {
 public:
  explicit DesktopServices(GtkBackend::Impl& impl);
  ~DesktopServices();

  TrayPlatform& tray();
  ShortcutPlatform& shortcuts();
  SingleInstancePlatform& single_instance();
  DeepLinkPlatform& deep_link();
  Opener& opener();
  Dialogs& dialogs();
  Notifications& notifications();
  Clipboard& clipboard();
  Autostart& autostart();

  struct Parts;

 private:
  std::unique_ptr<Parts> parts_;
};

}  // namespace orvik::framework::gtk
