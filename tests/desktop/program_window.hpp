#pragma once
// The program's window in this process, built as the program builds it (compiled configuration
// and frontend, plugin chain, setup hook, the given command table) with one plugin of the test's
// own, in a home folder of its own under a virtual X server.
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <utility>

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
#include "scoped_env.hpp"
#include "shell/run.hpp"
#include "shell/setup.hpp"
#include "shell/webview_policy.hpp"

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
  ~ProgramWindow() {
    if (app_) app_->handle().exit(0);
    if (loop_.joinable()) loop_.join();
  }
  ProgramWindow(const ProgramWindow&) = delete;
  ProgramWindow& operator=(const ProgramWindow&) = delete;

  std::filesystem::path dir() const { return dir_.path(); }
  std::filesystem::path home() const { return dir_ / "home"; }
  test_support::ScopedEnv& env() { return env_; }
  framework::AppHandle app() const { return app_->handle(); }

  // Starts the display, the bus and the application with `table` and the test's `plugin`.
  bool start(std::shared_ptr<const commands::CommandTable> table,
             std::unique_ptr<framework::Plugin> plugin, std::string& error) {
    // The toolkit, the bus and the program's single instance are the process's: one window
    // per process, as ctest runs each test.
    static bool started_before = false;
    if (std::exchange(started_before, true)) {
      error = "the program's window runs once per process: run this test on its own";
      return false;
    }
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
    shell::prepare_process(context, "orvik");
    shell::ShellParts parts;
    parts.commands = std::move(table);
    shell::SetupParts setup;
    setup.main_window_handlers = shell::webview_policy_handlers();
    parts.setup = shell::make_setup_hook(std::move(setup));
    framework::Builder builder(std::make_unique<framework::gtk::GtkBackend>());
    shell::configure_builder(builder, context.config.identifier, parts);
    builder.plugin(std::move(plugin));
    builder.args({"/usr/bin/orvik"});
    auto built = builder.build(std::move(context));
    if (!built) {
      error = built.error();
      return false;
    }
    app_ = std::make_unique<framework::App>(std::move(*built));
    loop_ = std::thread([this] { app_->run_return(); });
    return true;
  }

 private:
  agent::engine::testing::TempDir dir_;
  test_support::ScopedEnv env_;
  framework::gtk::testing::VirtualDisplay display_;
  std::unique_ptr<framework::App> app_;
  std::thread loop_;
};

}  // namespace orvik::desktop::testing
