// System-wide shortcuts as passive key grabs on the X server's root window, through the
// toolkit's own connection: the grab is tried inside an X error trap, so a combination another
// client holds comes back as BadAccess (refused) instead of ending the program, and the presses
// arrive as core key events that a filter on the root window hands to the event loop's sink.
// Wayland has no such grabs: there every registration is refused.
#include <fmt/format.h>
#include <gdk/gdk.h>
#include <gdk/gdkx.h>

#include <array>
#include <cctype>
#include <map>
#include <mutex>
#include <optional>
#include <string_view>
#include <utility>
#include <vector>

#include "framework/gtk/gtk_internal.hpp"

// Last: Xlib defines macros (None, Status, Bool) that other headers must not see.
#include <X11/Xlib.h>
#include <X11/keysym.h>

namespace orvik::framework::gtk {

namespace {

using Void = tl::expected<void, std::string>;

// Caps Lock and Num Lock must not stop a combination from matching, so each grab is made once
// with every mix of them.
constexpr unsigned int LOCK_MASKS[] = {0, LockMask, Mod2Mask, LockMask | Mod2Mask};
constexpr unsigned int MODIFIER_MASK = ShiftMask | ControlMask | Mod1Mask | Mod4Mask;

struct NamedKey {
  std::string_view code;
  KeySym keysym;
};

constexpr NamedKey NAMED_KEYS[] = {
    {"Space", XK_space},
    {"Enter", XK_Return},
    {"Tab", XK_Tab},
    {"Escape", XK_Escape},
    {"Backspace", XK_BackSpace},
    {"Delete", XK_Delete},
    {"Insert", XK_Insert},
    {"Home", XK_Home},
    {"End", XK_End},
    {"PageUp", XK_Page_Up},
    {"PageDown", XK_Page_Down},
    {"ArrowUp", XK_Up},
    {"ArrowDown", XK_Down},
    {"ArrowLeft", XK_Left},
    {"ArrowRight", XK_Right},
    {"Minus", XK_minus},
    {"Equal", XK_equal},
    {"Comma", XK_comma},
    {"Period", XK_period},
    {"Slash", XK_slash},
    {"Backslash", XK_backslash},
    {"Semicolon", XK_semicolon},
    {"Quote", XK_apostrophe},
    {"BracketLeft", XK_bracketleft},
    {"BracketRight", XK_bracketright},
    {"Backquote", XK_grave},
    {"PrintScreen", XK_Print},
};

std::optional<KeySym> keysym_of(std::string_view code) {
  if (code.size() == 4 && code.starts_with("Key")) {
    return XK_a + (std::tolower(static_cast<unsigned char>(code[3])) - 'a');
  }
  if (code.size() == 6 && code.starts_with("Digit")) return XK_0 + (code[5] - '0');
  if (code.size() >= 2 && code[0] == 'F') {
    int number = 0;
    for (char c : code.substr(1)) {
      if (!std::isdigit(static_cast<unsigned char>(c))) return std::nullopt;
      number = number * 10 + (c - '0');
    }
    if (number >= 1 && number <= 24) return XK_F1 + (number - 1);
    return std::nullopt;
  }
  for (const NamedKey& key : NAMED_KEYS) {
    if (key.code == code) return key.keysym;
  }
  return std::nullopt;
}

unsigned int x_modifiers(std::uint8_t modifiers) {
  unsigned int mask = 0;
  if (modifiers & MOD_SHIFT) mask |= ShiftMask;
  if (modifiers & MOD_CONTROL) mask |= ControlMask;
  if (modifiers & MOD_ALT) mask |= Mod1Mask;
  if (modifiers & MOD_SUPER) mask |= Mod4Mask;
  return mask;
}

class X11Shortcuts final : public ShortcutPlatform {
 public:
  explicit X11Shortcuts(GtkBackend::Impl& impl) : impl_(impl) {}
  // The backend, and so this, outlives its loop: nothing else uses the toolkit by now.
  ~X11Shortcuts() override {
    if (filter_root_) gdk_window_remove_filter(filter_root_, &X11Shortcuts::filter, this);
  }

  Void register_hotkey(const Shortcut& shortcut) override {
    Void outcome = tl::unexpected(std::string("the event loop is not running"));
    loop_call(impl_, [&] { outcome = grab(shortcut); });
    return outcome;
  }

  Void unregister_hotkey(const Shortcut& shortcut) override {
    Void outcome = tl::unexpected(std::string("the event loop is not running"));
    loop_call(impl_, [&] { outcome = ungrab(shortcut); });
    return outcome;
  }

 private:
  struct Combination {
    KeyCode keycode = 0;
    unsigned int modifiers = 0;
    auto operator<=>(const Combination&) const = default;
  };
  struct Grab {
    Shortcut shortcut;
    bool down = false;  // a held key repeats its press; only the first one counts
  };

