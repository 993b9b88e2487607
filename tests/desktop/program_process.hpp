#pragma once
// The program as a process of its own, for the tests that start it as a user does: under a
// virtual X server of its own, with a private home and runtime folder, no session bus from the
// test, and a marker in its environment by which every process it starts (directly or through a
// library) is found in /proc.
#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "../framework_gtk/desktop_peers.hpp"

namespace orvik::desktop::testing {

// The built program (desktop/orvik of this build).
std::string program_path();
// The program's start-up and relaunch on the headless backend (restart_probe of this build).
std::string restart_probe_path();

struct ProcessInfo {
  pid_t pid = 0;
  pid_t ppid = 0;
  char state = '?';
  std::string command;  // the command line, arguments separated by blanks
  std::string blocked;  // SigBlk of /proc/<pid>/status
};

// Every living (not zombie) process whose environment holds `entry` ("NAME=value").
std::vector<ProcessInfo> processes_with_environment(const std::string& entry);

struct Finished {
  bool exited = false;  // false: still running at the deadline, or ended by a signal
  int code = -1;
  int signal = 0;  // the signal that ended it
};

// "exited with 0", "ended by signal 15" or "still running", for failure messages.
std::string describe(const Finished& finished);

class ProgramSession {
 public:
  // A new folder (home, runtime folder) and a display; nothing is started yet.
  ProgramSession();
  ~ProgramSession();
  ProgramSession(const ProgramSession&) = delete;
  ProgramSession& operator=(const ProgramSession&) = delete;

  bool display_ready() const { return !display_.name().empty(); }
  const std::string& display() const { return display_.name(); }
  const std::filesystem::path& folder() const { return folder_; }
  std::filesystem::path runtime_dir() const { return folder_ / "run"; }
  std::filesystem::path socket_path() const;
  // "ORVIK_TEST_SESSION=<random>", in the environment of every process of this session.
  const std::string& marker() const { return marker_; }

  // Starts the program (or `program`, a copy of it) with `args` and the `extra_env` entries
  // ("NAME=value"); its standard output and error go to files named after `name`. Returns its
  // pid.
  pid_t start(const std::string& name, const std::vector<std::string>& args = {},
              const std::vector<std::string>& extra_env = {}, const std::string& program = {});
  // What the process started as `name` has written so far.
  std::string out(const std::string& name) const;
  std::string err(const std::string& name) const;
  // Waits (at most `limit`) until the standard output or error of `name` holds `text`.
  bool wait_for_out(const std::string& name, const std::string& text,
                    std::chrono::seconds limit = std::chrono::seconds(60)) const;
  bool wait_for_err(const std::string& name, const std::string& text,
                    std::chrono::seconds limit = std::chrono::seconds(60)) const;
  // Waits (at most `limit`) for the process to end and reaps it.
  Finished wait(pid_t pid, std::chrono::seconds limit = std::chrono::seconds(60));

 private:
  std::filesystem::path folder_;
  std::string marker_;
  framework::gtk::testing::VirtualDisplay display_;
  std::vector<pid_t> started_;
};

// Waits (at most `limit`) until `done` holds, looking every 50 ms.
bool eventually(const std::function<bool()>& done,
                std::chrono::seconds limit = std::chrono::seconds(60));

}  // namespace orvik::desktop::testing
