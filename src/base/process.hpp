#pragma once
// Child processes. Every child starts in a process group of its own, so that a time limit or a
// cancellation ends the whole tree with killpg (what job objects and `taskkill /T` do
// elsewhere). The environment is exactly the one given when one is given, and every descriptor
// we open is close-on-exec, so a child sees only its three standard streams.
#include <signal.h>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <tl/expected.hpp>

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/async/cancellation.hpp"
#include "base/async/clock.hpp"

namespace orvik::base {

// How one standard stream of a child is connected.
struct Stdio {
  enum class Kind { Null, Pipe, Inherit, Fd };
  Kind kind = Kind::Null;
  int fd = -1;  // Kind::Fd: duplicated into the child; the caller keeps and closes its own

  static Stdio null() { return {Kind::Null}; }
  static Stdio pipe() { return {Kind::Pipe}; }
  static Stdio inherit() { return {Kind::Inherit}; }
  static Stdio from_fd(int fd) { return {Kind::Fd, fd}; }
};

struct ChildSpec {
  std::string program;            // a path, or a name looked up in the child's PATH
  std::vector<std::string> args;  // after the program
  // nullopt: our own environment; otherwise exactly these variables and nothing else.
  std::optional<std::map<std::string, std::string>> env;
  std::filesystem::path cwd;  // empty: ours
  Stdio in = Stdio::null();
  Stdio out = Stdio::pipe();
  Stdio err = Stdio::pipe();
  // SIGKILL when the spawning thread ends (PR_SET_PDEATHSIG). Spawn from a long-lived thread
  // (a runtime worker), since the kernel ties the signal to the thread, not the process.
  bool die_with_parent = false;
  // Destroying an uncollected ChildProcess kills the child (not its tree) and reaps it.
  bool kill_on_drop = true;
};

struct ExitStatus {
  std::optional<int> code;    // exited normally
  std::optional<int> signal;  // killed by this signal
  bool core_dumped = false;

  bool success() const { return code == 0; }
  // "exit code: 3", "signal: 9 (SIGKILL)", "signal: 11 (SIGSEGV) (core dumped)".
  std::string text() const;
};

// Our end of a child's output pipe; may outlive the ChildProcess.
class PipeReader {
 public:
  PipeReader();
  ~PipeReader();
  PipeReader(PipeReader&&) noexcept;
  PipeReader& operator=(PipeReader&&) noexcept;

  // One read of at most `max` bytes; nullopt at end of stream or on a read error. Cancelled
  // through asio's slot it also yields nullopt.
  boost::asio::awaitable<std::optional<std::string>> read(std::size_t max = 8192);
  // One read of at most `size` bytes into `buf`; 0 at end of stream or on a read error. Bytes
  // already waiting are taken at once, without a round trip through the runtime, so a caller
  // that reads a flood must yield now and then itself; only an empty pipe waits. Cancelled
  // through asio's slot it also yields 0.
  boost::asio::awaitable<std::size_t> read_into(char* buf, std::size_t size);
  // Asks the kernel for a pipe buffer of `bytes` (up to the system's limit), so that a child
  // writing fast waits less often for the reader; false when it was not granted.
  bool set_pipe_capacity(std::size_t bytes);
  void close();

 private:
  friend class ChildProcess;
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// Our end of a child's standard input.
class PipeWriter {
 public:
  PipeWriter();
  ~PipeWriter();
  PipeWriter(PipeWriter&&) noexcept;
  PipeWriter& operator=(PipeWriter&&) noexcept;

  // Writes all of `data`; the error text when the child closed its end.
  boost::asio::awaitable<tl::expected<void, std::string>> write_all(std::string data);
  // The end of input for the child.
  void close();

 private:
  friend class ChildProcess;
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

class ChildProcess {
 public:
  // Starts the child; its pipes and its wait run on `ex`. The error is the system's text,
  // e.g. "No such file or directory (os error 2)".
  static tl::expected<ChildProcess, std::string> spawn(const ChildSpec& spec,
                                                       boost::asio::any_io_executor ex);

