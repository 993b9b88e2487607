// The program started as a user starts it: it ends on SIGTERM with nothing of its session left
// behind, and a second launch hands its arguments to the running one, which takes a hand-over
// only from its own user, within a time and a size limit, and is never held up by a peer that
// sends nothing.
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <sstream>
#include <thread>

#include "base/fs.hpp"
#include "framework/gtk/single_instance.hpp"
#include "program_process.hpp"

extern char** environ;

namespace orvik::desktop::testing {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr const char* HANDED_OVER = "the arguments were handed to the running instance";

std::string describe(const std::vector<ProcessInfo>& processes) {
  std::string text;
  for (const ProcessInfo& p : processes) {
    text += std::to_string(p.pid) + " [" + p.blocked + "] " + p.command + "\n";
  }
  return text;
}

// Whether a socket listens at `path`: its line in /proc/net/unix has the accepting flag.
bool listening_at(const fs::path& path) {
  std::ifstream in("/proc/net/unix");
  std::string line;
  std::getline(in, line);  // the column names
  while (std::getline(in, line)) {
    std::istringstream row(line);
    std::string slot, references, protocol, flags, type, state, inode, name;
    row >> slot >> references >> protocol >> flags >> type >> state >> inode >> name;
    if (name == path.string() && flags == "00010000") return true;
  }
  return false;
}

// The first instance, once its single-instance socket listens. Not once the socket exists: the
// program makes it, then restricts it to its user, then listens on it.
pid_t start_first(ProgramSession& session) {
  pid_t pid = session.start("first");
  EXPECT_TRUE(eventually([&] { return listening_at(session.socket_path()); }))
      << session.err("first");
  return pid;
}

// Runs a program to its end and returns its exit status (-1 when it did not end in time).
int run_to_end(std::vector<std::string> argv_text) {
  std::vector<char*> argv;
  for (std::string& arg : argv_text) argv.push_back(arg.data());
  argv.push_back(nullptr);
  pid_t pid = -1;
  if (::posix_spawn(&pid, argv[0], nullptr, nullptr, argv.data(), environ) != 0) return -1;
  int status = 0;
  if (!eventually([&] { return ::waitpid(pid, &status, WNOHANG) == pid; })) {
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
    return -1;
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

base::UniqueFd connect_to(const std::string& path) {
  base::UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
  if (::connect(fd.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) return {};
  return fd;
}

// The peer closed the connection (or it failed).
bool closed(int fd) {
  pollfd p{fd, POLLIN | POLLRDHUP, 0};
  return ::poll(&p, 1, 0) != 0;
}

// Hands `message` over as a second launch does; true when the program read it and closed.
bool hand_over(const std::string& path, const std::string& message) {
  base::UniqueFd fd = connect_to(path);
  if (!fd.ok()) return false;
  for (std::size_t sent = 0; sent < message.size();) {
    ssize_t n = ::send(fd.get(), message.data() + sent, message.size() - sent, MSG_NOSIGNAL);
    if (n <= 0) return false;
    sent += static_cast<std::size_t>(n);
  }
  ::shutdown(fd.get(), SHUT_WR);
  pollfd p{fd.get(), POLLIN, 0};
  char byte;
  return ::poll(&p, 1, 20000) == 1 && ::read(fd.get(), &byte, 1) == 0;
}

// The sockets in `dir` that accept a connection, each with its inode.
std::map<std::string, ino_t> listening_sockets(const fs::path& dir) {
  std::map<std::string, ino_t> found;
  std::error_code ec;
  for (const fs::directory_entry& entry : fs::directory_iterator(dir, ec)) {
    struct stat st {};
    if (::stat(entry.path().c_str(), &st) != 0 || !S_ISSOCK(st.st_mode)) continue;
    if (connect_to(entry.path().string()).ok()) found[entry.path().string()] = st.st_ino;
  }
  return found;
}

// How many connections wait to be accepted at the socket listening at `path` (ss reads the
// listener's queue from the kernel).
int pending_connections(const fs::path& path) {
  const std::string command = "/usr/bin/ss -xlH src '" + path.string() + "'";
  FILE* out = ::popen(command.c_str(), "r");
  if (!out) return 0;
  char line[1024];
  int pending = 0;
  if (std::fgets(line, sizeof line, out)) {
    std::istringstream row(line);
    std::string netid, state;
    row >> netid >> state >> pending;
  }
  ::pclose(out);
  return pending;
}

TEST(Program, EndsOnSigtermWithNothingOfItsSessionLeft) {
  ProgramSession session;
  ASSERT_TRUE(session.display_ready());
  const pid_t pid = start_first(session);
  // The window is up once its web process runs; by then GTK has started the accessibility bus.
  ASSERT_TRUE(eventually([&] {
    for (const ProcessInfo& p : processes_with_environment(session.marker())) {
      if (p.ppid == pid && p.command.find("WebKitWebProcess") != std::string::npos) return true;
    }
    return false;
  })) << describe(processes_with_environment(session.marker()));

  const std::vector<ProcessInfo> running = processes_with_environment(session.marker());
  // The program, its web processes, and the session bus it runs for itself with what that
  // activated: none of them with a blocked signal, so each can be ended.
  EXPECT_GE(running.size(), 4u) << describe(running);
  bool own_bus = false;
  // Spawning a process or starting a thread blocks every signal for a moment; a mask left
  // behind stays, so each process must show an empty one within a while (a loaded machine may
  // take seconds to finish a spawn). A process that has ended meanwhile left no mask behind.
  for (const ProcessInfo& p : running) {
    std::string blocked = p.blocked;
    EXPECT_TRUE(eventually(
        [&] {
          if (blocked == "0000000000000000") return true;
          bool still_running = false;
          for (const ProcessInfo& again : processes_with_environment(session.marker())) {
            if (again.pid != p.pid) continue;
            still_running = true;
            blocked = again.blocked;
          }
          return !still_running || blocked == "0000000000000000";
        },
        30s))
        << p.command << " [" << blocked << "]";
    own_bus = own_bus || (p.ppid == pid && p.command.find("dbus-daemon") != std::string::npos);
  }
  EXPECT_TRUE(own_bus) << describe(running);

  ASSERT_EQ(::kill(pid, SIGTERM), 0);
  const Finished finished = session.wait(pid);
  EXPECT_TRUE(finished.exited) << describe(finished) << "\n" << session.err("first");
  EXPECT_EQ(finished.code, 0);
  EXPECT_TRUE(eventually([&] { return processes_with_environment(session.marker()).empty(); }))
      << describe(processes_with_environment(session.marker()));
}

// Whatever stands at the paths the program reads its settings and records from (a named pipe,
// a folder, a link to a device), it starts with its defaults and ends on SIGTERM through its
// exit sequence: nothing there is opened but a regular file.
TEST(Program, StartsWithDefaultsWhateverStandsAtItsSettingsPathsAndEndsOnSigterm) {
  const std::vector<std::pair<std::string, std::function<void(const fs::path&)>>> kinds = {
      {"named pipe", [](const fs::path& p) { ASSERT_EQ(::mkfifo(p.c_str(), 0600), 0); }},
      {"folder", [](const fs::path& p) { fs::create_directory(p); }},
      {"link to /dev/zero", [](const fs::path& p) { fs::create_symlink("/dev/zero", p); }},
  };
  for (const auto& [kind, make] : kinds) {
    SCOPED_TRACE(kind);
    ProgramSession session;
    ASSERT_TRUE(session.display_ready());
    const fs::path home = session.folder() / "home";
    const fs::path settings = home / ".config" / "com.fennick.zandrel";
    const fs::path agent = home / ".zandrel" / "agent";
    fs::create_directories(settings);
    fs::create_directories(agent);
    for (const fs::path& path :
         {settings / "window-state.orvik.json", settings / "airgap-mode", settings / "proxy.json",
          settings / "trusted-ca-bundle.pem", settings / "trusted-ca.json",
          agent / "trusted-ca-bundle.pem", agent / "settings.json", agent / "models.json",
          home / ".config" / "user-dirs.dirs"}) {
      make(path);
    }
    const pid_t pid = start_first(session);
    EXPECT_TRUE(session.wait_for_err("first", "native_http proxy configured mode=system "))
        << session.err("first");
    ASSERT_EQ(::kill(pid, SIGTERM), 0);
    const Finished finished = session.wait(pid);
    EXPECT_TRUE(finished.exited) << describe(finished) << "\n" << session.err("first");
    EXPECT_EQ(finished.code, 0);
    EXPECT_NE(session.out("first").find("[SHUTDOWN] Exiting..."), std::string::npos)
        << session.out("first");
  }
}

// The main window, once it is shown: its X window's id as xdotool writes it.
std::string shown_main_window(ProgramSession& session) {
  std::string id;
  eventually([&] {
    auto found = framework::gtk::testing::run_on_display(
        session.display(), "xdotool search --onlyvisible --name '^Orvik$' 2>/dev/null | head -1");
    id = found ? std::string(found->substr(0, found->find('\n'))) : std::string();
    return !id.empty();
  });
  return id;
}

// Another X client destroys the program's window (the X server then answers the program's next
// requests on it with errors): the errors are logged, and the program ends through its exit
// sequence, with the window's geometry saved.
TEST(Program, AWindowDestroyedByAnotherClientEndsTheProgramThroughItsExitSequence) {
  ProgramSession session;
  ASSERT_TRUE(session.display_ready());
  const pid_t pid = start_first(session);
  const std::string window = shown_main_window(session);
  ASSERT_FALSE(window.empty()) << session.err("first");
  const fs::path state =
      session.folder() / "home/.config/com.fennick.zandrel/window-state.orvik.json";
  ASSERT_TRUE(eventually([&] { return fs::exists(state); })) << session.err("first");

  ASSERT_TRUE(
      framework::gtk::testing::run_on_display(session.display(), "xdotool windowclose " + window));
  const Finished finished = session.wait(pid);
  EXPECT_TRUE(finished.exited) << describe(finished) << "\n" << session.err("first");
  EXPECT_EQ(finished.code, 0);
  EXPECT_NE(session.out("first").find("[SHUTDOWN] Window state saved\n[SHUTDOWN] Exiting..."),
            std::string::npos)
      << session.out("first");
  // The server's errors about the window that is gone were logged, not the end of the process.
  EXPECT_NE(session.out("first").find("the X server reported an error no request expected: "),
            std::string::npos)
      << session.out("first");
  auto saved = base::read_file(state);
  ASSERT_TRUE(saved.has_value());
  EXPECT_NE(saved->find("\"main\""), std::string::npos) << *saved;
}

// The X server goes away under the program: it takes its exit sequence off the loop and ends.
TEST(Program, ALostDisplayEndsTheProgramThroughItsExitSequence) {
  ProgramSession session;
  ASSERT_TRUE(session.display_ready());
  const pid_t pid = start_first(session);
  ASSERT_FALSE(shown_main_window(session).empty()) << session.err("first");
  session.stop_display();
  const Finished finished = session.wait(pid);
  EXPECT_TRUE(finished.exited) << describe(finished) << "\n" << session.err("first");
  EXPECT_EQ(finished.code, 1);
  const std::string said = session.out("first") + session.err("first");
  EXPECT_NE(said.find("the connection to the display is gone; ending"), std::string::npos) << said;
  EXPECT_NE(session.out("first").find("[SHUTDOWN] Agent sessions saved\n"
                                      "[SHUTDOWN] Window state saved\n[SHUTDOWN] Exiting..."),
            std::string::npos)
      << session.out("first");
  EXPECT_TRUE(eventually([&] { return processes_with_environment(session.marker()).empty(); }))
      << describe(processes_with_environment(session.marker()));
}

TEST(Program, SecondLaunchHandsItsArgumentsToTheRunningOne) {
  ProgramSession session;
  ASSERT_TRUE(session.display_ready());
  const pid_t first = start_first(session);
  EXPECT_EQ(fs::status(session.socket_path()).permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write);

  // The accessibility bus the running one has (where the desktop has one): a second launch must
  // not take its place. Such a bus lives at a path of the runtime folder named after the display.
  const std::map<std::string, ino_t> accessibility =
      listening_sockets(session.runtime_dir() / "at-spi");

  const pid_t second = session.start("second", {"zandrel://open/a", "zandrel://open/b"});
  const Finished handed = session.wait(second, 120s);
  EXPECT_TRUE(handed.exited) << describe(handed) << "\n" << session.err("second");
  EXPECT_EQ(handed.code, 0);
  EXPECT_NE(session.err("second").find(HANDED_OVER), std::string::npos) << session.err("second");
  EXPECT_NE(session.err("second").find("(process " + std::to_string(first) + ")"),
            std::string::npos)
      << session.err("second");
  ASSERT_TRUE(session.wait_for_out("first", "Deep link received\nDeep link received\n"))
      << session.out("first");
  EXPECT_EQ(listening_sockets(session.runtime_dir() / "at-spi"), accessibility);

  ::kill(first, SIGTERM);
  EXPECT_TRUE(session.wait(first).exited);
  // Neither launch left anything behind.
  EXPECT_TRUE(eventually([&] { return processes_with_environment(session.marker()).empty(); }))
      << describe(processes_with_environment(session.marker()));
}

// A running instance whose loop comes to a hand-over later than its own limit for reading one
// (a loaded machine) still gets the arguments: the second launch waits for its answer.
TEST(Program, ASecondLaunchWaitsForARunningOneThatIsLateToAnswer) {
  ProgramSession session;
  ASSERT_TRUE(session.display_ready());
  const pid_t first = start_first(session);
  ASSERT_EQ(::kill(first, SIGSTOP), 0);
  const pid_t second = session.start("second", {"zandrel://open/late"});
  // The second launch has connected and sent; the stopped instance has not accepted yet.
  const bool connected =
      eventually([&] { return pending_connections(session.socket_path()) > 0; }, 120s);
  // Not a wait for a state: the running one stays stopped past its own limit.
  if (connected) std::this_thread::sleep_for(framework::gtk::HAND_OVER_TIME_LIMIT + 3s);
  ::kill(first, SIGCONT);
  ASSERT_TRUE(connected) << session.err("second");

  const Finished handed = session.wait(second, 120s);
  EXPECT_TRUE(handed.exited) << describe(handed) << "\n" << session.err("second");
  EXPECT_EQ(handed.code, 0) << session.err("second");
  EXPECT_TRUE(session.wait_for_out("first", "Deep link received")) << session.out("first");
  ::kill(first, SIGTERM);
  EXPECT_TRUE(session.wait(first).exited);
}

TEST(Program, TakesHandOversOnlyFromItsOwnUserWithinTheirLimits) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to act as another user";
  ProgramSession session;
  ASSERT_TRUE(session.display_ready());
  const pid_t first = start_first(session);
  const std::string socket = session.socket_path().string();

  // Another user who can reach the socket, as anyone could reach the old abstract one.
  for (const fs::path& dir : {session.folder(), session.runtime_dir()}) {
    fs::permissions(dir, fs::perms::all, fs::perm_options::replace);
  }
  fs::permissions(session.socket_path(), fs::perms::all, fs::perm_options::replace);
  const std::string foreign =
      "import socket\n"
      "s = socket.socket(socket.AF_UNIX)\n"
      "s.connect('" +
      socket +
      "')\n"
      "try:\n"
      "    s.sendall(b'/\\0zandrel://open/foreign\\0')\n"
      "    s.shutdown(socket.SHUT_WR)\n"
      "    s.recv(1)\n"
      "except OSError:\n"
      "    pass\n";
  EXPECT_EQ(run_to_end({"/usr/bin/setpriv", "--reuid=65534", "--regid=65534", "--clear-groups",
                        "/usr/bin/python3", "-c", foreign}),
            0);
  EXPECT_TRUE(session.wait_for_err("first", "refused a hand-over from user 65534"))
      << session.err("first");

  // A peer of the same user that connects and never writes; the own user's hand-over is taken
  // while that peer still waits: the loop is not held.
  base::UniqueFd silent = connect_to(socket);
  ASSERT_TRUE(silent.ok());
  EXPECT_TRUE(hand_over(socket, std::string("/\0zandrel://open/own\0", 21)));
  EXPECT_TRUE(session.wait_for_out("first", "Deep link received")) << session.out("first");
  EXPECT_FALSE(closed(silent.get())) << "the silent connection was closed before the hand-over";
  // More than the size limit is dropped unread.
  hand_over(socket, "/" + std::string(2 << 20, 'x'));
  EXPECT_TRUE(session.wait_for_err("first", "dropped a hand-over of more than"))
      << session.err("first");
  // The silent peer is cut off at the time limit.
  EXPECT_TRUE(eventually([&] { return closed(silent.get()); }));
  EXPECT_TRUE(session.wait_for_err("first", "dropped a hand-over not complete within"));
  EXPECT_EQ(session.out("first").find("Deep link received\nDeep link received"), std::string::npos)
      << session.out("first");

  // A silent peer at exit does not hold the exit up.
  base::UniqueFd another = connect_to(socket);
  ASSERT_TRUE(another.ok());
  ::kill(first, SIGTERM);
  const Finished finished = session.wait(first);
  EXPECT_TRUE(finished.exited);
  EXPECT_EQ(finished.code, 0);
}

}  // namespace
}  // namespace orvik::desktop::testing
