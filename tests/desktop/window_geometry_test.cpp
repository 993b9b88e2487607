// The main window under a real window manager (openbox on the virtual X server): moved and
// resized by the window manager, it is where it was when the program starts again, and the
// state file holds what the program saw.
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
#include "program_process.hpp"
#include "shell/window_state.hpp"

namespace orvik::desktop::testing {
namespace {

namespace fs = std::filesystem;

// Runs a shell command line on the session's display; its standard output, or nothing when it
// failed.
std::optional<std::string> run_on(const ProgramSession& session, const std::string& command) {
  const std::string line = "DISPLAY=" + session.display() + " " + command + " 2>/dev/null";
  FILE* pipe = ::popen(line.c_str(), "r");
  if (pipe == nullptr) return std::nullopt;
  std::string out;
  char chunk[4096];
  while (std::size_t n = std::fread(chunk, 1, sizeof chunk, pipe)) out.append(chunk, n);
  return ::pclose(pipe) == 0 ? std::optional(out) : std::nullopt;
}

// openbox on the session's display, until the test ends.
class WindowManager {
 public:
  explicit WindowManager(const ProgramSession& session) {
    const std::string display = "DISPLAY=" + session.display();
    const std::string home = "HOME=" + (session.folder() / "wm-home").string();
    char* envp[] = {const_cast<char*>(display.c_str()), const_cast<char*>(home.c_str()), nullptr};
    char* argv[] = {const_cast<char*>("/usr/bin/openbox"), const_cast<char*>("--sm-disable"),
                    nullptr};
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    if (::posix_spawn(&pid_, argv[0], &actions, nullptr, argv, envp) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&actions);
    // The window manager has taken over once it names its check window on the root.
    ready_ = pid_ > 0 && eventually([&] {
               auto out = run_on(session, "xprop -root _NET_SUPPORTING_WM_CHECK");
               return out && out->find("window id") != std::string::npos;
             });
  }
  ~WindowManager() {
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      ::waitpid(pid_, nullptr, 0);
    }
  }
  bool ready() const { return ready_; }

 private:
  pid_t pid_ = -1;
  bool ready_ = false;
};

struct Geometry {
  int x = 0, y = 0, width = 0, height = 0;  // the client area, in root coordinates
  friend bool operator==(const Geometry&, const Geometry&) = default;
};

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
  auto out = run_on(session, "xwininfo -id " + window);
  if (!out) return std::nullopt;
  auto field = [&](const char* name) -> std::optional<int> {
    std::smatch m;
    if (!std::regex_search(*out, m, std::regex(std::string(name) + ":\\s+(-?\\d+)"))) {
      return std::nullopt;
    }
    return std::stoi(m[1]);
  };
  auto x = field("Absolute upper-left X"), y = field("Absolute upper-left Y");
  auto w = field("Width"), h = field("Height");
  if (!x || !y || !w || !h) return std::nullopt;
  return Geometry{*x, *y, *w, *h};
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

}  // namespace
}  // namespace orvik::desktop::testing
