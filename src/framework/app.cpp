/*
 * Implements the handle, the built application and its builder on top of one shared core. The
 * builder gathers a backend, hooks and plugins, and build moves them into a new core, fills the
 * asset scope and then adds the plugins in order. The handle's methods mostly pass through to that
 * core, so copies of a handle act on the same application. Running the application first takes
 * over children left by a previous program image, then runs the loop, and at its end either exits
 * or replaces the process with a fresh start.
 */
#include "framework/app.hpp"

#include <fmt/format.h>
#include <poll.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <thread>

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
  // A Window is only the core and a label, so the lookup here is what turns an unknown label into
  // an empty result.
  if (!core_->find_window(label)) return std::nullopt;
  return Window(core_, std::string(label));
}

std::vector<Window> AppHandle::windows() const {
  std::vector<Window> list;
  for (std::string& label : core_->window_labels()) list.emplace_back(core_, std::move(label));
  return list;
}

tl::expected<std::vector<Monitor>, std::string> AppHandle::available_monitors() const {
  // The backend answers monitor questions on the event-loop thread only, so the call goes through
  // the core's query. The backend returns a plain vector, which the lambda's return type wraps as
  // a success; an error can therefore only come from query itself.
  auto* core = core_.get();
  return core_->query<std::vector<Monitor>>(
      [core]() -> tl::expected<std::vector<Monitor>, std::string> {
        return core->backend->available_monitors();
      });
}

tl::expected<std::optional<Monitor>, std::string> AppHandle::primary_monitor() const {
  auto* core = core_.get();
  // Two layers of absence: an empty optional is a successful answer meaning there is no primary
  // monitor, while an error means the question could not be put.
  return core_->query<std::optional<Monitor>>(
      [core]() -> tl::expected<std::optional<Monitor>, std::string> {
        return core->backend->primary_monitor();
      });
}

tl::expected<void, std::string> AppHandle::emit(std::string_view event, const Json& payload) const {
  // The payload becomes JSON text once, here, and nullopt as the target stands for every listener;
  // emit_to passes a label in its place.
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
  // The shared_ptr<void> keeps the deleter of the T it was made from, and the type index is the
  // key that makes the cast back in try_state valid.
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
  // With the display lost the loop can never run again, so a posted request would never be handled
  // and the exit has to happen without it. In the usual case the request is carried to the loop,
  // and a failed post is not reported to the caller.
  if (core_->display_gone.load()) {
    core_->exit_without_loop(code);
    return;
  }
  auto* core = core_.get();
  (void)core_->post([core, code] { core->request_exit(code); });
}

// This takes the same route as any exit, so handlers can hold it back. Only App::run turns the
// code into a new start; a caller of run_return just receives it as the result.
void AppHandle::restart() const { exit(RESTART_EXIT_CODE); }

void AppHandle::set_restart_program(std::filesystem::path program) const {
  std::lock_guard lock(core_->restart_mu);
  core_->restart_program = std::move(program);
}

std::filesystem::path AppHandle::restart_program() const {
  // The handle may be used from any thread, so both accessors lock, and the path is returned as a
  // copy because a reference would outlive the lock.
  std::lock_guard lock(core_->restart_mu);
  return core_->restart_program;
}

base::async::Runtime& AppHandle::runtime() const { return base::async::Runtime::shared(); }

const ApplicationConfig& AppHandle::config() const { return core_->context.config; }

const PackageInfo& AppHandle::package_info() const { return core_->context.package_info; }

