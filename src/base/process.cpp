/*
 * Starts child processes, carries their standard streams through coroutines and collects their
 * exit status through a pidfd. A spawn checks the request's texts, resolves the program, prepares
 * the child's descriptors and then launches by posix_spawn or by fork. The resulting ChildProcess
 * owns the pidfd, whose readiness announces the child's end, and keeps the collected status, since
 * the kernel gives it out once. run_process builds a whole run on top: draining the outputs,
 * feeding the input and waiting for the child race against cancellation and the time limit.
 */
#include "base/process.hpp"

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <string.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

// glibc 2.36 declares these without C linkage.
extern "C" {
#include <sys/pidfd.h>
}

#include <fmt/format.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/asio/write.hpp>

#include <cerrno>
#include <climits>
#include <mutex>
#include <utility>

#include "base/async/race.hpp"
#include "base/async/runtime.hpp"
#include "base/fs.hpp"
#include "base/path_text.hpp"
#include "base/proxy_env.hpp"
#include "base/text.hpp"

namespace orvik::base {

namespace asio = boost::asio;
using asio::posix::stream_descriptor;

namespace {

// A close-on-exec duplicate numbered 3 or above, so that placing the child's streams on 0, 1
// and 2 can never overwrite another of them.
tl::expected<UniqueFd, int> high_dup(int fd) {
  int d = ::fcntl(fd, F_DUPFD_CLOEXEC, 3);
  if (d < 0) return tl::unexpected(errno);
  return UniqueFd(d);
}

// /dev/null for the children's streams, opened once (numbered 3 or above, close-on-exec) rather
// than three system calls for every spawn. A failure is not kept: running out of descriptors
// passes, and a later spawn tries again.
tl::expected<int, int> shared_devnull() {
  // The lock makes the first open happen once. Callers borrow the returned number and must not
  // close it, because later spawns use the same descriptor.
  static std::mutex mutex;
  static int fd = -1;
  std::lock_guard lock(mutex);
  if (fd >= 0) return fd;
  UniqueFd raw(::open("/dev/null", O_RDWR | O_CLOEXEC));
  if (raw.get() < 0) return tl::unexpected(errno);
  auto hi = high_dup(raw.get());
  if (!hi) return tl::unexpected(hi.error());
  fd = hi->release();
  return fd;
}

// The regular-file test is needed because a directory with search permission also passes
// access(X_OK).
bool is_executable_file(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(path.c_str(), X_OK) == 0;
}

// Every text of the spawn request reaches the kernel as C text, which ends at a NUL: a program or
// folder holding one would start another program or in another folder than the text says, an
// argument holding one would be cut short. Such a request is refused.
tl::expected<void, std::string> check_spec_texts(const ChildSpec& spec) {
  if (auto ok = check_path_text(spec.program, "program"); !ok) return ok;
  if (auto ok = check_path_text(spec.cwd.native(), "cwd"); !ok) return ok;
  for (std::size_t i = 0; i < spec.args.size(); ++i) {
    if (!is_path_text(spec.args[i])) {
      // Counted from 1 without the program's name, so a NUL in args[0] is reported as argument 1.
      return tl::unexpected(fmt::format("invalid argument {}: it contains a NUL character", i + 1));
    }
  }
  if (spec.env) {
    for (const auto& [name, value] : *spec.env) {
      if (!is_path_text(name) || !is_path_text(value)) {
        // The name is cut at its first NUL for the message: "AB\0C" is shown as `AB`. When only
        // the value holds the NUL, the whole name is shown.
        return tl::unexpected(
            fmt::format("invalid environment variable `{}`: it contains a NUL character",
                        sanitize_utf8(name.substr(0, name.find('\0')))));
      }
    }
  }
  return {};
}

// The program's path: as given when it holds a "/", else the first match in the child's PATH
// (ours when the child gets none of its own).
tl::expected<std::string, int> resolve_program(const ChildSpec& spec) {
  if (spec.program.empty()) return tl::unexpected(ENOENT);
  // Not checked here: a missing file comes back as the error of the launch. The child changes
  // folder before it executes, so "./tool" is looked up from spec.cwd when one is set.
  if (spec.program.find('/') != std::string::npos) return spec.program;
  std::string path_var;
  if (spec.env && spec.env->count("PATH")) {
    path_var = spec.env->at("PATH");
  } else {
    path_var = process_env_var("PATH").value_or("/usr/local/bin:/usr/bin:/bin");
  }
  std::size_t start = 0;
  // The <= lets an empty last entry count as the current folder: "/a:" has size 3, gives "/a" from
  // 0, then the empty entry from 3, and stops at 4. An empty PATH tries "." once.
  while (start <= path_var.size()) {
    auto end = path_var.find(':', start);
    if (end == std::string::npos) end = path_var.size();
    std::string dir = path_var.substr(start, end - start);
    std::string candidate = (dir.empty() ? std::string(".") : dir) + "/" + spec.program;
    if (is_executable_file(candidate)) return candidate;
    start = end + 1;
  }
  return tl::unexpected(ENOENT);
}

// What the child needs, built before the launch because nothing may be allocated between fork and
// exec. The pointers in argv, envp and cwd borrow from the ChildSpec and from env_storage, so both
// must stay unchanged until the launch returns.
struct Launch {
  std::string path;
  std::vector<std::string> env_storage;
  std::vector<char*> argv, envp;
  int child_fd[3] = {-1, -1, -1};  // -1: inherited
  const char* cwd = nullptr;
};

// Returns 0 or an error number, which posix_spawn hands back directly instead of through errno.
// Process group 0 makes the child the leader of a new group numbered like its pid, which kill_tree
// relies on.
int spawn_with_posix_spawn(const Launch& l, pid_t& pid) {
  posix_spawn_file_actions_t fa;
  posix_spawnattr_t attr;
  ::posix_spawn_file_actions_init(&fa);
  ::posix_spawnattr_init(&attr);
  // The child starts with no signal blocked and with default handling. Otherwise it would inherit
  // this process's mask and ignored signals, among them the SIGPIPE that ignore_sigpipe sets,
  // since ignored signals stay ignored across exec.
  sigset_t none, all;
  ::sigemptyset(&none);
  ::sigfillset(&all);
  ::posix_spawnattr_setflags(
      &attr, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  ::posix_spawnattr_setpgroup(&attr, 0);
  ::posix_spawnattr_setsigmask(&attr, &none);
  ::posix_spawnattr_setsigdefault(&attr, &all);
  // dup2 leaves the copies on 0, 1 and 2 without close-on-exec, so they survive into the program.
  // These actions run in the order added: the sources are numbered 3 or above and must be copied
  // before the closefrom action closes them.
  for (int i = 0; i < 3; ++i) {
    if (l.child_fd[i] >= 0) ::posix_spawn_file_actions_adddup2(&fa, l.child_fd[i], i);
  }
  if (l.cwd) ::posix_spawn_file_actions_addchdir_np(&fa, l.cwd);
  // Descriptors that other code opened without close-on-exec stay out of the child too.
  ::posix_spawn_file_actions_addclosefrom_np(&fa, 3);
  int rc = ::posix_spawn(&pid, l.path.c_str(), &fa, &attr, l.argv.data(), l.envp.data());
  ::posix_spawn_file_actions_destroy(&fa);
  ::posix_spawnattr_destroy(&attr);
  return rc;
}

// fork + exec for what posix_spawn cannot do: PR_SET_PDEATHSIG.
int spawn_with_fork(const Launch& l, pid_t& pid) {
  // Carries the child's errno back when a step before or at exec fails. Both ends are
  // close-on-exec, so a successful exec closes the child's end and the parent reads end of file.
  // The write end is moved to 3 or above so that the dup2 calls cannot overwrite it.
  int errpipe[2];
  if (::pipe2(errpipe, O_CLOEXEC) != 0) return errno;
  UniqueFd err_read(errpipe[0]), err_write_raw(errpipe[1]);
  auto err_write_hi = high_dup(err_write_raw.get());
  if (!err_write_hi) return err_write_hi.error();
  err_write_raw.reset();
  UniqueFd err_write = std::move(*err_write_hi);
  // Taken before the fork so that the child can recognise a parent that died before
  // PR_SET_PDEATHSIG took hold; no signal would come for that death.
  pid_t parent = ::getpid();
  pid = ::fork();
  if (pid < 0) return errno;
  if (pid == 0) {
    // Only async-signal-safe calls from here on.
    int w = err_write.get();
    auto fail = [w](int e) {
      ssize_t ignored = ::write(w, &e, sizeof e);
      (void)ignored;
      ::_exit(127);
    };
    if (::setpgid(0, 0) != 0) fail(errno);
    if (::prctl(PR_SET_PDEATHSIG, SIGKILL) != 0) fail(errno);
    if (::getppid() != parent) fail(ESRCH);  // the parent is already gone
    sigset_t none;
    ::sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    // The calls for SIGKILL and SIGSTOP fail and are ignored, since the handling of those two
    // cannot be changed.
    struct sigaction dfl {};
    dfl.sa_handler = SIG_DFL;
    for (int sig = 1; sig < NSIG; ++sig) ::sigaction(sig, &dfl, nullptr);
    for (int i = 0; i < 3; ++i) {
      if (l.child_fd[i] >= 0 && ::dup2(l.child_fd[i], i) < 0) fail(errno);
    }
    if (l.cwd && ::chdir(l.cwd) != 0) fail(errno);
    // Everything from 3 up is closed except the error pipe, which exec itself closes. With w = 7
    // these calls close 3 to 6 and then 8 upwards; with w = 3 there is nothing below it to close.
    if (w > 3) ::close_range(3, static_cast<unsigned>(w - 1), 0);
    ::close_range(static_cast<unsigned>(w + 1), UINT_MAX, 0);
    ::execve(l.path.c_str(), l.argv.data(), l.envp.data());
    fail(errno);
  }
  // The parent's copy must go before the read, or the pipe would keep a writer and the read would
  // never see the end after a successful exec.
  err_write.reset();
  int child_errno = 0;
  ssize_t n;
  do {
    n = ::read(err_read.get(), &child_errno, sizeof child_errno);
  } while (n < 0 && errno == EINTR);
  // A whole errno means that the program did not start. The child is collected here because no
  // ChildProcess will exist to do it.
  if (n == sizeof child_errno) {
    int status;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    return child_errno;
  }
  return 0;
}

// si_status holds the exit code or the signal number, depending on si_code: exit(3) gives code 3,
// a segmentation fault with a core gives signal 11 and core_dumped. Any other si_code leaves both
// empty, which text() calls unknown.
ExitStatus decode(const siginfo_t& info) {
  ExitStatus s;
  switch (info.si_code) {
    case CLD_EXITED:
      s.code = info.si_status;
      break;
    case CLD_DUMPED:
      s.core_dumped = true;
      [[fallthrough]];
    case CLD_KILLED:
      s.signal = info.si_status;
      break;
    default:
      break;
  }
  return s;
}

// Reaps a dropped child when it ends, on the shared runtime.
void reap_later(int pidfd) {
  // Each pending handler holds a share of the descriptor. When a handler does not wait again, the
  // last share goes and the pidfd is closed.
  auto sd = std::make_shared<stream_descriptor>(async::Runtime::shared().executor(), pidfd);
  struct Step {
    std::shared_ptr<stream_descriptor> sd;
    void operator()(boost::system::error_code ec) const {
      siginfo_t info{};
      int rc = ::waitid(P_PIDFD, static_cast<id_t>(sd->native_handle()), &info, WEXITED | WNOHANG);
      // si_pid stays 0 while the child has not ended, so only a wake-up without an end waits
      // again; a collected child or an error stops the chain.
      if (!ec && rc == 0 && info.si_pid == 0) {
        sd->async_wait(stream_descriptor::wait_read, Step{sd});
      }
    }
  };
  sd->async_wait(stream_descriptor::wait_read, Step{sd});
}

}  // namespace

void ignore_sigpipe() {
  static std::once_flag once;
  std::call_once(once, [] {
    struct sigaction old {};
    // Only the default handling is replaced, so a handler installed by the application stays. With
    // SIGPIPE ignored, writing to a child that closed its input gives EPIPE instead of ending this
    // process.
    if (::sigaction(SIGPIPE, nullptr, &old) == 0 && old.sa_handler == SIG_DFL) {
      struct sigaction ign {};
      ign.sa_handler = SIG_IGN;
      ::sigemptyset(&ign.sa_mask);
      ::sigaction(SIGPIPE, &ign, nullptr);
    }
  });
}

// An exit code takes precedence over a signal. Signal 9 gives "signal: 9 (SIGKILL)"; a number
// without an abbreviation is shown alone.
std::string ExitStatus::text() const {
  if (code) return fmt::format("exit code: {}", *code);
  if (signal) {
    const char* abbrev = ::sigabbrev_np(*signal);
    std::string out = abbrev ? fmt::format("signal: {} (SIG{})", *signal, abbrev)
                             : fmt::format("signal: {}", *signal);
    if (core_dumped) out += " (core dumped)";
    return out;
  }
  return "exit status unknown";
}

std::string ProcessResult::status_text() const {
  ExitStatus s{exit_code, signal, core_dumped};
  return s.text();
}

// ---- pipes

struct PipeReader::Impl {
  stream_descriptor sd;
};

PipeReader::PipeReader() = default;
PipeReader::~PipeReader() = default;
PipeReader::PipeReader(PipeReader&&) noexcept = default;
PipeReader& PipeReader::operator=(PipeReader&&) noexcept = default;

// Gives between 1 and max bytes, as soon as some are there. End of file, an error, a closed reader
// and max 0 all give nullopt, so a caller can loop until then without meeting an empty string.
asio::awaitable<std::optional<std::string>> PipeReader::read(std::size_t max) {
  if (!impl_ || !impl_->sd.is_open() || max == 0) co_return std::nullopt;
  std::string buf(max, '\0');
  boost::system::error_code ec;
  std::size_t n = co_await impl_->sd.async_read_some(asio::buffer(buf),
                                                     asio::redirect_error(asio::use_awaitable, ec));
  if (ec || n == 0) co_return std::nullopt;
  buf.resize(n);
  co_return buf;
}

// Reads into the caller's buffer, which must live until the coroutine ends. It tries the read
// first and waits only when the pipe is empty; 0 stands for end of file as well as for an error.
asio::awaitable<std::size_t> PipeReader::read_into(char* buf, std::size_t size) {
  if (!impl_ || !impl_->sd.is_open() || size == 0) co_return 0;
  boost::system::error_code ec;
  // Without this an empty pipe would block the runtime's thread in read() instead of giving
  // EAGAIN.
  if (!impl_->sd.native_non_blocking()) impl_->sd.native_non_blocking(true, ec);
  if (ec) co_return 0;
  for (;;) {
    const ssize_t n = ::read(impl_->sd.native_handle(), buf, size);
    if (n >= 0) co_return static_cast<std::size_t>(n);
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) co_return 0;
    co_await impl_->sd.async_wait(stream_descriptor::wait_read,
                                  asio::redirect_error(asio::use_awaitable, ec));
    if (ec) co_return 0;
  }
}

// True means that the kernel accepted the request; it may round the size up. Sizes above INT_MAX
// are refused because fcntl takes an int here.
bool PipeReader::set_pipe_capacity(std::size_t bytes) {
  if (!impl_ || !impl_->sd.is_open() || bytes > static_cast<std::size_t>(INT_MAX)) return false;
  return ::fcntl(impl_->sd.native_handle(), F_SETPIPE_SZ, static_cast<int>(bytes)) >= 0;
}

void PipeReader::close() {
  if (impl_) {
    boost::system::error_code ignored;
    impl_->sd.close(ignored);
  }
}

struct PipeWriter::Impl {
  stream_descriptor sd;
};

PipeWriter::PipeWriter() = default;
PipeWriter::~PipeWriter() = default;
PipeWriter::PipeWriter(PipeWriter&&) noexcept = default;
PipeWriter& PipeWriter::operator=(PipeWriter&&) noexcept = default;

// The data is taken by value so that it lives in the coroutine's frame while the write is
// suspended. Success means that every byte went into the pipe, not that the child has read it.
asio::awaitable<tl::expected<void, std::string>> PipeWriter::write_all(std::string data) {
  if (!impl_ || !impl_->sd.is_open()) co_return tl::unexpected(os_error_text(EBADF));
  boost::system::error_code ec;
  co_await asio::async_write(impl_->sd, asio::buffer(data),
                             asio::redirect_error(asio::use_awaitable, ec));
  if (ec) co_return tl::unexpected(os_error_text(ec.value()));
  co_return tl::expected<void, std::string>{};
}

// Closing is what tells the child that its input has ended, provided no other copy of the write
// end is open.
void PipeWriter::close() {
  if (impl_) {
    boost::system::error_code ignored;
    impl_->sd.close(ignored);
  }
}

// ---- child

struct ChildProcess::Impl {
  pid_t pid = -1;
  stream_descriptor pidfd;  // owns the pidfd; its readiness is the child's end
  bool kill_on_drop = true;
  // Guards status and lets one thread at a time collect. Two at once could have the loser see
  // ECHILD and record an unknown status over the real one.
  std::mutex mutex;
  std::optional<ExitStatus> status;
  // Empty for a stream that is not a pipe, and after the matching take function has handed it out.
  std::optional<PipeWriter> in;
  std::optional<PipeReader> out, err;