  // Event-loop thread.
  Void grab(const Shortcut& shortcut) {
    GdkDisplay* display = gdk_display_get_default();
    if (display == nullptr || !GDK_IS_X11_DISPLAY(display)) {
      return tl::unexpected(std::string("global shortcuts are not available on this platform"));
    }
    Display* xdisplay = GDK_DISPLAY_XDISPLAY(display);
    auto combination = combination_of(xdisplay, shortcut);
    if (!combination) return tl::unexpected(std::move(combination.error()));
    {
      std::lock_guard lock(mu_);
      if (grabs_.count(*combination)) {
        return tl::unexpected(
            fmt::format("the shortcut {} is already registered", shortcut.to_string()));
      }
    }
    install_filter(display);
    const ::Window root = DefaultRootWindow(xdisplay);
    gdk_x11_display_error_trap_push(display);
    for (unsigned int locks : LOCK_MASKS) {
      XGrabKey(xdisplay, combination->keycode, combination->modifiers | locks, root, False,
               GrabModeAsync, GrabModeAsync);
    }
    const int error = gdk_x11_display_error_trap_pop(display);
    if (error != 0) {
      // Whatever part of it was had is given back.
      ungrab_all(display, *combination);
      if (error == BadAccess) {
        return tl::unexpected(
            fmt::format("{} is already taken by another program", shortcut.to_string()));
      }
      return tl::unexpected(
          fmt::format("the X server refused to grab {} (error {})", shortcut.to_string(), error));
    }
    std::lock_guard lock(mu_);
    grabs_.emplace(*combination, Grab{shortcut, false});
    return {};
  }

  Void ungrab(const Shortcut& shortcut) {
    GdkDisplay* display = gdk_display_get_default();
    if (display == nullptr || !GDK_IS_X11_DISPLAY(display)) return {};
    // The keys it was grabbed with, even when the keyboard's layout changed since.
    std::optional<Combination> combination;
    {
      std::lock_guard lock(mu_);
      for (auto it = grabs_.begin(); it != grabs_.end(); ++it) {
        if (it->second.shortcut != shortcut) continue;
        combination = it->first;
        grabs_.erase(it);
        break;
      }
    }
    if (combination) ungrab_all(display, *combination);
    return {};
  }

  static void ungrab_all(GdkDisplay* display, const Combination& combination) {
    Display* xdisplay = GDK_DISPLAY_XDISPLAY(display);
    gdk_x11_display_error_trap_push(display);
    for (unsigned int locks : LOCK_MASKS) {
      XUngrabKey(xdisplay, combination.keycode, combination.modifiers | locks,
                 DefaultRootWindow(xdisplay));
    }
    // Waits for the server, so the combination is free for others once this returns; an
    // error here only means it was not ours any more.
    [[maybe_unused]] const int ignored = gdk_x11_display_error_trap_pop(display);
  }

  static tl::expected<Combination, std::string> combination_of(Display* xdisplay,
                                                               const Shortcut& shortcut) {
    std::optional<KeySym> keysym = keysym_of(shortcut.key);
    if (!keysym) return tl::unexpected(fmt::format("the key {} has no X keysym", shortcut.key));
    const KeyCode keycode = XKeysymToKeycode(xdisplay, *keysym);
    if (keycode == 0) {
      return tl::unexpected(fmt::format("the keyboard has no key {}", shortcut.key));
    }
    return Combination{keycode, x_modifiers(shortcut.modifiers)};
  }

  void install_filter(GdkDisplay* display) {
    if (filter_root_) return;
    filter_root_ = gdk_screen_get_root_window(gdk_display_get_default_screen(display));
    gdk_window_add_filter(filter_root_, &X11Shortcuts::filter, this);
  }

  static GdkFilterReturn filter(GdkXEvent* native, GdkEvent*, gpointer data) {
    auto* self = static_cast<X11Shortcuts*>(data);
    const XEvent* event = static_cast<const XEvent*>(native);
    if (event->type != KeyPress && event->type != KeyRelease) return GDK_FILTER_CONTINUE;
    const auto keycode = static_cast<KeyCode>(event->xkey.keycode);
    const bool pressed = event->type == KeyPress;
    std::optional<Shortcut> hit;
    {
      std::lock_guard lock(self->mu_);
      if (pressed) {
        auto found = self->grabs_.find(Combination{keycode, event->xkey.state & MODIFIER_MASK});
        if (found == self->grabs_.end()) return GDK_FILTER_CONTINUE;
        if (!found->second.down) hit = found->second.shortcut;
        found->second.down = true;
      } else {
        // The modifiers may be let go first: the release belongs to the held combination of
        // that key, whatever the modifiers are by then.
        for (auto& [combination, grab] : self->grabs_) {
          if (combination.keycode != keycode || !grab.down) continue;
          grab.down = false;
          hit = grab.shortcut;
          break;
        }
        if (!hit) return GDK_FILTER_CONTINUE;
      }
    }
    // The sink may unregister from inside; no lock of ours is held.
    if (hit) {
      if (BackendSink* sink = loop_sink(self->impl_)) {
        sink->shortcut_event(*hit, pressed ? ShortcutState::Pressed : ShortcutState::Released);
      }
    }
    return GDK_FILTER_REMOVE;
  }

  GtkBackend::Impl& impl_;
  std::mutex mu_;
  std::map<Combination, Grab> grabs_;
  GdkWindow* filter_root_ = nullptr;
};

}  // namespace

std::unique_ptr<ShortcutPlatform> x11_shortcuts(GtkBackend::Impl& impl) {
  return std::make_unique<X11Shortcuts>(impl);
}

}  // namespace orvik::framework::gtk
