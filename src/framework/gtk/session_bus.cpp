#include "framework/gtk/session_bus.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

namespace orvik::framework::gtk {

namespace {

constexpr int ADDRESS_FD = 3;
constexpr int ADDRESS_WAIT_MS = 5000;

pid_t bus_pid = -1;

bool names_a_bus() {
  const char* address = std::getenv("DBUS_SESSION_BUS_ADDRESS");
  if (address && *address) return true;
  const char* runtime = std::getenv("XDG_RUNTIME_DIR");
  if (!runtime || !*runtime) return false;
  struct stat st {};
  return ::stat((std::string(runtime) + "/bus").c_str(), &st) == 0 && S_ISSOCK(st.st_mode);
}

std::string find_on_path(std::string_view name) {
  const char* path = std::getenv("PATH");
  std::string_view dirs = path ? path : "/usr/bin:/bin";
  while (!dirs.empty()) {
    std::size_t end = dirs.find(':');
    std::string_view dir = dirs.substr(0, end);
    dirs = end == std::string_view::npos ? std::string_view() : dirs.substr(end + 1);
    if (dir.empty()) continue;
    std::string candidate = std::string(dir) + "/" + std::string(name);
    if (::access(candidate.c_str(), X_OK) == 0) return candidate;
  }
  return {};
}

void end_bus() {
  ::kill(bus_pid, SIGTERM);
  ::waitpid(bus_pid, nullptr, 0);
  bus_pid = -1;
}

// Between fork and exec only async-signal-safe calls: another thread may hold any lock.
[[noreturn]] void exec_daemon(const std::string& program, char* const argv[], int address_fd,
                              pid_t parent) {
  ::setpgid(0, 0);
  ::prctl(PR_SET_PDEATHSIG, SIGTERM);
  if (::getppid() != parent) ::_exit(1);
  sigset_t none;
  sigemptyset(&none);
  ::sigprocmask(SIG_SETMASK, &none, nullptr);
  for (int s : {SIGINT, SIGTERM, SIGPIPE, SIGHUP}) ::signal(s, SIG_DFL);
  if (address_fd != ADDRESS_FD) {
    ::dup2(address_fd, ADDRESS_FD);
  } else {
    ::fcntl(ADDRESS_FD, F_SETFD, 0);
  }
  // Its notes (fd limits, activations) are nothing for the program's user.
  int null = ::open("/dev/null", O_RDWR);
  if (null >= 0) {
    ::dup2(null, 0);
    ::dup2(null, 1);
    ::dup2(null, 2);
  }
  ::execv(program.c_str(), argv);
  ::_exit(127);
}

}  // namespace

void provide_session_bus() {
  if (bus_pid > 0 || names_a_bus()) return;
  const std::string program = find_on_path("dbus-daemon");
  if (program.empty()) return;
  std::vector<std::string> args = {"dbus-daemon", "--session", "--nofork", "--nosyslog",
                                   "--print-address=" + std::to_string(ADDRESS_FD)};
  std::vector<char*> argv;
  for (std::string& arg : args) argv.push_back(arg.data());
  argv.push_back(nullptr);

  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return;
  // The read end must not sit where the daemon's address goes.
  if (fds[0] == ADDRESS_FD) {
    int moved = ::fcntl(fds[0], F_DUPFD_CLOEXEC, ADDRESS_FD + 1);
    ::close(fds[0]);
    fds[0] = moved;
  }
  const pid_t parent = ::getpid();
  const pid_t pid = ::fork();
  if (pid < 0) {
    ::close(fds[0]);
    ::close(fds[1]);
    return;
  }
  if (pid == 0) exec_daemon(program, argv.data(), fds[1], parent);
  ::setpgid(pid, pid);  // whichever of the two runs first
  ::close(fds[1]);

  std::string address;
  pollfd p{fds[0], POLLIN, 0};
  while (address.find('\n') == std::string::npos && ::poll(&p, 1, ADDRESS_WAIT_MS) > 0) {
    char buffer[256];
    ssize_t n = ::read(fds[0], buffer, sizeof buffer);
    if (n <= 0) break;
    address.append(buffer, static_cast<std::size_t>(n));
  }
  ::close(fds[0]);
  if (std::size_t end = address.find('\n'); end != std::string::npos) address.resize(end);
  bus_pid = pid;
  if (address.empty()) {
    end_bus();
    return;
  }
  // The daemon is not ended at exit by hand: GLib ends a process whose session bus goes away
  // (with SIGTERM), and the kernel ends the daemon when this process is gone. What it activated
  // ends with it.
  ::setenv("DBUS_SESSION_BUS_ADDRESS", address.c_str(), 1);
}

}  // namespace orvik::framework::gtk