  Impl(asio::any_io_executor ex, int fd) : pidfd(std::move(ex), fd) {}
};

ChildProcess::ChildProcess(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
ChildProcess::ChildProcess(ChildProcess&&) noexcept = default;
// The child held so far moves into a temporary, whose destructor treats it like any dropped child.
// A defaulted assignment would merely close its pidfd, leaving it neither killed nor collected.
ChildProcess& ChildProcess::operator=(ChildProcess&& other) noexcept {
  if (this != &other) {
    ChildProcess dropped(std::move(*this));
    impl_ = std::move(other.impl_);
  }
  return *this;
}

// Never blocks on the child. It is collected at once if it has ended, also right after the kill;
// otherwise its pidfd passes to reap_later, so that no zombie stays. With kill_on_drop off the
// child runs on and is collected when it ends.
ChildProcess::~ChildProcess() {
  if (!impl_) return;
  if (try_wait()) return;
  if (impl_->kill_on_drop) kill(SIGKILL);
  if (try_wait()) return;
  boost::system::error_code ignored;
  impl_->pidfd.cancel(ignored);
  reap_later(impl_->pidfd.release());
}

int ChildProcess::pid() const { return impl_ ? impl_->pid : -1; }

std::optional<PipeWriter> ChildProcess::take_stdin() {
  return std::exchange(impl_->in, std::nullopt);
}
std::optional<PipeReader> ChildProcess::take_stdout() {
  return std::exchange(impl_->out, std::nullopt);
}
std::optional<PipeReader> ChildProcess::take_stderr() {
  return std::exchange(impl_->err, std::nullopt);
}

std::optional<ExitStatus> ChildProcess::try_wait() {
  std::lock_guard lock(impl_->mutex);
  if (impl_->status) return impl_->status;
  // Must start zeroed: with WNOHANG, waitid also returns 0 for a child still running, and si_pid 0
  // is what tells the two apart.
  siginfo_t info{};
  int rc =
      ::waitid(P_PIDFD, static_cast<id_t>(impl_->pidfd.native_handle()), &info, WEXITED | WNOHANG);
  if (rc != 0) {
    if (errno == EINTR) return std::nullopt;
    impl_->status = ExitStatus{};  // reaped elsewhere (ECHILD): the status is lost
  } else if (info.si_pid != 0) {
    impl_->status = decode(info);
  }
  return impl_->status;
}

// Looks before it waits, so a status already collected is returned at once. Cancelling the wait
// throws out of the co_await, which reap catches.
asio::awaitable<ExitStatus> ChildProcess::wait() {
  for (;;) {
    if (auto s = try_wait()) co_return *s;
    co_await impl_->pidfd.async_wait(stream_descriptor::wait_read, asio::use_awaitable);
  }
}

// Holds the calling thread until the child ends. The result of poll does not matter, since
// try_wait decides after every wake-up.
ExitStatus ChildProcess::wait_blocking() {
  for (;;) {
    if (auto s = try_wait()) return *s;
    pollfd p{impl_->pidfd.native_handle(), POLLIN, 0};
    ::poll(&p, 1, -1);
  }
}

// The pidfd stands for this one process, so a late signal cannot hit another process that was
// given the same number.
void ChildProcess::kill(int sig) {
  if (!impl_) return;
  ::pidfd_send_signal(impl_->pidfd.native_handle(), sig, nullptr, 0);
}

void ChildProcess::kill_tree(int sig) {
  if (!impl_) return;
  // The group keeps the leader's number reserved while any member lives, so this reaches the
  // descendants even after the leader was collected.
  ::kill(-impl_->pid, sig);
  // Reaches the child itself even if it has moved to another process group.
  kill(sig);
}

tl::expected<ChildProcess, std::string> ChildProcess::spawn(const ChildSpec& spec,
                                                            asio::any_io_executor ex) {
  if (auto ok = check_spec_texts(spec); !ok) return tl::unexpected(std::move(ok.error()));
  auto path = resolve_program(spec);
  if (!path) return tl::unexpected(os_error_text(path.error()));
  Launch l;
  l.path = std::move(*path);
  // The child sees its name as the caller wrote it, not the resolved path: "ls" stays "ls" while
  // /usr/bin/ls is executed.
  l.argv.push_back(const_cast<char*>(spec.program.c_str()));
  for (const auto& a : spec.args) l.argv.push_back(const_cast<char*>(a.c_str()));
  l.argv.push_back(nullptr);
  if (spec.env) {
    for (const auto& [k, v] : *spec.env) l.env_storage.push_back(k + "=" + v);
  } else {
    // Copied under the proxy state's lock: the environment may be written while we read it.
    l.env_storage = copy_process_environment();
  }
  // Only after env_storage is complete: growing it could move the strings and leave these pointers
  // dangling.
  for (auto& e : l.env_storage) l.envp.push_back(e.data());
  l.envp.push_back(nullptr);
  if (!spec.cwd.empty()) l.cwd = spec.cwd.c_str();

  // Child ends (all numbered 3 or above, close-on-exec) and our ends of the pipes.
  UniqueFd child_end[3], parent_end[3];
  // The child ends must stay open until the launch. They close when this function returns, which
  // the readers need: a write end left open here would keep them from ever seeing end of file.
  const Stdio* streams[3] = {&spec.in, &spec.out, &spec.err};
  for (int i = 0; i < 3; ++i) {
    const Stdio& s = *streams[i];
    switch (s.kind) {
      case Stdio::Kind::Inherit:
        break;
      case Stdio::Kind::Null: {
        auto null_fd = shared_devnull();
        if (!null_fd) return tl::unexpected(os_error_text(null_fd.error()));
        l.child_fd[i] = *null_fd;
        break;
      }
      // The caller's descriptor is duplicated and stays the caller's. Standard error sent to
      // descriptor 1, for example, goes through a copy such as 5, so redirecting 1 first does not
      // change where it leads.
      case Stdio::Kind::Fd: {
        auto hi = high_dup(s.fd);
        if (!hi) return tl::unexpected(os_error_text(hi.error()));
        child_end[i] = std::move(*hi);
        l.child_fd[i] = child_end[i].get();
        break;
      }
      case Stdio::Kind::Pipe: {
        if (i == 0) ignore_sigpipe();
        int p[2];
        if (::pipe2(p, O_CLOEXEC) != 0) return tl::unexpected(os_error_text(errno));
        UniqueFd r(p[0]), w(p[1]);
        // The child reads from its input and writes to its outputs, so it gets the read end for
        // stream 0 and the write end for 1 and 2.
        UniqueFd& theirs = i == 0 ? r : w;
        auto hi = high_dup(theirs.get());
        if (!hi) return tl::unexpected(os_error_text(hi.error()));
        child_end[i] = std::move(*hi);
        l.child_fd[i] = child_end[i].get();
        parent_end[i] = i == 0 ? std::move(w) : std::move(r);
        break;
      }
    }
  }

  pid_t pid = -1;
  int rc = spec.die_with_parent ? spawn_with_fork(l, pid) : spawn_with_posix_spawn(l, pid);
  if (rc != 0) return tl::unexpected(os_error_text(rc));
  int pidfd = ::pidfd_open(pid, 0);
  // Without a pidfd the child could not be followed, so it is killed and collected before the
  // error is returned.
  if (pidfd < 0) {
    int e = errno;
    ::kill(pid, SIGKILL);
    int status;
    ::waitpid(pid, &status, 0);
    return tl::unexpected(os_error_text(e));
  }
  auto impl = std::make_unique<Impl>(ex, pidfd);
  impl->pid = pid;
  impl->kill_on_drop = spec.kill_on_drop;
  // Only piped streams have an end here. release() passes the descriptor to the stream object,
  // which closes it from then on.
  if (parent_end[0].get() >= 0) {
    PipeWriter w;
    w.impl_.reset(new PipeWriter::Impl{stream_descriptor(ex, parent_end[0].release())});
    impl->in.emplace(std::move(w));
  }
  for (int i = 1; i < 3; ++i) {
    if (parent_end[i].get() < 0) continue;
    PipeReader r;
    r.impl_.reset(new PipeReader::Impl{stream_descriptor(ex, parent_end[i].release())});
    (i == 1 ? impl->out : impl->err).emplace(std::move(r));
  }
  return ChildProcess(std::move(impl));
}

// ---- whole runs

namespace {

using async::Task;

Task<void> drain(std::optional<PipeReader>& pipe, std::string& text, bool& truncated,
                 std::size_t cap) {
  if (!pipe) co_return;
  while (auto chunk = co_await pipe->read(64 * 1024)) {
    // Reading goes on past the cap and drops the rest, or the child would block on a full pipe.
    // With a cap of 100, 90 bytes held and a chunk of 30, room is 10: ten bytes are kept and
    // truncated is set. Filling the cap exactly does not set it.
    std::size_t room = text.size() < cap ? cap - text.size() : 0;
    if (chunk->size() > room) truncated = true;
    text.append(*chunk, 0, std::min(room, chunk->size()));
  }
}

Task<void> feed(std::optional<PipeWriter>& pipe, std::string data) {
  if (!pipe) co_return;
  // A child that does not read its input ends the write with EPIPE; that is its business.
  (void)co_await pipe->write_all(std::move(data));
  pipe->close();
}

// With `ended`, the child's end also ends what is left of its group, and is told there.
Task<void> reap(ChildProcess& child, std::optional<async::CancellationToken> ended) {
  try {
    co_await child.wait();
  } catch (...) {
    // Cancelled after the grace period: the status stays unknown.
    co_return;
  }
  if (ended) {
    // Descendants that inherited the output pipes would keep drain waiting after the child's end.
    // Killing the group closes their ends; the token then starts the grace period in
    // after_child_end.
    child.kill_tree(SIGKILL);
    ended->cancel();
  }
}

// Ends the run's work by finishing first: `grace` after the child's end.
Task<void> after_child_end(async::CancellationToken ended, async::Clock& clock,
                           std::chrono::milliseconds grace) {
  // Bounds the wait for a descendant that left the group, which the kill in reap misses, and still
  // holds an output pipe.
  co_await ended.cancelled();
  co_await clock.sleep_for(grace);
}

// Ends the run's work by finishing first: after a kill and the grace period.
// A limit that passes after the child ended (its run still reading what its leftovers wrote) is
// no time-out: `child_ended` says so.
Task<void> watchdog(ChildProcess& child, async::CancellationToken cancel, async::Clock& clock,
                    std::optional<std::chrono::milliseconds> timeout,
                    std::chrono::milliseconds grace, ProcessResult& result,
                    const std::optional<async::CancellationToken>& child_ended) {
  if (timeout) {
    const std::size_t first =
        co_await async::first_to_end(cancel.cancelled(), clock.sleep_for(*timeout));
    // Index 0 is the cancellation and 1 the time limit, in the order of the arguments.
    if (first == 0) {
      result.cancelled = true;
    } else if (!child_ended || !child_ended->is_cancelled()) {
      result.timed_out = true;
    }
  } else {
    co_await cancel.cancelled();
    result.cancelled = true;
  }
  child.kill_tree(SIGKILL);
  // Leaves time to read what is still in the pipes and to collect the killed child; if that work
  // finishes earlier, the race ends there.
  co_await clock.sleep_for(grace);
}

}  // namespace

asio::awaitable<tl::expected<ProcessResult, std::string>> run_process(
    ProcessSpec spec, async::CancellationToken cancel,
    std::optional<std::chrono::milliseconds> timeout, async::Clock& clock) {
  ProcessResult result;
  // A run cancelled beforehand starts no process and counts as a result, not as an error.
  if (cancel.is_cancelled()) {
    result.cancelled = true;
    co_return result;
  }
  ChildSpec cs;
  cs.program = std::move(spec.program);
  cs.args = std::move(spec.args);
  cs.env = std::move(spec.env);
  cs.cwd = std::move(spec.cwd);
  // Without input the child reads end of file from /dev/null at once, and feed has no pipe to
  // serve.
  cs.in = spec.stdin_data.empty() ? Stdio::null() : Stdio::pipe();
  cs.die_with_parent = spec.die_with_parent;
  auto child = ChildProcess::spawn(cs, co_await asio::this_coro::executor);
  if (!child) co_return tl::unexpected(child.error());
  auto in = child->take_stdin();
  auto out = child->take_stdout();
  auto err = child->take_stderr();

  std::optional<async::CancellationToken> child_ended;
  if (spec.end_with_child) child_ended.emplace();
  // These tasks refer to child, result and the pipes in this frame, which therefore must outlive
  // the race.
  std::vector<Task<void>> work;
  work.push_back(drain(out, result.stdout_text, result.stdout_truncated, spec.stdout_cap));
  work.push_back(drain(err, result.stderr_text, result.stderr_truncated, spec.stderr_cap));
  work.push_back(feed(in, std::move(spec.stdin_data)));
  work.push_back(reap(*child, child_ended));
  if (child_ended) {
    co_await async::first_to_end(
        async::all_succeed(std::move(work)),
        watchdog(*child, cancel, clock, timeout, spec.grace, result, child_ended),
        after_child_end(*child_ended, clock, spec.grace));
  } else {
    // Here the child's end alone does not finish the run: a descendant holding an output pipe
    // keeps it going until it closes the pipe, the time limit passes or the run is cancelled.
    co_await async::first_to_end(
        async::all_succeed(std::move(work)),
        watchdog(*child, cancel, clock, timeout, spec.grace, result, child_ended));
  }

  // Still empty if the child has not ended even after the kill and the grace period; the exit
  // fields then keep their initial values.
  if (auto status = child->try_wait()) {
    result.exit_code = status->code;
    result.signal = status->signal;
    result.core_dumped = status->core_dumped;
  }
  co_return result;
}

// Compares device and inode, so another spelling, a symbolic link or a hard link to the same file
// also matches. If either file cannot be examined the answer is false.
bool is_running_program(const std::filesystem::path& path) {
  struct stat self {};
  struct stat other {};
  return ::stat("/proc/self/exe", &self) == 0 && ::stat(path.c_str(), &other) == 0 &&
         self.st_dev == other.st_dev && self.st_ino == other.st_ino;
}

tl::expected<ProcessResult, std::string> run_process_blocking(
    ProcessSpec spec, std::optional<std::chrono::milliseconds> timeout) {
  auto& rt = async::Runtime::shared();
  // The strand keeps the run's tasks, which share one result, from running at the same time. get()
  // blocks the calling thread and rethrows what the run threw; called on a runtime worker, it
  // would hold a thread that the run may need.
  return asio::co_spawn(rt.make_strand(),
                        run_process(std::move(spec), async::CancellationToken(), timeout),
                        asio::use_future)
      .get();
}

}  // namespace orvik::base
