// What the program does when the X server reports an error or goes away. GDK's own answer to
// an X error that none of its traps expected is to end the process at once (an error from
// another client's doing, such as a window destroyed under us, then took the exit sequence and
// the saved geometry with it). Here such an error is logged and the program goes on; a lost
// connection to the display takes the ordered exit.
//
// GDK sets its own Xlib error handler whenever one of its traps is pushed, so a handler of ours
// would not stay. Instead a trap of ours that is never given up lies under all of GDK's: every
// error that no other trap expected lands in it, and a timer reads it (and sets it again) to log
// what landed there.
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
// How often the errors that landed in the outermost trap are looked at (one round trip to the
// server each time).
constexpr guint ERROR_CHECK_SECONDS = 2;

XIOErrorHandler gdk_io_error_handler = nullptr;
GdkDisplay* installed_on = nullptr;  // event-loop thread
std::atomic<GtkBackend::Impl*> running{nullptr};

void log_unexpected_errors(GdkDisplay* display) {
  // From the loop no other trap is pushed: the outermost is the innermost. Reading it waits
  // for the server's answers to everything sent so far.
  const int code = gdk_x11_display_error_trap_pop(display);
  gdk_x11_display_error_trap_push(display);
  if (code != 0) {
    char text[128] = {};
    XGetErrorText(GDK_DISPLAY_XDISPLAY(display), code, text, sizeof text - 1);
    base::log::warn(LOG_TARGET,
                    fmt::format("the X server reported an error no request expected: {} ({}); "
                                "going on",
                                text, code));
  }
}

gboolean look_at_errors(gpointer data) {
  log_unexpected_errors(static_cast<GdkDisplay*>(data));
  return G_SOURCE_CONTINUE;
}

int on_x_io_error(Display* display) {
  if (GtkBackend::Impl* impl = running.load()) end_with_lost_display(*impl);
  // No loop to take the exit sequence: GDK's own answer.
  return gdk_io_error_handler ? gdk_io_error_handler(display) : 0;
}

}  // namespace

void install_x11_error_handlers() {
  GdkDisplay* display = gdk_display_get_default();
  if (display == nullptr || !GDK_IS_X11_DISPLAY(display)) return;
  gdk_io_error_handler = XSetIOErrorHandler(on_x_io_error);
  gdk_x11_display_error_trap_push(display);
  g_timeout_add_seconds(ERROR_CHECK_SECONDS, look_at_errors, display);
  installed_on = display;
}

void report_x11_errors() {
  if (installed_on != nullptr) log_unexpected_errors(installed_on);
}

void set_x11_error_loop(GtkBackend::Impl* impl) { running.store(impl); }

}  // namespace orvik::framework::gtk
