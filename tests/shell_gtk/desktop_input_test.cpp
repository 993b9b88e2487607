// The shell's desktop input on a real X server the suite starts itself: global shortcuts as key
// grabs of the toolkit's connection (a press from xdotool reaches the handler; a combination
// another X client holds is refused), a paste into a focused entry, and the pointer's place.
#include <gtest/gtest.h>
#include <gtk/gtk.h>
#include <stdlib.h>

#include <chrono>
#include <cstdlib>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/log.hpp"
#include "desktop_peers.hpp"
#include "framework/app.hpp"
#include "framework/gtk/gtk_backend.hpp"
#include "framework/headless/test_client.hpp"
#include "page_reports.hpp"
#include "shell/desktop_input.hpp"
#include "shell/shortcuts.hpp"

// Last: Xlib defines macros (None, Status, Bool) that other headers must not see.
#include <X11/Xlib.h>
#include <X11/keysym.h>
#include <gdk/gdkx.h>

namespace orvik::shell {
namespace {

using namespace std::chrono_literals;
using framework::gtk::testing::VirtualDisplay;

// A bound on failure, never a pause.
constexpr auto WAIT = 20s;

// Polls from the test's thread, so `ready` must go through on_loop for anything that touches GTK.
// It asks once more after the deadline.
bool eventually(const std::function<bool()>& ready) {
  const auto until = std::chrono::steady_clock::now() + WAIT;
  while (std::chrono::steady_clock::now() < until) {
    if (ready()) return true;
    std::this_thread::sleep_for(20ms);
  }
  return ready();
}

// One X server, one application with its event loop on a thread of its own, and a second X
// connection, shared by all tests here. Whatever a test grabs, focuses or registers stays for the
// next one unless it is undone.
class Session {
 public:
  static Session& get() {
    static Session session;
    return session;
  }

  bool start(std::string& error) {
    if (!display_.start(60000)) {
      error = "Xvfb did not start";
      return false;
    }
    // Set before the backend is made, because GTK takes the display from the environment when it
    // opens it. Removing WAYLAND_DISPLAY keeps GTK from choosing a Wayland session of the machine.
    setenv("DISPLAY", display_.name().c_str(), 1);
    unsetenv("WAYLAND_DISPLAY");
    framework::Builder builder(std::make_unique<framework::gtk::GtkBackend>());
    builder.args({"/opt/orvik/orvik"});
    auto built = builder.build(framework::headless::test_context({}));
    if (!built) {
      error = built.error();
      return false;
    }
    app_ = std::make_unique<framework::App>(std::move(*built));
    loop_ = std::thread([this] { app_->run_return(); });
    // Another X client of the test's own.
    other_ = XOpenDisplay(display_.name().c_str());
    if (other_ == nullptr) {
      error = "cannot connect to " + display_.name();
      return false;
    }
    return true;
  }

  // Works after a start that failed half way, too. The loop must end and its thread be joined
  // before the application is destroyed, since the thread is running inside it.
  void stop() {
    if (other_) XCloseDisplay(other_);
    if (app_) app_->handle().exit(0);
    if (loop_.joinable()) loop_.join();
    app_.reset();
  }

  // Runs `task` on the event loop and waits for it.
  template <class F>
  auto on_loop(F task) -> decltype(task()) {
    using R = decltype(task());
    // The promise is shared because it cannot be copied, while the posted task may have to be.
    // Call on_loop only from outside the loop: on the loop's own thread it would wait for a task
    // that cannot start.
    auto done = std::make_shared<std::promise<R>>();
    auto answer = done->get_future();
    auto posted = app_->handle().run_on_main_thread([task, done]() mutable {
      // A void result has no value to hand to set_value, so it needs a branch of its own.
      if constexpr (std::is_void_v<R>) {
        task();
        done->set_value();
      } else {
        done->set_value(task());
      }
    });
    EXPECT_TRUE(posted);
    EXPECT_EQ(answer.wait_for(WAIT), std::future_status::ready);
    return answer.get();
  }

  framework::AppHandle app() const { return app_->handle(); }
  Display* other() const { return other_; }
  const std::string& display() const { return display_.name(); }

