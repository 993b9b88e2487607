#include "shell/exit.hpp"

#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <atomic>
#include <memory>
#include <optional>
#include <utility>

#include "base/async/runtime.hpp"
#include "base/json.hpp"
#include "base/log.hpp"
#include "framework/types.hpp"
#include "shell/flags.hpp"
#include "shell/main_window.hpp"

namespace orvik::shell {

namespace {

// What one application's exit path has reached. The request that the cleanup itself issues at
// its end, and the restart request issued once the agent has stopped, are let through by these.
struct ExitState {
  std::atomic<bool> cleanup_finished{false};
  // The code of the latest ordinary request held back while the cleanup runs.
  std::atomic<int> exit_code{0};
  std::atomic<bool> restart_started{false};
  std::atomic<bool> restart_ready{false};
};

ExitState& exit_state(const framework::AppHandle& app) {
  app.manage_with<ExitState>();
  return app.state<ExitState>();
}

void call(const std::function<void()>& step) {
  if (step) step();
}

// Each blocking step runs on the blocking pool; an escaped exception is the step achieving
// nothing, and the next step still runs. Every value handed to a co_await is named first: g++ 12
// destroys a temporary made inside a co_await operand twice.
base::async::Task<void> blocking_step(const std::function<void()>& step) {
  try {
    auto work = [step] { call(step); };
    auto running = base::async::run_blocking(std::move(work));
    co_await std::move(running);
  } catch (...) {
  }
}

base::async::Task<void> run_exit_cleanup(framework::AppHandle app, ExitParts parts) {
  ExitState& state = exit_state(app);
  base::log::tagged_out(SHUTDOWN_STARTED);
  if (app.get_window(MAIN_WINDOW_LABEL)) (void)app.emit(APP_CLOSING_EVENT, base::Json(nullptr));
  boost::asio::steady_timer pause(co_await boost::asio::this_coro::executor, parts.closing_pause);
  boost::system::error_code ignored;
  co_await pause.async_wait(boost::asio::redirect_error(boost::asio::use_awaitable, ignored));

  co_await blocking_step(parts.clear_upload_sessions);
  base::log::tagged_out(SHUTDOWN_UPLOADS);
  co_await blocking_step(parts.stop_serve_sidecar);
  base::log::tagged_out(SHUTDOWN_SIDECAR);
  co_await blocking_step(parts.shutdown_agent_host);
  base::log::tagged_out(SHUTDOWN_SESSIONS);
  if (parts.save_all_window_geometry) {
    const std::function<void()> save = [&] { parts.save_all_window_geometry(app); };
    co_await blocking_step(save);
  }
  base::log::tagged_out(SHUTDOWN_WINDOWS);
  base::log::tagged_out(SHUTDOWN_EXITING);
  state.cleanup_finished.store(true);
  app.exit(state.exit_code.load());
}

// Uploads and the agent stop on the runtime, not on the event-loop thread: the hubs' shutdown
// may need the loop (events to the pages), which a blocked loop would never serve.
base::async::Task<void> run_restart_shutdown(framework::AppHandle app, ExitParts parts) {
  co_await blocking_step(parts.clear_upload_sessions);
  co_await blocking_step(parts.stop_serve_sidecar);
  co_await blocking_step(parts.shutdown_agent_host);
  exit_state(app).restart_ready.store(true);
  app.restart();
}

}  // namespace

void on_app_exit_event(framework::AppHandle& app, framework::RunEvent& event,
                       const ExitParts& parts) {
  if (event.kind() != framework::RunEvent::Kind::ExitRequested) return;
  ExitState& state = exit_state(app);
  std::optional<int> code = event.code();

  if (code == framework::RESTART_EXIT_CODE) {
    if (state.restart_ready.load()) return;
    event.prevent_exit();
    if (state.restart_started.exchange(true)) return;
    app.runtime().spawn(run_restart_shutdown(app, parts));
    return;
  }

  if (!EXIT_CLEANUP_STARTED.exchange(true)) {
    event.prevent_exit();
    state.exit_code.store(code.value_or(0));
    app.runtime().spawn(run_exit_cleanup(app, parts));
    return;
  }
  // A later request while the cleanup runs waits for it, so that sessions are saved and the
  // agent server is stopped before the process ends; it then ends with this request's code.
  if (!state.cleanup_finished.load()) {
    event.prevent_exit();
    state.exit_code.store(code.value_or(0));
  }
}

framework::RunHandler make_exit_handler(ExitParts parts) {
  return [parts = std::move(parts)](framework::AppHandle& app, framework::RunEvent& event) {
    on_app_exit_event(app, event, parts);
  };
}

}  // namespace orvik::shell
