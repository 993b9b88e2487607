// Restarts itself in place once its webview's page has loaded, as the program does, and then
// watches the web engine's helper processes of its first image: they end once the connections
// to them go with the exec, and the new image must reap them, each as it ends, while a child
// started before them (a process of the first image that lives on) still runs.
//   webengine_restart_probe <result file>
// The result file ends with "reaped" when every helper is gone, or "left: <pid> ..." naming
// those still there (zombies among them) after 60 seconds.
#include <unistd.h>

#include <csignal>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "framework/app.hpp"
#include "framework/context.hpp"
#include "framework/gtk/gtk_backend.hpp"
#include "framework/plugin.hpp"

namespace {

using namespace orvik::framework;

class ProbePage final : public AssetProvider {
 public:
  std::optional<std::string> get(std::string_view key) const override {
    if (key == "/index.html") return std::string("<!doctype html><p>restart probe</p>");
    return std::nullopt;
  }
  std::vector<std::pair<std::string_view, std::string_view>> entries() const override { return {}; }
  std::vector<CspHashSource> csp_sources(std::string_view) const override { return {}; }
};

std::vector<std::string> children() {
  std::vector<std::string> ids;
  std::error_code ec;
  for (const auto& task : std::filesystem::directory_iterator("/proc/self/task", ec)) {
    std::ifstream in(task.path() / "children");
    for (std::string id; in >> id;) ids.push_back(id);
  }
  return ids;
}

void append(const std::string& file, const std::string& line) {
  std::ofstream(file, std::ios::app) << line << "\n" << std::flush;
}

std::vector<std::string> words(const std::string& line) {
  std::istringstream in(line);
  std::vector<std::string> out;
  for (std::string word; in >> word;) out.push_back(word);
  return out;
}

// The id of the child that outlives the restart, from the result file.
std::string holder_of(const std::string& result) {
  std::ifstream in(result);
  for (std::string line; std::getline(in, line);) {
    if (line.starts_with("holder ")) return line.substr(7);
  }
  return {};
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) return 2;
  const std::string result = argv[1];
  const bool again = argc > 2;

  AppContext context;
  context.config.product_name = "Restart Probe";
  context.config.version = "1.0.0";
  context.config.identifier = "com.example.orvik-restart-probe";
  WindowConfig main;
  main.label = "main";
  main.create = false;
  main.visible = false;
  main.url = "index.html";
  context.config.windows.push_back(main);
  context.assets = std::make_unique<ProbePage>();

  // The child that outlives the restart: first among the children, and killed once the helpers
  // are checked.
  if (!again) {
    const pid_t holder = ::fork();
    if (holder == 0) {
      ::execl("/bin/sleep", "sleep", "300", static_cast<char*>(nullptr));
      ::_exit(127);
    }
    append(result, "holder " + std::to_string(holder));
  }

  Builder builder(std::make_unique<gtk::GtkBackend>());
  // The new image knows it is the second by its arguments.
  builder.args({argv[0], result, "again"});
  if (!again) {
    builder.plugin(PluginBuilder("restart-probe")
                       .on_page_load([result](Window& window, const PageLoadPayload& load) {
                         if (load.event != PageLoadEvent::Finished) return;
                         std::string line = "helpers";
                         for (const std::string& id : children()) {
                           if (id != holder_of(result)) line += " " + id;
                         }
                         append(result, line);
                         window.app().restart();
                       })
                       .build());
    builder.setup([](AppHandle& app) -> tl::expected<void, std::string> {
      auto window = app.create_window(*app.config().find_window("main"));
      if (!window) return tl::unexpected(window.error());
      return {};
    });
  } else {
    builder.setup([result](AppHandle& app) -> tl::expected<void, std::string> {
      std::thread([app, result] {
        std::vector<std::string> helpers;
        std::ifstream in(result);
        for (std::string line; std::getline(in, line);) {
          if (line.starts_with("helpers")) helpers = words(line.substr(7));
        }
        const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        std::vector<std::string> left = helpers;
        while (!left.empty() && std::chrono::steady_clock::now() < until) {
          std::this_thread::sleep_for(std::chrono::milliseconds(50));
          std::erase_if(
              left, [](const std::string& id) { return !std::filesystem::exists("/proc/" + id); });
        }
        std::string line = left.empty() ? "reaped" : "left:";
        for (const std::string& id : left) line += " " + id;
        if (const std::string holder = holder_of(result); !holder.empty()) {
          ::kill(std::stoi(holder), SIGKILL);
        }
        append(result, line);
        app.exit(0);
      }).detach();
      return {};
    });
  }
  auto built = builder.build(std::move(context));
  if (!built) {
    std::fprintf(stderr, "%s\n", built.error().c_str());
    return 1;
  }
  App(std::move(*built)).run();
}
