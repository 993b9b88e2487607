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
