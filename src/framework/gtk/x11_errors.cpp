// What the program does when the X server reports an error or goes away. GDK's own answer to
// an X error that none of its traps expected is to end the process at once (an error from
// another client's doing, such as a window destroyed under us, then took the exit sequence and
// the saved geometry with it). Here the error is logged and the program goes on; a lost
// connection to the display takes the ordered exit.
#include <fmt/format.h>
#include <gdk/gdk.h>
#include <gdk/gdkx.h>

#include <atomic>

#include "base/log.hpp"
#include "framework/gtk/gtk_internal.hpp"

// Last: Xlib defines macros (None, Status, Bool) that other headers must not see.
#include <X11/Xlib.h>

namespace orvik::framework::gtk {

namespace {

constexpr std::string_view LOG_TARGET = "framework::gtk";

XErrorHandler gdk_error_handler = nullptr;
XIOErrorHandler gdk_io_error_handler = nullptr;
std::atomic<GtkBackend::Impl*> running{nullptr};
thread_local int expected_depth = 0;

// Called by Xlib with the display locked: nothing here may talk to the X server.
int on_x_error(Display* display, XErrorEvent* error) {
  if (expected_depth == 0) {
    char text[128] = {};
    XGetErrorText(display, error->error_code, text, sizeof text - 1);
    base::log::warn(LOG_TARGET,
                    fmt::format("X error {} (request {}.{}, resource 0x{:x}); going on", text,
                                static_cast<int>(error->request_code),
                                static_cast<int>(error->minor_code), error->resourceid));
  }
  // GDK's own handler gives its traps their error codes; the trap that never ends keeps it from
  // ending the process for the rest.
  return gdk_error_handler ? gdk_error_handler(display, error) : 0;
}

int on_x_io_error(Display* display) {
  if (GtkBackend::Impl* impl = running.load()) end_with_lost_display(*impl);
  // No loop to take the exit sequence: GDK's own answer.
  return gdk_io_error_handler ? gdk_io_error_handler(display) : 0;
}

}  // namespace

ExpectedXErrors::ExpectedXErrors() { ++expected_depth; }
ExpectedXErrors::~ExpectedXErrors() { --expected_depth; }

void install_x11_error_handlers() {
  GdkDisplay* display = gdk_display_get_default();
  if (display == nullptr || !GDK_IS_X11_DISPLAY(display)) return;
  // Outermost, pushed first and never popped: every error that no trap of GDK's expected ends
  // in it instead of ending the process.
  gdk_x11_display_error_trap_push(display);
  gdk_error_handler = XSetErrorHandler(on_x_error);
  gdk_io_error_handler = XSetIOErrorHandler(on_x_io_error);
}

void set_x11_error_loop(GtkBackend::Impl* impl) { running.store(impl); }

}  // namespace orvik::framework::gtk