const Image* AppHandle::default_window_icon() const {
  const std::optional<Image>& icon = core_->context.default_window_icon;
  // The pointer leads into the core's context, so it is valid only as long as the core lives.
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

// Names the processes the program had started when it restarted itself in place: the new
// program is their parent and must reap them when they end (the web engine's helpers end as
// soon as the old program's connections to them close), or each restart leaves them as zombies.
constexpr const char* INHERITED_CHILDREN = "ORVIK_INHERITED_CHILDREN";

// The ids of this process's children, from every thread's list.
std::string children_of_this_process() {
  std::string ids;
  std::error_code ec;
  // The kernel lists children per thread, so one thread's file would miss those started by others.
  // Files holding "41 42" and "57" give "41,42,57"; a directory or file that cannot be opened adds
  // nothing.
  for (const auto& task : std::filesystem::directory_iterator("/proc/self/task", ec)) {
    std::ifstream in(task.path() / "children");
    for (std::string id; in >> id;) ids += (ids.empty() ? "" : ",") + id;
  }
  return ids;
}

void reap_inherited_children() {
  auto ids = base::process_env_var(INHERITED_CHILDREN);
  if (!ids) return;
  // Not for the processes this program starts itself.
  base::set_process_env_var(INHERITED_CHILDREN, std::nullopt);
  std::vector<pid_t> children;
  // For "41,,x,57" the pieces are 41, an empty one, x and 57; the two that do not parse are
  // skipped. The last piece has no comma after it, so its end is clamped to the size, and stepping
  // past that ends the loop.
  for (std::size_t at = 0; at < ids->size();) {
    std::size_t end = std::min(ids->find(',', at), ids->size());
    pid_t pid = 0;
    // Zero and negative ids must stay out: waitpid would read them as a process group or as any
    // child, and take the exit status of children the program waits for itself.
    if (std::from_chars(ids->data() + at, ids->data() + end, pid).ec == std::errc() && pid > 0) {
      children.push_back(pid);
    }
    at = end + 1;
  }
  if (children.empty()) return;
  // Each is waited for by its own id, so the waits of the program's own children are not
  // disturbed, and each as soon as it ends: one that lives on must not keep the others zombies.
  std::thread([children = std::move(children)] {
    // The two vectors run in parallel: waiting[i] is the process behind ends[i], so entries are
    // added and erased in both together.
    std::vector<pollfd> ends;
    std::vector<pid_t> waiting;
    std::vector<pid_t> in_turn;  // without process descriptors (kernels before 5.3)
    for (pid_t pid : children) {
      // Reaped now when it has ended; not waited for when it is no child of this process.
      if (::waitpid(pid, nullptr, WNOHANG) != 0) continue;
      // A process descriptor becomes readable when its process ends, which lets one poll watch all
      // of them at once.
      const int fd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
      if (fd >= 0) {
        ends.push_back({fd, POLLIN, 0});
        waiting.push_back(pid);
      } else if (errno != ESRCH) {
        in_turn.push_back(pid);
      }
    }
    while (!ends.empty()) {
      if (::poll(ends.data(), ends.size(), -1) < 0) {
        if (errno == EINTR) continue;
        // When poll cannot go on, the processes still watched are moved to the one-by-one waits
        // below rather than given up.
        in_turn.insert(in_turn.end(), waiting.begin(), waiting.end());
        break;
      }
      // Going backwards keeps the indexes still to be visited valid after an erase. With entries
      // 0, 1, 2 and the last two ready, 2 is erased, then 1, and 0 has not moved.
      for (std::size_t i = ends.size(); i-- > 0;) {
        if (ends[i].revents == 0) continue;
        while (::waitpid(waiting[i], nullptr, 0) < 0 && errno == EINTR) {
        }
        ::close(ends[i].fd);
        ends.erase(ends.begin() + static_cast<std::ptrdiff_t>(i));
        waiting.erase(waiting.begin() + static_cast<std::ptrdiff_t>(i));
      }
    }
    // After a normal end of the loop this is empty; descriptors remain only when poll failed.
    for (const pollfd& end : ends) ::close(end.fd);
    for (pid_t pid : in_turn) {
      while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
      }
    }
  }).detach();
}

