#pragma once
// Process start-up and run: the context thread, the process preparations in their fixed order,
// the plugin chain and hooks, and the event loop.
#include <tl/expected.hpp>

#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "commands/command_table.hpp"
#include "framework/app.hpp"
#include "framework/backend.hpp"
#include "framework/context.hpp"
#include "shell/plugin_chain.hpp"

namespace orvik::shell {

// ---- The context thread ----

inline constexpr std::size_t CONTEXT_THREAD_STACK_BYTES = 8 * 1024 * 1024;
inline constexpr const char* CONTEXT_THREAD_NAME = "app-context";

struct ContextThreadError {
  enum class Kind { CannotStart, Panicked };
  Kind kind = Kind::Panicked;
  std::string message;  // the line start-up writes before it exits with 101
};

// Runs `body` on a thread of its own with an 8 MiB stack and waits for it. An exception escaping
// the body is its panic.
tl::expected<framework::AppContext, ContextThreadError> build_context_on_thread(
    const std::function<framework::AppContext()>& body);

// The same; on failure writes the message to standard error and exits with code 101.
framework::AppContext build_context_or_exit(const std::function<framework::AppContext()>& body);

// ---- run_app ----

// What run_app is built with besides the context: this platform's framework backend, the
// assembled command table, and the hooks that other parts of the shell contribute.
struct ShellParts {
  std::unique_ptr<framework::Backend> backend;
  std::shared_ptr<const orvik::commands::CommandTable> commands;
  framework::SetupHook setup;          // none: the framework's default
  framework::RunHandler on_run_event;  // the run-event handler of the event loop
  // Saves the geometry of every tracked window when a close only hides a window (none: the
  // window-geometry plugin's save).
  std::function<void(framework::AppHandle&)> save_all_window_geometry;
  // Called with the built application just before its event loop starts.
  std::function<void(framework::AppHandle&)> before_run;
  // Plugins of the chain that the program provides (the updater).
  ProvidedPlugins plugins;
};

// Steps 1 to 9 of start-up, before any plugin, window or loop exists: the app profile, the
// application identity, the trusted CA bundle, the proxy environment and the webviews' proxy,
// the air-gap flag. Writes its summary lines to standard error; nothing here stops start-up
// except an unknown profile id.
void prepare_process(framework::AppContext& context, std::string_view profile_id);

// Steps 10 and 11: the plugin chain, then the setup hook, the invoke handler and the
// window-event hook.
void configure_builder(framework::Builder& builder, std::string_view identifier,
                       const ShellParts& parts);

// The whole start-up, then the event loop; the process ends inside. A failed build ends it with
// exit code 101.
[[noreturn]] void run_app(framework::AppContext context, std::string_view profile_id,
                          ShellParts parts);

// ---- Window events ----

// Turns the closing of a window into hiding it while a tray icon exists; windows labelled
// "tab-..." always close. Every other event is ignored.
void on_window_event(framework::Window& window, framework::WindowEvent& event,
                     const std::function<void(framework::AppHandle&)>& save_all_window_geometry);

}  // namespace orvik::shell
