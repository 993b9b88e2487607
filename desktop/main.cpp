// The program's entry: the compiled application context is built on a thread of its own, then
// the shell prepares the process, builds the application with its plugins and command table and
// runs the event loop until an exit request ends the process.
//
// The window is GTK's (a display must be there; `make run` starts a virtual one when none is).
#include <pthread.h>
#include <signal.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include <atomic>
#include <chrono>
#include <memory>
#include <string_view>
#include <thread>
#include <utility>

#include "agent_host/agent_host_rows.hpp"
#include "agent_host/hub_registry.hpp"
#include "base/async/runtime.hpp"
#include "base/fs.hpp"
#include "commands/command_table.hpp"
#include "config/app_context.hpp"
#include "devtools/git_rows.hpp"
#include "framework/app.hpp"
#include "framework/gtk/gtk_backend.hpp"
#include "frontend.hpp"
#include "provisioning/bluez/bluez_rows.hpp"
#include "recordings/recording_vault_rows.hpp"
#include "shell/commands.hpp"
#include "shell/run.hpp"
#include "shell/setup.hpp"
#include "trust/trust_rows.hpp"

namespace orvik::desktop {

namespace {

// A constant of the build: which application of the suite this executable is.
constexpr std::string_view APP_PROFILE_ID = "orvik";

std::shared_ptr<const commands::CommandTable> assemble_commands() {
  auto table = std::make_shared<commands::CommandTable>();
  table->add(shell::command_rows());
  table->add(agent_host::command_rows());
  table->add(devtools::command_rows());
  table->add(recordings::command_rows());
  table->add(provisioning::bluez::command_rows());
  table->add(trust::command_rows());
  return table;
}

std::atomic<pthread_t> exit_watcher{};

// The web engine starts a thread of its own before main() runs, with nothing blocked; a signal
// that lands there is handed on to the watcher (or, before it runs, ends the process as usual).
void hand_on_exit_signal(int signal_number) {
  if (pthread_t watcher = exit_watcher.load()) {
    pthread_kill(watcher, signal_number);
    return;
  }
  ::signal(signal_number, SIG_DFL);
  raise(signal_number);
}

// SIGINT and SIGTERM are blocked before any thread of ours starts, so that every thread
// inherits the mask and only the watcher receives them.
sigset_t block_exit_signals() {
  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGINT);
  sigaddset(&signals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);
  struct sigaction action {};
  action.sa_handler = hand_on_exit_signal;
  sigemptyset(&action.sa_mask);
  sigaction(SIGINT, &action, nullptr);
  sigaction(SIGTERM, &action, nullptr);
  return signals;
}

// Each of them becomes an exit request, which the run-event handler may hold back for its
// cleanup.
void watch_exit_signals(framework::AppHandle app, sigset_t signals) {
  std::thread([app = std::move(app), signals] {
    exit_watcher = pthread_self();
    int received = 0;
    while (sigwait(&signals, &received) == 0) app.exit(0);
  }).detach();
}

// At the end of the loop the agent hubs stop their turns and save their sessions, each within
// its own time bound, so exit never waits long on a hung turn or save.
void on_run_event(framework::AppHandle&, framework::RunEvent& event) {
  if (event.kind() != framework::RunEvent::Kind::Exit) return;
  auto stopping = boost::asio::co_spawn(
      base::async::Runtime::shared().executor(),
      agent_host::shutdown_agent_host(agent_host::HubRegistry::shared()), boost::asio::use_future);
  stopping.wait_for(std::chrono::seconds(10));
}

[[noreturn]] void app_main() {
  sigset_t signals = block_exit_signals();
  // The frontend's tables and blob are part of the program image (desktop/frontend unless the
  // build names another dist folder).
  framework::AppContext context = shell::build_context_or_exit(
      [] { return config::context_thread_body(config::packed::frontend()); });

  shell::ShellParts parts;
  // The webviews keep their storage with the application's local data.
  framework::gtk::GtkOptions window_options;
  window_options.data_directory = base::data_home() / context.config.identifier;
  window_options.cache_directory = base::cache_home() / context.config.identifier;
  parts.backend = std::make_unique<framework::gtk::GtkBackend>(std::move(window_options));
  parts.commands = assemble_commands();
  // The steps of later parts (widget watcher, start-up shortcuts, tray, the launcher installation
  // of the release self-test) join the setup hook as their code arrives.
  parts.setup = shell::make_setup_hook(shell::SetupParts{});
  parts.on_run_event = on_run_event;
  parts.before_run = [signals](framework::AppHandle& app) { watch_exit_signals(app, signals); };
  shell::run_app(std::move(context), APP_PROFILE_ID, std::move(parts));
}

}  // namespace

}  // namespace orvik::desktop

int main() { orvik::desktop::app_main(); }
