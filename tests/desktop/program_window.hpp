#pragma once
// The program's window in this process, built as the program builds it (compiled configuration
// and frontend, and the program's own wiring: plugin chain, setup hook, command table, widget
// surfaces, exit sequence) with one plugin of the test's own, in a home folder of its own under a
// virtual X server.
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "../agent_engine/engine_test_support.hpp"
#include "../framework_gtk/desktop_peers.hpp"
#include "commands/command_table.hpp"
#include "config/app_context.hpp"
#include "framework/app.hpp"
#include "framework/gtk/gtk_backend.hpp"
#include "framework/gtk/session_bus.hpp"
#include "framework/permissions.hpp"
#include "framework/plugin.hpp"
#include "frontend.hpp"
#include "program.hpp"
#include "scoped_env.hpp"
#include "shell/run.hpp"

namespace orvik::desktop::testing {

// The program's capability tables, with the commands of the test's own plugin admitted for the
// application's pages as well: the tables name no plugin of a test.
class WithTestPlugin final : public framework::CommandAuthority {
 public:
  WithTestPlugin(std::shared_ptr<const framework::CommandAuthority> program, std::string plugin)
      : program_(std::move(program)), prefix_("plugin:" + plugin + "|") {}

  tl::expected<framework::Admission, std::string> admit(
      const framework::CallerInfo& caller) const override {
    if (caller.origin == framework::Origin::Local && caller.command.starts_with(prefix_)) {
      return framework::Admission{};
    }
    return program_->admit(caller);
  }
  std::shared_ptr<const framework::CommandScope> global_scope(
      std::string_view plugin) const override {
    return program_->global_scope(plugin);
  }

 private:
  std::shared_ptr<const framework::CommandAuthority> program_;
  std::string prefix_;
};

class ProgramWindow {
 public:
  ProgramWindow() {
    env_.set("HOME", home().string());
    env_.set("XDG_RUNTIME_DIR", (dir_ / "run").string());
    for (const char* name : {"XDG_CONFIG_HOME", "XDG_DATA_HOME", "XDG_CACHE_HOME", "XDG_STATE_HOME",
                             "ORVIK_HOME", "WAYLAND_DISPLAY", "CI"}) {
      env_.unset(name);
    }
    std::filesystem::create_directories(dir_ / "run");
    std::filesystem::create_directories(home());
    env_.set("GDK_BACKEND", "x11");
    env_.set("NO_AT_BRIDGE", "1");  // no accessibility bus to wait for
  }
  ~ProgramWindow() { stop(); }
  ProgramWindow(const ProgramWindow&) = delete;
  ProgramWindow& operator=(const ProgramWindow&) = delete;

  std::filesystem::path dir() const { return dir_.path(); }
  std::filesystem::path home() const { return dir_ / "home"; }
  test_support::ScopedEnv& env() { return env_; }

  // Starts the display, the bus and the program's application with the test's `plugin`.
  // `args` follow the program's path as its process arguments; `edit_rows` may change the
  // program's command table before the application is built.
  bool start(std::unique_ptr<framework::Plugin> plugin, std::string& error,
             std::vector<std::string> args = {},
             const std::function<void(commands::RowSet&)>& edit_rows = {}) {
    if (!display_.start(60000)) {
      error = "Xvfb did not start";
      return false;
    }
    env_.set("DISPLAY", display_.name());
    // As the program does: a bus of its own, not one autolaunched on the display that goes with
    // it (GLib ends the process when its session bus goes away).
    framework::gtk::provide_session_bus();
    framework::AppContext context = config::context_thread_body(config::packed::frontend());
    context.authority =
        std::make_shared<WithTestPlugin>(context.authority, std::string(plugin->name()));
    // What run_app does, with the test's plugin and process arguments added.
    shell::ShellParts parts = program_parts(context);
    if (edit_rows) {
      commands::RowSet rows = parts.commands->rows();
      edit_rows(rows);
      auto edited = std::make_shared<commands::CommandTable>();
      edited->add(std::move(rows));
      parts.commands = std::move(edited);
    }
    table_ = parts.commands;
    shell::prepare_process(context, APP_PROFILE_ID);
    framework::Builder builder(std::move(parts.backend));
    shell::configure_builder(builder, context.config.identifier, parts);
    builder.plugin(std::move(plugin));
    args.insert(args.begin(), "/usr/bin/orvik");
    builder.args(std::move(args));
    auto built = builder.build(std::move(context));
    if (!built) {
      error = built.error();
      return false;
    }
    app_ = std::make_unique<framework::App>(std::move(*built));
    framework::AppHandle handle = app_->handle();
    if (parts.before_run) parts.before_run(handle);
    loop_ =
        std::thread([this, on_run = std::move(parts.on_run_event)] { app_->run_return(on_run); });
    return true;
  }

  // Ends the application's loop (through the program's exit sequence) and waits for it.
  void stop() {
    if (app_) app_->handle().exit(0);
    if (loop_.joinable()) loop_.join();
  }

  // The program's command table (once started).
  const commands::CommandTable& table() const { return *table_; }
  framework::AppHandle handle() const { return app_->handle(); }

 private:
  agent::engine::testing::TempDir dir_;
  test_support::ScopedEnv env_;
  framework::gtk::testing::VirtualDisplay display_;
  std::shared_ptr<const commands::CommandTable> table_;
  std::unique_ptr<framework::App> app_;
  std::thread loop_;
};

}  // namespace orvik::desktop::testing
