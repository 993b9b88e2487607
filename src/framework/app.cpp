#include "framework/app.hpp"

#include <fmt/format.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <stdexcept>

#include "base/async/runtime.hpp"
#include "base/json.hpp"
#include "base/proxy_env.hpp"
#include "framework/core.hpp"
#include "framework/paths.hpp"

namespace orvik::framework {

using detail::AppCore;

// ---- AppHandle ----------------------------------------------------------------------------

tl::expected<Window, std::string> AppHandle::create_window(const WindowConfig& config,
                                                           WindowHandlers handlers) const {
  return core_->create_window(config, std::move(handlers));
}

std::optional<Window> AppHandle::get_window(std::string_view label) const {
  if (!core_->find_window(label)) return std::nullopt;
  return Window(core_, std::string(label));
}

std::vector<Window> AppHandle::windows() const {
  std::vector<Window> list;
  for (std::string& label : core_->window_labels()) list.emplace_back(core_, std::move(label));
  return list;
}

tl::expected<std::vector<Monitor>, std::string> AppHandle::available_monitors() const {
  auto* core = core_.get();
  return core_->query<std::vector<Monitor>>(
      [core]() -> tl::expected<std::vector<Monitor>, std::string> {
        return core->backend->available_monitors();
      });
}

tl::expected<std::optional<Monitor>, std::string> AppHandle::primary_monitor() const {
  auto* core = core_.get();
  return core_->query<std::optional<Monitor>>(
      [core]() -> tl::expected<std::optional<Monitor>, std::string> {
        return core->backend->primary_monitor();
      });
}

tl::expected<void, std::string> AppHandle::emit(std::string_view event, const Json& payload) const {
  return core_->emit_text(std::nullopt, event, base::to_compact(payload));
}

tl::expected<void, std::string> AppHandle::emit_to(std::string_view label, std::string_view event,
                                                   const Json& payload) const {
  return core_->emit_text(label, event, base::to_compact(payload));
}

EventId AppHandle::listen_any(std::string event, EventHandler handler) const {
  AppCore::Listener listener;
  listener.event = std::move(event);
  listener.native = std::move(handler);
  return core_->add_listener(std::move(listener));
}

void AppHandle::unlisten(EventId id) const { core_->remove_listener(id); }

bool AppHandle::manage_erased(std::type_index type, std::shared_ptr<void> value) const {
  return core_->manage(type, std::move(value));
}

void* AppHandle::find_state(std::type_index type) const { return core_->find_state(type); }

void AppHandle::missing_state(const char* type_name) {
  throw std::logic_error(fmt::format("state of type {} is not managed", type_name));
}

tl::expected<void, std::string> AppHandle::run_on_main_thread(std::function<void()> task) const {
  return core_->post(std::move(task));
}

bool AppHandle::on_main_thread() const { return core_->backend->on_loop_thread(); }

void AppHandle::exit(int code) const {
  auto* core = core_.get();
  (void)core_->post([core, code] { core->request_exit(code); });
}

void AppHandle::restart() const { exit(RESTART_EXIT_CODE); }

void AppHandle::set_restart_program(std::filesystem::path program) const {
  std::lock_guard lock(core_->restart_mu);
  core_->restart_program = std::move(program);
}

std::filesystem::path AppHandle::restart_program() const {
  std::lock_guard lock(core_->restart_mu);
  return core_->restart_program;
}

base::async::Runtime& AppHandle::runtime() const { return base::async::Runtime::shared(); }

const ApplicationConfig& AppHandle::config() const { return core_->context.config; }

const PackageInfo& AppHandle::package_info() const { return core_->context.package_info; }

const Image* AppHandle::default_window_icon() const {
  const std::optional<Image>& icon = core_->context.default_window_icon;
  return icon ? &*icon : nullptr;
}

PathResolver AppHandle::path() const {
  return PathResolver(core_->context.config.identifier, core_->args);
}

const AssetProvider* AppHandle::assets() const { return core_->context.assets.get(); }

FsScope& AppHandle::asset_protocol_scope() const { return core_->asset_scope; }

FsScope& AppHandle::fs_scope_grants() const { return core_->fs_grants; }

const CommandAuthority& AppHandle::command_authority() const { return *core_->authority; }

const std::vector<std::string>& AppHandle::args() const { return core_->args; }

tl::expected<void, std::string> AppHandle::plugin(std::unique_ptr<Plugin> plugin) const {
  return core_->add_plugin(std::move(plugin));
}

GlobalShortcuts AppHandle::global_shortcut() const { return GlobalShortcuts(core_); }

DeepLinkPlatform& AppHandle::deep_link() const { return core_->backend->deep_link(); }
Opener& AppHandle::opener() const { return core_->backend->opener(); }
Dialogs& AppHandle::dialog() const { return core_->backend->dialogs(); }
Notifications& AppHandle::notification() const { return core_->backend->notifications(); }
Clipboard& AppHandle::clipboard() const { return core_->backend->clipboard(); }
Autostart& AppHandle::autostart() const { return core_->backend->autostart(); }

// ---- App ----------------------------------------------------------------------------------

App::~App() = default;

int App::run_return(RunHandler handler) { return core_->run(std::move(handler)); }

namespace {

// `program`: empty for the running one.
[[noreturn]] void relaunch(const std::vector<std::string>& args, const std::string& program) {
  std::vector<std::string> argv_text = args;
  if (argv_text.empty()) argv_text.emplace_back("/proc/self/exe");
  if (!program.empty()) argv_text[0] = program;
  std::vector<char*> argv;
  for (std::string& arg : argv_text) argv.push_back(arg.data());
  argv.push_back(nullptr);
  // The environment the program was first started with: what it set for itself (the proxy and
  // CA variables of the user's choices) must not come back to it as inherited.
  auto recorded = base::startup_environment();
  std::vector<std::string> env_text =
      recorded ? std::move(*recorded) : base::copy_process_environment();
  std::vector<char*> envp;
  for (std::string& entry : env_text) envp.push_back(entry.data());
  envp.push_back(nullptr);
  std::fflush(nullptr);
  // Replacing the process keeps its id and lets every descriptor marked close-on-exec go, so
  // the new program finds the single-instance slot free.
  ::execve(program.empty() ? "/proc/self/exe" : program.c_str(), argv.data(), envp.data());
  std::fprintf(stderr, "restart failed: %s\n", std::strerror(errno));
  std::_Exit(1);
}

}  // namespace

void App::run(RunHandler handler) {
  int code = run_return(std::move(handler));
  if (code == RESTART_EXIT_CODE) relaunch(core_->args, handle().restart_program().string());
  std::exit(code);
}

// ---- Builder ------------------------------------------------------------------------------

struct Builder::Parts {
  std::unique_ptr<Backend> backend;
  std::vector<std::unique_ptr<Plugin>> plugins;
  SetupHook setup;
  InvokeHandler invoke;
  WindowEventHandler window_event;
  std::optional<std::vector<std::string>> args;
};

Builder::Builder(std::unique_ptr<Backend> backend) : parts_(std::make_unique<Parts>()) {
  parts_->backend = std::move(backend);
}
Builder::~Builder() = default;
Builder::Builder(Builder&&) noexcept = default;
Builder& Builder::operator=(Builder&&) noexcept = default;

Builder& Builder::plugin(std::unique_ptr<Plugin> plugin) {
  parts_->plugins.push_back(std::move(plugin));
  return *this;
}

Builder& Builder::setup(SetupHook hook) {
  parts_->setup = std::move(hook);
  return *this;
}

Builder& Builder::invoke_handler(InvokeHandler handler) {
  parts_->invoke = std::move(handler);
  return *this;
}

Builder& Builder::on_window_event(WindowEventHandler handler) {
  parts_->window_event = std::move(handler);
  return *this;
}

Builder& Builder::args(std::vector<std::string> args) {
  parts_->args = std::move(args);
  return *this;
}

tl::expected<App, std::string> Builder::build(AppContext context) {
  if (!parts_->backend) return tl::unexpected(std::string("no backend"));
  std::vector<std::string> args = parts_->args ? std::move(*parts_->args) : process_args();
  auto core =
      std::make_shared<AppCore>(std::move(parts_->backend), std::move(context), std::move(args));
  core->setup_hook = std::move(parts_->setup);
  core->invoke_handler = std::move(parts_->invoke);
  core->window_event_hook = std::move(parts_->window_event);

  const AssetProtocolConfig& assets = core->context.config.security.asset_protocol;
  PathResolver paths(core->context.config.identifier, core->args);
  for (const std::string& pattern : assets.scope) {
    if (auto expanded = paths.expand_variables(pattern)) core->asset_scope.allow_pattern(*expanded);
  }
  for (const std::string& pattern : assets.scope_deny) {
    if (auto expanded = paths.expand_variables(pattern)) core->asset_scope.deny_pattern(*expanded);
  }

  AppHandle app(core);
  if (core->context.assets) core->context.assets->setup(app);
  for (auto& plugin : parts_->plugins) {
    if (auto done = core->add_plugin(std::move(plugin)); !done) return tl::unexpected(done.error());
  }
  parts_->plugins.clear();
  return App(std::move(core));
}

}  // namespace orvik::framework
