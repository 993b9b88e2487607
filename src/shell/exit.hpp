#pragma once
// Exit and restart. The first ordinary exit request is held back while one cleanup task tells
// the frontend, stops uploads, the local agent server and the agent hubs, and saves the window
// geometry, writing a "[SHUTDOWN] " line for each step; then the process exits with the code
// asked for. A restart stops uploads and the agent off the event loop, then lets the restart
// request through, so that the framework starts the program again.
#include <chrono>
#include <functional>
#include <string_view>

#include "framework/app.hpp"

namespace orvik::shell {

inline constexpr std::string_view APP_CLOSING_EVENT = "app-closing";
inline constexpr std::chrono::milliseconds APP_CLOSING_PAUSE{300};

inline constexpr std::string_view SHUTDOWN_STARTED =
    "[SHUTDOWN] Exit requested, starting cleanup...";
inline constexpr std::string_view SHUTDOWN_UPLOADS = "[SHUTDOWN] Upload sessions cleared";
inline constexpr std::string_view SHUTDOWN_SIDECAR = "[SHUTDOWN] Agent sidecar stopped";
inline constexpr std::string_view SHUTDOWN_SESSIONS = "[SHUTDOWN] Agent sessions saved";
inline constexpr std::string_view SHUTDOWN_WINDOWS = "[SHUTDOWN] Window state saved";
inline constexpr std::string_view SHUTDOWN_EXITING = "[SHUTDOWN] Exiting...";

// The services the exit path calls. Each may block (they run off the event loop) and none
// fails; one that is not set is a step that finds nothing to do.
struct ExitParts {
  // The recordings' uploads plug in here once their registries exist: take every running
  // upload's stop channel out and signal it, delete the files of sessions marked for cleanup
  // after upload, empty the session registry, then drop any stop channel added meanwhile;
  // never with both registries locked at once, nor a lock held while deleting or signalling.
  std::function<void()> clear_upload_sessions;
  std::function<void()> stop_serve_sidecar;
  // Returns once every hub has shut down, or its own time bound has passed.
  std::function<void()> shutdown_agent_host;
  std::function<void(framework::AppHandle&)> save_all_window_geometry;
  // The wait that lets the frontend react to "app-closing" (tests shorten it).
  std::chrono::milliseconds closing_pause = APP_CLOSING_PAUSE;
};

// The run-event handler's part for exit requests; every other run event is ignored.
void on_app_exit_event(framework::AppHandle& app, framework::RunEvent& event,
                       const ExitParts& parts);

framework::RunHandler make_exit_handler(ExitParts parts);

}  // namespace orvik::shell
