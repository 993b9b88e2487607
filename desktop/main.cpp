// The program's entry: the compiled application context is built on a thread of its own, then
// the shell prepares the process, builds the application with the program's wiring (desktop/
// program.hpp) and runs the event loop until an exit request ends the process.
//
// The window is GTK's (a display must be there; `make run` starts a virtual one when none is).
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <thread>
#include <utility>

#include "base/memory.hpp"
#include "base/proxy_env.hpp"
#include "config/app_context.hpp"
#include "config/identity.hpp"
#include "framework/app.hpp"
#include "framework/context.hpp"
#include "framework/gtk/session_bus.hpp"
#include "frontend.hpp"
#include "program.hpp"
#include "shell/run.hpp"

namespace orvik::desktop {

namespace {

// SIGINT and SIGTERM become exit requests. No signal is blocked for this: a blocked mask is
// inherited by every process started from here, directly or through a library (GTK starts the
// accessibility bus), and such processes could not be ended with kill. The handler only writes
// the signal's number to a pipe, from whichever thread it lands on; the watcher reads it there.
int exit_signal_pipe[2] = {-1, -1};

void on_exit_signal(int signal_number) {
  const int saved = errno;
  const unsigned char number = static_cast<unsigned char>(signal_number);
  [[maybe_unused]] ssize_t written = ::write(exit_signal_pipe[1], &number, 1);
  errno = saved;
}

void catch_exit_signals() {
  if (::pipe2(exit_signal_pipe, O_CLOEXEC) != 0) return;
  ::fcntl(exit_signal_pipe[1], F_SETFL, O_NONBLOCK);
  struct sigaction action {};
  action.sa_handler = on_exit_signal;
  action.sa_flags = SA_RESTART;
  sigemptyset(&action.sa_mask);
  sigaction(SIGINT, &action, nullptr);
  sigaction(SIGTERM, &action, nullptr);
}

// Each signal becomes an exit request, which the run-event handler may hold back for its
// cleanup; signals that came before the loop ran are handled once it runs.
void watch_exit_signals(framework::AppHandle app) {
  if (exit_signal_pipe[0] < 0) return;
  std::thread([app = std::move(app)] {
    unsigned char number = 0;
    while (true) {
      ssize_t n = ::read(exit_signal_pipe[0], &number, 1);
      if (n == 1) {
        app.exit(0);
      } else if (n == 0 || errno != EINTR) {
        return;
      }
    }
  }).detach();
}

[[noreturn]] void app_main() {
  catch_exit_signals();
  framework::gtk::provide_session_bus(config::IDENTIFIER);
  // The frontend's tables and blob are part of the program image (desktop/frontend unless the
  // build names another dist folder).
  framework::AppContext context = shell::build_context_or_exit(
      [] { return config::context_thread_body(config::packed::frontend()); });

  shell::ShellParts parts = program_parts(context);
  parts.before_run = [wire = std::move(parts.before_run)](framework::AppHandle& app) {
    wire(app);
    watch_exit_signals(app);
  };
  shell::run_app(std::move(context), APP_PROFILE_ID, std::move(parts));
}

}  // namespace

}  // namespace orvik::desktop

int main(int, char** argv) {
  orvik::base::start_with_deep_allocator_caches(argv);
  // As given back by the line above: what a restart starts the program with again.
  orvik::base::record_startup_environment();
  orvik::desktop::app_main();
}
