#include "framework/gtk/session_bus.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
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

// $XDG_RUNTIME_DIR/<identifier>.bus, or nothing without a runtime folder or when the path does
// not fit a socket address.
std::string bus_socket_path(std::string_view identifier) {
  const char* runtime = std::getenv("XDG_RUNTIME_DIR");
  if (identifier.empty() || !runtime || runtime[0] != '/') return {};
  struct stat st {};
  if (::stat(runtime, &st) != 0 || !S_ISDIR(st.st_mode)) return {};
  std::string path = std::string(runtime) + "/" + std::string(identifier) + ".bus";
  if (path.size() >= sizeof(sockaddr_un{}.sun_path)) return {};
  return path;
}

std::string link_target(const std::string& path) {
  char target[4096];
  const ssize_t n = ::readlink(path.c_str(), target, sizeof target);
  return n > 0 && static_cast<std::size_t>(n) < sizeof target ? std::string(target, n)
                                                              : std::string();
}

// Whether a bus listens at `path` that a running process of this program started: the daemon
// that listens there is ours and the child of a living process of this executable. A daemon whose
// program has ended is about to end too (it was handed over to another parent).
bool running_instance_bus_at(const std::string& path) {
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
  ucred peer{};
  socklen_t length = sizeof peer;
  const bool connected =
      ::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0 &&
      ::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &peer, &length) == 0;
  ::close(fd);
  // Another user's bus is never taken, wherever XDG_RUNTIME_DIR points.
  if (!connected || peer.pid <= 0 || peer.uid != ::getuid()) return false;
  // "pid (comm) state ppid ...": the command name may hold blanks and parentheses.
  char stat_text[1024];
  const int stat_fd =
      ::open(("/proc/" + std::to_string(peer.pid) + "/stat").c_str(), O_RDONLY | O_CLOEXEC);
  if (stat_fd < 0) return false;
  const ssize_t n = ::read(stat_fd, stat_text, sizeof stat_text - 1);
  ::close(stat_fd);
  if (n <= 0) return false;
  stat_text[n] = '\0';
  const char* close = std::strrchr(stat_text, ')');
  char state = 0;
  int parent = 0;
  if (!close || std::sscanf(close + 1, " %c %d", &state, &parent) != 2 || parent <= 1) {
    return false;
  }
  const std::string own = link_target("/proc/self/exe");
  return !own.empty() && link_target("/proc/" + std::to_string(parent) + "/exe") == own;
}

// A D-Bus address for the socket at `path`; bytes outside the plain set are written %XX.
std::string unix_address(std::string_view path) {
  std::string address = "unix:path=";
  for (const char c : path) {
    const bool plain = (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') ||
                       (c != '\0' && std::strchr("-_/.*", c) != nullptr);
    if (plain) {
      address.push_back(c);
    } else {
      char escaped[4];
      std::snprintf(escaped, sizeof escaped, "%%%02X", static_cast<unsigned char>(c));
      address += escaped;
    }
  }
  return address;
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

void provide_session_bus(std::string_view identifier) {
  if (bus_pid > 0 || names_a_bus()) return;
  // The bus a running process of this application started for itself.
  const std::string socket_path = bus_socket_path(identifier);
  if (!socket_path.empty() && running_instance_bus_at(socket_path)) {
    ::setenv("DBUS_SESSION_BUS_ADDRESS", unix_address(socket_path).c_str(), 1);
    return;
  }
  const std::string program = find_on_path("dbus-daemon");
  if (program.empty()) return;
  std::vector<std::string> args = {"dbus-daemon", "--session", "--nofork", "--nosyslog",
                                   "--print-address=" + std::to_string(ADDRESS_FD)};
  if (!socket_path.empty()) args.push_back("--address=" + unix_address(socket_path));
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