// `program`: empty for the running one.
[[noreturn]] void relaunch(const std::vector<std::string>& args, const std::string& program) {
  std::vector<std::string> argv_text = args;
  // There must be an element 0 before the next line may replace it with the program's path.
  if (argv_text.empty()) argv_text.emplace_back("/proc/self/exe");
  if (!program.empty()) argv_text[0] = program;
  std::vector<char*> argv;
  // These pointers lead into the strings of argv_text, which must not change from here until
  // execve; the same holds for envp and env_text.
  for (std::string& arg : argv_text) argv.push_back(arg.data());
  argv.push_back(nullptr);
  // The environment the program was first started with: what it set for itself (the proxy and
  // CA variables of the user's choices) must not come back to it as inherited.
  auto recorded = base::startup_environment();
  std::vector<std::string> env_text =
      recorded ? std::move(*recorded) : base::copy_process_environment();
  // An earlier restart's list came with the recorded environment; only this process's counts.
  const std::string inherited_prefix = std::string(INHERITED_CHILDREN) + "=";
  // This must come before the new list is added, or it would remove that one too. The prefix
  // includes the equals sign, so a variable whose name merely begins the same way is kept.
  std::erase_if(env_text,
                [&](const std::string& entry) { return entry.starts_with(inherited_prefix); });
  if (std::string children = children_of_this_process(); !children.empty()) {
    env_text.push_back(inherited_prefix + children);
  }
  std::vector<char*> envp;
  for (std::string& entry : env_text) envp.push_back(entry.data());
  envp.push_back(nullptr);
  // Replacing the process discards whatever the stdio buffers still hold.
  std::fflush(nullptr);
  // Replacing the process keeps its id and lets every descriptor marked close-on-exec go, so
  // the new program finds the single-instance slot free.
  ::execve(program.empty() ? "/proc/self/exe" : program.c_str(), argv.data(), envp.data());
  // Reached only when execve failed, since on success it does not return. _Exit then ends the
  // process without running exit handlers or static destructors.
  std::fprintf(stderr, "restart failed: %s\n", std::strerror(errno));
  std::_Exit(1);
}

}  // namespace

void App::run(RunHandler handler) {
  // The list is taken up and its variable removed before the loop runs, so that processes started
  // from there on do not inherit it.
  reap_inherited_children();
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
  // No value means the running process's own arguments; a vector that was set is used as it is,
  // even when empty.
  std::optional<std::vector<std::string>> args;
};

Builder::Builder(std::unique_ptr<Backend> backend) : parts_(std::make_unique<Parts>()) {
  parts_->backend = std::move(backend);
}
// Defaulted here and not in the header, because destroying or moving the pointer to Parts needs
// its full definition.
Builder::~Builder() = default;
Builder::Builder(Builder&&) noexcept = default;
Builder& Builder::operator=(Builder&&) noexcept = default;

Builder& Builder::plugin(std::unique_ptr<Plugin> plugin) {
  // Only stored for now; its setup runs in build, in the order of these calls.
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
  // build moves the backend out, so a second build on the same builder also ends here.
  if (!parts_->backend) return tl::unexpected(std::string("no backend"));
  std::vector<std::string> args = parts_->args ? std::move(*parts_->args) : process_args();
  auto core =
      std::make_shared<AppCore>(std::move(parts_->backend), std::move(context), std::move(args));
  core->setup_hook = std::move(parts_->setup);
  core->invoke_handler = std::move(parts_->invoke);
  core->window_event_hook = std::move(parts_->window_event);

  // Read from the core because the context parameter has been moved into it. The scope is filled
  // before the assets and plugins are set up, so their setups already find it in place.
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
    // The first failure ends the build, and the plugins after it are never set up. The
    // application's own setup hook is not run here; it waits in the core until the loop is ready.
    if (auto done = core->add_plugin(std::move(plugin)); !done) return tl::unexpected(done.error());
  }
  parts_->plugins.clear();
  return App(std::move(core));
}

}  // namespace orvik::framework
