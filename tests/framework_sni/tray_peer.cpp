/*
 * Runs two child processes and talks to them over pipes: a D-Bus daemon whose socket lies in a
 * fresh temporary folder, and a Python script that plays the desktop's side of the tray. The
 * daemon's first output line becomes the bus address, which the script then gets as its argument.
 * After that, commands go to the script one per line, and its answers and "registered" lines come
 * back on a single stream, which ask() and registered() sort out between them.
 */
#include "tray_peer.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <utility>
#include <vector>

#include "source_paths.hpp"

extern char** environ;

namespace orvik::framework::sni::testing {

namespace {

// The guard matters because kill() treats 0 and -1 as a process group and as every reachable
// process. Waiting after the signal reaps the child, so none stays behind as a zombie.
void stop_child(pid_t pid) {
  if (pid <= 0) return;
  ::kill(pid, SIGTERM);
  ::waitpid(pid, nullptr, 0);
}

pid_t spawn(std::vector<std::string> args, int child_in, int child_out,
            const std::vector<int>& close_in_child, bool quiet = false) {
  // These pointers lead into the strings of `args`, which is taken by value and so outlives the
  // spawn call.
  std::vector<char*> argv;
  for (std::string& arg : args) argv.push_back(arg.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // A negative descriptor leaves the child with the inherited stream. dup2 clears close-on-exec on
  // the copy, so pipe ends opened with O_CLOEXEC survive in the child only as 0 or 1.
  if (child_in >= 0) posix_spawn_file_actions_adddup2(&actions, child_in, 0);
  if (child_out >= 0) posix_spawn_file_actions_adddup2(&actions, child_out, 1);
  for (int fd : close_in_child) posix_spawn_file_actions_addclose(&actions, fd);
  if (quiet) posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  pid_t pid = -1;
  int rc = posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  return rc == 0 ? pid : -1;
}

// One line from `fd` into `buffer`, waiting at most `limit`.
std::optional<std::string> read_line(int fd, std::string& buffer, std::chrono::seconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (buffer.find('\n') == std::string::npos) {
    // Recomputed on each pass, so a line arriving in fragments still has to be complete within the
    // one overall limit.
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return std::nullopt;
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) return std::nullopt;
    char chunk[4096];
    ssize_t n = ::read(fd, chunk, sizeof chunk);
    if (n <= 0) return std::nullopt;
    buffer.append(chunk, static_cast<std::size_t>(n));
  }
  // Bytes after the newline stay for the next call: "ready\nok\n" returns "ready" and leaves
  // "ok\n".
  std::string line = buffer.substr(0, buffer.find('\n'));
  buffer.erase(0, line.size() + 1);
  return line;
}

}  // namespace

PrivateBus::PrivateBus() {
  char folder[] = "/tmp/orvik-sni-bus-XXXXXX";
  if (!::mkdtemp(folder)) return;
  folder_ = folder;
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return;
  pid_ = spawn({"dbus-daemon", "--session", "--nofork", "--print-address=1",
                "--address=unix:dir=" + folder_},
               -1, fds[1], {fds[0]}, true);
  ::close(fds[1]);
  // The parent's write end is closed by now, so a daemon that exits early ends the read at once
  // instead of after 20 seconds.
  std::string buffer;
  if (pid_ > 0) {
    if (auto line = read_line(fds[0], buffer, std::chrono::seconds(20))) address_ = *line;
  }
  ::close(fds[0]);
}

PrivateBus::~PrivateBus() {
  stop_child(pid_);
  std::error_code ec;
  if (!folder_.empty()) std::filesystem::remove_all(folder_, ec);
}

TrayDesktop::TrayDesktop(const std::string& bus_address) {
  int to_child[2], from_child[2];
  if (::pipe2(to_child, O_CLOEXEC) != 0) return;
  if (::pipe2(from_child, O_CLOEXEC) != 0) {
    ::close(to_child[0]);
    ::close(to_child[1]);
    return;
  }
  // Debian's Python, which has the dbus module, even when another python3 comes first on PATH.
  pid_ = spawn({"/usr/bin/python3", test::peers_dir() + "/sni_watcher.py", bus_address},
               to_child[0], from_child[1], {to_child[1], from_child[0]});
  ::close(to_child[0]);
  ::close(from_child[1]);
  in_ = to_child[1];
  out_ = from_child[0];
  ready_ = pid_ > 0 && line() == "ready";
}

TrayDesktop::~TrayDesktop() {
  if (in_ >= 0) ::close(in_);
  stop_child(pid_);
  if (out_ >= 0) ::close(out_);
}

std::optional<std::string> TrayDesktop::line(std::chrono::seconds limit) {
  return read_line(out_, buffer_, limit);
}

std::string TrayDesktop::ask(const std::string& command) {
  std::string text = command + "\n";
  if (::write(in_, text.data(), text.size()) != static_cast<ssize_t>(text.size())) return {};
  while (auto answer = line()) {
    // The prefix is 11 characters long, hence substr(11). The name is stored for registered(),
    // since this line will not be read again.
    if (answer->rfind("registered ", 0) == 0) {
      pending_registration_ = answer->substr(11);
      continue;
    }
    return *answer;
  }
  return {};
}

std::optional<std::string> TrayDesktop::registered() {
  // Must come before reading: a registration already met by ask() is no longer in the stream.
  // Taking it also clears it, so the next call waits for a new one.
  if (pending_registration_) return std::exchange(pending_registration_, std::nullopt);
  while (auto answer = line()) {
    if (answer->rfind("registered ", 0) == 0) return answer->substr(11);
  }
  return std::nullopt;
}

}  // namespace orvik::framework::sni::testing
