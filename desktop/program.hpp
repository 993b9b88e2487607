#pragma once
// The program's wiring, one function for the entry and for the tests that build the program's
// window: the command table, the setup hook with its steps (main window policy, widget watcher,
// start-up shortcuts, tray, the release self-test), the exit sequence, the widget surfaces, the
// webviews' storage, and the files the agent's tools must not touch.
#include <string_view>

#include "framework/context.hpp"
#include "shell/run.hpp"

namespace orvik::desktop {

// A constant of the build: which application of the suite this executable is.
inline constexpr std::string_view APP_PROFILE_ID = "orvik";

// The parts run_app builds the program from, around the built `context`.
shell::ShellParts program_parts(const framework::AppContext& context);

}  // namespace orvik::desktop
