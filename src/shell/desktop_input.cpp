#include "shell/desktop_input.hpp"

#include <memory>
#include <optional>
#include <string>

#include "base/proxy_env.hpp"

// Last: Xlib defines macros (None, Status, Bool) that other headers must not see.
#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>

namespace orvik::shell {

namespace {

using DisplayPtr = std::unique_ptr<Display, int (*)(Display*)>;

// A connection of the call's own: the toolkit's connection belongs to the event loop, and this
// one never outlives the call.
DisplayPtr open_display() {
  std::optional<std::string> name = base::process_env_var("DISPLAY");
  if (!name || name->empty()) return DisplayPtr(nullptr, XCloseDisplay);
  return DisplayPtr(XOpenDisplay(name->c_str()), XCloseDisplay);
}

class X11DesktopInput final : public DesktopInput {
 public:
  bool paste_into_focused_field() override {
    DisplayPtr display = open_display();
    if (!display) return false;
    Display* dpy = display.get();
    // The X focus plays the foreground window and its focused control at once: none, or the
    // pointer-root and root "focus", means nothing to paste into.
    Window focus = 0;
    int revert = 0;
    XGetInputFocus(dpy, &focus, &revert);
    if (focus == None || focus == PointerRoot || focus == DefaultRootWindow(dpy)) return false;
    int event_base = 0, error_base = 0, major = 0, minor = 0;
    if (!XTestQueryExtension(dpy, &event_base, &error_base, &major, &minor)) return false;
    const KeyCode control = XKeysymToKeycode(dpy, XK_Control_L);
    const KeyCode v = XKeysymToKeycode(dpy, XK_v);
    if (control == 0 || v == 0) return false;
    // Control down, V down, V up, Control up; a partial chord is not undone.
    const std::pair<KeyCode, bool> chord[] = {
        {control, true}, {v, true}, {v, false}, {control, false}};
    int sent = 0;
    for (const auto& [code, down] : chord) {
      sent += XTestFakeKeyEvent(dpy, code, down ? True : False, CurrentTime) != 0;
    }
    XSync(dpy, False);
    return sent == 4;
  }

  std::pair<std::int32_t, std::int32_t> cursor_position() override {
    DisplayPtr display = open_display();
    if (!display) return {0, 0};
    Window root = 0, child = 0;
    int root_x = 0, root_y = 0, x = 0, y = 0;
    unsigned int mask = 0;
    if (!XQueryPointer(display.get(), DefaultRootWindow(display.get()), &root, &child, &root_x,
                       &root_y, &x, &y, &mask)) {
      return {0, 0};
    }
    return {root_x, root_y};
  }
};

}  // namespace

std::shared_ptr<DesktopInput> x11_desktop_input() { return std::make_shared<X11DesktopInput>(); }

}  // namespace orvik::shell
