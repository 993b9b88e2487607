/*
 * Runs the application behind its handles: it starts the backend's loop, keeps the registries of
 * windows, plugins, listeners and managed state, and turns backend callbacks into calls of the
 * program's handlers. Work on windows goes straight to the backend where direct() allows it and is
 * queued to the loop otherwise. Handlers are looked up or copied under a registry's mutex and
 * called after it is released, so they can call back into the core. A requested exit first goes
 * out as ExitRequested, which a handler can prevent, and then as Exit before the loop is told to
 * quit.
 */
#include "framework/core.hpp"

#include <fmt/format.h>

#include <chrono>
#include <cstdio>
#include <exception>
#include <stdexcept>

#include "base/json.hpp"
#include "base/log.hpp"

namespace orvik::framework::detail {

namespace {
constexpr std::string_view LOG_TARGET = "framework";
// The longest the exit sequence may take once the display is gone (the agent's hubs have their
// own, shorter bounds).
constexpr std::chrono::seconds DISPLAY_LOST_EXIT_LIMIT{60};
}  // namespace

std::string window_not_found(std::string_view label) {
  return fmt::format("window `{}` not found", label);
}

AppCore::AppCore(std::unique_ptr<Backend> backend_in, AppContext context_in,
                 std::vector<std::string> args_in)
    : backend(std::move(backend_in)), context(std::move(context_in)), args(std::move(args_in)) {
  authority = context.authority;
  // With no authority in the context a default takes its place, so the pointer is not null once
  // the core is constructed.
  if (!authority) authority = std::make_shared<LocalOnlyAuthority>();
}

AppCore::~AppCore() = default;

// Before the loop starts, any thread may call the backend directly. Afterwards only the loop's own
// thread may, and the others go through post, request or query.
bool AppCore::direct() const {
  return loop_state.load() == LoopState::NotStarted || backend->on_loop_thread();
}

// Success means that the backend accepted the task, not that it has run. Once the state is Ended
// the backend is not even asked.
tl::expected<void, std::string> AppCore::post(std::function<void()> task) {
  if (loop_state.load() == LoopState::Ended || !backend->post(std::move(task))) {
    return tl::unexpected(std::string(LOOP_ENDED));
  }
  return {};
}

tl::expected<void, std::string> AppCore::request(
    std::string_view label, std::function<tl::expected<void, std::string>()> fn) {
  // Checked on the calling thread, so an unknown label is reported at once even when the work
  // itself is only queued.
  if (!find_window(label)) return tl::unexpected(window_not_found(label));
  if (direct()) return fn();
  // Nobody waits for the queued call, so an error from fn is dropped here. A caller that needs the
  // outcome has to use query.
  return post([fn = std::move(fn)] { (void)fn(); });
}

// ---- Loop and exit ------------------------------------------------------------------------

int AppCore::run(RunHandler handler) {
  run_handler = std::move(handler);
  loop_state = LoopState::Running;
  // The start-up order matters: configured windows come first, so the setup hook can already find
  // them, and Ready goes out only after the hook has succeeded.
  int code = backend->run(*this, [this] {
    for (const WindowConfig& config : context.config.windows) {
      if (!config.create) continue;
      if (auto made = create_window(config, {}); !made) {
        std::fprintf(stderr, "failed to create window `%s`: %s\n", config.label.c_str(),
                     made.error().c_str());
        // Set by hand because this path skips request_exit and finish: no exit events are sent,
        // and a window that goes away during the shutdown does not start an exit request from
        // window_gone.
        exiting = true;
        backend->quit(101);
        return;
      }
    }
    if (setup_hook) {
      AppHandle app = handle();
      tl::expected<void, std::string> done = setup_hook(app);
      if (!done) {
        std::fprintf(stderr, "failed to set up the application: %s\n", done.error().c_str());
        exiting = true;
        backend->quit(101);
        return;
      }
    }
    RunEvent ready(RunEvent::Kind::Ready, std::nullopt);
    dispatch_run_event(ready);
  });
  loop_state = LoopState::Ended;
  return code;
}

void AppCore::dispatch_run_event(RunEvent& event) {
  AppHandle app = handle();
  // Plugins see the event before the program's handler. All of them get the same object, so the
  // caller reads exit_prevented() only after everyone has run.
  for (const auto& plugin : plugins_snapshot()) plugin->on_event(app, event);
  if (run_handler) run_handler(app, event);
}

// A missing code comes from window_gone when the last window closes. Handlers can tell it from an
// explicit code; if nobody prevents the exit, it ends as 0.
void AppCore::request_exit(std::optional<int> code) {
  if (exiting) return;
  RunEvent event(RunEvent::Kind::ExitRequested, code);
  dispatch_run_event(event);
  if (event.exit_prevented()) return;
  finish(code.value_or(0));
}

void AppCore::finish(int code) {
  if (exiting) return;
  // Set before the Exit event goes out, so a handler that asks to exit again meanwhile returns at
  // once instead of recursing.
  exiting = true;
  RunEvent event(RunEvent::Kind::Exit, code);
  dispatch_run_event(event);
  backend->quit(code);
}

void AppCore::exit_without_loop(int code) {
  RunEvent event(RunEvent::Kind::ExitRequested, code);
  dispatch_run_event(event);
  if (event.exit_prevented()) return;
  std::lock_guard lock(lost_mu);
  // The first code stored wins; later requests still notify but cannot change it.
  if (!lost_exit_code) lost_exit_code = code;
  lost_cv.notify_all();
}

int AppCore::display_lost() {
  // Nothing reaches the loop any more: window calls and posts fail at once instead of waiting.
  loop_state = LoopState::Ended;
  display_gone = true;
  // The exit request goes to the handlers as it would on the loop; a cleanup they start runs on
  // its own threads and ends with an exit request of its own.
  exit_without_loop(DISPLAY_LOST_EXIT_CODE);
  int code = DISPLAY_LOST_EXIT_CODE;
  {
    std::unique_lock lock(lost_mu);
    // If no handler prevented the request above, a code is already stored and this returns
    // immediately. Otherwise it blocks until a later exit_without_loop call stores one, or until
    // 60 seconds have passed and the default code stands.
    lost_cv.wait_for(lock, DISPLAY_LOST_EXIT_LIMIT, [this] { return lost_exit_code.has_value(); });
    code = lost_exit_code.value_or(DISPLAY_LOST_EXIT_CODE);
  }
  exiting = true;
  RunEvent event(RunEvent::Kind::Exit, code);
  dispatch_run_event(event);
  return code;
}

// ---- Plugins ------------------------------------------------------------------------------

std::vector<std::shared_ptr<Plugin>> AppCore::plugins_snapshot() {
  // Callers iterate over this copy without the lock, so a plugin may register another one while it
  // is being called, and the shared pointers keep every entry alive meanwhile.
  std::lock_guard lock(plugins_mu);
  return plugins;
}

std::shared_ptr<Plugin> AppCore::find_plugin(std::string_view name) {
  std::lock_guard lock(plugins_mu);
  for (const auto& plugin : plugins) {
    if (plugin->name() == name) return plugin;
  }
  return nullptr;
}

tl::expected<void, std::string> AppCore::add_plugin(std::unique_ptr<Plugin> plugin) {
  std::shared_ptr<Plugin> shared(std::move(plugin));
  if (find_plugin(shared->name())) {
    return tl::unexpected(fmt::format("plugin {} is already registered", shared->name()));
  }
  static const Json null_config;
  auto entry = context.config.plugins.find(std::string(shared->name()));
  const Json& config = entry == context.config.plugins.end() ? null_config : entry->second;
  AppHandle app = handle();
  // Setup runs without the lock and before the plugin joins the list. A plugin that fails is
  // therefore not registered, and during its own setup find_plugin does not return it and no
  // events reach it.
  if (auto done = shared->setup(app, config); !done) {
    return tl::unexpected(
        fmt::format("plugin {} failed to set up: {}", shared->name(), done.error()));
  }
  std::lock_guard lock(plugins_mu);
  plugins.push_back(std::move(shared));
  return {};
}

// ---- Managed state ------------------------------------------------------------------------

bool AppCore::manage(std::type_index type, std::shared_ptr<void> value) {
  std::lock_guard lock(state_mu);
  // emplace keeps the value already held for a type, so a second manage of the same type returns
  // false and changes nothing.
  return states.emplace(type, std::move(value)).second;
}

// The map keeps ownership; the raw pointer is valid only as long as its entry is. Null means that
// nothing was managed under this type.
void* AppCore::find_state(std::type_index type) {
  std::lock_guard lock(state_mu);
  auto found = states.find(type);
  return found == states.end() ? nullptr : found->second.get();
}

// ---- Windows ------------------------------------------------------------------------------

namespace {

std::string resolve_page_url(std::string_view url) {
  // Full URLs pass through untouched. Anything else is a page of the application: "/index.html"
  // and "index.html" both become the application scheme followed by "://localhost/index.html".
  if (url.find("://") != std::string_view::npos || url.rfind("about:", 0) == 0 ||
      url.rfind("data:", 0) == 0) {
    return std::string(url);
  }
  while (!url.empty() && url.front() == '/') url.remove_prefix(1);
  return fmt::format("{}://localhost/{}", APP_PROTOCOL, url);
}

}  // namespace

std::vector<std::string> AppCore::protocols() const {
  std::vector<std::string> list{std::string(APP_PROTOCOL)};
  if (context.config.security.asset_protocol.enable) list.emplace_back(ASSET_PROTOCOL);
  return list;
}

tl::expected<Window, std::string> AppCore::create_window(const WindowConfig& config,
                                                         WindowHandlers handlers) {
  // Off the loop thread the whole call is repeated there and waited for, so the duplicate check
  // and the creation below run on the loop once it is running.
  if (!direct()) {
    return query<Window>([this, config, handlers = std::move(handlers)]() mutable {
      return create_window(config, std::move(handlers));
    });
  }
  if (find_window(config.label)) {
    return tl::unexpected(fmt::format("a window with the label `{}` already exists", config.label));
  }
  WindowSpec spec;
  spec.config = config;
  spec.url = resolve_page_url(config.url);
  spec.protocols = protocols();
  for (const auto& plugin : plugins_snapshot()) {
    for (InitScript& script : plugin->initialization_scripts()) {
      spec.init_scripts.push_back(std::move(script));
    }
  }
  if (auto made = backend->create_window(spec); !made) return tl::unexpected(made.error());
  // The entry is made only after the backend has succeeded, so a failure leaves nothing to undo.
  // It is registered before the plugins are told, which lets them look the window up.
  auto entry = std::make_shared<WindowEntry>();
  entry->config = config;
  entry->handlers = std::move(handlers);
  {
    std::lock_guard lock(windows_mu);
    windows.emplace(config.label, entry);
  }
  Window window(shared_from_this(), config.label);
  for (const auto& plugin : plugins_snapshot()) plugin->on_window_created(window);
  return window;
}

// The shared pointer keeps the entry usable even if the window is removed while the caller still
// works with it.
std::shared_ptr<WindowEntry> AppCore::find_window(std::string_view label) {
  std::lock_guard lock(windows_mu);
  auto found = windows.find(label);
  return found == windows.end() ? nullptr : found->second;
}

std::vector<std::string> AppCore::window_labels() {
  std::lock_guard lock(windows_mu);
  std::vector<std::string> labels;
  for (const auto& [label, entry] : windows) labels.push_back(label);
  return labels;
}

tl::expected<void, std::string> AppCore::destroy(std::string_view label) {
  if (!find_window(label)) return tl::unexpected(window_not_found(label));
  // The backend goes first: if it refuses, the entry and its listeners stay as they were and the
  // window remains known.
  if (auto done = backend->destroy_window(label); !done) return done;
  window_gone(label);
  return {};
}

void AppCore::window_gone(std::string_view label) {
  std::shared_ptr<WindowEntry> entry;
  bool none_left = false;
  {
    std::lock_guard lock(windows_mu);
    auto found = windows.find(label);
    // Both destroy and the backend's window_destroyed lead here. Whichever comes second finds no
    // entry, so the cleanup and the destroyed event happen once per window.
    if (found == windows.end()) return;
    entry = found->second;
    windows.erase(found);
    none_left = windows.empty();
  }
  {
    std::lock_guard lock(listeners_mu);
    // Drops native listeners bound to this window's life and the listeners its page registered.
    // Native listeners without an owner, or with another one, stay.
    std::erase_if(listeners, [&](const Listener& l) {
      return (l.owner && *l.owner == label) || (!l.native && l.webview == label);
    });
  }
  // Channels record the generation they were opened in, so raising it makes those of this window's
  // page outdated.
  entry->page_generation.fetch_add(1);
  entry->resources->clear();
  WindowEvent event = WindowEvent::destroyed();
  // The entry is already out of the map, so it is passed along to reach the window's own listeners
  // one last time.
  dispatch_window_event(label, event, entry);
  if (none_left && !exiting) request_exit(std::nullopt);
}

void AppCore::dispatch_window_event(std::string_view label, WindowEvent& event,
                                    const std::shared_ptr<WindowEntry>& entry) {
  std::vector<WindowEventHandler> handlers;
  {
    std::lock_guard lock(entry->listeners_mu);
    // Copied so that a handler can add listeners without a deadlock; those take effect from the
    // next event. The application-wide hook runs after the window's own listeners.
    handlers = entry->listeners;
  }
  Window window(shared_from_this(), std::string(label));
  for (auto& handler : handlers) handler(window, event);
  if (window_event_hook) window_event_hook(window, event);
}

// ---- Events -------------------------------------------------------------------------------

EventId AppCore::add_listener(Listener listener) {
  std::lock_guard lock(listeners_mu);
  // Ids are handed out under the lock, ascending from 1, so 0 can stand for a listener that is not
  // registered yet.
  listener.id = next_listener++;
  EventId id = listener.id;
  listeners.push_back(std::move(listener));
  return id;
}

void AppCore::remove_listener(EventId id) {
  std::lock_guard lock(listeners_mu);
  std::erase_if(listeners, [id](const Listener& l) { return l.id == id; });
}

tl::expected<void, std::string> AppCore::emit_text(std::optional<std::string_view> target,
                                                   std::string_view event,
                                                   const std::string& payload) {
  std::vector<std::pair<EventId, EventHandler>> natives;
  std::map<std::string, std::vector<PageListener>, std::less<>> pages;
  {
    std::lock_guard lock(listeners_mu);
    for (const Listener& l : listeners) {
      if (l.event != event) continue;
      // Only two different targets exclude each other. An event for "main" reaches listeners for
      // "main" and those without a target, but not those for "settings"; an event without a target
      // reaches every listener of that name.
      if (target && l.target && *l.target != *target) continue;
      if (l.native) {
        natives.emplace_back(l.id, l.native);
      } else {
        // Grouped by webview, so each webview gets one delivery that lists all its matching
        // callbacks.
        pages[l.webview].push_back(PageListener{l.id, l.handler});
      }
    }
  }
  // Works on copies, so handlers may add or remove listeners. One removed after the lock was
  // released can still receive this event.
  for (auto& [id, handler] : natives) handler(Event(id, event, payload));
  for (const auto& [label, list] : pages) backend->deliver_event(label, event, payload, list);
  return {};
}

// ---- Backend sink -------------------------------------------------------------------------

void AppCore::window_close_requested(std::string_view label) {
  auto entry = find_window(label);
  if (!entry) return;
  WindowEvent event = WindowEvent::close_requested();
  dispatch_window_event(label, event, entry);
  // Any listener or the hook may have prevented the close; the window then stays open and nothing
  // else changes.
  if (event.close_prevented()) return;
  if (auto done = destroy(label); !done) {
    base::log::warn(LOG_TARGET, fmt::format("closing window `{}` failed: {}", label, done.error()));
  }
}

void AppCore::window_moved(std::string_view label, PhysicalPosition outer_position) {
  if (auto entry = find_window(label)) {
    WindowEvent event = WindowEvent::moved(outer_position);
    dispatch_window_event(label, event, entry);
  }
}

void AppCore::window_resized(std::string_view label, PhysicalSize inner_size) {
  if (auto entry = find_window(label)) {
    WindowEvent event = WindowEvent::resized(inner_size);
    dispatch_window_event(label, event, entry);
  }
}

void AppCore::window_destroyed(std::string_view label) { window_gone(label); }

void AppCore::page_load(std::string_view label, std::string_view url, PageLoadEvent event) {
  auto entry = find_window(label);
  if (!entry) return;
  if (event == PageLoadEvent::Started) {
    // A new document: the old page's channels and listeners are gone with it.
    entry->page_generation.fetch_add(1);
    std::lock_guard lock(listeners_mu);
    // Native listeners survive a page load because they belong to the program, not to the
    // document.
    std::erase_if(listeners, [&](const Listener& l) { return !l.native && l.webview == label; });
  }
  Window window(shared_from_this(), std::string(label));
  PageLoadPayload payload{std::string(url), event};
  for (const auto& plugin : plugins_snapshot()) plugin->on_page_load(window, payload);
}

bool AppCore::new_window_requested(std::string_view label, std::string_view url) {
  auto entry = find_window(label);
  // Without a handler a new window is refused, whereas download_requested below allows a download
  // by default.
  if (!entry || !entry->handlers.on_new_window) return false;
  Window window(shared_from_this(), std::string(label));
  return entry->handlers.on_new_window(window, url);
}

bool AppCore::download_requested(std::string_view label, std::uint64_t id, std::string_view url,
                                 std::filesystem::path& destination) {
  auto entry = find_window(label);
  if (!entry || !entry->handlers.on_download) return true;
  Window window(shared_from_this(), std::string(label));
  DownloadEvent event;
  event.kind = DownloadEvent::Kind::Requested;
  event.id = id;
  event.url = std::string(url);
  event.destination = destination;
  bool allowed = entry->handlers.on_download(window, event);
  // The handler may have changed the proposed path, so it is copied back to the backend, whatever
  // the answer was.
  destination = event.destination;
  return allowed;
}

void AppCore::download_finished(std::string_view label, std::uint64_t id, std::string_view url,
                                std::optional<std::filesystem::path> path, bool success) {
  auto entry = find_window(label);
  if (!entry || !entry->handlers.on_download) return;
  Window window(shared_from_this(), std::string(label));
  DownloadEvent event;
  // The same on_download handler gets both kinds of event; id lets it match this one to its
  // request. Its return value has no meaning here and is ignored.
  event.kind = DownloadEvent::Kind::Finished;
  event.id = id;
  event.url = std::string(url);
  event.path = std::move(path);
  event.success = success;
  (void)entry->handlers.on_download(window, event);
}

void AppCore::tray_menu_event(std::string_view tray_id, std::string_view item_id) {
  TrayMenuHandler handler;
  {
    std::lock_guard lock(trays_mu);
    auto found = trays.find(tray_id);
    if (found == trays.end()) return;
    // Copied so that the handler runs without trays_mu and may itself change or remove trays.
    handler = found->second.on_menu;
  }
  AppHandle app = handle();
  if (handler) handler(app, item_id);
}

void AppCore::tray_icon_event(std::string_view tray_id, const TrayIconEvent& event) {
  TrayIconHandler handler;
  {
    std::lock_guard lock(trays_mu);
    auto found = trays.find(tray_id);
    if (found == trays.end()) return;
    handler = found->second.on_icon;
  }
  AppHandle app = handle();
  if (handler) handler(app, event);
}

void AppCore::shortcut_event(const Shortcut& shortcut, ShortcutState state) {
  std::shared_ptr<const ShortcutHandler> handler;
  {
    std::lock_guard lock(shortcuts_mu);
    // The map is keyed by the shortcut's text form, so registration has to use the same to_string
    // result for the lookup to match.
    auto found = shortcuts.find(shortcut.to_string());
    if (found == shortcuts.end()) return;
    // Sharing ownership keeps the handler alive while it runs, even if it unregisters its own
    // shortcut.
    handler = found->second.handler;
  }
  AppHandle app = handle();
  if (handler && *handler) (*handler)(app, shortcut, state);
}

void AppCore::second_instance(std::vector<std::string> launch_args, std::string cwd) {
  SingleInstanceCallback callback;
  {
    std::lock_guard lock(single_instance_mu);
    // Copied under the lock, so the callback can be replaced while an earlier one is still
    // running.
    callback = single_instance_callback;
  }
  AppHandle app = handle();
  if (callback) callback(app, std::move(launch_args), std::move(cwd));
}

}  // namespace orvik::framework::detail
