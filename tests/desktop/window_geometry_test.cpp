// The program under a real window manager (openbox on the virtual X server): the main window,
// moved and resized by the window manager, is where it was when the program starts again, and
// the state file holds what the program saw; a shortcut the window manager holds is not lost
// without a word.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <optional>
#include <regex>

#include "base/fs.hpp"
#include "config/identity.hpp"
#include "desktop_peers.hpp"
#include "program_process.hpp"
#include "shell/window_state.hpp"

namespace orvik::desktop::testing {
namespace {

namespace fs = std::filesystem;

// Runs a shell command line on the session's display; its standard output, or nothing when it
// failed.
std::optional<std::string> run_on(const ProgramSession& session, const std::string& command) {
  return framework::gtk::testing::run_on_display(session.display(), command);
}

// openbox on the session's display, until the test ends.
class WindowManager {
 public:
  explicit WindowManager(const ProgramSession& session)
      : ready_(wm_.start(session.display(), (session.folder() / "wm-home").string(), 60000)) {}
  bool ready() const { return ready_; }

 private:
  framework::gtk::testing::WindowManager wm_;
  bool ready_ = false;
};

using Geometry = framework::gtk::testing::WindowPlace;

std::string describe(const std::optional<Geometry>& g) {
  if (!g) return "none";
  return std::to_string(g->width) + "x" + std::to_string(g->height) + "+" + std::to_string(g->x) +
         "+" + std::to_string(g->y);
}

// The program's visible top-level window, if there is one.
std::optional<std::string> main_window(const ProgramSession& session, pid_t pid) {
  auto out = run_on(session, "xdotool search --onlyvisible --pid " + std::to_string(pid));
  if (!out || out->empty()) return std::nullopt;
  return out->substr(0, out->find('\n'));
}

// The window's place as xwininfo reads it back from the X server.
std::optional<Geometry> read_back(const ProgramSession& session, const std::string& window) {
  return framework::gtk::testing::read_window_place(session.display(), "-id " + window);
}

fs::path config_folder(const ProgramSession& session) {
  return session.folder() / "home" / ".config" / std::string(config::IDENTIFIER);
}

std::optional<shell::SavedWindows> state_file(const ProgramSession& session) {
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator(config_folder(session), ec)) {
    const std::string name = entry.path().filename().string();
    if (name.rfind("window-state.", 0) == 0 && name.ends_with(".json")) {
      if (auto text = base::read_file(entry.path())) return shell::parse_window_state(*text);
    }
  }
  return std::nullopt;
}

TEST(WindowGeometry, TheWindowComesBackWhereTheWindowManagerLeftIt) {
  ProgramSession session;
  ASSERT_TRUE(session.display_ready());
  WindowManager wm(session);
  ASSERT_TRUE(wm.ready()) << "openbox did not take over the display";

  const pid_t first = session.start("first");
  std::optional<std::string> window;
  ASSERT_TRUE(eventually([&] { return (window = main_window(session, first)).has_value(); }))
      << session.err("first");
  ASSERT_TRUE(run_on(session, "xdotool windowsize " + *window + " 800 600"));
  ASSERT_TRUE(run_on(session, "xdotool windowmove " + *window + " 160 90"));
  // The program has seen the move once its delayed save holds it.
  std::optional<Geometry> moved;
  ASSERT_TRUE(eventually([&] {
    moved = read_back(session, *window);
    auto saved = state_file(session);
    // The first run's place was 1020 wide (0.85 of the screen's height, times 1.5).
    return moved && moved->width == 800 && saved && saved->count("main") &&
           saved->at("main").width < 900;
  })) << describe(moved);

  ASSERT_EQ(::kill(first, SIGTERM), 0);
  const Finished finished = session.wait(first);
  ASSERT_TRUE(finished.exited) << session.err("first");
  EXPECT_TRUE(session.wait_for_out("first", "[SHUTDOWN] Window state saved"));
  auto saved = state_file(session);
  ASSERT_TRUE(saved && saved->count("main"));
  EXPECT_LT(saved->at("main").width, 900);
  EXPECT_FALSE(saved->at("main").maximized);

  const pid_t second = session.start("second");
  std::optional<std::string> again;
  ASSERT_TRUE(eventually([&] { return (again = main_window(session, second)).has_value(); }))
      << session.err("second");
  std::optional<Geometry> restored;
  EXPECT_TRUE(eventually([&] {
    restored = read_back(session, *again);
    return restored == moved;
  })) << "before: "
      << describe(moved) << ", after: " << describe(restored);
  ASSERT_EQ(::kill(second, SIGTERM), 0);
  EXPECT_TRUE(session.wait(second).exited);
}

// openbox holds Alt+Space (its window menu), the dictation shortcut's combination: the program
// says so, with the reason, and goes on.
TEST(UnderAWindowManager, AShortcutTheWindowManagerHoldsIsLoggedWithItsReason) {
  ProgramSession session;
  ASSERT_TRUE(session.display_ready());
  WindowManager wm(session);
  ASSERT_TRUE(wm.ready()) << "openbox did not take over the display";
  const pid_t pid = session.start("first");
  EXPECT_TRUE(session.wait_for_out("first",
                                   "failed to register dictation shortcut 'Alt+Space': Alt+Space "
                                   "is already taken by another program"))
      << session.out("first") << session.err("first");
  ASSERT_EQ(::kill(pid, SIGTERM), 0);
  EXPECT_TRUE(session.wait(pid).exited);
}

}  // namespace
}  // namespace orvik::desktop::testing
