// The program's start and restart as the program runs them, for the restart test, on the
// headless backend: the allocator's second start and the recorded start-up environment (as
// desktop/main.cpp has them), then the shell's run with the program's command table and exit
// handler, and the page played from a thread of its own. Each start writes what it saw into the
// folder named by its one argument and takes the next step: the first saves a manual proxy and
// asks for a restart, the second switches to "system", starts a child and exits.
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "base/memory.hpp"
#include "base/process.hpp"
#include "base/proxy_env.hpp"
#include "config/app_context.hpp"
#include "framework/headless/headless_backend.hpp"
#include "framework/headless/test_client.hpp"
#include "frontend.hpp"
#include "program_commands.hpp"
#include "shell/exit.hpp"
#include "shell/run.hpp"
#include "updates/update_commands.hpp"

namespace {

namespace fs = std::filesystem;
using orvik::framework::headless::HeadlessBackend;
using orvik::framework::headless::TestClient;

std::string read(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

void write(const fs::path& path, const std::string& text) {
  std::ofstream(path, std::ios::binary) << text;
}

// What the page does on this start.
void play(HeadlessBackend& backend, orvik::framework::AppHandle app, const fs::path& folder,
          int start) {
  backend.call([] {});  // the loop runs
  TestClient page(backend);
  const std::string n = std::to_string(start);
  if (start == 1) {
    auto set =
        page.invoke("set_proxy_settings", {{"mode", "manual"}, {"url", "http://127.0.0.1:3128"}});
    write(folder / ("answer-" + n + ".json"), set.value.dump());
    page.start("restart_app");  // never answered: the process starts again
    return;
  }
  auto set = page.invoke("set_proxy_settings", {{"mode", "system"}});
  write(folder / ("answer-" + n + ".json"), set.value.dump());
  auto child =
      orvik::base::run_process_blocking({.program = "/usr/bin/env"}, std::chrono::seconds(30));
  write(folder / ("child-" + n + ".txt"), child ? child->stdout_text : child.error());
  app.exit(0);
}

}  // namespace

int main(int argc, char** argv) {
  orvik::base::start_with_deep_allocator_caches(argv);
  orvik::base::record_startup_environment();
  if (argc != 2) return 2;
  const fs::path folder = argv[1];
  const int start = std::atoi(read(folder / "starts").c_str()) + 1;
  write(folder / "starts", std::to_string(start));
  std::string recorded;
  for (const std::string& entry :
       orvik::base::startup_environment().value_or(std::vector<std::string>{})) {
    recorded += entry + "\n";
  }
  write(folder / ("environment-" + std::to_string(start) + ".txt"), recorded);

  orvik::framework::AppContext context = orvik::shell::build_context_or_exit(
      [] { return orvik::config::context_thread_body(orvik::config::packed::frontend()); });
  context.config.windows = {orvik::framework::WindowConfig{}};  // "main", built at once

  auto backend = std::make_unique<HeadlessBackend>();
  HeadlessBackend* headless = backend.get();
  orvik::shell::ShellParts parts;
  parts.backend = std::move(backend);
  parts.commands = orvik::desktop::assemble_commands(orvik::updates::UpdateHooks{});
  orvik::shell::ExitParts exit_parts;
  exit_parts.clear_upload_sessions = [] {};
  exit_parts.stop_serve_sidecar = [] {};
  exit_parts.shutdown_agent_host = [] {};
  exit_parts.save_all_window_geometry = [](orvik::framework::AppHandle&) {};
  exit_parts.closing_pause = std::chrono::milliseconds(0);
  parts.on_run_event = orvik::shell::make_exit_handler(exit_parts);
  parts.before_run = [headless, folder, start](orvik::framework::AppHandle& app) {
    std::thread(play, std::ref(*headless), app, folder, start).detach();
  };
  orvik::shell::run_app(std::move(context), "orvik", std::move(parts));
}
