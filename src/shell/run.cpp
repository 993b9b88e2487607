/*
 * Takes the process from context creation to the event loop. The context is built on a separate
 * thread with a larger stack and handed back through a struct on the caller's stack. run_app then
 * prepares the process, configures the builder, builds the application and runs it. Preparation
 * comes first because it changes the context's configuration and sets the air-gap flag, both of
 * which later steps read. Window closes come back through the hook installed on the builder.
 */
#include "shell/run.hpp"

#include <fmt/format.h>
#include <pthread.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <optional>

#include "base/log.hpp"
#include "framework/invocation.hpp"
#include "framework/window.hpp"
#include "shell/app_identity.hpp"
#include "shell/app_profile.hpp"
#include "shell/flags.hpp"
#include "shell/plugin_chain.hpp"
#include "shell/window_state.hpp"
#include "trust/proxy_choice.hpp"
#include "trust/trusted_ca.hpp"

namespace orvik::shell {

namespace {

// std::exit does not unwind the stack, so destructors of the callers' local objects do not run.
[[noreturn]] void exit_with_line(const std::string& line, int code) {
  base::log::tagged_err(line);
  std::fflush(nullptr);
  std::exit(code);
}

// Shared by the two threads without a lock: the starter fills in body before the thread exists and
// reads the results only after joining it.
struct ContextThread {
  const std::function<framework::AppContext()>* body = nullptr;
  std::optional<framework::AppContext> context;
  std::optional<std::string> panic;
};

// No exception may leave a thread's start routine, as that would terminate the process; both
// handlers turn it into text for the starter instead.
void* context_thread_main(void* arg) {
  auto* thread = static_cast<ContextThread*>(arg);
  pthread_setname_np(pthread_self(), CONTEXT_THREAD_NAME);
  try {
    thread->context.emplace((*thread->body)());
  } catch (const std::exception& e) {
    thread->panic = e.what();
  } catch (...) {
    thread->panic = "unknown exception";
  }
  return nullptr;
}

// The stored proxy choice becomes every window definition's webview proxy; "system" leaves the
// definitions as they are.
void apply_webview_proxy(framework::ApplicationConfig& config, const trust::ProxyOverride& choice) {
  std::optional<trust::WebviewProxy> proxy = trust::webview_proxy_for(choice);
  if (!proxy) return;
  framework::WebviewProxyConfig setting{proxy->direct, proxy->proxy_url, proxy->bypass};
  // Setup later creates the main window from its definition, so the proxy has to be in the
  // definitions before the application is built.
  for (framework::WindowConfig& window : config.windows) window.webview_proxy = setting;
}

}  // namespace

tl::expected<framework::AppContext, ContextThreadError> build_context_on_thread(
    const std::function<framework::AppContext()>& body) {
  ContextThread thread;
  thread.body = &body;
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_t handle;
  int started = pthread_attr_setstacksize(&attr, CONTEXT_THREAD_STACK_BYTES);
  // Skipped when the stack size was refused, so one check below covers both failures; handle is
  // only valid when started is 0.
  if (started == 0) started = pthread_create(&handle, &attr, &context_thread_main, &thread);
  pthread_attr_destroy(&attr);
  if (started != 0) {
    return tl::unexpected(ContextThreadError{ContextThreadError::Kind::CannotStart,
                                             "unable to create thread with 8MiB stack"});
  }
  // The join must come before any return past this point, because the new thread works on this
  // function's local struct and on the caller's body.
  pthread_join(handle, nullptr);
  if (thread.panic || !thread.context) {
    std::string what = thread.panic.value_or("no context");
    // Keeps the error on one line: "a\nb" becomes "a b".
    for (char& c : what) {
      if (c == '\n' || c == '\r') c = ' ';
    }
    return tl::unexpected(ContextThreadError{
        ContextThreadError::Kind::Panicked,
        fmt::format("the generated context panicked during creation: {}", what)});
  }
  return std::move(*thread.context);
}

framework::AppContext build_context_or_exit(const std::function<framework::AppContext()>& body) {
  auto context = build_context_on_thread(body);
  if (!context) exit_with_line(context.error().message, 101);
  return std::move(*context);
}

void prepare_process(framework::AppContext& context, std::string_view profile_id) {
  // 1. The TLS settings (suites, key-exchange groups, TLS 1.2 at least) are applied by the HTTP
  //    client to every connection it makes, and it initialises its TLS library once by itself:
  //    there is no process-wide provider to install.
  // 2.
  init_app_profile(context, profile_id);
  // The steps below use the identifier as it stands once the profile has been applied.
  const std::string identifier = context.config.identifier;
  // 3.
  if (auto set = set_app_user_model_id(identifier); !set) base::log::tagged_err(set.error());
  // 4. to 6. Whether SSL_CERT_FILE came with the process decides whether selection may remove
  //    it; the migration's warning is printed only when no bundle is selected.
  trust::configure_startup_ca_bundle(identifier);
  // 7.
  trust::ProxyOverride proxy_choice;
  trust::configure_startup_proxy(identifier, proxy_choice);
  // 8.
  apply_webview_proxy(context.config, proxy_choice);
  // 9.
  auto marker = airgap_marker_path(identifier);
  // An unresolved marker path counts as not air-gapped, and no file is read. The store must
  // precede register_plugins, which decides on the updater from this flag.
  AIRGAP_ACTIVE.store(marker && read_airgap_marker(*marker), std::memory_order_relaxed);
}

void configure_builder(framework::Builder& builder, std::string_view identifier,
                       const ShellParts& parts) {
  register_plugins(builder, identifier, parts.plugins);
  if (parts.setup) builder.setup(parts.setup);
  // The handler holds its own shared pointer to the command table, so the table outlives parts.
  // Without a table it returns false for every command.
  builder.invoke_handler([commands = parts.commands](framework::Invocation& inv) {
    return commands && commands->dispatch(inv);
  });
  std::function<void(framework::AppHandle&)> save = parts.save_all_window_geometry;
  // The fallback is chosen here, so the window-event hook receives a callable save function in
  // either case.
  if (!save) save = [](framework::AppHandle& app) { save_all_window_geometry(app); };
  builder.on_window_event([save](framework::Window& window, framework::WindowEvent& event) {
    on_window_event(window, event, save);
  });
}

void run_app(framework::AppContext context, std::string_view profile_id, ShellParts parts) {
  prepare_process(context, profile_id);
  framework::Builder builder(std::move(parts.backend));
  // Must run before the build, which moves the context and the identifier within it away. Of
  // parts, only the backend has been moved out so far.
  configure_builder(builder, context.config.identifier, parts);
  auto app = builder.build(std::move(context));
  if (!app)
    exit_with_line(fmt::format("error while building the application: {}", app.error()), 101);
  framework::AppHandle handle = app->handle();
  if (parts.before_run) parts.before_run(handle);
  app->run(std::move(parts.on_run_event));
}

void on_window_event(framework::Window& window, framework::WindowEvent& event,
                     const std::function<void(framework::AppHandle&)>& save_all_window_geometry) {
  if (event.kind() != framework::WindowEvent::Kind::CloseRequested) return;
  // Matches only at the start of the label: "tab-3" closes, while "my-tab-3" goes on to the tray
  // check.
  if (window.label().rfind("tab-", 0) == 0) return;
  // Read at each close, so until setup has built the tray, a close goes through as usual.
  if (!TRAY_AVAILABLE.load()) return;
  event.prevent_close();
  (void)window.hide();
  framework::AppHandle app = window.app();
  if (save_all_window_geometry) save_all_window_geometry(app);
}

}  // namespace orvik::shell
