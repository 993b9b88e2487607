/*
 * Starts programs with posix_spawn in a private session and follows them from outside through
 * their output files, their wait status and /proc. A session makes its folder, marker and display
 * first; each start then builds an environment from the test's own, minus the session-specific
 * names, and sends the output to files in that folder. The waiting methods all poll through one
 * helper, re-reading files or asking waitpid. The marker lets a /proc scan find descendants whose
 * pids the session never learns, as it records only the pids it spawned.
 */
#include "program_process.hpp"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "base/crypto.hpp"
#include "config/identity.hpp"

extern char** environ;

namespace orvik::desktop::testing {

namespace fs = std::filesystem;

namespace {

// A file that cannot be opened gives an empty string, not an error. The /proc scan counts on this,
// since a process may end between two reads or belong to another user.
std::string read_all(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// The names the program must not take from the test's own environment: its folders and buses
// are the session's.
bool inherited(std::string_view entry) {
  // Entries are matched by prefix: "XDG_" drops the whole family, while "HOME=" with its equals
  // sign leaves a name such as HOMEPAGE alone.
  for (std::string_view name :
       {"HOME=", "XDG_", "DBUS_SESSION_BUS_ADDRESS=", "DISPLAY=", "WAYLAND_DISPLAY=",
        "NO_AT_BRIDGE=", "GDK_BACKEND=", "ORVIK_", "CI="}) {
    if (entry.starts_with(name)) return false;
  }
  return true;
}

}  // namespace

std::vector<ProcessInfo> processes_with_environment(const std::string& entry) {
  std::vector<ProcessInfo> found;
  std::error_code ec;
  for (const fs::directory_entry& dir : fs::directory_iterator("/proc", ec)) {
    const std::string name = dir.path().filename().string();
    // Only the all-digit names in /proc are processes; this also keeps std::stoi below from
    // meeting text such as "self".
    if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
    const std::string environment = read_all(dir.path() / "environ");
    bool has = false;
    // The entries are separated by NUL bytes. For "A=1\0B=2\0" the entries start at 0 and 4, and
    // the next start, 8, ends the loop. Whole entries are compared, so a marker that is merely a
    // prefix of another does not match.
    for (std::size_t start = 0; start < environment.size();) {
      std::size_t end = environment.find('\0', start);
      if (end == std::string::npos) end = environment.size();
      if (std::string_view(environment).substr(start, end - start) == entry) has = true;
      start = end + 1;
    }
    if (!has) continue;
    ProcessInfo info;
    info.pid = std::stoi(name);
    // "pid (comm) state ppid ...": the command name may hold blanks and parentheses.
    const std::string stat = read_all(dir.path() / "stat");
    // The last parenthesis ends the name: in "7 (a) b) S 1" the search from the right leaves " S
    // 1", so state is S and ppid is 1.
    const std::size_t close = stat.rfind(')');
    if (close == std::string::npos) continue;
    std::istringstream rest(stat.substr(close + 1));
    rest >> info.state >> info.ppid;
    if (info.state == 'Z' || info.state == 'X') continue;
    info.command = read_all(dir.path() / "cmdline");
    for (char& c : info.command) {
      if (c == '\0') c = ' ';
    }
    std::istringstream status(read_all(dir.path() / "status"));
    for (std::string line; std::getline(status, line);) {
      // "SigBlk:" is 7 characters long, so the search for the value starts behind the colon and
      // skips the tab.
      if (line.starts_with("SigBlk:")) info.blocked = line.substr(line.find_first_not_of(" \t", 7));
    }
    found.push_back(std::move(info));
  }
  return found;
}

// The condition is tested before the clock, so even a zero limit gets one look, and one more
// follows the last sleep. A slow condition can overrun the limit, as it is not interrupted.
bool eventually(const std::function<bool()>& done, std::chrono::seconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return true;
}

ProgramSession::ProgramSession() {
  std::string tmpl = (fs::temp_directory_path() / "orvik-program-XXXXXX").string();
  // mkdtemp writes the chosen name over the X's in place, so the folder is taken from the string
  // only afterwards.
  if (::mkdtemp(tmpl.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  folder_ = tmpl;
  fs::create_directories(runtime_dir());
  fs::permissions(runtime_dir(), fs::perms::owner_all, fs::perm_options::replace);
  marker_ = "ORVIK_TEST_SESSION=" + base::random_hex(8);
  display_.start(60000);
}

// Runs before the members are destroyed, so the programs are killed while the display object still
// exists. A child that ended but was not waited for still answers signal 0 and is reaped here; one
// already reaped by wait() is passed over.
ProgramSession::~ProgramSession() {
  for (pid_t pid : started_) {
    if (::kill(pid, 0) == 0) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, nullptr, 0);
    }
  }
  // The error code keeps a failed removal from throwing out of the destructor.
  std::error_code ec;
  fs::remove_all(folder_, ec);
}

fs::path ProgramSession::socket_path() const {
  return runtime_dir() / (std::string(config::IDENTIFIER) + ".single-instance");
}

pid_t ProgramSession::start(const std::string& name, const std::vector<std::string>& args,
                            const std::vector<std::string>& extra_env, const std::string& program) {
  std::vector<std::string> environment;
  for (char** entry = environ; *entry; ++entry) {
    if (inherited(*entry)) environment.emplace_back(*entry);
  }
  environment.push_back("HOME=" + (folder_ / "home").string());
  environment.push_back("XDG_RUNTIME_DIR=" + runtime_dir().string());
  environment.push_back("DISPLAY=" + display_.name());
  environment.push_back("GDK_BACKEND=x11");
  environment.push_back(marker_);
  environment.insert(environment.end(), extra_env.begin(), extra_env.end());
  std::vector<char*> envp;
  // Pointers are taken only once the list is complete, because a growing vector may move its
  // strings; the same holds for the arguments below.
  for (std::string& entry : environment) envp.push_back(entry.data());
  envp.push_back(nullptr);

  std::vector<std::string> argv_text = {program.empty() ? program_path() : program};
  argv_text.insert(argv_text.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (std::string& arg : argv_text) argv.push_back(arg.data());
  argv.push_back(nullptr);

  const std::string out_path = (folder_ / (name + ".out")).string();
  const std::string err_path = (folder_ / (name + ".err")).string();
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  // O_TRUNC empties the file, so reusing a name discards the earlier output under it.
  posix_spawn_file_actions_addopen(&actions, 1, out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                   0600);
  posix_spawn_file_actions_addopen(&actions, 2, err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                   0600);
  pid_t pid = -1;
  int rc = ::posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  // posix_spawn returns its error number directly, so the message uses rc and not errno.
  if (rc != 0) throw std::runtime_error("cannot start " + argv_text[0] + ": " + std::strerror(rc));
  started_.push_back(pid);
  return pid;
}

std::string ProgramSession::out(const std::string& name) const {
  return read_all(folder_ / (name + ".out"));
}

std::string ProgramSession::err(const std::string& name) const {
  return read_all(folder_ / (name + ".err"));
}

bool ProgramSession::wait_for_out(const std::string& name, const std::string& text,
                                  std::chrono::seconds limit) const {
  // The whole file is read again at each look, so text that arrives in several writes is still
  // matched.
  return eventually([&] { return out(name).find(text) != std::string::npos; }, limit);
}

bool ProgramSession::wait_for_err(const std::string& name, const std::string& text,
                                  std::chrono::seconds limit) const {
  return eventually([&] { return err(name).find(text) != std::string::npos; }, limit);
}

// Call it once per ended process: after reaping, waitpid no longer returns that pid, and a second
// call would run to its limit and report neither an exit nor a signal.
Finished ProgramSession::wait(pid_t pid, std::chrono::seconds limit) {
  Finished finished;
  int status = 0;
  const bool ended = eventually([&] { return ::waitpid(pid, &status, WNOHANG) == pid; }, limit);
  if (ended && WIFEXITED(status)) {
    finished.exited = true;
    finished.code = WEXITSTATUS(status);
  } else if (ended && WIFSIGNALED(status)) {
    finished.signal = WTERMSIG(status);
  }
  return finished;
}

std::string describe(const Finished& finished) {
  if (finished.exited) return "exited with " + std::to_string(finished.code);
  if (finished.signal != 0) return "ended by signal " + std::to_string(finished.signal);
  return "still running";
}

}  // namespace orvik::desktop::testing