 private:
  VirtualDisplay display_;
  std::unique_ptr<framework::App> app_;
  std::thread loop_;
  Display* other_ = nullptr;
};

// Registered during static initialisation, before the tests run. GoogleTest takes ownership of the
// environment.
const auto* const environment =
    ::testing::AddGlobalTestEnvironment(new framework::gtk::testing::SessionEnvironment<Session>);

// Records what the shortcut handler is told. The handler keeps a pointer to this object, so the
// shortcut must be off before the object goes; the mutex lets the test read while presses arrive.
struct Presses {
  std::mutex mu;
  std::vector<framework::ShortcutState> states;
  framework::ShortcutHandler handler() {
    return
        [this](framework::AppHandle&, const framework::Shortcut&, framework::ShortcutState state) {
          std::lock_guard lock(mu);
          states.push_back(state);
        };
  }
  std::vector<framework::ShortcutState> seen() {
    std::lock_guard lock(mu);
    return states;
  }
};

// Registers or clears the dictation shortcut on the event loop, since the key grabs belong to the
// toolkit's connection.
tl::expected<void, std::string> set_dictation(bool enabled, const std::string& accelerator,
                                              const framework::ShortcutHandler& handler) {
  Session& s = Session::get();
  return s.on_loop([&] {
    framework::AppHandle app = s.app();
    return register_shortcut(ShortcutKind::Dictation, app, enabled, accelerator, handler);
  });
}

// Whether the other client can grab the combination now (it gives it back at once).
bool other_client_can_grab(KeySym keysym, unsigned int modifiers) {
  Display* dpy = Session::get().other();
  // Static because Xlib takes a plain function pointer, so the lambda cannot capture.
  static int failed = 0;
  failed = 0;
  // A combination held elsewhere is answered with an error event, and Xlib's default handler would
  // end the process.
  auto* previous = XSetErrorHandler([](Display*, XErrorEvent* e) {
    failed = e->error_code;
    return 0;
  });
  const KeyCode code = XKeysymToKeycode(dpy, keysym);
  XGrabKey(dpy, code, modifiers, DefaultRootWindow(dpy), False, GrabModeAsync, GrabModeAsync);
  // Xlib only queues the grab. The sync waits for the server's answer, so an error arrives while
  // this handler is still installed; the one after the ungrab does the same.
  XSync(dpy, False);
  XUngrabKey(dpy, code, modifiers, DefaultRootWindow(dpy));
  XSync(dpy, False);
  XSetErrorHandler(previous);
  return failed == 0;
}

TEST(X11Shortcuts, APressFromTheKeyboardReachesTheHandlerUntilTheShortcutIsOff) {
  Session& s = Session::get();
  Presses presses;
  auto on = set_dictation(true, "Control+Alt+KeyK", presses.handler());
  ASSERT_TRUE(on) << on.error();
  // ControlMask | Mod1Mask is Control+Alt. A refusal here means that the application holds the
  // grab.
  EXPECT_FALSE(other_client_can_grab(XK_k, ControlMask | Mod1Mask));
  // Num Lock does not hide the combination from the grab.
  EXPECT_FALSE(other_client_can_grab(XK_k, ControlMask | Mod1Mask | Mod2Mask));

  const std::string key = "DISPLAY=" + s.display() + " xdotool key ctrl+alt+k";
  ASSERT_EQ(std::system(key.c_str()), 0);
  // Press and release arrive as separate events, so the test waits for both.
  ASSERT_TRUE(eventually([&] { return presses.seen().size() >= 2; }));
  EXPECT_EQ(presses.seen(),
            (std::vector<framework::ShortcutState>{framework::ShortcutState::Pressed,
                                                   framework::ShortcutState::Released}));

  // Turning the shortcut off succeeds with text that is no accelerator: it is not looked at.
  auto off = set_dictation(false, "anything", presses.handler());
  ASSERT_TRUE(off) << off.error();
  EXPECT_TRUE(other_client_can_grab(XK_k, ControlMask | Mod1Mask));
}

TEST(X11Shortcuts, ACombinationAnotherClientHoldsIsRefusedAndLeavesTheKindOff) {
  Session& s = Session::get();
  Presses presses;
  // A working shortcut comes first, so that the end of the test can show that the refused change
  // removed it.
  ASSERT_TRUE(set_dictation(true, "Alt+Space", presses.handler()));

  Display* dpy = s.other();
  const KeyCode j = XKeysymToKeycode(dpy, XK_j);
  XGrabKey(dpy, j, ControlMask | Mod1Mask, DefaultRootWindow(dpy), False, GrabModeAsync,
           GrabModeAsync);
  // The two connections have no common order, so the grab must have reached the server before the
  // application asks for the same keys.
  XSync(dpy, False);
  std::mutex logged_mu;
  std::vector<std::string> logged;
  base::log::set_sink_for_tests([&](std::string_view line) {
    std::lock_guard lock(logged_mu);
    logged.emplace_back(line);
  });
  auto refused = set_dictation(true, "Control+Alt+KeyJ", presses.handler());
  base::log::set_sink_for_tests({});
  // Given back before the assertions: a failing ASSERT leaves the test at once and would keep the
  // keys from later ones.
  XUngrabKey(dpy, j, ControlMask | Mod1Mask, DefaultRootWindow(dpy));
  XSync(dpy, False);
  ASSERT_FALSE(refused);
  const std::string reason =
      "failed to register dictation shortcut 'Control+Alt+KeyJ': Control+Alt+KeyJ is "
      "already taken by another program";
  EXPECT_EQ(refused.error(), reason);
  // Said in the log as well, where a refusal at start (whose answer nobody reads) is seen.
  ASSERT_EQ(logged.size(), 1u);
  EXPECT_NE(logged[0].find("[WARN] " + reason), std::string::npos) << logged[0];
  // The earlier Alt+Space is gone too, and nothing of the refused grab was kept.
  EXPECT_TRUE(other_client_can_grab(XK_space, Mod1Mask));
  // LockMask is Caps Lock. The grabs for the lock variants must be gone as well, not only the
  // plain one.
  EXPECT_TRUE(other_client_can_grab(XK_j, ControlMask | Mod1Mask | LockMask));
  EXPECT_FALSE(
      s.app().global_shortcut().is_registered(*framework::parse_accelerator("Control+Alt+KeyJ")));
}

TEST(X11DesktopInput, PasteGoesIntoTheFocusedFieldAndNeedsAFocus) {
  Session& s = Session::get();
  std::shared_ptr<DesktopInput> input = x11_desktop_input();
  // With the focus on None the server discards key events, so there is no field that could take
  // the paste.
  XSetInputFocus(s.other(), None, RevertToNone, CurrentTime);
  XSync(s.other(), False);
  EXPECT_FALSE(input->paste_into_focused_field());

  const std::string text = "pasted from the clipboard";
  GtkWidget* window = nullptr;
  GtkWidget* entry = nullptr;
  // GTK may be used only from the thread that runs its loop, so each touch of a widget in this
  // test goes through on_loop.
  s.on_loop([&] {
    window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    entry = gtk_entry_new();
    gtk_container_add(GTK_CONTAINER(window), entry);
    gtk_widget_show_all(window);
    gtk_clipboard_set_text(gtk_clipboard_get(GDK_SELECTION_CLIPBOARD), text.c_str(), -1);
  });
  // X refuses to focus a window that is not viewable yet, and showing one takes a few turns of the
  // loop.
  ASSERT_TRUE(eventually([&] {
    return s.on_loop([&] {
      GdkWindow* native = gtk_widget_get_window(window);
      return native != nullptr && gdk_window_is_viewable(native);
    });
  }));
  const ::Window xid = s.on_loop(
      [&] { return static_cast<::Window>(gdk_x11_window_get_xid(gtk_widget_get_window(window))); });
  XSetInputFocus(s.other(), xid, RevertToParent, CurrentTime);
  XSync(s.other(), False);
  // The focus was set by the other client; the application learns of it by an event, which has to
  // arrive before the paste.
  ASSERT_TRUE(eventually(
      [&] { return s.on_loop([&] { return gtk_window_is_active(GTK_WINDOW(window)) != 0; }); }));

  EXPECT_TRUE(input->paste_into_focused_field());
  // The text reaches the entry only after the loop has handled the paste, so the entry is polled.
  EXPECT_TRUE(eventually([&] {
    return s.on_loop([&] { return std::string(gtk_entry_get_text(GTK_ENTRY(entry))); }) == text;
  }));
  s.on_loop([&] { gtk_widget_destroy(window); });
}

TEST(X11DesktopInput, ThePointerIsWhereTheServerHasIt) {
  Session& s = Session::get();
  // With the root window as destination, 123 and 45 are absolute coordinates. The sync makes the
  // server move the pointer before the application asks for it over its own connection.
  XWarpPointer(s.other(), None, DefaultRootWindow(s.other()), 0, 0, 0, 0, 123, 45);
  XSync(s.other(), False);
  EXPECT_EQ(x11_desktop_input()->cursor_position(),
            (std::pair<std::int32_t, std::int32_t>{123, 45}));
}

}  // namespace
}  // namespace orvik::shell
