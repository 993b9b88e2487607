/*
 * Runs the outside programs a GTK test needs and reads back what the screen shows. Xvfb, the
 * session bus and the Python web server share one path: the child gets the write end of a pipe,
 * and the line it prints there gives its display, address or port and tells that it is ready.
 * openbox and the mock notification daemon are spawned without that pipe. The display comes first,
 * since the window manager, the window queries and the screenshot take its name. Children are
 * ended through their stored pid, while the loopback page is served by a thread of this process.
 */
#include "desktop_peers.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <optional>
#include <regex>
#include <thread>
#include <vector>

extern char** environ;

namespace orvik::framework::gtk::testing {

namespace {

// The command line that runs `argv` so that it ends with the test, even when the test crashes
// or is killed on a time limit: the peer gets SIGTERM once the thread that started it is gone
// (the test's main thread, which starts every peer).
std::vector<std::string> ended_with_the_test(std::vector<std::string> argv) {
  // setpriv replaces itself with the peer, so the spawned pid is the peer's own and can be
  // signalled directly. The "--" keeps the peer's options away from setpriv.
  argv.insert(argv.begin(), {"/usr/bin/setpriv", "--pdeathsig", "TERM", "--"});
  return argv;
}

void stop_child(pid_t pid) {
  // kill() gives 0 and negative numbers a wider meaning: -1 would signal all processes the user
  // may signal. The -1 of a peer that is not running must therefore stop here.
  if (pid <= 0) return;
  kill(pid, SIGTERM);
  waitpid(pid, nullptr, 0);
}

// Starts a server that writes one line to the descriptor it is told (its argument list is made
// from that descriptor's number) and returns the line without its end, or nothing when the server
// does not start or writes no line within `wait_ms`.
std::optional<std::string> spawn_and_read_line(
    pid_t& pid, const std::function<std::vector<std::string>(int fd)>& make_argv, int wait_ms) {
  int fds[2];
  // The pipe is made without close-on-exec, so the write end keeps its number in the child and can
  // be named in its arguments.
  if (pipe(fds) != 0) return std::nullopt;
  std::vector<std::string> args = ended_with_the_test(make_argv(fds[1]));
  std::vector<char*> argv;
  for (std::string& arg : args) argv.push_back(arg.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addclose(&actions, fds[0]);
  int rc = posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  // With the parent's copy of the write end closed, a server that exits early gives end of file,
  // and the loop below ends without waiting out its time.
  close(fds[1]);
  // This catches a setpriv that cannot be started. A missing server shows up later, as a pipe
  // closed without a line; pid then stays set, so that the owner still reaps the child.
  if (rc != 0) {
    close(fds[0]);
    pid = -1;
    return std::nullopt;
  }
  std::string line;
  pollfd p{fds[0], POLLIN, 0};
  // The line may come in pieces, so they are gathered until a newline appears. End of file, a read
  // error or a wait without data ends the loop too.
  while (line.find('\n') == std::string::npos && poll(&p, 1, wait_ms) > 0) {
    char buffer[256];
    ssize_t n = read(fds[0], buffer, sizeof buffer);
    if (n <= 0) break;
    line.append(buffer, static_cast<std::size_t>(n));
  }
  close(fds[0]);
  if (line.find('\n') == std::string::npos) return std::nullopt;
  // "99\r\n" becomes "99"; whatever follows the first newline is dropped.
  line.resize(line.find('\n'));
  if (!line.empty() && line.back() == '\r') line.pop_back();
  return line;
}

}  // namespace

VirtualDisplay::~VirtualDisplay() { stop(); }

void VirtualDisplay::stop() {
  stop_child(pid_);
  // The pid has been reaped and the system may reuse it. Forgetting it makes the destructor's
  // later stop() do nothing.
  pid_ = -1;
}

bool VirtualDisplay::start(int wait_ms) {
  auto number = spawn_and_read_line(
      pid_,
      [](int fd) {
        // -noreset keeps the server from resetting when its last client leaves, as short-lived
        // tools such as xprop do. The tests compare the monitor and the screenshot with this
        // screen size.
        return std::vector<std::string>{"Xvfb",      "-displayfd", std::to_string(fd),
                                        "-screen",   "0",          "1280x800x24",
                                        "-nolisten", "tcp",        "-noreset"};
      },
      wait_ms);
  if (!number || number->empty()) return false;
  // Xvfb writes the bare number, so "7" becomes ":7".
  name_ = ":" + *number;
  return true;
}

WindowManager::~WindowManager() { stop(); }

void WindowManager::stop() {
  stop_child(pid_);
  pid_ = -1;
}

bool WindowManager::start(const std::string& display, const std::string& home, int wait_ms) {
  const std::string display_var = "DISPLAY=" + display;
  const std::string home_var = "HOME=" + home;
  // openbox gets these two variables and nothing else of the test's environment, so an
  // XDG_CONFIG_HOME set there cannot lead it away from `home`. Without PATH, the programs are
  // named by full path.
  char* envp[] = {const_cast<char*>(display_var.c_str()), const_cast<char*>(home_var.c_str()),
                  nullptr};
  std::vector<std::string> args = ended_with_the_test({"/usr/bin/openbox", "--sm-disable"});
  std::vector<char*> argv;
  for (std::string& arg : args) argv.push_back(arg.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  if (posix_spawn(&pid_, argv[0], &actions, nullptr, argv.data(), envp) != 0) pid_ = -1;
  posix_spawn_file_actions_destroy(&actions);
  if (pid_ <= 0) return false;
  // It has taken over once it names its check window on the root.
  const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(wait_ms);
  // The check comes before the clock is read, so even a wait of 0 looks once.
  do {
    auto out = run_on_display(display, "xprop -root _NET_SUPPORTING_WM_CHECK");
    // xprop can succeed when the property is absent, so its text decides: a set property prints
    // "window id # 0x...".
    if (out && out->find("window id") != std::string::npos) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  } while (std::chrono::steady_clock::now() < end);
  return false;
}

void use_display_and_home(const std::string& display, const std::filesystem::path& root) {
  // GTK reads these variables when it initialises, so this has to run before that. Children
  // spawned with `environ` inherit them as well.
  setenv("DISPLAY", display.c_str(), 1);
  unsetenv("WAYLAND_DISPLAY");
  setenv("GDK_BACKEND", "x11", 1);
  setenv("NO_AT_BRIDGE", "1", 1);
  setenv("HOME", (root / "home").c_str(), 1);
  setenv("XDG_CONFIG_HOME", (root / "config").c_str(), 1);
  setenv("XDG_DATA_HOME", (root / "data").c_str(), 1);
}

std::optional<std::string> run_on_display(const std::string& display, const std::string& command) {
  // The shell applies the DISPLAY prefix to the first simple command and the redirection to the
  // last, so `command` should be a single one, with its arguments already quoted.
  const std::string line = "DISPLAY=" + display + " " + command + " 2>/dev/null";
  FILE* pipe = popen(line.c_str(), "r");
  if (pipe == nullptr) return std::nullopt;
  std::string out;
  char chunk[4096];
  while (std::size_t n = std::fread(chunk, 1, sizeof chunk, pipe)) out.append(chunk, n);
  return pclose(pipe) == 0 ? std::optional(out) : std::nullopt;
}

std::optional<WindowPlace> read_window_place(const std::string& display, const std::string& which) {
  auto out = run_on_display(display, "xwininfo " + which);
  if (!out) return std::nullopt;
  auto field = [&](const char* name) -> std::optional<int> {
    std::smatch m;
    // "Absolute upper-left X:  -20" gives -20; a window may lie partly off the screen. The match
    // is case-sensitive, so "Border width:" is not taken for "Width:".
    if (!std::regex_search(*out, m, std::regex(std::string(name) + ":\\s+(-?\\d+)"))) {
      return std::nullopt;
    }
    return std::stoi(m[1]);
  };
  auto x = field("Absolute upper-left X"), y = field("Absolute upper-left Y");
  auto w = field("Width"), h = field("Height");
  if (!x || !y || !w || !h) return std::nullopt;
  return WindowPlace{*x, *y, *w, *h, out->find("IsViewable") != std::string::npos};
}

PrivateSessionBus::~PrivateSessionBus() {
  // The mock is a client of the bus and goes first. The folder goes last, as it holds the bus
  // socket and the log.
  stop_child(mock_pid_);
  stop_child(bus_pid_);
  if (!folder_.empty()) {
    std::error_code ec;
    std::filesystem::remove_all(folder_, ec);
  }
}

bool PrivateSessionBus::start(int wait_ms) {
  char folder[] = "/tmp/orvik-bus-XXXXXX";
  // mkdtemp writes the final name over the X's, hence the writable array. folder_ is set after it
  // succeeds, so the destructor removes a folder made here.
  if (!mkdtemp(folder)) return false;
  folder_ = folder;
  auto address = spawn_and_read_line(
      bus_pid_,
      [&](int fd) {
        // --nofork keeps the daemon in the process whose pid is stored; forking would leave
        // stop_child with a process that has already ended.
        return std::vector<std::string>{"dbus-daemon", "--session", "--nofork",
                                        "--print-address=" + std::to_string(fd),
                                        "--address=unix:dir=" + folder_};
      },
      wait_ms);
  if (!address || address->empty()) return false;
  // This must precede the mock's start, since the mock finds the bus through the inherited
  // environment.
  setenv("DBUS_SESSION_BUS_ADDRESS", address->c_str(), 1);
  // Debian's Python, which has the dbus module, even when another python3 comes first on PATH.
  std::string log = folder_ + "/notifications.log";
  std::vector<std::string> mock_args =
      ended_with_the_test({"/usr/bin/python3", "-m", "dbusmock", "--session", "--template",
                           "notification_daemon", "-l", log});
  std::vector<char*> mock_argv;
  for (std::string& arg : mock_args) mock_argv.push_back(arg.data());
  mock_argv.push_back(nullptr);
  int rc = posix_spawn(&mock_pid_, mock_argv[0], nullptr, nullptr, mock_argv.data(), environ);
  if (rc != 0) mock_pid_ = -1;
  // True means that the process was started. It takes its bus name later, so the first
  // notification may need retries.
  return rc == 0;
}

std::string PrivateSessionBus::notification_log() const {
  // A log that does not exist yet reads as an empty string.
  std::ifstream file(folder_ + "/notifications.log");
  return std::string(std::istreambuf_iterator<char>(file), {});
}

StaticSite::~StaticSite() { stop_child(pid_); }

bool StaticSite::start(const std::string& address, const std::string& folder, int wait_ms) {
  // The server names its port on the descriptor it is given once it listens.
  static constexpr const char* SERVER =
      "import functools, http.server, os, sys\n"
      "handler = functools.partial(http.server.SimpleHTTPRequestHandler, directory=sys.argv[3])\n"
      "server = http.server.ThreadingHTTPServer((sys.argv[1], 0), handler)\n"
      "os.write(int(sys.argv[2]), b'%d\\n' % server.server_address[1])\n"
      "server.serve_forever()\n";
  auto port = spawn_and_read_line(
      pid_,
      [&](int fd) {
        // With -c, Python's sys.argv[0] is "-c", so the address, descriptor and folder are
        // arguments 1, 2 and 3, as the script expects.
        return std::vector<std::string>{"/usr/bin/python3", "-c",  SERVER, address,
                                        std::to_string(fd), folder};
      },
      wait_ms);
  if (!port || port->empty()) return false;
  address_ = address;
  port_ = std::stoi(*port);
  return true;
}

LoopbackPage::LoopbackPage(std::string html) : html_(std::move(html)) {
  fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  // Port 0 in the zeroed address lets the system choose, and getsockname reads the choice back. On
  // failure port_ stays 0 and no thread starts.
  if (bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      listen(fd_, 16) != 0 ||
      getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    return;
  }
  port_ = ntohs(address.sin_port);
  // Started last, because serve() reads html_ and fd_ without a lock.
  thread_ = std::thread([this] { serve(); });
}

LoopbackPage::~LoopbackPage() {
  stop_ = true;
  // The thread must be gone before the socket closes, or it could poll a descriptor number already
  // reused.
  if (thread_.joinable()) thread_.join();
  if (fd_ >= 0) close(fd_);
}

void LoopbackPage::serve() {
  while (!stop_) {
    pollfd p{fd_, POLLIN, 0};
    // The short timeout lets the loop notice stop_ when no client connects.
    if (poll(&p, 1, 50) <= 0) continue;
    int client = accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (client < 0) continue;
    std::string request;
    char buffer[4096];
    pollfd c{client, POLLIN, 0};
    // Reads through the blank line that ends the headers, since closing a socket with unread input
    // can reset the connection and lose the answer. Path and method are not looked at.
    while (request.find("\r\n\r\n") == std::string::npos && poll(&c, 1, 2000) > 0) {
      ssize_t n = read(client, buffer, sizeof buffer);
      if (n <= 0) break;
      request.append(buffer, static_cast<std::size_t>(n));
    }
    std::string response =
        "HTTP/1.1 200 OK\r\nContent-Type: text/html; charset=utf-8\r\nConnection: close\r\n"
        "Content-Length: " +
        std::to_string(html_.size()) + "\r\n\r\n" + html_;
    std::size_t sent = 0;
    // write() may take part of the data, so the rest is sent from where it stopped.
    while (sent < response.size()) {
      ssize_t n = write(client, response.data() + sent, response.size() - sent);
      if (n <= 0) break;
      sent += static_cast<std::size_t>(n);
    }
    close(client);
  }
}

std::size_t Screenshot::count_near(std::uint8_t r, std::uint8_t g, std::uint8_t b,
                                   int tolerance) const {
  std::size_t count = 0;
  for (std::size_t i = 0; i + 2 < rgb.size(); i += 3) {
    // The bytes are promoted to int, so differences can be negative. With tolerance 8, a red of 47
    // accepts 39 to 55.
    if (std::abs(rgb[i] - r) <= tolerance && std::abs(rgb[i + 1] - g) <= tolerance &&
        std::abs(rgb[i + 2] - b) <= tolerance) {
      ++count;
    }
  }
  return count;
}

std::optional<Screenshot> take_screenshot(const std::string& display) {
  std::string command = "DISPLAY=" + display + " import -window root -depth 8 ppm:- 2>/dev/null";
  FILE* pipe = popen(command.c_str(), "r");
  if (!pipe) return std::nullopt;
  std::string data;
  char buffer[65536];
  while (std::size_t n = fread(buffer, 1, sizeof buffer, pipe)) data.append(buffer, n);
  if (pclose(pipe) != 0) return std::nullopt;
  // Binary PPM: "P6", width, height, maximum value, one whitespace byte, then the pixels.
  Screenshot shot;
  int max = 0;
  int consumed = 0;
  // %n stores the characters read and is not counted in the result, hence 3. For "P6\n1280
  // 800\n255\n" it stores 15, so the pixels start at 16. A space after the last %d would also
  // swallow leading pixel bytes that look like whitespace.
  if (std::sscanf(data.c_str(), "P6 %d %d %d%n", &shot.width, &shot.height, &max, &consumed) != 3 ||
      max != 255) {
    return std::nullopt;
  }
  std::size_t start = static_cast<std::size_t>(consumed) + 1;
  // The cast comes first so that the product is computed in size_t: 1280 x 800 x 3 is 3,072,000
  // bytes. Shorter data is refused below, and extra bytes are ignored.
  std::size_t size = static_cast<std::size_t>(shot.width) * shot.height * 3;
  if (data.size() < start + size) return std::nullopt;
  shot.rgb.assign(data.begin() + static_cast<std::ptrdiff_t>(start),
                  data.begin() + static_cast<std::ptrdiff_t>(start + size));
  return shot;
}

}  // namespace orvik::framework::gtk::testing