  ChildProcess(ChildProcess&&) noexcept;
  ChildProcess& operator=(ChildProcess&&) noexcept;
  ~ChildProcess();

  int pid() const;

  // The pipe ends of streams started as Stdio::pipe(); each can be taken once.
  std::optional<PipeWriter> take_stdin();
  std::optional<PipeReader> take_stdout();
  std::optional<PipeReader> take_stderr();

  // Awaits the end of the child (through its pidfd). Later calls return the same status.
  // Cancelled through asio's slot it throws operation_aborted; the child is not touched.
  // One wait() at a time, and none pending when the ChildProcess is destroyed.
  boost::asio::awaitable<ExitStatus> wait();
  // Without waiting: the status once the child has ended.
  std::optional<ExitStatus> try_wait();
  // For blocking workers.
  ExitStatus wait_blocking();

  // Sends `sig` to the child's whole process group and to the child itself; does not wait.
  void kill_tree(int sig = SIGKILL);
  // Sends `sig` to the child alone (through its pidfd: never to a reused pid).
  void kill(int sig = SIGKILL);

 private:
  struct Impl;
  explicit ChildProcess(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

// Writing to a pipe or socket whose reader is gone fails with EPIPE from now on, instead of
// ending the program (SIGPIPE is ignored unless someone set a handler). Children get default
// dispositions back (POSIX_SPAWN_SETSIGDEF / the reset after fork).
void ignore_sigpipe();

// ---- whole runs

struct ProcessSpec {
  std::string program;
  std::vector<std::string> args;
  std::optional<std::map<std::string, std::string>> env;  // nullopt: inherit ours
  std::filesystem::path cwd;
  // Written to the child's standard input, which is then closed; empty: the null device.
  // Secrets go here, never on the command line.
  std::string stdin_data;
  std::size_t stdout_cap = 8u << 20;  // bytes kept; the rest is read and dropped
  std::size_t stderr_cap = 8u << 20;
  bool die_with_parent = false;
  // The run ends when the child itself ends: what is left of its process group is killed, as a
  // time limit does, and the pipes are read to their end (at most `grace` longer). Otherwise a
  // background process that holds an output open keeps the run going until it ends.
  bool end_with_child = false;
  // After a kill: how long to wait for the tree to end and the pipes to close.
  std::chrono::milliseconds grace{5000};
};

struct ProcessResult {
  std::optional<int> exit_code;
  std::optional<int> signal;
  bool core_dumped = false;
  std::string stdout_text, stderr_text;
  bool stdout_truncated = false, stderr_truncated = false;
  bool timed_out = false;
  bool cancelled = false;

  bool success() const { return exit_code == 0; }
  // ExitStatus::text() of the status; "exit status unknown" when none was collected.
  std::string status_text() const;
};

// Runs the child to its end and both of its pipes to their end, draining stdout and stderr
// together. When `timeout` passes or `cancel` fires, the whole process group is killed and the
// run ends once the tree is gone, at the latest `grace` later (then with what was collected).
// A token cancelled before the start spawns nothing. The error is the start failure's text.
boost::asio::awaitable<tl::expected<ProcessResult, std::string>> run_process(
    ProcessSpec spec, async::CancellationToken cancel,
    std::optional<std::chrono::milliseconds> timeout, async::Clock& clock = async::system_clock());

// Whether `path` (links followed) is the running program's own file: the same device and inode as
// /proc/self/exe, whatever name or link either is reached by.
bool is_running_program(const std::filesystem::path& path);

// run_process on the shared runtime, for blocking workers. Never call it on an I/O worker.
tl::expected<ProcessResult, std::string> run_process_blocking(
    ProcessSpec spec, std::optional<std::chrono::milliseconds> timeout);

}  // namespace orvik::base
