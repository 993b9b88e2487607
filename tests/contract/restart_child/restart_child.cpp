// The program's window as a process of its own, for the contract run's row of restart_app (a
// restart replaces the process, so the run cannot call it in its own window): the program's
// start-up, wiring and relaunch as desktop/main.cpp runs them, with one plugin whose script in the
// main window's page tells the run that this start is up and, on the first start, calls
// restart_app once the run says so.
//
// Usage: contract_restart_child FOLDER. Each start of the process image appends
// "<n> <pid> <token>" to FOLDER/starts (the token is drawn anew by each image); the first start's
// page calls restart_app once FOLDER/go exists.
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "base/memory.hpp"
#include "base/proxy_env.hpp"
#include "config/app_context.hpp"
#include "config/identity.hpp"
#include "framework/app.hpp"
#include "framework/gtk/session_bus.hpp"
#include "framework/invocation.hpp"
#include "framework/plugin.hpp"
#include "frontend.hpp"
#include "program.hpp"
#include "program_window.hpp"
#include "shell/run.hpp"

namespace {

namespace fs = std::filesystem;
using orvik::base::Json;

constexpr const char* kScript = R"((() => {
  const bridge = window.__ORVIK__;
  if (!bridge) return;
  bridge.invoke("plugin:contract|start", {}).then((s) => {
    if (s && s.restart) bridge.invoke("restart_app", {});
  });
})();)";

int starts_so_far(const fs::path& file) {
  std::ifstream in(file);
  int lines = 0;
  for (std::string line; std::getline(in, line);) lines += !line.empty();
  return lines;
}

}  // namespace

int main(int argc, char** argv) {
  orvik::base::start_with_deep_allocator_caches(argv);
  orvik::base::record_startup_environment();
  if (argc != 2) return 2;
  const fs::path folder = argv[1];
  const int start = starts_so_far(folder / "starts") + 1;
  const std::string token = std::to_string(std::random_device{}());

  using namespace orvik;
  framework::gtk::provide_session_bus(config::IDENTIFIER);
  framework::AppContext context = shell::build_context_or_exit(
      [] { return config::context_thread_body(config::packed::frontend()); });
  context.authority =
      std::make_shared<desktop::testing::WithTestPlugin>(context.authority, "contract");
  shell::ShellParts parts = desktop::program_parts(context);
  shell::prepare_process(context, desktop::APP_PROFILE_ID);
  framework::Builder builder(std::move(parts.backend));
  shell::configure_builder(builder, context.config.identifier, parts);
  auto reported = std::make_shared<bool>(false);
  builder.plugin(
      framework::PluginBuilder("contract")
          .js_init_script(kScript, false)
          .invoke_handler([=](framework::Invocation& inv) {
            if (inv.plugin_command() != "start") return false;
            // Only the main window's page reports, once for this image.
            if (inv.window().label() != "main" || *reported) {
              inv.resolve(Json{{"restart", false}});
              return true;
            }
            *reported = true;
            std::ofstream(folder / "starts", std::ios::app)
                << start << ' ' << ::getpid() << ' ' << token << '\n';
            if (start != 1) {
              inv.resolve(Json{{"restart", false}});
              return true;
            }
            // The answer waits (off the event loop) until the run has seen this start's window.
            std::thread([inv, folder] {
              const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(60);
              while (!fs::exists(folder / "go") && std::chrono::steady_clock::now() < end) {
                std::this_thread::sleep_for(std::chrono::milliseconds(50));
              }
              inv.resolve(Json{{"restart", true}});
            }).detach();
            return true;
          })
          .build());
  builder.args(std::vector<std::string>(argv, argv + argc));
  auto built = builder.build(std::move(context));
  if (!built) return 101;
  framework::App app = std::move(*built);
  framework::AppHandle handle = app.handle();
  if (parts.before_run) parts.before_run(handle);
  // Ends the process, or replaces it with the program again on a restart.
  app.run(std::move(parts.on_run_event));
}
